#include <gtest/gtest.h>

#include "zoa-dsp/common.h"
#include "zoa-dsp/tests/helpers.h"

namespace {

using zoa_dsp::common::Instr;
using zoa_dsp::test::word;

struct OpcodeCase {
    uint32_t opcode;
    uint8_t op;
    uint8_t acc_sel, clear, src_sel, gram_access;
};

// Class and flags of every opcode, decoded with a = 0x55 (no immediate) and
// bits 0-9 clear, so the bit-dependent fields read their zero forms (a = 0x55
// is also a control operation for opcode 13, with clear from bit 4).
// clang-format off
const OpcodeCase kOpcodes[] = {
    {0, 1, 0, 0, 0, 0},  {1, 1, 0, 1, 0, 0},  {2, 2, 0, 1, 0, 0},  {3, 2, 0, 1, 1, 0},
    {4, 1, 1, 0, 0, 0},  {5, 1, 1, 1, 0, 0},  {6, 2, 1, 1, 0, 0},  {7, 2, 1, 1, 1, 0},
    {8, 3, 0, 0, 0, 1},  {9, 3, 0, 1, 0, 1},  {10, 4, 0, 1, 0, 1}, {11, 4, 0, 1, 1, 1},
    {12, 5, 0, 1, 0, 0}, {13, 6, 0, 1, 0, 0}, {14, 7, 0, 0, 0, 1}, {15, 7, 0, 0, 1, 1},
    {16, 8, 0, 0, 0, 0}, {17, 8, 0, 1, 0, 0}, {18, 9, 0, 0, 0, 0}, {19, 9, 0, 1, 0, 0},
    {20, 10, 0, 1, 0, 0}, {21, 11, 0, 0, 0, 0}, {22, 2, 0, 0, 0, 0}, {23, 2, 1, 0, 1, 0},
    {24, 12, 0, 0, 0, 0}, {25, 12, 0, 1, 0, 0}, {26, 13, 0, 0, 0, 0}, {27, 13, 0, 1, 0, 0},
    {28, 12, 0, 0, 0, 0}, {29, 12, 0, 1, 0, 0}, {30, 14, 0, 0, 0, 0}, {31, 14, 0, 1, 0, 0},
};
// clang-format on

TEST(Decode, EveryOpcodeGivesItsClassAndFlags) {
    for (const auto& c : kOpcodes) {
        SCOPED_TRACE(c.opcode);
        const uint32_t w = word(c.opcode, 0x55);
        const Instr d = Instr::decode(w);
        EXPECT_EQ(d.op, c.op);
        EXPECT_EQ(d.acc_sel, c.acc_sel);
        EXPECT_EQ(d.clear, c.clear);
        EXPECT_EQ(d.src_sel, c.src_sel);
        EXPECT_EQ(d.gram_access, c.gram_access);
        EXPECT_EQ(d.word, w);
        EXPECT_EQ(d.addr, 0x55);
        EXPECT_EQ(d.kind, 5);
        EXPECT_FALSE(d.has_imm);
        EXPECT_EQ(d.imm, 0u);
    }
}

TEST(Decode, CommonFields) {
    struct Case {
        uint32_t w;
        uint32_t imm;
        bool has_imm;
        uint8_t shift, coef, eram_ctl;
    };
    const Case cases[] = {
        {word(0, 1), 16, true, 7, 0, 0},
        {word(0, 2, 0, 1), 1024, true, 6, 0, 0},
        {word(0, 3, 0x80, 2), 65536, true, 5, 0x80, 0},
        {word(0, 4, 0xFF, 3), 4194304, true, 3, 0xFF, 0},
        {word(0, 5, 0x12, 0, 0x1F), 0, false, 7, 0x12, 0x1F},
        {word(0, 0, 0, 0, 0x08), 0, false, 7, 0, 0x08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        const Instr d = Instr::decode(c.w);
        EXPECT_EQ(d.imm, c.imm);
        EXPECT_EQ(d.has_imm, c.has_imm);
        EXPECT_EQ(d.shift, c.shift);
        EXPECT_EQ(d.coef, c.coef);
        EXPECT_EQ(d.eram_ctl, c.eram_ctl);
    }
}

TEST(Decode, GramOpcodesTakeAccumulatorFromBit9) {
    // Opcodes 8 and 9 take shift 6 when bit 8 is set, else 7, whatever bits 8-9
    // give; opcodes 10 and 11 keep the shift of bits 8-9.
    const struct {
        uint32_t opcode, shift_field;
        uint8_t shift, acc_sel;
    } cases[] = {{8, 0, 7, 0}, {8, 1, 6, 0}, {8, 3, 6, 1}, {9, 2, 7, 1}, {10, 2, 5, 1}, {11, 1, 6, 0}};
    for (const auto& c : cases) {
        const Instr d = Instr::decode(word(c.opcode, 0x40, 0, c.shift_field));
        EXPECT_EQ(d.shift, c.shift) << c.opcode;
        EXPECT_EQ(d.acc_sel, c.acc_sel) << c.opcode;
    }
}

TEST(Decode, CoefficientOpcodeTakesAccumulatorAndClearFromLowBits) {
    for (uint32_t low = 0; low < 4; ++low) {
        const Instr d = Instr::decode(word(12, 0x40, low));
        EXPECT_EQ(d.acc_sel, (low >> 1) & 1);
        EXPECT_EQ(d.clear, (low & 1) ? 0 : 1);
    }
}

TEST(Decode, ControlWords) {
    struct Case {
        uint32_t a;
        uint8_t control, acc_sel, clear, mul_index, mul_cores, mul_acc;
    };
    // clang-format off
    const Case cases[] = {
        {0xC3, 1, 0, 0, 0, 0, 0},   // jump
        {0xF0, 1, 1, 1, 0, 0, 0},   // a >= 0xC0: bits 5 and 4 select accumulator and clear
        {0xBF, 0, 0, 0, 0, 0, 0},   // below 0xC0 and not a MUL load
        {0x45, 1, 0, 0, 0, 0, 0},
        {0x75, 1, 1, 1, 0, 0, 0},
        {0x46, 0, 0, 0, 0, 0, 0},
        {0xA0, 0, 0, 0, 0, 2, 0},   // MUL 0: core 1 loads
        {0xA5, 0, 0, 0, 2, 2, 1},
        {0xA6, 0, 0, 0, 3, 1, 0},   // MUL 3-5: core 0
        {0xAB, 0, 0, 0, 5, 1, 1},
        {0xAC, 0, 0, 0, 6, 3, 0},   // MUL 6-7: both
        {0xAF, 0, 0, 0, 7, 3, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        const Instr d = Instr::decode(word(13, c.a));
        EXPECT_EQ(d.op, 6);
        EXPECT_EQ(d.control, c.control);
        EXPECT_EQ(d.acc_sel, c.acc_sel);
        EXPECT_EQ(d.clear, c.clear);
        EXPECT_EQ(d.mul_index, c.mul_index);
        EXPECT_EQ(d.mul_cores, c.mul_cores);
        EXPECT_EQ(d.mul_acc, c.mul_acc);
    }
}

TEST(Decode, WordZeroIsTheDefaultSlot) {
    const Instr d = Instr::decode(0);
    EXPECT_EQ(d, Instr{});
    EXPECT_EQ(d.shift, 7);
    EXPECT_EQ(d.op, 0);
    // Any non-zero word has a class, even one with only ERAM control bits.
    EXPECT_EQ(Instr::decode(word(0, 0, 0, 0, 1)).op, 1);
}

}  // namespace
