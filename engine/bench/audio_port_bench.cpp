// Cost of the audio port's pop_frames in 512-frame blocks, as a share of one
// core per second of stereo audio at 44,100 Hz, and the slowest single call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/audio_port.h"
#include "engine/engine.h"

namespace {

using namespace kwo_engine;

// range(0): frames the ring holds at each call; fewer than 512 runs the fades.
void BM_PopFrames512(benchmark::State& state) {
    constexpr size_t BLOCK = 512;
    const size_t supplied = static_cast<size_t>(state.range(0));
    auto shared = std::make_shared<Shared>(0, 0);
    auto p = make_audio_port(44'300, shared);
    std::vector<StereoFrame> source(BLOCK, StereoFrame{0.25f, -0.25f});
    std::vector<StereoFrame> out(BLOCK);
    double slowest_ns = 0, total_ns = 0;
    uint64_t blocks = 0;
    for (auto _ : state) {
        p.output.push_bulk(std::span(source).first(supplied));  // the worker's share, not timed
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(p.port.pop_frames(out));
        benchmark::ClobberMemory();
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(ns * 1e-9);
        slowest_ns = std::max(slowest_ns, ns);
        total_ns += ns;
        ++blocks;
    }
    state.SetItemsProcessed(static_cast<int64_t>(blocks * BLOCK));
    // One second of audio is 44,100 / 512 blocks.
    const double per_second_ns = total_ns / static_cast<double>(blocks) * 44'100.0 / BLOCK;
    state.counters["core_pct"] = per_second_ns / 1e9 * 100.0;
    state.counters["slowest_us"] = slowest_ns / 1'000.0;
}
BENCHMARK(BM_PopFrames512)->Arg(512)->Arg(256)->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
