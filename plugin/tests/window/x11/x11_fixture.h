#pragma once
// The window tests' X server (one Xvfb per test program, started before the
// first test) and a host's side of it: a connection of the test's own with a
// top-level parent window, and what the host can ask the server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "plugin/tests/support/xvfb.h"
#include "plugin/window.h"

namespace x11_test {

using kwo_plugin::window::Size;
using namespace std::chrono_literals;

extern kwo_test::Xvfb* SERVER;

// Whether `done` holds within `timeout`, asked every 10 ms: long enough that
// only a `done` that never comes runs out, however busy the machine is.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ServerTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!SERVER || !SERVER->display()) GTEST_FAIL() << "Xvfb did not start";
    }
};

struct Host {
    xcb_connection_t* c = nullptr;
    xcb_window_t parent = 0;

    // The parent at (x, y) of the screen: windows on top of it would show
    // in its pixels.
    explicit Host(Size size = {1600, 1200}, int16_t x = 64, int16_t y = 64) {
        c = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        parent = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, parent, screen->root, x, y, uint16_t(size.width),
                          uint16_t(size.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0,
                          nullptr);
        xcb_map_window(c, parent);
        xcb_flush(c);
    }
    ~Host() { xcb_disconnect(c); }
    // A round trip: the server has done every request before it.
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    std::optional<Size> geometry(uint32_t window) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        if (!g) return std::nullopt;
        const Size size{g->width, g->height};
        std::free(g);
        return size;
    }
    std::optional<uint32_t> parent_of(uint32_t window) {
        xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!t) return std::nullopt;
        const uint32_t p = t->parent;
        std::free(t);
        return p;
    }
    // Whether `window` goes (the server destroys it once its connection
    // closed).
    bool gone_soon(uint32_t window) {
        return eventually([&] { return !geometry(window); });
    }
    // The pixel at (x, y) of `window` as 0xRRGGBB (a 24-bit TrueColor
    // screen), none when it cannot be read.
    std::optional<uint32_t> pixel(uint32_t window, int16_t x, int16_t y) {
        xcb_get_image_reply_t* r = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, x, y, 1, 1, 0xFFFFFFFF), nullptr);
        if (!r) return std::nullopt;
        uint32_t v = 0;
        if (xcb_get_image_data_length(r) >= 4) std::memcpy(&v, xcb_get_image_data(r), 4);
        std::free(r);
        return v & 0xFFFFFF;
    }
};

}  // namespace x11_test
