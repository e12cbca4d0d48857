// Decoding, program-word stores, the schedule hash, rings, freeze, reset, packing.
#include <gtest/gtest.h>

#include "helpers.h"

namespace zoa {
namespace {

using test::control;
using test::word;

// One opcode with the fields decodeWord must give it. The flags are written 0 or 1, and gram
// stands for gramAccess.
struct OpcodeCase {
    u32 opcode;
    u8 kind;
    bool destB, overwrite, sourceB, gram;
};

TEST(Decode, EveryOpcodeHasItsKindAndFlags) {
    // clang-format off
    const OpcodeCase cases[] = {
        {0, Instr::Mac, 0, 0, 0, 0},            {1, Instr::Mac, 0, 1, 0, 0},
        {2, Instr::StoreIram, 0, 1, 0, 0},      {3, Instr::StoreIram, 0, 1, 1, 0},
        {4, Instr::Mac, 1, 0, 0, 0},            {5, Instr::Mac, 1, 1, 0, 0},
        {6, Instr::StoreIram, 1, 1, 0, 0},      {7, Instr::StoreIram, 1, 1, 1, 0},
        {8, Instr::LoadGram, 0, 0, 0, 1},       {9, Instr::LoadGram, 0, 1, 0, 1},
        {10, Instr::StoreGram, 0, 1, 0, 1},     {11, Instr::StoreGram, 0, 1, 1, 1},
        {12, Instr::Coefficient, 0, 1, 0, 0},   {13, Instr::Control, 0, 0, 0, 0},
        {14, Instr::StoreGramFeed, 0, 0, 0, 1}, {15, Instr::StoreGramFeed, 0, 0, 1, 1},
        {16, Instr::StoreRaw, 0, 0, 0, 0},      {17, Instr::StoreRaw, 0, 1, 0, 0},
        {18, Instr::StoreClamped, 0, 0, 0, 0},  {19, Instr::StoreClamped, 0, 1, 0, 0},
        {20, Instr::Condition, 0, 1, 0, 0},     {21, Instr::MacAlias, 0, 0, 0, 0},
        {22, Instr::StoreIram, 0, 0, 0, 0},     {23, Instr::StoreIram, 1, 0, 1, 0},
        {24, Instr::Invert, 0, 0, 0, 0},        {25, Instr::Invert, 0, 1, 0, 0},
        {26, Instr::ComplementMagnitude, 0, 0, 0, 0}, {27, Instr::ComplementMagnitude, 0, 1, 0, 0},
        {28, Instr::Invert, 0, 0, 0, 0},        {29, Instr::Invert, 0, 1, 0, 0},
        {30, Instr::Magnitude, 0, 0, 0, 0},     {31, Instr::Magnitude, 0, 1, 0, 0},
    };
    // clang-format on
    for (const OpcodeCase& c : cases) {
        // The arguments keep special cases out of the table. Address 0x10 lies outside the
        // immediates at 1..4 and is no control address for opcode 13. Byte 0x40 has bits 0 and 1
        // clear, which is why opcode 12 shows overwrite 1 and destB 0.
        const Instr in = decodeWord(word(c.opcode, 0x10, 0x40));
        SCOPED_TRACE(c.opcode);
        EXPECT_EQ(in.kind, c.kind);
        EXPECT_EQ(in.destB, c.destB);
        EXPECT_EQ(in.overwrite, c.overwrite);
        EXPECT_EQ(in.sourceB, c.sourceB);
        EXPECT_EQ(in.gramAccess, c.gram);
        EXPECT_EQ(in.opcodeBits, c.opcode * 4);
        EXPECT_EQ(in.isControl, 0);
        EXPECT_EQ(in.useImmediate, 0);
    }
}

TEST(Decode, FieldRules) {
    // An all-zero word is an empty slot, although opcode 0 is otherwise Mac; a single set bit, as
    // in 0x000001, already makes it a Mac.
    EXPECT_EQ(decodeWord(0).kind, Instr::Nop);
    EXPECT_EQ(decodeWord(0).shift, 7);
    EXPECT_EQ(decodeWord(0x000001).kind, Instr::Mac);
    // Addresses 1..4 choose a constant instead of a memory word, each 64 times the one before: 1
    // << 4, 1 << 10, 1 << 16, 1 << 22.
    const i32 immediates[] = {0x10, 0x400, 0x10000, 0x400000};
    for (u32 op = 0; op < 32; ++op) {
        for (u32 a = 1; a <= 4; ++a) {
            const Instr in = decodeWord(word(op, a, 1));
            EXPECT_TRUE(in.useImmediate);
            EXPECT_EQ(in.immediate, immediates[a - 1]);
        }
        // 0 and 5 are the neighbours of the immediate range and must stay ordinary addresses for
        // each opcode.
        EXPECT_FALSE(decodeWord(word(op, 0, 1)).useImmediate);
        EXPECT_FALSE(decodeWord(word(op, 5, 1)).useImmediate);
    }
    // The two shift bits are a code, not a count: the last step goes from 5 to 3, so 7 - s would
    // be wrong for s = 3.
    const u8 shifts[] = {7, 6, 5, 3};
    for (u32 s = 0; s < 4; ++s) EXPECT_EQ(decodeWord(word(0, 7, 1, s)).shift, shifts[s]);
    // opcodes 8 and 9 take the shift from bit 8 alone, bit 9 chooses B
    EXPECT_EQ(decodeWord(word(8, 7, 1, 1)).shift, 6);
    EXPECT_EQ(decodeWord(word(8, 7, 1, 3)).shift, 6);
    EXPECT_EQ(decodeWord(word(8, 7, 1, 3)).destB, 1);
    EXPECT_EQ(decodeWord(word(8, 7, 1, 2)).shift, 7);
    // Opcode 10 uses bit 9 twice: it belongs to the shift code and also chooses B. Code 3
    // therefore gives shift 3 here, but shift 6 with opcode 8.
    EXPECT_EQ(decodeWord(word(10, 7, 1, 3)).shift, 3);
    EXPECT_EQ(decodeWord(word(10, 7, 1, 3)).destB, 1);
    // opcode 12: control byte bit 0 clear = overwrite, bit 1 = destB
    EXPECT_EQ(decodeWord(word(12, 7, 0x01)).overwrite, 0);
    EXPECT_EQ(decodeWord(word(12, 7, 0x02)).destB, 1);
    // external-RAM bits only
    const Instr e = decodeWord(0x0F800000);
    // Bits 23..27 alone make the word non-zero, so it decodes as a Mac and not as an empty slot;
    // shifted down by 23 they give 0x1F.
    EXPECT_EQ(e.kind, Instr::Mac);
    EXPECT_EQ(e.eramControl, 0x1F);
    EXPECT_EQ(decodeWord(0x0F800000), decodeWord(0x0F800000));
}

// Expected split of one opcode 13 address. mulCores is a mask of the cores that may write the MUL
// register: 1 for core 0, 2 for core 1, 3 for both.
struct ControlCase {
    u32 address;
    bool isControl;
    u8 control, destB, overwrite, mulIndex, mulCores, mulSourceB;
};

// Addresses from 0xC0 up, and 0x45, 0x55, 0x65 and 0x75, are control operations; there bit 4 means
// overwrite and bit 5 destB. 0xA0..0xAF are MUL writes. In 0xA5 and 0xB0 bit 5 is set as well, yet
// destB stays 0, because the flag bits count for control operations alone.
TEST(Decode, OpcodeThirteenSplitsByAddress) {
    // clang-format off
    const ControlCase cases[] = {
        {0x45, 1, 5, 0, 0, 0, 0, 0}, {0x55, 1, 5, 0, 1, 0, 0, 0}, {0x65, 1, 5, 1, 0, 0, 0, 0},
        {0x75, 1, 5, 1, 1, 0, 0, 0}, {0x46, 0, 6, 0, 0, 0, 0, 0}, {0xC0, 1, 0, 0, 0, 0, 0, 0},
        {0xF3, 1, 3, 1, 1, 0, 0, 0}, {0xCA, 1, 10, 0, 0, 0, 0, 0},
        {0xA5, 0, 5, 0, 0, 2, 2, 1}, {0xAD, 0, 13, 0, 0, 6, 3, 1}, {0xA6, 0, 6, 0, 0, 3, 1, 0},
        {0xA0, 0, 0, 0, 0, 0, 2, 0}, {0xAF, 0, 15, 0, 0, 7, 3, 1}, {0xB0, 0, 0, 0, 0, 0, 0, 0},
    };
    // clang-format on
    for (const ControlCase& c : cases) {
        const Instr in = decodeWord(word(13, c.address, 0x11));
        SCOPED_TRACE(c.address);
        EXPECT_EQ(in.kind, Instr::Control);
        EXPECT_EQ(in.isControl, c.isControl);
        // The low four address bits land here even when isControl is false (0x46 gives 6), so this
        // field means nothing without checking isControl.
        EXPECT_EQ(in.control, c.control);
        EXPECT_EQ(in.destB, c.destB);
        EXPECT_EQ(in.overwrite, c.overwrite);
        // The low four bits hold the register index above the source bit: 0xAD ends in 13, which
        // is index 6 with source B.
        EXPECT_EQ(in.mulIndex, c.mulIndex);
        EXPECT_EQ(in.mulCores, c.mulCores);
        EXPECT_EQ(in.mulSourceB, c.mulSourceB);
    }
}

// A store of value over before at one index, and what it may do to programVersion and
// scheduleDirty.
struct StoreCase {
    const char* what;
    u32 index, before, value;
    u64 versionSteps;
    bool dirty;
};

// The version moves when a word's structure changes, not for a plain coefficient or shift edit. In
// core 1, a change in bits 23..27 marks the schedule dirty, and a changed start bit (26 or 27)
// inside the frame moves the version too. The two reasons add up: 0x04000000 into an empty slot
// fills the slot and adds a start, hence 2 steps.
TEST(SetWord, VersionRule) {
    const u32 mac = word(0, 5, 0x10);
    // clang-format off
    const StoreCase cases[] = {
        {"equal after masking", 3, mac, 0xFF000000 | mac, 0, false},
        {"coefficient edit", 3, mac, word(0, 5, 0x7F), 0, false},
        {"shift edit", 3, mac, word(0, 5, 0x10, 2), 0, false},
        {"opcode edit", 3, mac, word(1, 5, 0x10), 1, false},
        {"address edit", 3, mac, word(0, 6, 0x10), 1, false},
        {"into empty slot", 3, 0, mac, 1, false},
        {"zero into used slot", 3, mac, 0, 1, false},
        {"coefficient byte of opcode 12 is structural", 3, word(12, 5, 0x10), word(12, 5, 0x11), 1, false},
        {"bit 9 of opcode 8 is structural", 3, word(8, 5, 0x10), word(8, 5, 0x10, 2), 1, false},
        {"bit 8 of opcode 8 is not", 3, word(8, 5, 0x10), word(8, 5, 0x10, 1), 0, false},
        {"low byte of a control op is structural", 3, control(3, false, 5), control(3, false, 6), 1, false},
        {"low byte of opcode 13 address 0x46 is not", 3, word(13, 0x46, 5), word(13, 0x46, 6), 0, false},
        {"core 1 transfer start bits", 1024 + 5, mac, mac | 0x04000000, 1, true},
        {"core 1 address bits only", 1024 + 5, mac, mac | 0x00800000, 0, true},
        {"core 1 start bits beyond 767", 1024 + 800, mac, mac | 0x04000000, 0, true},
        {"core 1 start bits into empty slot", 1024 + 5, 0, 0x04000000, 2, true},
        {"core 0 has no transfer bits", 5, mac, mac | 0x04000000, 0, false},
    };
    // clang-format on
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto chip = test::makeChip<0>();
        chip->setWord(c.index, c.before);
        // Placing the first word may itself move the version or set the flag, so both are taken
        // afresh before the store under test.
        chip->scheduleDirty = 0;
        const u64 v = chip->programVersion;
        chip->setWord(c.index, c.value);
        EXPECT_EQ(chip->programVersion - v, c.versionSteps);
        EXPECT_EQ(chip->scheduleDirty, c.dirty);
        // Core 0 keeps 24 bits and core 1 keeps 28. The index is core * 1024 + slot, so 1029 is
        // slot 5 of core 1.
        const u32 kept = c.index < 1024 ? (c.value & 0xFFFFFF) : (c.value & 0xFFFFFFF);
        EXPECT_EQ(chip->pmem[c.index >> 10][c.index & 0x3FF], kept);
        // The decoded copy must follow the word even where the version stands still, as after a
        // coefficient edit.
        EXPECT_EQ(chip->instr[c.index >> 10][c.index & 0x3FF], decodeWord(kept));
    }
}

TEST(SetWord, DerivedTables) {
    auto chip = test::makeChip<0>();
    chip->setWord(7, 0xFF123456);
    EXPECT_EQ(chip->pmem[0][7], 0x123456u);
    // coefficient -3 with shift 5: scaled by 1 << 2
    chip->setWord(8, word(0, 9, 0xFD, 2));
    // 0xFD is -3 as a signed byte, and shift code 2 means shift 5; the factor is 1 << (7 - 5),
    // giving -12.
    EXPECT_EQ(chip->scaledCoef[0][8], -12);
    EXPECT_EQ(chip->slotShift[0][8], 5);
    chip->setWord(8, word(0, 9, 0x80, 3));
    EXPECT_EQ(chip->scaledCoef[0][8], -128 * 16);
    // lookahead of core 1: slots j+1..j+4 packed five bits each
    chip->setWord(1024 + 10, 0x0F800000);  // field 0x1F at slot 10
    chip->setWord(1024 + 12, 0x04000000);  // field 0x08 at slot 12
    // Entry 9 covers slots 10..13: slot 10 sits in bits 0..4 and slot 12, two places on, in bits
    // 10..14. A store to slot n therefore affects entries n - 4 to n - 1, but not entry n.
    EXPECT_EQ(chip->eramLookahead[9], 0x1Fu | 0x08u << 10);
    EXPECT_EQ(chip->eramLookahead[8], 0x1Fu << 5 | 0x08u << 15);
    EXPECT_EQ(chip->eramLookahead[10], 0x08u << 5);
    EXPECT_EQ(chip->eramLookahead[6], 0x1Fu << 15);
    // slots above 755 contribute nothing
    chip->setWord(1024 + 756, 0x0F800000);
    // Slot 756 would be the fourth slot ahead of 752, in bits 15..19, were it not past the limit.
    EXPECT_EQ(chip->eramLookahead[752], 0u);
}

TEST(ScheduleHash, WorkedValues) {
    auto chip = test::makeChip<0>();
    // Pins the hash of an empty program, so a change to the hash algorithm shows up here.
    EXPECT_EQ(chip->scheduleHash(), 0x14650FB0739D0383ull);
    chip->setWord(1024, 0x04000000);
    // The next value is stated for a latency of 5; with another latency the test ends here instead
    // of comparing.
    ASSERT_EQ(chip->runtime->eram.latency, 5u);
    EXPECT_EQ(chip->scheduleHash(), 0x9A690B00C548AB63ull);
}

TEST(ScheduleHash, FlushMovesVersionOnlyWhenTheHashChanges) {
    auto chip = test::makeChip<0>();
    chip->setWord(1024 + 800, word(0, 5, 1));
    chip->setWord(1024 + 20, word(0, 5, 1));
    // Gives the flushes below a baseline to compare with. The version is read afterwards, since
    // the two stores above have moved it.
    chip->cacheScheduleHash();
    const u64 v = chip->programVersion;
    chip->setWord(1024 + 800, word(0, 5, 1) | 0x0C000000);  // beyond the frame: same schedule
    EXPECT_EQ(chip->programVersion, v);
    EXPECT_TRUE(chip->scheduleDirty);
    // The dirty flag only asks for a new hash. Slot 800 lies outside the 768 clocks of a frame, so
    // the hash comes out equal and the flush just clears the flag.
    chip->flushSchedule();
    EXPECT_EQ(chip->programVersion, v);
    EXPECT_FALSE(chip->scheduleDirty);
    chip->setWord(1024 + 20, word(0, 5, 1) | 0x00800000);  // address bits only, not a start
    chip->flushSchedule();
    EXPECT_EQ(chip->programVersion, v);
    chip->setWord(1024 + 20, word(0, 5, 1) | 0x04800000);  // a start: the version moves in setWord
    const u64 v2 = chip->programVersion;
    EXPECT_GT(v2, v);
    chip->flushSchedule();
    // One start costs two moves: setWord makes the first for the changed start bits, and the flush
    // makes another because the hash differs.
    EXPECT_EQ(chip->programVersion, v2 + 1);
    EXPECT_EQ(chip->hashValue, chip->scheduleHash());
}

// A ring keeps 256 cells in 512 words: cell c is at c + 256 while c is below the position,
// otherwise at c. Moving the position must carry over the cells that change halves.
TEST(Ring, Relocation) {
    i32 ring[512];
    auto fill = [&] {
        // Distinct values tell the two possible places of a cell apart.
        for (int i = 0; i < 512; ++i) ring[i] = 1000 + i;
    };
    // equal positions: nothing moves
    fill();
    relocateRing(ring, 17, 17);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(ring[i], 1000 + i);
    // 0 -> 255 copies exactly words 0..254 to 256..510
    fill();
    relocateRing(ring, 0, 255);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(ring[i], 1000 + i);
    for (int c = 0; c < 255; ++c) EXPECT_EQ(ring[256 + c], 1000 + c);
    EXPECT_EQ(ring[511], 1511);
    // every shortcut equals the general move; cells keep their contents
    for (const auto& [from, to] : {std::pair{5u, 4u}, {0u, 255u}, {200u, 3u}, {3u, 200u}, {1u, 0u}}) {
        fill();
        i32 cell[256];
        // Reads the cells through the old position before the move. With from = 5, cell 4 comes
        // from word 260 and cell 5 from word 5.
        for (u32 c = 0; c < 256; ++c) cell[c] = ring[c < from ? c + 256 : c];
        relocateRing(ring, from, to);
        for (u32 c = 0; c < 256; ++c) EXPECT_EQ(ring[c < to ? c + 256 : c], cell[c]) << from << "->" << to;
    }
    // the one-step shortcut writes one word only
    fill();
    relocateRing(ring, 5, 4);
    for (int i = 0; i < 512; ++i)
        if (i != 4) {
            EXPECT_EQ(ring[i], 1000 + i);
        }
    // Going from 5 to 4, cell 4 alone changes halves, so word 260 is copied down to word 4.
    EXPECT_EQ(ring[4], 1000 + 260);
}

// A position whose low four bits are 8 or more stays. Otherwise it goes back by 16, modulo 256:
// 0x37 becomes 0x27, and 0x05 wraps to 0xF5.
TEST(Ring, Freeze) {
    const std::pair<u32, u32> cases[] = {{0x08, 0x08}, {0x0F, 0x0F}, {0x18, 0x18}, {0xFF, 0xFF},
                                         {0x05, 0xF5}, {0x10, 0x00}, {0x00, 0xF0}, {0x37, 0x27}};
    for (const auto& [from, to] : cases) {
        CoreRuntime core;
        core.iramPos = from;
        for (int i = 0; i < 512; ++i) core.iram[i] = i;
        i32 cell[256];
        for (u32 c = 0; c < 256; ++c) cell[c] = core.iram[c < from ? c + 256 : c];
        core.freeze();
        EXPECT_EQ(core.iramPos, to) << from;
        // Moving the position must not change what a cell holds. From 0x05 to 0xF5, cells
        // 0x05..0xF4 have to be copied to the upper half.
        for (u32 c = 0; c < 256; ++c) EXPECT_EQ(core.iram[c < to ? c + 256 : c], cell[c]);
    }
}

TEST(Reset, PowerOnState) {
    auto chip = test::makeChip<17>();
    // These two counters get values that can be recognised later, because a reset must leave them
    // alone while it clears the runtime and the program.
    chip->edgeCount = 2;
    chip->inhibitedFrames = 9;
    chip->runtime->dintState = 1;
    chip->runtime->eram.words[5] = 77;
    chip->runtime->cores[1].pc = 99;
    chip->setWord(1030, 0x1234);
    const u64 v = chip->programVersion;
    chip->reset();
    chip->reset();
    // Each reset counts, even the second, which finds nothing left to clear.
    EXPECT_EQ(chip->programVersion, v + 2);
    EXPECT_EQ(chip->edgeCount, 2u);
    EXPECT_EQ(chip->inhibitedFrames, 9u);
    EXPECT_EQ(chip->externalClock, 1);
    const Runtime<17>& rt = *chip->runtime;
    EXPECT_EQ(rt.dintState, 2);
    EXPECT_EQ(rt.cores[1].pc, 0u);
    // -1 means that no branch is pending; 0 would match the pc at the start of a frame.
    EXPECT_EQ(rt.cores[1].jat, -1);
    EXPECT_EQ(rt.cores[1].jto, -1);
    EXPECT_EQ(rt.eram.words[5], 0u);
    // Index 1030 is slot 6 of core 1.
    EXPECT_EQ(chip->pmem[1][6], 0u);
    EXPECT_EQ(rt.eram.latency, 5u);
    EXPECT_EQ(rt.eram.cmp, 1);
    EXPECT_EQ(rt.eram.mm, 0x40);
    // This value stands for no host index yet.
    EXPECT_EQ(chip->lastHostIndex[0], 0xFFFFFFFFu);
    const u8 expected[8] = {0xAA, 0x00, 0x90, 0x54, 0xC7, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(chip->config, expected, 8));
    // a fresh chip starts at version 1
    EXPECT_EQ(Interpreter<0>().programVersion, 1u);
}

// With parameter 0 the external RAM has a single word, so index 0 is the only valid one. Reset
// must clear the companion array along with the words.
TEST(Reset, SingleWordExternalRam) {
    Interpreter<0> chip;
    chip.runtime->eram.words[0] = 5;
    chip.runtime->eram.companion[0] = 6;
    chip.reset();
    EXPECT_EQ(chip.runtime->eram.words[0], 0u);
    EXPECT_EQ(chip.runtime->eram.companion[0], 0u);
    EXPECT_EQ(EramRuntime<0>::SIZE, 1u);
}

// The low 13 bits are the mantissa, bit 13 marks a negative value, and the top two bits choose the
// shift. 0x1FFF0 is the largest value that fits shift 4; 0x20000 needs shift 6 and becomes 0x4800,
// since 0x800 << 6 is 0x20000.
TEST(PackEram, Extremes) {
    const std::pair<i32, u16> cases[] = {
        {0x000123, 0x0012}, {0x7FFFFF, 0xDFFF}, {-0x800000, 0xE000}, {0, 0},
        {-16, 0x3FFF},      {0x1FFF0, 0x1FFF},  {0x20000, 0x4800},   {0xFF800000, 0xE000}};
    for (const auto& [x, c] : cases) EXPECT_EQ(packEram(x), c) << std::hex << x;
    EXPECT_EQ(eramValue(0xE000), -0x800000);
    // Packing loses low bits: 0x7FFFFF went in, but 0x1FFF << 10 comes back.
    EXPECT_EQ(eramValue(0xDFFF), 0x7FFC00);
    EXPECT_EQ(eramValue(0x3FFF), -16);
}

}  // namespace
}  // namespace zoa

namespace zoa {
namespace {

TEST(Ownership, GivenRuntimeIsUsedAndLeftToItsOwner) {
    auto rt = std::make_unique<Runtime<17>>();
    rt->eram.words[3] = 9;
    {
        // The chip borrows the runtime here. The caller's unique_ptr still frees it, so the chip
        // must not delete it as well.
        Interpreter<17> chip(rt.get());
        EXPECT_EQ(chip.runtime, rt.get());
        EXPECT_FALSE(chip.ownedRuntime);
        // A caller has to fill in its state after building the chip, since anything set earlier,
        // like the 9 above, is lost.
        EXPECT_EQ(rt->eram.words[3], 0u);  // construction resets it
        EXPECT_EQ(rt->cores[0].jat, -1);
        chip.setWord(1024, test::word(1, 1, 0x40));
        chip.runtime->cores[1].iram[2] = 5;
    }
    EXPECT_EQ(rt->cores[1].iram[2], 5);  // still alive after the chip
    Interpreter<0> owning;
    EXPECT_TRUE(owning.ownedRuntime);
    // Without a given runtime the chip makes its own, and runtime is just a plain pointer to the
    // owned object.
    EXPECT_EQ(owning.runtime, owning.ownedRuntime.get());
}

}  // namespace
}  // namespace zoa
