// The engine's benchmarks on the test OS (build/bench/engine_os_bench): every
// file in this folder adds its own.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
