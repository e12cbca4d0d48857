// One headless editor::update showing the instrument's screen, with an
// unchanged framebuffer (goal 0.2 ms) and with a new one every frame (goal
// 0.4 ms: compared, converted and uploaded to the recording store).
#include <benchmark/benchmark.h>

#include <tuple>

#include "plugin/editor.h"
#include "plugin/tests/editor/fake_link.h"
#include "plugin/update.h"

namespace {

using namespace kwo_plugin;

struct NoHost : editor::ParamSetter {
    void begin(std::string_view) override {}
    void set_normalized(std::string_view, float) override {}
    void end(std::string_view) override {}
};

// An editor over a fake link with a running engine and a screen, built.
struct Rig {
    Rig() {
        update::STARTED.store(true);
        link->snap.status = kwo_engine::Running{};
        link->fb = std::vector<uint32_t>(76'800, 0x336699);
        editor::build(*ctx, state);
    }
    ~Rig() { hub->stop(); }
    std::shared_ptr<native_ui::ManualClock> clock = std::make_shared<native_ui::ManualClock>();
    std::shared_ptr<hub::Hub> hub = hub::Hub::create();
    std::shared_ptr<KwoParams> params = std::make_shared<KwoParams>(hub);
    std::shared_ptr<editor_test::FakeLink> link = std::make_shared<editor_test::FakeLink>();
    std::unique_ptr<ui::Context> ctx = ui::Context::headless(clock);
    editor::State state{link, params, clock};
};

void frames(benchmark::State& s, bool changing) {
    Rig rig;
    auto [clock, link, ctx, state] = std::tie(rig.clock, rig.link, rig.ctx, rig.state);
    NoHost setter;
    ui::RawInput input;
    input.pointer = ui::Vec2{100, 100};
    uint32_t n = 0;
    for (int i = 0; i < 3; ++i) ctx->run_frame(input, [&](ui::Ui& ui) { editor::update(ui, setter, state); });
    for (auto _ : s) {
        if (changing) (*link->fb)[n++ % 76'800] += 1;
        ctx->run_frame(input, [&](ui::Ui& ui) { editor::update(ui, setter, state); });
        clock->advance(std::chrono::milliseconds(15));
    }
    s.counters["uploads"] = double(ctx->recording()->total_uploads());
}

// The HD skin (or with `panel` the panel skin) on the instrument's screen
// with a new framebuffer every frame (two test patterns in turn), at a
// window of `w` × `h` pixels and the zoom that fits the canvas to it: the
// editor thread's CPU per frame, toolkit work through its draw data, no GL
// (goal 1 ms). The panel's textures are uploaded before timing.
void zoomed(benchmark::State& s, float w, float h, float zoom, bool panel = false) {
    update::STARTED.store(true);
    auto clock = std::make_shared<native_ui::ManualClock>();
    auto hub = hub::Hub::create();
    auto params = std::make_shared<KwoParams>(hub);
    if (panel) params->skin.set("lcd");
    params->editor_state.set_size(uint32_t(w), uint32_t(h));
    auto link = std::make_shared<editor_test::FakeLink>();
    link->snap.status = kwo_engine::Running{};
    std::vector<uint32_t> patterns[2] = {std::vector<uint32_t>(76'800), std::vector<uint32_t>(76'800)};
    for (uint32_t k = 0; k < 76'800; ++k) {
        patterns[0][k] = (k % 320) * 0x010203u;
        patterns[1][k] = (k / 320) * 0x030201u;
    }
    auto ctx = ui::Context::headless(clock);
    editor::State state(link, params, clock);
    editor::build(*ctx, state);
    NoHost setter;
    ui::RawInput input;
    input.physical_size = {w, h};
    input.pixels_per_point = zoom;
    input.pointer = ui::Vec2{320, 240};
    uint64_t n = 0;
    auto frame = [&] {
        link->fb = patterns[n++ & 1];
        ctx->run_frame(input, [&](ui::Ui& ui) { editor::update(ui, setter, state); });
        clock->advance(std::chrono::milliseconds(15));
    };
    for (int i = 0; i < 3; ++i) frame();
    for (auto _ : s) frame();
    s.counters["uploads"] = double(ctx->recording()->total_uploads());
    hub->stop();
}

void BM_EditorFramePanel1040(benchmark::State& s) { zoomed(s, 1040, 381, 2.0f / 3, true); }
void BM_EditorFramePanel2340(benchmark::State& s) { zoomed(s, 2340, 858, 1.5f, true); }
BENCHMARK(BM_EditorFramePanel1040)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditorFramePanel2340)->Unit(benchmark::kMicrosecond);

void BM_EditorFrameHd800(benchmark::State& s) { zoomed(s, 800, 600, 1.25f); }
void BM_EditorFrameHd1600(benchmark::State& s) { zoomed(s, 1600, 1200, 2.5f); }
BENCHMARK(BM_EditorFrameHd800)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditorFrameHd1600)->Unit(benchmark::kMicrosecond);

void BM_EditorFrameUnchanged(benchmark::State& s) { frames(s, false); }
void BM_EditorFrameChanged(benchmark::State& s) { frames(s, true); }
BENCHMARK(BM_EditorFrameUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditorFrameChanged)->Unit(benchmark::kMicrosecond);

// The setup window open over the instrument's screen with ANALOG CHANNELS
// open (goal 1.5 ms a frame).
void BM_EditorFrameSetupOpen(benchmark::State& s) {
    Rig rig;
    auto [clock, link, ctx, state] = std::tie(rig.clock, rig.link, rig.ctx, rig.state);
    link->snap.package = "/packages/Q-Forma NQ OS 2.0.zip";
    state.setup_open = true;
    NoHost setter;
    ui::RawInput input;
    input.physical_size = {800, 1200};
    input.pointer = ui::Vec2{700, 1100};
    auto frame = [&] {
        ctx->run_frame(input, [&](ui::Ui& ui) { editor::update(ui, setter, state); });
        clock->advance(std::chrono::milliseconds(15));
    };
    for (int i = 0; i < 3; ++i) frame();
    ctx->run_frame(input,
                   [&](ui::Ui& ui) { ui.set_temp(ui::combine(ui::ROOT_ID, "kwo_adc_section_open"), true); });
    for (int i = 0; i < 3; ++i) frame();
    for (auto _ : s) frame();
    s.counters["shapes"] = double(ctx->shapes().size());
}
BENCHMARK(BM_EditorFrameSetupOpen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
