#pragma once
// Seeded random ZOA programs and chip configurations shared by the
// equivalence suites.
#include <random>

#include "helpers.h"

namespace zoa::test {

struct Gen {
    std::mt19937 rng;
    explicit Gen(u32 seed) : rng(seed) {}
    u32 below(u32 n) { return static_cast<u32>(rng() % n); }
    bool chance(u32 percent) { return below(100) < percent; }

    // A random program word: mostly empty slots so that runs get skipped.
    u32 programWord(u32 core, u32 slot, bool withBranches) {
        if (chance(50)) return 0;
        u32 w = rng() & 0x7FFFFF;
        const u32 pick = below(100);
        auto withOp = [&](u32 op, u32 address) { return (w & 0x3FF) | op << 18 | address << 10; };
        if (pick < 20)
            w = withOp(13, 0xC0 + below(64));  // control operation
        else if (pick < 30)
            w = withOp(12, below(256));  // coefficient register slot
        else if (pick < 40)
            w = withOp(13, 0xC6 | below(4) << 4);  // Rescale
        else if (pick < 48)
            w = withOp(13, 0xA0 + below(16));  // MUL write
        else if (pick < 55)
            w = withOp(20, below(256));  // Condition
        if (!withBranches && ((w >> 18) & 0x1F) == 13) {
            const u32 a = (w >> 10) & 0xFF;
            if ((a >= 0xC0 || (a & 0xCF) == 0x45) && (a & 0xF) <= 3) w ^= 4u << 10;  // not a branch
        }
        if (core == 1 && slot < 760 && chance(20)) w |= (chance(50) ? 8u + below(24) : below(8)) << 23;
        return w;
    }

    // Host-port configuration: clock, enables, modes, core clears.
    void configure(Interpreter<17>& c, bool sequentialReady) {
        c.externalClock = chance(80) ? 1 : 0;
        u8 cfg2 = static_cast<u8>(rng());
        u8 cfg4 = static_cast<u8>(rng() | 0xC0);
        u8 cfg5 = static_cast<u8>(rng() & 0x70);
        if (sequentialReady) {
            c.externalClock = 1;
            cfg2 &= ~0x41;
            cfg5 &= 0x10;
        } else {
            if (chance(50)) cfg2 &= ~0x41;
            if (chance(60)) cfg5 &= 0x10;
            if (chance(10)) cfg4 &= static_cast<u8>(~(0x40u << below(2)));
        }
        c.hostWrite(0x2001, static_cast<u8>(rng() & 0x70));
        c.hostWrite(0x2002, cfg2);
        c.hostWrite(0x2003, static_cast<u8>((rng() & 0x78) | 0x10));
        c.hostWrite(0x2004, cfg4);
        c.hostWrite(0x2005, cfg5);
        if (chance(10)) c.dintFrameCycles = below(1500);
        if (chance(30)) c.runtime->irqChanged = 1;
        for (u32 i = 0; i < 64; ++i)
            c.runtime->eram.words[below(1u << 17)] = static_cast<u32>(sext24(static_cast<i32>(rng())));
        for (u32 i = 0; i < 40; ++i) c.runtime->gram[below(512)] = sext24(static_cast<i32>(rng()));
        for (CoreRuntime& k : c.runtime->cores)
            for (u32 i = 0; i < 40; ++i) k.iram[below(512)] = sext24(static_cast<i32>(rng()));
    }
};

// Order-safe programs: the cores share no location. Core 0 uses GRAM offsets
// 0..127 and MUL 3..5, core 1 GRAM 128..255, MUL 0..2 and vo; only core 0
// writes MBOX.
inline u32 orderSafe(Gen& g, u32 core, u32 slot) {
    u32 w = g.programWord(core, slot, true);
    if (w == 0) return 0;
    const u32 op = (w >> 18) & 0x1F;
    u32 a = (w >> 10) & 0xFF;
    if ((op >= 8 && op <= 11) || op == 14 || op == 15) a = (a & 0x7F) | (core ? 0x80 : 0);
    if (op == 12 || op == 13) {
        const u32 regs0[4] = {3, 4, 5, 7}, regs1[4] = {0, 1, 2, 6};
        const u32 reg = (core ? regs1 : regs0)[g.below(4)];
        w = (w & ~0xE0u) | reg << 5;
    }
    if (op == 13 && a >= 0xA0 && a <= 0xAF) {
        const u32 index = core ? g.below(3) : 3 + g.below(3);
        a = 0xA0 | index << 1 | (a & 1);
    }
    if (op == 13 && core == 1 && (a >= 0xC0 || (a & 0xCF) == 0x45) && (a & 0xF) == 10) a ^= 2;  // no SetMbox
    return (w & ~(0xFFu << 10)) | a << 10;
}

}  // namespace zoa::test
