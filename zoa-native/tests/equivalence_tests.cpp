// Seeded random programs: every fast way of running a frame must leave the
// state the clock-by-clock run leaves.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "random_program.h"
#include "zoa-native/image.h"

namespace zoa {
namespace {

using test::control;
using test::Gen;
using test::orderSafe;
using test::word;
using Chip = Interpreter<17>;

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
            b->runProgramStepped(768);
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

// Both fast runs hold the core registers apart from the core state during a
// frame; they must pick up and give back any state a chip can hold, not only
// the ones a frame leaves: ring heads, histories, cleared outputs, pending
// conditions and jumps, accumulators beyond 30 bits (an imported image).
TEST(Equivalence, FastRunsFromArbitraryCoreStates) {
    auto seq = test::makeChip<17>();
    auto lock = test::makeChip<17>();
    auto ref = test::makeChip<17>();
    u32 unwrapped = 0;
    for (u32 seed = 40000; seed < 40300; ++seed) {
        for (Chip* c : {seq.get(), lock.get(), ref.get()}) {
            c->reset();
            c->edgeCount = 0;
            c->inhibitFastPath = 0;
            c->dintFrameCycles = 768;
            Gen g(seed);
            g.configure(*c, true);
            // Every other seed: core 1 writes no vo and leaves the external-RAM
            // latches alone (reading vo, through a coefficient or Rescale, is
            // allowed), so the pipeline may run apart from its slots.
            const bool apart = seed % 2 == 0;
            for (u32 core = 0; core < 2; ++core)
                for (u32 slot = 0; slot < 768; ++slot) {
                    u32 w = orderSafe(g, core, slot);
                    const Instr in = decodeWord(w);
                    const bool latch =
                        in.isControl && (in.control == Instr::SetVo || in.control == Instr::SetWriteLatch ||
                                         in.control >= Instr::ReadLatch);
                    if (apart && core == 1 && latch) w &= ~(0x1Fu << 18);  // a MAC instead
                    if (apart && core == 1 && g.chance(25)) w |= (8u + g.below(24)) << 23;
                    if (w) c->setWord(core * 1024 + slot, w);
                }
            c->flushSchedule();
            c->runtime->eram.vo = g.rng();  // coefficient register 6 reads it
            for (CoreRuntime& k : c->runtime->cores) {
                for (Accumulator* acc : {&k.accA, &k.accB}) {
                    const bool wide = g.chance(10);
                    acc->acc = wide ? static_cast<i32>(g.rng()) : wrap30(static_cast<i32>(g.rng()));
                    for (i32& h : acc->hist)
                        h = g.chance(10) ? static_cast<i32>(g.rng()) : sext24(static_cast<i32>(g.rng()));
                    acc->head = g.below(3);
                    acc->oc = g.chance(15) ? 1 : 0;
                }
                k.pc = g.below(20);
                k.jat = g.chance(30) ? static_cast<i32>(k.pc + 1 + g.below(3)) : -1;
                k.jto = static_cast<i32>(g.below(768));
                k.lmi = sext24(static_cast<i32>(g.rng()));
                k.lm30 = static_cast<u8>(g.below(2));
                k.lct = static_cast<u8>(g.below(4) << 3);
                if (g.chance(40)) {
                    k.skP = static_cast<u16>(g.rng());
                    k.skN = static_cast<u16>(g.rng());
                    k.prR = static_cast<u8>(g.rng());
                    k.prV = static_cast<u8>(g.rng());
                    k.cmpP = static_cast<u8>(g.below(2));
                    k.cmpN = static_cast<u8>(g.below(2));
                }
            }
        }
        for (const CoreRuntime& k : ref->runtime->cores)
            unwrapped += (k.accA.acc != wrap30(k.accA.acc)) + (k.accB.acc != wrap30(k.accB.acc));
        for (u32 frame = 0; frame < 3; ++frame) {
            seq->runSequential(768);
            lock->runProgram(768);
            ref->runProgramStepped(768);
            ASSERT_TRUE(seq->runtime->sameAs(*ref->runtime))
                << "sequential, seed " << seed << " frame " << frame << "\n"
                << seq->dumpState(frame, 768) << ref->dumpState(frame, 768);
            ASSERT_TRUE(lock->runtime->sameAs(*ref->runtime))
                << "lockstep, seed " << seed << " frame " << frame << "\n"
                << lock->dumpState(frame, 768) << ref->dumpState(frame, 768);
            for (Chip* c : {seq.get(), lock.get(), ref.get()}) c->sync();
        }
    }
    EXPECT_GT(unwrapped, 20u);  // the wide-accumulator case really came up
}

// The sequential run's inner loop takes exactly the slots of the common path
// and the coefficient slots (a slot it took off the control path would skip
// its control action), and a MUL index slot writes MUL there only in the
// cores the index names.
TEST(Equivalence, SequentialFormsCoverTheCommonPath) {
    for (u32 op = 0; op < 32; ++op)
        for (u32 address = 0; address < 256; ++address)
            for (u32 low : {0x000u, 0x201u, 0x3FFu}) {
                const Instr in = decodeWord(op << 18 | address << 10 | low);
                for (u32 core = 0; core < 2; ++core) {
                    const SeqOp s = SeqOp::of(in, core);
                    const u8 path = SlotOp::of(in).path;
                    ASSERT_EQ(path == SlotOp::Common || path == SlotOp::CoefficientSlot,
                              s.form != SeqOp::Break)
                        << "opcode " << op << " address " << address << " core " << core;
                    const bool writes = s.form != SeqOp::Break && s.form / 8 == SeqOp::MulMac;
                    ASSERT_EQ(writes, (in.mulCores >> core & 1) != 0) << "address " << address;
                }
            }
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
