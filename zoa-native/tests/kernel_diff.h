#pragma once
// The differential check of compiled frame kernels: a chip made through the
// flat interface (gate on, synchronous compiles) against the interpreter
// stepping every clock from the same state, compared after every frame.
// Shared by the zoa-kernel-diff tool and the tests.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "zoa-native/chip.h"
#include "zoa-native/dispatcher.h"
#include "zoa-native/tests/random_program.h"

namespace zoa::test {

// The first field in which two chip states differ, or "" when none does.
template <int N>
std::string firstDifference(const Runtime<N>& a, const Runtime<N>& b) {
    if (a.sameAs(b)) return "";
    char buf[96];
    auto at = [&buf](const char* what, u32 i) {
        std::snprintf(buf, sizeof buf, "%s[%u]", what, i);
        return std::string(buf);
    };
    for (u32 c = 0; c < 2; ++c) {
        const CoreRuntime& x = a.cores[c];
        const CoreRuntime& y = b.cores[c];
        const std::string core = "core" + std::to_string(c) + ".";
        for (u32 i = 0; i < 512; ++i)
            if (x.iram[i] != y.iram[i]) return core + at("iram", i);
        const Accumulator* xa[2] = {&x.accA, &x.accB};
        const Accumulator* ya[2] = {&y.accA, &y.accB};
        for (u32 r = 0; r < 2; ++r) {
            const std::string acc = core + (r ? "accB." : "accA.");
            if (xa[r]->acc != ya[r]->acc) return acc + "acc";
            for (u32 i = 0; i < 3; ++i)
                if (xa[r]->hist[i] != ya[r]->hist[i]) return acc + at("hist", i);
            if (xa[r]->head != ya[r]->head) return acc + "head";
            if (xa[r]->oc != ya[r]->oc) return acc + "oc";
        }
#define ZOA_DIFF_FIELD(f) \
    if (x.f != y.f) return core + #f;
        ZOA_DIFF_FIELD(iramPos)
        ZOA_DIFF_FIELD(pc)
        ZOA_DIFF_FIELD(jat)
        ZOA_DIFF_FIELD(jto)
        ZOA_DIFF_FIELD(lmi)
        ZOA_DIFF_FIELD(lct)
        ZOA_DIFF_FIELD(lm30)
        ZOA_DIFF_FIELD(skP)
        ZOA_DIFF_FIELD(skN)
        ZOA_DIFF_FIELD(prR)
        ZOA_DIFF_FIELD(prV)
        ZOA_DIFF_FIELD(cmpP)
        ZOA_DIFF_FIELD(cmpN)
        ZOA_DIFF_FIELD(dint)
        ZOA_DIFF_FIELD(irq1)
#undef ZOA_DIFF_FIELD
    }
    for (u32 i = 0; i < 512; ++i)
        if (a.gram[i] != b.gram[i]) return at("gram", i);
    for (u32 i = 0; i < 8; ++i)
        if (a.mul[i] != b.mul[i]) return at("mul", i);
    for (u32 i = 0; i < 4; ++i)
        if (a.mbox[i] != b.mbox[i]) return at("mbox", i);
    {
        const EramRuntime<N>& x = a.eram;
        const EramRuntime<N>& y = b.eram;
#define ZOA_DIFF_FIELD(f) \
    if (x.f != y.f) return "eram." #f;
        ZOA_DIFF_FIELD(rl) ZOA_DIFF_FIELD(wl) ZOA_DIFF_FIELD(vo) ZOA_DIFF_FIELD(rp) ZOA_DIFF_FIELD(rpn)
        ZOA_DIFF_FIELD(wpn) ZOA_DIFF_FIELD(pos) ZOA_DIFF_FIELD(ea) ZOA_DIFF_FIELD(ioan) ZOA_DIFF_FIELD(ho)
        ZOA_DIFF_FIELD(von) ZOA_DIFF_FIELD(wln) ZOA_DIFF_FIELD(cyc) ZOA_DIFF_FIELD(cyccommit) ZOA_DIFF_FIELD(csn)
        ZOA_DIFF_FIELD(csc) ZOA_DIFF_FIELD(ncc) ZOA_DIFF_FIELD(mc) ZOA_DIFF_FIELD(mn) ZOA_DIFF_FIELD(ac)
        ZOA_DIFF_FIELD(an) ZOA_DIFF_FIELD(sc) ZOA_DIFF_FIELD(sn) ZOA_DIFF_FIELD(lea) ZOA_DIFF_FIELD(rrn)
        ZOA_DIFF_FIELD(dc)
#undef ZOA_DIFF_FIELD
        if (!x.sameRegisters(y)) return "eram mode";
    }
    for (u32 i = 0; i < EramRuntime<N>::SIZE; ++i) {
        if (a.eram.words[i] != b.eram.words[i]) return at("eram.words", i);
        if (a.eram.companion[i] != b.eram.companion[i]) return at("eram.companion", i);
    }
    if (a.irqSample != b.irqSample) return "irqSample";
    if (a.irqChanged != b.irqChanged) return "irqChanged";
    if (a.dintState != b.dintState) return "dintState";
    if (a.frameCycle != b.frameCycle) return "frameCycle";
    if (a.holdLatch != b.holdLatch) return "holdLatch";
    return a.sameAs(b) ? "" : "state";
}

// One generated program with its set-up, applied alike to both sides.
struct KernelProgram {
    u32 words[2][768] = {};
    u8 config[6] = {};
    u8 externalClock = 1;
    u32 hostSlot[2] = {0, 0};  // a host word write per core: 0 none, else slot + 1
    u32 seedSeed = 0;
    // External-RAM mode combinations (bit 0-1: mm >> 5, bit 2: cmp, bit 3: sb),
    // the first for the whole run up to frame switchFrame, the second after.
    // -1: the mode the configuration bytes give.
    i32 modes[2] = {-1, -1};
    u32 switchFrame = 0;
};

// Sets an external-RAM mode combination as the host port and the
// compression switch reach it.
template <int N>
void setEramMode(Interpreter<N>& c, u32 combo) {
    const u8 mm = static_cast<u8>((combo & 3) << 5);
    c.hostWrite(0x2003, static_cast<u8>((c.config[3] & ~0x60u) | mm));
    c.setEramCompression(((combo >> 2) & 1) != 0);
    c.hostWrite(0x2005, static_cast<u8>((c.config[5] & ~0x10u) | ((combo >> 3) & 1) << 4));
}

template <int N>
u32 eramModeOf(const Interpreter<N>& c) {
    const EramRuntime<N>& e = c.runtime->eram;
    return (e.mm >> 5) | (e.cmp ? 4u : 0u) | (e.sb ? 8u : 0u);
}

// Order-safe programs covering every class and class-6 kind, forward jumps
// (some to the program's last slots or past it), GRAM accesses of both cores,
// MUL writes, compares up to the last slots and core-1 external-RAM fields 1..7.
// With a mode combination, core 1 carries dense external-RAM traffic: reads,
// writes and relative reads, back to back and deferred, up to the last clocks
// at which a command may start, and the mode changes once during the run.
inline KernelProgram makeKernelProgram(u32 seed, i32 combo = -1) {
    Gen g(seed);
    KernelProgram p;
    const bool traffic = combo >= 0;
    const u32 density = 10 + g.below(50);
    p.seedSeed = static_cast<u32>(g.rng());
    const bool wide = g.chance(70);
    const bool dense = g.chance(50);
    for (u32 core = 0; core < 2; ++core) {
        for (u32 slot = 0; slot < 768; ++slot) {
            u32 w = orderSafe(g, core, slot);
            if (!dense && g.chance(40)) w = 0;
            if (w == 0 && g.chance(dense ? 40 : 10)) {
                // Kind 6 after class 5, and the GRAM, compare and store classes often.
                const u32 pick = g.below(6);
                const u32 regs0[4] = {3, 4, 5, 7}, regs1[4] = {0, 1, 2, 6};
                const u32 reg = (core ? regs1 : regs0)[g.below(4)];
                if (pick == 0 && slot > 0) {
                    p.words[core][slot - 1] = word(12, g.below(256), (g.rng() & 0x1F) | reg << 5, g.below(4));
                    w = word(13, 0xC6 | g.below(4) << 4, (g.rng() & 0x1F) | reg << 5, g.below(4));
                } else if (pick == 1) {
                    w = word(8 + g.below(4), (g.below(128)) | (core ? 0x80 : 0), g.rng() & 0xFF, g.below(4));
                } else if (pick == 2) {
                    w = word(20, g.below(256), g.rng() & 0xFF, g.below(4));
                } else {
                    w = word(16 + g.below(16), g.below(256), g.rng() & 0xFF, g.below(4));
                    if (((w >> 18) & 0x1F) == 20) w = word(21, g.below(256), 3);
                }
            }
            if (decodeWord(w).isBranch()) w ^= 4u << 10;
            w &= ~(0x1Fu << 23);
            if (core == 1 && traffic) {
                if (g.chance(density))
                    w |= ((1 + g.below(3)) << 3 | g.below(8)) << 23;
                else if (g.chance(50))
                    w |= g.below(32) << 23;
            } else if (core == 1 && g.chance(20)) {
                w |= (1 + g.below(7)) << 23;
            }
            p.words[core][slot] = w;
        }
        // Forward jumps: targets at least three ahead, none inside another's delay slots.
        const u32 step = 8 + g.below(60);
        const u32 reach = wide ? 767 : 255;
        for (u32 at = 3 + g.below(20); at < std::min(750u, reach - 3); at += step + g.below(40)) {
            u32 target = g.chance(10) ? 760 + g.below(8) : at + 3 + g.below(40);
            const u32 type = g.below(4);
            p.words[core][at] = control(type, g.chance(50), std::min(target, reach));
        }
        if (g.chance(30)) p.words[core][745 + g.below(11)] = word(20, g.below(256), 5);  // late compares
        if (g.chance(20)) p.hostSlot[core] = 1 + (g.chance(50) ? g.below(768) : 768 + g.below(256));
    }
    p.externalClock = 1;
    p.config[1] = static_cast<u8>(g.rng() & 0x70) | (g.chance(50) ? 0x40 : 0);
    p.config[2] = static_cast<u8>(g.rng() & ~0x41u) | 0x80;
    p.config[3] = static_cast<u8>((g.rng() & 0x60) | (wide ? 0x10 : 0));
    p.config[4] = static_cast<u8>(g.rng() | 0xC0);
    p.config[5] = static_cast<u8>(g.rng() & 0x10);
    if (traffic) {
        for (u32 slot = 753; slot <= 755; ++slot)
            if (g.chance(50)) p.words[1][slot] = (p.words[1][slot] & ~(0x1Fu << 23)) | (0x08u + g.below(24)) << 23;
        p.modes[0] = combo;
        p.modes[1] = g.chance(50) ? combo ^ 4 : static_cast<i32>(g.below(16));
        p.switchFrame = 6 + g.below(12);
    }
    return p;
}

// Loads a program and its seeded state into an interpreter.
template <int N>
void loadKernelProgram(const KernelProgram& p, Interpreter<N>& c) {
    c.externalClock = p.externalClock;
    for (u32 a : {0x2002u, 0x2003u, 0x2004u, 0x2005u, 0x2001u}) c.hostWrite(a, p.config[a & 7]);
    for (u32 core = 0; core < 2; ++core)
        for (u32 slot = 0; slot < 768; ++slot)
            if (p.words[core][slot]) c.setWord(core * 1024 + slot, p.words[core][slot]);
    c.flushSchedule();
    for (u32 core = 0; core < 2; ++core) {
        if (!p.hostSlot[core]) continue;
        const u32 slot = p.hostSlot[core] - 1;
        const u32 w = c.pmem[core][slot];
        for (u32 k = 0; k < 4; ++k) c.hostWrite(core << 12 | slot << 2 | k, static_cast<u8>(w >> (8 * k)));
    }
    std::mt19937 rng(p.seedSeed);
    Runtime<N>& rt = *c.runtime;
    for (CoreRuntime& k : rt.cores) {
        for (i32& v : k.iram) v = static_cast<i32>(rng());
        k.lmi = static_cast<i32>(rng());
        k.lct = static_cast<u8>(rng());
        k.lm30 = static_cast<u8>(rng() % 3 == 0 ? 0 : rng());
        k.cmpN = static_cast<u8>(rng());
        k.prV = static_cast<u8>(rng() % 4 == 0 ? rng() : 0);
        k.dint = static_cast<u8>(rng() & 1);
        k.irq1 = static_cast<u8>(rng() & 1);
    }
    for (i32& v : rt.gram) v = static_cast<i32>(rng());
    for (i32& v : rt.mul) v = sext24(static_cast<i32>(rng()));
    rt.eram.vo = static_cast<u32>(rng());
    rt.eram.wl = sext24(static_cast<i32>(rng()));
    if (p.modes[0] < 0) return;
    if constexpr (N != 0) {
        setEramMode(c, static_cast<u32>(p.modes[0]));
        // Every register the gate leaves free, at random; the arrays too.
        EramRuntime<N>& e = rt.eram;
        for (u32 i = 0; i < EramRuntime<N>::SIZE; ++i) {
            e.words[i] = static_cast<u32>(sext24(static_cast<i32>(rng())));
            e.companion[i] = static_cast<u16>(rng());
        }
        e.rl = sext24(static_cast<i32>(rng()));
        e.rp = static_cast<u16>(rng());
        e.rpn = static_cast<u16>(rng());
        e.wpn = static_cast<u16>(rng());
        e.pos = rng() & 0x7FFFF;
        e.ea = rng() & 0x7FFFF;
        e.lea = rng() & 0x7FFFF;
        e.ioan = rng() & 0xFFFFF;
        e.ho = rng() & 0x100;
        e.von = rng() & 0x3FFFF;
        e.wln = sext24(static_cast<i32>(rng()));
        e.rrn = static_cast<i32>(rng());
        e.mc = static_cast<u8>(rng() & 0x1F);
        e.mn = static_cast<u8>(rng() & 0x1F);
        e.sc = static_cast<u8>(rng() & 1);
        e.sn = static_cast<u8>(rng() & 1);
        e.cyc = (u64{rng()} << 20) | rng();
        e.csc = e.cyc - rng() % 40;
        if (rng() % 4 == 0) e.csc = (u64{rng()} << 32) | rng();
        e.csn = e.cyc - rng() % 40;
        e.cyccommit = e.cyc - rng() % 40;
        e.ncc = e.cyc - rng() % 8;
        e.ac = e.an = e.dc = 0;
    }
}

struct DiffReport {
    u64 frames = 0;
    u64 kernelFrames = 0;
    u64 mismatches = 0;
    bool countsRan[769] = {};  // a compiled frame ran at this clock count
    bool modesRan[20][16] = {};  // a compiled frame ran at this width in this mode combination
    u64 compiles = 0;            // compiles adopted, and those that gave no kernel
    u64 kernelless = 0;
    u64 relayouts = 0;      // kernels laid out anew from their counts, adopted
    u64 relaidFrames = 0;   // compiled frames that such a kernel ran
    std::string firstMismatch;
};

// The clock counts a program runs, each held for `hold` frames.
inline std::vector<u32> clockSchedule(std::vector<u32> extra) {
    std::vector<u32> counts = {768, 1, 754, 755, 756, 757, 767};
    counts.insert(counts.end(), extra.begin(), extra.end());
    return counts;
}

// Prints the kernel listing of the chip's current program for `clocks`.
template <int N>
std::string dumpKernel(zoa_native::Chip<N>& chip, u32 clocks) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("zoa-kernel-dump-" + std::to_string(::getpid()) + "-" + std::to_string(clocks));
    std::filesystem::create_directories(dir, ec);
    const char* old = std::getenv("ZOA_JIT_DUMP");
    const std::string saved = old ? old : "";
    setenv("ZOA_JIT_DUMP", dir.c_str(), 1);
    CompileRequest r;
    chip.dispatcher.fillRequest(r, clocks);
    (void)Dispatcher<N>::compile(r);
    if (old)
        setenv("ZOA_JIT_DUMP", saved.c_str(), 1);
    else
        unsetenv("ZOA_JIT_DUMP");
    std::string text = "listing in " + dir.string() + "\n";
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream f(e.path());
        std::stringstream s;
        s << f.rdbuf();
        text += e.path().filename().string() + ":\n" + s.str();
    }
    return text;
}

using Setup = std::function<void(Interpreter<17>&)>;

// Runs one frame of `clocks` as a kernel on a dispatcher and clock by clock
// on the interpreter, from the same state; true when the kernel ran.
inline bool kernelMatchesStepped(const Setup& setup, u32 clocks, std::string& diff) {
    auto d = std::make_unique<Dispatcher<17>>();
    d->worker.setSynchronous(true);
    auto ref = std::make_unique<Interpreter<17>>();
    for (Interpreter<17>* c : {&d->interpreter, ref.get()}) {
        c->externalClock = 1;
        setup(*c);
        c->flushSchedule();
        c->normalizePipelineHeads();
    }
    d->seenVersion = d->interpreter.programVersion;
    d->stableFrames = Dispatcher<17>::STABLE_FRAMES;
    d->runJit(clocks);
    ref->runProgramStepped(clocks);
    diff = test::firstDifference(*d->interpreter.runtime, *ref->runtime);
    if (diff.empty() && d->interpreter.edgeCount != ref->edgeCount) diff = "edgeCount";
    return d->compiledFrames == 1;
}

// Runs program `index` of `seed` at width N over the given clock counts.
template <int N>
void diffProgram(u32 seed, u32 index, const KernelProgram& p, const std::vector<u32>& counts, u32 hold,
                 DiffReport& report, bool dumpOnMismatch) {
    using zoa_native::ChipBase;
    std::unique_ptr<ChipBase, void (*)(ChipBase*)> dut(zoa_native_create(N, 1, 0), zoa_native_destroy);
    auto& chip = *static_cast<zoa_native::Chip<N>*>(dut.get());
    Interpreter<N> ref;
    loadKernelProgram(p, chip.interpreter());
    loadKernelProgram(p, ref);
    chip.dispatcher.seenVersion = chip.interpreter().programVersion;
    chip.dispatcher.stableFrames = Dispatcher<N>::STABLE_FRAMES;
    // Each kernel is laid out anew after its first frame, so that the frames
    // after it run the reads that saturated there with their clamps in line.
    chip.dispatcher.countedFrames = 1;
    u64 frame = 0;
    for (const u32 clocks : counts) {
        for (u32 h = 0; h < hold; ++h, ++frame) {
            if constexpr (N != 0) {
                if (p.modes[1] >= 0 && frame == p.switchFrame) {
                    setEramMode(chip.interpreter(), static_cast<u32>(p.modes[1]));
                    setEramMode(ref, static_cast<u32>(p.modes[1]));
                }
            }
            const u64 before = chip.dispatcher.compiledFrames;
            const u64 relayoutsBefore = chip.dispatcher.relayouts;
            const Compiled* kernel = chip.dispatcher.currentKernel.get();
            const bool relaid = kernel && kernel->relayout && kernel->key == chip.dispatcher.frameKey(clocks);
            const u32 mode = eramModeOf(chip.interpreter());
            dut->runProgram(clocks);
            ref.normalizePipelineHeads();
            ref.runProgramStepped(clocks);
            ++report.frames;
            const bool compiled = chip.dispatcher.compiledFrames != before;
            if (compiled) {
                ++report.kernelFrames;
                // (A kernel laid out anew after this frame did not run it.)
                if (relaid && chip.dispatcher.relayouts == relayoutsBefore) ++report.relaidFrames;
                report.countsRan[clocks] = true;
                report.modesRan[N][mode] = true;
            }
            std::string diff = firstDifference(chip.runtime(), *ref.runtime);
            if (diff.empty() && chip.interpreter().edgeCount != ref.edgeCount) diff = "edgeCount";
            for (u32 e = 0; diff.empty() && e < std::min<u32>(ref.edgeCount, 8); ++e)
                if (!(chip.interpreter().edges[e] == ref.edges[e])) diff = "dint edge " + std::to_string(e);
            if (!diff.empty()) {
                ++report.mismatches;
                char line[256];
                std::snprintf(line, sizeof line, "mismatch: seed %u program %u width %d frame %llu clocks %u%s: %s\n",
                              seed, index, N, static_cast<unsigned long long>(frame), clocks,
                              compiled ? " (compiled)" : "", diff.c_str());
                std::fputs(line, stdout);
                if (report.firstMismatch.empty()) report.firstMismatch = line;
                if (dumpOnMismatch && compiled) std::fputs(dumpKernel(chip, clocks).c_str(), stdout);
                return;
            }
            dut->sync();
            ref.sync();
            dut->drainDintEdges();
            ref.drainDintEdges();
        }
    }
    report.compiles += chip.dispatcher.compilesWithKernel + chip.dispatcher.compilesWithoutKernel;
    report.kernelless += chip.dispatcher.compilesWithoutKernel;
    report.relayouts += chip.dispatcher.relayouts;
}

}  // namespace zoa::test
