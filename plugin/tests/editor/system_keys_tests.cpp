// The system keys strip, the stepper and the status switch through the
// painter's recorder, with scripted input per frame.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/system_keys.h"
#include "plugin/skin.h"
#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/editor/scripted_input.h"

namespace editor_test {
namespace {

namespace kit = native_ui::kit;
using native_ui::NativeAction;
using ui::RawInput;
using ui::Shape;
using ui::Vec2;

// The strip as the editor's info strip places it: right edge 640, keys from
// y 4 to 20.
constexpr ui::Rect STRIP{{457, 0}, {640, 24}};

// The tests share one clock and one headless context, so time and widget state carry over from
// frame to frame within a test. Each test may change info between frames, because frame() hands
// the same object to the strip again.
class SystemKeysTest : public ::testing::Test {
  protected:
    // Fonts must be registered before the first frame. A font size is baked only between frames,
    // so the second empty frame is the first that can measure its texts with real glyphs.
    SystemKeysTest() {
        skin::register_fonts(*ctx);
        // The 0.5625 is what Geometry turns into the end of IN's value arc, and 0.5 is the value
        // the double-click test expects to be set.
        info.levels[0] = {"+1.5 dB", 0.5625f, 0.5f};
        info.levels[1] = {"0.0 dB", 0.5f, 0.5f};
        frame({});
        frame({});
    }
    // The list starts empty for each frame, so the result holds that frame's actions alone. The
    // clock moves on after drawing, which puts successive frames 15 ms apart.
    native_ui::Actions frame(const RawInput& in) {
        native_ui::Actions actions;
        ctx->run_frame(in, [&](ui::Ui& ui) { native_ui::system_keys(ui, STRIP, info, actions); });
        clock->advance(15ms);
        return actions;
    }
    // The pointer arrives one frame before the button goes down, and that frame's actions are
    // dropped. What the press and the release produce is joined in that order, so an action fired
    // on both would show up twice.
    native_ui::Actions click(Vec2 p) {
        frame(at(p));
        native_ui::Actions all = frame(at(p, {{0, true}}));
        for (auto& a : frame(at(p, {{0, false}}))) all.push_back(a);
        return all;
    }
    // The pointers lead into the context's own shape list, which the next frame replaces, so use
    // them before drawing again. Painting order is kept, and the tests index by it.
    std::vector<const Shape*> of(Shape::Kind kind) const {
        std::vector<const Shape*> out;
        for (const Shape& s : ctx->shapes())
            if (s.kind == kind) out.push_back(&s);
        return out;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<ui::Context> ctx = ui::Context::headless(clock);
    native_ui::EngineInfo info;
};

// The pointer rests well below the strip, so these are the shapes without any hovering.
TEST_F(SystemKeysTest, Geometry) {
    frame(at({0, 100}));
    const auto strokes = of(Shape::RectStroke);
    ASSERT_EQ(strokes.size(), 1u);
    EXPECT_EQ(strokes[0]->rect, (ui::Rect{{532, 4}, {616, 20}}));
    std::vector<float> separators;
    for (const Shape* l : of(Shape::Line))
        if (l->color == kit::OUTLINE) {
            // Lines in other colours are passed over. Both separators stop 3 points short of the
            // frame's top at 4 and bottom at 20.
            separators.push_back(l->points[0].x);
            EXPECT_EQ(l->points[0].y, 7);
            EXPECT_EQ(l->points[1].y, 17);
        }
    // The frame splits into keys of 34, 25 and 25 points: 532 + 34 = 566, 566 + 25 = 591, and 591
    // + 25 = 616.
    EXPECT_EQ(separators, (std::vector<float>{566, 591}));
    const auto texts = of(Shape::Text);
    ASSERT_EQ(texts.size(), 3u);  // IN, OUT, LCD
    EXPECT_EQ(texts[0]->text, "IN");
    EXPECT_NEAR(texts[0]->rect.min.x, 465, 1e-4);
    EXPECT_EQ(texts[1]->text, "OUT");
    EXPECT_NEAR(texts[1]->rect.min.x, 495, 1e-4);
    EXPECT_NEAR(texts[2]->rect.center().x, 549, 1e-3);
    EXPECT_NEAR(texts[2]->rect.center().y, 12, 1e-3);
    // The knobs' tracks start at -135 degrees on a ring of radius 6 around
    // (x + width - 6, cy); IN's value arc ends at 0.5625 * 270 - 135.
    const auto paths = of(Shape::Path);
    // Each knob draws its track and then its value arc, IN before OUT.
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0]->points.size(), 25u);
    // Angles run clockwise from 12 o'clock with y pointing down, so -135 degrees lies to the lower
    // left, at about (478.76, 16.24).
    EXPECT_NEAR(paths[0]->points[0].x, 483 - 6 * std::sqrt(0.5f), 1e-4);
    EXPECT_NEAR(paths[0]->points[0].y, 12 + 6 * std::sqrt(0.5f), 1e-4);
    // 0.5625 * 270 - 135 = 16.875 degrees, just right of the top, which gives x of about 484.74.
    EXPECT_NEAR(paths[1]->points.back().x, 483 + 6 * std::sin(16.875f * 3.14159265f / 180), 1e-4);
    // A track's 25 points are 270 / 24 = 11.25 degrees apart, so point 12 sits at 12 * 11.25 - 135
    // = 0 degrees.
    EXPECT_NEAR(paths[2]->points[12].x, 517, 1e-4);  // OUT's track at 12 o'clock
    EXPECT_NEAR(paths[2]->points[12].y, 6, 1e-4);
    // Gear ring, panic ring; no update badge.
    const auto rings = of(Shape::Circle);
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0]->rect.center(), (Vec2{578.5f, 12}));
    EXPECT_EQ(rings[0]->radius, 3.6f);
    EXPECT_EQ(rings[1]->rect.center(), (Vec2{603.5f, 12}));
    // Other filled dots are allowed; only the badge's radius of 2.2 is ruled out.
    for (const Shape* dot : of(Shape::CircleFilled)) EXPECT_NE(dot->radius, 2.2f);
}

TEST_F(SystemKeysTest, OneActionPerClickAndNoneForHovering) {
    struct Case {
        Vec2 at;
        NativeAction want;
    };
    const Case cases[] = {
        {{549, 12}, NativeAction::ShowLcd{}},
        {{578, 12}, NativeAction::ToggleSetup{}},
        {{603, 12}, NativeAction::Panic{}},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(frame(at(c.at)).empty());
        // The whole list is compared, so an extra action on the press or the release fails the
        // test.
        EXPECT_EQ(click(c.at), native_ui::Actions{c.want});
        // A full second keeps one case's click from pairing with the next as a double click.
        clock->advance(1s);
    }
}

TEST_F(SystemKeysTest, HoverTexts) {
    struct Case {
        Vec2 at;
        std::string line;
        std::optional<std::string> update;
        std::string want;
    };
    // The engine's line and the update notice each follow on a line of their own, and an empty
    // engine line leaves no blank one behind.
    const std::string setup = "SETUP: package, backlight colour and the engine's numbers.";
    const Case cases[] = {
        {{549, 12}, "", {}, "LCD: the firmware's own screen, for System, Sampling, Patch Write and Disk."},
        {{603, 12}, "", {}, "PANIC: all notes off, releases every held note."},
        {{475, 12}, "", {}, "IN +1.5 dB \xC2\xB7 drag or scroll, double-click for 0 dB"},
        {{578, 12}, "", {}, setup},
        {{578, 12}, "READY  \xC2\xB7  speed 1.0\xC3\x97", {}, setup + "\nREADY  \xC2\xB7  speed 1.0\xC3\x97"},
        {{578, 12}, "", "v0.2.0", setup + "\nUpdate v0.2.0 is available: open SETUP."},
        {{578, 12}, "L", "v0.2.0", setup + "\nL\nUpdate v0.2.0 is available: open SETUP."},
    };
    for (const Case& c : cases) {
        info.line = c.line;
        info.update = c.update;
        frame(at(c.at));
        frame(at(c.at));
        // Comparing the whole list also proves that no second tooltip is open.
        EXPECT_EQ(ctx->tooltips(), std::vector<std::string>{c.want});
        bool badge = false;
        // The badge sits in the setup key's upper right corner, 3 points in from its right edge at
        // 591 and its top at 4.
        for (const Shape* dot : of(Shape::CircleFilled))
            badge = badge || (dot->radius == 2.2f && dot->rect.center() == Vec2{588, 7});
        EXPECT_EQ(badge, c.update.has_value());
    }
    frame(at({0, 100}));
    EXPECT_TRUE(ctx->tooltips().empty());
}

TEST_F(SystemKeysTest, DoubleClickOnAGainKnobResetsIt) {
    const Vec2 in{475, 12};
    click(in);
    // The two releases are 45 ms apart. The list must hold one complete gesture, with Set between
    // Begin and End, and nothing from the press.
    const native_ui::Actions got = click(in);
    const native_ui::Actions want = {
        NativeAction::GainGesture{{ControllerEdit::Begin, 0, 0}},
        NativeAction::GainGesture{{ControllerEdit::Set, 0, 0.5f}},
        NativeAction::GainGesture{{ControllerEdit::End, 0, 0}},
    };
    EXPECT_EQ(got, want);
}

TEST_F(SystemKeysTest, StepperWheelAndStatusSwitch) {
    // 9 is no value the checks expect, so a result that was never written would be noticed.
    int32_t step = 9;
    float right = 0, left = 0;
    float scroll_left = 0;
    bool switched = false;
    float switch_end = 0, label_w = 0;
    // The scroll is read straight after the stepper, so it shows what the stepper left for others.
    // Widths are measured inside the frame because that needs the ui and its fonts.
    auto body = [&](ui::Ui& ui) {
        std::tie(step, right) = native_ui::stepper_item(ui, "zone", "ZONE", "01", false, 10, 30, 50);
        scroll_left = ui.input().scroll.y;
        std::tie(switched, switch_end) = native_ui::status_switch(ui, "arp", "ARP", false, {200, 40});
        const std::vector<std::string> arp = {"ARP"};
        label_w = kit::segment_width(ui, arp, 9);
        left = kit::spaced_label(ui, {}, "ZONE", kit::SECONDARY, 0, 0, 7.5f, 1.0f);
    };
    auto run = [&](RawInput in) {
        ctx->run_frame(in, body);
        clock->advance(15ms);
    };
    // left stays 0 until the body has run, and the second run measures with baked fonts, so
    // value_x may only be worked out after these.
    run(at({12, 40}));
    run(at({12, 40}));
    const float value_x = 10 + left + 18;
    struct Case {
        float scroll;
        int32_t step;
    };
    for (const Case c : {Case{0.3f, 0}, Case{0.6f, 1}, Case{-0.6f, -1}}) {
        RawInput in = at({value_x, 40});
        // Direct scroll arrives whole in its own frame, so each case can be checked at once.
        in.scroll_direct = Vec2{0, c.scroll};
        run(in);
        EXPECT_EQ(step, c.step) << c.scroll;
        // Even 0.3, too little for a step, is used up.
        EXPECT_EQ(scroll_left, 0) << c.scroll;
    }
    // Clicks on the arrows; the INC area's right edge.
    const float dec = 10 + left + 10.5f;
    // The second pass is the release, and step holds the result of that last frame.
    for (int i = 0; i < 2; ++i) run(at({dec, 40}, {{0, i == 0}}));
    EXPECT_EQ(step, -1);
    const float inc = right - 4.5f;
    run(at({inc, 40}));
    for (int i = 0; i < 2; ++i) run(at({inc, 40}, {{0, i == 0}}));
    EXPECT_EQ(step, 1);
    EXPECT_GT(right, value_x + 9);

    // The switch ends where its label's segment ends, counted from its x of 200.
    EXPECT_NEAR(switch_end, 200 + label_w, 1e-4);
    // x 198 is 2 points left of the switch's position and must still hit it.
    run(at({198, 45}));
    for (int i = 0; i < 2; ++i) run(at({198, 45}, {{0, i == 0}}));
    EXPECT_TRUE(switched);
}

}  // namespace
}  // namespace editor_test
