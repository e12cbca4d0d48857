// Privileged sequences as a handler or a boot loader writes them, run as
// hand-assembled programs through the callers' protocol.
#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace {

using namespace sh4::testing;
using sh4::Cpu;
using sh4::RecordingBus;
using Access = RecordingBus::Access;

// Enter user mode with RTE, take a TRAPA, and look at the cause from the handler.
TEST(Programs, RteToUserModeAndTrapBack) {
    sh4::RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.vbr = 0x8C000000;
    cpu.r[1] = 0x00000000;  // the user SR
    cpu.r[2] = 0x8C002000;  // the user entry
    cpu.r[9] = 0xFF000020;  // TRA
    bus.put_code(CODE & 0x1FFFFFFF, {0x413E /* ldc r1,ssr */, 0x424E /* ldc r2,spc */, 0x002B /* rte */,
                                     0x0009 /* nop */});
    bus.put_code(0x0C002000, {0xE005 /* mov #5,r0 */, 0xC321 /* trapa #0x21 */});
    bus.put_code(0x0C000100, {0x0842 /* stc spc,r8 */, 0x6A92 /* mov.l @r9,r10 */, 0x0B02 /* stc sr,r11 */});
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(sh4::step(cpu, bus)) << i;
    EXPECT_EQ(cpu.pc, 0x8C002000u);
    EXPECT_EQ(cpu.sr, 0u);
    ASSERT_FALSE(sh4::step(cpu, bus));
    const auto trap = sh4::step(cpu, bus);
    ASSERT_TRUE(trap);
    EXPECT_EQ(*trap, sh4::Exception::trap(0x21));
    EXPECT_EQ(cpu.pc, 0x8C000100u);
    EXPECT_EQ(cpu.ssr, 0u);
    EXPECT_EQ(cpu.r_bank[0], 5u);  // the user's r0, behind bank 1
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(sh4::step(cpu, bus)) << i;
    EXPECT_EQ(cpu.r[8], 0x8C002004u);
    EXPECT_EQ(cpu.r[10], 0x84u);
    EXPECT_EQ(cpu.r[11], 0x70000000u);
    EXPECT_EQ(cpu.instructions, 9u);
    EXPECT_EQ(cpu.exceptions, 1u);
    EXPECT_EQ(cpu.ccn_reads, 1u);
}

// Fill a store queue with ordinary stores, point QACR0 at a memory area,
// flush it with PREF, and program CCR; then read the registers back.
TEST(Programs, StoreQueueAndControlRegisters) {
    RecordingBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.r[1] = 0xE0000000;  // SQ0
    cpu.r[2] = 0x11111111;
    cpu.r[3] = 0x22222222;
    cpu.r[4] = 0x0000000C;  // QACR0: physical bits 28-26 = 3
    cpu.r[5] = 0xFF000038;  // QACR0
    cpu.r[7] = 0xFF00001C;  // CCR
    cpu.r[9] = 0xFFFFFFFF;
    bus.ram.put_code(CODE & 0x1FFFFFFF, {
                                            0x2122,  // mov.l r2,@r1
                                            0x1131,  // mov.l r3,@(4,r1)
                                            0x2542,  // mov.l r4,@r5
                                            0x0183,  // pref @r1
                                            0x6652,  // mov.l @r5,r6
                                            0x2792,  // mov.l r9,@r7
                                            0x6872,  // mov.l @r7,r8
                                        });
    for (int i = 0; i < 7; ++i) ASSERT_FALSE(sh4::step(cpu, bus)) << i;
    std::vector<Access> writes;
    for (const Access& a : bus.log)
        if (a.write) writes.push_back(a);
    ASSERT_EQ(writes.size(), 8u);
    EXPECT_EQ(writes[0], (Access{true, 4, 0x0C000000, 0x11111111}));
    EXPECT_EQ(writes[1], (Access{true, 4, 0x0C000004, 0x22222222}));
    for (unsigned i = 2; i < 8; ++i) EXPECT_EQ(writes[i], (Access{true, 4, 0x0C000000 + 4 * i, 0}));
    EXPECT_EQ(cpu.r[6], 0x0000000Cu);
    EXPECT_EQ(cpu.r[8], 0xFFFFF7F7u);
    EXPECT_EQ(cpu.p4_writes, 5u);
    EXPECT_EQ(cpu.ccn_reads, 2u);
    EXPECT_EQ(cpu.sq[0], 0x11111111u);
    EXPECT_EQ(cpu.sq[1], 0x22222222u);
}

// An interrupt handler's prologue and epilogue: save SSR and SPC on the
// stack, restore them and return with RTE.
TEST(Programs, InterruptHandlerSavesAndReturns) {
    sh4::RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.set_sr(0x00000000);  // user mode, IMASK 0
    cpu.vbr = 0x8C000000;
    cpu.pc = 0x8C003000;
    bus.put_code(0x0C000600, {0x4F33 /* stc.l ssr,@-r15 */, 0x4F43 /* stc.l spc,@-r15 */, 0x4F47 /* ldc.l @r15+,spc */,
                              0x4F37 /* ldc.l @r15+,ssr */, 0x002B /* rte */, 0x0009 /* nop */});
    const uint32_t user_r15 = DATA + 0x100;
    cpu.r[15] = user_r15;
    cpu.accept_interrupt(bus, 0x200);
    EXPECT_EQ(bus.acknowledged, std::vector<uint32_t>{0x200});
    EXPECT_EQ(cpu.sgr, user_r15);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(sh4::step(cpu, bus)) << i;
    EXPECT_EQ(cpu.pc, 0x8C003000u);
    EXPECT_EQ(cpu.sr, 0u);
    EXPECT_EQ(cpu.r[15], user_r15);
    EXPECT_EQ(bus.acknowledged.size(), 1u);
}

}  // namespace
