// Frame-run speed of the ZOA interpreter: dense and sparse programs through
// the clock-by-clock run, with and without skipping, and the sequential run.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "zoa-native/image.h"
#include "zoa-native/zoa.h"

namespace {

using Chip = zoa::Interpreter<19>;

// A program without branches; `fill` percent of the slots hold an operation.
std::unique_ptr<Chip> makeChip(unsigned fill) {
    auto chip = std::make_unique<Chip>();
    chip->externalClock = 1;
    std::mt19937 rng(7);
    for (zoa::u32 p = 0; p < 2048; ++p) {
        if ((p & 0x3FF) >= 768 || rng() % 100 >= fill) continue;
        zoa::u32 w = rng() & 0x7FFFFF;
        if (((w >> 18) & 0x1F) == 13) w &= ~(0x1Fu << 18);  // no control operations
        chip->setWord(p, w);
    }
    return chip;
}

template <void (Chip::*Run)(zoa::u32)>
void frames(benchmark::State& state) {
    auto chip = makeChip(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        (chip.get()->*Run)(768);
        chip->sync();
    }
    state.SetItemsProcessed(state.iterations() * 768);
}

void BM_RunProgram(benchmark::State& s) { frames<&Chip::runProgram>(s); }
void BM_RunProgramStepped(benchmark::State& s) { frames<&Chip::runProgramStepped>(s); }
void BM_RunSequential(benchmark::State& s) { frames<&Chip::runSequential>(s); }
BENCHMARK(BM_RunProgram)->Arg(100)->Arg(10);
BENCHMARK(BM_RunProgramStepped)->Arg(100)->Arg(10);
BENCHMARK(BM_RunSequential)->Arg(100);

void BM_ImageExport(benchmark::State& state) {
    auto chip = makeChip(50);
    std::vector<zoa::u8> bytes;
    for (auto _ : state) benchmark::DoNotOptimize(zoa::StateImage<19>::write(*chip, bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ImageExport);

}  // namespace

BENCHMARK_MAIN();
