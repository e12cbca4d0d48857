// Saving and restoring an NQ-sized machine: the payload capture that the host's
// state save starts with, snapshot files, and state deltas against a base that
// differs in about a hundred pages. The engine's deadline for capture plus
// delta encoding is 1.5 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "machine/machine.h"

namespace {

using machine::Machine;
using Bytes = std::vector<uint8_t>;

// An NQ machine whose memories hold something like a running OS: half of the
// SDRAM and a quarter of the area-2 RAM in use, text-like (compressible) data.
std::unique_ptr<Machine> busy_machine() {
    auto m = std::make_unique<Machine>(Bytes(1 << 20, 0xFF), machine::Model::Nq, std::nullopt);
    m->board.trace_io = false;
    std::mt19937 rng(7);
    for (size_t i = 0; i < m->board.sdram.size() / 2; ++i) m->board.sdram[i] = uint8_t("etaoin shrdlu"[rng() % 13]);
    for (size_t i = 0; i < m->board.area2_ram.size() / 4; ++i) m->board.area2_ram[i] = uint8_t(rng() >> 5);
    return m;
}

// Changes about a hundred scattered SDRAM pages.
void change_pages(Machine& m, unsigned pages) {
    std::mt19937 rng(11);
    for (unsigned k = 0; k < pages; ++k) {
        const size_t page = rng() % (m.board.sdram.size() / 4096);
        for (unsigned i = 0; i < 64; ++i) m.board.sdram[page * 4096 + rng() % 4096] ^= 0x5A;
    }
}

std::string temp_file() { return "/tmp/kwo_snapshot_bench_" + std::to_string(::getpid()) + ".snap"; }

void BM_PayloadCapture(benchmark::State& state) {
    auto m = busy_machine();
    const bool reuse = state.range(0) != 0;
    Bytes buffer;
    for (auto _ : state) {
        if (!reuse) {
            buffer = Bytes();
            buffer.reserve(m->payload_len());
        }
        m->payload_into(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["MiB"] = double(buffer.size()) / (1 << 20);
}
BENCHMARK(BM_PayloadCapture)->Arg(0)->Arg(1)->ArgName("reused_buffer")->Unit(benchmark::kMillisecond);

void BM_SnapshotSave(benchmark::State& state) {
    auto m = busy_machine();
    const std::string path = temp_file();
    for (auto _ : state)
        if (!m->save_state(path)) state.SkipWithError("save_state failed");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) {
        std::fseek(f, 0, SEEK_END);
        state.counters["file_MiB"] = double(std::ftell(f)) / (1 << 20);
        std::fclose(f);
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_SnapshotSave)->Unit(benchmark::kMillisecond);

void BM_SnapshotLoad(benchmark::State& state) {
    const std::string path = temp_file();
    if (!busy_machine()->save_state(path)) return state.SkipWithError("save_state failed");
    for (auto _ : state) {
        auto m = Machine::load_state(path);
        if (!m) state.SkipWithError("load_state failed");
        benchmark::DoNotOptimize(m);
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_SnapshotLoad)->Unit(benchmark::kMillisecond);

struct DeltaInputs {
    Bytes base, next, delta;
    uint32_t base_crc = 0;
    std::string tag = std::string(64, 'a');
};

DeltaInputs delta_inputs() {
    DeltaInputs d;
    auto m = busy_machine();
    m->payload_into(d.base);
    change_pages(*m, 100);
    m->payload_into(d.next);
    d.base_crc = machine::delta::checksum(d.base);
    d.delta = machine::delta::encode_delta_with_base_crc(d.base, d.base_crc, d.next, d.tag);
    return d;
}

void BM_DeltaEncode(benchmark::State& state) {
    const DeltaInputs d = delta_inputs();
    for (auto _ : state) {
        auto out = machine::delta::encode_delta_with_base_crc(d.base, d.base_crc, d.next, d.tag);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["delta_KiB"] = double(d.delta.size()) / 1024;
}
BENCHMARK(BM_DeltaEncode)->Unit(benchmark::kMillisecond);

// The payload rebuilt from the delta, then the machine decoded from it.
void BM_DeltaApply(benchmark::State& state) {
    const DeltaInputs d = delta_inputs();
    const bool machine = state.range(0) != 0;
    for (auto _ : state) {
        if (machine) {
            auto m = Machine::from_delta(d.base, d.delta, d.tag);
            if (!m) state.SkipWithError("from_delta failed");
            benchmark::DoNotOptimize(m);
        } else {
            auto p = machine::delta::apply(d.base, d.delta, d.tag);
            if (!p) state.SkipWithError("apply failed");
            benchmark::DoNotOptimize(p);
        }
    }
}
BENCHMARK(BM_DeltaApply)->Arg(0)->Arg(1)->ArgName("into_machine")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
