// Cost of one publication cycle's reads: the synth state with its parameter
// image, and the catalog.
#include <benchmark/benchmark.h>

#include "../tests/fixture.h"
#include "engine/catalog.h"
#include "engine/synth_state.h"
#include "engine/sysex_outbox.h"

namespace {

using namespace kwo_engine;

// The machine is set up once outside the loop, so only the read is timed, each time from the same
// machine.
void BM_ReadSynthState(benchmark::State& state) {
    auto m = testing::running_machine();
    for (auto _ : state) benchmark::DoNotOptimize(SynthState::read_from_machine(m));
}
BENCHMARK(BM_ReadSynthState)->Unit(benchmark::kMicrosecond);

// The image read by itself, to set against BM_ReadSynthState.
void BM_ReadImageOnly(benchmark::State& state) {
    auto m = testing::running_machine();
    for (auto _ : state) benchmark::DoNotOptimize(SysexImage::read(m.area2_ram()));
}
BENCHMARK(BM_ReadImageOnly)->Unit(benchmark::kMicrosecond);

void BM_ReadCatalog(benchmark::State& state) {
    auto m = testing::running_machine();
    // Gives every user slot a name, so the catalog read has a full set of names to go through.
    for (int s = 0; s < USER_SLOTS; ++s)
        testing::set_name_at(m.ram, USER_PATCHES_OFFSET + PATCH_RECORD_SIZE * s, "Patch");
    for (auto _ : state) benchmark::DoNotOptimize(read_catalog(m));
}
BENCHMARK(BM_ReadCatalog)->Unit(benchmark::kMicrosecond);

void BM_ParseCardStream(benchmark::State& state) {
    Bytes stream;
    for (int i = 0; i < CARD_NAME_SLOTS; ++i) {
        // One answer per card name slot, each with a 12-byte name, joined so that the parser gets
        // them all in a single push.
        Bytes answer = dt1(1, name_slot_address(1, i), Bytes(12, 'A'));
        stream.insert(stream.end(), answer.begin(), answer.end());
    }
    for (auto _ : state) {
        // A new parser for each pass, so nothing carries over from the one before; its
        // construction is part of the measured time.
        SysexParser p;
        benchmark::DoNotOptimize(p.push(stream));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseCardStream);

}  // namespace

BENCHMARK_MAIN();
