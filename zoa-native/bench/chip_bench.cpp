// Whole-chip frame rates as a multiple of real time (44,100 frames a second):
// the lockstep path, the gate's own choice and the sequential run, for a
// dense program (both cores, every slot of 0..755 used, external RAM busy)
// and an empty one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "zoa-native/chip.h"

namespace {

using zoa_native::ChipBase;
using zoa_native::u32;

constexpr double REAL_TIME_FRAMES = 44100.0;

// Every slot 0..755 of both cores holds an operation without control flow;
// a quarter of core 1's slots drive the external-RAM pipeline.
void densePrograms(ChipBase& chip) {
    std::mt19937 rng(11);
    for (u32 core = 0; core < 2; ++core)
        for (u32 slot = 0; slot < 756; ++slot) {
            u32 w = rng() & 0x7FFFFF;
            if (((w >> 18) & 0x1F) == 13) w &= ~(0x1Fu << 18);
            if (w == 0) w = 1 << 18;
            if (core == 1 && rng() % 4 == 0) w |= (8u + rng() % 24) << 23;
            chip.writePMem32(static_cast<zoa_native::u16>(core * 1024 + slot), w);
        }
}

ChipBase* makeChip(const char* gate, bool dense) {
    if (gate)
        setenv("ZOA_NATIVE_GATE", gate, 1);
    else
        unsetenv("ZOA_NATIVE_GATE");
    ChipBase* chip = zoa_native_create(19, 1, 0);
    unsetenv("ZOA_NATIVE_GATE");
    chip->setExternalClock(true);
    if (dense) densePrograms(*chip);
    return chip;
}

void report(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / REAL_TIME_FRAMES, benchmark::Counter::kIsRate);
}

// Frames through the flat interface, as the board runs them.
void chipFrames(benchmark::State& state, const char* gate) {
    ChipBase* chip = makeChip(gate, state.range(0) != 0);
    for (auto _ : state) {
        zoa_native_run_program(chip, 768);
        zoa_native_sync(chip);
    }
    report(state);
    zoa_native_destroy(chip);
}

void BM_Lockstep(benchmark::State& s) { chipFrames(s, "lockstep"); }
void BM_Gate(benchmark::State& s) { chipFrames(s, nullptr); }

// The sequential run itself: with external-RAM traffic in flight the
// dispatcher keeps a dense frame off the compiled path, so it is timed directly.
void BM_Sequential(benchmark::State& state) {
    ChipBase* base = makeChip("lockstep", state.range(0) != 0);
    auto& chip = static_cast<zoa_native::Chip<19>&>(*base);
    for (auto _ : state) {
        chip.interpreter().normalizePipelineHeads();
        chip.interpreter().runSequential(768);
        chip.sync();
    }
    report(state);
    zoa_native_destroy(base);
}

BENCHMARK(BM_Lockstep)->ArgName("dense")->Arg(1)->Arg(0);
BENCHMARK(BM_Gate)->ArgName("dense")->Arg(1)->Arg(0);
BENCHMARK(BM_Sequential)->ArgName("dense")->Arg(1)->Arg(0);

}  // namespace
