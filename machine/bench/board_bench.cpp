// Emulated SH-4 instructions per second of a busy loop (a RAM load, an add, a
// RAM store, a decrement, a branch with its delay slot) running from SDRAM:
// on the board with lazy device time, and on a bare flat-RAM bus. The board
// figures leave the audio frames out (they run the DSP, which is not the
// board's cost) except in BM_BoardBusyLoopWithAudio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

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

// Both in one run, interleaved chunk by chunk, with the board's cost over the
// bare bus. Each chunk is the same work, so the fastest chunk of each is the
// figure of a quiet machine: other processes on the same core or its sibling
// only ever slow a chunk down. Times are the thread's processor time, so a
// chunk that lost the core meanwhile does not count the wait. The mean rates
// over all chunks come as well.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_BoardOverBare(benchmark::State& state) {
    machine::Machine m = board_machine();
    Bare b;
    double board_total = 0, bare_total = 0;
    double board_best = 1e30, bare_best = 1e30;
    uint64_t board_chunk = 0, bare_chunk = 0;
    for (auto _ : state) {
        const uint64_t board_before = m.cpu.instructions;
        const uint64_t bare_before = b.cpu.instructions;
        const double t0 = thread_seconds();
        m.run_cycles(m.cycles + CHUNK);
        const double t1 = thread_seconds();
        b.run(CHUNK * 5 / 6);
        const double t2 = thread_seconds();
        board_total += t1 - t0;
        bare_total += t2 - t1;
        board_best = std::min(board_best, t1 - t0);
        bare_best = std::min(bare_best, t2 - t1);
        board_chunk = m.cpu.instructions - board_before;
        bare_chunk = b.cpu.instructions - bare_before;
    }
    const double board_ips = double(board_chunk) / board_best;
    const double bare_ips = double(bare_chunk) / bare_best;
    state.counters["board_Minstr/s"] = board_ips / 1e6;
    state.counters["bare_Minstr/s"] = bare_ips / 1e6;
    state.counters["board_cost_%"] = (bare_ips / board_ips - 1) * 100;
    state.counters["mean_board_Minstr/s"] = double(m.cpu.instructions) / board_total / 1e6;
    state.counters["mean_bare_Minstr/s"] = double(b.cpu.instructions) / bare_total / 1e6;
}
BENCHMARK(BM_BoardOverBare)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
