// Seeded random programs through the whole chip: the gate may only send a
// frame down the core-by-core path when that gives the clock-by-clock result.
#include <gtest/gtest.h>

#include <vector>

#include "chip_helpers.h"
#include "random_program.h"
#include "zoa-native/probe.h"

namespace zoa_native {
namespace {

using zoa::Instr;
using zoa::test::control;
using zoa::test::Gen;
using zoa::test::orderSafe;
using Interp = zoa::Interpreter<17>;

// Runs seeded random programs two ways and requires identical chip state wherever the faster order
// of execution was admitted. build draws a configuration and a program of one of three shapes from
// a generator, so two generators with the same seed load two chips alike. The first test compares
// a gated chip with one held in lockstep mode over many frames. The second works on bare
// interpreters, takes the verdict from the branch rule or the probe itself, and compares only
// admitted frames. Both end with minimum counts, so a gate that admits almost nothing cannot pass
// unnoticed.
enum class Shape { Random, OrderSafe, ForwardBranches };

// Order-safe slots without branches, plus clean forward branches (targets at
// least three ahead, none in another branch's delay slots).
void forwardBranches(Gen& g, Interp& c) {
    for (u32 core = 0; core < 2; ++core) {
        for (u32 slot = 0; slot < 768; ++slot) {
            u32 w = orderSafe(g, core, slot);
            // Toggling the bit worth 4 in the field that starts at bit 10 moves a branch out of
            // the branch codes, so that only the loop below places branches.
            if (zoa::decodeWord(w).isBranch()) w ^= 4u << 10;
            // Zero words are skipped, leaving the slot as the chip already has it.
            if (w) c.setWord(core * 1024 + slot, w);
        }
        // The step of at least 8 keeps each branch clear of the previous one's two delay slots.
        // With p below 700 and at most 39 from the draw, the farthest target is 699 + 3 + 39 =
        // 741, still inside the 768 slots.
        for (u32 p = 3 + g.below(20); p < 700; p += 8 + g.below(40))
            c.setWord(core * 1024 + p, control(g.below(4), g.chance(50), p + 3 + g.below(40)));
    }
}

// The order of the draws is part of the result: both chips of a pair must pass through the same
// calls with an equal generator, or their programs differ.
void build(Gen& g, Interp& c, Shape shape) {
    g.configure(c, g.chance(85));
    // Clears only bit 4 of configuration byte 3 and keeps the other bits that configure chose.
    if (g.chance(20)) c.hostWrite(0x2003, static_cast<u8>(c.config[3] & ~0x10));  // narrow branch targets
    if (shape == Shape::ForwardBranches) {
        forwardBranches(g, c);
    } else {
        for (u32 core = 0; core < 2; ++core)
            for (u32 slot = 0; slot < 768; ++slot) {
                const u32 w = shape == Shape::OrderSafe ? orderSafe(g, core, slot) : g.programWord(core, slot, g.chance(50));
                if (w) c.setWord(core * 1024 + slot, w);
            }
    }
    c.flushSchedule();
}

// Relies on Shape having three enumerators numbered from 0: seed 30000 gives Random, 30001
// OrderSafe and 30002 ForwardBranches.
Shape shapeOf(u32 seed) { return static_cast<Shape>(seed % 3); }

TEST(ChipEquivalence, GateAndLockstepGiveIdenticalFrames) {
    u64 compiledFrames = 0;
    for (u32 seed = 30000; seed < 30090; ++seed) {
        // Without an argument makeChip removes the gate variable while creating the chip, so this
        // one uses the default gate.
        test::ChipPtr gated = test::makeChip();
        test::ChipPtr lockstep = test::makeChip(std::string("lockstep"));
        for (test::ChipPtr* c : {&gated, &lockstep}) {
            // A new generator from the same seed for each chip, since a shared one would give the
            // second chip a different program.
            Gen g(seed);
            build(g, test::chipOf(*c).interpreter(), shapeOf(seed));
        }
        for (u32 frame = 0; frame < 100; ++frame) {
            gated->runProgram(768);
            lockstep->runProgram(768);
            // compiledPath is read after the frame and tells which way the gate sent it. The sum
            // can reach 90 * 100 = 9000.
            compiledFrames += test::chipOf(gated).dispatcher.compiledPath;
            ASSERT_TRUE(test::chipOf(gated).runtime().sameAs(test::chipOf(lockstep).runtime()))
                << "seed " << seed << " frame " << frame << " gate: " << gated->gateReport() << "\n"
                << gated->dumpState(frame, 768) << lockstep->dumpState(frame, 768);
            // The full text dump is compared only on frames 19, 39, 59, 79 and 99 of a seed, while
            // the runtime is compared on each frame.
            if (frame % 20 == 19) {
                ASSERT_EQ(gated->dumpState(frame, 768), lockstep->dumpState(frame, 768)) << seed;
            }
            ASSERT_EQ(gated->dintEdgeCount(), lockstep->dintEdgeCount()) << seed;
            gated->sync();
            lockstep->sync();
            // The edge log has a limited capacity, so it is emptied after each comparison.
            gated->drainDintEdges();
            lockstep->drainDintEdges();
        }
    }
    EXPECT_GT(compiledFrames, 2000u);  // the core-by-core path really ran
}

// A range check on the control code, so the result depends on the order of the Instr enumerators.
// It reads the decoded slots, not the raw words.
bool hasConditionalBranch(const Interp& c) {
    for (u32 core = 0; core < 2; ++core)
        for (u32 pc = 0; pc < 768; ++pc)
            if (c.instr[core][pc].isControl && c.instr[core][pc].control <= Instr::BranchIfNotNegative) return true;
    return false;
}

// Interpreter a takes the sequential path and b the clock-by-clock path. A frame the interpreter
// does not find ready runs clock by clock on both and counts as not admitted.
TEST(ChipEquivalence, SequentialRunMatchesEveryAdmittedFrame) {
    using Probe = zoa::ScheduleProbe<17>;
    u32 byProbe = 0, byRule = 0;
    for (u32 seed = 40000; seed < 40600; ++seed) {
        auto a = zoa::test::makeChip<17>();
        auto b = zoa::test::makeChip<17>();
        for (Interp* c : {a.get(), b.get()}) {
            Gen g(seed);
            build(g, *c, shapeOf(seed));
            c->inhibitFastPath = 0;
        }
        for (u32 frame = 0; frame < 3; ++frame) {
            a->normalizePipelineHeads();
            b->normalizePipelineHeads();
            bool admitted = false;
            if (!a->batchedFrameReady(768)) {
                a->runProgram(768);
                b->runProgram(768);
            } else if (a->wideProgram && hasConditionalBranch(*a)) {
                // The rule judges the program before the frame runs, whereas the probe below needs
                // the trace of a frame already executed on b.
                admitted = BranchRule<17>::check(*a).holds;
                a->runSequential(768);
                b->runProgram(768);
                byRule += admitted;
            } else {
                Probe::Trace trace;
                Probe::frame(*b, 768, trace);
                // A pc mismatch rejects the frame whatever the rule says about the trace.
                admitted = trace.mismatches == 0 && Probe::equivalent(trace).holds;
                a->runSequential(768);
                byProbe += admitted;
            }
            // A refused frame may differ legitimately, so it is run but not compared.
            if (admitted) {
                ASSERT_TRUE(a->runtime->sameAs(*b->runtime))
                    << "seed " << seed << " frame " << frame << "\n"
                    << a->dumpState(frame, 768) << b->dumpState(frame, 768);
            }
            // Carry on from the clock-by-clock state.
            std::vector<zoa::u8> image;
            // Copying b into a stops a difference from a refused frame from spreading into the
            // next comparison.
            ASSERT_TRUE(zoa::StateImage<17>::write(*b, image));
            ASSERT_EQ(zoa::StateImage<17>::read(*a, image.data(), image.size()), 0);
            a->sync();
            b->sync();
        }
    }
    // At most 600 * 3 = 1800 frames are judged. These floors make sure both kinds of verdict
    // admitted a useful share.
    EXPECT_GT(byProbe, 120u);
    EXPECT_GT(byRule, 100u);
}

}  // namespace
}  // namespace zoa_native
