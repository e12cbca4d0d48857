/*
 * Checks the record of what an operation touches: masks of the general registers read and written,
 * with bit n for register n, and flags for floating-point state, system state, barriers and delay
 * slots. Worked opcodes pin exact records, then a sweep over the operations compares the flags
 * with those of the decoder.
 */
#include "sh4/effects.h"

#include <gtest/gtest.h>

namespace {

using sh4::decode::Op;
using sh4::effects::Effects;
using sh4::effects::effects;

TEST(Effects, WorkedRecords) {
    struct Case {
        Op op;
        uint16_t opcode;
        Effects want;
    };
    // In 0x6236, a load through r3 into r2 with post-increment, r3 is read (0x0008) and both
    // registers are written (0x000C).
    const Case cases[] = {
        {Op::MovRR, 0x6553, {0x0020, 0x0020, false, false, false, false}},
        {Op::MovBLoadDisp, 0x8453, {0x0020, 0x0001, false, false, false, false}},
        {Op::MovBStoreDisp, 0x8053, {0x0021, 0x0000, false, false, false, false}},
        {Op::Jsr, 0x4B0B, {0x0800, 0, false, false, false, true}},
        {Op::Bt, 0x8900, {}},
        {Op::Rte, 0x002B, {0xFFFF, 0, true, true, true, true}},
        {Op::Trapa, 0xC320, {0xFFFF, 0, true, true, true, false}},
        {Op::Illegal, 0x0000, {0xFFFF, 0, true, true, true, false}},
        {Op::FmovPop, 0xF129, {0x0004, 0x0004, true, false, false, false}},
        {Op::StcSgr, 0x0B3A, {0, 0x0800, false, true, false, false}},
        {Op::MovLPop, 0x6236, {0x0008, 0x000C, false, false, false, false}},
        {Op::MovBStoreR0, 0x0124, {0x0007, 0, false, false, false, false}},
        {Op::MacL, 0x012F, {0x0006, 0x0006, false, false, false, false}},
    };
    for (const Case& c : cases) {
        const Effects e = effects(c.op, c.opcode);
        EXPECT_EQ(e, c.want) << sh4::decode::op_name(c.op) << " reads " << std::hex << e.reads << " writes "
                             << e.writes;
    }
}

// Every operation flagged as a barrier also reports floating-point and
// system state, and only delayed branches carry a delay slot.
TEST(Effects, FlagsAgreeWithDecodeFlags) {
    for (unsigned k = 0; k < sh4::decode::OP_COUNT; ++k) {
        const auto op = static_cast<Op>(k);
        // Opcode 0 will do, since the masks are checked only for barriers, which report fixed
        // ones.
        const Effects e = effects(op, 0x0000);
        if (e.barrier) {
            EXPECT_TRUE(e.fpu && e.system) << sh4::decode::op_name(op);
            EXPECT_EQ(e.reads, 0xFFFF);
            EXPECT_EQ(e.writes, 0);
        }
        EXPECT_EQ(e.delayed, (sh4::decode::OP_FLAGS[k] & sh4::decode::DELAYED) != 0)
            << sh4::decode::op_name(op);
        // Checked one way only: an operation without the FPU flag may still report floating-point
        // state.
        if (sh4::decode::OP_FLAGS[k] & sh4::decode::FPU) {
            EXPECT_TRUE(e.fpu) << sh4::decode::op_name(op);
        }
    }
}

}  // namespace
