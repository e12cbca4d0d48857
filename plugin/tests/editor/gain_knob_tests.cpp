// The gain knobs' gestures, frame by frame on a headless context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/skin/gain_knob.h"
#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/editor/scripted_input.h"

namespace editor_test {
namespace {

using ui::RawInput;
using ui::Vec2;

constexpr ui::Rect KNOB{{100, 100}, {124, 116}};
constexpr Vec2 ON{110, 108};

class GainKnobTest : public ::testing::Test {
  protected:
    // One frame of the knob; returns the steps it appended as texts and
    // keeps what it showed and the scroll left behind.
    std::vector<std::string> frame(RawInput in) {
        if (!in.pointer) in.pointer = pointer;
        pointer = in.pointer;
        std::vector<ControllerEdit> edits;
        ctx->run_frame(in, [&](ui::Ui& ui) {
            const ui::Response r = ui.interact(KNOB, ui.id("key_in"), ui::Sense::click_and_drag());
            gain::interact(ui, r, 1, edits, value, 0.5f);
            shown = gain::shown(ui, r.id, r, value);
            scroll_left = ui.input().scroll.y;
        });
        clock->advance(step);
        std::vector<std::string> out;
        for (const ControllerEdit& e : edits)
            out.push_back(e.kind == ControllerEdit::Set
                              ? kwo::strfmt("set %u %g", unsigned(e.index), double(e.value))
                          : e.kind == ControllerEdit::Begin ? kwo::strfmt("begin %u", unsigned(e.index))
                                                            : kwo::strfmt("end %u", unsigned(e.index)));
        return out;
    }
    static RawInput scroll(float points) {
        RawInput in;
        in.scroll_direct = Vec2{0, points};
        return in;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<ui::Context> ctx = ui::Context::headless(clock);
    native_ui::Instant step = 15ms;
    std::optional<Vec2> pointer = ON;
    float value = 0.5f;  // the parameter's value as the host has it
    float shown = -1, scroll_left = 0;
};

using Steps = std::vector<std::string>;

TEST_F(GainKnobTest, ADragIsOneGestureOnItsOwnValue) {
    frame({});
    EXPECT_EQ(frame(at(ON, {{0, true}})), Steps{});
    // 100 points to the right in one move: from 0 dB to the top.
    EXPECT_EQ(frame(at({ON.x + 100, ON.y})), (Steps{"begin 1", "set 1 1"}));
    EXPECT_EQ(shown, 1.0f);
    EXPECT_EQ(frame(at({ON.x + 150, ON.y})), Steps{"set 1 1"});  // clamped
    // Left 50: down from the drag's own value, not the parameter's.
    EXPECT_EQ(frame(at({ON.x + 100, ON.y})), Steps{"set 1 0.75"});
    EXPECT_EQ(shown, 0.75f);
    // 10 right and 10 down cancel, and the frame still sets.
    EXPECT_EQ(frame(at({ON.x + 110, ON.y + 10})), Steps{"set 1 0.75"});
    // Scrolling while dragging: the drag wins and the scroll stays.
    RawInput both = scroll(50);
    EXPECT_EQ(frame(both), Steps{"set 1 0.75"});
    EXPECT_EQ(scroll_left, 50);
    EXPECT_EQ(frame(at({ON.x + 110, ON.y + 10}, {{0, false}})), Steps{"end 1"});
    EXPECT_EQ(shown, 0.5f);  // the parameter's value again
}

TEST_F(GainKnobTest, WheelStepsBuildOnTheMemoWithinHalfASecond) {
    frame({});
    EXPECT_EQ(frame(scroll(50)), (Steps{"begin 1", "set 1 0.53125", "end 1"}));
    EXPECT_EQ(scroll_left, 0);  // consumed
    EXPECT_EQ(shown, 0.53125f);

    // The same 50 points over five frames, each step 0.49 s after the last.
    clock->advance(1s);
    frame({});
    EXPECT_EQ(shown, 0.5f);
    step = 490ms;
    Steps last;
    for (int i = 0; i < 5; ++i) last = frame(scroll(10));
    EXPECT_EQ(last, (Steps{"begin 1", "set 1 0.53125", "end 1"}));
    // Still running 0.49 s after the last step, over 0.5 s later not.
    EXPECT_EQ(frame({}), Steps{});
    EXPECT_FLOAT_EQ(shown, 0.53125f);
    step = 15ms;
    frame({});
    EXPECT_EQ(shown, 0.5f);
    EXPECT_EQ(frame(scroll(-8)), (Steps{"begin 1", "set 1 0.495", "end 1"}));
}

TEST_F(GainKnobTest, TinyScrollAndScrollElsewhereAreLeftAlone) {
    frame({});
    EXPECT_EQ(frame(scroll(0.01f)), Steps{});
    EXPECT_EQ(scroll_left, 0.01f);
    EXPECT_EQ(frame(scroll(-0.01f)), Steps{});
    EXPECT_EQ(scroll_left, -0.01f);
    pointer = Vec2{300, 300};
    frame({});
    EXPECT_EQ(frame(scroll(50)), Steps{});
    EXPECT_EQ(scroll_left, 50);
}

TEST_F(GainKnobTest, ADoubleClickResetsAndEndsTheWheelGesture) {
    value = 0.8f;
    frame({});
    EXPECT_EQ(frame(scroll(16)), (Steps{"begin 1", "set 1 0.81", "end 1"}));
    EXPECT_EQ(frame(at(ON, {{0, true}})), Steps{});
    EXPECT_EQ(frame(at(ON, {{0, false}})), Steps{});
    EXPECT_EQ(shown, 0.81f);  // the wheel gesture still runs
    EXPECT_EQ(frame(at(ON, {{0, true}})), Steps{});
    EXPECT_EQ(frame(at(ON, {{0, false}})), (Steps{"begin 1", "set 1 0.5", "end 1"}));
    EXPECT_EQ(shown, 0.8f);  // the memo is gone: the parameter's value at once
}

}  // namespace
}  // namespace editor_test
