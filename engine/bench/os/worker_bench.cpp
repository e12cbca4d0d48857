// The engine worker on the test OS.
//
// BM_WorkerFourNotes: a whole engine (nq, loaded from a snapshot it booted
// itself) with four notes sounding, its output drained as fast as it comes;
// each iteration takes one emulated second. Counters: emulated_per_wall (the
// speed, goal at least 5) and outside_us_per_chunk (the worker's own time
// per chunk of 200,000 cycles outside the machine's run).
// BM_PublishDisplay: one display publication (the synth state read, the
// frame converted) on a booted machine; goal at most 0.2 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "engine/worker.h"
#include "os_fixture.h"

namespace {

using namespace engine_os;
using Clock = std::chrono::steady_clock;

void BM_WorkerFourNotes(benchmark::State& state) {
    if (!testos::have_package("nq")) {
        state.SkipWithError("the standard packages were not built");
        return;
    }
    testos::TempDir dir;
    auto config = config_for(testos::package_zip("nq"), dir.path());
    config.fill = 8192;
    auto h = kwo_engine::Engine::start(config);
    if (!h || !std::holds_alternative<kwo_engine::Running>(wait_started(*h))) {
        state.SkipWithError("the engine did not start");
        return;
    }
    auto port = h->take_audio_port();
    while (!port->is_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (uint8_t n : {45, 57, 69, 81}) {
        const uint8_t on[] = {0x90, n, 0x64};
        port->send_midi(port->popped() + 1, on);
    }
    std::vector<kwo_engine::StereoFrame> block(512);
    auto drain = [&](uint64_t frames) {
        for (uint64_t done = 0; done < frames;) {
            const uint64_t ready = h->stats().frames_produced - port->popped();
            if (ready < block.size()) {
                std::this_thread::yield();
                continue;
            }
            done += port->pop_frames(block);
        }
    };
    drain(kwo_engine::ENGINE_RATE / 10);

    double wall = 0;
    uint64_t emulated_frames = 0;
    const auto before = h->stats();
    for (auto _ : state) {
        const auto start = Clock::now();
        drain(kwo_engine::ENGINE_RATE);
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        emulated_frames += kwo_engine::ENGINE_RATE;
    }
    const auto after = h->stats();
    const double chunks = double(after.cycles - before.cycles) / double(config.chunk_cycles);
    const double busy = double(after.busy_ns - before.busy_ns) * 1e-9;
    state.counters["emulated_per_wall"] =
        wall > 0 ? double(emulated_frames) / kwo_engine::ENGINE_RATE / wall : 0;
    state.counters["outside_us_per_chunk"] = chunks > 0 ? (wall - busy) / chunks * 1e6 : 0;
    state.counters["underruns"] = double(after.underruns - before.underruns);
}
BENCHMARK(BM_WorkerFourNotes)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_PublishDisplay(benchmark::State& state) {
    auto t = testos::boot_ready("nq", testos::Setup{.keep_audio = false});
    if (!t) {
        state.SkipWithError(t.error().display().c_str());
        return;
    }
    kwo_engine::Shared shared(4096, 320 * 240);
    shared.framebuffer_enabled = true;
    kwo_engine::worker::SynthSync synth;
    const kwo_engine::worker::Display display;
    std::optional<kwo_engine::worker::Instant> last;
    for (auto _ : state) {
        last.reset();
        kwo_engine::worker::publish_display((*t)->machine(), shared, display, synth, last, Clock::now());
    }
    benchmark::DoNotOptimize(shared.framebuffer.data());
}
BENCHMARK(BM_PublishDisplay)->Unit(benchmark::kMicrosecond);

// The frame's conversion alone.
void BM_ConvertDisplay(benchmark::State& state) {
    auto t = testos::boot_ready("nq", testos::Setup{.keep_audio = false});
    if (!t) {
        state.SkipWithError(t.error().display().c_str());
        return;
    }
    std::vector<uint32_t> frame;
    for (auto _ : state) {
        kwo_engine::worker::convert_display((*t)->machine(), kwo_engine::worker::Display{}, frame);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_ConvertDisplay)->Unit(benchmark::kMicrosecond);

}  // namespace
