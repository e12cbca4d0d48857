// The editor's real window under an Xvfb of the benchmark's own (Mesa's
// llvmpipe), with the editor tests' scripted Hub: the HD skin on the
// instrument's screen with a new framebuffer every frame, at 800 × 600 and
// 1600 × 1200. Reported: the process's CPU time per frame over three seconds
// (the window thread and the GL driver's threads; the idle benchmark thread
// adds nothing), and the frames drawn per second. Also the opening of the
// window: from open_parented to the handle's return.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "plugin/editor/editor_window.h"
#include "plugin/tests/editor/fake_link.h"
#include "plugin/tests/support/xvfb.h"
#include "plugin/update.h"

namespace {

using namespace kwo_plugin;
using Clock = std::chrono::steady_clock;

struct NoHost : editor::ParamSetter {
    void begin(std::string_view) override {}
    void set_normalized(std::string_view, float) override {}
    void end(std::string_view) override {}
};

// The scripted Hub with two test patterns in turn, one per frame; counts
// the frames by their framebuffer calls.
struct PatternLink : editor_test::FakeLink {
    std::vector<uint32_t> patterns[2] = {std::vector<uint32_t>(76'800), std::vector<uint32_t>(76'800)};
    std::atomic<uint64_t> frames{0};
    PatternLink() {
        snap.status = kwo_engine::Running{};
        for (uint32_t k = 0; k < 76'800; ++k) {
            patterns[0][k] = (k % 320) * 0x010203u;
            patterns[1][k] = (k / 320) * 0x030201u;
        }
    }
    std::optional<std::vector<uint32_t>> framebuffer() override { return patterns[frames++ & 1]; }
};

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Parent {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t window = 0;
    Parent(uint16_t w, uint16_t h) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(c, window);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~Parent() { xcb_disconnect(c); }
};

void window_frames(benchmark::State& s, uint32_t w, uint32_t h) {
    kwo_test::Xvfb server;
    if (!server.display()) {
        s.SkipWithError("Xvfb did not start");
        return;
    }
    // A settings folder of the benchmark's own, left behind in the
    // temporary folder.
    std::string data = (std::filesystem::temp_directory_path() / "kwo-window-bench-XXXXXX").string();
    if (!mkdtemp(data.data())) {
        s.SkipWithError("no temporary folder");
        return;
    }
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    unsetenv("KWO_PACKAGE");
    update::STARTED.store(true);
    auto hub = hub::Hub::create();
    auto params = std::make_shared<KwoParams>(hub);
    params->editor_state.set_size(w, h);
    auto link = std::make_shared<PatternLink>();
    auto clock = native_ui::steady_clock();
    auto shared = std::make_shared<framework::SharedState>(link, params, clock);
    framework::ToolkitEditor editor(shared, params);
    Parent parent{uint16_t(w), uint16_t(h)};
    double open_ms = 0, per_frame_ms = 0, frames_per_s = 0;
    for (auto _ : s) {
        const auto t0 = Clock::now();
        auto window = editor.open(parent.window, {std::make_shared<NoHost>(), {}});
        open_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!window->opened()) {
            s.SkipWithError("the window did not open");
            break;
        }
        // The fonts are baked and the first frames drawn.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpu0 = cpu_seconds();
        const uint64_t f0 = link->frames;
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double cpu = cpu_seconds() - cpu0;
        const uint64_t frames = link->frames - f0;
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        per_frame_ms = frames ? cpu * 1000 / double(frames) : 0;
        frames_per_s = double(frames) / wall;
        window.reset();
    }
    s.counters["open_ms"] = open_ms;
    s.counters["cpu_ms_per_frame"] = per_frame_ms;
    s.counters["frames_per_s"] = frames_per_s;
    hub->stop();
    std::filesystem::remove_all(data);
}

void BM_EditorWindowHd800(benchmark::State& s) { window_frames(s, 800, 600); }
void BM_EditorWindowHd1600(benchmark::State& s) { window_frames(s, 1600, 1200); }
BENCHMARK(BM_EditorWindowHd800)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorWindowHd1600)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
