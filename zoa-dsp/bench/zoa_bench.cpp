// Frames per second of the portable ZOA engine, as a multiple of the
// instrument's 44,100 frames per second; with the native chip configured, its
// figures on the same programs beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "zoa-dsp/zoa.h"
#if ZOA_BENCH_NATIVE
#include "zoa-native/lib.h"
#endif

namespace {

using zoa_dsp::zoa::Zoa;

template <class E>
void write_word(E& z, uint32_t core, uint32_t slot, uint32_t w) {
    for (uint32_t k = 0; k < 4; ++k)
        z.host_write(core * 0x1000 + slot * 4 + k, static_cast<uint8_t>(w >> (8 * k)));
}

// Every slot 0-767 of both cores holds an instruction; core 1 keeps the
// external-RAM pipeline busy with a request every six slots.
template <class E>
void write_dense(E& z, bool mac_only) {
    std::mt19937 rng(12345);
    for (uint32_t core = 0; core < 2; ++core) {
        for (uint32_t slot = 0; slot < 768; ++slot) {
            uint32_t w = static_cast<uint32_t>(rng()) & 0x007FFFFF;
            uint32_t opcode = (w >> 18) & 0x1F;
            if (opcode == 13) w ^= 1u << 18;                 // keep control words out: no jumps
            if (mac_only) w &= ~(0x1Fu << 18) | (1u << 18);  // opcodes 0 and 1 only
            if (w == 0) w = 1u << 10;
            if (core == 1) {
                const uint32_t phase = slot % 6;
                const uint32_t ctl = phase == 0   ? (slot % 12 == 0 ? 0x08 : 0x10)
                                     : phase <= 4 ? (slot * 7) & 0x07
                                                  : 0;
                w |= ctl << 23;
            }
            write_word(z, core, slot, w);
        }
    }
    // wl and rl traffic: a few control words on core 1
    for (uint32_t slot = 3; slot < 768; slot += 48) write_word(z, 1, slot, (13u << 18) | (0xCBu << 10));
    for (uint32_t slot = 27; slot < 768; slot += 48) write_word(z, 1, slot, (13u << 18) | (0xCCu << 10));
}

std::unique_ptr<Zoa> dense(bool mac_only = false) {
    auto z = Zoa::create();
    write_dense(*z, mac_only);
    z->external_clock = true;
    return z;
}

void rates(benchmark::State& state) {
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 44100.0, benchmark::Counter::kIsRate);
}

void run(benchmark::State& state, std::unique_ptr<Zoa> z) {
    for (auto _ : state) {
        z->run_program();
        z->sync();
        z->dint_log.clear();
    }
    rates(state);
}

void BM_DenseProgram(benchmark::State& state) { run(state, dense()); }

// The same with multiply-accumulates only, as most of a real program is.
void BM_DenseMacProgram(benchmark::State& state) { run(state, dense(true)); }

void BM_EmptyProgram(benchmark::State& state) {
    auto z = Zoa::create();
    z->external_clock = true;
    run(state, std::move(z));
}

void BM_InhibitedProgram(benchmark::State& state) {
    auto z = dense();
    z->host_write(0x2005, 0x60);
    run(state, std::move(z));
}

// One engine switch's worth of state traffic: export, then import into a record.
void BM_ImageRoundTrip(benchmark::State& state) {
    auto z = dense();
    for (int f = 0; f < 4; ++f) {
        z->run_program();
        z->sync();
    }
    auto target = Zoa::create();
    for (auto _ : state) {
        auto image = z->export_image();
        auto r = target->import_image(image);
        benchmark::DoNotOptimize(r);
    }
}

#if ZOA_BENCH_NATIVE
// The native chip on the same programs, driven as the DSP device drives it.
// gate: 1 lets it compile stable programs into kernels, 0 keeps it interpreting.
void run_native(benchmark::State& state, bool dense_program, bool mac_only) {
    auto z = zoa_native::NativeZoa::create(19, static_cast<int>(state.range(0)), 0);
    if (!z) {
        state.SkipWithError(z.error().debug().c_str());
        return;
    }
    if (dense_program) write_dense(*z, mac_only);
    z->set_external_clock(true);
    for (auto _ : state) {
        z->run_program(768);
        z->sync();
        benchmark::DoNotOptimize(z->drain_dint_edges());
    }
    rates(state);
    // share of the frames a compiled kernel ran
    const auto stats = z->statistics();
    state.counters["kernel_share"] =
        static_cast<double>(stats[1]) / static_cast<double>(std::max<uint64_t>(1, stats[0] + stats[1]));
}

void BM_NativeDenseProgram(benchmark::State& state) { run_native(state, true, false); }
void BM_NativeDenseMacProgram(benchmark::State& state) { run_native(state, true, true); }
void BM_NativeEmptyProgram(benchmark::State& state) { run_native(state, false, false); }

BENCHMARK(BM_NativeDenseProgram)->ArgName("gate")->Arg(0)->Arg(1);
BENCHMARK(BM_NativeDenseMacProgram)->ArgName("gate")->Arg(0)->Arg(1);
BENCHMARK(BM_NativeEmptyProgram)->ArgName("gate")->Arg(0)->Arg(1);
#endif

BENCHMARK(BM_DenseProgram);
BENCHMARK(BM_DenseMacProgram);
BENCHMARK(BM_EmptyProgram);
BENCHMARK(BM_InhibitedProgram);
BENCHMARK(BM_ImageRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
