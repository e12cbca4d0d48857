// The card frame and the card widgets on a headless context: what each
// control shows of its byte, what it writes, and what the frame hands out.
#include <gtest/gtest.h>

#include "kwo/strfmt.h"
#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/page_patches.h"
#include "plugin/tests/cards/support/card_support.h"
#include "plugin/tests/pages/rig.h"
#include "plugin/tests/pages/widget_fixture.h"

namespace {

using namespace kwo_plugin::native_ui;
namespace ui = kwo_plugin::ui;
namespace kit = kwo_plugin::native_ui::kit;
using card::CardUiState;
using card::Param;
using card_test::messages;
using pages_rig::find_text;
using pages_test::Vec2;

// Drives the card widgets and the card frame without a window and checks them from three sides:
// the shapes drawn, the bytes left in the state's image and the messages handed out as actions. A
// test wraps one widget in a body, which the inherited helpers run again for each frame or
// gesture. Edits gather in the fixture's actions until a test clears them, so a test clears the
// list before it checks the next gesture. The last tests call card::draw itself and look at the
// mute actions and the repaint request it leaves.
constexpr std::array<const char*, 4> WAVES = {"TRI", "SAW", "SQU", "RND"};

class CardWidgets : public pages_test::WidgetTest {
  protected:
    // Tests start from a complete MD-1 image whose bytes are all 5, which is where later
    // expectations such as 6 after one wheel step come from.
    CardWidgets() { show(card::KIND_MD1, 5); }
    // A complete image of `kind` with every byte `fill`.
    void show(uint8_t kind, uint8_t fill) {
        // A fresh state keeps edits, names and runs made on the earlier image from reaching the
        // new one.
        state = CardUiState(clock);
        const card_test::Bytes bytes(card::image_length(kind), fill);
        state.sync_from_engine(card_test::complete_image(kind, bytes, 1), false);
    }
    // The one message writing `bytes` at `offset` of the MD-1 image.
    static std::vector<card_test::Bytes> writes(size_t offset, const card_test::Bytes& bytes) {
        // The list has exactly one element, so comparing it with messages(actions) also fails on
        // an extra or a split message.
        return {card_test::write_message(card::KIND_MD1, offset, bytes)};
    }

    // The clock belongs to the base fixture, which is built first; runs started in the tests take
    // their start time from the same clock.
    CardUiState state{clock};
    Actions actions;
};

TEST_F(CardWidgets, ARingShowsItsByteThroughItsShowAndWritesOneClampedByte) {
    // Offset 1, maximum 100, default 50, shown as the signed distance from 50: a stored 70 reads
    // +20.
    const Param fine = card::describe(1, 100, {card::Show::Signed{50}}, 50);
    // The ring is 44 across and centred at the top of its cell, so its centre is x = (100 + 180) /
    // 2 = 140 and y = 100 + 22 = 122, the point the gestures use.
    const ui::Rect cell{{100, 100}, {180, 160}};
    const Body body = [&](ui::Ui& ui) { card::ring(ui, "r", cell, 1, "FINE", state, actions, fine); };
    state.image[1] = 70;
    frame(body);
    EXPECT_TRUE(find_text(ctx->shapes(), "+20"));
    // The wheel steps one; a double click restores the default.
    move(body, {140, 122});
    wheel(body, 1);
    EXPECT_EQ(messages(actions), writes(1, {71}));
    EXPECT_EQ(state.image[1], 71);
    actions.clear();
    dblclick(body, {140, 122});
    EXPECT_EQ(messages(actions), writes(1, {50}));
    // A stored 120 shows the maximum; the wheel down then writes 99.
    actions.clear();
    // The byte is set behind the widget's back to a value above the maximum. It is clamped to 100
    // for display, 100 - 50 = +50, and the step down starts from the clamped value: 99, not 119.
    state.image[1] = 120;
    frame(body);
    EXPECT_TRUE(find_text(ctx->shapes(), "+50"));
    wheel(body, -1);
    EXPECT_EQ(state.image[1], 99);
}

TEST_F(CardWidgets, ARingBeyondTheImageShowsItsMinimumAndNeverWrites) {
    // Offset 500 lies past the 448 bytes of the image, so there is no byte to read; the minimum 20
    // is shown with 1 added, as 21.
    const Param beyond = card::describe(500, 100, {card::Show::Offset{1}}, 50, 20);
    const ui::Rect cell{{100, 100}, {180, 160}};
    const Body body = [&](ui::Ui& ui) { card::ring(ui, "r", cell, 1, "X", state, actions, beyond); };
    frame(body);
    EXPECT_TRUE(find_text(ctx->shapes(), "21"));
    move(body, {140, 122});
    wheel(body, 1);
    dblclick(body, {140, 122});
    drag(body, {140, 122}, {{0, -20}, {0, -20}});
    press(body, false);
    // One check covers the wheel, the double click and the drag, as nothing clears the list
    // between them. The size check after it shows that no gesture grew the image to reach offset
    // 500.
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(state.image.size(), card::image_length(card::KIND_MD1));
}

TEST_F(CardWidgets, ARingRowSharesItsWidthInCellsOfTheSizesHeight) {
    // The four offsets are neighbours, so a wheel step that reached the wrong cell would show up
    // as a write at another offset.
    const std::array<card::Labelled, 4> entries = {{{"A", card::describe(10, 100)},
                                                    {"B", card::describe(11, 100)},
                                                    {"C", card::describe(12, 100)},
                                                    {"D", card::describe(13, 100)}}};
    const Body body = [&](ui::Ui& ui) {
        card::ring_row(ui, "row", {{0, 200}, {400, 300}}, 1, state, actions, entries);
    };
    // Cell i spans 100 i .. 100 (i + 1); its ring (44 across) sits centred at
    // the top, so the wheel over cell 2's centre reaches offset 12 only.
    move(body, {250, 222});
    wheel(body, 1);
    EXPECT_EQ(messages(actions), writes(12, {6}));
    // Nothing for no entries.
    frame([&](ui::Ui& ui) { card::ring_row(ui, "none", {{0, 0}, {400, 60}}, 1, state, actions, {}); });
    EXPECT_TRUE(ctx->shapes().empty());
}

TEST_F(CardWidgets, WordsOfferTheNamesInTheRangeAndWriteTheChosenOne) {
    struct Case {
        const char* name;
        Param param;
        uint8_t stored;
        std::vector<std::string> labels;  // as drawn, in order
        std::string selected;             // the one lit, if any
    };
    // The second case has minimum 1, so TRI is not offered and a stored 0 counts as 1, SAW. The
    // third allows values up to 9 with only four names, so the stored 9 has no word to light.
    const Case cases[] = {
        {"all names", card::describe(20, 3, card::named(WAVES)), 2, {"TRI", "SAW", "SQU", "RND"}, "SQU"},
        {"from the minimum",
         card::describe(20, 3, card::named(WAVES), 0, 1),
         0,
         {"SAW", "SQU", "RND"},
         "SAW"},
        {"fewer names than the range",
         card::describe(20, 9, card::named(WAVES)),
         9,
         {"TRI", "SAW", "SQU", "RND"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.image[20] = c.stored;
        // The body sets this by reference, so it holds the width returned by the latest frame.
        float width = 0;
        const Body body = [&](ui::Ui& ui) {
            width = card::words(ui, "w", state, actions, c.param, 50, 100, 9);
        };
        frame(body);
        std::string drawn;
        for (const ui::Shape* s : of_kind(ui::Shape::Text)) {
            // Joining the texts in drawing order makes a missing, extra or misplaced word fail the
            // one comparison below.
            drawn += s->text;
            // A text in the accent colour has to be the selected word; where none is expected,
            // selected is empty and any lit word fails.
            if (s->color == kit::ACCENT) {
                EXPECT_TRUE(c.selected.find(s->text) != std::string::npos) << s->text;
            }
        }
        std::string all;
        for (const std::string& l : c.labels) all += l;
        EXPECT_EQ(drawn, all);
        EXPECT_GT(width, 0);
    }
    // A click on the second of "SAW SQU RND" writes 2.
    const Param from_one = card::describe(20, 3, card::named(WAVES), 0, 1);
    // SAW is current, so choosing SQU is a real change. The value written is the index in WAVES,
    // 2, not the place among the drawn words, which is 1 counted from 0.
    state.image[20] = 1;
    const Body body = [&](ui::Ui& ui) { card::words(ui, "w", state, actions, from_one, 50, 100, 9); };
    frame(body);
    // The click point comes from where the word was drawn, so the test does not depend on text
    // widths.
    const std::optional<ui::Rect> squ = find_text(ctx->shapes(), "SQU");
    ASSERT_TRUE(squ);
    actions.clear();
    click(body, squ->center());
    EXPECT_EQ(messages(actions), writes(20, {2}));
}

TEST_F(CardWidgets, WordsOverAParameterWithoutNamesDrawNothing) {
    for (const card::Show& show : {card::Show{}, card::Show{card::Show::Signed{7}}}) {
        // Starting at -1 shows that the 0 checked below was returned by the widget.
        float width = -1;
        frame([&](ui::Ui& ui) {
            width = card::words(ui, "w", state, actions, {show, 20, 0, 3, 0}, 0, 0, 9);
        });
        EXPECT_EQ(width, 0);
        EXPECT_TRUE(ctx->shapes().empty());
        EXPECT_TRUE(ctx->areas().empty());
    }
}

// Turns a program counted from 0 into a three-digit label counted from 1: 3 gives 004 and 12 gives
// 013.
std::string label_of(uint8_t p) { return kwo::strfmt("%03u", unsigned(p) + 1); }

TEST_F(CardWidgets, ThePatchesHeaderNamesTheHoveredOrCurrentPatch) {
    const auto names = [](size_t known) {
        kwo_engine::PatchNames n(card::KIND_MD1);
        // Only the first known entries get a name; with 10 of them, patch 3 has one and patch 12
        // does not.
        for (size_t i = 0; i < known; ++i) n.names[i] = "N" + std::to_string(i);
        return n;
    };
    struct Case {
        const char* name;
        std::optional<kwo_engine::PatchNames> names;
        std::optional<size_t> hovered;
        std::string header, status;
    };
    // The current patch is 3 throughout, and a hovered patch takes its place in both lines. For
    // 300 the expected label is 001, the label of patch 0; merely cutting 300 down to a byte would
    // give 44 and the label 045.
    const Case cases[] = {
        {"no names", std::nullopt, std::nullopt, "\xE2\x80\x94", "READING NAMES FROM THE CARD\xE2\x80\xA6"},
        {"some names", names(10), std::nullopt, "N3", "READING NAMES FROM THE CARD\xE2\x80\xA6"},
        {"all names", names(64), std::nullopt, "N3", "LOADED 004  \xE2\x80\xA2  64 PATCHES"},
        {"hovering 12", names(64), 12, "N12", "PATCH 013  \xE2\x80\xA2  CLICK TO LOAD"},
        {"hovering an unknown name", names(10), 12, "\xE2\x80\x94", "PATCH 013  \xE2\x80\xA2  CLICK TO LOAD"},
        {"hovering beyond the list", names(64), 300, "\xE2\x80\x94",
         "PATCH 001  \xE2\x80\xA2  CLICK TO LOAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.names = c.names;
        const card::page_patches::Header h = card::page_patches::header(state, label_of, 3, c.hovered);
        EXPECT_EQ(h.name, c.header);
        EXPECT_EQ(h.status, c.status);
    }
}

TEST_F(CardWidgets, ThePatchesPageReportsTheClickedRow) {
    kwo_engine::PatchNames n(card::KIND_MD1);
    // These names count from 1 like the labels, so the row with index 12 is called PATCH 13.
    for (size_t i = 0; i < 64; ++i) n.names[i] = "PATCH " + std::to_string(i + 1);
    state.names = n;
    std::optional<uint8_t> clicked;
    const ui::Rect content{{24, 40}, {616, 440}};
    const Body body = [&](ui::Ui& ui) {
        // Assigned only when the page reports a row, so a later frame without a click does not
        // wipe the result.
        if (auto c = card::page_patches::patches_page(ui, "p", content, state, label_of, 3)) clicked = c;
    };
    frame(body);
    EXPECT_TRUE(find_text(ctx->shapes(), "PATCH 4"));
    EXPECT_TRUE(find_text(ctx->shapes(), "LOADED 004  \xE2\x80\xA2  64 PATCHES"));
    // Row 12: column 0 of the fourth row of the 4 x 16 grid from top + 64.
    const float ch = (440 - 14 - 104) / 16.0f;
    // Rows are (440 - 14 - 104) / 16 = 20.125 high, so the middle of the fourth is at 104 + 3.5 *
    // 20.125, about 174.4. Indices run across the four columns, which makes its first cell 3 * 4 =
    // 12.
    const Vec2 row12{24 + 20, 104 + ch * 3 + ch / 2};
    move(body, row12);
    EXPECT_TRUE(find_text(ctx->shapes(), "PATCH 13"));
    EXPECT_TRUE(find_text(ctx->shapes(), "PATCH 013  \xE2\x80\xA2  CLICK TO LOAD"));
    click(body, row12);
    EXPECT_EQ(clicked, std::optional<uint8_t>(12));
}

TEST_F(CardWidgets, TheRandomRowRollsAndUndoesAWholeImage) {
    // Its row: the roll button from right - 166 to right - 54, UNDO the last 48.
    const Body body = [&](ui::Ui& ui) { card::random_row(ui, "rr", state, 100, 600, 200); };
    frame(body);
    EXPECT_TRUE(find_text(ctx->shapes(), "RANDOM"));
    state.amount = 1;
    click(body, {490, 200});
    ASSERT_TRUE(state.run);
    EXPECT_FALSE(state.run->undo);
    ASSERT_TRUE(state.undo_image);
    // The undo image is the one from before the roll, still all 5.
    EXPECT_EQ(*state.undo_image, card_test::Bytes(448, 5));
    EXPECT_TRUE(state.renew_mute_pending);
    frame(body);
    EXPECT_TRUE(find_text(ctx->shapes(), "ROLLING \xC2\xB7 0%"));
    // UNDO is refused during the run; once it is gone it starts an undo run.
    click(body, {576, 200});
    EXPECT_FALSE(state.run->undo);
    // The run is dropped by hand, as no engine is here to take its messages; the undo image stays,
    // so UNDO has something to go back to.
    state.run.reset();
    click(body, {576, 200});
    ASSERT_TRUE(state.run);
    EXPECT_TRUE(state.run->undo);
    EXPECT_EQ(state.image, card_test::Bytes(448, 5));
    frame(body);
    EXPECT_TRUE(find_text(ctx->shapes(), "UNDOING\xE2\x80\xA6"));
}

TEST_F(CardWidgets, TheRandomRowDoesNotRollAnIncompleteImage) {
    // The complete image loaded by the fixture has to go first; the one synced below has a single
    // byte marked as known.
    state = CardUiState(clock);
    kwo_engine::CardImage partial(card::KIND_MD1);
    partial.known[0] = 1;
    state.sync_from_engine(partial, false);
    ASSERT_FALSE(state.complete);
    state.amount = 1;
    // The same point and amount start a run in the test above, so here only the incomplete image
    // holds it back.
    click([&](ui::Ui& ui) { card::random_row(ui, "rr", state, 100, 600, 200); }, {490, 200});
    EXPECT_FALSE(state.run);
    EXPECT_FALSE(state.undo_image);
}

// ---- the frame ----

TEST_F(CardWidgets, WithoutACardTheFramePaintsTheBackgroundAndHandsOutOnlyThePendingMute) {
    state = CardUiState(clock);
    state.end_mute_pending = state.renew_mute_pending = true;
    Actions got;
    frame([&](ui::Ui& ui) { got = card::draw(ui, {{0, 0}, {640, 480}}, state); });
    // The size is asserted before the list is indexed. The end of the old mute comes before the
    // renewal.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<NativeAction::EndMute>(got[0].value));
    EXPECT_TRUE(std::holds_alternative<NativeAction::RenewMute>(got[1].value));
    ASSERT_EQ(ctx->shapes().size(), 1u);
    const ui::Shape& bg = ctx->shapes()[0];
    EXPECT_EQ(bg.kind, ui::Shape::RectFilled);
    EXPECT_EQ(bg.rect, (ui::Rect{{0, 0}, {640, 480}}));
    EXPECT_EQ(bg.color, (ui::Color{10, 10, 10, 255}));
    EXPECT_EQ(bg.radius, 0);
    EXPECT_FALSE(ctx->repaint_after());
    // The first draw used up both pending flags, so a second frame hands out nothing.
    frame([&](ui::Ui& ui) { got = card::draw(ui, {{0, 0}, {640, 480}}, state); });
    EXPECT_TRUE(got.empty());
}

TEST_F(CardWidgets, WhileARunGoesOnTheFrameHoldsTheMuteAndAsksForTheNextFrameAtOnce) {
    // The target is all 6 over an image of all 5, so every byte differs and the run has work left
    // after one frame.
    state.begin_run(card::KIND_MD1, false, card_test::Bytes(448, 6), clock->now());
    Actions got;
    frame([&](ui::Ui& ui) { got = card::draw(ui, {{0, 0}, {640, 480}}, state); });
    ASSERT_TRUE(state.run);
    ASSERT_FALSE(got.empty());
    // Only the two ends of the list are fixed: the renewal comes first and the hold last, whatever
    // the frame puts between them.
    EXPECT_TRUE(std::holds_alternative<NativeAction::RenewMute>(got.front().value));
    EXPECT_TRUE(std::holds_alternative<NativeAction::HoldMute>(got.back().value));
    EXPECT_EQ(ctx->repaint_after(), std::optional<Instant>(Instant(0)));
}

}  // namespace
