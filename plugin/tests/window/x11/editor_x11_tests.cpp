// The whole editor in a host's window under the test's own X server: the
// instance's Monitor opens it, it draws its canvas at the size the host
// set, it closes within its wait, reopens on the same editor state, and two
// instances' windows draw side by side.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "plugin/editor/editor_window.h"
#include "plugin/emulator.h"
#include "plugin/tests/editor/editor_fixture.h"
#include "plugin/tests/window/x11/x11_fixture.h"
#include "plugin/update.h"

namespace {

using namespace kwo_plugin;
using x11_test::Host;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each test builds an emulator, takes its Monitor and spawns the editor into a Host window. The
// object spawn returns holds the window open, and destroying it closes the window, so scopes and
// reset decide when that happens. Sizes are set through the emulator's editor_state and then
// checked from outside, by polling the X server for geometry and pixels until they match. The fill
// colour below tells the canvas from the space beside it.
constexpr uint32_t PANEL = 0x17191D;

// Drops parameter edits, since these tests look only at the window.
struct NullSetter : editor::ParamSetter {
    void begin(std::string_view) override {}
    void set_normalized(std::string_view, float) override {}
    void end(std::string_view) override {}
};

class EditorX11 : public x11_test::ServerTest {
  protected:
    EditorX11() { update::STARTED.store(true); }
    framework::WindowHost host() { return {std::make_shared<NullSetter>(), {}}; }
    // Waits until (x, y) of `window` shows `rgb`, or (with `not_rgb`) shows
    // a colour other than `rgb`: the canvas's contents belong to the editor's
    // pages, the fill beside it to the frame.
    static bool shows(Host& h, uint32_t window, int16_t x, int16_t y, uint32_t rgb, bool not_rgb = false) {
        // Kept outside the polling lambda so that a failure can report the last pixel read;
        // ffffffff stands for a read that gave none.
        std::optional<uint32_t> seen;
        if (x11_test::eventually([&] {
                seen = h.pixel(window, x, y);
                // A pixel that could not be read never counts, even with not_rgb. Otherwise the
                // flag flips the comparison: a PANEL pixel gives true != true, so canvas() goes on
                // polling.
                return seen && (*seen == rgb) != not_rgb;
            }))
            return true;
        // This failure is not fatal, so callers may ignore the result and the test still goes on
        // to its later checks.
        ADD_FAILURE() << "at " << x << "," << y << " " << std::hex << seen.value_or(0xFFFFFFFF)
                      << (not_rgb ? " is " : " is not ") << rgb;
        return false;
    }
    // Passes on any colour but the fill, so the point has to lie where a page draws something
    // else.
    static bool canvas(Host& h, uint32_t window, int16_t x, int16_t y) {
        return shows(h, window, x, y, PANEL, true);
    }
    static bool sized(Host& h, uint32_t window, window::Size size) {
        return x11_test::eventually([&] { return h.geometry(window) == size; });
    }
    // User and system time of all the process's threads together, so the window's drawing is
    // counted wherever it runs.
    static double cpu_seconds() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    editor_test::QuietSettings settings;
};

TEST_F(EditorX11, OpensDrawsAtTheHostsSizeAndCloses) {
    KwoEmulator emulator;
    std::unique_ptr<editor::Monitor> monitor = emulator.editor();
    EXPECT_EQ(monitor->size(), (window::Size{800, 600}));
    Host h({2100, 700});
    const auto t0 = Clock::now();
    std::unique_ptr<editor::OpenWindow> open = monitor->spawn(h.parent, host());
    const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ASSERT_TRUE(open->opened());
    const uint32_t id = *open->window().handle().window_id();
    EXPECT_TRUE(emulator.params->editor_state.is_open());
    EXPECT_EQ(h.geometry(id), (window::Size{800, 600}));
    // The canvas fills the window.
    canvas(h, id, 100, 500);
    canvas(h, id, 700, 500);

    // Idle frames: the process's CPU time over one second.
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(1s);
    // A frame is taken as 15 ms, about 66.7 a second: 0.2 s of CPU time would give 200 / 66.7 = 3
    // ms a frame.
    const double cpu_per_frame_ms = (cpu_seconds() - cpu0) * 1000 / (1000.0 / 15);

    // The host sets a size off the aspect: the canvas stays 1.25 × its base,
    // centred, with the panel's fill on both sides.
    emulator.params->editor_state.set_size(2000, 600);
    ASSERT_TRUE(sized(h, id, {2000, 600}));
    // The canvas is 800 wide here, which leaves (2000 - 800) / 2 = 600 of fill on each side; 100
    // and 1900 both fall in it.
    shows(h, id, 100, 300, PANEL);
    shows(h, id, 1900, 300, PANEL);
    canvas(h, id, 700, 500);  // the canvas spans 600 to 1400

    const auto t1 = Clock::now();
    // Closing happens inside this call. is_open() is read straight after without polling, so the
    // state must be cleared by the time it returns, while the X window may take a little longer to
    // go.
    open.reset();
    const double close_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    EXPECT_FALSE(emulator.params->editor_state.is_open());
    EXPECT_TRUE(h.gone_soon(id));
    EXPECT_LT(close_ms, 2000);
    std::printf("open_ms %.1f close_ms %.1f cpu_per_idle_frame_ms %.2f\n", open_ms, close_ms,
                cpu_per_frame_ms);
}

TEST_F(EditorX11, WithoutAHostFactorTheScreensOwnScaleMakesThePhysicalSize) {
    // The desktop's Xft.dpi of 192 on the root window: twice 96.
    Host h({1700, 1300}, 0, 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(h.c)).data->root;
    const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t192\n";
    xcb_change_property(h.c, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        uint32_t(resources.size()), resources.data());
    // The property has to be at the server before spawn, which picks the scale up from it.
    h.sync();
    KwoEmulator emulator;
    auto monitor = emulator.editor();
    auto open = monitor->spawn(h.parent, host());
    // Removed ahead of the first ASSERT, which would leave the test on failure and keep the
    // doubled scale on the root window for later tests.
    xcb_delete_property(h.c, root, XCB_ATOM_RESOURCE_MANAGER);
    h.sync();
    ASSERT_TRUE(open->opened());
    // 192 / 96 = 2, so the logical 800 by 600 becomes 1600 by 1200.
    EXPECT_EQ(h.geometry(*open->window().handle().window_id()), (window::Size{1600, 1200}));
    EXPECT_EQ(monitor->size(), (window::Size{800, 600}));  // the record stays logical
    EXPECT_EQ(monitor->host_scale(), 2.0);                 // what the host's sizes are divided by
    // A factor given explicitly replaces the one found on the screen.
    monitor->set_scale_factor(1.5);
    EXPECT_EQ(monitor->host_scale(), 1.5);
}

TEST_F(EditorX11, ReopensOnTheSameEditorState) {
    KwoEmulator emulator;
    std::unique_ptr<editor::Monitor> monitor = emulator.editor();
    Host h;
    // The reference is used across both windows, so the state must belong to the monitor's editor
    // and not to a window.
    framework::SharedState& shared = *monitor->editor().state();
    {
        auto open = monitor->spawn(h.parent, host());
        ASSERT_TRUE(open->opened());
        canvas(h, *open->window().handle().window_id(), 100, 500);
        // Declared after the window, so the lock is released before the window closes at the end
        // of the scope.
        std::unique_lock guard(shared.lock);
        shared.state.file_message = editor::FileMessage{"kept", false};
    }
    auto open = monitor->spawn(h.parent, host());
    ASSERT_TRUE(open->opened());
    canvas(h, *open->window().handle().window_id(), 100, 500);
    std::shared_lock guard(shared.lock);
    EXPECT_EQ(shared.state.file_message, (editor::FileMessage{"kept", false}));
}

TEST_F(EditorX11, TwentyOpenAndCloseCyclesWhileProcessing) {
    KwoEmulator emulator;
    ASSERT_TRUE(emulator.initialize(48'000.0, 256));
    emulator.reset();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> blocks{0};
    std::thread audio([&] {
        std::vector<float> l(256), r(256);
        float* channels[2] = {l.data(), r.data()};
        auto next = Clock::now();
        while (!stop) {
            AudioBuffer buffer{channels, 2, 256};
            emulator.process(buffer, {}, midi::Transport{});
            ++blocks;
            // A block lasts 256 / 48000 s, about 5333 µs. Advancing a fixed deadline keeps one
            // late wake-up from delaying all later blocks.
            next += std::chrono::microseconds(5'333);
            std::this_thread::sleep_until(next);
        }
    });
    auto monitor = emulator.editor();
    Host h;
    for (int i = 0; i < 20; ++i) {
        // Closed at the end of each pass, before the next spawn.
        auto open = monitor->spawn(h.parent, host());
        ASSERT_TRUE(open->opened()) << i;
        // Only passes 0, 5, 10 and 15 wait for drawing; the others close straight after opening.
        if (i % 5 == 0) canvas(h, *open->window().handle().window_id(), 100, 500);
    }
    // The audio thread has to be finished before deactivate, so that no process call overlaps it.
    stop = true;
    audio.join();
    EXPECT_GT(blocks.load(), 0u);
    emulator.deactivate();
}

TEST_F(EditorX11, TwoInstancesDrawAtOnce) {
    KwoEmulator a, b;
    auto ma = a.editor(), mb = b.editor();
    b.params->editor_state.set_size(640, 480);
    Host ha({2100, 700}, 0, 0), hb({2100, 700}, 0, 800);
    auto wa = ma->spawn(ha.parent, host());
    auto wb = mb->spawn(hb.parent, host());
    ASSERT_TRUE(wa->opened());
    ASSERT_TRUE(wb->opened());
    const uint32_t ia = *wa->window().handle().window_id(), ib = *wb->window().handle().window_id();
    for (int round = 0; round < 4; ++round) {
        // Each follows its own record while the other keeps drawing.
        a.params->editor_state.set_size(round % 2 ? 800 : 2000, 600);
        b.params->editor_state.set_size(round % 2 ? 2000 : 640, round % 2 ? 600 : 480);
        EXPECT_TRUE(sized(ha, ia, {round % 2 ? 800u : 2000u, 600}));
        EXPECT_TRUE(sized(hb, ib, {round % 2 ? 2000u : 640u, round % 2 ? 600u : 480u}));
        // At 2000 wide x = 10 is fill, at 800 or 640 it is canvas. In round 0 the first window
        // shows fill and the second canvas; odd rounds swap them.
        shows(ha, ia, 10, 300, PANEL, round % 2);
        shows(hb, ib, 10, 300, PANEL, !(round % 2));
    }
}

TEST_F(EditorX11, AStartThatFailsOpensNoWindow) {
    kwo::log::set_sink([](kwo::log::Level, const char*, const std::string&) {});
    KwoEmulator emulator;
    auto monitor = emulator.editor();
    Host h;
    // The id is reserved but no window is ever created under it, so the editor gets a parent that
    // does not exist.
    auto open = monitor->spawn(xcb_generate_id(h.c), host());
    kwo::log::set_sink({});
    // A failed spawn still returns an object; opened() is what tells the failure.
    EXPECT_FALSE(open->opened());
    EXPECT_FALSE(emulator.params->editor_state.is_open());
}

}  // namespace
