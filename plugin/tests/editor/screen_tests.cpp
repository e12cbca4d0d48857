// The screen area, the engine information and readouts, and the skin switch,
// with the fake link, the recorder and scripted input per frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/editor/scripted_input.h"

namespace editor_test {
namespace {

using kwo_engine::panel::Touch;
using kwo_engine::panel::TurnDial;
using ui::RawInput;
using ui::Shape;
using ui::Vec2;

// The area is twice the instrument's 320 x 240 screen in each direction, so a touch position is
// half the pointer's.
constexpr ui::Rect SCREEN{{0, 0}, {640, 480}};
// The tests find texts and bars by shape kind and colour, so these two must match the colours the
// overlay draws with.
constexpr ui::Color STATUS_TEXT = ui::Color::hex(0xE6E4DE);
constexpr ui::Color LINE_TEXT = ui::Color::hex(0x9A9CA2);

class ScreenTest : public EditorTest {
  protected:
    ScreenTest() {
        make();
        // One frame is run before any test body, with the pointer already at the centre of the
        // screen.
        area({});
    }
    // One frame of the screen area alone over SCREEN; keeps the scroll the
    // area left.
    void area(RawInput in) {
        // Input without a pointer keeps the last position, as a mouse at rest would. A test can
        // therefore pass {} for "nothing moved".
        if (!in.pointer) in.pointer = pointer;
        pointer = in.pointer;
        ctx->run_frame(in, [&](ui::Ui& ui) {
            editor::screen_area(ui, *state, link->snap, SCREEN);
            // This is read after the area has run in the same frame, so 0 means that the area used
            // up the wheel and nothing is left for others.
            scroll_left = ui.input().scroll.y;
        });
        clock->advance(15ms);
    }
    RawInput wheel(float points) {
        RawInput in;
        in.scroll_direct = Vec2{0, points};
        return in;
    }
    // The pointers lead into the context's own list of shapes, so they are to be read before the
    // next frame is run; the tests ask again after each one.
    std::vector<const Shape*> shapes(Shape::Kind kind, ui::Color color) const {
        std::vector<const Shape*> out;
        for (const Shape& s : ctx->shapes())
            if (s.kind == kind && s.color == color) out.push_back(&s);
        return out;
    }
    // With no overlay text the answer is "screen", which lets the table below name the live
    // picture like any other status.
    std::string status_text() const {
        const auto t = shapes(Shape::Text, STATUS_TEXT);
        return t.empty() ? std::string("screen") : t.front()->text;
    }
    // Both halves are needed: a running engine without a framebuffer still shows the starting
    // overlay. The buffer has one entry for each of the 320 x 240 pixels.
    void running_screen() {
        link->snap.status = kwo_engine::Running{};
        state->last_framebuffer.assign(76'800, 0);
    }
    // Reading empties the log, so each check sees just the inputs sent since the one before.
    std::vector<kwo_engine::PanelInput> sent() {
        auto out = std::move(link->inputs);
        link->inputs.clear();
        return out;
    }

    // The pointer starts over the screen, so that wheel input reaches the area without a move
    // first.
    std::optional<Vec2> pointer = Vec2{320, 240};
    float scroll_left = 0;
};

TEST_F(ScreenTest, PhaseStatusWordAndTone) {
    kwo_engine::Stats dropped;
    dropped.underruns = 3;
    // The tone is 0 without a package, 1 while starting, booting or loading, 2 when running and 3
    // for an error or for drop-outs. Drop-outs change the tone but not the word, which stays
    // READY.
    struct Case {
        const char* name;
        std::optional<kwo_engine::Status> status;
        bool package = false;
        std::optional<std::string> error;
        bool framebuffer = false;
        std::optional<kwo_engine::Stats> stats;
        std::string shown, word;
        uint8_t tone;
    };
    // The percentage is shown whole and kept within 0 to 100: 42.4 reads 42%, 180 reads 100% and
    // -5 reads 0%.
    const std::string booting = "Booting the Q-Forma NQ OS\xE2\x80\xA6 ";
    const Case cases[] = {
        {"nothing", {}, false, {}, false, {}, "No package chosen", "NO PACKAGE", 0},
        {"package known", {}, true, {}, false, {}, "Starting\xE2\x80\xA6", "BOOTING\xE2\x80\xA6", 1},
        {"starting",
         kwo_engine::Starting{},
         true,
         {},
         false,
         {},
         "Starting\xE2\x80\xA6",
         "BOOTING\xE2\x80\xA6",
         1},
        {"booting",
         kwo_engine::Booting{42.4f},
         true,
         {},
         false,
         {},
         booting + "42%",
         "BOOTING\xE2\x80\xA6",
         1},
        {"booting over",
         kwo_engine::Booting{180},
         true,
         {},
         false,
         {},
         booting + "100%",
         "BOOTING\xE2\x80\xA6",
         1},
        {"booting under",
         kwo_engine::Booting{-5},
         true,
         {},
         false,
         {},
         booting + "0%",
         "BOOTING\xE2\x80\xA6",
         1},
        {"loading",
         kwo_engine::Loading{},
         true,
         {},
         false,
         {},
         "Loading saved state\xE2\x80\xA6",
         "LOADING\xE2\x80\xA6",
         1},
        {"running, no screen yet",
         kwo_engine::Running{},
         true,
         {},
         false,
         {},
         "Starting\xE2\x80\xA6",
         "READY",
         2},
        {"running", kwo_engine::Running{}, true, {}, true, {}, "screen", "READY", 2},
        {"running with drop-outs", kwo_engine::Running{}, true, {}, true, dropped, "screen", "READY", 3},
        {"failed", kwo_engine::Failed{"boom"}, true, {}, false, {}, "The engine did not start", "ERROR", 3},
        {"start error over a running engine",
         kwo_engine::Running{},
         true,
         "no such file",
         true,
         {},
         "The engine did not start",
         "ERROR",
         3},
    };
    for (const Case& c : cases) {
        // The snapshot is rebuilt for each case, so no package, error or statistics carry over.
        // The framebuffer lives in the editor state and has to be set for each case too.
        link->snap = {};
        link->snap.status = c.status;
        if (c.package) link->snap.package = "/os.zip";
        link->snap.error = c.error;
        link->snap.stats = c.stats;
        state->last_framebuffer.assign(c.framebuffer ? 76'800 : 0, 0);
        area({});
        EXPECT_EQ(status_text(), c.shown) << c.name;
        // Each overlay asks for a further repaint, and the live picture asks for none.
        EXPECT_EQ(ctx->repaint_after().has_value(), c.shown != "screen") << c.name;
        const native_ui::EngineInfo info = editor::engine_info(*state, link->snap);
        EXPECT_TRUE(info.line.starts_with(c.word + "  \xC2\xB7  speed ")) << c.name << ": " << info.line;
        EXPECT_EQ(info.tone, c.tone) << c.name;
    }
}

TEST_F(ScreenTest, OverlayLinesAndBars) {
    // The message is longer than a line may be: of its 120 characters 90 are shown.
    link->snap.status = kwo_engine::Failed{std::string(120, 'x')};
    area({});
    auto lines = shapes(Shape::Text, LINE_TEXT);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]->text, std::string(90, 'x'));
    EXPECT_EQ(lines[0]->rect.min.y, 280);
    EXPECT_EQ(lines[1]->text, "Choose the Q-Forma NQ OS package ZIP in SETUP");
    EXPECT_EQ(lines[1]->rect.min.y, 306);
    EXPECT_TRUE(shapes(Shape::RectFilled, ui::Color::hex(0x2A2C31)).empty()) << "no bar";
    const auto title = shapes(Shape::Text, ui::Color::hex(editor::BACKLIGHT[0]));
    ASSERT_EQ(title.size(), 1u);
    EXPECT_EQ(title[0]->text, "KWO EMULATOR");
    EXPECT_EQ(title[0]->rect.min.y, 144);
    EXPECT_EQ(title[0]->rect.center().x, 320);

    // The title is drawn in the same colour as the bar, so the bar is told apart by being a filled
    // rectangle.
    const ui::Color block = ui::Color::hex(editor::BACKLIGHT[0]);
    link->snap.status = kwo_engine::Booting{42};
    area({});
    auto fill = shapes(Shape::RectFilled, block);
    ASSERT_EQ(fill.size(), 1u);
    // The bar starts at x 140 and is 360 wide when full, so 42 percent reaches 140 + 151.2 =
    // 291.2.
    EXPECT_EQ(fill[0]->rect, (ui::Rect{{140, 252}, {140 + 360 * 0.42f, 256}}));
    EXPECT_TRUE(shapes(Shape::Text, LINE_TEXT).empty());

    // The starting block at two times: half-way, and entering at the left.
    link->snap.status = kwo_engine::Starting{};
    struct Case {
        double seconds;
        float left, right;
    };
    // The block is 96 wide and makes 0.6 passes a second, each from just left of the bar to its
    // right end, 360 + 96 = 456 points. Half a pass puts its right edge at 228 and its left at
    // 132. A tenth of a pass, here after five whole ones, puts the right edge at 45.6; the left
    // would lie at -50.4 and is cut off at the bar's start.
    for (const Case c :
         {Case{2.5 / 0.6, 140 + 132, 140 + 228}, Case{0.1 / 0.6 + 5 / 0.6, 140, 140 + 45.6f}}) {
        clock->set(std::chrono::duration_cast<native_ui::Instant>(std::chrono::duration<double>(c.seconds)));
        area({});
        fill = shapes(Shape::RectFilled, block);
        ASSERT_EQ(fill.size(), 1u) << c.seconds;
        EXPECT_NEAR(fill[0]->rect.min.x, c.left, 1e-3) << c.seconds;
        EXPECT_NEAR(fill[0]->rect.max.x, c.right, 1e-3) << c.seconds;
    }
}

TEST_F(ScreenTest, TheWheelTurnsTheDialAndIsConsumed) {
    running_screen();
    area({});
    // Eight points make one step of the dial. 20 points give two steps and leave 4 over, which the
    // next 4 points complete to a third step.
    area(wheel(20));
    EXPECT_EQ(sent(), (std::vector<kwo_engine::PanelInput>{TurnDial{2}}));
    EXPECT_EQ(state->dial_motion, 4);
    EXPECT_EQ(scroll_left, 0);
    area(wheel(4));
    EXPECT_EQ(sent(), (std::vector<kwo_engine::PanelInput>{TurnDial{1}}));
    EXPECT_EQ(state->dial_motion, 0);
    // At most 16 steps go out in a frame. 400 points are worth 50 steps, so 16 are sent and 400 -
    // 128 = 272 points wait for later frames.
    area(wheel(400));
    EXPECT_EQ(sent(), (std::vector<kwo_engine::PanelInput>{TurnDial{16}}));
    EXPECT_EQ(state->dial_motion, 272);
    // The small turn back is taken off the waiting motion and does not discard it: 272 - 3 = 269
    // still gives 16 steps forward and leaves 141. The position adds up all steps sent, 2 + 1 + 16
    // + 16 = 35.
    area(wheel(-3));
    EXPECT_EQ(sent(), (std::vector<kwo_engine::PanelInput>{TurnDial{16}}));
    EXPECT_EQ(state->dial_position, 35);
    EXPECT_EQ(state->dial_motion, 141);
}

TEST_F(ScreenTest, TouchFollowsThePointerUntilRelease) {
    running_screen();
    area(at({639.9f, 479.9f}));
    // Halved and cut to whole pixels, the last point inside the area gives (319, 239), the last
    // pixel of the instrument's screen.
    area(at({639.9f, 479.9f}, {{0, true}}));
    EXPECT_EQ(sent(), (std::vector<kwo_engine::PanelInput>{Touch{1, 319, 239}}));
    EXPECT_TRUE(state->touch_down);
    area({});
    area({});
    EXPECT_TRUE(sent().empty()) << "holding still sends nothing more";
    // A touch that began on the screen goes on outside it, with the position held to the edge:
    // (700, -20) becomes (319, 0) and (-5, 600) becomes (0, 239).
    area(at({700, -20}));
    area(at({-5, 600}));
    area(at({1.0f, 1.0f}));
    EXPECT_EQ(sent(),
              (std::vector<kwo_engine::PanelInput>{Touch{1, 319, 0}, Touch{1, 0, 239}, Touch{1, 0, 0}}));
    // The release carries the position (0, 0) and not the pointer's. The extra frame after it
    // shows that it is sent once.
    area(at({100, 100}, {{0, false}}));
    area({});
    EXPECT_EQ(sent(), (std::vector<kwo_engine::PanelInput>{Touch{0, 0, 0}}));
    EXPECT_FALSE(state->touch_down);
    // A press that starts elsewhere does not touch the screen.
    ctx->run_frame(at({700, 10}), [&](ui::Ui& ui) { editor::screen_area(ui, *state, link->snap, SCREEN); });
    // The button goes down at x 700, right of the area, and is still held when the pointer enters
    // it in the next frame. The press decides who owns the drag, so nothing is sent.
    ctx->run_frame(at({700, 10}, {{0, true}}),
                   [&](ui::Ui& ui) { editor::screen_area(ui, *state, link->snap, SCREEN); });
    area(at({100, 100}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ScreenTest, ThePanelSkinAddsTheOutlineAndGlare) {
    running_screen();
    area({});
    EXPECT_EQ(shapes(Shape::Texture, ui::Color::hex(0xFFFFFF)).size(), 1u);
    EXPECT_TRUE(shapes(Shape::RectStroke, ui::Color{0, 0, 0, 180}).empty());
    state->skin = editor::SkinMode::Lcd;
    area({});
    const auto outline = shapes(Shape::RectStroke, ui::Color{0, 0, 0, 180});
    ASSERT_EQ(outline.size(), 1u);
    EXPECT_EQ(outline[0]->width, 1.5f);
    // The outline is inset by half its width of 1.5, which keeps the whole stroke inside the
    // screen.
    EXPECT_EQ(outline[0]->rect, (ui::Rect{{0.75f, 0.75f}, {639.25f, 479.25f}}));
    const auto glare = shapes(Shape::RectFilled, ui::Color{255, 255, 255, 8});
    ASSERT_EQ(glare.size(), 1u);
    EXPECT_EQ(glare[0]->rect, (ui::Rect{{0, 0}, {640, 0.22f * 480}}));
}

TEST_F(ScreenTest, ReadoutsAndTheirSample) {
    // 23.25 lies exactly halfway between two tenths and is stored exactly; the readout shows it as
    // 23.2.
    link->latency = 23.25f;
    kwo_engine::Stats s;
    s.frames_produced = 1'000'000;
    s.busy_ns = 5'000'000'000;
    s.underruns = 2;
    link->snap.status = kwo_engine::Running{};
    link->snap.stats = s;
    // The first sample only sets the starting point. A speed needs two, so a dash is shown until
    // then.
    editor::sample_readouts(*state, link->snap);
    EXPECT_EQ(editor::readouts(*state, link->snap, "READY"),
              (skin::Readouts{"\xE2\x80\x93", "2", "23.2 ms", "READY"}));
    clock->advance(499ms);
    link->snap.stats->frames_produced += 44'100;
    editor::sample_readouts(*state, link->snap);
    EXPECT_FALSE(state->speed.has_value()) << "under 0.5 s nothing changes";
    // Now 1000 ms have passed since the first sample. The 44,100 frames make the speed 1.0, and
    // 0.25 s of busy time makes the load 0.25. This holds only because the early sample left the
    // starting point alone; had it been moved, no frames would be left to count.
    clock->advance(501ms);
    link->snap.stats->busy_ns += 250'000'000;
    editor::sample_readouts(*state, link->snap);
    ASSERT_TRUE(state->speed && state->cpu);
    EXPECT_DOUBLE_EQ(*state->speed, 1.0);
    EXPECT_DOUBLE_EQ(*state->cpu, 0.25);
    EXPECT_EQ(editor::readouts(*state, link->snap, "READY").speed, "1.0\xC3\x97");
    // While booting the older speed is not shown.
    link->snap.status = kwo_engine::Booting{10};
    EXPECT_EQ(editor::readouts(*state, link->snap, "BOOTING").speed, "\xE2\x80\x93");
    // Counters that went backwards count as no progress.
    clock->advance(1s);
    // The counter falls from 1,044,100 to 5, and the result has to be 0, neither a negative speed
    // nor a huge one.
    link->snap.stats->frames_produced = 5;
    link->snap.stats->busy_ns = 0;
    editor::sample_readouts(*state, link->snap);
    EXPECT_EQ(*state->speed, 0);
    EXPECT_EQ(*state->cpu, 0);
    // No statistics: all cleared.
    link->snap.stats.reset();
    editor::sample_readouts(*state, link->snap);
    EXPECT_FALSE(state->speed || state->cpu || state->stats_sample);
    EXPECT_EQ(editor::readouts(*state, link->snap, "X").dropouts, "0");
}

TEST_F(ScreenTest, EngineInfoLevelsControllersAndLine) {
    // A level of 0 dB lies in the middle of its range, and 1.5 dB moves it by 0.0625, or 1/24 for
    // each dB.
    params->params.input.set_value(1.5f);
    params->params.pad_x.set_value(100);
    link->snap.status = kwo_engine::Running{};
    const native_ui::EngineInfo info = editor::engine_info(*state, link->snap);
    EXPECT_EQ(info.levels[0], (native_ui::Level{"+1.5 dB", 0.5625f, 0.5f}));
    EXPECT_EQ(info.levels[1], (native_ui::Level{"0.0 dB", 0.5f, 0.5f}));
    // pad_x is the third of the five values; the fourth stands at its middle, 64, with nothing
    // set.
    EXPECT_EQ(info.controllers, (std::array<uint8_t, 5>{0, 0, 100, 64, 0}));
    EXPECT_EQ(info.line,
              "READY  \xC2\xB7  speed \xE2\x80\x93  \xC2\xB7  drop-outs 0  \xC2\xB7  latency 0.0 ms");
    EXPECT_EQ(info.update, std::nullopt);
}

TEST_F(ScreenTest, Readout) {
    ctx->run_frame({}, [&](ui::Ui& ui) {
        ui::LayoutScope layout(ui, {{10, 20}, {210, 400}});
        editor::readout(ui, "SPEED", "1.0x", "frames per second");
        editor::readout(ui, "CPU", "12 %");
    });
    std::vector<const Shape*> texts;
    for (const Shape& s : ctx->shapes())
        if (s.kind == Shape::Text) texts.push_back(&s);
    // The label is drawn letter by letter and the value as one text: five letters and a value for
    // SPEED, three and a value for CPU. Text 5 is thus the first value, and text 6 the C of the
    // second row.
    ASSERT_EQ(texts.size(), 5u + 1 + 3 + 1);
    EXPECT_EQ(texts[0]->text, "S");
    EXPECT_EQ(texts[0]->rect.min, (Vec2{10, 20}));
    EXPECT_EQ(texts[0]->color, ui::Color::hex(0x4E4E4E));
    EXPECT_EQ(texts[5]->text, "1.0x");
    EXPECT_EQ(texts[5]->rect.min, (Vec2{10, 33}));
    EXPECT_EQ(texts[6]->rect.min, (Vec2{10, 52})) << "the next row 32 points down";
    // The pointer at (50, 30) lies in the first row, which covers y 20 to 52. The frame is run
    // twice at the same place and the tooltip is read after the second.
    ctx->run_frame(at({50, 30}), [&](ui::Ui& ui) {
        ui::LayoutScope layout(ui, {{10, 20}, {210, 400}});
        editor::readout(ui, "SPEED", "1.0x", "frames per second");
    });
    ctx->run_frame(at({50, 30}), [&](ui::Ui& ui) {
        ui::LayoutScope layout(ui, {{10, 20}, {210, 400}});
        editor::readout(ui, "SPEED", "1.0x", "frames per second");
    });
    EXPECT_EQ(ctx->tooltips(), std::vector<std::string>{"frames per second"});
}

class SkinSwitchTest : public EditorTest {};

TEST_F(SkinSwitchTest, KeepsTheRelativeSizeAndPersists) {
    make();
    // The framebuffer is filled so that the switch can be seen to empty it: a picture from the old
    // skin must not be shown in the new one.
    state->last_framebuffer.assign(10, 1);
    link->calls.clear();
    editor::set_skin_mode(*state, editor::SkinMode::Hd);
    // Taking a request also removes it, so each later check sees only the request of the switch
    // just made.
    EXPECT_FALSE(params->editor_state.take_request()) << "the active skin: nothing";
    EXPECT_TRUE(link->calls.empty());

    editor::set_skin_mode(*state, editor::SkinMode::Lcd);
    EXPECT_EQ(state->skin, editor::SkinMode::Lcd);
    EXPECT_EQ(params->skin.get(), "lcd");
    EXPECT_EQ(link->calls, std::vector<std::string>{"set_hd_wanted false"});
    EXPECT_TRUE(state->last_framebuffer.empty());
    EXPECT_EQ(params->editor_state.take_request(), (std::pair<uint32_t, uint32_t>{1040, 381}));
    // A request alone does not change the size. This stands for the host granting it, and the way
    // back to 800 x 600 is worked out from the size set here.
    params->editor_state.set_size(1040, 381);
    editor::set_skin_mode(*state, editor::SkinMode::Hd);
    EXPECT_EQ(params->skin.get(), "hd");
    EXPECT_EQ(params->editor_state.take_request(), (std::pair<uint32_t, uint32_t>{800, 600}));

    // The window is 1280 / 800 = 1.6 times as wide as the HD skin's base size but only 720 / 600 =
    // 1.2 times as high. The smaller ratio is carried over, which gives a width of 1040 x 1.2 =
    // 1248.
    params->editor_state.set_size(1280, 720);
    editor::set_skin_mode(*state, editor::SkinMode::Lcd);
    EXPECT_EQ(params->editor_state.take_request(), (std::pair<uint32_t, uint32_t>{1248, 458}));
}

TEST_F(SkinSwitchTest, TheInfoStripsLcdKeySwitchesInFrontOfTheScreen) {
    show_screen();
    make();
    ui::RawInput in = at({629, 72});
    in.physical_size = {800, 600};
    for (bool down : {false, true, false}) {
        // The first pass has no button event and just brings the pointer over the key. The second
        // presses, and the third releases because the list is no longer empty.
        if (down || !in.buttons.empty()) in.buttons = {{0, down}};
        frame(in);
    }
    EXPECT_EQ(state->skin, editor::SkinMode::Lcd);
    EXPECT_EQ(params->skin.get(), "lcd");
    EXPECT_EQ(params->editor_state.take_request(), (std::pair<uint32_t, uint32_t>{1040, 381}));
    // The key lies over the screen, so a press that fell through would show up as a touch among
    // the link's inputs.
    for (const auto& i : link->inputs)
        EXPECT_FALSE(std::holds_alternative<Touch>(i)) << "no touch under the strip";
}

class OpenGestureTest : public EditorTest {};

TEST_F(OpenGestureTest, AKnobDragStillOpenIsEndedOnce) {
    show_screen();
    make();
    // The window size is given with each frame, so the positions below hold for a window of 800 x
    // 600.
    auto in = [](Vec2 p, std::vector<RawInput::Button> b = {}) {
        RawInput r = at(p, std::move(b));
        r.physical_size = {800, 600};
        return r;
    };
    frame(in({550, 72}));
    frame(in({550, 72}, {{0, true}}));
    // A move of 20 points to the right takes the knob from its middle, 0.5, to 0.6, so the full
    // range is 200 points.
    frame(in({570, 72}));
    EXPECT_EQ(setter.calls, (std::vector<std::string>{"begin input", "set input 0.6"}));
    EXPECT_EQ(std::vector<std::string>(state->open_gestures.begin(), state->open_gestures.end()),
              std::vector<std::string>{"input"});
    setter.calls.clear();
    // The first call ends the gesture and forgets it, and the second finds nothing open. The host
    // thus gets exactly one end for the begin.
    editor::end_open_gestures(setter, *state);
    editor::end_open_gestures(setter, *state);
    EXPECT_EQ(setter.calls, std::vector<std::string>{"end input"});

    // A gesture that ends in the frame leaves nothing open.
    frame(in({570, 72}, {{0, false}}));
    // A whole new gesture follows, pressed, moved and released, and its normal end has to take it
    // off the open list as well.
    frame(in({550, 72}, {{0, true}}));
    frame(in({570, 72}));
    frame(in({570, 72}, {{0, false}}));
    EXPECT_TRUE(state->open_gestures.empty());
}

}  // namespace
}  // namespace editor_test
