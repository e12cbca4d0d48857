// The panel view, headless, with scripted input and the fake link: keys,
// edit knobs, the VALUE dial, the gain knobs, SETUP and PANIC, the status
// block, the per-scale textures and what a closing window lets go of.
#include <gtest/gtest.h>

#include <cmath>

#include "plugin/editor/panels_nq.h"
#include "plugin/skin/nq_caps.h"
#include "plugin/skin/nq_chassis.h"
#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/editor/scripted_input.h"

namespace {

using namespace editor_test;
using kwo_engine::PanelInput;
using skin::nq_caps::CAPS;
namespace panel = kwo_engine::panel;

// The middle of the key with `code`.
ui::Vec2 key_at(uint8_t code) {
    // Finds the code in KEYS and uses that entry's row to pick the cap in CAPS, so tests name keys
    // by switch code and follow the drawn layout if a cap moves.
    for (const auto& k : panels::nq::KEYS)
        if (k.code == code) {
            const auto& c = CAPS[k.row];
            return {c.x + c.w / 2, c.y + c.h / 2};
        }
    return {};
}
// These points are whole design numbers times 13/14, as for the POWER legend in the chassis tests:
// 1196 × 13/14 = 1110.5714 and 431 × 13/14 = 400.2143. They are fixed here, so a change of layout
// must be repeated by hand.
const ui::Vec2 DIAL{1110.5714f, 400.2143f};
const ui::Vec2 KNOB1{1103.1428f, 113.2857f};
const ui::Vec2 INPUT_KNOB{328.7143f, 111.4286f};
// Has to stay clear of every key, because tests press and release here expecting no switch to be
// hit.
const ui::Vec2 NOWHERE{600, 40};

class PanelView : public EditorTest {
  protected:
    // The skin is set before make() builds the editor. Calls recorded during the build are
    // dropped, so that counting "panic" calls later sees only what the test itself caused.
    PanelView() {
        set_field(params->skin, "lcd");
        make();
        link->calls.clear();
    }
    // One frame of the editor at 1560 × 572 points.
    void step(ui::RawInput in = {}) {
        // The size is in pixels, so it grows with the scale: at 1.5 pixels per point it is 2340 ×
        // 858 pixels, still 1560 × 572 points. Any size the caller set is overwritten.
        in.physical_size = {1560 * in.pixels_per_point, 572 * in.pixels_per_point};
        frame(in);
    }
    // Takes two frames: the pointer arrives in the first and the button goes down in the second.
    // The button then stays down until an input reports it up, which is why hold passes a position
    // alone.
    void press(ui::Vec2 p) {
        step(at(p));
        step(at(p, {{0, true}}));
    }
    void release_at(ui::Vec2 p) { step(at(p, {{0, false}})); }
    // The pointer at p with the primary button held.
    void hold(ui::Vec2 p) { step(at(p)); }
    // Builds the input without running a frame, so a test can give it to step or to its own
    // run_frame call.
    ui::RawInput wheel(ui::Vec2 p, float dy) {
        ui::RawInput in = at(p);
        in.scroll_direct = ui::Vec2{0, dy};
        return in;
    }
    std::vector<PanelInput> take_inputs() {
        // Returns what was sent since the previous call. The clear() matters because a moved-from
        // vector is valid but has unspecified contents.
        std::vector<PanelInput> out = std::move(link->inputs);
        link->inputs.clear();
        return out;
    }
    // Compares a shape's whole text, so a longer string that merely contains the word does not
    // count.
    bool shows_text(std::string_view text) const {
        for (const ui::Shape& s : ctx->shapes())
            if (s.kind == ui::Shape::Text && s.text == text) return true;
        return false;
    }
};

TEST_F(PanelView, AKeyPressSendsItsSwitchOnAndTheReleaseOff) {
    press(key_at(5));
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::SetSwitch{5, 1}}));
    EXPECT_EQ(state->pressed_key, 5);
    // A further frame on the same key with the button down must not repeat the switch message.
    hold(key_at(5));
    EXPECT_TRUE(take_inputs().empty());
    release_at(key_at(5));
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::SetSwitch{5, 0}}));
    EXPECT_EQ(state->pressed_key, panels::nq::NO_KEY);
}

TEST_F(PanelView, ASlideFromKeyToKeyReleasesTheFirstThenPressesTheSecond) {
    press(key_at(3));
    hold(key_at(4));
    hold(key_at(14));
    release_at(key_at(14));
    // Each off comes before the next on, so two switches are never on together during a slide.
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::SetSwitch{3, 1}, panel::SetSwitch{3, 0},
                                                      panel::SetSwitch{4, 1}, panel::SetSwitch{4, 0},
                                                      panel::SetSwitch{14, 1}, panel::SetSwitch{14, 0}}));
}

TEST_F(PanelView, AReleaseOutsideThePressedKeyStillSendsItOff) {
    press(key_at(16));
    // The off must carry the code of the key that was pressed, although the pointer is no longer
    // over it.
    step(at(NOWHERE, {{0, false}}));
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::SetSwitch{16, 1}, panel::SetSwitch{16, 0}}));
    // A press that begins off the keys and moves onto one presses nothing.
    press(NOWHERE);
    hold(key_at(16));
    release_at(key_at(16));
    EXPECT_TRUE(take_inputs().empty());
}

TEST_F(PanelView, ClickingDecSendsItsSwitchAndTurnsTheDimpleBack) {
    press(key_at(19));
    release_at(key_at(19));
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::SetSwitch{19, 1}, panel::SetSwitch{19, 0}}));
    EXPECT_EQ(state->dial_position, -1);
    // The dimple 12° to the left of 12 o'clock.
    const float a = -12 * float(M_PI) / 180;
    // The angle runs clockwise from the top and y grows downward, hence plus sine and minus
    // cosine. For -12° that gives x = 1110.571 - 3.591 = 1106.980 and y = 400.214 - 16.894 - 0.3 =
    // 383.020.
    const ui::Vec2 p{DIAL.x + 17.2714f * std::sin(a), DIAL.y - 17.2714f * std::cos(a) - 0.3f};
    bool found = false;
    // The dimple is recognised by its colour alone. Another filled circle of exactly this colour
    // would be checked against the same point and fail.
    for (const ui::Shape& s : ctx->shapes())
        if (s.kind == ui::Shape::CircleFilled && s.color == ui::Color{10, 10, 11}) {
            found = true;
            EXPECT_NEAR(s.rect.center().x, p.x, 1e-3);
            EXPECT_NEAR(s.rect.center().y, p.y, 1e-3);
        }
    EXPECT_TRUE(found);
    press(key_at(21));
    release_at(key_at(21));
    EXPECT_EQ(state->dial_position, 0);
}

// A drag must first go 6 points before it counts; a diagonal down and
// right starts it without motion (right turns up, down turns down).
TEST_F(PanelView, AnEditKnobStepsEveryTwoPointsAndKeepsTheRemainder) {
    press(KNOB1);
    // The motion is 9.19 points long, enough to start the drag, but 6.5 right and 6.5 down cancel,
    // so no motion is pending afterwards.
    hold(KNOB1 + ui::Vec2{6.5f, 6.5f});
    ui::Vec2 p = KNOB1 + ui::Vec2{6.5f, 6.5f};
    hold(p = p + ui::Vec2{0, -1.9f});
    EXPECT_TRUE(take_inputs().empty());
    // Brings the pending motion from 1.9 to 2 points, which is one step up from the starting level
    // of 64.
    hold(p = p + ui::Vec2{0, -0.1f});
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::SetKnob{0, 65}}));
    // 1.9 points pending when the drag stops are lost.
    hold(p = p + ui::Vec2{0, -1.9f});
    release_at(p);
    EXPECT_EQ(state->knob_motion[0], 0.0f);
    press(KNOB1);
    hold(KNOB1 + ui::Vec2{6.5f, 6.5f});
    // Only 0.1 points up. Had the earlier 1.9 survived the release, the two would add up to a step
    // and send 66.
    hold(KNOB1 + ui::Vec2{6.5f, 6.4f});
    release_at(KNOB1 + ui::Vec2{6.5f, 6.4f});
    EXPECT_TRUE(take_inputs().empty());
    EXPECT_EQ(state->knob_levels[0], 65);
}

TEST_F(PanelView, EditKnobsStopAtTheirEnds) {
    // The levels are written straight into the state, so nothing is sent for them and the list of
    // inputs is still empty.
    state->knob_levels[2] = 127;
    state->knob_levels[3] = 0;
    const ui::Vec2 k3{1265.6428f, 113.2857f}, k4{1346.4286f, 113.2857f};
    step(at(k3));
    step(wheel(k3, 50));
    step(at(k4));
    step(wheel(k4, -50));
    EXPECT_TRUE(take_inputs().empty());
    // Four points are two steps, 0 to 2, at once: the 50 points turned against the stop leave
    // nothing to be undone first.
    step(wheel(k4, 4));
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::SetKnob{3, 2}}));
}

TEST_F(PanelView, TheWheelOverAKnobOrTheDialScrollsNothingElse) {
    for (const ui::Vec2 p : {KNOB1, DIAL}) {
        ui::RawInput in = wheel(p, 16);
        in.physical_size = {1560, 572};
        ui::RawInput before = at(p);
        before.physical_size = {1560, 572};
        // A whole editor frame first puts the pointer over the control. The next frame calls the
        // panel directly, so that the scroll left in the input can be read right after the panel
        // has run.
        ctx->run_frame(before, [&](ui::Ui& ui) { editor::update(ui, setter, *state); });
        ctx->run_frame(in, [&](ui::Ui& ui) {
            panels::nq::panel(ui, *state, link->snap, {{0, 0}, {1560, 572}});
            EXPECT_EQ(ui.input().scroll.x, 0.0f);
            EXPECT_EQ(ui.input().scroll.y, 0.0f);
        });
    }
    // The same 16 points give 16 / 2 = 8 steps on the knob, 64 to 72, but 16 / 8 = 2 on the dial.
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::SetKnob{0, 72}, panel::TurnDial{2}}));
}

TEST_F(PanelView, TheDialSendsAtMostSixteenStepsAFrame) {
    press(DIAL);
    // 200 points at 8 per step are 25 steps. The first frame sends 16, and the next sends the
    // other 9 although the pointer has not moved, so the rest must be carried in dial_motion.
    hold(DIAL + ui::Vec2{200, 0});
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::TurnDial{16}}));
    hold(DIAL + ui::Vec2{200, 0});
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::TurnDial{9}}));
    release_at(DIAL + ui::Vec2{200, 0});
    EXPECT_EQ(state->dial_position, 25);
    EXPECT_EQ(state->dial_motion, 0.0f);
}

TEST_F(PanelView, ClickingTheDialPressesEnterWithoutAStep) {
    press(DIAL);
    release_at(DIAL);
    // The click arrives as one tap message, not as the on and off pair that a key sends.
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::TapSwitch{18}}));
    EXPECT_EQ(state->dial_position, 0);
}

TEST_F(PanelView, TheGainKnobsGesturesReachTheHost) {
    press(INPUT_KNOB);
    hold(INPUT_KNOB + ui::Vec2{0, -20});
    release_at(INPUT_KNOB + ui::Vec2{0, -20});
    // Gain changes go through the host's setter, not the link. A drag may set the value in more
    // than one frame, so only the first two calls and the last are pinned.
    ASSERT_GE(setter.calls.size(), 3u);
    EXPECT_EQ(setter.calls.front(), "begin input");
    EXPECT_TRUE(setter.calls[1].starts_with("set input "));
    EXPECT_EQ(setter.calls.back(), "end input");
    setter.calls.clear();
    // The wheel has no press or release to open and close the gesture, so one frame has to make
    // all three calls.
    step(wheel(ui::Vec2{432.7143f, 111.4286f}, 8));
    EXPECT_EQ(setter.calls.size(), 3u);
    EXPECT_EQ(setter.calls.front(), "begin output");
}

TEST_F(PanelView, SetupFlipsItsFlagAndPanicAsksTheHub) {
    press({47, 161});
    release_at({47, 161});
    EXPECT_TRUE(state->setup_open);
    press({47, 161});
    release_at({47, 161});
    EXPECT_FALSE(state->setup_open);
    press({47, 189});
    release_at({47, 189});
    EXPECT_EQ(link->calls_of("panic").size(), 1u);
}

TEST_F(PanelView, TheStatusWordFollowsTheSnapshot) {
    step();
    EXPECT_TRUE(shows_text("NO PACKAGE"));
    // The package path alone changes the word. The escaped bytes in the expected text are the
    // UTF-8 form of the ellipsis.
    link->snap.package = "/x/nq.zip";
    step();
    EXPECT_TRUE(shows_text("BOOTING\xE2\x80\xA6"));
    for (const char* label : {"SPEED", "DROPOUTS", "LATENCY"}) EXPECT_TRUE(shows_text(label)) << label;
}

TEST_F(PanelView, TexturesOfTheScaleInUseAreUploadedOnce) {
    step();
    const ui::RecordingTextures& rec = *ctx->recording();
    // The chassis is uploaded as two halves, named by scale and by the pixel column where each
    // starts. At scale 2 the right half therefore starts at 2 × 780 = 1560.
    const auto* left = rec.find("nq-chassis-1x-0");
    const auto* right = rec.find("nq-chassis-1x-780");
    const auto* caps = rec.find("nq-caps-1x");
    ASSERT_TRUE(left && right && caps);
    EXPECT_EQ(left->image.width, 780u);
    EXPECT_EQ(left->image.height, 572u);
    EXPECT_EQ(caps->image.width, 104u);
    EXPECT_EQ(left->options, (ui::TextureOptions{false, true, false}));
    EXPECT_EQ(caps->options, (ui::TextureOptions{false, true, false}));
    // The right half starts at the image's middle column.
    const auto& chassis = skin::nq_chassis::image_for(1);
    EXPECT_TRUE(std::equal(right->image.rgba.begin(), right->image.rgba.begin() + 4, chassis.pixel(780, 0)));
    // Two more frames: an upload made per frame would bring the count to 3.
    step();
    step();
    for (const char* name : {"nq-chassis-1x-0", "nq-chassis-1x-780", "nq-caps-1x"})
        EXPECT_EQ(rec.find(name)->uploads, 1u) << name;
    EXPECT_EQ(rec.find("nq-chassis-2x-0"), nullptr);
}

TEST_F(PanelView, ExactlyOnePointFivePixelsPerPointChoosesScaleTwo) {
    EXPECT_EQ(panels::nq::scale_for(1.4999f), 1u);
    EXPECT_EQ(panels::nq::scale_for(std::nanf("")), 1u);
    EXPECT_EQ(panels::nq::scale_for(1.5f), 2u);
    ui::RawInput in;
    in.pixels_per_point = 1.5f;
    step(in);
    const ui::RecordingTextures& rec = *ctx->recording();
    ASSERT_NE(rec.find("nq-chassis-2x-0"), nullptr);
    EXPECT_NE(rec.find("nq-chassis-2x-1560"), nullptr);
    EXPECT_EQ(rec.find("nq-caps-2x")->image.height, 1900u);
    EXPECT_EQ(rec.find("nq-chassis-1x-0"), nullptr);
}

TEST_F(PanelView, TheKeysSpritesComeFromTheirRowsAndColumns) {
    press(key_at(3));
    for (const ui::Shape& s : ctx->shapes()) {
        // Cell width and position single out the cap's sprite; a chassis half is 780 wide and is
        // skipped here.
        if (s.kind != ui::Shape::Texture || s.rect.width() != 52) continue;
        const auto& c = CAPS[0];
        if (s.rect.min.x != std::floor(c.x) - 4 || s.rect.min.y != std::floor(c.y) - 4) continue;
        // The held caps are the sheet's second column, so u starts at 52 / 104 = 0.5. Row 0 spans
        // v from 0 to 38 / 950.
        EXPECT_EQ(s.uv0, (ui::Vec2{0.5f, 0}));
        EXPECT_EQ(s.uv1, (ui::Vec2{1, 38.0f / 950}));
        return;
    }
    ADD_FAILURE() << "no sprite for key 3";
}

// When the window closes (the window calls release before its toolkit
// context goes) a held key's switch goes off and a touch is lifted.
TEST_F(PanelView, ClosingLetsGoOfAHeldKeyAndATouch) {
    press(key_at(22));
    // Discards the press's own message, so that the next check sees only what release sends.
    take_inputs();
    panels::nq::release(*state);
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::SetSwitch{22, 0}}));
    EXPECT_EQ(state->pressed_key, panels::nq::NO_KEY);
    // The button comes up after release has already sent the off; a second off must not follow.
    release_at(NOWHERE);
    EXPECT_TRUE(take_inputs().empty());

    show_screen();
    step();
    press({700, 300});
    const auto touched = take_inputs();
    ASSERT_FALSE(touched.empty());
    EXPECT_TRUE(std::holds_alternative<panel::Touch>(touched.back()));
    EXPECT_TRUE(state->touch_down);
    panels::nq::release(*state);
    // A touch of all zeros is the lift. The remembered last touch is cleared with it, so no old
    // position outlives the window.
    EXPECT_EQ(take_inputs(), (std::vector<PanelInput>{panel::Touch{0, 0, 0}}));
    EXPECT_FALSE(state->touch_down);
    EXPECT_FALSE(state->last_touch);
    // Nothing is held: nothing to send.
    panels::nq::release(*state);
    EXPECT_TRUE(take_inputs().empty());
}

}  // namespace
