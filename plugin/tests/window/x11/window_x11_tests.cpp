// The editor window under an X server of the test program's own: the child
// window in a parent window, its thread's start and end, the close protocol
// with its 2 s wait, and starts that fail without taking the process along.
#include <GL/gl.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "kwo/log.h"
#include "plugin/tests/window/x11/x11_fixture.h"
#include "plugin/window.h"

namespace {

using namespace kwo_plugin::window;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using x11_test::eventually;
using x11_test::Host;
using x11_test::SERVER;
using WindowX11 = x11_test::ServerTest;

// A handler that clears the window each frame and runs the test's hooks.
struct Probe : Handler {
    std::atomic<int>* frames;
    std::atomic<int>* will_close;
    std::function<void(int)> on_frame;
    Window& window;
    Probe(Window& w, std::atomic<int>* f, std::atomic<int>* c, std::function<void(int)> hook)
        : frames(f), will_close(c), on_frame(std::move(hook)), window(w) {}
    void frame() override {
        glClearColor(0.09f, 0.1f, 0.11f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        window.swap_buffers();
        const int n = ++*frames;
        if (on_frame) on_frame(n);
    }
    void event(const Event& e) override {
        if (std::holds_alternative<WillClose>(e)) ++*will_close;
    }
};

struct Opened {
    std::atomic<int> frames{0}, will_close{0};
    std::atomic<double> scale{0};
    std::function<void(int)> on_frame;
    std::function<void()> on_build;

    Build build() {
        return [this](Window& w) -> kwo::Result<std::unique_ptr<Handler>> {
            scale = w.scale();
            if (on_build) on_build();
            return std::make_unique<Probe>(w, &frames, &will_close, on_frame);
        };
    }
    bool wait_frames(int n) {
        return eventually([&] { return frames >= n; });
    }
};

TEST_F(WindowX11, TheChildHasTheLogicalSizeTimesTheScale) {
    struct Case {
        std::optional<double> host;
        Size logical, physical;
        double scale;
    };
    // clang-format off
    const Case cases[] = {
        {std::nullopt, {800, 600}, {800, 600}, 1.0},  // the screen's own: 2400 px over 635 mm at 96 dpi
        {1.5, {800, 600}, {1200, 900}, 1.5},
        {2.0, {1040, 381}, {2080, 762}, 2.0},
        {0.0, {640, 480}, {640, 480}, 1.0},
    };
    // clang-format on
    Host host;
    for (const Case& c : cases) {
        Opened o;
        EditorWindowHandle h = EditorWindow::open_parented(host.parent, {c.logical, c.host}, o.build());
        ASSERT_TRUE(h.window_id());
        EXPECT_EQ(host.geometry(*h.window_id()), c.physical);
        EXPECT_EQ(host.parent_of(*h.window_id()), host.parent);
        EXPECT_EQ(o.scale, c.scale);
        EXPECT_TRUE(o.wait_frames(2));
        h.close();
    }
}

TEST_F(WindowX11, CloseEndsTheThreadOnceAndTheWindowGoes) {
    Host host;
    Opened o;
    EditorWindowHandle h = EditorWindow::open_parented(host.parent, {}, o.build());
    ASSERT_TRUE(h.window_id());
    const uint32_t id = *h.window_id();
    ASSERT_TRUE(o.wait_frames(3));
    EXPECT_TRUE(h.open());
    const auto t0 = Clock::now();
    h.close();
    const auto took = Clock::now() - t0;
    // Well before the 2 s after which a close gives the thread up: the
    // close woke the loop instead of waiting for it.
    EXPECT_LT(took, 1500ms);
    EXPECT_FALSE(h.open());
    EXPECT_FALSE(h.window_id());
    EXPECT_FALSE(h.detached());
    EXPECT_EQ(o.will_close, 1);
    const int frames = o.frames;
    h.close();  // nothing left to do
    EXPECT_EQ(o.frames, frames);
    EXPECT_TRUE(host.gone_soon(id));
}

TEST_F(WindowX11, ACloseFromInsideAFrameOnlySetsTheFlag) {
    Host host;
    Opened o;
    // The handle reaches the window thread through an atomic, as a
    // framework would hand it over.
    std::atomic<EditorWindowHandle*> handle{nullptr};
    std::atomic<long> close_ns{-1};
    std::atomic<int> closed_at{0};
    o.on_frame = [&](int n) {
        EditorWindowHandle* h = handle.load(std::memory_order_acquire);
        if (!h || closed_at) return;
        const auto t0 = Clock::now();
        h->close();
        close_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        closed_at = n;
    };
    EditorWindowHandle h = EditorWindow::open_parented(host.parent, {}, o.build());
    ASSERT_TRUE(h.window_id());
    handle.store(&h, std::memory_order_release);
    // The loop ends on its own at its next check, and tears down.
    EXPECT_TRUE(eventually([&] { return !h.open(); }));
    EXPECT_GE(close_ns, 0);
    // It returned at once: it did not wait out the 2 s for its own thread.
    EXPECT_LT(close_ns, 1'000'000'000);
    EXPECT_EQ(o.frames, closed_at.load());  // no frame after it
    EXPECT_EQ(o.will_close, 1);
    h.close();  // the record goes with the handle
}

TEST_F(WindowX11, AFrameBlockedForThreeSecondsLeavesTheThreadDetachedAfterTwo) {
    std::mutex lock;
    std::vector<std::string> lines;
    kwo::log::set_sink([&](kwo::log::Level, const char* target, const std::string& message) {
        std::lock_guard guard(lock);
        lines.push_back(std::string(target) + ": " + message);
    });
    Host host;
    Opened o;
    std::atomic<bool> blocking{false};
    o.on_frame = [&](int n) {
        if (n != 2) return;
        blocking = true;
        std::this_thread::sleep_for(3s);
    };
    EditorWindowHandle h = EditorWindow::open_parented(host.parent, {}, o.build());
    ASSERT_TRUE(h.window_id());
    ASSERT_TRUE(eventually([&] { return blocking.load(); }));
    const auto t0 = Clock::now();
    h.close();
    const auto took = Clock::now() - t0;
    // It gave up after its 2 s, before the frame's 3 s were over.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(h.detached());
    // The thread finishes on its own a second later.
    EXPECT_TRUE(eventually([&] { return !h.open(); }));
    EXPECT_EQ(o.will_close, 1);
    kwo::log::set_sink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "kwo_plugin::window: the editor window thread did not end within 2 s");
}

TEST_F(WindowX11, StartsThatFailReturnNoWindowAndLeaveTheProcessRunning) {
    kwo::log::set_sink([](kwo::log::Level, const char*, const std::string&) {});
    Host host;
    {
        // A window id nobody made.
        Opened o;
        const uint32_t bogus = xcb_generate_id(host.c);
        EditorWindowHandle h = EditorWindow::open_parented(bogus, {}, o.build());
        EXPECT_FALSE(h.window_id());
        EXPECT_FALSE(h.open());
        EXPECT_EQ(o.frames, 0);
        h.close();
    }
    {
        // The parent destroyed while the window starts.
        Opened o;
        Host other;
        o.on_build = [&] {
            xcb_destroy_window(other.c, other.parent);
            std::free(xcb_get_input_focus_reply(other.c, xcb_get_input_focus(other.c), nullptr));
        };
        EditorWindowHandle h = EditorWindow::open_parented(other.parent, {}, o.build());
        EXPECT_FALSE(h.window_id());
        EXPECT_EQ(o.frames, 0);
    }
    {
        // No X server at all.
        const std::string display = *SERVER->display();
        setenv("DISPLAY", ":32000", 1);
        Opened o;
        EditorWindowHandle h = EditorWindow::open_parented(host.parent, {}, o.build());
        setenv("DISPLAY", display.c_str(), 1);
        EXPECT_FALSE(h.window_id());
    }
    {
        // The build step refuses.
        EditorWindowHandle h = EditorWindow::open_parented(
            host.parent, {},
            [](Window&) -> kwo::Result<std::unique_ptr<Handler>> { return kwo::fail("no editor"); });
        EXPECT_FALSE(h.window_id());
    }
    kwo::log::set_sink(nullptr);
    // And a good start still works afterwards.
    Opened o;
    EditorWindowHandle h = EditorWindow::open_parented(host.parent, {}, o.build());
    ASSERT_TRUE(h.window_id());
    EXPECT_TRUE(o.wait_frames(1));
}

TEST_F(WindowX11, TheHostDestroyingItsWindowBetweenFramesEndsTheLoop) {
    Host host;
    Opened o;
    o.on_frame = [&](int n) {
        if (n != 2) return;
        xcb_destroy_window(host.c, host.parent);
        std::free(xcb_get_input_focus_reply(host.c, xcb_get_input_focus(host.c), nullptr));
    };
    EditorWindowHandle h = EditorWindow::open_parented(host.parent, {}, o.build());
    ASSERT_TRUE(h.window_id());
    EXPECT_TRUE(eventually([&] { return !h.open(); }));
    EXPECT_EQ(o.frames, 2);
    EXPECT_EQ(o.will_close, 1);
    h.close();
}

}  // namespace
