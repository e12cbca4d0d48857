// The clock step: slot semantics of every kind, control operations, pipelines and timing.
#include <gtest/gtest.h>

#include "helpers.h"

namespace zoa {
namespace {

using test::control;
using test::setAcc;
using test::word;

constexpr i32 HA = 0x10000;   // delayed value of accumulator A
constexpr i32 HB = -0x30000;  // delayed value of accumulator B

// One slot of core 0 at slot 0, address 5, against a fixed state:
// iram[5] = 0x1000, gram[5] = 0x2000, A = 100 (delayed HA), B = 200 (delayed HB).
struct SlotRun {
    std::unique_ptr<Interpreter<0>> chip = test::makeChip<0>();
    CoreRuntime& core() { return chip->runtime->cores[0]; }
    void prepare(u32 w) {
        chip->setWord(0, w);
        CoreRuntime& k = core();
        k.iram[5] = 0x1000;
        chip->runtime->gram[5] = 0x2000;
        setAcc(k.accA, 100, HA);
        setAcc(k.accB, 200, HB);
        chip->runtime->mul[2] = 0x200000;
    }
    void run() { chip->stepClock(true, false); }
};

struct KindCase {
    u32 opcode;
    i32 accA, accB, iram5, gram5;
};

TEST(StepClock, EveryOpcodeOnOneSlot) {
    // coefficient 0x40 with shift 7 halves the multiplier input
    // clang-format off
    const KindCase cases[] = {
        {0, 100 + 0x800, 200, 0x1000, 0x2000},          {1, 0x800, 200, 0x1000, 0x2000},
        {2, 0x8000, 200, HA, 0x2000},                   {3, HB / 2, 200, HB, 0x2000},
        {4, 100, 200 + 0x800, 0x1000, 0x2000},          {5, 100, 0x800, 0x1000, 0x2000},
        {6, 100, 0x8000, HA, 0x2000},                   {7, 100, HB / 2, HB, 0x2000},
        {8, 100 + 0x1000, 200, 0x1000, 0x2000},         {9, 0x1000, 200, 0x1000, 0x2000},
        {10, 0x800, 200, 0x1000, HA},                   {11, 0x800, 200, 0x1000, HB},
        {12, 0x400, 200, 0x1000, 0x2000},               {13, 100 + 0x800, 200, 0x1000, 0x2000},
        {14, 100 + 0x8000, 200, 0x1000, HA},            {15, 100 + HB / 2, 200, 0x1000, HB},
        {16, 100 + 0x8000, 200, HA, 0x2000},            {17, 0x8000, 200, HA, 0x2000},
        {18, 100 + 0x8000, 200, HA, 0x2000},            {19, 0x8000, 200, HA, 0x2000},
        {20, 0x800, 200, 0x1000, 0x2000},               {21, 100 + 0x800, 200, 0x1000, 0x2000},
        {22, 100 + 0x8000, 200, HA, 0x2000},            {23, 100, 200 + HB / 2, HB, 0x2000},
        {24, 100 + 0x3FF7FF, 200, 0x1000, 0x2000},      {25, 0x3FF7FF, 200, 0x1000, 0x2000},
        {26, 100 + 0x3F7FFF, 200, HA, 0x2000},          {27, 0x3F7FFF, 200, HA, 0x2000},
        {28, 100 + 0x3FF7FF, 200, 0x1000, 0x2000},      {29, 0x3FF7FF, 200, 0x1000, 0x2000},
        {30, 100 + 0x8000, 200, HA, 0x2000},            {31, 0x8000, 200, HA, 0x2000},
    };
    // clang-format on
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.opcode);
        SlotRun s;
        s.prepare(word(c.opcode, 5, 0x40));
        s.run();
        EXPECT_EQ(s.core().accA.acc, c.accA);
        EXPECT_EQ(s.core().accB.acc, c.accB);
        EXPECT_EQ(s.core().iram[5], c.iram5);
        EXPECT_EQ(s.chip->runtime->gram[5], c.gram5);
        EXPECT_EQ(s.core().pc, 1u);
        EXPECT_EQ(s.core().lm30, c.opcode == 12 ? 1 : 0);
        EXPECT_EQ(s.core().cmpP, c.opcode == 20 ? 1 : 0);
    }
}

struct StoreValueCase {
    u32 opcode;
    i32 delayed;
    bool oc;
    i32 stored, input;  // IRAM word written and the multiplier input
};

TEST(StepClock, StoresFromAccumulatorA) {
    // clang-format off
    const StoreValueCase cases[] = {
        {16, 0x900000, false, -0x700000, -0x700000},  // raw: 24 bits kept
        {16, 0x123, true, 0, 0},
        {18, -5, false, 0, 0},                        // clamped to 0..0x7FFFFF
        {18, 0x900000, false, 0x7FFFFF, 0x7FFFFF},
        {26, -0x30000, false, -0x30000, 0x7D0000},    // complement magnitude
        {26, 0x900000, false, 0x7FFFFF, 0},
        {26, -0x900000, false, -0x800000, 0},
        {26, 0x55, true, 0, 0x7FFFFF},
        {30, -0x30000, false, -0x30000, 0x2FFFF},     // magnitude
        {30, 0x900000, false, 0x7FFFFF, 0x7FFFFF},
        {30, -0x900000, false, -0x800000, 0x7FFFFF},
        {30, 0x55, true, 0, 0},
        {2, 0x900000, false, 0x7FFFFF, 0x7FFFFF},     // saturated store
        {2, -0x900000, false, -0x800000, -0x800000},
        {2, 0x55, true, 0, 0},
    };
    // clang-format on
    for (const StoreValueCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.opcode << " " << c.delayed);
        SlotRun s;
        s.prepare(word(c.opcode == 2 ? 2 : c.opcode | 1, 5, 0x01, 3));  // overwrite, coefficient 1 >> 3
        setAcc(s.core().accA, 0, c.delayed);
        s.core().accA.oc = c.oc;
        s.run();
        EXPECT_EQ(s.core().iram[5], c.stored);
        EXPECT_EQ(s.core().lmi, c.input);
        EXPECT_EQ(s.core().accA.acc, c.input >> 3);
    }
}

struct ControlOpCase {
    const char* what;
    u32 core;
    u32 w;
    i32 delayedB;
    bool wide;
};

TEST(StepClock, ControlOperations) {
    auto run = [](u32 core, u32 w, i32 delayed, bool oc, bool wide) {
        auto chip = test::makeChip<0>();
        chip->wideProgram = wide;
        chip->setWord(core * 1024, w);
        CoreRuntime& k = chip->runtime->cores[core];
        setAcc(k.accA, 0, delayed);
        setAcc(k.accB, 0, delayed);
        k.accA.oc = k.accB.oc = oc;
        k.iram[0xF0 + 2] = 0x77;
        chip->runtime->eram.rl = 0x1234;
        chip->stepClock(core == 0, core == 1);
        return chip;
    };
    // branches: taken in wide mode by the condition on H, always otherwise
    struct Branch {
        u32 op;
        i32 h;
        bool wide, taken;
    };
    const Branch branches[] = {{0, 0, true, true},   {0, 5, true, false}, {0, 5, false, true},
                               {1, -1, true, true},  {1, 0, true, false}, {2, 0, true, true},
                               {2, -1, true, false}, {3, -7, true, true}, {2, -1, false, true}};
    for (const Branch& b : branches) {
        auto chip = run(0, control(b.op, false, 0x3A5), b.h, false, b.wide);
        const CoreRuntime& k = chip->runtime->cores[0];
        SCOPED_TRACE(testing::Message() << b.op << " h=" << b.h << " wide=" << b.wide);
        EXPECT_EQ(k.jat, b.taken ? 3 : -1);
        EXPECT_EQ(k.jto, b.taken ? (b.wide ? 0x3A5 : 0xA5) : -1);
    }
    // DINT and IRQ1 lines follow the sign of the output (0 while cleared)
    EXPECT_EQ(run(0, control(4), -1, false, true)->runtime->cores[0].dint, 1);
    EXPECT_EQ(run(0, control(4), -1, true, true)->runtime->cores[0].dint, 0);
    EXPECT_EQ(run(1, control(5, true), -1, false, true)->runtime->cores[1].irq1, 1);
    EXPECT_EQ(run(1, control(5, true), 1, false, true)->runtime->cores[1].irq1, 0);
    // SetVo takes all 32 bits of H, in core 1 only
    EXPECT_EQ(run(1, control(7), -0x123456, false, true)->runtime->eram.vo, static_cast<u32>(-0x123456));
    EXPECT_EQ(run(0, control(7), -0x123456, false, true)->runtime->eram.vo, 0u);
    // SetMbox saturates to 24 bits
    EXPECT_EQ(run(0, control(10), 0x900000, false, true)->runtime->mboxWord(), 0x7FFFFFu);
    EXPECT_EQ(run(0, control(10), -2, false, true)->runtime->mboxWord(), 0xFFFFFFFEu);
    // SetWriteLatch, core 1 only
    EXPECT_EQ(run(1, control(11), -0x900000, false, true)->runtime->eram.wl, -0x800000);
    EXPECT_EQ(run(0, control(11), -0x900000, false, true)->runtime->eram.wl, 0);
    // ReadLatch: core 1 copies rl to IRAM offset (A | 0xF0); core 0 writes 0
    {
        auto chip = run(1, word(13, 0xCE, 0x40), 0, false, true);  // A = 0xCE: op 14, offset 0xFE
        EXPECT_EQ(chip->runtime->cores[1].iram[0xFE], 0x1234);
        EXPECT_EQ(chip->runtime->cores[1].lmi, 0x1234);
        EXPECT_EQ(chip->runtime->cores[1].accA.acc, 0x1234 / 2);
    }
    {
        auto c0 = run(0, word(13, 0xCC, 0x40), 0, false, true);
        EXPECT_EQ(c0->runtime->cores[0].iram[0xFC], 0);
        EXPECT_EQ(c0->runtime->cores[0].lmi, 0);
    }
    // operations 8 and 9 do nothing but the multiply
    {
        auto chip = run(0, word(13, 0xC8, 0x40), 0, false, true);
        EXPECT_EQ(chip->runtime->cores[0].accA.acc, 0);
        EXPECT_EQ(chip->runtime->cores[0].jat, -1);
    }
}

TEST(StepClock, RescaleAfterCoefficientSlot) {
    auto chip = test::makeChip<0>();
    CoreRuntime& k = chip->runtime->cores[0];
    chip->runtime->mul[3] = 0x7F1234;
    // slot 0: coefficient slot, register 3 (K >> 5), mode 0, no store, multiplies iram[5]
    chip->setWord(0, word(12, 5, 3 << 5 | 1));
    // slot 1: Rescale with the same register index in its coefficient byte
    chip->setWord(1, word(13, 0xC6, 3 << 5));
    k.iram[5] = 0x12345;
    chip->stepClock(true, false);
    EXPECT_EQ(k.lmi, 0x12345);
    EXPECT_EQ(k.lm30, 1);
    EXPECT_EQ(k.accA.acc, (0x7F * 0x12345) >> 7);
    const i32 before = k.accA.acc;
    chip->stepClock(true, false);
    // input lmi >> 7; multiplier (mul[3] >> 9) & 0x7F
    EXPECT_EQ(k.accA.acc, before + (((0x7F1234 >> 9) & 0x7F) * (0x12345 >> 7) >> 7));
    EXPECT_EQ(k.lm30, 0);
}

TEST(StepClock, CoefficientValueModes) {
    auto chip = test::makeChip<0>();
    Runtime<0>& rt = *chip->runtime;
    for (int i = 0; i < 8; ++i) rt.mul[i] = 0x100 * (i + 1);
    rt.mul[5] = -0x1234;
    rt.eram.vo = 0x1234;
    EXPECT_EQ(chip->coefficientValue(7, 0), -0x1234);  // register 7 reads MUL 5
    EXPECT_EQ(chip->coefficientValue(6, 0), 0x11A000);
    EXPECT_EQ(chip->coefficientValue(2, 0), 0x300);
    EXPECT_EQ(chip->coefficientValue(2, 24), 0x300);
    EXPECT_EQ(chip->coefficientValue(2, 8), ~0x300);
    EXPECT_EQ(chip->coefficientValue(2, 16), ~0x300 & 0x7FFFFF);
    EXPECT_EQ(chip->coefficientValue(5, 16), ~(-0x1234 & 0x7FFFFF));
}

TEST(StepClock, SignToFullScaleStore) {
    // control byte bits 2..4 set: store 0x7FFFFF for H >= 0, -0x800000 for H < 0
    for (const auto& [h, oc, v] : {std::tuple{5, false, 0x7FFFFF},
                                   {-5, false, -0x800000},
                                   {-5, true, 0x7FFFFF},
                                   {0x900000, false, 0x7FFFFF}}) {
        SlotRun s;
        s.prepare(word(12, 5, 0x1C));
        setAcc(s.core().accA, 0, h);
        s.core().accA.oc = oc;
        s.run();
        EXPECT_EQ(s.core().iram[5], v) << h;
        EXPECT_EQ(s.core().lct, 0x18);
    }
}

TEST(StepClock, AccumulatorDelayAndWrap) {
    auto chip = test::makeChip<0>();
    CoreRuntime& k = chip->runtime->cores[0];
    chip->setWord(0, word(1, 1, 0x40));  // A = 16 * 64 >> 7 = 8
    for (u32 s = 1; s <= 4; ++s)
        chip->setWord(s, word(22, 10 + s));  // StoreIram (no overwrite), coefficient 0
    for (int i = 0; i < 5; ++i) chip->stepClock(true, false);
    // slots at clocks 1 and 2 still see the value from before clock 0; clock 3 sees it
    EXPECT_EQ(k.iram[11], 0);
    EXPECT_EQ(k.iram[12], 0);
    EXPECT_EQ(k.iram[13], 8);
    EXPECT_EQ(k.iram[14], 8);

    auto chip2 = test::makeChip<0>();
    setAcc(chip2->runtime->cores[0].accA, 0x1FFFFFFF, 0);
    chip2->setWord(0, word(0, 1, 0x08, 0));  // + 16 * 8 >> 7 = 1
    chip2->stepClock(true, false);
    EXPECT_EQ(chip2->runtime->cores[0].accA.acc, -0x20000000);
}

TEST(StepClock, GramStallAndBranchDelay) {
    // both cores on GRAM in the same clock: core 0 repeats its slot
    {
        auto chip = test::makeChip<0>();
        chip->setWord(0, word(9, 7, 0x40));
        chip->setWord(1024, word(10, 8, 0x40));
        chip->runtime->gram[7] = 0x100;
        chip->stepClock(true, true);
        EXPECT_EQ(chip->runtime->cores[0].pc, 0u);
        EXPECT_EQ(chip->runtime->cores[1].pc, 1u);
        EXPECT_EQ(chip->runtime->cores[0].accA.acc, 0);
        EXPECT_EQ(chip->runtime->cores[0].accA.head, 1u);  // pipelines still advance
        chip->stepClock(true, true);
        EXPECT_EQ(chip->runtime->cores[0].pc, 1u);
        EXPECT_EQ(chip->runtime->cores[0].accA.acc, 0x80);
    }
    // a StoreGram of core 0 with a Mac of core 1 does not stall
    {
        auto chip = test::makeChip<0>();
        chip->setWord(0, word(10, 7, 0x40));
        chip->setWord(1024, word(0, 8, 0x40));
        chip->stepClock(true, true);
        EXPECT_EQ(chip->runtime->cores[0].pc, 1u);
    }
    // Branch in slot 10 to 100: slots 11 and 12 run, then 100
    auto trace = [](int stallAt) {
        auto chip = test::makeChip<0>();
        chip->setWord(10, control(3, false, 100));
        for (u32 s : {11u, 12u, 13u, 100u, 101u}) chip->setWord(s, word(9, s & 0xFF, 1));  // LoadGram
        if (stallAt >= 0) chip->setWord(1024 + stallAt, word(9, 0, 1));
        chip->runtime->cores[0].pc = 10;
        chip->runtime->cores[1].pc = 0;
        std::vector<u32> executed;
        for (int clock = 0; clock < 5; ++clock) {
            CoreRuntime& k = chip->runtime->cores[0];
            const u32 next = static_cast<i32>(k.pc) == k.jat ? static_cast<u32>(k.jto) : k.pc;
            const u32 pcBefore = k.pc;
            chip->stepClock(true, true);
            if (k.pc != pcBefore) executed.push_back(next);
            chip->runtime->cores[1].pc = static_cast<u32>(clock + 1);
        }
        return executed;
    };
    EXPECT_EQ(trace(-1), (std::vector<u32>{10, 11, 12, 100, 101}));
    // stall in the first delay slot drops the second; in the second, the target runs a clock later
    EXPECT_EQ(trace(1), (std::vector<u32>{10, 11, 100, 101}));
    EXPECT_EQ(trace(2), (std::vector<u32>{10, 11, 12, 100}));
}

TEST(StepClock, BranchBeyondTheFrameRunsOnce) {
    auto chip = test::makeChip<0>();
    chip->setWord(0, control(3, false, 800));
    chip->setWord(800, word(1, 1, 0x40));
    for (int i = 0; i < 6; ++i) chip->stepClock(true, false);
    EXPECT_EQ(chip->runtime->cores[0].pc, 801u);
    EXPECT_EQ(chip->runtime->cores[0].accA.acc, 8);
}

TEST(StepClock, ConditionalSkipTiming) {
    // Condition at clock 0, then Mac slots adding 8 each; which products are dropped?
    auto products = [](i32 signAtNextClock) {
        auto chip = test::makeChip<0>();
        CoreRuntime& k = chip->runtime->cores[0];
        chip->setWord(0, word(20, 1, 0));  // Condition, overwrite, product 0
        // clock 1 sets A's sign: overwrite with +8 or -8
        chip->setWord(1, word(1, 1, signAtNextClock < 0 ? 0xC0 : 0x40));  // A = -8 or +8
        for (u32 s = 2; s < 14; ++s) chip->setWord(s, word(4, 1, 0x40));  // B += 8
        std::vector<int> dropped;
        i32 last = 0;
        for (int clock = 0; clock < 14; ++clock) {
            chip->stepClock(true, false);
            if (clock >= 2 && k.accB.acc == last) dropped.push_back(clock);
            last = k.accB.acc;
        }
        return dropped;
    };
    EXPECT_EQ(products(5), (std::vector<int>{5, 6}));
    EXPECT_EQ(products(-5), (std::vector<int>{7, 8, 9, 10}));
}

TEST(StepClock, SkippedSlotStillStores) {
    auto chip = test::makeChip<0>();
    CoreRuntime& k = chip->runtime->cores[0];
    k.skP = 1;
    setAcc(k.accA, 50, 0x333);
    chip->setWord(0, word(2, 9, 0x40));  // StoreIram overwrite
    chip->stepClock(true, false);
    EXPECT_EQ(k.iram[9], 0x333);
    EXPECT_EQ(k.accA.acc, 0);  // overwrite with a dropped product clears
    EXPECT_EQ(k.lmi, 0);
}

TEST(StepClock, MulWritesBeforeSlots) {
    auto chip = test::makeChip<0>();
    Runtime<0>& rt = *chip->runtime;
    setAcc(rt.cores[0].accA, 0, 0x900000);
    setAcc(rt.cores[1].accB, 0, -0x42);
    chip->setWord(0, word(13, 0xAC));     // MUL 6 from A, both cores
    chip->setWord(1024, word(13, 0xAD));  // MUL 6 from B, both cores: core 1 lands last
    chip->setWord(1, word(13, 0xA6));     // MUL 3, core 0 only
    chip->setWord(1025, word(13, 0xA7));  // MUL 3 from B: not core 1's register
    chip->stepClock(true, true);
    EXPECT_EQ(rt.mul[6], -0x42);
    chip->stepClock(true, true);
    EXPECT_EQ(rt.mul[3], 0x7FFFFF);
}

TEST(StepClock, StoppedCoreOnlyCounts) {
    auto chip = test::makeChip<0>();
    CoreRuntime& k = chip->runtime->cores[0];
    chip->setWord(0, word(1, 1, 0x40));
    for (int i = 0; i < 800; ++i) {
        chip->stepClock(false, false);
    }
    EXPECT_EQ(k.pc, 768u);
    EXPECT_EQ(k.accA.acc, 0);
    EXPECT_EQ(k.accA.head, 0u);
}

TEST(StepClock, Tail) {
    auto tail = [](bool alternate, u32 lastHost) {
        auto chip = test::makeChip<0>();
        CoreRuntime& k = chip->runtime->cores[0];
        if (!alternate) chip->config[1] = 0x40;
        chip->lastHostIndex[0] = lastHost;
        k.iram[0] = 0x100;
        k.iram[255] = 0x200;
        k.pc = 756;
        for (u32 s = 756; s < 768; ++s) chip->setWord(s, word(0, 0, 0x40));  // coefficient 64 >> 7
        chip->setWord(5, word(0, 0, 0x7F));
        chip->setWord(6, word(0, 0, 0x20, 1));
        std::vector<i32> acc;
        for (u32 f = 756; f < 768; ++f) {
            chip->runtime->frameCycle = f;
            chip->stepClock(true, true);
            acc.push_back(k.accA.acc);
        }
        EXPECT_EQ(k.pc, 768u);
        return acc;
    };
    // cycles 756/757 read ring offsets 0 and then 255 (0 with config[1] bit 6)
    const auto alt = tail(true, 0xFFFFFFFF);
    EXPECT_EQ(alt[0], 0x80);
    EXPECT_EQ(alt[1], 0x80 + 0x100);
    for (int i = 2; i < 12; ++i) EXPECT_EQ(alt[i], alt[1]);  // no host index: nothing added
    const auto straight = tail(false, 0xFFFFFFFF);
    EXPECT_EQ(straight[1], 0x100);
    // host index 5: cycles 758,759 use slot 5, 760,761 slot 6, then 7.. (coefficient 0)
    const auto host = tail(true, 5);
    EXPECT_EQ(host[2] - host[1], (0x200 * 0x7F) >> 7);
    EXPECT_EQ(host[3] - host[2], (0x200 * 0x7F) >> 7);
    EXPECT_EQ(host[4] - host[3], (0x200 * 0x20) >> 6);
    EXPECT_EQ(host[6], host[5]);
}

}  // namespace
}  // namespace zoa
