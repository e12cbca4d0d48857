// Publishing the decoded current patch of the running test OS: every field
// of the patch looked up in the OS's descriptor table and read, then stored
// in the shared record, as the display publication does up to 60 times a
// second.
#include <benchmark/benchmark.h>

#include "engine/card_sync.h"
#include "testos_machine.h"

namespace {

void publish_synth(benchmark::State& state) {
    auto os = testos::boot_ready("nq", testos::Setup{.keep_audio = false});
    if (!os) {
        state.SkipWithError(os.error().display().c_str());
        return;
    }
    (*os)->run_for(testos::CYCLES_PER_SECOND / 10);
    kwo_engine::Shared shared(4096, 320 * 240);
    kwo_engine::worker::SynthSync sync;
    for (auto _ : state) {
        sync.last.reset();  // an unchanged patch would publish nothing
        benchmark::DoNotOptimize(sync.publish_synth((*os)->machine(), shared));
    }
    if (sync.generation == 0) state.SkipWithError("the test OS's patch was not recognised");
}
BENCHMARK(publish_synth)->Unit(benchmark::kMicrosecond);

}  // namespace
