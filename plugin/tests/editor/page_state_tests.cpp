// The native page state's mirror and its guards, and the card page state.
#include <gtest/gtest.h>

#include "plugin/native_ui/card.h"
#include "plugin/tests/editor/editor_fixture.h"

namespace editor_test {
namespace {

using native_ui::NativeAction;
using native_ui::NativeUiState;

// Everything except the patch, the generation and the name keeps its default. The tests mostly
// tell a taken state from a refused one by its generation, so each state offered in a test gets
// its own number.
kwo_engine::SynthState engine_state(uint16_t patch, uint64_t g, std::string name = "E") {
    kwo_engine::SynthState s;
    s.patch_number = patch;
    s.generation = g;
    s.name = std::move(name);
    return s;
}

class PageStateTest : public ::testing::Test {
  protected:
    // The page shares this clock and is built from it, so the clock has to stay declared above the
    // page. Time moves only when a test sets or advances it, which lets the limits be checked to
    // the millisecond.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    NativeUiState page{clock};
    // Nothing empties this list between steps, so the sizes checked in a test are running totals.
    native_ui::Actions actions;
};

TEST_F(PageStateTest, Defaults) {
    EXPECT_FALSE(page.synced);
    EXPECT_EQ(page.random_amount, 0.25f);
    EXPECT_EQ(page.synth.patch_number, 0);
    EXPECT_EQ(page.synth.generation, 0u);
    ASSERT_NE(page.synth.sysex, nullptr);
    EXPECT_FALSE(page.progress().has_value());
}

// Engine states offered at times after an edit or a selection, with the
// pointer down or up: which are taken into the mirror.
TEST_F(PageStateTest, SyncFromEngineGuards) {
    // The offers of one case run in order on the same page, so each one meets what the earlier
    // ones left behind.
    struct Offer {
        int64_t at_ms;  // since the start of the case
        uint16_t patch;
        bool pointer_down;
        bool taken;
    };
    struct Case {
        const char* name;
        bool edit_at_start;              // emit at t = 0
        std::optional<uint16_t> select;  // select_patch at t = 0 (mirror shows patch 3)
        std::vector<Offer> offers;
    };
    // clang-format off
    const Case cases[] = {
        {"an edit holds the same patch for 350 ms", true, std::nullopt,
         {{349, 3, false, false}, {350, 3, false, false}, {351, 3, false, true}}},
        {"another patch is taken at once after an edit", true, std::nullopt, {{10, 8, false, true}}},
        {"a held button holds the same patch whatever the age of the edit", true, std::nullopt,
         {{400, 3, true, false}, {5000, 3, true, false}, {5001, 3, false, true}}},
        {"a held button does not hold another patch", false, std::nullopt, {{0, 9, true, true}}},
        {"a selection waits 2 s for its patch", false, uint16_t{7},
         {{0, 3, false, false}, {1999, 3, false, false}, {2000, 3, false, true}}},
        {"the selected patch is taken at once", false, uint16_t{7}, {{5, 7, false, true}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page starts afresh for each case, but the clock runs on from the case before, so the
        // offer times are counted from a start read anew.
        page = NativeUiState(clock);
        // This first state puts patch 3 in the mirror, which is what makes 3 "the same patch" in
        // the edit cases.
        page.sync_from_engine(engine_state(3, 1), false);
        ASSERT_TRUE(page.synced);
        const native_ui::Instant start = clock->now();
        if (c.edit_at_start) page.emit(actions, {1, 2, 3});
        // The mirror moves to the chosen patch at once. In the selection cases a late state of
        // patch 3 is therefore another patch than the one shown, and only the pending selection
        // keeps it from being taken straight away.
        if (c.select) page.select_patch(actions, *c.select, nullptr);
        // Counting starts above generation 1 of the first state and rises before each offer, so
        // the first offer is 11 and no offer repeats a number already seen.
        uint64_t g = 10;
        for (const auto& o : c.offers) {
            SCOPED_TRACE(o.at_ms);
            clock->set(start + std::chrono::milliseconds(o.at_ms));
            const uint64_t before = page.seen_generation;
            page.sync_from_engine(engine_state(o.patch, ++g), o.pointer_down);
            // Both directions are checked at once: a taken state must put its generation in the
            // mirror, and a refused one must not.
            EXPECT_EQ(page.synth.generation == g, o.taken);
            if (o.taken) {
                EXPECT_EQ(page.seen_generation, g);
            }
            // A held-back state of the selection's wait is remembered; a held
            // edit is offered again.
            if (!o.taken && !c.select) {
                // In the first case the offers at 349 and 350 ms carry generations 11 and 12 and
                // leave this at 1; the one at 351 ms carries 13 and moves it to 13.
                EXPECT_EQ(page.seen_generation, before);
            }
            if (!o.taken && c.select) {
                EXPECT_EQ(page.seen_generation, g);
            }
        }
    }
}

// Only the message sent last counts as a repeat. {1, 2} twice gives one action, but {1, 2} after
// {1, 3} is sent again, which makes three.
TEST_F(PageStateTest, EmitDropsRepeatsUntilAStateIsTaken) {
    page.emit(actions, {1, 2});
    page.emit(actions, {1, 2});
    EXPECT_EQ(actions, (native_ui::Actions{NativeAction::MidiRaw{{1, 2}}}));
    page.emit(actions, {1, 3});
    page.emit(actions, {1, 2});
    EXPECT_EQ(actions.size(), 3u);
    // The state below is of patch 0, the patch already shown, so it is taken only once the 350 ms
    // hold of the last edit has passed. Without the step in time the remembered message would stay
    // and the next emit would be dropped.
    clock->advance(std::chrono::seconds(1));
    page.sync_from_engine(engine_state(0, 4), false);
    page.emit(actions, {1, 2});
    EXPECT_EQ(actions.size(), 4u) << "the first edit after a take is sent";
    page.emit(actions, {1, 2});
    EXPECT_EQ(actions.size(), 4u);
    // The selection adds its own message, the fifth, and forgets the last emitted one, so {1, 2}
    // goes out again as the sixth.
    page.select_patch(actions, 0, nullptr);
    page.emit(actions, {1, 2});
    EXPECT_EQ(actions.size(), 6u) << "and after a selection";
}

TEST_F(PageStateTest, SelectPatch) {
    kwo_engine::SynthCatalog catalog;
    // Ten names, N0 to N9, are enough for patch 0 to find its name and for patch 511 to find none.
    for (uint16_t i = 0; i < 10; ++i) catalog.patches.push_back({kwo::strfmt("N%u", unsigned(i)), i});
    page.synth.name = "OLD";
    // Patch numbers end at 511, so 600 is brought down to 511 in the mirror, in the message and in
    // the pending selection alike.
    page.select_patch(actions, 600, &catalog);
    EXPECT_EQ(page.synth.patch_number, 511);
    EXPECT_EQ(page.synth.name, "OLD") << "a catalog shorter than the patch leaves the name";
    EXPECT_EQ(actions.back(), NativeAction(NativeAction::MidiRaw{kwo_engine::midi_select_patch(511)}));
    ASSERT_TRUE(page.pending_select.has_value());
    EXPECT_EQ(page.pending_select->first, 511);

    page = NativeUiState(clock);
    // The undo snapshot and the edit time are set beforehand so that the selection can be seen to
    // drop both, even though the patch does not change.
    page.undo = native_ui::UndoSnapshot{0, {}};
    page.last_edit = clock->now();
    page.select_patch(actions, 0, &catalog);
    EXPECT_FALSE(page.pending_select.has_value()) << "the patch shown already";
    EXPECT_EQ(page.synth.name, "N0");
    EXPECT_FALSE(page.undo.has_value());
    EXPECT_FALSE(page.last_edit.has_value());
    page.select_patch(actions, 0, &catalog);
    EXPECT_EQ(actions.back(), NativeAction(NativeAction::MidiRaw{kwo_engine::midi_select_patch(0)}))
        << "never suppressed as a repeat";

    const size_t sent = actions.size();
    // With a run under way a selection is ignored as a whole: no message goes out, the mirror
    // stays on patch 0 and the run goes on.
    page.run.emplace();
    page.select_patch(actions, 4, &catalog);
    EXPECT_EQ(actions.size(), sent);
    EXPECT_EQ(page.synth.patch_number, 0);
    EXPECT_TRUE(page.run.has_value());
}

TEST_F(PageStateTest, ARunParksStatesAndAnotherPatchCancelsIt) {
    page.sync_from_engine(engine_state(2, 1), false);
    page.run.emplace();
    page.undo = native_ui::UndoSnapshot{2, {}};
    page.renew_mute_pending = true;
    // The state is of patch 2, the one the run works on, so it is kept in the run for its own use
    // and marked as seen, while the mirror still shows generation 1.
    page.sync_from_engine(engine_state(2, 5, "PARKED"), false);
    ASSERT_TRUE(page.run.has_value());
    ASSERT_TRUE(page.run->engine_state.has_value());
    EXPECT_EQ(page.run->engine_state->name, "PARKED");
    EXPECT_EQ(page.seen_generation, 5u);
    EXPECT_EQ(page.synth.generation, 1u) << "the mirror is not touched";
    EXPECT_FALSE(page.end_mute_pending);

    // Patch 6 means that the patch the run was changing is no longer loaded. The run and its undo
    // are dropped, the mute is to be ended rather than renewed, and the new state goes into the
    // mirror.
    page.sync_from_engine(engine_state(6, 6, "OTHER"), false);
    EXPECT_FALSE(page.run.has_value());
    EXPECT_TRUE(page.end_mute_pending);
    EXPECT_FALSE(page.renew_mute_pending);
    EXPECT_FALSE(page.undo.has_value());
    EXPECT_EQ(page.synth.name, "OTHER");
}

TEST_F(PageStateTest, ForgettingTheEngineKeepsTheMirrorAndTheSelections) {
    page.sync_from_engine(engine_state(9, 3, "KEPT"), false);
    page.emit(actions, {1});
    page.picker = native_ui::Picker{1, 2};
    page.page = 4;
    page.zone = 7;
    // The run is open when the engine is forgotten, and the page comes out of it asking for the
    // mute to be ended, as it does when another patch cancels a run.
    page.run.emplace();
    page.forget_engine();
    EXPECT_FALSE(page.synced);
    EXPECT_EQ(page.seen_generation, 0u);
    EXPECT_FALSE(page.last_edit || page.picker || page.pending_select || page.run || page.undo);
    EXPECT_TRUE(page.last_emitted.empty());
    EXPECT_TRUE(page.end_mute_pending);
    EXPECT_EQ(page.synth.name, "KEPT");
    EXPECT_EQ(page.page, 4);
    EXPECT_EQ(page.zone, 7);
}

TEST_F(PageStateTest, Progress) {
    using native_ui::random_run::Phase;
    page.run.emplace();
    page.mute_settled = true;
    page.run->is_undo = true;
    // One tag stands for each message of the run: two for zone 0, one for no zone and one for zone
    // 2. The zone ends count messages, so zone 0 is done after two and zone 2 after all four.
    page.run->zone_tags = {0, 0, std::nullopt, 2};
    page.run->zone_end[0] = 2;
    page.run->zone_end[2] = 4;
    EXPECT_EQ(page.progress(), (native_ui::RunProgress{{}, 0, std::nullopt, true, true}))
        << "waiting for the mute";
    page.run->phase = Phase::Sending;
    // Two of four messages still queued means two sent: the fraction is 2/4, the next message is
    // the one without a zone, zone 0 is done and zone 2 is not.
    page.sysex_queued = 2;
    auto p = page.progress();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fraction, 0.5f);
    EXPECT_EQ(p->current, std::nullopt);
    EXPECT_TRUE(p->zones_done[0]);
    EXPECT_FALSE(p->zones_done[2]);
    // The queue may hold more than the run's four messages. The number sent then stops at 0
    // instead of going negative, and the first tag, zone 0, is the current one.
    page.sysex_queued = 9;
    EXPECT_EQ(page.progress()->fraction, 0.0f);
    EXPECT_EQ(page.progress()->current, std::optional<uint8_t>(0));
    // From here on the queue no longer matters: it still reads 9, yet everything counts as sent.
    page.run->phase = Phase::Verifying;
    EXPECT_EQ(page.progress()->fraction, 1.0f);
    EXPECT_TRUE(page.progress()->zones_done[2]);
    // Without messages the fraction would be 0 out of 0, so this case needs an answer of its own.
    page.run->zone_tags.clear();
    page.run->zone_end = {};
    page.run->phase = Phase::Settling;
    EXPECT_EQ(page.progress()->fraction, 1.0f) << "a finished run of no messages";
}

// ---- the card page state ----

kwo_engine::CardImage card_image(uint8_t kind, uint64_t g, bool complete) {
    kwo_engine::CardImage img(kind);
    // The pattern gives each byte a value that tells its position within 128 bytes: byte 1 holds
    // 1, byte 130 holds 2.
    for (size_t i = 0; i < img.bytes.size(); ++i) img.bytes[i] = uint8_t(i & 0x7F);
    std::fill(img.known.begin(), img.known.end(), complete ? 1 : 0);
    // An incomplete image knows byte 1 alone. Byte 2 holds 2 all the same, so a reader that
    // ignored the known flags would show it.
    if (!complete) img.known[1] = 1;
    img.generation = g;
    return img;
}

TEST_F(PageStateTest, CardImagesAreWithheldAfterAnEditAndWhileAButtonIsDown) {
    native_ui::card::CardUiState card(clock);
    // Kind 2 stands for no card yet, and a reset returns to it.
    EXPECT_EQ(card.kind, 2);
    card.sync_from_engine(card_image(0, 1, false), true);
    EXPECT_EQ(card.kind, 0) << "the first image of a card is taken whatever its completeness";
    EXPECT_FALSE(card.complete);
    EXPECT_EQ(card.image.size(), 448u);
    EXPECT_EQ(card.image[1], 1);
    EXPECT_EQ(card.image[2], 0) << "unknown bytes read 0";
    card.sync_from_engine(card_image(0, 2, true), true);
    EXPECT_TRUE(card.complete) << "an incomplete image is replaced at once";
    card.edit_stamp = clock->now();
    // The three offers of generation 3 that follow come at 300 ms, at 350 ms and one nanosecond
    // later. The last one is past the window and is held back by the button alone.
    clock->advance(std::chrono::milliseconds(300));
    card.sync_from_engine(card_image(0, 3, true), false);
    EXPECT_EQ(card.generation, 2u);
    clock->advance(std::chrono::milliseconds(50));
    card.sync_from_engine(card_image(0, 3, true), false);
    EXPECT_EQ(card.generation, 2u) << "350 ms is still within the edit's window";
    clock->advance(std::chrono::nanoseconds(1));
    card.sync_from_engine(card_image(0, 3, true), true);
    EXPECT_EQ(card.generation, 2u) << "a held button";
    card.sync_from_engine(card_image(0, 3, true), false);
    EXPECT_EQ(card.generation, 3u);
    card.sync_from_engine(card_image(1, 4, true), true);
    EXPECT_EQ(card.kind, 1) << "another card is taken at once";
    EXPECT_EQ(card.image.size(), 654u);

    // Each field is given a value first, so that the reset has something to clear; the edit time
    // is still set from above.
    card.last_message = {1};
    card.names = kwo_engine::PatchNames(0);
    card.names_generation = 9;
    card.undo_image = kwo_engine::Bytes{1};
    card.renew_mute_pending = true;
    card.reset();
    EXPECT_EQ(card.kind, 2);
    EXPECT_TRUE(card.image.empty() && card.last_message.empty());
    EXPECT_FALSE(card.complete || card.names || card.undo_image || card.edit_stamp ||
                 card.renew_mute_pending);
    EXPECT_EQ(card.generation + card.names_generation, 0u);
}

}  // namespace
}  // namespace editor_test
