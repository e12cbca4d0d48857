/*
 * Checks the decode table, which gives an operation number for each of the 65,536 opcodes, against
 * worked examples, fixed totals and the list of mask and match encodings. The literal numbers
 * follow the order of the operations, so inserting or reordering one means updating them.
 */
#include <gtest/gtest.h>

#include "sh4/cpu.h"
#include "sh4/test_bus.h"

namespace {

using sh4::decode::Op;
using sh4::decode::TABLE;

TEST(Decode, WorkedOpcodes) {
    struct Case {
        uint16_t opcode;
        Op op;
    };
    // 0xF0BD and 0xF1BD both decode to Fcnvds: an odd register field is accepted there.
    const Case cases[] = {
        {0x0009, Op::Nop},     {0x000B, Op::Rts},     {0x002B, Op::Rte},     {0x0000, Op::Illegal},
        {0xFFFF, Op::Illegal}, {0xF1FD, Op::Ftrv},    {0xF0FD, Op::Illegal}, {0xFBFD, Op::Frchg},
        {0xF3FD, Op::Fschg},   {0xFFFD, Op::Illegal}, {0xF0BD, Op::Fcnvds},  {0xF1BD, Op::Fcnvds},
        {0x4F8E, Op::LdcBank}, {0x4F0E, Op::LdcSr},   {0x0083, Op::Pref},    {0x0093, Op::Ocbi},
        {0x00C3, Op::Movca},   {0x0038, Op::Ldtlb},   {0x8B00, Op::Bf},      {0x8A00, Op::Illegal},
        {0x8E00, Op::Illegal}, {0x6553, Op::MovRR},   {0x0B3A, Op::StcSgr},  {0x4AF6, Op::LdcLDbr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(TABLE[c.opcode]), static_cast<int>(c.op))
            << std::hex << c.opcode << " " << sh4::decode::op_name(c.op);
}

TEST(Decode, LegalCountAndIllegalForms) {
    int illegal = 0;
    // 207 is the number of Op::Illegal. With 6543 such entries, 58993 opcodes are legal.
    for (uint32_t k = 0; k < 65536; ++k) illegal += TABLE[k] == 207;
    EXPECT_EQ(illegal, 6543);
    for (uint32_t low = 0; low < 256; ++low) {
        EXPECT_EQ(TABLE[0x8A00 | low], 207);
        EXPECT_EQ(TABLE[0x8E00 | low], 207);
    }
}

TEST(Decode, PrivilegedSetHasTwentyNine) {
    int privileged = 0;
    for (unsigned op = 0; op < sh4::decode::OP_COUNT; ++op)
        if (sh4::decode::OP_FLAGS[op] & sh4::decode::PRIVILEGED) {
            ++privileged;
            // The bounds admit 39 numbers, 3 single ones and 36 in the range, so some in the range
            // are not privileged; the total below pins how many are.
            EXPECT_TRUE(op == 114 || op == 121 || op == 123 || (op >= 128 && op <= 163)) << op;
        }
    EXPECT_EQ(privileged, 29);
}

TEST(Decode, OpNames) {
    EXPECT_STREQ(sh4::decode::op_name(Op::MovRR), "MovRR");
    EXPECT_STREQ(sh4::decode::op_name(Op::StsLPr), "StsLPr");
    EXPECT_STREQ(sh4::decode::op_name(Op::Fschg), "Fschg");
    EXPECT_STREQ(sh4::decode::op_name(Op::Illegal), "Illegal");
}

}  // namespace

namespace {

// Every opcode matches at most one encoding by its mask and match, and the
// table holds that encoding's operation (or Illegal when none matches).
TEST(Decode, TableAgreesWithTheEncodingList) {
    for (uint32_t k = 0; k < 65536; ++k) {
        int matches = 0;
        uint8_t op = sh4::decode::ILLEGAL;
        // The search runs on after a hit so that overlapping encodings are counted.
        for (const auto& e : sh4::decode::ENCODINGS)
            if ((k & e.mask) == e.match) {
                ++matches;
                op = static_cast<uint8_t>(e.op);
            }
        // Comes before the table check, because with two matches op would merely hold the later
        // one.
        ASSERT_LE(matches, 1) << std::hex << k;
        ASSERT_EQ(TABLE[k], op) << std::hex << k;
    }
}

}  // namespace
