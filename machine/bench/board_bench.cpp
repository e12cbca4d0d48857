// Emulated SH-4 instructions per second of a busy loop (a RAM load, an add, a
// RAM store, a decrement, a branch with its delay slot) running from SDRAM:
// on the board with lazy device time, and on a bare flat-RAM bus. The board
// figures leave the audio frames out (they run the DSP, which is not the
// board's cost) except in BM_BoardBusyLoopWithAudio.
#include <benchmark/benchmark.h>

#include <chrono>

#include "machine/machine.h"
#include "sh4/test_bus.h"

namespace {

constexpr uint16_t LOOP[] = {
    0x6212,  // mov.l @r1, r2
    0x7201,  // add   #1, r2
    0x2122,  // mov.l r2, @r1
    0x73FF,  // add   #-1, r3
    0xAFFA,  // bra   loop
    0x0009,  // nop
};
constexpr uint32_t CODE = 0x8C000000;
constexpr uint32_t DATA = 0x8C080000;
constexpr uint64_t CHUNK = 1'000'000;  // cycles per run, as the engine drives it

machine::Machine board_machine(bool audio = false) {
    machine::Machine m(std::vector<uint8_t>(0x10000, 0xFF), machine::Model::Base, std::nullopt);
    m.board.trace_io = false;
    m.board.audio_enabled = audio;
    for (size_t i = 0; i < std::size(LOOP); ++i) m.board.write16((CODE & 0x1FFFFFFF) + 2 * i, LOOP[i]);
    m.cpu.pc = CODE;
    m.cpu.r[1] = DATA;
    return m;
}

struct Bare {
    sh4::RamBus bus{1u << 20};
    sh4::Cpu cpu;
    Bare() {
        bus.put_code(CODE, {LOOP[0], LOOP[1], LOOP[2], LOOP[3], LOOP[4], LOOP[5]});
        cpu.pc = CODE;
        cpu.r[1] = DATA;
    }
    // Compiled the way the board's run loop is: the step inlined whole.
    [[gnu::flatten]] void run(uint64_t steps) {
        for (uint64_t i = 0; i < steps; ++i) sh4::step(cpu, bus);
    }
};

void BM_BoardBusyLoop(benchmark::State& state) {
    machine::Machine m = board_machine();
    for (auto _ : state) m.run_cycles(m.cycles + CHUNK);
    state.counters["instructions/s"] =
        benchmark::Counter(double(m.cpu.instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BoardBusyLoop)->Unit(benchmark::kMillisecond);

void BM_BoardBusyLoopWithAudio(benchmark::State& state) {
    machine::Machine m = board_machine(true);
    for (auto _ : state) m.run_cycles(m.cycles + CHUNK);
    state.counters["instructions/s"] =
        benchmark::Counter(double(m.cpu.instructions), benchmark::Counter::kIsRate);
    state.counters["frames"] = double(m.board.dsp.frames);
}
BENCHMARK(BM_BoardBusyLoopWithAudio)->Unit(benchmark::kMillisecond);

void BM_BareBusyLoop(benchmark::State& state) {
    Bare b;
    for (auto _ : state) b.run(CHUNK * 5 / 6);  // the same instructions as one board chunk
    state.counters["instructions/s"] =
        benchmark::Counter(double(b.cpu.instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareBusyLoop)->Unit(benchmark::kMillisecond);

// Both in one run, interleaved, with the board's cost over the bare bus.
void BM_BoardOverBare(benchmark::State& state) {
    machine::Machine m = board_machine();
    Bare b;
    using Clock = std::chrono::steady_clock;
    Clock::duration board_time{}, bare_time{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        m.run_cycles(m.cycles + CHUNK);
        auto t1 = Clock::now();
        b.run(CHUNK * 5 / 6);
        auto t2 = Clock::now();
        board_time += t1 - t0;
        bare_time += t2 - t1;
    }
    const double board_ips = double(m.cpu.instructions) / std::chrono::duration<double>(board_time).count();
    const double bare_ips = double(b.cpu.instructions) / std::chrono::duration<double>(bare_time).count();
    state.counters["board_Minstr/s"] = board_ips / 1e6;
    state.counters["bare_Minstr/s"] = bare_ips / 1e6;
    state.counters["board_cost_%"] = (bare_ips / board_ips - 1) * 100;
}
BENCHMARK(BM_BoardOverBare)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
