// Seeded random programs: every fast way of running a frame must leave the
// state the clock-by-clock run leaves.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "zoa-native/image.h"

namespace zoa {
namespace {

using test::control;
using test::word;
using Chip = Interpreter<17>;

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
    void configure(Chip& c, bool sequentialReady) {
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

// Builds the same random chip into both a and b (the same seed drives both).
// The chips are reused from seed to seed: reset, then the fields reset keeps.
template <class Build>
void buildBoth(u32 seed, Chip& a, Chip& b, Build build) {
    for (Chip* c : {&a, &b}) {
        c->reset();
        c->edgeCount = 0;
        c->inhibitedFrames = 0;
        c->inhibitFastPath = 1;
        c->dintFrameCycles = 768;
        c->externalClock = 1;
    }
    Gen ga(seed), gb(seed);
    build(ga, a);
    build(gb, b);
}

TEST(Equivalence, SkippingNeverChangesAFrame) {
    constexpr u32 PROGRAMS = 1500;
    u64 inhibited = 0;
    auto a = test::makeChip<17>();
    auto b = test::makeChip<17>();
    for (u32 seed = 1; seed <= PROGRAMS; ++seed) {
        buildBoth(seed, *a, *b, [](Gen& g, Chip& c) {
            g.configure(c, false);
            const bool denseEnd = g.chance(10);
            const bool branches = g.chance(60);
            for (u32 core = 0; core < 2; ++core)
                for (u32 slot = 0; slot < 1024; ++slot) {
                    const u32 w = (slot < 768 || denseEnd) ? g.programWord(core, slot, branches) : 0;
                    if (w) c.setWord(core * 1024 + slot, w);
                }
            c.flushSchedule();
            c.inhibitFastPath = g.chance(50);
        });
        for (u32 frame = 0; frame < 4; ++frame) {
            a->runProgram(768);
            b->runProgramStepped(768);
            ASSERT_TRUE(a->runtime->sameAs(*b->runtime))
                << "seed " << seed << " frame " << frame << "\n"
                << a->dumpState(frame, 768) << b->dumpState(frame, 768);
            ASSERT_EQ(a->edgeCount, b->edgeCount) << seed;
            ASSERT_EQ(a->inhibitedFrames, b->inhibitedFrames) << seed;
            inhibited += a->inhibitedFrames;
            a->sync();
            b->sync();
        }
        if (seed % 50 == 0) {
            ASSERT_EQ(a->dumpState(seed, 768), b->dumpState(seed, 768)) << seed;
            std::vector<u8> ia, ib;
            ASSERT_TRUE(StateImage<17>::write(*a, ia));
            ASSERT_TRUE(StateImage<17>::write(*b, ib));
            ASSERT_TRUE(ia == ib) << seed;
        }
    }
    EXPECT_GT(inhibited, 100u);  // the inhibited path was taken on both sides
}

TEST(Equivalence, SplitFramesEqualWholeFrames) {
    auto a = test::makeChip<17>();
    auto b = test::makeChip<17>();
    for (u32 seed = 5000; seed < 5200; ++seed) {
        Gen g(seed);
        buildBoth(seed, *a, *b, [](Gen& gen, Chip& c) {
            gen.configure(c, false);
            for (u32 core = 0; core < 2; ++core)
                for (u32 slot = 0; slot < 768; ++slot)
                    if (const u32 w = gen.programWord(core, slot, true)) c.setWord(core * 1024 + slot, w);
            c.flushSchedule();
            c.inhibitFastPath = 0;
        });
        for (u32 frame = 0; frame < 2; ++frame) {
            const u32 cut = g.below(769);
            a->runProgram(cut);
            a->runProgram(768 - cut);
            b->runProgramStepped(768);
            ASSERT_TRUE(a->runtime->sameAs(*b->runtime)) << "seed " << seed << " cut " << cut;
            a->sync();
            b->sync();
        }
    }
}

// Order-safe programs: the cores share no location. Core 0 uses GRAM offsets
// 0..127 and MUL 3..5, core 1 GRAM 128..255, MUL 0..2 and vo; only core 0
// writes MBOX.
u32 orderSafe(Gen& g, u32 core, u32 slot) {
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

TEST(Equivalence, SequentialRunOnOrderSafePrograms) {
    u32 admitted = 0;
    auto a = test::makeChip<17>();
    auto b = test::makeChip<17>();
    for (u32 seed = 10000; seed < 11000; ++seed) {
        buildBoth(seed, *a, *b, [](Gen& g, Chip& c) {
            g.configure(c, g.chance(90));
            for (u32 core = 0; core < 2; ++core)
                for (u32 slot = 0; slot < 1024; ++slot)
                    if (const u32 w = slot < 768 || g.chance(5) ? orderSafe(g, core, slot) : 0)
                        c.setWord(core * 1024 + slot, w);
            c.flushSchedule();
            c.inhibitFastPath = 0;
        });
        for (u32 frame = 0; frame < 3; ++frame) {
            a->runSequential(768);
            b->runProgram(768);
            ASSERT_TRUE(a->runtime->sameAs(*b->runtime))
                << "seed " << seed << " frame " << frame << "\n"
                << a->dumpState(frame, 768) << b->dumpState(frame, 768);
            ASSERT_EQ(a->edgeCount, b->edgeCount);
            for (u32 i = 0; i < a->edgeCount; ++i) ASSERT_EQ(a->edges[i], b->edges[i]);
            a->sync();
            b->sync();
        }
        if (a->coreClear == 0 && a->clockRuns()) ++admitted;
    }
    EXPECT_GT(admitted, 500u);  // most programs really ran core by core
}

TEST(Equivalence, SequentialRunDiffersOnAnOrderViolatingProgram) {
    // Core 1 writes MUL 0 at clocks 100 and 500, core 0 reads it at clock 300.
    auto build = [](Chip& c) {
        c.setWord(1024 + 0, word(1, 3, 0x40));    // core 1 A = 65536 * 64 >> 7: MUL byte 2 is 0
        c.setWord(1024 + 100, word(13, 0xA0));    // MUL 0 := A's output
        c.setWord(1024 + 400, word(1, 4, 0x7F));  // A = 0x400000 * 127 >> 7
        c.setWord(1024 + 500, word(13, 0xA0));
        c.setWord(300, word(12, 1, 0x00));  // core 0: coefficient from MUL 0, input immediate 16
    };
    auto a = test::makeChip<17>();
    auto b = test::makeChip<17>();
    build(*a);
    build(*b);
    a->runSequential(768);
    b->runProgram(768);
    EXPECT_EQ(a->runtime->mul[0], b->runtime->mul[0]);
    EXPECT_NE(a->runtime->cores[0].accA.acc, b->runtime->cores[0].accA.acc);
    EXPECT_FALSE(a->runtime->sameAs(*b->runtime));
}

TEST(Equivalence, ImageRoundTripOfRandomChips) {
    for (u32 seed = 20000; seed < 20040; ++seed) {
        Gen g(seed);
        auto a = test::makeChip<17>();
        g.configure(*a, false);
        for (u32 slot = 0; slot < 2048; ++slot)
            if (const u32 w = g.programWord(slot >> 10, slot & 0x3FF, true)) a->setWord(slot, w);
        a->runProgram(g.below(769));
        std::vector<u8> first, second;
        ASSERT_TRUE(StateImage<17>::write(*a, first));
        auto b = test::makeChip<17>();
        ASSERT_EQ(StateImage<17>::read(*b, first.data(), first.size()), 0);
        ASSERT_TRUE(StateImage<17>::write(*b, second));
        ASSERT_TRUE(first == second) << seed;
    }
}

}  // namespace
}  // namespace zoa
