// The editor with the real Hub and engine on the test OS: the HD skin takes
// the engine's first synth state and follows an edit sent as a native action;
// the panel skin, whose pages are never ready, shows the instrument's screen,
// whose VALUE dial the wheel turns and which a press touches until its
// release.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "editor_os_fixture.h"

namespace {

using namespace editor_os_test;

TEST_F(EditorOnTheTestOs, TheHdSkinTakesTheEnginesStateAndAnEditComesBack) {
    start("hd");
    // The engine already publishes while it loads its boot snapshot; the
    // editor takes what it publishes whatever the status.
    ASSERT_TRUE(frames_until([&] {
        return state->page_state.synced && plugin_os::is_running(hub->snapshot().status);
    })) << plugin_os::describe(hub->snapshot().status);
    EXPECT_EQ(state->page_state.synth.patch_number, 0);
    EXPECT_EQ(state->page_state.synth.name, "TEST 001");
    EXPECT_TRUE(editor::pages_ready(*state));
    const uint64_t first = state->page_state.seen_generation;

    // Coarse tune +12 semitones, as a page would send it.
    native_ui::Actions actions{native_ui::NativeAction::MidiRaw{
        kwo_engine::dt1_biased(kwo_engine::synth_address(0x00, 13), 12, 64)}};
    editor::dispatch(*state, actions);
    ASSERT_TRUE(frames_until([&] { return state->page_state.synth.coarse == 12; }, 30s));
    EXPECT_GT(state->page_state.seen_generation, first);
    EXPECT_EQ(state->page_state.synth.name, "TEST 001");
}

TEST_F(EditorOnTheTestOs, ThePanelSkinUploadsTheScreen) {
    start("lcd");
    const auto lit = [&] {
        const auto* tex = ctx->recording()->find(*state->screen_texture);
        if (!tex || tex->uploads < 2) return false;
        for (size_t i = 0; i < tex->image.rgba.size(); i += 4)
            if (tex->image.rgba[i] | tex->image.rgba[i + 1] | tex->image.rgba[i + 2]) return true;
        return false;
    };
    ASSERT_TRUE(frames_until(lit)) << plugin_os::describe(hub->snapshot().status);
    EXPECT_FALSE(editor::pages_ready(*state));
    EXPECT_FALSE(state->last_framebuffer.empty());
    EXPECT_EQ(ctx->recording()->find(*state->screen_texture)->name, "kwo-lcd");
}

TEST_F(EditorOnTheTestOs, TheWheelTurnsTheDialAndATouchEndsWithItsRelease) {
    // An activated instance whose engine a host's audio thread plays (the
    // instrument runs as its output is taken), the editor in the panel skin
    // on its Hub, and the screen area over 640 x 480 points drawn each frame
    // after the frame's update, as the panel view draws it.
    plugin_os::Active active(48'000, 256);
    ASSERT_TRUE(plugin_os::is_running(active.status));
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        plugin_os::Host host(active.plugin, 48'000, 256);
        while (!stop) host.block();
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& audio;
        std::optional<editor::State>& state;
        ~Join() {
            state.reset();
            stop = true;
            audio.join();
        }
    } join{stop, audio, state};
    active.plugin.params->skin.set("lcd");
    active.plugin.hub->set_framebuffer_wanted(true);
    state.emplace(std::make_shared<editor::SharedHub>(active.plugin.hub, clock), active.plugin.params, clock);
    editor::build(*ctx, *state);
    const std::shared_ptr<hub::Hub>& played = active.plugin.hub;
    constexpr ui::Rect SCREEN{{0, 0}, {640, 480}};
    const auto frame = [&](const ui::RawInput& in) {
        ctx->run_frame(in, [&](ui::Ui& ui) {
            editor::update(ui, setter, *state);
            editor::screen_area(ui, *state, played->snapshot(), SCREEN);
        });
        std::this_thread::sleep_for(15ms);
    };
    const auto white = [&](uint32_t x, uint32_t y) {
        const uint32_t v = state->last_framebuffer.size() == 76'800 ? state->last_framebuffer[y * 320 + x] : 0;
        return (v >> 16 & 0xFF) > 200 && (v >> 8 & 0xFF) > 200 && (v & 0xFF) > 200;
    };
    // The test OS's dial marker: the one white column of rows 200 to 207,
    // at 160 + the dial's position.
    const auto marker = [&]() -> std::optional<uint32_t> {
        for (uint32_t x = 0; x < 320; ++x)
            if (white(x, 203)) return x;
        return std::nullopt;
    };
    // Its touch mark: a white cross around the touched pixel (the OS's
    // calibration may move it by a pixel or two).
    const auto touch_mark = [&] {
        int n = 0;
        for (uint32_t y = 224; y <= 236; ++y)
            for (uint32_t x = 234; x <= 246; ++x) n += white(x, y);
        return n >= 5;
    };
    const auto until = [&](const ui::RawInput& in, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            frame(in);
            if (done()) return true;
        }
        return false;
    };
    ui::RawInput still;
    still.pointer = ui::Vec2{320, 240};
    // The screen (not the overlay) once the engine runs.
    ASSERT_TRUE(until(still, [&] { return marker().has_value() && plugin_os::is_running(played->snapshot().status); }))
        << plugin_os::describe(played->snapshot().status);
    // The pointer hovers what the frame before drew: one more frame shows
    // the screen under it.
    frame(still);
    const uint32_t before = *marker();

    // One notch of the wheel: 50 points, 6 steps of the dial (2 points kept).
    ui::RawInput notch = still;
    notch.wheel_notches_y = 1;
    frame(notch);
    EXPECT_TRUE(until(still, [&] { return marker() == before + 6; }))
        << "dial position " << state->dial_position << ", marker moved " << int(*marker()) - int(before);
    for (int i = 0; i < 20; ++i) frame(still);  // no further step comes
    EXPECT_EQ(int(*marker()) - int(before), 6);
    EXPECT_EQ(state->dial_position, 6);

    // A press on pixel (240, 230) shows the touch mark; its release takes
    // it away again.
    ui::RawInput at = still;
    at.pointer = ui::Vec2{480, 460};
    ui::RawInput press = at, release = at;
    press.buttons = {{0, true}};
    release.buttons = {{0, false}};
    frame(press);
    ASSERT_TRUE(until(at, touch_mark));
    frame(release);
    EXPECT_TRUE(until(at, [&] { return !touch_mark(); }));
}

}  // namespace
