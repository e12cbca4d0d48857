// Host time of an idle-heavy guest program with idle skipping on and off: the
// guest idle_loops in its flag mode polls an SDRAM flag that only the
// level-13 periodic interrupt (every 20,000 cycles) sets, so nearly all its
// time is spent waiting. Counters: emulated steps, steps actually
// interpreted, and iterations skipped.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "machine/machine.h"

namespace {

constexpr uint64_t CHUNK = 1'000'000;     // cycles per run, as the engine drives it
constexpr uint64_t SPAN = 24'000'000;     // 0.1 s of emulated time
constexpr uint32_t FLAG_POLL_MODE = 1;

#ifdef KWO_MACHINE_GUEST_DIR
std::vector<uint8_t> image() {
    std::ifstream in(std::string(KWO_MACHINE_GUEST_DIR) + "/idle_loops.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
#endif

void BM_IdleHeavyGuest(benchmark::State& state) {
#ifndef KWO_MACHINE_GUEST_DIR
    state.SkipWithError("no SH-4 cross toolchain: the guest image was not built");
    return;
#else
    const std::vector<uint8_t> flash = image();
    const bool skip = state.range(0) != 0;
    uint64_t steps = 0, interpreted = 0, skipped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        machine::Machine m(flash, machine::Model::Base, std::nullopt);
        m.board.trace_io = false;
        m.board.audio_enabled = false;
        m.board.write32(0x0C000200, FLAG_POLL_MODE);
        m.board.irl_sources.push_back({13, 20000, 0});
        m.idle_skip = skip;
        state.ResumeTiming();
        for (uint64_t t = CHUNK; t <= SPAN; t += CHUNK) m.run_cycles(t);
        steps += m.instructions;
        // Each step of the poll loop takes one cycle, so skipped cycles are skipped steps.
        interpreted += m.instructions - m.skipped_cycles;
        skipped += m.detector.iterations_skipped;
        benchmark::DoNotOptimize(m.cpu.r[0]);
    }
    const double n = double(state.iterations());
    state.counters["steps"] = double(steps) / n;
    state.counters["interpreted"] = double(interpreted) / n;
    state.counters["iterations_skipped"] = double(skipped) / n;
#endif
}
BENCHMARK(BM_IdleHeavyGuest)->Arg(0)->Arg(1)->ArgName("idle_skip")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
