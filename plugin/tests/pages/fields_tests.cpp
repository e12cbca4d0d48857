// The value fields, the envelope graphs and the amp writes.
#include <gtest/gtest.h>

#include <cmath>

#include "kwo/strfmt.h"
#include "plugin/native_ui/page_amp.h"
#include "plugin/tests/pages/widget_fixture.h"

namespace pages_test {
namespace {

namespace page_amp = kwo_plugin::native_ui::page_amp;
using kwo_plugin::native_ui::Actions;
using kwo_plugin::native_ui::NativeAction;
using kwo_plugin::native_ui::NativeUiState;

// The field is 64 by 24 points, and INSIDE lies within it, so a press there starts a drag on the
// field.
constexpr ui::Rect FIELD{{100, 100}, {164, 124}};
constexpr Vec2 INSIDE{130, 112};

// Plays the part of a page around one drag_value: each frame passes the current number in and
// stores the result when it changed, so the next frame starts from the edited value. Tests set
// value and range before they send input.
class DragValueTest : public WidgetTest {
  protected:
    Body body() {
        return [this](ui::Ui& ui) {
            r = page_amp::drag_value(ui, "f", FIELD, value, min, max, default_value);
            if (r.changed) value = r.value;
            // Read after the widget has run, so it holds the part of the wheel movement the widget
            // left unused.
            scroll_after = ui.input().scroll.y;
        };
    }
    int32_t value = 0, min = 0, max = 127, default_value = 64;
    page_amp::DragResult r;
    float scroll_after = 0;
};

// 130 points of upward travel cover the whole range. Sideways it takes 260, so 65 to the right
// gives 127 x 65 / 260 = 31.75, rounded to 32. The downward case starts at the minimum and stays
// there, yet still reports a drag.
TEST_F(DragValueTest, DragsRoundHalvesAwayAndShiftDividesByFour) {
    struct Case {
        bool shift;
        Vec2 move;
        int32_t want;
    };
    // 127 x 65 / 130 = 63.5 gives 64; with Shift 15.875 gives 16; right
    // raises at half the rate.
    for (const Case c : {Case{false, {0, -65}, 64}, Case{true, {0, -65}, 16}, Case{false, {65, 0}, 32},
                         Case{false, {0, 65}, 0}}) {
        value = 0;
        shift = c.shift;
        drag(body(), INSIDE, {c.move});
        EXPECT_EQ(value, c.want) << c.move.x << "," << c.move.y << " shift " << c.shift;
        EXPECT_TRUE(r.dragged);
        // The button has to come up between cases, or the next drag would continue this one.
        press(body(), false);
    }
}

TEST_F(DragValueTest, TheAccumulatorKeepsFractionsAndStopsAtTheBound) {
    // A span of 13: 10 points a step. A first move of 7 (0.7), then twenty
    // moves of one point (0.1 each): 2.7 in all. Without the accumulator
    // every small move would round back.
    max = 13;
    // Screen y grows downwards, so negative steps raise the value.
    std::vector<Vec2> steps{{0, -7}};
    for (int i = 0; i < 20; ++i) steps.push_back({0, -1});
    drag(body(), INSIDE, steps);
    EXPECT_EQ(value, 3);
    press(body(), false);

    // Far past the top, then back by two points: 127 - 1.95 at once.
    max = 127;
    value = 120;
    // 40 points up add 39.08 to 120, which stops at 127; two points down then take off 1.95, and
    // 125.05 rounds to 125. Had the overshoot been kept, the sum would be 157.1 and the value
    // would still stand at 127.
    drag(body(), INSIDE, {{0, -40}, {0, 2}});
    EXPECT_EQ(value, 125);
    press(body(), false);

    // min = max never moves.
    min = max = 5;
    value = 5;
    drag(body(), INSIDE, {{0, -60}});
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.value, 5);
    press(body(), false);
}

// A wheel movement can be used up without changing the value: 0.3 is too small for a step, and at
// either bound the step has nowhere to go, yet nothing is left over in these cases. A movement of
// 0.01 is ignored and stays in the input.
TEST_F(DragValueTest, WheelAndDoubleClick) {
    move(body(), INSIDE);
    struct Case {
        float s;
        int32_t from, want;
        bool changed;
        float left;
    };
    for (const Case& c :
         {Case{0.3f, 10, 10, false, 0}, Case{1.0f, 10, 11, true, 0}, Case{-1.0f, 0, 0, false, 0},
          Case{1.0f, 127, 127, false, 0}, Case{0.01f, 10, 10, false, 0.01f}}) {
        value = c.from;
        wheel(body(), c.s);
        EXPECT_EQ(r.changed, c.changed) << c.s << " from " << c.from;
        EXPECT_EQ(value, c.want);
        EXPECT_EQ(scroll_after, c.left);
    }
    // The value already equals the default, so the reset reports no change.
    value = 64;
    dblclick(body(), INSIDE);
    EXPECT_FALSE(r.changed);
    // Keeps the next two clicks apart from the previous pair, so that they count as a double click
    // of their own.
    clock->advance(std::chrono::seconds(1));
    value = 3;
    dblclick(body(), INSIDE);
    EXPECT_EQ(value, 64);
    clock->advance(std::chrono::seconds(1));
    default_value = -9;  // outside the range: clamped to min
    dblclick(body(), INSIDE);
    EXPECT_EQ(value, 0);
}

TEST_F(WidgetTest, ReadoutSignsAndBigValueColours) {
    struct Case {
        int32_t v;
        bool is_signed;
        std::string text;
    };
    for (const Case& c :
         {Case{5, true, "+5"}, Case{0, true, "0"}, Case{-5, true, "-5"}, Case{5, false, "5"}}) {
        frame([&](ui::Ui& ui) { page_amp::readout(ui, "rd", "RATE", c.v, 10, 10, -63, 63, 0, c.is_signed); });
        // The number is the last text drawn, after its label, which is why back() finds it.
        const auto texts = of_kind(ui::Shape::Text);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back()->text, c.text);
        EXPECT_EQ(texts.back()->font.size, 15);
        EXPECT_EQ(texts.back()->color, kit::PRIMARY);
    }
    // The caller passes 100 each frame and drops the result. The 110 seen during the drag
    // therefore comes from the widget itself: ten points up are 127 x 10 / 130 = 9.77, rounded to
    // 10.
    const Body big = [&](ui::Ui& ui) {
        page_amp::big_value(ui, "bv", "LEVEL", 100, 10, 10, 200, 64, 0, 127, 0);
    };
    frame(big);  // hovering counts the areas of the frame before
    move(big, {50, 60});
    EXPECT_EQ(of_kind(ui::Shape::Text).back()->color, kit::SECONDARY);  // hovered
    EXPECT_EQ(of_kind(ui::Shape::Text).back()->font.size, 64);
    EXPECT_NEAR(of_kind(ui::Shape::Text).back()->rect.center().y, 10 + 12 + 0.55f * 64, 1e-3);
    drag(big, {50, 60}, {{0, -10}});
    EXPECT_EQ(of_kind(ui::Shape::Text).back()->color, kit::ACCENT);  // dragged
    EXPECT_EQ(of_kind(ui::Shape::Text).back()->text, "110");
}

// An envelope packs attack, decay, sustain and release from the lowest byte up. Each timed stage
// adds up to ENV_STAGE to the width it has at zero, so the last node goes from 0.35 to 0.35 + 3 x
// 0.21667 = 1. Heights run from 0 at the bottom to 1 at the top.
TEST(EnvGraph, PointsAndTheStageConstant) {
    EXPECT_EQ(kit::ENV_STAGE, 0.21666665f);
    const kit::EnvPoints zero = kit::env_points(0);
    EXPECT_EQ(zero.nodes[0], (Vec2{0.07f, 1}));
    EXPECT_EQ(zero.nodes[1], (Vec2{0.14f, 0}));
    EXPECT_NEAR(zero.nodes[2].x, 0.35f, 1e-7);
    EXPECT_EQ(zero.polyline[5], (Vec2{1, 0}));
    const kit::EnvPoints full = kit::env_points(0x7F7F7F7F);
    EXPECT_NEAR(full.nodes[0].x, 0.2867f, 1e-4);
    EXPECT_NEAR(full.nodes[1].x, 0.5733f, 1e-4);
    EXPECT_EQ(full.nodes[1].y, 1);
    // This is the largest float below 1, compared exactly, so a change in the order of the
    // additions can show up here.
    EXPECT_EQ(full.nodes[2].x, 0.99999994f);
    // A byte above 127 displays as 127.
    EXPECT_EQ(kit::env_points(0xFFFFFFFF).nodes, full.nodes);
}

// Node 0 sets attack from x, node 1 decay from x and sustain from y, and node 2 release from x.
// Bytes the node does not own pass through unchanged, even the release of 200 that would display
// as 127.
TEST(EnvGraph, DragsAtTheEdgesKeepTheOtherBytes) {
    const uint32_t env = 40 | 50 << 8 | 60 << 16 | 200u << 24;  // release above 127
    struct Case {
        size_t node;
        float x, y;
        uint32_t want;
    };
    const Case cases[] = {
        {0, 0, 0.3f, 0 | 50 << 8 | 60 << 16 | 200u << 24},   // attack to 0, its height ignored
        {0, 1, 1, 127 | 50 << 8 | 60 << 16 | 200u << 24},    // clamped
        {1, 0, 1, 40 | 0 << 8 | 127 << 16 | 200u << 24},     // left of the attack end: decay 0
        {1, 0, -0.5f, 40 | 0 << 8 | 0 << 16 | 200u << 24},   // sustain 0 below the bottom
        {2, 1, 0.5f, 40 | 50 << 8 | 60 << 16 | 127u << 24},  // release clamped
        {7, 0, 0, 40 | 50 << 8 | 60 << 16 | 0u << 24},       // any other node is release
    };
    for (const Case& c : cases)
        EXPECT_EQ(kit::env_drag(env, c.node, c.x, c.y), c.want) << c.node << " " << c.x << " " << c.y;
    // Node 1 at x 0.3: (0.3 - a - m) / k x 127 with a from this envelope.
    const float a = kit::ENV_MIN + 40 * kit::ENV_STAGE / 127;
    const uint32_t decay = (kit::env_drag(env, 1, 0.3f, 0) >> 8) & 0xFF;
    EXPECT_EQ(decay, uint32_t(kit::round_i32((0.3f - a - kit::ENV_MIN) / kit::ENV_STAGE * 127)));
    EXPECT_EQ(decay, 54u);
}

TEST_F(WidgetTest, LineGraphGridCurveAndNodes) {
    const ui::Rect rect{{0, 0}, {160, 80}};
    std::optional<std::pair<size_t, Vec2>> got;
    const std::vector<Vec2> one{{0.5f, 0.5f}}, nodes{{0.25f, 0.5f}};
    const Body body = [&](ui::Ui& ui) { got = kit::line_graph(ui, "g", rect, one, nodes); };
    frame(body);
    EXPECT_EQ(of_kind(ui::Shape::Path).size(), 0u);  // a single point draws no curve
    // The grid's 21 dots and the one node.
    EXPECT_EQ(of_kind(ui::Shape::CircleFilled).size(), 21u + 1u);
    // The node at (0.25, 0.5) of a 160 by 80 box is at (40, 40) on screen. The result is in graph
    // units with y upwards, and x keeps its value because the pointer moves straight up.
    drag(body, {40, 40}, {{0, -100}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 0u);
    EXPECT_EQ(got->second, (Vec2{0.25f, 1}));  // clamped to the top
    // The node is drawn after the grid, and larger while it is held.
    EXPECT_EQ(of_kind(ui::Shape::CircleFilled).back()->radius, 3.2f);
    press(body, false);
    frame([&](ui::Ui& ui) { got = kit::line_graph(ui, "g", rect, one, {}); });
    EXPECT_FALSE(got);
}

class EnvWellTest : public WidgetTest {
  protected:
    Body body() {
        return [this](ui::Ui& ui) { page_amp::env_well(ui, "w", RECT, state, actions, page_amp::ENV_AMP); };
    }
    // At a height of 127 points, one point of vertical drag is one unit of sustain.
    static constexpr ui::Rect RECT{{0, 0}, {400, 127}};
    NativeUiState state{clock};
    Actions actions;
};

// Node 1 carries both decay and sustain. A straight vertical drag leaves decay at 64, so sustain
// alone is sent, and the local copy of the zone follows.
TEST_F(EnvWellTest, OnlyTheSustainChangedSendsOneMessage) {
    state.zone = 3;
    state.synth.zones[3].tva_envelope = {20, 64, 100, 30};
    frame(body());
    // Finds the node on screen from the same packed envelope the well draws, turning y over
    // because screen coordinates grow downwards.
    const Vec2 node = [&] {
        const kit::EnvPoints p = kit::env_points(20 | 64 << 8 | 100 << 16 | 30u << 24);
        return Vec2{RECT.min.x + RECT.width() * p.nodes[1].x, RECT.max.y - RECT.height() * p.nodes[1].y};
    }();
    drag(body(), node, {{0, 27}});  // down 27 of 127 points: sustain 73
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<NativeAction::MidiRaw>(actions[0].value).bytes,
              kwo_engine::dt1_u7(kwo_engine::synth_address(0x27, 0x20), 73));
    EXPECT_EQ(state.synth.zones[3].tva_envelope, (kwo_engine::EnvState{20, 64, 73, 30}));
}

// Each write returns a message for the selected zone and also updates that zone in the state.
// Attack, decay and release go out as two nibbles (0x5A as 05 0A), sustain as a single byte (99 as
// 63).
TEST(AmpWrites, AddressesEncodersAndMirror) {
    NativeUiState state;
    state.zone = 15;
    const auto bytes = [](std::string_view hex) {
        kwo_plugin::native_ui::Bytes out;
        // Takes two digits and skips the space after them.
        for (size_t i = 0; i + 1 < hex.size(); i += 3)
            out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        return out;
    };
    // The bodies (address and data) of the messages, the checksum and F7 after.
    const auto body = [](const kwo_plugin::native_ui::Bytes& m) {
        return kwo_plugin::native_ui::Bytes(m.begin() + 6, m.end() - 2);
    };
    EXPECT_EQ(body(page_amp::write_env(state, page_amp::ENV_ZYLA_2, 0, 0x5A)), bytes("10 00 3F 02 05 0A"));
    EXPECT_EQ(state.synth.zones[15].zyla[1].envelope.attack, 0x5A);
    EXPECT_EQ(body(page_amp::write_env(state, page_amp::ENV_ZYLA_1, 3, 7)), bytes("10 00 3E 6D 00 07"));
    EXPECT_EQ(body(page_amp::write_env(state, 9, 2, 99)), bytes("10 00 3F 06 63"));  // kind 9 is ZYLA 2
    EXPECT_EQ(state.synth.zones[15].zyla[1].envelope.sustain, 99);
    EXPECT_EQ(body(page_amp::write_env(state, page_amp::ENV_AMP, 8, 1)),
              bytes("10 00 3F 1C 00 01"));  // index 8 is attack
    state.zone = 2;
    EXPECT_EQ(body(page_amp::level_write(state, 100)), bytes("10 00 12 07 64"));
    EXPECT_EQ(body(page_amp::pan_write(state, 0)), bytes("10 00 12 0A 00"));
    // The signed depth is sent with 64 added: -63 becomes 01 and 63 becomes 7F. The state keeps
    // the signed number.
    EXPECT_EQ(body(page_amp::lvl_lfo_write(state, -63)), bytes("10 00 12 09 01"));
    EXPECT_EQ(body(page_amp::lvl_lfo_write(state, 63)), bytes("10 00 12 09 7F"));
    EXPECT_EQ(state.synth.zones[2].lfo_level_depth, 63);
    EXPECT_EQ(state.synth.zones[2].level, 100);
}

}  // namespace
}  // namespace pages_test
