// Whole-chip frame rates as a multiple of real time (44,100 frames a second):
// the lockstep path, the gate's own choice and the sequential run, for a
// dense program (both cores, every slot of 0..755 used, external RAM busy)
// and an empty one; compiled frame kernels and compile times.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "zoa-native/chip.h"
#include "zoa-native/graph.h"

namespace {

using zoa_native::ChipBase;
using zoa_native::u32;

constexpr double REAL_TIME_FRAMES = 44100.0;

// Every slot 0..755 of both cores holds an operation without control flow;
// a quarter of core 1's slots drive the external-RAM pipeline.
void densePrograms(ChipBase& chip) {
    std::mt19937 rng(11);
    for (u32 core = 0; core < 2; ++core)
        for (u32 slot = 0; slot < 756; ++slot) {
            u32 w = rng() & 0x7FFFFF;
            if (((w >> 18) & 0x1F) == 13) w &= ~(0x1Fu << 18);
            if (w == 0) w = 1 << 18;
            if (core == 1 && rng() % 4 == 0) w |= (8u + rng() % 24) << 23;
            chip.writePMem32(static_cast<zoa_native::u16>(core * 1024 + slot), w);
        }
}

// A chip with the gate mode `gate` (null: the gate's own choice), its
// program loaded by `load` (null: empty).
ChipBase* makeChip(const char* gate, void (*load)(ChipBase&)) {
    if (gate)
        setenv("ZOA_NATIVE_GATE", gate, 1);
    else
        unsetenv("ZOA_NATIVE_GATE");
    ChipBase* chip = zoa_native_create(19, 1, 0);
    unsetenv("ZOA_NATIVE_GATE");
    chip->setExternalClock(true);
    if (load) load(*chip);
    return chip;
}

ChipBase* makeChip(const char* gate, bool dense) { return makeChip(gate, dense ? densePrograms : nullptr); }

void report(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / REAL_TIME_FRAMES, benchmark::Counter::kIsRate);
}

// Frames through the flat interface, as the board runs them.
void chipFrames(benchmark::State& state, const char* gate) {
    ChipBase* chip = makeChip(gate, state.range(0) != 0);
    for (auto _ : state) {
        zoa_native_run_program(chip, 768);
        zoa_native_sync(chip);
    }
    report(state);
    zoa_native_destroy(chip);
}

void BM_Lockstep(benchmark::State& s) { chipFrames(s, "lockstep"); }
void BM_Gate(benchmark::State& s) { chipFrames(s, nullptr); }

// The sequential run itself: with external-RAM traffic in flight the
// dispatcher keeps a dense frame off the compiled path, so it is timed directly.
void BM_Sequential(benchmark::State& state) {
    ChipBase* base = makeChip("lockstep", state.range(0) != 0);
    auto& chip = static_cast<zoa_native::Chip<19>&>(*base);
    for (auto _ : state) {
        chip.interpreter().normalizePipelineHeads();
        chip.interpreter().runSequential(768);
        chip.sync();
    }
    report(state);
    zoa_native_destroy(base);
}

BENCHMARK(BM_Lockstep)->ArgName("dense")->Arg(1)->Arg(0);
BENCHMARK(BM_Gate)->ArgName("dense")->Arg(1)->Arg(0);
BENCHMARK(BM_Sequential)->ArgName("dense")->Arg(1)->Arg(0);


// ---- compiled frame kernels
// Kernels through the flat interface on one thread, beside the lockstep path
// and the sequential run on one order-safe dense program, and the time of
// one compile for three kinds of program.

using zoa_native::u64;

constexpr u32 word(u32 opcode, u32 address, u32 low) { return (opcode & 0x1F) << 18 | (address & 0xFF) << 10 | low; }

// Every slot 0..755 of both cores an operation the gate admits: no opcode-13
// words (no control operations, no MUL writes), GRAM 0..127 for core 0 and
// 128..255 for core 1, coefficient slots naming their own core's registers,
// no external-RAM command fields.
u32 orderSafeDense(std::mt19937& rng, u32 core) {
    u32 op;
    do op = rng() % 32;
    while (op == 13);
    u32 address = (rng() >> 8) & 0xFF;
    if ((op >= 8 && op <= 11) || op == 14 || op == 15) address = (address & 0x7F) | (core ? 0x80 : 0);
    u32 low = rng() & 0x3FF;
    if (op == 12) {
        const u32 regs0[4] = {3, 4, 5, 7}, regs1[4] = {0, 1, 2, 6};
        low = (low & ~0xE0u) | (core ? regs1 : regs0)[rng() % 4] << 5;
    }
    const u32 w = word(op, address, low);
    return w ? w : word(0, 1, 1);
}

void loadDense(ChipBase& chip) {
    std::mt19937 rng(5);
    for (u32 core = 0; core < 2; ++core)
        for (u32 slot = 0; slot < 756; ++slot)
            chip.writePMem32(static_cast<zoa_native::u16>(core * 1024 + slot), orderSafeDense(rng, core));
}

// The dense program with command fields (8..31) in a quarter of core 1's
// slots, in packed mode (mode register 0x50): commands start, are deferred
// and follow each other back to back as the fields fall.
void loadDenseEram(ChipBase& chip) {
    std::mt19937 rng(5);
    for (u32 core = 0; core < 2; ++core)
        for (u32 slot = 0; slot < 756; ++slot) {
            u32 w = orderSafeDense(rng, core);
            if (core == 1 && rng() % 4 == 0) w |= (8u + rng() % 24) << 23;
            chip.writePMem32(static_cast<zoa_native::u16>(core * 1024 + slot), w);
        }
    chip.hostWrite(0x2003, 0x50);
}

// A delay line in packed mode: every 12 slots core 1 loads the write latch,
// writes word i of a block at the ring position and reads word i of 4,096
// words behind, and copies the read latch of the previous read into IRAM.
void loadDelayLine(ChipBase& chip) {
    std::mt19937 rng(5);
    auto parts = [](u32 a, u32 l) { return (a >> (5 * l)) & 0x1F; };
    for (u32 core = 0; core < 2; ++core)
        for (u32 slot = 0; slot < 756; ++slot) {
            u32 w = orderSafeDense(rng, core);
            if (core == 1 && slot < 720) {
                const u32 i = slot / 12, at = slot % 12;
                if (at == 2) w = word(13, 0xCB, 0);
                if (at == 11) w = word(13, 0xCC, i & 0xF);
                const u32 field = at == 0 ? 0x10 : at == 6 ? 0x08 : 0;
                const u32 address = at < 6 ? i : i + 4096;
                const u32 l = at < 6 ? at : at - 6;
                w |= (l == 0 ? field : l <= 4 ? parts(address, l - 1) : 0) << 23;
            }
            chip.writePMem32(static_cast<zoa_native::u16>(core * 1024 + slot), w);
        }
    chip.hostWrite(0x2003, 0x50);
}

void (*const FRAME_PROGRAMS[3])(ChipBase&) = {loadDense, loadDenseEram, loadDelayLine};

u64 compiledFrames(ChipBase* chip) {
    u64 s[5];
    chip->stats(s);
    return s[1];
}

void report(benchmark::State& state, ChipBase* chip) {
    report(state);
    state.counters["compiled_frames"] = static_cast<double>(compiledFrames(chip));
}

// Frames with the gate on: the frames run as a kernel once it is compiled,
// so the program runs until the compiled-frame counter moves before timing.
void BM_KernelFrames(benchmark::State& state) {
    ChipBase* chip = makeChip(nullptr, FRAME_PROGRAMS[state.range(0)]);
    for (u32 f = 0; f < 1000 && compiledFrames(chip) == 0; ++f) {
        zoa_native_run_program(chip, 768);
        zoa_native_sync(chip);
    }
    if (compiledFrames(chip) == 0) state.SkipWithError(("no compiled frame; gate: " + chip->gateReport()).c_str());
    // The kernel's saturated reads settle into their layout within a few
    // reviews (the compiles are synchronous here).
    for (u32 f = 0; f < 64; ++f) {
        zoa_native_run_program(chip, 768);
        zoa_native_sync(chip);
    }
    for (auto _ : state) {
        zoa_native_run_program(chip, 768);
        zoa_native_sync(chip);
    }
    report(state, chip);
    state.counters["relayouts"] = static_cast<double>(static_cast<zoa_native::Chip<19>*>(chip)->dispatcher.relayouts);
    state.SetLabel(chip->gateReport());
    zoa_native_destroy(chip);
}

void BM_LockstepFrames(benchmark::State& state) {
    ChipBase* chip = makeChip("lockstep", FRAME_PROGRAMS[state.range(0)]);
    for (auto _ : state) {
        zoa_native_run_program(chip, 768);
        zoa_native_sync(chip);
    }
    report(state, chip);
    zoa_native_destroy(chip);
}

void BM_SequentialFrames(benchmark::State& state) {
    ChipBase* base = makeChip("lockstep", FRAME_PROGRAMS[state.range(0)]);
    auto& chip = static_cast<zoa_native::Chip<19>&>(*base);
    for (auto _ : state) {
        chip.interpreter().normalizePipelineHeads();
        chip.interpreter().runSequential(768);
        chip.sync();
    }
    report(state, base);
    zoa_native_destroy(base);
}

// The programs of the compile benchmark: 0 the dense one, 3 the dense one
// with external-RAM commands, 4 the delay line (both in packed mode), 1 forward
// conditional jumps with GRAM accesses of both cores at the same clocks
// among multiply-accumulates,
// 2 compares and conditional jumps that make close to 8,192 nodes per core.
void loadCompileProgram(zoa::Interpreter<19>& in, u32 kind) {
    std::mt19937 rng(9);
    for (u32 core = 0; core < 2; ++core)
        for (u32 slot = 0; slot < 768; ++slot) {
            u32 w = slot >= 756 ? 0 : kind == 0 ? orderSafeDense(rng, core) : word(rng() % 2, rng() & 0xFF, rng() & 0x3FF);
            if (kind == 1 && slot % 24 == 5 && slot < 740)
                w = word(13, 0xC0 | (rng() % 3), slot + 3 + rng() % 16);  // a conditional jump
            if (kind == 1 && slot % 24 == 9) w = word(8, (core ? 0x80 : 0) | (rng() & 0x7F), 0x40);
            if (kind == 2) w = slot < 12 ? (slot % 2 ? word(13, 0xC0, slot + 3 + slot % 7) : word(20, 8, 1)) : word(0, slot & 0xFF, 3);
            in.setWord(core * 1024 + slot, w);
        }
    in.flushSchedule();
}

void BM_Compile(benchmark::State& state) {
    const u32 kind = static_cast<u32>(state.range(0));
    auto d = std::make_unique<zoa::Dispatcher<19>>();
    d->worker.setSynchronous(true);
    if (kind >= 3) {
        auto chip = std::unique_ptr<ChipBase, void (*)(ChipBase*)>(makeChip("lockstep", FRAME_PROGRAMS[kind - 2]),
                                                                  zoa_native_destroy);
        auto& in = static_cast<zoa_native::Chip<19>&>(*chip).interpreter();
        for (u32 i = 0; i < 1024; ++i)
            for (u32 c = 0; c < 2; ++c) d->interpreter.setWord(c * 1024 + i, in.pmem[c][i]);
        d->interpreter.flushSchedule();
        d->interpreter.hostWrite(0x2003, 0x50);
    } else {
        loadCompileProgram(d->interpreter, kind);
    }
    zoa::CompileRequest request;
    d->fillRequest(request, 768);
    zoa::ProgramSnapshot s = request.snapshot;
    zoa::decodeSnapshot(s);
    zoa::CoreProgram p0, p1;
    try {
        p1 = zoa::CoreProgram::build(s, 1, 768, {}, true);
        p0 = zoa::CoreProgram::build(s, 0, 768, p1.markedClocks, true, p1.certainMarks);
    } catch (const zoa::CoreProgram::CompileLimit& e) {
        state.SkipWithError(e.what());
        return;
    }
    bool kernel = true;
    for (auto _ : state) kernel = zoa::Dispatcher<19>::compile(request)->entry != nullptr;
    if (!kernel) state.SkipWithError("the compile made no kernel");
    state.counters["nodes_core0"] = static_cast<double>(p0.nodes.size());
    state.counters["nodes_core1"] = static_cast<double>(p1.nodes.size());
}

// Frame programs: 0 dense, 1 dense with external-RAM commands, 2 the delay line.
BENCHMARK(BM_KernelFrames)->ArgName("program")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_LockstepFrames)->ArgName("program")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_SequentialFrames)->ArgName("program")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Compile)->ArgName("program")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
