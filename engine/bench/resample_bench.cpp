// The converters on the audio thread: each call is timed on its own, the
// worker's side (refilling or draining the port's rings) outside the timing.
// Counters: core_pct, the time spent per second of stereo audio as a
// percentage of one core; slowest_us, the longest single call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/audio_port.h"
#include "engine/engine.h"
#include "engine/resample.h"

namespace {

using namespace kwo_engine;
using Clock = std::chrono::steady_clock;

// Two tones of amplitude `a` (0 gives silence, as an idle instrument and a
// host without input give).
std::vector<StereoFrame> tone(size_t frames, double rate, double a) {
    std::vector<StereoFrame> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        out[n] = {static_cast<float>(a * std::sin(2.0 * 3.141592653589793 * 997.0 * t)),
                  static_cast<float>(a * std::sin(2.0 * 3.141592653589793 * 4'001.0 * t))};
    }
    return out;
}

struct Timing {
    double total = 0.0;
    double slowest = 0.0;

    template <class F>
    void time(benchmark::State& state, F&& call) {
        const auto start = Clock::now();
        call();
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(s);
        total += s;
        slowest = std::max(slowest, s);
    }

    void report(benchmark::State& state, double audio_seconds) {
        state.counters["core_pct"] = 100.0 * total / audio_seconds;
        state.counters["slowest_us"] = slowest * 1e6;
    }
};

// HostResampler::render of `block` host frames; args: block, host rate in Hz
// (the rate times 10 for 44,101.5), and 1 for silence instead of tones.
void render(benchmark::State& state) {
    const size_t block = static_cast<size_t>(state.range(0));
    const double rate = static_cast<double>(state.range(1)) / 10.0;
    const auto source = tone(44'100, 44'100.0, state.range(2) ? 0.0 : 0.5);
    auto ends = make_audio_port(source.size(), std::make_shared<Shared>(0, 0));
    auto host = HostResampler::create(block, rate);
    std::vector<StereoFrame> out(block);
    Timing timing;
    for (auto _ : state) {
        // The worker's part: keep the ring well filled.
        if (ends.output.free_space() > source.size() / 2) {
            ends.output.push_bulk(std::span(source).first(source.size() / 2));
        }
        timing.time(state, [&] { host->render(ends.port, out); });
        benchmark::DoNotOptimize(out.data());
    }
    if (host->missing != 0) state.SkipWithError("the port ran short");
    timing.report(state, static_cast<double>(host->rendered) / rate);
}

// InputResampler::push of `block` host frames; args as for render.
void push(benchmark::State& state) {
    const size_t block = static_cast<size_t>(state.range(0));
    const double rate = static_cast<double>(state.range(1)) / 10.0;
    const auto source = tone(static_cast<size_t>(rate), rate, state.range(2) ? 0.0 : 0.5);
    auto ends = make_audio_port(16'384, std::make_shared<Shared>(0, 0));
    auto in = InputResampler::create(block, rate);
    std::vector<StereoFrame> drained(16'384);
    size_t at = 0;
    uint64_t pushed = 0;
    Timing timing;
    for (auto _ : state) {
        if (at + block > source.size()) at = 0;
        const std::span<const StereoFrame> frames(source.data() + at, block);
        timing.time(state, [&] { in->push(ends.port, frames); });
        at += block;
        pushed += block;
        // The worker's part: take what arrived.
        ends.input.pop_bulk(drained);
    }
    timing.report(state, static_cast<double>(pushed) / rate);
}

// Both directions over the same cases: host blocks of 128 and 512 frames at
// 48 kHz (sounding and silent) and 512 at 44,101.5 Hz.
void cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"block", "rate_x10", "silent"})
        ->Args({128, 480'000, 0})
        ->Args({512, 480'000, 0})
        ->Args({512, 480'000, 1})
        ->Args({512, 441'015, 0})
        ->UseManualTime();
}
BENCHMARK(render)->Apply(cases);
BENCHMARK(push)->Apply(cases);

}  // namespace

BENCHMARK_MAIN();
