// Compiled frame kernels: named programs against the interpreter stepping
// every clock, the compile step (limits, listings, decoded slots, the refusal
// of calls and indirect jumps) and the instruction helpers run on values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "helpers.h"
#include "kernel_diff.h"
#include "zoa-native/emitter.h"

namespace zoa {
namespace {

using test::control;
using test::setAcc;
using test::word;

using Setup = test::Setup;
using test::kernelMatchesStepped;

// Fills the IRAM of each core and then GRAM from one generator in a fixed order, so two
// interpreters given the same seed hold the same state. The values are full 32-bit ones. Setups
// call it first, because it would overwrite any IRAM or GRAM value planted earlier.
void seed(Interpreter<17>& c, u32 s) {
    std::mt19937 rng(s);
    for (CoreRuntime& k : c.runtime->cores)
        for (i32& v : k.iram) v = static_cast<i32>(rng());
    for (i32& v : c.runtime->gram) v = static_cast<i32>(rng());
}

// One case of the table: the setup writes state and program words into an interpreter, and clocks
// is the frame length the kernel and the stepped run are compared over.
struct Named {
    const char* name;
    u32 clocks;
    Setup setup;
};

// A coefficient slot: low byte kb (bit 2 store, bits 3-4 transform, 5-7 source).
constexpr u32 coefficientSlot(u32 address, u32 kb) { return word(12, address, kb); }
// Operation numbers for the first argument of word().
constexpr u32 MAC = 0, MAC_CLEAR = 1, CONDITION = 20;

TEST(Kernel, NamedProgramsMatchTheSteppedInterpreter) {
    // The cases are only collected here and run in the loop at the end, after the loops that build
    // them are over. That is why each setup captures its loop variables by value.
    std::vector<Named> cases;
    for (const i32 pipe : {1000, -1000})
        cases.push_back({pipe > 0 ? "class 5, bound of a positive pipe" : "class 5, bound of a negative pipe", 12,
                         [pipe](Interpreter<17>& c) {
                             seed(c, 1);
                             setAcc(c.runtime->cores[0].accA, 7, pipe);
                             // The low byte is 0x7C: store bit set, transform 3, source 3. Source
                             // 3 is mul[3], which the setup fills below.
                             c.setWord(0, coefficientSlot(9, 0x1C | 3 << 5));
                             // Uses address 9 again, the one slot 0 stores to, so a wrong bound
                             // also reaches the accumulator.
                             c.setWord(1, word(MAC, 9, 0x40));
                             c.runtime->mul[3] = 0x123456;
                         }});
    // A store saturates the 30-bit pipe value to 24 bits: at the bounds and
    // at the ends of the 30-bit range.
    for (const i32 pipe : {0x7FFFFF, 0x800000, -0x800000, -0x800001, 0x1FFFFFFF, -0x20000000})
        cases.push_back({"a saturated store", 10, [pipe](Interpreter<17>& c) {
                             seed(c, 15);
                             // 0x7FFFFF and -0x800000 are the 24-bit limits and must come through
                             // unchanged. 0x800000 and -0x800001 lie one past them and must clamp,
                             // as must the two ends of the 30-bit range, 2^29 - 1 and -2^29.
                             setAcc(c.runtime->cores[0].accA, 0, pipe);
                             c.setWord(0, word(2, 20, 0x40));
                             c.setWord(1, word(MAC, 20, 0x40));
                         }});
    cases.push_back({"class 9 of a negative pipe", 10, [](Interpreter<17>& c) {
                         seed(c, 2);
                         setAcc(c.runtime->cores[0].accA, 3, -5000);
                         c.setWord(0, word(18, 7, 0x40));
                         c.setWord(1, word(MAC, 7, 0x7F));
                     }});
    for (const u32 op : {26u, 30u})
        for (const i32 v : {5, -5, 0x1000000})
            cases.push_back({op == 26 ? "class 13" : "class 14", 10, [op, v](Interpreter<17>& c) {
                                 seed(c, 3);
                                 // 5 and -5 tell the signs apart; 0x1000000 is 2^24, above the
                                 // largest 24-bit value 0x7FFFFF but well inside the 30-bit pipe.
                                 setAcc(c.runtime->cores[0].accA, 11, v);
                                 c.setWord(0, word(op, 20, 0x55, 1));
                                 c.setWord(1, word(MAC, 20, 0x40));
                             }});
    cases.push_back({"class 8 of 0x0FFFFFFF", 10, [](Interpreter<17>& c) {
                         seed(c, 4);
                         // 2^28 - 1: positive in 30 bits, yet far beyond what 24 bits hold.
                         setAcc(c.runtime->cores[0].accA, 0, 0x0FFFFFFF);
                         c.setWord(0, word(16, 30, 0x40));
                         c.setWord(1, word(MAC, 30, 0x33));
                     }});
    for (const i32 m : {0x00800000, -1})
        cases.push_back({"transform 16", 10, [m](Interpreter<17>& c) {
                             seed(c, 5);
                             // One value has bit 23 alone set, the other has all bits set, so a
                             // transform that extends or cuts the sign at the wrong place gives a
                             // different coefficient.
                             c.runtime->mul[3] = m;
                             // The 16 of the name is the transform field in place: 0x10 is the
                             // value 2 in bits 3-4. The store bit is clear, so the slot only
                             // replaces the coefficient.
                             c.setWord(0, coefficientSlot(40, 0x10 | 3 << 5));
                         }});
    cases.push_back({"the four constant operands", 10, [](Interpreter<17>& c) {
                         seed(c, 6);
                         // Addresses 1 to 4 go into slots 0 to 3, each with its own coefficient
                         // and shift: address 1 gets 0x82 and shift 0, address 4 gets 0x85 and
                         // shift 3. A mix-up between two of them therefore shows.
                         for (u32 a = 1; a <= 4; ++a) c.setWord(a - 1, word(MAC, a, 0x81 + a, a - 1));
                         // Words from 1024 on belong to core 1, so this is its slot 2.
                         c.setWord(1024 + 2, word(MAC_CLEAR, 4, 0x7F, 3));
                     }});
    // A rescale case. The field before chooses the slot ahead of the rescale, which decides
    // whether the compile can know lm30 or has to read it from the core; lm30 and lct are the
    // values the core starts with.
    struct Rescale {
        const char* name;
        int before;  // -1: none (lm30 from the core), 0 a Mac, 1 a coefficient slot
        u8 lm30, lct;
    };
    // The first two cases start lm30 at the opposite of the value known after slot 0: 1 where it
    // is known 0, and 0 where it is known 1. A kernel that used the starting value instead of the
    // known one would differ from the interpreter.
    for (const Rescale r : {Rescale{"kind 6, lm30 known 0", 0, 1, 8}, Rescale{"kind 6, lm30 known 1", 1, 0, 0},
                            Rescale{"kind 6, lm30 unknown", -1, 1, 16}, Rescale{"kind 6, lct unknown", -1, 1, 8},
                            Rescale{"kind 6, lm30 unknown and 0", -1, 0, 8}})
        cases.push_back({r.name, 12, [r](Interpreter<17>& c) {
                             seed(c, 7);
                             CoreRuntime& k = c.runtime->cores[0];
                             k.lmi = 0x345678;
                             k.lm30 = r.lm30;
                             k.lct = r.lct;
                             c.runtime->mul[4] = 0x2468AC;
                             // The rescale sits in slot 1 behind a preceding slot, or in slot 0
                             // when nothing may set lm30 before it.
                             const u32 at = r.before >= 0 ? 1 : 0;
                             if (r.before == 0) c.setWord(0, word(MAC, 9, 0x40));
                             // Low byte 0x88: transform 1, no store, source 4, which is the mul[4]
                             // set above.
                             if (r.before == 1) c.setWord(0, coefficientSlot(9, 0x08 | 4 << 5));
                             c.setWord(at, word(13, 0xC6, 0x93 | 4 << 5, 2));
                         }});
    for (const u32 op : {MAC, MAC_CLEAR})
        cases.push_back({op == MAC ? "data forced to zero" : "data forced to zero, clearing", 24,
                         [op](Interpreter<17>& c) {
                             seed(c, 8);
                             // The accumulator starts negative and the pipe at zero, so the
                             // outcome of the condition in slot 0 does not hang on the random
                             // seed.
                             setAcc(c.runtime->cores[0].accA, -0x100000, 0);
                             c.setWord(0, word(CONDITION, 5, 0x40));
                             // Eleven slots, 3 to 13, each with its own address from 13 to 23. The
                             // 24 clocks leave room for the results of the last ones to arrive.
                             for (u32 s = 3; s < 14; ++s) c.setWord(s, word(op, 10 + s, 0x7F));
                         }});
    for (const u32 kind : {7u, 11u, 12u, 13u, 14u, 15u})
        cases.push_back({"kinds 7, 11, 12-15 on core 0", 10, [kind](Interpreter<17>& c) {
                             seed(c, 9);
                             setAcc(c.runtime->cores[0].accA, 5, 0x4000);
                             c.runtime->eram.rl = 0x1234;
                             // The kind is the low four bits of the address field, so kind 7 gives
                             // 0xC7 and kind 15 gives 0xCF.
                             c.setWord(0, word(13, 0xC0 | kind, 0x40));
                             c.setWord(1, word(MAC, 0xF0 | (kind & 0xF), 0x40));
                         }});
    for (const u32 clocks : {757u, 768u})
        for (const bool alternate : {false, true})
            for (const u32 host : {0xFFFFFFFFu, 20u, 900u})
                cases.push_back({"tail", clocks, [alternate, host](Interpreter<17>& c) {
                                     seed(c, 10);
                                     c.hostWrite(0x2001, alternate ? 0x00 : 0x40);
                                     // Every seventh slot from 0 to 763. In a straight run of 757
                                     // clocks slot 756 is the last one reached, while 768 clocks
                                     // also take in slot 763, so the two lengths end on different
                                     // work.
                                     for (u32 s = 0; s < 768; s += 7) c.setWord(s, word(MAC, s & 0xFF, 0x30 + s, s));
                                     c.setWord(1000, word(MAC, 1, 0x55, 1));
                                     c.lastHostIndex[0] = host;
                                     // With host 20 the two entries differ, 20 and 1000, the
                                     // second being the slot written above. The other two values
                                     // are the same for both entries.
                                     c.lastHostIndex[1] = host == 20 ? 1000 : host;
                                 }});
    cases.push_back({"a stall where core 1 marks", 20, [](Interpreter<17>& c) {
                         seed(c, 11);
                         setAcc(c.runtime->cores[0].accA, 9, 0x100);
                         // Both cores hold operation 8 in slot 5 and so meet at GRAM there. Core 0
                         // is the one that waits, which moves its slots 6 and 9 against core 1's
                         // next access in slot 9.
                         c.setWord(5, word(8, 3, 0x40));
                         c.setWord(6, word(10, 4, 0x40));
                         c.setWord(1024 + 5, word(8, 0x83, 0x40));
                         c.setWord(1024 + 9, word(14, 0x84, 0x40));
                         c.setWord(9, word(8, 5, 0x40));
                     }});
    cases.push_back({"core 0 waiting two clocks", 20, [](Interpreter<17>& c) {
                         seed(c, 12);
                         setAcc(c.runtime->cores[0].accA, 9, 0x100);
                         // Core 0 meets core 1 at clock 5, waits, and meets core 1's slot 6 at
                         // clock 6. It gets through at clock 7, so its slot 8 comes at clock 10.
                         c.setWord(5, word(8, 3, 0x40));
                         c.setWord(1024 + 5, word(10, 0x83, 0x40));
                         c.setWord(1024 + 6, word(8, 0x84, 0x40));
                         c.setWord(8, word(14, 6, 0x40));
                     }});
    // Core 1 reaches its GRAM slot at clock 8 only when its jump is not
    // taken: whether core 0 waits there is known at run time only.
    for (const i32 pipe : {0, 0x1000})
        cases.push_back({pipe == 0 ? "a stall on one of core 1's paths, taken" : "a stall on one of core 1's paths",
                         20, [pipe](Interpreter<17>& c) {
                             seed(c, 13);
                             // The pipe value decides the jump in core 1's slot 2: with 0 it is
                             // taken to slot 12 and passes over slot 8, with 0x1000 core 1 runs on
                             // into slot 8 and core 0 has to wait.
                             setAcc(c.runtime->cores[1].accA, 5, pipe);
                             c.setWord(1024 + 2, control(0, false, 12));
                             c.setWord(1024 + 8, word(8, 0x85, 0x40));
                             c.setWord(8, word(10, 7, 0x40));
                             c.setWord(9, word(8, 7, 0x40));
                         }});
    // The compare takes the sign of the 30-bit sum, 2^28 here: the bit below
    // the sign is set.
    cases.push_back({"a compare of a sum of 2^28", 16, [](Interpreter<17>& c) {
                         seed(c, 14);
                         CoreRuntime& k = c.runtime->cores[0];
                         // Written after seed() and relative to iramPos, as the slots address
                         // IRAM. Both inputs are the most negative 24-bit value and the
                         // coefficient 0x80 is negative as a signed byte, so the two products are
                         // positive and add up instead of cancelling.
                         k.iram[k.iramPos + 9] = k.iram[k.iramPos + 10] = -0x800000;
                         c.setWord(0, word(CONDITION, 9, 0x80, 3));
                         c.setWord(1, word(MAC, 10, 0x80, 3));
                         // These slots run after the compare, so a sign taken from bit 28 instead
                         // of bit 29 shows in what they accumulate.
                         for (u32 s = 2; s < 10; ++s) c.setWord(s, word(MAC, 9 + s, 0x40));
                     }});
    for (const Named& n : cases) {
        // Several cases share a name, such as the six saturated stores, so the trace tells the
        // group and not the value that failed.
        SCOPED_TRACE(n.name);
        std::string diff;
        EXPECT_TRUE(kernelMatchesStepped(n.setup, n.clocks, diff));
        // Compared with the empty string so that a failure prints the first difference.
        EXPECT_EQ(diff, "");
    }
}

// One frame of `clocks` through the dispatcher and stepped on the reference
// interpreter, from the same state; the first difference after it.
std::string frameAgainstStepped(Dispatcher<17>& d, Interpreter<17>& ref, u32 clocks) {
    // Done on both sides, so that the comparison below starts from pipelines in the same form.
    d.interpreter.normalizePipelineHeads();
    ref.normalizePipelineHeads();
    d.adoptCompile(clocks);
    d.runJit(clocks);
    ref.runProgramStepped(clocks);
    // Taken before either side is synced, so it compares the state just as the two frames left it.
    // The syncs then run on both, which keeps the pair equal for the next call.
    std::string diff = test::firstDifference(*d.interpreter.runtime, *ref.runtime);
    d.interpreter.sync();
    ref.sync();
    return diff;
}

// A kernel reads each slot's coefficient and shift at run time: an edit of
// them leaves the program version, and so the kernel, as it is, and the
// next compiled frame multiplies by the new coefficient.
TEST(Kernel, CoefficientEditsReachTheKernelThatRuns) {
    auto d = std::make_unique<Dispatcher<17>>();
    // With the worker synchronous a compile does not race the frames, so the exact frame counts
    // checked below are repeatable.
    d->worker.setSynchronous(true);
    auto ref = std::make_unique<Interpreter<17>>();
    for (Interpreter<17>* c : {&d->interpreter, ref.get()}) {
        c->externalClock = 1;
        seed(*c, 14);
        for (u32 s = 0; s < 40; ++s) c->setWord(s, word(MAC, 10 + s, 0x11 + s, s & 3));
        c->flushSchedule();
    }
    // Makes the dispatcher take the program as settled: the version it has seen is the current one
    // and the stable frame count is at its threshold. It has to follow the program writes above,
    // which move the version. Without it the first frames would be interpreted and compiledFrames
    // would lag behind.
    d->seenVersion = d->interpreter.programVersion;
    d->stableFrames = Dispatcher<17>::STABLE_FRAMES;
    for (u32 frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        if (frame == 1) {
            const u64 version = d->interpreter.programVersion;
            for (Interpreter<17>* c : {&d->interpreter, ref.get()}) {
                // Slot 7 keeps its operation and address 17, while its coefficient goes from 0x18
                // to 0x83 and its shift from 3 to 2. Slot 20 likewise keeps address 30 and goes
                // from 0x25 to 0x7F.
                c->setWord(7, word(MAC, 17, 0x83, 2));
                c->setWord(20, word(MAC, 30, 0x7F, 0));
            }
            // The premise of the test: had the version moved, a matching frame could come from a
            // new kernel and would say nothing about the one already running.
            EXPECT_EQ(d->interpreter.programVersion, version);
        }
        EXPECT_EQ(frameAgainstStepped(*d, *ref, 40), "");
        // Every frame so far ran compiled, the one after the edit included.
        EXPECT_EQ(d->compiledFrames, frame + 1);
    }
}

// A kernel counts the saturated pipe reads that went the way its layout did
// not expect; after its counted frames the reads that mostly saturated clamp
// in line in a kernel compiled anew. Both kernels match the interpreter frame
// by frame, also after the inputs shrink so that no read saturates (the
// in-line clamps detour) and grow again (the others do).
TEST(Kernel, ReadsLaidOutAnewFromTheirCountsMatchTheSteppedInterpreter) {
    auto d = std::make_unique<Dispatcher<17>>();
    d->worker.setSynchronous(true);
    // Few enough that the new layout is in place before the inputs change at frame 4.
    d->countedFrames = 2;
    auto ref = std::make_unique<Interpreter<17>>();
    for (Interpreter<17>* c : {&d->interpreter, ref.get()}) {
        c->externalClock = 1;
        seed(*c, 21);
        // Every fourth slot stores A (a saturated read) and clears it; the
        // store reads the product of the slot after the last store, of a
        // full-scale input by a large coefficient or by a small one.
        for (u32 s = 0; s < 60; ++s) {
            // The store in slot 7 reads the product of slot 4, with coefficient 0x01; the store in
            // slot 11 reads that of slot 8, with 0x7F. Large and small products alternate this
            // way, so some reads mostly saturate and others do not.
            const u32 w = s % 4 == 3 ? word(2, 100 + s, 0) : word(MAC, 10 + s, s % 8 < 4 ? 0x7F : 0x01, 3);
            c->setWord(s, w);
        }
        c->setWord(1024 + 4, word(13, 0xA1));
        for (u32 s = 5; s < 40; ++s) c->setWord(1024 + s, word(MAC, 10 + s, 0x60, 3));
        c->flushSchedule();
    }
    d->seenVersion = d->interpreter.programVersion;
    d->stableFrames = Dispatcher<17>::STABLE_FRAMES;
    // Frames 0 to 3 run on the seeded inputs, 4 to 6 on the small ones and 7 to 9 on full-scale
    // ones again.
    for (u32 frame = 0; frame < 10; ++frame) {
        SCOPED_TRACE(frame);
        if (frame == 4 || frame == 7) {
            // Inputs of a few bits, then of full scale again.
            std::mt19937 rng(frame);
            for (u32 i = 0; i < 256; ++i) {
                // Small inputs run from -32 to 31. One value goes to both cores of both
                // interpreters, so the two sides still start the frame from equal state.
                const i32 v = frame == 4 ? static_cast<i32>(rng() % 64) - 32 : static_cast<i32>(rng());
                for (Interpreter<17>* c : {&d->interpreter, ref.get()})
                    for (CoreRuntime& k : c->runtime->cores) k.iram[k.iramPos + i] = v;
            }
        }
        EXPECT_EQ(frameAgainstStepped(*d, *ref, 64), "");
        EXPECT_EQ(d->compiledFrames, frame + 1);
    }
    // Ten frames cost one compile and one new layout. The changes of input at frames 4 and 7 ask
    // for neither.
    EXPECT_EQ(d->compileRequests, 1u);
    EXPECT_EQ(d->relayoutRequests, 1u);
    EXPECT_EQ(d->relayouts, 1u);
    ASSERT_NE(d->currentKernel, nullptr);
    ASSERT_TRUE(d->currentKernel->relayout);
    EXPECT_EQ(d->currentKernel->detours.counts, nullptr);  // it counts nothing
    u32 inlineClamps = 0;
    for (const u8 c : d->currentKernel->inlineClamps) inlineClamps += c;
    // Some reads clamp in line but not all of them: the layout followed the count of each read
    // instead of switching them all together.
    EXPECT_GT(inlineClamps, 0u);
    EXPECT_LT(inlineClamps, d->currentKernel->inlineClamps.size());
}

// With the gate, a frame that follows a host change of the program still
// matches: the named program set of the harness runs clean.
TEST(Kernel, SeededProgramsRunCleanAtEveryWidth) {
    test::DiffReport report;
    for (u32 i = 0; i < 8; ++i) {
        // Eight programs from eight fixed seeds. The switch below gives two of them to each
        // template argument, for instance programs 1 and 5 to 17.
        const test::KernelProgram p = test::makeKernelProgram(900 + i);
        const std::vector<u32> counts = test::clockSchedule({});
        switch (i % 4) {
            case 0:
                test::diffProgram<0>(900, i, p, counts, 3, report, false);
                break;
            case 1:
                test::diffProgram<17>(900, i, p, counts, 3, report, false);
                break;
            case 2:
                test::diffProgram<18>(900, i, p, counts, 3, report, false);
                break;
            default:
                test::diffProgram<19>(900, i, p, counts, 3, report, false);
                break;
        }
    }
    EXPECT_EQ(report.mismatches, 0u) << report.firstMismatch;
    // Without this a run in which no frame reached a kernel would also report no mismatches and
    // pass.
    EXPECT_GT(report.kernelFrames, 0u);
}

TEST(Kernel, AProgramBeyondTheCompileLimitRunsCoreByCore) {
    auto d = std::make_unique<Dispatcher<17>>();
    d->worker.setSynchronous(true);
    d->interpreter.externalClock = 1;
    // Compares and conditional jumps at alternate slots multiply the states.
    for (u32 i = 0; i < 768; ++i)
        d->interpreter.setWord(i, i % 2 ? control(0, false, (i * 37 + 11) % 760) : word(CONDITION, 8, 1));
    d->interpreter.flushSchedule();
    d->seenVersion = d->interpreter.programVersion;
    d->stableFrames = Dispatcher<17>::STABLE_FRAMES;
    // The first frame asks for the compile, and the later ones must neither ask again nor run
    // compiled code.
    for (u32 f = 0; f < 5; ++f) {
        d->interpreter.normalizePipelineHeads();
        d->runJit(768);
        d->interpreter.sync();
    }
    EXPECT_EQ(d->interpretedFrames, 5u);
    EXPECT_EQ(d->compileRequests, 1u);
    EXPECT_EQ(d->compilesWithoutKernel, 1u);
    EXPECT_EQ(d->compiledFrames, 0u);
    ASSERT_NE(d->currentKernel, nullptr);
    // The failed compile is kept as a kernel with a null entry, under the key of this program and
    // clock count. That record is what stops a new request on every frame.
    EXPECT_EQ(d->currentKernel->entry, nullptr);
    EXPECT_EQ(d->currentKernel->key, d->frameKey(768));
}

// External-RAM commands on core 1 compile in every mode combination; the
// latency follows the mode as the key does.
TEST(Kernel, ExternalRamCommandsOnCoreOneCompileInEveryMode) {
    ProgramSnapshot s;
    s.wideProgram = 1;
    // Puts a command into the five bits from 23 up: 0x10 here and 0x1F, all five set, in the next
    // slot. The multiply part of both words is the same.
    s.words[1][100] = word(MAC, 3, 1) | 0x10u << 23;
    s.words[1][101] = word(MAC, 3, 1) | 0x1Fu << 23;
    EXPECT_NE(compileKernel<0>(jitRuntime(), s, 768), nullptr);  // no external RAM: the fields mean nothing
    for (u32 combo = 0; combo < 16; ++combo) {
        EramRuntime<17> e;
        // The bits of combo spread over the mode fields: the low two go to bits 5-6 of mm, bit 2
        // to cmp and bit 3 to sb. Combo 13, binary 1101, gives mm 0x20, cmp 1 and sb 1.
        e.mm = static_cast<u8>((combo & 3) << 5);
        e.cmp = (combo >> 2) & 1;
        e.sb = (combo >> 3) & 1;
        // Has to come after the three fields are set and before latency is copied into the
        // snapshot, since the latency is derived from them.
        e.updateMode();
        s.mm = e.mm;
        s.cmp = e.cmp;
        s.sb = e.sb;
        s.latency = e.latency;
        const KernelEntry k = compileKernel<17>(jitRuntime(), s, 768);
        EXPECT_NE(k, nullptr) << combo;
        if (k) jitRuntime().release(k);
    }
}

// A scoped ZOA_JIT_DUMP.
class DumpEnv {
  public:
    // The environment belongs to the whole process, so each compile made while the object lives is
    // affected. The object has to outlive the compiles whose listings are wanted.
    explicit DumpEnv(const std::string& dir) { setenv("ZOA_JIT_DUMP", dir.c_str(), 1); }
    ~DumpEnv() { unsetenv("ZOA_JIT_DUMP"); }
};

std::filesystem::path freshFolder(const char* tag) {
    // The process id keeps test runs going on at the same time apart, and the tag keeps folders
    // within one run apart. Whatever an earlier process with the same id left is removed, so the
    // caller can rely on an empty folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zoa-kernel-test-" + std::to_string(getpid()) + "-" + tag);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

ProgramSnapshot smallProgram() {
    ProgramSnapshot s;
    s.wideProgram = 1;
    // Twenty multiplies in slots 0 to 19 of core 0, with coefficients 3 to 22.
    for (u32 i = 0; i < 20; ++i) s.words[0][i] = word(MAC, i, 3 + i);
    return s;
}

TEST(Kernel, ListingsAreNumberedPerProcessAndHoldTheAssembly) {
    const std::filesystem::path dir = freshFolder("listing");
    DumpEnv env(dir.string());
    // 769 clocks is one more than the 768 that compile below. The refusal must not use up a number
    // either, as the first listing is still expected to be 000.
    EXPECT_EQ(compileKernel<18>(jitRuntime(), smallProgram(), 769), nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir));  // refused before any listing
    for (u32 i = 0; i < 3; ++i) {
        const KernelEntry e = compileKernel<18>(jitRuntime(), smallProgram(), 768);
        ASSERT_NE(e, nullptr);
        jitRuntime().release(e);
    }
    // The numbers count on through the process, so a test that writes listings ahead of this one
    // in the same process would shift these names.
    for (const char* name : {"kernel_000_clocks768.asm", "kernel_001_clocks768.asm", "kernel_002_clocks768.asm"}) {
        std::ifstream f(dir / name);
        ASSERT_TRUE(f) << name;
        std::stringstream text;
        text << f.rdbuf();
        // Opening the file shows only that it exists. Finding these two instructions shows that it
        // was filled with assembly.
        EXPECT_NE(text.str().find("ret"), std::string::npos) << name;
        EXPECT_NE(text.str().find("mov"), std::string::npos) << name;
    }
    std::filesystem::remove_all(dir);
}

TEST(Kernel, AListingThatCannotBeWrittenChangesNothing) {
    // Two ways for the write to fail: a folder that does not exist, and a name of 1100 characters,
    // longer than common file systems take. The kernel must come out all the same.
    for (const std::string& dir : {std::string("/nonexistent/zoa-kernel-listing"), std::string(1100, 'x')}) {
        DumpEnv env(dir);
        const KernelEntry e = compileKernel<18>(jitRuntime(), smallProgram(), 768);
        ASSERT_NE(e, nullptr);
        jitRuntime().release(e);
    }
}

// The compile decodes the words itself, whatever the snapshot's decoded list holds.
TEST(Kernel, StaleDecodedSlotsAreReplaced) {
    // An empty list and one of 3000 entries: a compile that trusted the list would read past its
    // end in one case and run foreign slots in the other.
    for (const size_t stale : {size_t{0}, size_t{3000}}) {
        SCOPED_TRACE(stale);
        auto d = std::make_unique<Dispatcher<17>>();
        d->worker.setSynchronous(true);
        // Works on a copy because the request comes in as const, then hands over to the normal
        // compile. The planted entries hold operation 30, which the program below does not use, so
        // using one of them would change the result.
        d->setCompileFunction([stale](const CompileRequest& r) {
            CompileRequest copy = r;
            copy.snapshot.decoded.assign(stale, decodeWord(word(30, 7, 0x7F)));
            return Dispatcher<17>::compile(copy);
        });
        auto ref = std::make_unique<Interpreter<17>>();
        for (Interpreter<17>* c : {&d->interpreter, ref.get()}) {
            c->externalClock = 1;
            seed(*c, 12);
            setAcc(c->runtime->cores[0].accA, 1, 0x3000);
            for (u32 s = 0; s < 40; ++s) c->setWord(s, word(s % 3 ? MAC : 2, s, 0x11 * s));
            c->flushSchedule();
        }
        d->seenVersion = d->interpreter.programVersion;
        d->stableFrames = Dispatcher<17>::STABLE_FRAMES;
        d->runJit(768);
        ref->runProgramStepped(768);
        // Shows that the altered compile was really used; an interpreted frame would match the
        // reference without it.
        EXPECT_EQ(d->compiledFrames, 1u);
        EXPECT_EQ(test::firstDifference(*d->interpreter.runtime, *ref->runtime), "");
    }
}

TEST(Kernel, CodeWithACallOrAnIndirectJumpIsRefused) {
    using namespace asmjit;
    // Shape 0 is plain code, shape 1 calls through a register and shape 2 jumps through one. Only
    // the first may be accepted.
    for (const int shape : {0, 1, 2}) {
        SCOPED_TRACE(shape);
        CodeHolder code;
        code.init(jitRuntime().environment());
        x86::Compiler cc(&code);
        FuncNode* fn = cc.addFunc(FuncSignatureT<void, KernelFrame*>(CallConvId::kHost));
        const x86::Gp arg = cc.newUIntPtr();
        fn->setArg(0, arg);
        const x86::Gp t = cc.newUIntPtr();
        if (shape == 1) {
            cc.mov(t, x86::qword_ptr(arg));
            cc.call(t);
        } else if (shape == 2) {
            const Label L = cc.newLabel();
            // The target is a label of the same function, yet the jump takes its address from a
            // register, and that form is what counts.
            cc.lea(t, x86::ptr(L));
            cc.jmp(t);
            cc.bind(L);
        } else {
            // A load, a test, a forward conditional jump and a store, so that accepting this shape
            // shows direct branches are allowed.
            const Label L = cc.newLabel();
            cc.mov(t, x86::qword_ptr(arg));
            cc.test(t, t);
            cc.jz(L);
            cc.mov(x86::qword_ptr(arg), 0);
            cc.bind(L);
        }
        cc.ret();
        cc.endFunc();
        // The check is made on the finalized code. None of the shapes is added to the runtime or
        // executed.
        ASSERT_EQ(cc.finalize(), kErrorOk);
        EXPECT_EQ(kernelCodeIsPlain(cc), shape == 0);
    }
}

// The helpers, each compiled into a function u32(u32 a, u32 b) and run on values.
class Helpers : public ::testing::Test {
  protected:
    using Fn = u32 (*)(u32, u32);
    using Body = std::function<void(X86Isa<0>&, const asmjit::x86::Gp& r, const asmjit::x86::Gp& a,
                                    const asmjit::x86::Gp& b)>;

    // Builds a function around the body, runs it once on a and b and releases it. The body is
    // called while code is being generated: it sees registers and emits instructions, and the
    // values meet them only in the call of f.
    static u32 run(const Body& body, u32 a, u32 b) {
        using namespace asmjit;
        CodeHolder code;
        code.init(jitRuntime().environment());
        x86::Compiler cc(&code);
        FuncNode* fn = cc.addFunc(FuncSignatureT<u32, u32, u32>(CallConvId::kHost));
        const x86::Gp ra = cc.newUInt32(), rb = cc.newUInt32(), r = cc.newUInt32();
        fn->setArg(0, ra);
        fn->setArg(1, rb);
        X86Isa<0> isa(cc);
        // Gives r a known pattern before the body runs, so a helper that fails to write its
        // destination returns 0x5A5A5A5A instead of whatever the register held.
        cc.mov(r, 0x5A5A5A5A);
        body(isa, r, ra, rb);
        cc.ret(r);
        cc.endFunc();
        EXPECT_EQ(cc.finalize(), kErrorOk);
        Fn f = nullptr;
        EXPECT_EQ(jitRuntime().add(&f, &code), kErrorOk);
        const u32 out = f(a, b);
        jitRuntime().release(f);
        return out;
    }
};

TEST_F(Helpers, SubtractIntoItsSecondOperand) {
    // r = s - r with r the destination and the second operand.
    const u32 v = run(
        [](X86Isa<0>& isa, const auto& r, const auto& a, const auto& b) {
            isa.move(r, b);
            // With r holding 30 the result is 100 - 30 = 70. A helper that first moved a into r
            // would lose the 30 and return 0.
            isa.binary(asmjit::x86::Inst::kIdSub, r, a, r);
        },
        100, 30);
    EXPECT_EQ(v, 70u);
}

TEST_F(Helpers, SelectOnEveryCondition) {
    // Operands and the expected choice for one condition. 0xFFFFFFFF is -1 to the signed Lt and Ge
    // but the largest value to the unsigned Below, so the same pair gives opposite answers.
    struct Case {
        Cond c;
        u32 a, b;
        bool picksA;
    };
    // clang-format off
    const Case cases[] = {
        {Cond::Eq, 5, 5, true}, {Cond::Eq, 5, 6, false},
        {Cond::Ne, 5, 6, true}, {Cond::Ne, 5, 5, false},
        {Cond::Lt, 0xFFFFFFFF, 1, true}, {Cond::Lt, 1, 0xFFFFFFFF, false},
        {Cond::Ge, 1, 0xFFFFFFFF, true}, {Cond::Ge, 0xFFFFFFFF, 1, false},
        {Cond::Below, 1, 0xFFFFFFFF, true}, {Cond::Below, 0xFFFFFFFF, 1, false},
        {Cond::BelowEq, 7, 7, true}, {Cond::BelowEq, 8, 7, false},
    };
    // clang-format on
    for (const Case& k : cases)
        for (const int form : {0, 1, 2}) {  // dst apart, dst = a, dst = b
            SCOPED_TRACE(testing::Message() << static_cast<u32>(k.c) << " " << k.a << " " << k.b << " " << form);
            const u32 v = run(
                [&k, form](X86Isa<0>& isa, const auto& r, const auto& a, const auto& b) {
                    // select works on the flags of this compare, so whatever it emits before using
                    // them must leave them alone, also when it has to move an operand first.
                    isa.cc.cmp(a, b);
                    if (form == 0) isa.select(r, a, b, k.c);
                    if (form == 1) {
                        // Here and in the third form the destination is also an input, so writing
                        // it too early would destroy a value still to be chosen. The result then
                        // goes to r, the register that run() returns.
                        isa.select(a, a, b, k.c);
                        isa.move(r, a);
                    }
                    if (form == 2) {
                        isa.select(b, a, b, k.c);
                        isa.move(r, b);
                    }
                },
                k.a, k.b);
            EXPECT_EQ(v, k.picksA ? k.a : k.b);
        }
}

TEST_F(Helpers, SignedBitsBitsAndAdd) {
    struct Case {
        const char* name;
        Body body;
        u32 a, b, expected;
    };
    // Results worked out by hand. signedBits of 0x12800000 at width 24 drops the 0x12 and extends
    // bit 23, giving 0xFF800000, while 0x007FFFFF has that bit clear and stays. At width 1 the
    // value 3 keeps a single set bit, which is -1. orShifted gives 0x1 | 0x3 << 4 = 0x31.
    const Case cases[] = {
        {"signedBits apart", [](auto& isa, const auto& r, const auto& a, const auto&) { isa.signedBits(r, a, 24); },
         0x12800000, 0, 0xFF800000},
        {"signedBits in place",
         [](auto& isa, const auto& r, const auto& a, const auto&) {
             isa.move(r, a);
             isa.signedBits(r, r, 24);
         },
         0x007FFFFF, 0, 0x007FFFFF},
        {"signedBits of width 1", [](auto& isa, const auto& r, const auto& a, const auto&) { isa.signedBits(r, a, 1); },
         3, 0, 0xFFFFFFFF},
        {"bits without a shift", [](auto& isa, const auto& r, const auto& a, const auto&) { isa.bits(r, a, 0, 8); },
         0x1234, 0, 0x34},
        {"bits with a shift", [](auto& isa, const auto& r, const auto& a, const auto&) { isa.bits(r, a, 29, 1); },
         0x20000000, 0, 1},
        {"add as lea", [](auto& isa, const auto& r, const auto& a, const auto& b) { isa.add(r, a, b); }, 40, 2, 42},
        {"add of an immediate as lea", [](auto& isa, const auto& r, const auto& a, const auto&) { isa.add(r, a, 5u); },
         40, 0, 45},
        {"add in place",
         [](auto& isa, const auto& r, const auto& a, const auto& b) {
             isa.move(r, a);
             // The destination is the second operand, so copying b into r first would lose a. The
             // sum 0xFFFFFFFF + 2 also has to wrap to 1.
             isa.add(r, b, r);
         },
         0xFFFFFFFF, 2, 1},
        {"orShifted", [](auto& isa, const auto& r, const auto& a, const auto& b) { isa.orShifted(r, a, b, 4); }, 0x1,
         0x3, 0x31},
    };
    for (const Case& k : cases) EXPECT_EQ(run(k.body, k.a, k.b), k.expected) << k.name;
}

}  // namespace
}  // namespace zoa
