/*
 * Runs small hand-written DSP programs on an emulated two-core chip and compares registers,
 * memories, edge logs and clock counts with worked values. A typical test creates a fresh
 * instance, writes configuration bytes and program slots, seeds the runtime state directly, then
 * calls run_program for one frame of 768 clocks. Marker slots add known amounts to accumulator B,
 * so its final value tells which slots ran. Running a frame does not end it: sync resets the clock
 * count, returns the program counters to 0 and steps the memory rings, so tests spanning several
 * frames need it in between. Some tests run two instances side by side and compare their exported
 * images.
 */
#include <gtest/gtest.h>

#include "zoa-dsp/tests/helpers.h"
#include "zoa-dsp/zoa.h"

namespace {

using namespace zoa_dsp;
using test::word;
using test::write_config;
using test::write_slot;

// A slot adding 2 × coef to accumulator B: immediate 16, shift field 3.
constexpr uint32_t marker(uint32_t coef) { return word(4, 1, coef, 3); }

// Fills the delayed history as well as the current value, so a store or jump test in the very
// first slots already sees v instead of an older accumulator value.
void set_acc(runtime::Accumulator& a, int32_t v) {
    a.acc = v;
    a.hist = {v, v, v};
}

// Each expected sum identifies the path taken. A taken jump at slot 10 still runs 11 and 12, skips
// 13 and 14, and lands on its target. For target 40 that gives 2 × (1 + 2 + 8 + 16) = 54, because
// execution then runs on through slot 296. For target 296 slot 40 is passed over too, giving 38.
TEST(Frame, DelayedJumps) {
    struct Case {
        const char* name;
        // When narrow, only the low 8 bits of the target count: 296 is 0x128, which becomes 0x28 =
        // 40. The kind is ignored as well, so a kind 1 jump is taken with a positive accumulator.
        bool wide;
        uint32_t kind;
        int32_t acc_a;
        uint32_t target;
        int32_t acc_b;  // 2 × the coefficients of the slots that ran
    };
    // Markers: slot 11 → 1, 12 → 2, 13 → 4, 14 → 32, 40 → 8, 296 → 16.
    const Case cases[] = {
        {"jump lands after two more slots", true, 3, 0, 40, 2 * (1 + 2 + 8 + 16)},
        {"wide target", true, 3, 0, 296, 2 * (1 + 2 + 16)},
        {"narrow target keeps 8 bits", false, 3, 0, 296, 2 * (1 + 2 + 8 + 16)},
        {"narrow: every jump is taken", false, 1, 5, 40, 2 * (1 + 2 + 8 + 16)},
        {"zero test taken", true, 0, 0, 40, 2 * (1 + 2 + 8 + 16)},
        {"zero test not taken", true, 0, 5, 40, 2 * (1 + 2 + 4 + 8 + 16 + 32)},
        {"negative test taken", true, 1, -5, 40, 2 * (1 + 2 + 8 + 16)},
        {"negative test not taken", true, 1, 5, 40, 2 * (1 + 2 + 4 + 8 + 16 + 32)},
        {"sign test taken", true, 2, 5, 40, 2 * (1 + 2 + 8 + 16)},
        {"sign test not taken", true, 2, -5, 40, 2 * (1 + 2 + 4 + 8 + 16 + 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto z = zoa::Zoa::create();
        // Must precede run_program, since a new instance decodes the wide form, as the other cases
        // rely on.
        if (!c.wide) write_config(*z, 3, 0x44);
        // The target is ORed into the low ten bits, which otherwise hold the coefficient (bits
        // 0-7) and the shift field (bits 8-9).
        write_slot(*z, 0, 10, word(13, 0xC0 | c.kind) | (c.target & 0x3FF));
        write_slot(*z, 0, 11, marker(1));
        write_slot(*z, 0, 12, marker(2));
        write_slot(*z, 0, 13, marker(4));
        write_slot(*z, 0, 14, marker(32));
        write_slot(*z, 0, 40, marker(8));
        write_slot(*z, 0, 296, marker(16));
        test::park_host_slot(*z);
        // The conditional kinds test accumulator A, while the markers add to B, so the count of
        // slots that ran cannot disturb the condition.
        set_acc(z->runtime.cores[0].acc_a, c.acc_a);
        z->run_program();
        EXPECT_EQ(z->runtime.cores[0].acc_b.acc, c.acc_b);
        // -1 means no jump is pending, which must hold after a landed jump as well as after one
        // not taken.
        EXPECT_EQ(z->runtime.cores[0].jat, -1);
    }
}

// Both cores read GRAM in clock 0. Core 1 goes ahead and core 0 repeats its slot a clock later, so
// after 768 clocks core 0 has finished one slot fewer.
TEST(Frame, GramConflictStallsCoreZero) {
    auto z = zoa::Zoa::create();
    write_slot(*z, 0, 0, word(8, 0x30));
    write_slot(*z, 1, 0, word(8, 0x30));
    test::park_host_slot(*z);
    z->run_program();
    EXPECT_EQ(z->runtime.cores[0].pc, 767u);
    EXPECT_EQ(z->runtime.cores[1].pc, 768u);
}

TEST(Frame, StallMovesAPendingJumpWithTheCore) {
    // A jump at slot 10 lands at jat 13; a stall at clock 11 brings that to 12,
    // so slot 12 is dropped.
    auto z = zoa::Zoa::create();
    // With coefficient 1 and a shift of 7, 256 contributes 2 to B, the same as marker(1).
    z->runtime.gram[0x20] = 256;
    write_slot(*z, 0, 10, word(13, 0xC3) | 40);
    write_slot(*z, 0, 11, word(8, 0x20, 1, 2));  // GRAM operand into B: 2 × coef
    write_slot(*z, 0, 12, marker(2));
    write_slot(*z, 0, 40, marker(8));
    // This GRAM read in the same clock as core 0's slot 11 causes the stall.
    write_slot(*z, 1, 11, word(8, 0x30));
    test::park_host_slot(*z);
    z->run_program();
    // Slot 11 still completes after its stall and gives 2, slot 40 gives 16, and the 4 that slot
    // 12 would add is absent.
    EXPECT_EQ(z->runtime.cores[0].acc_b.acc, 2 * (1 + 8));
}

TEST(Frame, PredicateTiming) {
    // A comparison at clock 0 on a negative accumulator A zeroes the operands
    // at clocks 7-10; on a non-negative one those at clocks 5-6.
    for (bool negative : {true, false}) {
        // One marker per run isolates a single clock: B ends at 2 if its operand got through and
        // at 0 if it was zeroed. The range starts before the earlier window and ends after the
        // later one, so both edges of each are pinned.
        for (uint32_t j = 1; j <= 12; ++j) {
            SCOPED_TRACE(testing::Message() << "negative " << negative << " clock " << j);
            auto z = zoa::Zoa::create();
            // The coefficient byte is signed: 0xFF is -1 and makes the compared value negative,
            // while 0x01 keeps it positive.
            write_slot(*z, 0, 0, word(20, 1, negative ? 0xFF : 0x01, 3));
            write_slot(*z, 0, j, marker(1));
            test::park_host_slot(*z);
            z->run_program();
            const bool zeroed = negative ? (j >= 7 && j <= 10) : (j == 5 || j == 6);
            EXPECT_EQ(z->runtime.cores[0].acc_b.acc, zeroed ? 0 : 2);
            EXPECT_EQ(z->runtime.cores[0].cmpN, negative);
        }
    }
}

// Each case runs one slot and checks two separate results: the word left in IRAM and the operand
// that reached the multiplier. They can differ: the magnitude of -5 stores -5 but multiplies with
// 4, the ones' complement of -5.
TEST(Frame, ClassWork) {
    struct Case {
        const char* name;
        uint32_t opcode;
        int32_t acc_a;
        int32_t operand;  // IRAM word at the operand address before
        int32_t stored;   // IRAM word at the operand address after
        // Inverted operands are complemented within 23 bits: 5 becomes 0x7FFFFF - 5 = 0x7FFFFA,
        // and the magnitude 4 becomes 0x7FFFFB.
        int32_t d;        // operand that reached the MAC
    };
    // clang-format off
    const Case cases[] = {
        {"rectify stores 0 for a negative accumulator", 18, -5, 9, 0, 0},
        {"rectify keeps a positive one", 18, 5, 9, 5, 5},
        {"magnitude of -5", 30, -5, 9, -5, 4},
        {"magnitude of 5", 30, 5, 9, 5, 5},
        {"inverted magnitude of -5", 26, -5, 9, -5, 0x7FFFFB},
        {"raw store sign-extends 24 bits", 16, 0x900000, 9, -7340032, -7340032},
        {"clamped store", 22, 0x900000, 9, 0x7FFFFF, 0x7FFFFF},
        {"clamped store, negative", 22, -0x900000, 9, -0x800000, -0x800000},
        {"ones' complement of the operand", 24, 0, 5, 5, 0x7FFFFA},
        {"plain MAC", 0, 0, 77, 77, 77},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto z = zoa::Zoa::create();
        auto& core = z->runtime.cores[0];
        const uint32_t a = 0x10;
        core.iram[a] = c.operand;
        set_acc(core.acc_a, c.acc_a);
        write_slot(*z, 0, 0, word(c.opcode, a, 8, 3));  // M = 8, shift 3: the MAC adds D
        test::park_host_slot(*z);
        z->run_program();
        EXPECT_EQ(core.iram[a], c.stored);
        // D × 8 >> 3 is D itself, so the change in A reveals the operand. The sum is formed in
        // unsigned arithmetic, where wrapping is defined, and then reduced to the 30-bit signed
        // range of the accumulator.
        EXPECT_EQ(core.acc_a.acc,
                  runtime::sext30(static_cast<uint32_t>(c.acc_a) + static_cast<uint32_t>(c.d)));
    }
}

TEST(Frame, OutputClearReadsZeroButRawStoreSeesIt) {
    auto z = zoa::Zoa::create();
    auto& core = z->runtime.cores[0];
    set_acc(core.acc_a, 1234);
    // With oc set, both store forms leave 0 in IRAM even though the accumulator was loaded with
    // 1234.
    core.acc_a.oc = true;
    write_slot(*z, 0, 0, word(22, 0x10));  // clamped store
    write_slot(*z, 0, 1, word(16, 0x11));  // raw store
    test::park_host_slot(*z);
    z->run_program();
    EXPECT_EQ(core.iram[0x10], 0);
    EXPECT_EQ(core.iram[0x11], 0);
}

// Core 0 writes GRAM in slots 0 and 1 and core 1 reads it in slot 5. Keeping the two cores' GRAM
// accesses in different clocks avoids a stall that would shift the later slots.
TEST(Frame, GramAndMulTraffic) {
    auto z = zoa::Zoa::create();
    auto& rt = z->runtime;
    set_acc(rt.cores[0].acc_a, 0x1234);
    set_acc(rt.cores[1].acc_b, -0x1234);
    rt.gram[0x20] = 0x55;
    rt.cores[1].iram[0x21] = 0x66;
    write_slot(*z, 0, 0, word(10, 0x21));            // GRAM write of A
    write_slot(*z, 0, 1, word(14, 0x22));            // GRAM copy of A
    write_slot(*z, 0, 2, word(13, 0xA6));            // MUL 3 from A, core 0
    write_slot(*z, 1, 3, word(13, 0xA1));            // MUL 0 from B, core 1
    // If core 1 did load MUL 3 here, it would replace the 0x1234 that core 0 put there in slot 2.
    write_slot(*z, 1, 4, word(13, 0xA7));            // MUL 3 from B: core 1 does not load it
    write_slot(*z, 1, 5, word(8, 0x20, 8, 3 << 0));  // GRAM read into the MAC
    test::park_host_slot(*z);
    z->run_program();
    EXPECT_EQ(rt.gram[0x21], 0x1234);
    EXPECT_EQ(rt.gram[0x22], 0x1234);
    EXPECT_EQ(rt.mul[3], 0x1234);
    EXPECT_EQ(rt.mul[0], -0x1234);
    // 0x55 is 85, and 85 × 8 = 680, which shifted right by 6 gives 10, so B ends at -4660 + 10 =
    // -4650.
    EXPECT_EQ(rt.cores[1].acc_b.acc, -0x1234 + ((0x55 * 8) >> 6));  // bit 8 set: shift 6
}

TEST(Frame, CoefficientValues) {
    auto z = zoa::Zoa::create();
    auto& rt = z->runtime;
    // Entries 6 and 7 hold 7 and 8 so that a lookup falling through to the MUL registers would
    // show: source 6 must come from eram.vo, and source 7 must be the constant 0x7FFFFF.
    rt.mul = {0x123456, -0x123456, 3, 4, 5, 0x7FFFFF, 7, 8};
    rt.eram.vo = 0x1FFF;
    struct Case {
        uint32_t source, type;
        int32_t value;
    };
    // Types 0 and 24 pass the value through, 8 complements every bit, and 16 complements only the
    // low 23 bits after dropping the sign. For the negative MUL 1 that masks to 0x6DCBAA, whose
    // complement is -0x6DCBAB.
    const Case cases[] = {
        {0, 0, 0x123456},
        {0, 24, 0x123456},
        {0, 8, ~0x123456},
        {0, 16, 0x123456 ^ 0x7FFFFF},
        {1, 16, ~(-0x123456 & 0x7FFFFF)},
        {6, 0, (0x1FFF << 11) & 0x7FF800},
        {7, 0, 0x7FFFFF},
        {5, 0, 0x7FFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(z->coefficient_value(c.source, c.type), c.value) << c.source << " " << c.type;
}

TEST(Frame, TailClocksPassRingHeadThroughTheMultiplier) {
    struct Case {
        bool frozen;
        int32_t host_slot;
        int32_t expected;  // accumulator A after the frame
    };
    const int32_t head = 100, last = 50;
    // Slot 756: coef 3 shift field 3 (>> 3); slot 757: coef -2 shift field 0 (>> 7).
    const int32_t first = (head * 3) >> 3;
    // The shift rounds toward minus infinity: 50 gives -100 >> 7 = -1, and 100 gives -200 >> 7 =
    // -2.
    auto second = [](int32_t v) { return (v * -2) >> 7; };
    // The expected totals are 37 - 1 = 36, 37 - 2 = 35, and 36 + 2 × 18 - 2 = 70. In the last one
    // the read-back uses each program word twice.
    const Case cases[] = {
        {false, 1000, first + second(last)},
        {true, 1000, first + second(head)},
        // read-back from slot 756 on: lmi (= 50) through words 756, 756, 757, 757, 758 ...
        {false, 756, first + second(last) + 2 * ((last * 3) >> 3) + 2 * second(last)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frozen << " " << c.host_slot);
        auto z = zoa::Zoa::create();
        auto& core = z->runtime.cores[0];
        // Frozen rings make the second tail clock see the head word again instead of the word at
        // offset 255, which also shows in lmi.
        if (c.frozen) write_config(*z, 1, 0x40);
        core.iram[core.pos] = head;
        core.iram[core.pos + 255] = last;
        write_slot(*z, 0, 756, word(0, 0x40, 3, 3));
        write_slot(*z, 0, 757, word(0, 0x40, 0xFE, 0));
        test::park_host_slot(*z);
        // Slot 1000 reads back empty words, so only a host slot of 756 reuses the two coefficients
        // written above.
        z->host_slot[0] = c.host_slot;
        z->run_program();
        EXPECT_EQ(core.acc_a.acc, c.expected);
        EXPECT_EQ(core.lmi, c.frozen ? head : last);
    }
}

TEST(Frame, StoppedCoreSkipsTheTailReadBack) {
    // A branch to slot 800 stops the core there (pc 801) before the tail clocks:
    // neither the ring head nor the host's last slot reach the accumulator.
    auto z = zoa::Zoa::create();
    auto& core = z->runtime.cores[0];
    // 800 is 0x320, split into 0x20 for the coefficient byte and 3 for the two shift bits.
    write_slot(*z, 0, 10, word(13, 0xC3, 800 & 0xFF, 800 >> 8));
    write_slot(*z, 0, 756, word(0, 0x40, 3, 3));
    write_slot(*z, 0, 757, word(0, 0x40, 3, 3));
    // slot 800 leaves its operand in lmi and adds nothing
    write_slot(*z, 0, 800, word(0, 5, 0));
    core.iram[core.pos] = 100;
    core.iram[core.pos + 5] = 64;
    // With this host slot a core that was still running would add read-back products to A, so the
    // zero below is a real result.
    z->host_slot[0] = 756;
    z->run_program();
    EXPECT_EQ(core.pc, 801u);
    EXPECT_EQ(core.acc_a.acc, 0);
    EXPECT_EQ(core.lmi, 64);
}

// A disabled core advances its pc through the frame but neither accumulates nor pushes history.
// The external RAM cycle counter and the frame clock run on regardless.
TEST(Frame, DisabledCoresOnlyAdvance) {
    auto z = zoa::Zoa::create();
    write_config(*z, 4, 0x07);
    write_slot(*z, 0, 0, marker(5));
    write_slot(*z, 1, 0, marker(5));
    test::park_host_slot(*z);
    auto& rt = z->runtime;
    // Three different values make a single push visible, and head 0 means the reordering at frame
    // start leaves them in place.
    rt.cores[0].acc_a.hist = {1, 2, 3};
    rt.cores[0].acc_a.head = 0;
    z->run_program();
    for (const auto& core : rt.cores) {
        EXPECT_EQ(core.pc, 768u);
        EXPECT_EQ(core.acc_b.acc, 0);
    }
    EXPECT_EQ(rt.cores[0].acc_a.hist, (std::array<int32_t, 3>{1, 2, 3}));
    EXPECT_EQ(rt.eram.cyc, 768u);
    EXPECT_EQ(rt.sync_clocks, 768u);
}

TEST(Frame, StoppedCoreThatIsDisabledKeepsItsPc) {
    // Core 0 stopped after a branch to slot 1023 and then switched off: a skip
    // over core 1's empty slots leaves its pc as clock-by-clock stepping does.
    auto fast = zoa::Zoa::create();
    auto slow = zoa::Zoa::create();
    for (auto* z : {fast.get(), slow.get()}) {
        write_config(*z, 4, 0x87);
        // The empty slots before 100 give the fast instance something to skip while core 0 sits
        // past the end of the program.
        write_slot(*z, 1, 100, marker(5));
        test::park_host_slot(*z);
        z->runtime.cores[0].pc = 1024;
    }
    slow->receive = [](uint8_t) { return 0; };  // rules the fast-forward out
    fast->run_program();
    slow->run_program();
    EXPECT_EQ(slow->runtime.cores[0].pc, 1024u);
    EXPECT_EQ(fast->runtime.cores[0].pc, 1024u);
    EXPECT_EQ(fast->export_image(), slow->export_image());
}

TEST(Frame, CoreZeroDisabledByByte2) {
    auto z = zoa::Zoa::create();
    // 0x91 is the clocked setting 0x90 plus bit 0, which switches off core 0 alone, so only core 1
    // adds 2 × 5.
    write_config(*z, 2, 0x91);
    write_slot(*z, 0, 0, marker(5));
    write_slot(*z, 1, 0, marker(5));
    test::park_host_slot(*z);
    z->run_program();
    EXPECT_EQ(z->runtime.cores[0].acc_b.acc, 0);
    EXPECT_EQ(z->runtime.cores[1].acc_b.acc, 10);
}

TEST(Frame, FrameLatchDisablesBothCores) {
    auto z = zoa::Zoa::create();
    // Bit 0x40 on top of 0x90 sets the frame latch. Core 1, which bit 0 would leave running, must
    // now stay idle too.
    write_config(*z, 2, 0xD0);
    write_slot(*z, 1, 0, marker(5));
    test::park_host_slot(*z);
    z->run_program();
    EXPECT_TRUE(z->runtime.frame_latch);
    EXPECT_EQ(z->runtime.cores[1].acc_b.acc, 0);
}

// Bit 1 of the line state drops for a window within the frame while bit 0 stays, hence 3 to 1 and
// back. Edge positions scale with dint_frame_cycles and round up: 38 × 1000 / 768 = 49.5 is logged
// as 50, and 550 × 1000 / 768 = 716.1 as 717.
TEST(Frame, DintWindow) {
    struct Case {
        bool clocked;
        uint32_t cycles;
        std::vector<zoa::DintEdge> edges;
    };
    const Case cases[] = {
        {true, 768, {{38, 3, 1}, {550, 1, 3}}},
        {false, 768, {{221, 3, 1}, {605, 1, 3}}},
        {true, 1000, {{50, 3, 1}, {717, 1, 3}}},
        {true, 2000, {{99, 3, 1}}},  // the end falls after the frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clocked << " " << c.cycles);
        auto z = zoa::Zoa::create();
        if (!c.clocked) write_config(*z, 2, 0x10);
        z->dint_frame_cycles = c.cycles;
        z->runtime.irq_changed = true;
        z->runtime.dint_state = 3;
        z->run_program();
        EXPECT_EQ(z->dint_log, c.edges);
    }
    // Without a changed IRQ1 sample the line stays high.
    auto z = zoa::Zoa::create();
    z->runtime.dint_state = 3;
    z->run_program();
    EXPECT_TRUE(z->dint_log.empty());
}

// Without a clock source the frame count still advances by 768, but the cores and the external RAM
// counter stand still.
TEST(Frame, UnclockedFrameOnlyCounts) {
    auto z = zoa::Zoa::create();
    write_config(*z, 2, 0x10);
    write_slot(*z, 1, 0, marker(5));
    z->run_program();
    EXPECT_EQ(z->runtime.sync_clocks, 768u);
    EXPECT_EQ(z->runtime.cores[1].pc, 0u);
    EXPECT_EQ(z->runtime.cores[1].acc_b.acc, 0);
    EXPECT_EQ(z->runtime.eram.cyc, 0u);
}

TEST(Frame, FrameWithoutSyncOnlyCounts) {
    // Every pc has reached 768 and no clock is a tail clock any more.
    auto z = zoa::Zoa::create();
    auto& rt = z->runtime;
    for (uint32_t c = 0; c < 2; ++c) {
        write_slot(*z, c, 0, marker(8));
        write_slot(*z, c, 1002, marker(8));
        // The read-back multiplies 1000 by the coefficient 8 of slot 1002 and shifts by 3, giving
        // 1000. The word is used twice, hence 2000 in A.
        rt.cores[c].iram[0] = 1000;
        rt.cores[c].iram[255] = 1000;
    }
    // Read-back from slot 1000 on, wrapping at 1024 for a host slot at or above 768
    z->host_slot = {1000, 1000};
    z->run_program();
    const int32_t a0 = rt.cores[0].acc_a.acc, a1 = rt.cores[1].acc_a.acc;
    EXPECT_EQ(a0, 2000);  // the read-back of slot 1002 added to A
    // There is no sync in between, so this run starts at clock 768. The clock counters go on to
    // 1536, but slot 0 must not run again, and B stays at its single 16.
    z->run_program();
    EXPECT_EQ(rt.sync_clocks, 1536u);
    EXPECT_EQ(rt.eram.cyc, 1536u);
    EXPECT_EQ(rt.cores[0].acc_a.acc, a0);
    EXPECT_EQ(rt.cores[1].acc_a.acc, a1);
    EXPECT_EQ(rt.cores[0].acc_b.acc, 16);
    for (const auto& core : rt.cores) EXPECT_EQ(core.pc, 768u);
}

TEST(Frame, HugeClockCountRunsNothing) {
    auto z = zoa::Zoa::create();
    // Adding 768 (0x300) to 0xFFFFFD00 would pass 32 bits, so the whole run is refused and the
    // count is left alone. One less, 0xFFFFFCFF, just fits and ends at 0xFFFFFFFF.
    z->runtime.sync_clocks = 0xFFFFFD00u;
    write_slot(*z, 1, 0, marker(5));
    z->run_program();
    EXPECT_EQ(z->runtime.sync_clocks, 0xFFFFFD00u);
    EXPECT_EQ(z->runtime.cores[1].pc, 0u);
    z->runtime.sync_clocks = 0xFFFFFCFFu;
    z->run_program();
    EXPECT_EQ(z->runtime.sync_clocks, 0xFFFFFFFFu);
}

// At frame start the history is rotated so that its head is index 0: {1, 2, 3} with head 2 becomes
// {3, 1, 2}. The delayed output must be the same before and after.
TEST(Frame, HistoryIsCanonicalAtFrameStart) {
    auto z = zoa::Zoa::create();
    write_config(*z, 4, 0x07);  // cores disabled: nothing pushes
    auto& a = z->runtime.cores[1].acc_a;
    a.hist = {1, 2, 3};
    a.head = 2;
    const int32_t out = a.pipeline_sat24();
    z->run_program();
    EXPECT_EQ(a.head, 0u);
    EXPECT_EQ(a.hist, (std::array<int32_t, 3>{3, 1, 2}));
    EXPECT_EQ(a.pipeline_sat24(), out);
}

TEST(Frame, FastForwardMatchesClockByClock) {
    // A receive hook rules the fast-forward out; the state must be the same.
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        auto fast = zoa::Zoa::create();
        auto slow = zoa::Zoa::create();
        uint32_t x = seed * 2654435761u;
        // A fixed generator keeps the programs repeatable: a failing seed can be rerun alone.
        auto next = [&] { return x = x * 1664525u + 1013904223u; };
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> slots;
        for (int k = 0; k < 40; ++k) {
            const uint32_t core = next() >> 31;
            const uint32_t slot = (next() >> 8) % 760;
            // Core 0 words keep 24 bits and core 1 words 28, the extra four being the field that
            // carries external RAM requests.
            uint32_t w = next() & (core ? 0x0FFFFFFF : 0x00FFFFFF);
            if (((w >> 18) & 0x1F) == 13) w &= ~(0xC0u << 10);  // no jumps
            slots.emplace_back(core, slot, w);
        }
        for (auto* z : {fast.get(), slow.get()}) {
            // Later entries may hit a slot already written. Both instances replay the list in the
            // same order, so the same word wins in each.
            for (auto [core, slot, w] : slots) write_slot(*z, core, slot, w);
            set_acc(z->runtime.cores[0].acc_a, -3000);
            z->runtime.cores[1].iram[7] = 12345;
        }
        // The hook lives inside the instance it reads, so it captures a plain pointer, which stays
        // valid as long as that instance does.
        slow->receive = [s = slow.get()](uint8_t) { return s->read_gram(95); };
        for (int f = 0; f < 4; ++f) {
            test::frame(*fast);
            test::frame(*slow);
            // Stops at the first differing frame, since later frames start from the state that
            // already diverged.
            ASSERT_EQ(fast->export_image(), slow->export_image()) << "frame " << f;
        }
    }
}

// A clock from either source makes sync restart the cores and sample IRQ1; the ring step also
// requires that the rings are not frozen. The clock count is reset in every case.
TEST(Sync, RingStepsAndSampling) {
    struct Case {
        const char* name;
        uint8_t config1, config2;
        bool external;
        bool steps;
        bool samples;
    };
    const Case cases[] = {
        {"clocked by byte 2", 0x00, 0x90, false, true, true},
        {"external clock", 0x00, 0x10, true, true, true},
        {"frozen rings", 0x40, 0x90, false, false, true},
        {"no clock", 0x00, 0x10, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto z = zoa::Zoa::create();
        auto& rt = z->runtime;
        write_config(*z, 2, c.config2);
        z->config[1] = c.config1;  // set directly: no freeze
        z->external_clock = c.external;
        rt.cores[0].pos = 0;
        rt.cores[1].pos = 0;
        rt.eram.pos = 0;
        rt.cores[0].pc = 768;
        rt.cores[0].irq1 = true;
        rt.gram[3] = 9;           // GRAM slot 3
        rt.cores[1].iram[3] = 8;  // IRAM word 3 of core 1
        rt.sync_clocks = 768;
        z->sync();
        EXPECT_EQ(rt.sync_clocks, 0u);
        EXPECT_EQ(rt.cores[0].pc, c.samples ? 0u : 768u);
        EXPECT_EQ(rt.irq_sample, c.samples);
        EXPECT_EQ(rt.irq_changed, c.samples);
        // Rings step downward and wrap: 0 becomes 255 for the IRAM ring and 0x7FFFF for external
        // RAM.
        EXPECT_EQ(rt.cores[0].pos, c.steps ? 255u : 0u);
        EXPECT_EQ(rt.eram.pos, c.steps ? 0x7FFFFu : 0u);
        // a word at ring address k appears at k + 1 after a step
        EXPECT_EQ(z->read_gram(c.steps ? 4 : 3), 9);
        // The index is not wrapped here: after a step it is 255 + 4 = 259, where the word stored
        // at index 3 must also be found.
        EXPECT_EQ(rt.cores[1].iram[rt.cores[1].pos + (c.steps ? 4 : 3)], 8);
    }
}

// sync puts the selected core's dint output into bit 0 of the line state and logs an edge only if
// the state changes.
TEST(Sync, DintEdges) {
    auto z = zoa::Zoa::create();
    z->runtime.cores[0].dint = 1;
    z->runtime.sync_clocks = 700;
    z->sync();
    ASSERT_EQ(z->dint_log, (std::vector<zoa::DintEdge>{{700, 2, 3}}));
    // core 1 selected, its output 0
    write_config(*z, 1, 0x10);
    // The logged position keeps the low 16 bits of the clock count, so 0x10005 appears as 5.
    z->runtime.sync_clocks = 0x10005;
    z->sync();
    EXPECT_EQ(z->dint_log.back(), (zoa::DintEdge{5, 3, 2}));
    EXPECT_EQ(z->drain_dint_edges().size(), 2u);
    EXPECT_TRUE(z->dint_log.empty());
    // The state is unchanged since the last sync, so the drained log must stay empty.
    z->sync();
    EXPECT_TRUE(z->dint_log.empty());
}

TEST(Frame, ExternalRamWordMovesOneAddressPerFrame) {
    // Frame 1 writes a word at ring offset 5; after the sync the same word is at offset 6.
    auto z = zoa::Zoa::create();
    auto& rt = z->runtime;
    set_acc(rt.cores[1].acc_a, 0x123456);
    write_slot(*z, 1, 0, word(13, 0xCB));             // wl = A
    write_slot(*z, 1, 1, word(0, 0x40, 0, 0, 0x10));  // write request
    write_slot(*z, 1, 2, word(0, 0x40, 0, 0, 5));     // offset piece 0
    test::park_host_slot(*z);
    test::frame(*z);
    EXPECT_EQ(rt.eram.companion[5], 0x9234);
    EXPECT_EQ(rt.eram.words[5], 0x123400);
    EXPECT_EQ(rt.eram.pos, 0x7FFFFu);

    // Clears the load of wl, so the second frame only reads back what the first one stored.
    write_slot(*z, 1, 0, 0);
    write_slot(*z, 1, 1, word(0, 0x40, 0, 0, 0x08));  // read request
    write_slot(*z, 1, 2, word(0, 0x40, 0, 0, 6));
    write_slot(*z, 1, 12, word(13, 0xCC));  // IRAM[pos + 0xFC] = rl
    test::park_host_slot(*z);
    z->run_program();
    // The ring position is now 0x7FFFF, so offset 6 wraps to address 5, where frame 1 wrote. The
    // low byte of 0x123456 did not survive storage, which is why 0x123400 returns.
    EXPECT_EQ(rt.eram.ea, 5u);
    EXPECT_EQ(rt.eram.rl, 0x123400);
    EXPECT_EQ(rt.cores[1].iram[rt.cores[1].pos + 0xFC], 0x123400);
}

// With both cores inhibited a frame can be replaced by a recorded list of the writes it would
// make, each performed with zero. Accumulators are cleared, while pcs and cycle counts must end as
// if the program had run, including the stall of core 0.
TEST(InhibitedFrame, ReplaysZeroWrites) {
    auto z = zoa::Zoa::create();
    auto& rt = z->runtime;
    write_slot(*z, 0, 0, word(8, 0x30));
    write_slot(*z, 1, 0, word(8, 0x30));
    write_slot(*z, 0, 5, word(10, 0x40));    // GRAM write: replayed as a zero
    write_slot(*z, 1, 100, word(13, 0xCB));  // wl = B... replayed as wl = 0
    test::park_host_slot(*z);
    write_config(*z, 5, 0x60);
    for (auto& core : rt.cores) set_acc(core.acc_b, 77);
    // Non-zero seeds here, in wl and in accumulator B prove that zeros were really written.
    rt.gram[rt.cores[0].pos + 0x40] = 5;
    rt.eram.wl = 5;
    z->run_program();
    EXPECT_EQ(z->inhibited_frames, 1u);
    EXPECT_EQ(rt.cores[0].pc, 767u);
    EXPECT_EQ(rt.cores[1].pc, 768u);
    for (const auto& core : rt.cores)
        for (const auto* a : {&core.acc_a, &core.acc_b}) {
            EXPECT_EQ(a->pipeline_sat24(), 0);
            EXPECT_EQ(a->acc, 0);
        }
    EXPECT_EQ(rt.gram[rt.cores[0].pos + 0x40], 0);
    EXPECT_EQ(rt.eram.wl, 0);
    EXPECT_EQ(rt.eram.cyc, 768u);
    // core 0 lost clock 0 to the GRAM conflict, so its slot 5 runs at clock 6
    const std::vector<interp::InhibitEvent> events{{6, 0, 0x40, 0}, {100, 1, 0, 6}};
    EXPECT_EQ(z->inhibit_events, events);

    // Same program: replayed from the cache
    test::frame(*z);
    rt.eram.wl = 5;
    z->run_program();
    EXPECT_EQ(z->inhibited_frames, 2u);
    EXPECT_EQ(z->inhibit_events, events);
    EXPECT_EQ(rt.eram.wl, 0);

    // A program write makes the next inhibited frame record again.
    write_slot(*z, 1, 200, word(13, 0xCA));  // mbox = B
    test::frame(*z);
    z->run_program();
    EXPECT_EQ(z->inhibited_frames, 3u);
    // Events are in clock order, so the new write at clock 200 comes last. A stale cache would
    // still end with the one at clock 100.
    EXPECT_EQ(z->inhibit_events.back(), (interp::InhibitEvent{200, 1, 0, 5}));
}

// The shortcut needs both cores enabled, inhibited, at slot 0 and without a pending jump, at the
// start of a clocked frame. The program itself must hold no jump in slots 0-767; one at slot 800
// is harmless because straight execution never gets there.
TEST(InhibitedFrame, ShortcutConditions) {
    struct Case {
        const char* name;
        std::function<void(zoa::Zoa&)> setup;
        bool shortcut;
    };
    const Case cases[] = {
        {"both inhibited", [](zoa::Zoa&) {}, true},
        {"one core inhibited", [](zoa::Zoa& z) { write_config(z, 5, 0x20); }, false},
        {"shortcut off", [](zoa::Zoa& z) { z.inhibit_fast_path = false; }, false},
        {"jump in the program", [](zoa::Zoa& z) { write_slot(z, 0, 700, word(13, 0xC3)); }, false},
        {"jump beyond slot 767", [](zoa::Zoa& z) { write_slot(z, 0, 800, word(13, 0xC3)); }, true},
        {"pending jump",
         [](zoa::Zoa& z) {
             z.runtime.cores[1].jat = 4;
             z.runtime.cores[1].jto = 4;
         },
         false},
        {"core not at slot 0", [](zoa::Zoa& z) { z.runtime.cores[0].pc = 3; }, false},
        {"mid-frame", [](zoa::Zoa& z) { z.runtime.sync_clocks = 5; }, false},
        {"core disabled", [](zoa::Zoa& z) { write_config(z, 4, 0x47); }, false},
        {"unclocked", [](zoa::Zoa& z) { write_config(z, 2, 0x10); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto z = zoa::Zoa::create();
        write_config(*z, 5, 0x60);
        // Runs after the default configuration so that a case can override it, as the one with a
        // single inhibited core does.
        c.setup(*z);
        z->run_program();
        EXPECT_EQ(z->inhibited_frames, c.shortcut ? 1u : 0u);
    }
}

}  // namespace
