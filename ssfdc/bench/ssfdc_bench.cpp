/*
 * Measures the throughput of the ECC over one 256-byte block and of formatting a whole logical
 * image. Inputs are built before the timed loops, so only the library calls are timed.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "ssfdc/ssfdc.h"

namespace {

void BM_Ecc256(benchmark::State& state) {
    std::vector<uint8_t> d(256);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 31 + 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ssfdc::ecc256(std::span<const uint8_t, 256>(d.data(), 256)));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 256);
}
BENCHMARK(BM_Ecc256);

// The engine's cold-boot formatting of the smaller card.
void BM_Format32MB(benchmark::State& state) {
    // The size equals 2 * 1000 * 32 * 512, a known geometry, so the optional holds a value.
    const ssfdc::Geometry g = *ssfdc::Geometry::for_logical_size(32'768'000);
    std::vector<uint8_t> logical(g.logical_size());
    for (std::size_t i = 0; i < logical.size(); ++i) logical[i] = static_cast<uint8_t>(i ^ (i >> 9));
    for (auto _ : state) {
        auto raw = ssfdc::format(logical, g, {1, 1});
        benchmark::DoNotOptimize(raw->data());
    }
    // Counts logical bytes, not the larger raw image.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(logical.size()));
}
BENCHMARK(BM_Format32MB)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
