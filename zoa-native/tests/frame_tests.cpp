// Frame runs: DINT window, receive inputs, skipping, inhibited frames, the
// batched close, the sequential run, the frame sync and the text dump.
#include <gtest/gtest.h>

#include <vector>

#include "helpers.h"

namespace zoa {
namespace {

using test::control;
using test::word;

using Chip = Interpreter<17>;

// Copies just the first edgeCount entries, so whatever the fixed edges array holds beyond the
// logged ones does not enter a comparison.
std::vector<DintEdge> edgesOf(const Chip& c) { return {c.edges, c.edges + c.edgeCount}; }

// The two inputs irqChanged and dintState are set by hand here; in normal running they are left
// behind by the sync that ended the previous frame.
TEST(Frame, DintWindowEdges) {
    struct Case {
        u8 irqChanged, dintState;
        std::vector<DintEdge> edges;
    };
    // An edge is {frame clock, old state, new state}. With irqChanged set, bit 1 falls at 38 and
    // returns at 550 while bit 0 passes through, so 3 goes to 1 and back, and 2 goes to 0 and
    // back. With irqChanged clear, the window start raises bit 1 if it is low (1 becomes 3) and
    // logs nothing if it is already high.
    const Case cases[] = {{1, 3, {{38, 3, 1}, {550, 1, 3}}},
                          {0, 3, {}},
                          {0, 1, {{38, 1, 3}}},
                          {1, 2, {{38, 2, 0}, {550, 0, 2}}}};
    for (const Case& c : cases) {
        auto chip = test::makeChip<17>();
        chip->runtime->irqChanged = c.irqChanged;
        chip->runtime->dintState = c.dintState;
        chip->runProgram(768);
        EXPECT_EQ(edgesOf(*chip), c.edges);
        EXPECT_EQ(chip->runtime->frameCycle, 768u);
    }
}

TEST(Frame, DintWindowPositions) {
    struct Case {
        u32 cycles;
        bool clock;
        u32 start, end;
    };
    // The bounds scale with dintFrameCycles and round up: 38 of 768 becomes 49.48 of 1000, hence
    // 50, and 550 becomes 716.1, hence 717. The same rounding keeps both bounds at 1 for a frame
    // of one cycle.
    const Case cases[] = {{768, true, 38, 550},
                          {768, false, 221, 605},
                          {0, true, 0, 0},
                          {1000, true, 50, 717},
                          {1, false, 1, 1}};
    for (const Case& c : cases) {
        auto chip = test::makeChip<17>();
        chip->externalClock = c.clock;
        // Zeroing config[2] leaves externalClock alone to decide whether the chip clock runs,
        // which selects between the 38 to 550 window and the 221 to 605 one.
        chip->config[2] = 0;
        chip->dintFrameCycles = c.cycles;
        chip->runtime->irqChanged = 1;
        chip->runtime->dintState = 3;
        chip->runProgram(768);
        EXPECT_EQ(chip->dintTiming[0], c.start) << c.cycles;
        EXPECT_EQ(chip->dintTiming[1], c.end) << c.cycles;
        // Both bounds are 0 here, and such an empty window must log nothing even though irqChanged
        // is set and state 3 would otherwise drop to 1.
        if (c.cycles == 0) {
            EXPECT_EQ(chip->edgeCount, 0u);
        }
    }
}

TEST(Frame, StoppedClockStepsNothing) {
    auto chip = test::makeChip<17>();
    chip->externalClock = 0;
    chip->config[2] = 0;
    chip->setWord(0, word(1, 1, 0x40));
    int calls = 0;
    chip->receive = [&](u8) { return ++calls; };
    chip->runProgram(768);
    // The frame clock moves on even with the chip clock stopped, since DINT positions are measured
    // on it. Everything a step would advance or call stays untouched.
    EXPECT_EQ(chip->runtime->frameCycle, 768u);
    EXPECT_EQ(chip->runtime->cores[0].pc, 0u);
    EXPECT_EQ(chip->runtime->cores[0].accA.acc, 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(chip->runtime->eram.cyc, 0u);
}

TEST(Frame, ReceiveInputs) {
    for (const bool limited : {false, true}) {
        auto chip = test::makeChip<17>();
        chip->config[2] = limited ? 0x90 : 0x80;  // bit 4 (set after reset) limits the inputs
        // A nonzero ring position separates logical from physical slots: input 98 has to land at 7
        // + 98 = 105.
        chip->runtime->cores[0].iramPos = 7;
        std::vector<std::pair<u32, u8>> calls;
        chip->receive = [&](u8 index) {
            calls.emplace_back(chip->runtime->frameCycle, index);
            // Bit 23 is the sign of a 24-bit sample, so 0x00800000 + 98 must be stored as
            // -0x800000 + 98.
            return 0x00800000 + index;
        };
        chip->runProgram(768);
        std::vector<std::pair<u32, u8>> expected;
        for (u32 p = 0; p < 768; ++p) {
            // Clocks 2, 18, ... 754 give the even indices 0 to 94. The next two groups give 98,
            // 100, 102 and then 104 to 110. Their clocks lie 8 off this grid (10 - 2 = 8, 378 - 2
            // = 376 = 23 * 16 + 8), so no clock asks for two inputs and the expected order is
            // simply by clock.
            if (!limited && p >= 2 && p <= 754 && (p - 2) % 16 == 0) expected.emplace_back(p, (p - 2) / 8);
            if (p == 10 || p == 26 || p == 42) expected.emplace_back(p, (p - 10) / 8 + 98);
            if (p >= 378 && p <= 426 && (p - 378) % 16 == 0) expected.emplace_back(p, (p - 378) / 8 + 104);
        }
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(chip->runtime->gram[7 + 98], -0x800000 + 98);
        // Index 94 belongs to the group that the limit removes, so its slot keeps the initial 0 in
        // the limited run.
        EXPECT_EQ(chip->runtime->gram[7 + 94], limited ? 0 : -0x800000 + 94);
    }
}

// Runs the same chip setup twice, with and without skipping, and compares.
template <class Setup>
void expectSkipEquivalent(Setup setup, u32 frames = 3) {
    // One chip may skip over empty slots, the other steps each clock. The setup must be
    // deterministic, because it is applied to both chips separately.
    auto a = test::makeChip<17>();
    auto b = test::makeChip<17>();
    setup(*a);
    setup(*b);
    for (u32 f = 0; f < frames; ++f) {
        a->runProgram(768);
        b->runProgramStepped(768);
        // The comparison comes before sync, which resets the program counters and the frame clock
        // and could hide a difference. A failed ASSERT returns from this helper alone, so the
        // caller still goes on to its next setup.
        ASSERT_TRUE(a->runtime->sameAs(*b->runtime)) << "frame " << f;
        ASSERT_EQ(a->dumpState(f, 768), b->dumpState(f, 768));
        a->sync();
        b->sync();
    }
}

TEST(Frame, SkippingEqualsStepping) {
    expectSkipEquivalent([](Chip& c) {
        c.setWord(0, word(1, 1, 0x40));
        c.setWord(1024, word(5, 2, 0x33));
    });
    // a pending jump ends a skip at jat; a condition keeps skipping off
    expectSkipEquivalent([](Chip& c) {
        // Core 0 has nothing but empty slots after the branch, up to slot 300. A skip that ran
        // past the clock of the pending jump would reach slot 300 by plain counting, hundreds of
        // clocks late.
        c.setWord(5, control(3, false, 300));
        c.setWord(300, word(1, 1, 0x40));
        c.setWord(1024 + 9, word(20, 1, 0x40));
        c.setWord(1024 + 30, word(4, 2, 0x40));
    });
    // a core whose pc reached 1024 after a branch to slot 1023 (the skip bound comes first)
    expectSkipEquivalent([](Chip& c) {
        // Slot 1023 is the last of the core's 1024 words, so the next pc has no word behind it.
        // Core 1 still has work at slot 100, and the skip must stop there for it.
        c.setWord(3, control(3, false, 1023));
        c.setWord(1023, word(1, 1, 0x40));
        c.setWord(1024 + 100, word(1, 2, 0x40));
    });
    // a stopped core that is not enabled keeps its pc through a skip of the other
    expectSkipEquivalent(
        [](Chip& c) {
            c.hostWrite(0x2004, 0x87);  // core 0 off
            c.setWord(1024 + 100, word(1, 2, 0x40));
            c.runtime->cores[0].pc = 1024;
        },
        1);
    // skips wait for the external-RAM pipeline
    expectSkipEquivalent([](Chip& c) {
        c.hostWrite(0x2003, 0x10);
        // The control field starts at bit 23: 0x08000000 is 0x10 << 23, a write; 0x00800000 in the
        // next slot is its first address part, 1; 0x04000000 is 0x08 << 23, a read. The write is
        // issued five clocks after its command, at 15, when core 1 is already in empty slots, so
        // skipping too early would lose it.
        c.setWord(1024 + 10, 0x08000000 | word(1, 1, 1));
        c.setWord(1024 + 11, 0x00800000 | word(1, 1, 1));
        c.setWord(1024 + 200, 0x04000000 | word(1, 1, 1));
    });
}

TEST(Frame, SkipTakesFewIterations) {
    auto chip = test::makeChip<17>();
    chip->setWord(0, word(1, 1, 0x40));
    chip->setWord(1024, word(1, 1, 0x40));
    chip->runProgram(1);
    EXPECT_EQ(chip->runtime->frameCycle, 1u);
    // The argument is a number of clocks, not an end position: 1 + 100 = 101. Skipped clocks must
    // still be added to each pc and to the external RAM's own counter.
    chip->runProgram(100);  // slot 1.. are empty: one skip up to the window start, then to 101
    EXPECT_EQ(chip->runtime->frameCycle, 101u);
    EXPECT_EQ(chip->runtime->cores[0].pc, 101u);
    EXPECT_EQ(chip->runtime->eram.cyc, 101u);
}

// With both cores held clear, a frame can be run from a prepared list of clears instead of being
// stepped. The test checks that this leaves the state a cleared frame should, including the wait
// between the cores.
TEST(Frame, InhibitedFrames) {
    auto setup = [](Chip& c) {
        c.setWord(0, word(10, 20, 0x40));       // core 0 StoreGram: planned GRAM clear
        c.setWord(1, word(13, 0xA8));           // MUL 4 write, core 0
        c.setWord(2, control(10));              // SetMbox
        c.setWord(1024, word(8, 30, 0x40));     // core 1 GRAM read with core 0's store: core 0 waits
        c.setWord(1024 + 3, control(7));        // SetVo: planned vo clear
        c.setWord(1024 + 4, control(4, true));  // SetDint
        // These seeds are nonzero so that the zeros expected after the frame show that each clear
        // really took place.
        c.runtime->gram[20] = 5;
        c.runtime->mul[4] = 6;
        c.runtime->setMboxWord(7);
        c.runtime->eram.vo = 8;
        c.runtime->cores[1].dint = 1;
        // Bits 5 and 6 clear one core each; both are needed for the fast path, as 0x20 alone
        // clears just core 0.
        c.hostWrite(0x2005, 0x60);
    };
    auto chip = test::makeChip<17>();
    setup(*chip);
    chip->runProgram(768);
    EXPECT_EQ(chip->inhibitedFrames, 1u);
    EXPECT_EQ(chip->runtime->cores[1].pc, 768u);
    EXPECT_EQ(chip->runtime->cores[0].pc, 767u);  // one GRAM wait
    EXPECT_EQ(chip->runtime->frameCycle, 768u);
    EXPECT_EQ(chip->runtime->gram[20], 0);
    EXPECT_EQ(chip->runtime->mul[4], 0);
    EXPECT_EQ(chip->runtime->mboxWord(), 0u);
    EXPECT_EQ(chip->runtime->eram.vo, 0u);
    EXPECT_EQ(chip->runtime->cores[1].dint, 0);
    EXPECT_EQ(chip->runtime->eram.cyc, 768u);
    const u64 planned = chip->planVersion;
    // The sync is needed before the second run, because the fast path accepts a frame only from
    // frame clock 0 with both cores at slot 0.
    chip->sync();
    chip->runProgram(768);
    EXPECT_EQ(chip->inhibitedFrames, 2u);
    EXPECT_EQ(chip->planVersion, planned);  // the plan is reused

    // with the path switched off the frame is stepped
    auto stepped = test::makeChip<17>();
    setup(*stepped);
    stepped->inhibitFastPath = 0;
    stepped->runProgram(768);
    EXPECT_EQ(stepped->inhibitedFrames, 0u);
}

TEST(Frame, InhibitedFrameRunsTheExternalRamAsSteppedFramesDo) {
    for (const u8 mode : {0x10, 0x30, 0x50, 0x70}) {
        auto setup = [mode](Chip& c) {
            c.hostWrite(0x2003, mode);
            c.runtime->eram.wl = 0x123456;
            // Each command is followed by 3 << 23 = 0x01800000, its first address part, so all
            // three use address 3. The last is issued at 749 + 5 = 754, which puts its later
            // phases near clock 757, where accesses are dropped.
            for (u32 s : {10u, 300u, 749u}) {  // write, read back, and one issued at clock 754
                c.setWord(1024 + s, (s == 300 ? 0x04000000u : 0x08000000u) | word(1, 1, 1));
                c.setWord(1024 + s + 1, 0x01800000 | word(1, 1, 1));
            }
            c.setWord(1024 + 500, word(10, 3));  // a planned GRAM clear between the commands
            c.hostWrite(0x2005, 0x60);
        };
        auto a = test::makeChip<17>();
        auto b = test::makeChip<17>();
        setup(*a);
        setup(*b);
        // This chip gets the same program and registers but is made to step, and so serves as the
        // reference.
        b->inhibitFastPath = 0;
        for (int f = 0; f < 2; ++f) {
            a->runProgram(768);
            b->runProgram(768);
            a->sync();
            b->sync();
        }
        EXPECT_EQ(a->inhibitedFrames, 2u);
        // The external RAM's cycle counter runs on across sync, so a command stamp above 768 can
        // come only from the second frame.
        EXPECT_GT(a->runtime->eram.csn, 768u);  // commands ran in the second frame
        EXPECT_TRUE(a->runtime->eram.sameRegisters(b->runtime->eram)) << int(mode);
        // The arrays are compared apart from the registers. With N = 17 there are 2^17 entries, of
        // 4 bytes in words and 2 bytes in companion.
        EXPECT_EQ(0, std::memcmp(a->runtime->eram.words, b->runtime->eram.words, 4 << 17));
        EXPECT_EQ(0, std::memcmp(a->runtime->eram.companion, b->runtime->eram.companion, 2 << 17));
        EXPECT_EQ(a->runtime->cores[1].pc, b->runtime->cores[1].pc);
    }
}

TEST(Frame, InhibitedPlanFollowsTheProgram) {
    auto chip = test::makeChip<17>();
    chip->hostWrite(0x2005, 0x60);
    chip->setWord(7, word(10, 3));
    chip->runProgram(768);
    ASSERT_EQ(chip->inhibitEvents.size(), 1u);
    EXPECT_EQ(chip->inhibitEvents[0], (Chip::InhibitEvent{7, Chip::InhibitEvent::ClearGram, 0, 3}));
    chip->sync();
    chip->setWord(1024 + 7, word(13, 0xAD));  // MUL 6 write in both cores: structural change
    chip->runProgram(768);
    ASSERT_EQ(chip->inhibitEvents.size(), 2u);
    // Both stores fall on clock 7, and the one from core 1 must come first in the list, although
    // core 0's was in the program before it.
    EXPECT_EQ(chip->inhibitEvents[0], (Chip::InhibitEvent{7, Chip::InhibitEvent::ClearMul, 1, 6}));
    // The plan records the program version it was built from; a mismatch is what makes the next
    // inhibited frame rebuild it.
    EXPECT_EQ(chip->planVersion, chip->programVersion);
    chip->sync();
    // The program is unchanged at this point, so the new length alone has to force the rebuild.
    chip->runProgram(700);  // another clock count rebuilds the plan
    EXPECT_EQ(chip->planClocks, 700u);
}

TEST(Frame, InhibitedTestFails) {
    struct Case {
        const char* what;
        std::function<void(Chip&)> spoil;
    };
    // Each entry breaks one condition of the fast path on a chip that would otherwise qualify. A
    // new condition in that test should get an entry here.
    const Case cases[] = {
        {"receive installed", [](Chip& c) { c.receive = [](u8) { return 0; }; }},
        {"frame not at its start", [](Chip& c) { c.runtime->frameCycle = 1; }},
        {"core 0 not at slot 0", [](Chip& c) { c.runtime->cores[0].pc = 3; }},
        {"jump pending",
         [](Chip& c) {
             // A pending jump is a clock and a target; both are -1 when there is none.
             c.runtime->cores[1].jat = 9;
             c.runtime->cores[1].jto = 1;
         }},
        {"branch in the program", [](Chip& c) { c.setWord(1024 + 700, control(3, false, 5)); }},
        {"core 1 disabled", [](Chip& c) { c.config[4] &= 0x7F; }},
        {"clock stopped",
         [](Chip& c) {
             // Both sources have to go for the clock to stop: externalClock and bit 7 of
             // config[2].
             c.externalClock = 0;
             c.config[2] &= 0x7F;
         }},
        {"one core cleared", [](Chip& c) { c.hostWrite(0x2005, 0x20); }},
    };
    for (const Case& c : cases) {
        auto chip = test::makeChip<17>();
        // This must precede the spoiler, since the last case overwrites the same register with
        // 0x20.
        chip->hostWrite(0x2005, 0x60);
        c.spoil(*chip);
        chip->runProgram(768);
        EXPECT_EQ(chip->inhibitedFrames, 0u) << c.what;
    }
}

TEST(Frame, InhibitedZeroClocks) {
    auto chip = test::makeChip<17>();
    chip->hostWrite(0x2005, 0x60);
    test::setAcc(chip->runtime->cores[0].accA, 5, 6);
    chip->runtime->cores[0].lmi = 9;
    // Even without a clock to run, the frame counts as inhibited, and the accumulator, its history
    // and lmi are zeroed. That clearing therefore belongs to entering the frame, not to a step.
    chip->runProgram(0);
    EXPECT_EQ(chip->inhibitedFrames, 1u);
    EXPECT_EQ(chip->runtime->cores[0].accA.acc, 0);
    EXPECT_EQ(chip->runtime->cores[0].accA.hist[1], 0);
    EXPECT_EQ(chip->runtime->cores[0].lmi, 0);
    EXPECT_EQ(chip->runtime->cores[0].pc, 0u);
    EXPECT_EQ(chip->runtime->frameCycle, 0u);
}

TEST(Frame, ClearedCoreStoresGoToScratch) {
    auto chip = test::makeChip<17>();
    chip->setWord(0, word(22, 9));  // StoreIram
    chip->hostWrite(0x2005, 0x20);  // core 0 cleared
    chip->runtime->cores[0].iram[100] = 4;
    chip->runProgram(768);
    EXPECT_EQ(chip->runtime->cores[0].iram[100], 0);  // zeroed at the call's entry
    // Stores are diverted by changing a pointer that outlives the call. Each kind of run therefore
    // has to set iramTarget afresh on entry, or a core released from clear would go on storing
    // into scratch.
    EXPECT_EQ(chip->iramTarget[0], chip->scratch[0]);
    EXPECT_EQ(chip->iramTarget[1], chip->runtime->cores[1].iram);
}

TEST(Frame, HoldLatchTakenAtFrameStart) {
    auto chip = test::makeChip<17>();
    chip->setWord(0, word(1, 1, 0x40));
    // Bit 6 is copied into holdLatch when a run begins at frame clock 0; changes later in the
    // frame have to wait for the next one.
    chip->config[2] |= 0x40;
    chip->runProgram(10);
    EXPECT_EQ(chip->runtime->holdLatch, 1);
    chip->config[2] &= ~0x40;
    chip->runProgram(10);  // not at frame start: the latch holds
    EXPECT_EQ(chip->runtime->holdLatch, 1);
    EXPECT_EQ(chip->runtime->cores[0].accA.acc, 0);
    // A held core still counts through its program: 10 + 10 clocks leave the pc at 20.
    EXPECT_EQ(chip->runtime->cores[0].pc, 20u);
}

TEST(Frame, FinishBatchedFrame) {
    auto chip = test::makeChip<17>();
    chip->runtime->irqChanged = 1;
    chip->runtime->dintState = 3;
    chip->runtime->frameCycle = 100;  // past the window start
    // Starting at 100, the close passes only the window end at 550. That sets bit 1, which state 3
    // already has, so there is no change to log.
    chip->finishBatchedFrame(768);
    EXPECT_EQ(chip->edgeCount, 0u);  // bit 1 set already at the window end
    EXPECT_EQ(chip->runtime->frameCycle, 768u);
    chip->runtime->frameCycle = 0;
    // From 0 to 300 the close passes 38 but not 550, so the fall from 3 to 1 is logged without its
    // return.
    chip->finishBatchedFrame(300);
    EXPECT_EQ(edgesOf(*chip), (std::vector<DintEdge>{{38, 3, 1}}));
    EXPECT_EQ(chip->runtime->frameCycle, 300u);
}

TEST(Sequential, FallsBackToTheClockRun) {
    // Each entry creates a condition under which the cores cannot be run one after the other. The
    // sequential call must then give exactly the result of the clock-by-clock run, mailbox
    // included.
    const std::vector<std::function<void(Chip&)>> spoilers = {
        [](Chip& c) { c.config[2] |= 0x40; },
        [](Chip& c) { c.hostWrite(0x2005, 0x20); },
        [](Chip& c) { c.receive = [](u8 i) { return i; }; },
        [](Chip& c) { c.runtime->frameCycle = 5; },
        [](Chip& c) { c.config[4] &= 0xBF; },
        [](Chip& c) { c.config[2] |= 1; },
    };
    for (const auto& spoil : spoilers) {
        auto a = test::makeChip<17>();
        auto b = test::makeChip<17>();
        for (Chip* c : {a.get(), b.get()}) {
            c->setWord(0, word(1, 1, 0x40));
            c->setWord(1024 + 1, control(10));
            spoil(*c);
        }
        a->runSequential(768);
        b->runProgram(768);
        EXPECT_TRUE(a->runtime->sameAs(*b->runtime));
    }
    auto a = test::makeChip<17>();
    auto b = test::makeChip<17>();
    // One clock more than the 768 of a frame also has to take the fallback.
    a->runSequential(769);
    b->runProgram(769);
    EXPECT_TRUE(a->runtime->sameAs(*b->runtime));
}

TEST(Sequential, ZeroClocks) {
    auto chip = test::makeChip<17>();
    // Leaves the pointer as a frame with core 0 cleared would. The sequential run must restore it
    // even for zero clocks.
    chip->iramTarget[0] = chip->scratch[0];
    chip->runSequential(0);
    EXPECT_EQ(chip->iramTarget[0], chip->runtime->cores[0].iram);
    EXPECT_EQ(chip->runtime->frameCycle, 0u);
}

TEST(Sequential, GramWaitAndMailboxOrder) {
    auto chip = test::makeChip<17>();
    chip->setWord(10, word(9, 5, 0x40));      // core 0 GRAM read at clock 10
    chip->setWord(1024 + 10, word(10, 200));  // core 1 GRAM store at clock 10
    chip->setWord(20, control(10));           // both write MBOX
    chip->setWord(1024 + 30, control(10));
    test::setAcc(chip->runtime->cores[0].accA, 0, 0x111);
    test::setAcc(chip->runtime->cores[1].accA, 0, 0x222);
    chip->runtime->gram[5] = 0x80;
    auto ref = test::makeChip<17>();
    // Copies the same four words by flat index: bits 10 and up give the core and the low ten the
    // slot, so 1034 is core 1, slot 10, and 1054 is core 1, slot 30.
    for (u32 i : {10u, 1034u, 20u, 1054u}) ref->setWord(i, chip->pmem[i >> 10][i & 0x3FF]);
    test::setAcc(ref->runtime->cores[0].accA, 0, 0x111);
    test::setAcc(ref->runtime->cores[1].accA, 0, 0x222);
    ref->runtime->gram[5] = 0x80;
    chip->runSequential(768);
    ref->runProgram(768);
    // The wait has to be charged although the cores do not run side by side here: core 0's read
    // and core 1's store share clock 10.
    EXPECT_EQ(chip->runtime->cores[0].pc, 767u);  // one wait
    // MBOX: clock order keeps core 1's later write, the core-by-core order core 0's
    EXPECT_EQ(chip->runtime->mboxWord(), 0x40u);
    EXPECT_EQ(ref->runtime->mboxWord(), 0u);
    EXPECT_FALSE(chip->runtime->sameAs(*ref->runtime));
    // Making the mailbox equal and comparing again shows that it is the one difference between the
    // two orders.
    chip->runtime->setMboxWord(ref->runtime->mboxWord());
    EXPECT_TRUE(chip->runtime->sameAs(*ref->runtime));
}

TEST(Sync, Cases) {
    {  // clock stopped: only DINT and the frame clock
        auto chip = test::makeChip<17>();
        chip->externalClock = 0;
        chip->config[2] = 0;
        chip->runtime->cores[0].pc = 55;
        chip->runtime->cores[0].irq1 = 1;
        chip->runtime->cores[0].dint = 1;
        // A nonzero frame clock shows the order inside sync: the DINT edge is stamped 300 before
        // the clock returns to 0.
        chip->runtime->frameCycle = 300;
        int calls = 0;
        chip->receive = [&](u8) { return ++calls; };
        chip->sync();
        EXPECT_EQ(chip->runtime->cores[0].pc, 55u);
        EXPECT_EQ(chip->runtime->cores[0].iramPos, 0u);
        EXPECT_EQ(chip->runtime->eram.pos, 0u);
        EXPECT_EQ(chip->runtime->irqSample, 0);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(edgesOf(*chip), (std::vector<DintEdge>{{300, 2, 3}}));
        EXPECT_EQ(chip->runtime->frameCycle, 0u);
    }
    {  // rings step back by one
        auto chip = test::makeChip<17>();
        Runtime<17>& rt = *chip->runtime;
        rt.gram[10] = 10;
        rt.gram[255] = 255;
        rt.cores[1].iram[3] = 33;
        rt.cores[0].pc = rt.cores[1].pc = 768;
        chip->sync();
        // Positions step back modulo the ring size, 0 to 255 here and 0 to 0x7FFFF for the
        // external RAM. Logical slot 11 is then 255 + 11 = 266, which must reach the same cell as
        // 10.
        EXPECT_EQ(rt.cores[0].iramPos, 255u);
        EXPECT_EQ(rt.cores[1].iramPos, 255u);
        EXPECT_EQ(rt.gram[255 + 11], 10);  // logical slot 11 now
        EXPECT_EQ(rt.gram[255 + 0], 255);  // logical slot 0
        EXPECT_EQ(rt.cores[1].iram[255 + 4], 33);
        EXPECT_EQ(rt.cores[0].pc, 0u);
        EXPECT_EQ(rt.eram.pos, 0x7FFFFu);
    }
    {  // rings held, receive at logical slot 95
        auto chip = test::makeChip<17>();
        // Bit 6 of config[1] holds the rings, so logical slot 95 stays at array index 95 through
        // all three syncs below.
        chip->config[1] = 0x40;
        chip->runtime->eram.pos = 9;
        chip->receive = [](u8 i) { return i == 96 ? 0x12345678 : 0; };
        chip->sync();
        EXPECT_EQ(chip->runtime->cores[0].iramPos, 0u);
        EXPECT_EQ(chip->runtime->eram.pos, 9u);
        // Just the low 24 bits are kept, sign-extended: 0x12345678 becomes 0x345678, and
        // 0x00800000 becomes -8388608.
        EXPECT_EQ(chip->runtime->gram[95], 0x345678);
        chip->receive = [](u8) { return 0x00800000; };
        chip->sync();
        EXPECT_EQ(chip->runtime->gram[95], -8388608);
        // Without a callback the slot keeps its old value instead of being zeroed.
        chip->receive = nullptr;
        chip->runtime->gram[95] = 1;
        chip->sync();
        EXPECT_EQ(chip->runtime->gram[95], 1);
    }
    {  // DINT edges and the IRQ1 sample
        auto chip = test::makeChip<17>();
        Runtime<17>& rt = *chip->runtime;
        rt.cores[0].dint = 1;
        rt.frameCycle = 768;
        chip->sync();
        EXPECT_EQ(edgesOf(*chip), (std::vector<DintEdge>{{768, 2, 3}}));
        chip->sync();
        EXPECT_EQ(chip->edgeCount, 1u);
        // The source now selects core 1, whose dint is 0, so bit 0 falls without either core
        // changing. The stamp is 0 because the previous sync reset the frame clock.
        chip->dintSource = 1;
        chip->sync();
        EXPECT_EQ(chip->edges[1], (DintEdge{0, 3, 2}));
        rt.cores[0].irq1 = 1;
        chip->sync();
        EXPECT_EQ(rt.irqSample, 1);
        // irqChanged reports a difference from the previous sample, not the level: it is 1 for one
        // sync and returns to 0 while irq1 stays set.
        EXPECT_EQ(rt.irqChanged, 1);
        chip->sync();
        EXPECT_EQ(rt.irqChanged, 0);
        // Draining empties the log but leaves the DINT state alone.
        chip->drainDintEdges();
        EXPECT_EQ(chip->edgeCount, 0u);
        EXPECT_EQ(rt.dintState, 2);
    }
    {  // nine changes without a drain: eight logged, the ninth applied
        auto chip = test::makeChip<17>();
        for (int i = 0; i < 9; ++i) {
            // Even i sets dint and odd i clears it, so every sync changes the state: 2 to 3 at 0,
            // back to 2 at 7, and to 3 again at 8. That last change finds the log full, yet
            // dintState must still follow it.
            chip->runtime->cores[0].dint = (i & 1) ? 0 : 1;
            chip->runtime->frameCycle = static_cast<u32>(i);
            chip->sync();
        }
        EXPECT_EQ(chip->edgeCount, 8u);
        EXPECT_EQ(chip->edges[7], (DintEdge{7, 3, 2}));
        EXPECT_EQ(chip->runtime->dintState, 3);
    }
}

TEST(Dump, Format) {
    // N = 0 gives the smallest external RAM, which keeps the hashing in each dump short.
    auto chip = test::makeChip<0>();
    const std::string fresh = chip->dumpState(3, 768);
    // Dumping twice must give the same text, so a dump may not alter the state it prints.
    EXPECT_EQ(fresh, chip->dumpState(3, 768));
    EXPECT_EQ(fresh.substr(0, 21), "F 3 clocks=768\nIRAM0 ");
    EXPECT_NE(fresh.find("CORE 0 pc=0 jat=-1 jto=-1 lmi=0"), std::string::npos);
    EXPECT_NE(fresh.find("\nERAM mm=64 cmp=1 sb=0 pos=0 cyc=0"), std::string::npos);
    EXPECT_NE(fresh.find("\nERAMHASH "), std::string::npos);
    EXPECT_EQ(fresh.substr(fresh.size() - 14), "\nDINT 2 inh=0\n");
    chip->runtime->cores[0].iram[0] = -1;
    // Numbers are printed in decimal, so 0x18 appears as 24.
    chip->runtime->cores[1].skP = 0x18;
    chip->runtime->cores[1].accB.head = 2;
    // Written straight into the log, so dintState stays 2: the dump prints the state and the
    // logged edges independently.
    chip->edges[0] = {768, 2, 3};
    chip->edgeCount = 1;
    chip->inhibitedFrames = 12;
    const std::string d = chip->dumpState(0, 0);
    EXPECT_NE(d.find("IRAM0 -1 0 "), std::string::npos);
    EXPECT_NE(d.find("CORE 1 pc=0 jat=-1 jto=-1 lmi=0 lct=0 lm30=0 skP=24 skN=0"), std::string::npos);
    EXPECT_NE(d.find("ACC 1 B acc=0 hist=0,0,0 head=2 oc=0\n"), std::string::npos);
    EXPECT_EQ(d.substr(d.size() - 25), "\nDINT 2 inh=12 (768,2,3)\n");
    // the hash of all-zero arrays depends only on N
    EXPECT_NE(Interpreter<17>().dumpState(0, 0).find("\nERAMHASH 9509283584686752643 9509283584686752643\n"),
              std::string::npos);
}

}  // namespace
}  // namespace zoa
