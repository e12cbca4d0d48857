/*
 * Times two package operations: inflating a disk file and SHA-256 hashing. The disk file is built
 * in memory before the timed loop, so neither its compression nor disk access counts in the
 * result.
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "qforma-pkg/package.h"

namespace {

// A disk file around a 32,768,000-byte image that compresses like a mostly
// empty FAT volume.
std::vector<uint8_t> disk_file() {
    std::vector<uint8_t> logical(32'768'000, 0);
    // Only the first eighth, 4,096,000 bytes, gets a pattern; at i = 200 it stores the low byte of
    // 26200 ^ 1, which is 89.
    for (std::size_t i = 0; i < logical.size() / 8; ++i)
        logical[i] = static_cast<uint8_t>(i * 131 ^ (i >> 7));
    uLongf len = compressBound(logical.size());
    std::vector<uint8_t> out(28 + len);
    compress2(out.data() + 28, &len, logical.data(), logical.size(), 6);
    // compress2 has replaced the worst-case bound in len with the real stream length.
    out.resize(28 + len);
    const uint8_t head[12] = {0, 0, 0, 0x10, 'S', 'Y', 'S', 'A', '1', ' ', ' ', ' '};
    std::copy(head, head + 12, out.begin());
    for (int k = 0; k < 4; ++k) {
        // Both lengths are stored big-endian: 32,768,000 becomes 01 F4 00 00.
        out[20 + k] = static_cast<uint8_t>(logical.size() >> (24 - 8 * k));
        out[24 + k] = static_cast<uint8_t>(len >> (24 - 8 * k));
    }
    return out;
}

void BM_InflateSysa32MB(benchmark::State& state) {
    const auto disk = disk_file();
    for (auto _ : state) {
        auto img = qforma_pkg::inflate_sysa(disk);
        if (!img) state.SkipWithError(img.error().display().c_str());
        benchmark::DoNotOptimize(img->data());
    }
    // Throughput counts inflated bytes, not compressed ones.
    state.SetBytesProcessed(int64_t(state.iterations()) * 32'768'000);
}
BENCHMARK(BM_InflateSysa32MB)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
    std::vector<uint8_t> data(8 << 20, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(qforma_pkg::sha256_hex(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
