// The card state: which engine images are taken, withheld or read back, and
// what reset does to a run.
#include <gtest/gtest.h>

#include "plugin/native_ui/card.h"
#include "plugin/tests/cards/support/card_support.h"

namespace card_test {
namespace {

using namespace kwo_plugin::native_ui;
using namespace std::chrono_literals;
using card::CardUiState;

CardImage image_of(uint8_t kind, uint64_t generation, uint8_t fill, bool complete = true) {
    CardImage img(kind);
    // Bytes marked as unknown get the fill value too. A test can then tell whether the state
    // honours the known flags or just copies the bytes.
    std::fill(img.bytes.begin(), img.bytes.end(), fill);
    std::fill(img.known.begin(), img.known.end(), complete ? 1 : 0);
    // An incomplete image still has one received byte, at offset 1, so that a partly known image
    // is tested and not an empty one.
    if (!complete) img.known[1] = 1;
    img.generation = generation;
    return img;
}

class CardStateTest : public ::testing::Test {
  protected:
    // Comes before the state, which is constructed from it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CardUiState state{clock};
    Actions actions;
};

// Each case: a complete MD-1 image shown (generation 1), an edit at t = 0
// when asked, then offers of generation 2 at the given times; whether each is
// taken.
TEST_F(CardStateTest, CompleteImagesOfTheSameCardWaitForTheEditAndThePointer) {
    struct Offer {
        // Counted from the start of the case, not from the offer before. Two offers at 10 s
        // therefore come at the same moment and differ only in the pointer.
        Instant at;  // since the edit
        bool pointer_down;
        bool taken;
    };
    struct Case {
        const char* name;
        bool edit;
        std::vector<Offer> offers;
    };
    // clang-format off
    const Case cases[] = {
        {"300 ms after an edit it is withheld, past 350 ms taken", true,
         {{300ms, false, false}, {351ms, false, true}}},
        {"350,000,000 ns is not more than 350 ms", true,
         {{350'000'000ns, false, false}, {350'000'001ns, false, true}}},
        {"a held pointer withholds whatever the edit's age", true,
         {{400ms, true, false}, {10s, true, false}, {10s, false, true}}},
        {"a held pointer withholds without an edit", false, {{0ms, true, false}, {0ms, false, true}}},
        {"no edit and the pointer up: taken at once", false, {{0ms, false, true}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a state of its own, but the clock is shared and runs on, so the start time
        // is read anew for each.
        CardUiState s(clock);
        // The pointer is held, yet this image must be taken, because nothing is shown that it
        // could disturb.
        s.sync_from_engine(image_of(0, 1, 3), true);
        ASSERT_EQ(s.generation, 1u);
        const Instant start = clock->now();
        if (c.edit) s.set_bytes(actions, 13, Bytes{50});
        for (const Offer& o : c.offers) {
            // Sets an absolute time. Advancing by the offer's time would add up the offers of a
            // case: 300 ms and then 351 ms would become 651 ms.
            clock->set(start + o.at);
            // A withheld image isn't remembered. The same generation is offered again until the
            // state takes it, as an engine that keeps offering its latest image would.
            s.sync_from_engine(image_of(0, 2, 9), o.pointer_down);
            EXPECT_EQ(s.generation, o.taken ? 2u : 1u) << "at " << o.at.count() << " ns";
            // The byte tells which image is shown: 9 from the new one, 50 from the edit, 3 from
            // the first image.
            EXPECT_EQ(s.image[13], o.taken ? 9 : c.edit ? 50 : 3);
            if (o.taken) {
                EXPECT_TRUE(s.last_message.empty());
            }
        }
    }
}

TEST_F(CardStateTest, IncompleteAnotherKindAndTheFirstImageAreTakenAtOnce) {
    state.sync_from_engine(image_of(0, 1, 7, false), true);
    EXPECT_EQ(state.kind, 0) << "the first image, pointer held, incomplete";
    EXPECT_FALSE(state.complete);
    EXPECT_EQ(state.image.size(), 448u);
    EXPECT_EQ(state.image[1], 7);
    EXPECT_EQ(state.image[2], 0) << "bytes not received read 0";
    // The clock stands still from here to the next image, so the edit has age 0 and the pointer is
    // held. Either would withhold an image if a complete one were shown.
    state.set_bytes(actions, 13, Bytes{50});
    state.sync_from_engine(image_of(0, 2, 8, false), true);
    EXPECT_EQ(state.generation, 2u) << "while the pages show an incomplete image";
    state.sync_from_engine(image_of(0, 3, 8), true);
    EXPECT_EQ(state.generation, 3u);
    EXPECT_TRUE(state.complete);
    // A new edit, so that only the change of kind can explain why the next image is taken.
    state.set_bytes(actions, 13, Bytes{50});
    state.sync_from_engine(image_of(1, 4, 8), true);
    EXPECT_EQ(state.kind, 1) << "another card";
    EXPECT_EQ(state.image.size(), 654u);

    // Lists shorter than the card's image: what is missing reads 0.
    CardImage shorter = image_of(1, 5, 4);
    // The two lists end at different places: bytes 50 to 99 have a value but no known flag, so
    // they must read 0 like the bytes beyond 100.
    shorter.bytes.resize(100);
    shorter.known.resize(50);
    state.sync_from_engine(std::nullopt, false);
    EXPECT_EQ(state.generation, 4u) << "no image: nothing";
    // Moves well past the 350 ms of an edit, so that only the short lists are under test.
    clock->advance(1s);
    state.sync_from_engine(shorter, false);
    EXPECT_EQ(state.generation, 5u);
    EXPECT_EQ(state.image.size(), 654u);
    EXPECT_EQ(state.image[49], 4);
    EXPECT_EQ(state.image[50], 0);
    EXPECT_FALSE(state.complete);
    CardImage none = image_of(1, 6, 4);
    // Kind 2 stands for no card. The newer generation alone must not get the image accepted.
    none.kind = 2;
    state.sync_from_engine(none, false);
    EXPECT_EQ(state.generation, 5u) << "an image of no card is not taken";
}

TEST_F(CardStateTest, DuringARunImagesAreReadbacksAndResetDropsTheRun) {
    state.sync_from_engine(image_of(1, 1, 3), false);
    state.begin_run(1, false, Bytes(654, 5), clock->now());
    EXPECT_EQ(state.image, Bytes(654, 5)) << "the pages show the target at once";
    EXPECT_TRUE(state.renew_mute_pending);
    clock->advance(10ms);
    // The pointer is held, which would withhold the image outside a run. During a run it goes to
    // the run as a readback, and the generation moves on although the shown bytes don't.
    state.sync_from_engine(image_of(1, 7, 9), true);
    ASSERT_TRUE(state.run && state.run->readback);
    EXPECT_EQ(state.run->readback->generation, 7u);
    EXPECT_EQ(state.run->readback_at, clock->now());
    EXPECT_EQ(state.generation, 7u);
    EXPECT_EQ(state.image, Bytes(654, 5)) << "the mirror stays";
    // It must not replace the readback, since an image of the other kind can't be compared with
    // the target.
    state.sync_from_engine(image_of(0, 8, 9), false);
    EXPECT_EQ(state.run->readback->generation, 7u) << "an image of another kind is dropped";
    EXPECT_EQ(state.kind, 1);

    state.reset();
    EXPECT_FALSE(state.run.has_value());
    EXPECT_FALSE(state.renew_mute_pending);
    // The run held the output muted, and once it is dropped nobody else would end that. The flag
    // hands the job to the next advance_run.
    EXPECT_TRUE(state.end_mute_pending);
    EXPECT_EQ(state.kind, 2);
    EXPECT_TRUE(state.image.empty());
    // False means that no run is going on, but the call still has to send the pending EndMute.
    // Callers must therefore carry out the actions whatever it returns.
    EXPECT_FALSE(card::advance_run(state, actions));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<NativeAction::EndMute>(actions[0].value));
    actions.clear();
    EXPECT_FALSE(card::advance_run(state, actions));
    EXPECT_TRUE(actions.empty()) << "once";
}

TEST_F(CardStateTest, ResetForgetsTheCard) {
    state.sync_from_engine(image_of(0, 3, 3), false);
    // Fills the edit stamp and the last message, so that the checks below show them being cleared
    // and not merely unset.
    state.set_bytes(actions, 1, Bytes{1});
    kwo_engine::PatchNames names(0);
    state.names = names;
    state.names_generation = 9;
    state.undo_image = Bytes(448, 1);
    state.renew_mute_pending = true;
    state.amount = 0.5f;
    state.md1_page = 3;
    state.reset();
    EXPECT_EQ(state.kind, 2);
    EXPECT_TRUE(state.image.empty() && state.last_message.empty());
    // Here no end of mute is pending, unlike after a reset during a run: the mute was only asked
    // for and no run was going on.
    EXPECT_FALSE(state.complete || state.names || state.undo_image || state.edit_stamp ||
                 state.renew_mute_pending || state.end_mute_pending);
    // Both counters must be 0, so that the next card's first image and names count as new whatever
    // their numbers are.
    EXPECT_EQ(state.generation + state.names_generation, 0u);
    EXPECT_EQ(state.amount, 0.5f) << "the amount and the pages' selections stay";
    EXPECT_EQ(state.md1_page, 3u);
}

}  // namespace
}  // namespace card_test
