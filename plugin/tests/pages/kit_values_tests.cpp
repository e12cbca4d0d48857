// The value ring, the random controls and the patch grid through the
// painter's recorder.
#include <gtest/gtest.h>

#include <cmath>

#include "kwo/strfmt.h"
#include "plugin/tests/pages/widget_fixture.h"

namespace pages_test {
namespace {

// The box is 64 wide but 80 tall, so its own middle is (132, 140). LARGE_CENTRE is the centre of
// the upper 64 x 64 square, where the circle is drawn; the drags, wheel steps and arc points below
// are measured from it.
constexpr ui::Rect LARGE_BOX{{100, 100}, {164, 180}};
constexpr Vec2 LARGE_CENTRE{132, 132};

class RingTest : public WidgetTest {
  protected:
    // A ring whose value follows what it reports, as a page's mirror does.
    Body ring_body(uint8_t size = kit::RING_LARGE) {
        // The size is captured by value, the rest through the fixture, so a test can replace ring
        // between frames and keep using the same body. Each frame overwrites result, and scroll is
        // read after the widget has run, so scroll_after is what the ring left unconsumed.
        return [this, size](ui::Ui& ui) {
            result = kit::value_ring(ui, "r", LARGE_BOX, size, ring);
            if (result) ring.value = *result;
            scroll_after = ui.input().scroll.y;
        };
    }
    // After the text the numbers are value, minimum, maximum and default.
    kit::Ring ring{"LEVEL", 0, 0, 127, 64};
    std::optional<int32_t> result;
    float scroll_after = 0;
};

TEST_F(RingTest, DragSpansTheRangeIn130PointsAndAQuarterWithShift) {
    struct Case {
        bool shift;
        Vec2 move;
        int32_t from, want;
    };
    // Sideways, 130 points count as 65, and 65 / 130 x 127 = 63.5, which rounds to 64.
    const Case cases[] = {
        {false, {0, -130}, 0, 127},  // up raises, a whole range
        {false, {0, -300}, 0, 127},  // clamped
        {true, {0, -130}, 0, 32},    // 127 / 4 = 31.75
        {false, {0, 65}, 127, 64},   // down lowers: 127 - 63.5, halves away from zero
        {false, {130, 0}, 0, 64},    // sideways counts half
    };
    for (const Case& c : cases) {
        ring.value = c.from;
        shift = c.shift;
        const Body body = ring_body();
        drag(body, LARGE_CENTRE, {c.move});
        EXPECT_EQ(ring.value, c.want) << c.move.x << "," << c.move.y << " shift " << c.shift;
        // The drag leaves the button held. Releasing it here makes the next case start a fresh
        // drag from its own value instead of continuing this one.
        press(body, false);
    }
}

TEST_F(RingTest, TheArcShowsOnlyWhileDraggedAndPastTheStart) {
    const Body body = ring_body();
    ring.value = 64;
    move(body, LARGE_CENTRE);
    EXPECT_TRUE(of_kind(ui::Shape::Path).empty());  // hovered, not dragged
    // Ten points up add 10 / 130 x 127 = 9.8, so the ring goes from 64 to 74.
    drag(body, LARGE_CENTRE, {{0, -10}});
    ASSERT_EQ(of_kind(ui::Shape::Path).size(), 1u);
    const ui::Shape& arc = *of_kind(ui::Shape::Path)[0];
    EXPECT_EQ(arc.color, kit::ACCENT);
    EXPECT_EQ(arc.width, 1.5f);
    // From 0.75 pi (lower left) on the circle of radius 31.
    EXPECT_NEAR(arc.points.front().x, 132 + 31 * std::cos(0.75 * M_PI), 1e-3);
    EXPECT_NEAR(arc.points.front().y, 132 + 31 * std::sin(0.75 * M_PI), 1e-3);
    // n = ceil(fraction x 40) segments.
    const double fraction = double(ring.value) / 127;
    // One point more than there are segments. Here 74 / 127 x 40 = 23.3, giving 24 segments and 25
    // points.
    EXPECT_EQ(arc.points.size(), size_t(std::ceil(fraction * 40)) + 1);
    press(body, false);

    // At the minimum, and on a ring whose min equals its max, no arc.
    for (kit::Ring r : {kit::Ring{"", 0, 0, 127, 0}, kit::Ring{"", 5, 5, 5, 5}}) {
        ring = r;
        drag(body, LARGE_CENTRE, {{0, 20}});  // down: stays at its minimum
        EXPECT_TRUE(of_kind(ui::Shape::Path).empty()) << r.max;
        EXPECT_EQ(ring.value, r.min);
        press(body, false);
        // 140 points exceed the 130 of a full range, so the value ends clamped at the maximum. On
        // the 5 to 5 ring there is no range to cross and it stays at 5.
        drag(body, LARGE_CENTRE, {{0, -140}});
        EXPECT_EQ(ring.value, r.max);
        // With no range the value is at its minimum and maximum at once; the minimum wins and the
        // arc stays hidden.
        if (r.min == r.max) {
            EXPECT_TRUE(of_kind(ui::Shape::Path).empty());
        }
        press(body, false);
    }
}

TEST_F(RingTest, WheelStepsOnlyAbove0_5AndConsumesAbove0_01) {
    const Body body = ring_body();
    ring.value = 10;
    move(body, LARGE_CENTRE);
    struct Case {
        float s;
        int32_t want;
        float left;
    };
    // The cases are a chain, since the value is not reset: 10, 11, back to 10, 10, then 11. The 40
    // shows that one frame gives a single step however large the scroll. A scroll of 0.3 is too
    // small to step but is still consumed, while 0.005 is left for others.
    for (const Case c : {Case{0.3f, 10, 0}, Case{0.6f, 11, 0}, Case{-0.6f, 10, 0}, Case{0.005f, 10, 0.005f},
                         Case{40, 11, 0}}) {
        wheel(body, c.s);
        EXPECT_EQ(ring.value, c.want) << c.s;
        EXPECT_EQ(scroll_after, c.left) << c.s;
    }
    ring.value = 127;
    wheel(body, 1);
    EXPECT_EQ(result, std::nullopt);  // at the top: no change
}

TEST_F(RingTest, AWheelStepReplacesTheDragOfTheSameFrame) {
    const Body body = ring_body();
    ring.value = 50;
    // Starting 28 points below the centre leaves room to move up 26 in total and still be over the
    // ring, which the wheel needs.
    const Vec2 low{LARGE_CENTRE.x, 160};
    drag(body, low, {{0, -13}});  // +12.7: 63
    EXPECT_EQ(ring.value, 63);
    // Built by hand so that the pointer move and the scroll arrive in one frame, with the drag
    // still held. The step counts from the 63 already shown, giving 64, not from the 75 the drag
    // would reach.
    ui::RawInput in;
    in.pointer = Vec2{low.x, low.y - 26};  // still over the ring; the drag alone would give 75
    in.scroll_direct = Vec2{0, 1};
    frame(body, in);
    EXPECT_EQ(result, 64);
}

TEST_F(RingTest, DoubleClickRestoresTheDefaultOnlyWhenItDiffers) {
    const Body body = ring_body();
    ring.value = 10;
    dblclick(body, LARGE_CENTRE);
    EXPECT_EQ(ring.value, 64);
    // The pause keeps the next double-click from being joined to the clicks before it.
    clock->advance(std::chrono::seconds(1));
    // A marker value, so the empty result below must have been written by a later frame.
    result = 99;
    dblclick(body, LARGE_CENTRE);
    EXPECT_EQ(result, std::nullopt);
    ring = {"", 10, 0, 20, 90};  // a default outside the range: clamped
    clock->advance(std::chrono::seconds(1));
    dblclick(body, LARGE_CENTRE);
    EXPECT_EQ(ring.value, 20);
}

TEST_F(RingTest, ValueTextSizesAndSigns) {
    struct Case {
        uint8_t size;
        kit::Ring ring;
        std::string text;
        float font_size;
    };
    // The size fits the text into 0.62 of the ring's width at 0.6 em a character, capped at 17 for
    // large and 13 for medium. "100" would fit at 22.0 and is capped; "-100" needs 11.37 and is
    // not. A plus sign appears only for a positive value on a range that goes below zero.
    const Case cases[] = {
        {kit::RING_LARGE, {"", 1000, 0, 2000, 0}, "1000", 64 * 0.62f / (4 * 0.6f)},  // 16.53
        {kit::RING_LARGE, {"", 100, 0, 127, 0}, "100", 17},
        {kit::RING_MEDIUM, {"", -100, -200, 200, 0}, "-100", 44 * 0.62f / (4 * 0.6f)},  // 11.37
        {kit::RING_MEDIUM, {"", 5, -63, 63, 0}, "+5", 13},
        {kit::RING_MEDIUM, {"", 0, -63, 63, 0}, "0", 13},
        {kit::RING_MEDIUM, {"", 5, 0, 63, 0}, "5", 13},
    };
    for (const Case& c : cases) {
        ring = c.ring;
        frame(ring_body(c.size));
        const auto texts = of_kind(ui::Shape::Text);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0]->text, c.text);
        EXPECT_FLOAT_EQ(texts[0]->font.size, c.font_size) << c.text;
        EXPECT_NEAR(texts[0]->rect.center().x, LARGE_CENTRE.x, 1e-3);
    }
    EXPECT_NEAR(64 * 0.62f / (4 * 0.6f), 16.53f, 0.005f);
    EXPECT_NEAR(44 * 0.62f / (4 * 0.6f), 11.37f, 0.005f);
    ring = {"LEVEL", 5, 0, 9, 0};
    frame(ring_body(kit::RING_SMALL));
    // The small ring draws neither its value nor its label.
    EXPECT_TRUE(of_kind(ui::Shape::Text).empty());
}

class RandomControlsTest : public WidgetTest {
  protected:
    Body body() {
        // The control writes the dragged amount back into the fixture, so it carries over from
        // frame to frame.
        return
            [this](ui::Ui& ui) { pressed = kit::random_controls(ui, "rnd", amount, controls, 20, 400, 50); };
    }
    std::string percent() const {
        for (const ui::Shape* s : of_kind(ui::Shape::Text))
            if (s->text.ends_with("%")) return s->text;
        return {};
    }
    float amount = 0.25f;
    kit::RandomControls controls{std::nullopt, "RANDOM", false, true, false};
    std::pair<bool, bool> pressed;
};

TEST_F(RandomControlsTest, TheAmountKeepsItsFractionWhileThePercentageIsWhole) {
    amount = 0.4137f;
    frame(body());
    EXPECT_EQ(percent(), "41%");
    // A drag moves the amount by 100 % per track width, unrounded.
    amount = 0;
    frame(body());
    const auto tracks = of_kind(ui::Shape::RectFilled);
    ASSERT_GE(tracks.size(), 2u);
    // Plain numbers are copied out because the drag draws new frames and the recorded shapes
    // change with them.
    const float left = tracks[0]->rect.min.x, width = tracks[0]->rect.width();
    // The press lands 2 points into the track, yet the amount becomes 10 / width, not 12 / width:
    // only the movement counts, and pressing does not jump the value.
    drag(body(), {left + 2, 50}, {{10, 0}});
    EXPECT_NEAR(amount, 10 / width, 1e-6);
    EXPECT_NE(amount * 100, std::round(amount * 100));
    press(body(), false);
    // The wheel steps one percent from the rounded value; a double-click sets 0.25.
    move(body(), {left + 5, 50});
    wheel(body(), 1);
    // With a track 90 wide, for example, 11.1 % would round to 11 and step to 12 %, so the amount
    // loses its fraction here.
    EXPECT_FLOAT_EQ(amount, float(std::round(10 / width * 100) + 1) / 100);
    clock->advance(std::chrono::seconds(1));
    dblclick(body(), {left + 5, 50});
    EXPECT_EQ(amount, 0.25f);
}

TEST_F(RandomControlsTest, ButtonsMutedNoteAndProgressBar) {
    controls.muted = true;
    controls.progress = 0.5f;
    controls.undo_enabled = true;
    frame(body());
    EXPECT_NE(all_text().find("MUTED"), std::string::npos);
    bool bar = false;
    // Other filled rectangles are recorded too, so one exact match is enough. At half progress the
    // bar runs from x 234 to 290, which is where the first button is clicked below.
    for (const ui::Shape* s : of_kind(ui::Shape::RectFilled))
        bar |= s->rect == ui::Rect{{400 - 166, 57}, {400 - 166 + 56, 59}} && s->color == kit::ACCENT;
    EXPECT_TRUE(bar);
    click(body(), {400 - 110, 50});
    EXPECT_EQ(pressed, (std::pair<bool, bool>{true, false}));
    click(body(), {400 - 24, 50});
    EXPECT_EQ(pressed, (std::pair<bool, bool>{false, true}));
    // When disabled, the second button reports nothing for the same click.
    controls.undo_enabled = false;
    click(body(), {400 - 24, 50});
    EXPECT_EQ(pressed, (std::pair<bool, bool>{false, false}));
}

class PatchListTest : public WidgetTest {
  protected:
    Body body() {
        return [this](ui::Ui& ui) {
            result = kit::patch_list(ui, "cells", {{0, 0}, {400, 320}}, entries, selected);
        };
    }
    std::vector<kit::PatchListEntry> entries;
    std::optional<size_t> selected;
    kit::PatchListResult result;
};

TEST_F(PatchListTest, CellsNamesAndTheEmptySlot) {
    frame(body());
    // An empty list draws nothing at all.
    EXPECT_TRUE(ctx->shapes().empty());
    EXPECT_EQ(result.hovered, std::nullopt);
    // Names are given to the first five entries; the last has none and stands for an empty slot.
    // Numbers shown start at 1, indexes at 0.
    for (int i = 0; i < 6; ++i)
        entries.push_back(
            {kwo::strfmt("%03d", i + 1), i == 5 ? std::nullopt : std::optional<std::string>("Pad")});
    selected = 1;
    // Entry 5 is in column 1 of row 1: cells are 100 x 20.
    click(body(), {150, 30});
    // Four columns fit in the width of 400, so row 1, column 1 is 1 x 4 + 1 = 5. A slot without a
    // name still reports hover and click.
    EXPECT_EQ(result.clicked, 5u);
    EXPECT_EQ(result.hovered, 5u);
    std::vector<std::pair<std::string, ui::Color>> texts;
    for (const ui::Shape* s : of_kind(ui::Shape::Text)) texts.push_back({s->text, s->color});
    // Each entry draws two texts, number then name, so entry i owns texts 2i and 2i + 1. The
    // selected entry 1 is at 2 and 3, and the empty slot's placeholder is at 11, still in the
    // disabled colour while hovered.
    ASSERT_EQ(texts.size(), 12u);
    EXPECT_EQ(texts[2], (std::pair<std::string, ui::Color>{"002", kit::ACCENT}));
    EXPECT_EQ(texts[3], (std::pair<std::string, ui::Color>{"Pad", kit::ACCENT}));
    EXPECT_EQ(texts[11], (std::pair<std::string, ui::Color>{"\xE2\x80\x94", kit::DISABLED}));
}

}  // namespace
}  // namespace pages_test
