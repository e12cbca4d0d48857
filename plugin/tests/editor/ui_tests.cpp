// The GUI-toolkit layer on a headless context: interaction areas, the
// pointer's states, the smoothed scroll, fonts and the recorder.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "plugin/skin.h"
#include "plugin/tests/editor/editor_fixture.h"

namespace editor_test {
namespace {

using ui::RawInput;
using ui::Rect;
using ui::Response;
using ui::Vec2;

// Tests pick points by area: (10, 10) and (20, 20) lie in the back one alone, (60, 60) to (95, 95)
// in both, and (120, 120) in the front one alone.
class UiTest : public ::testing::Test {
  protected:
    UiTest() { kwo_plugin::skin::register_fonts(*ctx); }

    // A frame with two overlapping areas, "back" added before "front".
    std::pair<Response, Response> frame(const RawInput& in) {
        // Both areas are added again in each frame, in the same order, because that order decides
        // which one lies in front.
        std::pair<Response, Response> out;
        ctx->run_frame(in, [&](ui::Ui& ui) {
            out.first = ui.interact(BACK, ui.id("back"), ui::Sense::click_and_drag());
            out.second = ui.interact(FRONT, ui.id("front"), ui::Sense::click_and_drag());
        });
        // The clock moves after the frame, so a step set before a call becomes the gap between
        // that frame and the next.
        clock->advance(step);
        return out;
    }
    static RawInput at(Vec2 p, std::vector<RawInput::Button> buttons = {}) {
        RawInput in;
        in.pointer = p;
        in.buttons = std::move(buttons);
        return in;
    }
    static constexpr Rect BACK{{0, 0}, {100, 100}};
    static constexpr Rect FRONT{{50, 50}, {150, 150}};
    static constexpr RawInput::Button DOWN{0, true};
    static constexpr RawInput::Button UP{0, false};

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<ui::Context> ctx = ui::Context::headless(clock);
    // Tests that change this set it back to 15 ms before the next case.
    native_ui::Instant step = 15ms;
};

TEST_F(UiTest, ALaterAreaLiesInFront) {
    // This frame's result is ignored, as the context has not seen either area before it.
    frame(at({60, 60}));
    auto [back, front] = frame(at({60, 60}));
    EXPECT_FALSE(back.hovered);
    EXPECT_TRUE(front.hovered);
    std::tie(back, front) = frame(at({60, 60}, {DOWN}));
    EXPECT_TRUE(front.pressed_on);
    EXPECT_FALSE(back.pressed_on);
    std::tie(back, front) = frame(at({60, 60}, {UP}));
    EXPECT_TRUE(front.clicked);
    EXPECT_FALSE(back.clicked);
    // With the button up again, the pointer alone decides, and only the back area holds (20, 20).
    std::tie(back, front) = frame(at({20, 20}));
    EXPECT_TRUE(back.hovered);
    EXPECT_FALSE(front.hovered);
}

TEST_F(UiTest, APressAndAReleaseInOneFrameArriveOverTwo) {
    frame(at({10, 10}));
    // The press is delivered now and the release is held back, so the area gets a frame with the
    // button down.
    auto [back, front] = frame(at({10, 10}, {DOWN, UP}));
    EXPECT_TRUE(back.pressed_on);
    EXPECT_FALSE(back.clicked);
    // This input carries no button change; the click comes from the release kept from the frame
    // before.
    std::tie(back, front) = frame(at({10, 10}));
    EXPECT_TRUE(back.clicked);
    EXPECT_FALSE(back.pressed_on);
}

// The window tells where each change happened: frames that come late (a
// loaded machine) still see the press where it was made and the pointer's
// travel before the release.
TEST_F(UiTest, AChangeTakesThePointerWhereItHappenedAndAReleaseWaitsForTheTravel) {
    // Both areas are first seen with the pointer at rest on the back one.
    frame(at({10, 10}));
    // Pressed at (10, 10) on the back area, then moved over the front one,
    // all before the frame.
    auto [back, front] = frame(at({70, 70}, {{0, true, Vec2{10, 10}}}));
    // The press is matched against (10, 10), where it was made, although the pointer has reached
    // the front area by the time of the frame.
    EXPECT_TRUE(back.pressed_on);
    EXPECT_FALSE(front.pressed_on);
    EXPECT_EQ(back.pointer, (Vec2{10, 10}));
    std::tie(back, front) = frame(at({70, 70}));
    EXPECT_TRUE(back.dragged);
    // The travel left over from the late frame arrives here: (70, 70) - (10, 10) = (60, 60), well
    // past the distance that starts a drag.
    EXPECT_EQ(back.drag_delta, (Vec2{60, 60}));
    // Moved on and released at (90, 90) before the next frame: the frame
    // sees the travel with the button down, the one after the release.
    std::tie(back, front) = frame(at({95, 95}, {{0, false, Vec2{90, 90}}}));
    EXPECT_TRUE(back.dragged);
    EXPECT_FALSE(back.drag_stopped);
    // The delta stops at the release point: 90 - 70 = 20. The last 5 points, up to 95, came after
    // the button was up.
    EXPECT_EQ(back.drag_delta, (Vec2{20, 20}));
    std::tie(back, front) = frame(at({95, 95}));
    EXPECT_TRUE(back.drag_stopped);
    // A release that ends a drag is no click, neither for the dragged area nor for the one under
    // the pointer.
    EXPECT_FALSE(back.clicked);
    EXPECT_FALSE(front.clicked);
    // A whole click in one late frame, away from where the pointer is now.
    frame(at({120, 120}, {{0, true, Vec2{20, 20}}, {0, false, Vec2{20, 20}}}));
    // The held release is matched against (20, 20) as well, so the back area gets the click while
    // the pointer is over the front one.
    std::tie(back, front) = frame(at({120, 120}));
    EXPECT_TRUE(back.clicked);
    EXPECT_FALSE(front.clicked);
}

// With the window's times, a double click is judged on when the clicks
// happened, not on when the frames came.
TEST_F(UiTest, DoubleClicksAreJudgedOnTheWindowsTimesWhenItGivesThem) {
    struct Case {
        const char* name;
        double second_release;  // seconds; the first release at 100
        native_ui::Instant frames;
        bool double_click;
    };
    const Case cases[] = {
        {"quick clicks, slow frames", 100.2, 500ms, true},
        {"slow clicks, quick frames", 100.4, 15ms, false},
        {"a time from before the first", 99.9, 15ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses window times around 100, so only the context's clock moves on between
        // cases.
        clock->advance(10s);
        // Two steps lie between the releases, so the frames are 1000 ms apart in the first case
        // and 30 ms in the others. Judged by the frames, all three answers would come out wrong.
        step = c.frames;
        frame(at({10, 10}));
        frame(at({10, 10}, {{0, true, Vec2{10, 10}, 99.95}}));
        auto [b1, f1] = frame(at({10, 10}, {{0, false, Vec2{10, 10}, 100.0}}));
        ASSERT_TRUE(b1.clicked);
        frame(at({10, 10}, {{0, true, Vec2{10, 10}, c.second_release - 0.05}}));
        auto [b2, f2] = frame(at({10, 10}, {{0, false, Vec2{10, 10}, c.second_release}}));
        step = 15ms;
        EXPECT_TRUE(b2.clicked);
        // The window's gaps are 0.2, 0.4 and -0.1 seconds. Only the first counts, and a negative
        // gap is not taken for a very short one.
        EXPECT_EQ(b2.double_clicked, c.double_click);
    }
}

// These button changes carry no time of their own, so the context's clock decides.
TEST_F(UiTest, DoubleClicksWithinTheTimeAndDistance) {
    struct Case {
        const char* name;
        native_ui::Instant gap;  // from the first release to the second
        Vec2 second;
        bool double_click;
    };
    const Case cases[] = {
        {"quick, same place", 200ms, {10, 10}, true},
        {"quick, 6 points away", 200ms, {16, 10}, true},
        {"quick, 7 points away", 200ms, {17, 10}, false},
        {"too slow", 320ms, {10, 10}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(10s);
        frame(at({10, 10}));
        frame(at({10, 10}, {DOWN}));
        // The release frame and the second press frame each advance the clock by half the gap: 100
        // + 100 = 200 ms, or 160 + 160 = 320 ms. The limits thus lie from 200 to 320 ms and from 6
        // to 7 points.
        step = c.gap / 2;
        auto [b1, f1] = frame(at({10, 10}, {UP}));
        ASSERT_TRUE(b1.clicked);
        EXPECT_FALSE(b1.double_clicked);
        frame(at(c.second, {DOWN}));
        auto [b2, f2] = frame(at(c.second, {UP}));
        step = 15ms;
        EXPECT_TRUE(b2.clicked);
        EXPECT_EQ(b2.double_clicked, c.double_click);
    }
}

TEST_F(UiTest, ADragBeginsPastSixPointsAndLastsUntilRelease) {
    frame(at({10, 10}));
    auto [b, f] = frame(at({10, 10}, {DOWN}));
    // The distance counts from the press at x 10: 16 is exactly 6 away and not enough, 17 is past
    // it.
    std::tie(b, f) = frame(at({16, 10}));
    EXPECT_FALSE(b.dragged) << "6 points is not yet a drag";
    std::tie(b, f) = frame(at({17, 10}));
    EXPECT_TRUE(b.drag_started);
    EXPECT_TRUE(b.dragged);
    // The delta covers the last frame only, 17 - 16 = 1, not the 7 points since the press.
    EXPECT_EQ(b.drag_delta, (Vec2{1, 0}));
    std::tie(b, f) = frame(at({17, 10}));
    EXPECT_FALSE(b.drag_started);
    EXPECT_TRUE(b.dragged) << "held still";
    EXPECT_EQ(b.drag_delta, (Vec2{0, 0}));
    // The drag stays with the area it began on, even over the front one. The delta is 70 - 17 = 53
    // across and 70 - 10 = 60 down.
    std::tie(b, f) = frame(at({70, 70}));
    EXPECT_TRUE(b.dragged) << "over the area in front";
    EXPECT_FALSE(f.pressed_on);
    EXPECT_EQ(b.drag_delta, (Vec2{53, 60}));
    std::tie(b, f) = frame(at({70, 70}, {UP}));
    EXPECT_TRUE(b.drag_stopped);
    EXPECT_FALSE(b.clicked);
    EXPECT_FALSE(f.clicked);
}

TEST_F(UiTest, AWheelNotchIsFiftyPointsSpreadOverATenthOfASecond) {
    // All three turns use one context, so scroll left over from one would spoil the sum of the
    // next.
    for (float notches : {1.0f, -1.0f, 3.0f}) {
        SCOPED_TRACE(notches);
        std::vector<float> pieces;
        RawInput in;
        in.wheel_notches_y = notches;
        for (int i = 0; i < 20; ++i) {
            ctx->run_frame(in, [&](ui::Ui& ui) { pieces.push_back(ui.input().scroll.y); });
            // The notch is given in the first frame only; later pieces come from the smoothing.
            in.wheel_notches_y = 0;
            clock->advance(15ms);
        }
        // Floats can be compared exactly here because the pieces are whole numbers: 3 notches must
        // add up to 150 without loss.
        EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), 0.0f), 50 * notches);
        for (float p : pieces) EXPECT_EQ(p, std::trunc(p));
        EXPECT_GT(std::count_if(pieces.begin(), pieces.end(), [](float p) { return p != 0; }), 2);
        // Piece 8 is drawn 8 * 15 = 120 ms after the notch, when the tenth of a second is over.
        EXPECT_TRUE(std::all_of(pieces.begin() + 8, pieces.end(), [](float p) { return p == 0; }));
    }
    RawInput direct;
    // Direct scroll skips the smoothing and keeps its fraction.
    direct.scroll_direct = Vec2{0, 7.5f};
    ctx->run_frame(direct, [&](ui::Ui& ui) {
        EXPECT_EQ(ui.input().scroll.y, 7.5f);
        // The frame's input can be written to, which lets a widget use up the scroll so that later
        // ones in the same frame read 0.
        ui.input().scroll = {};
        EXPECT_EQ(ui.input().scroll.y, 0.0f);
    });
}

TEST_F(UiTest, FontsAreBakedBeforeTheNextFrameAndTextIsRecorded) {
    auto draw = [&](float ppp) {
        RawInput in;
        in.pixels_per_point = ppp;
        ctx->run_frame(in, [&](ui::Ui& ui) {
            ui.text({100, 50}, ui::Align::center_top(), "KWO EMULATOR",
                    kwo_plugin::skin::named(ui, "Roboto Condensed Bold", ui::Family{}, 30),
                    ui::Color::hex(0xFF5A3E));
        });
    };
    // Sizes are compared in pixels, that is the font's points times pixels_per_point.
    auto baked = [&](float px) {
        for (const auto& [family, size] : ctx->baked())
            if (family == "Roboto Condensed Bold" && size == px) return true;
        return false;
    };
    draw(1);
    EXPECT_FALSE(baked(30)) << "the atlas changes only between frames";
    ASSERT_EQ(ctx->shapes().size(), 1u);
    // The size asked for in the frame before is baked by now.
    draw(1);
    EXPECT_TRUE(baked(30));
    const ui::Shape& s = ctx->shapes()[0];
    EXPECT_EQ(s.kind, ui::Shape::Text);
    EXPECT_EQ(s.text, "KWO EMULATOR");
    EXPECT_EQ(s.font, (ui::FontId{30, ui::Family::named("Roboto Condensed Bold")}));
    EXPECT_EQ(s.color, ui::Color::hex(0xFF5A3E));
    EXPECT_GT(s.rect.width(), 100);
    // Centred at the top, the text spreads evenly around x 100 and hangs down from y 50.
    EXPECT_NEAR(s.rect.center().x, 100, 0.01);
    EXPECT_EQ(s.rect.min.y, 50);
    // Each new scale needs two frames, one to ask for the size and one to have it: 30 * 2 = 60.
    draw(2);
    draw(2);
    EXPECT_TRUE(baked(60));
    draw(5);
    draw(5);
    // 30 * 5 would be 150, but the limit is 30 * 4 = 120.
    EXPECT_TRUE(baked(120)) << "at most four times the size";
    EXPECT_FALSE(baked(150));
}

TEST_F(UiTest, TheFontsHoldTheGlyphsOfTheEditorsTexts) {
    const std::vector<const char*> families{"JetBrains Mono", "Roboto Condensed", "Roboto Condensed Bold",
                                            "Geist", "Geist Mono"};
    // The first pass asks for the fonts, and they are ready in the second.
    for (int i = 0; i < 2; ++i)
        ctx->run_frame({}, [&](ui::Ui& ui) {
            // Only an x is drawn, so the glyphs checked below must be there without any text
            // having used them.
            for (const char* f : families) ui.text({0, 0}, {}, "x", {12, ui::Family::named(f)}, {});
        });
    // The ellipsis, multiplication sign, en dash, middle dot, degree sign,
    // bullet and Latin Extended-A.
    const char32_t glyphs[] = {U'…', U'×', U'–', U'·', U'°', U'•', U'Ł', U'é'};
    for (const char* f : families)
        for (char32_t g : glyphs)
            EXPECT_TRUE(ctx->has_glyph(ui::Family::named(f), g)) << f << " U+" << std::hex << uint32_t(g);
    EXPECT_TRUE(ctx->has_glyph(ui::Family::named("Geist Mono"), U'→'));
    // This also shows that has_glyph can answer no, without which the checks above would prove
    // nothing.
    EXPECT_FALSE(ctx->has_glyph(ui::Family::named("Geist"), U'\u4E00')) << "no CJK";
}

TEST_F(UiTest, NamedFontsFallBackToTheGivenFamily) {
    ctx->run_frame({}, [&](ui::Ui& ui) {
        // A known name wins over the given family. The size passes through unchanged both here and
        // in the fallback.
        EXPECT_EQ(kwo_plugin::skin::named(ui, "Geist", ui::Family{ui::Family::Monospace}, 11),
                  (ui::FontId{11, ui::Family::named("Geist")}));
        EXPECT_EQ(kwo_plugin::skin::named(ui, "Comic Sans", ui::Family{ui::Family::Monospace}, 7.5f),
                  (ui::FontId{7.5f, ui::Family{ui::Family::Monospace}}));
    });
    std::vector<std::string> names;
    for (const auto& f : kwo_plugin::skin::embedded_fonts()) {
        names.push_back(f.family);
        EXPECT_GT(f.data.size(), 10'000u) << f.family;
        EXPECT_EQ(f.data[0], 0) << "a TrueType file starts with its version 0x00010000";
    }
    // The order counts too, not just the set of names.
    EXPECT_EQ(names, (std::vector<std::string>{"JetBrains Mono", "Roboto Condensed", "Roboto Condensed Bold",
                                               "Geist", "Geist Mono"}));
}

TEST_F(UiTest, TemporaryValuesLiveUnderTheirIds) {
    ctx->run_frame({}, [&](ui::Ui& ui) {
        // The values are stored under ids made inside this scope, so reading them takes the same
        // scope again.
        ui::IdScope scope(ui, "knob");
        ui.set_temp(ui.id("drag"), 0.5f);
        ui.set_temp(ui.id("open"), true);
    });
    // The values outlive the frame that set them.
    ctx->run_frame({}, [&](ui::Ui& ui) {
        EXPECT_FALSE(ui.temp(ui.id("drag")).has_value()) << "ids combine with the enclosing one";
        ui::IdScope scope(ui, "knob");
        EXPECT_EQ(ui.temp(ui.id("drag")), std::optional<ui::TempValue>(0.5f));
        EXPECT_EQ(ui.temp(ui.id("open")), std::optional<ui::TempValue>(true));
        // Dropping works at once, within the same frame.
        ui.drop_temp(ui.id("open"));
        EXPECT_FALSE(ui.temp(ui.id("open")).has_value());
    });
}

TEST_F(UiTest, ThePainterRecordsShapesAndRepaintsTakeTheShortestDelay) {
    ctx->run_frame({}, [&](ui::Ui& ui) {
        ui.rect_filled({{0, 0}, {10, 24}}, ui::Color{10, 10, 10, 230}, {0, 0, 0, 4});
        ui.line({0, 0}, {5, 5}, ui::Color::hex(0x2A2A2A), 1.5f);
        // The shortest delay is asked for in the middle, so neither the first nor the last request
        // can win by its position.
        ui.request_repaint_after(1s);
        ui.request_repaint_after(33ms);
        ui.request_repaint_after(100ms);
    });
    ASSERT_EQ(ctx->shapes().size(), 2u);
    EXPECT_EQ(ctx->shapes()[0].kind, ui::Shape::RectFilled);
    EXPECT_EQ(ctx->shapes()[0].color, (ui::Color{10, 10, 10, 230}));
    EXPECT_EQ(ctx->shapes()[0].corners, (std::array<float, 4>{0, 0, 0, 4}));
    EXPECT_EQ(ctx->shapes()[1].points, (std::vector<Vec2>{{0, 0}, {5, 5}}));
    EXPECT_EQ(ctx->repaint_after(), std::optional<native_ui::Instant>(33ms));
    // An empty frame clears the shapes and the repaint request, so a widget that wants another
    // repaint must ask again in each frame.
    ctx->run_frame({}, [](ui::Ui&) {});
    EXPECT_TRUE(ctx->shapes().empty());
    EXPECT_FALSE(ctx->repaint_after().has_value());
}

TEST_F(UiTest, TypedTextBackspaceAndEnterReachATextEditor) {
    std::string text = "old";  // focusing selects it all, so typing replaces it
    std::vector<bool> entered;
    auto edit = [&](RawInput in, bool focus) {
        ctx->run_frame(in, [&](ui::Ui& ui) {
            entered.push_back(
                ui.text_edit({{10, 10}, {200, 30}}, ui.id("field"), text, {13, ui::Family{}}, focus));
        });
        clock->advance(15ms);
    };
    // The focus is asked for once, and a frame without input follows before the keys arrive.
    edit({}, true);
    edit({}, false);
    RawInput typed;
    typed.typed = "abé";
    // The backspaces come after the typed text and remove characters, not bytes: é and b go and a
    // stays. Taking away the two bytes of é alone would leave "ab".
    typed.backspaces = 2;
    edit(typed, false);
    for (int i = 0; i < 4; ++i) edit({}, false);
    EXPECT_EQ(text, "a") << "two presses over four frames";
    RawInput enter;
    enter.enter = true;
    edit(enter, false);
    edit({}, false);
    // The answers of all frames are counted, so Enter is reported once and in no frame before or
    // after it.
    EXPECT_EQ(std::count(entered.begin(), entered.end(), true), 1);
    EXPECT_EQ(text, "a");
}

TEST_F(UiTest, ClipboardCommandsReachATextEditorEachInAFrameOfItsOwn) {
    std::string text = "Grand piano";
    auto edit = [&](RawInput in, bool focus = false) {
        ctx->run_frame(in, [&](ui::Ui& ui) {
            ui.text_edit({{10, 10}, {200, 30}}, ui.id("field"), text, {13, ui::Family{}}, focus);
        });
        clock->advance(15ms);
    };
    using ui::EditCommand;
    auto commands = [](std::vector<RawInput::Edit> edits, std::string typed = {}) {
        RawInput in;
        in.edits = std::move(edits);
        in.typed = std::move(typed);
        return in;
    };
    edit({}, true);
    edit({});
    // Focusing selects the text but must not copy it.
    EXPECT_FALSE(ctx->take_copied());
    std::vector<std::string> copied;
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            edit({});
            // Asking hands over the copied text and clears it, so one copy enters the list once
            // however many frames follow.
            if (auto c = ctx->take_copied()) copied.push_back(*c);
        }
    };
    // Commands given in one frame go down one a frame.
    edit(commands({{EditCommand::SelectAll, {}}, {EditCommand::Copy, {}}}));
    // More frames than commands are run, so a copy reported twice would show in the list.
    frames(4);
    EXPECT_EQ(copied, (std::vector<std::string>{"Grand piano"}));
    // The paste replaces the selection; the text typed in the same frame
    // waits until Control is up again (it would be dropped) and follows it.
    edit(commands({{EditCommand::Paste, "Strings \xC3\xA9"}}, "X"));
    frames(2);
    // The X stands after the pasted text, so the paste went first although both came in one input.
    EXPECT_EQ(text, "Strings \xC3\xA9X");
    // Nothing selected: a cut takes the whole line.
    edit(commands({{EditCommand::Cut, {}}}));
    frames(2);
    // The cut hands its text over the same way as a copy, as the second entry.
    EXPECT_EQ(copied, (std::vector<std::string>{"Grand piano", "Strings \xC3\xA9X"}));
    EXPECT_EQ(text, "");

    // A paste inserts at the cursor; typed text in a later frame follows it.
    edit(commands({{EditCommand::Paste, "ab"}}));
    // The empty frame lets the paste finish, so the c comes as ordinary later typing.
    edit({});
    edit(commands({}, "c"));
    edit({});
    EXPECT_EQ(text, "abc");
    // Pasting and typing leave nothing to copy.
    EXPECT_FALSE(ctx->take_copied());
}

}  // namespace
}  // namespace editor_test
