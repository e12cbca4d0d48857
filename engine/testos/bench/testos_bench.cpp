// Emulated seconds per wall second of the NQ test OS from its standard
// package, prepared as the engine prepares it with idle skipping on: idle
// after boot, and with four notes sounding. Each iteration runs one emulated
// second; the counter "emulated_per_wall" is the speed.
#include <benchmark/benchmark.h>

#include <chrono>

#include "testos_machine.h"

namespace {

void run_seconds(benchmark::State& state, bool notes) {
    auto t = testos::boot_ready("nq", testos::Setup{.keep_audio = false});
    if (!t) {
        state.SkipWithError(t.error().display().c_str());
        return;
    }
    testos::TestOs& os = **t;
    if (notes) {
        for (uint8_t n : {45, 57, 69, 81}) os.midi_at(os.cycles(), {0x90, n, 0x64});
        os.run_for(testos::CYCLES_PER_SECOND / 10);
    }
    double emulated = 0, wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        os.run_for(testos::CYCLES_PER_SECOND);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        emulated += 1.0;
    }
    state.counters["emulated_per_wall"] = wall > 0 ? emulated / wall : 0;
}

void BM_TestOsIdle(benchmark::State& state) { run_seconds(state, false); }
void BM_TestOsFourNotes(benchmark::State& state) { run_seconds(state, true); }
BENCHMARK(BM_TestOsIdle)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_TestOsFourNotes)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
