// The schedule probe: what one recorded frame holds, and the replay verdicts.
#include <gtest/gtest.h>

#include <vector>

#include "helpers.h"
#include "zoa-native/probe.h"

namespace zoa {
namespace {

using test::control;
using test::word;
using Probe = ScheduleProbe<17>;
using Access = Probe::Access;
using Verdict = Probe::Verdict;

struct Slot {
    u32 core, pc, word;
};

std::unique_ptr<Interpreter<17>> chipWith(const std::vector<Slot>& slots) {
    auto chip = test::makeChip<17>();
    for (const Slot& s : slots) chip->setWord(s.core * 1024 + s.pc, s.word);
    return chip;
}

Probe::Trace probe(Interpreter<17>& chip, u32 clocks = 768) {
    Probe::Trace trace;
    Probe::frame(chip, clocks, trace);
    return trace;
}

TEST(ScheduleProbe, RecordsSharedAccessesInClockOrder) {
    // Core 1 stores GRAM 2 and publishes MUL 1 while core 0 loads GRAM 1: the
    // clash at clock 0 makes core 0 wait one clock.
    auto chip = chipWith({{0, 0, word(8, 1)},
                          {1, 0, word(10, 2)},
                          {1, 1, word(13, 0xA2)},
                          {0, 5, word(12, 0, 3 << 5)},
                          {0, 6, control(Instr::Rescale, false, 6 << 5)},
                          {0, 8, control(Instr::Rescale, false, 6 << 5)},
                          {0, 9, control(Instr::SetVo)},
                          {1, 9, control(Instr::SetVo)},
                          {0, 12, control(Instr::SetMbox)}});
    const Probe::Trace t = probe(*chip);
    const std::vector<Access> expected = {
        {4, 2, 1, 1},            // clock 0: core 1 stores GRAM 2; core 0 waits
        {8 + 1, 513, 1, 1},      // clock 1: core 1's MUL write
        {8 + 3, 1, 0, 0},        // clock 1: core 0 loads GRAM 1
        {8 * 6 + 3, 515, 0, 0},  // core 0's pc 5 (one clock late): coefficient register 3
        {8 * 7 + 3, 520, 0, 0},  // Rescale right after a coefficient slot reads index 6 = vo
        {8 * 9 + 4, 520, 1, 1},  // core 1's SetVo; core 0's is not a shared access
        {8 * 13 + 3, 521, 0, 1}, // core 0's SetMbox
    };
    EXPECT_EQ(t.accesses, expected);
    EXPECT_EQ(t.publications, 1u);
    EXPECT_EQ(t.executions, 756u + 755u);
    EXPECT_EQ(t.mismatches, 0u);
    for (const Access& a : t.accesses) EXPECT_LT(a.key, 8u * 756);
}

TEST(ScheduleProbe, StoppedClockRecordsNothingButProcessesTheDintWindow) {
    auto chip = chipWith({{0, 0, word(8, 1)}, {1, 0, word(10, 2)}});
    chip->externalClock = 0;
    chip->hostWrite(0x2002, 0x10);
    chip->runtime->irqChanged = 1;
    const Probe::Trace t = probe(*chip);
    EXPECT_TRUE(t.accesses.empty());
    EXPECT_EQ(t.executions, 0u);
    EXPECT_EQ(chip->runtime->frameCycle, 768u);
    EXPECT_EQ(chip->runtime->cores[0].pc, 0u);
    EXPECT_EQ(chip->edgeCount, 2u);  // the window opened and closed
}

TEST(ScheduleProbe, LeavesTheStateOfTheClockByClockRun) {
    const std::vector<Slot> program = {{0, 0, word(1, 3, 0x40)},     {0, 3, word(10, 4)},
                                       {1, 2, word(8, 4, 0, 0, 9)}, {1, 7, word(13, 0xA0)},
                                       {0, 30, word(12, 2, 0)},     {1, 40, control(Instr::SetMbox)}};
    auto a = chipWith(program);
    auto b = chipWith(program);
    a->runtime->irqChanged = b->runtime->irqChanged = 1;
    for (u32 frame = 0; frame < 3; ++frame) {
        probe(*a);
        b->runProgram(768);
        ASSERT_TRUE(a->runtime->sameAs(*b->runtime)) << frame;
        ASSERT_EQ(a->edgeCount, b->edgeCount);
        a->sync();
        b->sync();
    }
}

struct VerdictCase {
    const char* name;
    std::vector<Access> accesses;
    Verdict verdict;
};

TEST(ScheduleProbe, EquivalenceVerdicts) {
    const VerdictCase cases[] = {
        {"empty trace", {}, {}},
        {"core 1 writes before core 0 reads", {{4, 7, 1, 1}, {11, 7, 0, 0}}, {}},
        {"core 0 reads before core 1's only write",
         {{3, 7, 0, 0}, {12, 7, 1, 1}},
         {false, false, 3, 7, 0}},
        {"core 1 reads what core 0 wrote before",
         {{3, 9, 0, 1}, {12, 9, 1, 0}},
         {false, false, 12, 9, 1}},
        {"core 0 reads its own write after core 1's",
         {{4, 9, 1, 1}, {11, 9, 0, 1}, {19, 9, 0, 0}},
         {}},
        {"core 0 reads core 1's earlier of two writes",
         {{4, 520, 1, 1}, {11, 520, 0, 0}, {12, 520, 1, 1}},
         {false, false, 11, 520, 0}},
        {"core 0 writes, core 1 overwrites later, nobody reads",
         {{3, 512, 0, 1}, {12, 512, 1, 1}},
         {false, true, 0, 512, 0}},
    };
    for (const VerdictCase& c : cases) {
        Probe::Trace t;
        t.accesses = c.accesses;
        EXPECT_EQ(Probe::equivalent(t), c.verdict) << c.name;
    }
}

}  // namespace
}  // namespace zoa
