// The panel skin's pictures, rendered afresh each iteration: the chassis at
// scale 1 (goal 150 ms) and 2 (goal 500 ms), the key-cap sheet at either
// scale (goal 50 ms).
#include <benchmark/benchmark.h>

#include "plugin/skin/nq_caps.h"
#include "plugin/skin/nq_chassis.h"

namespace {

using namespace kwo_plugin::skin;

void chassis_render(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(nq_chassis::render(uint32_t(s.range(0))));
}
void cap_sheet(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(nq_caps::render_sheet(uint32_t(s.range(0))));
}

BENCHMARK(chassis_render)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(cap_sheet)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
