// Exception entry, interrupt entry and register banks, driven by small
// hand-assembled programs.
#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace {

using namespace sh4::testing;
using sh4::Cpu;
using sh4::Exception;
using sh4::ExceptionKind;
using sh4::RamBus;

// Runs one trapa from a full step, so fetch, decode and exception entry are all covered. The PC is
// 0x8C001000 while the opcode is placed at 0x0C001000, because the fetch drops the top three
// address bits.
TEST(Exceptions, TrapaEntry) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.vbr = 0x8C000000;
    cpu.pc = 0x8C001000;
    bus.put_code(0x0C001000, {0xC320});  // trapa #0x20
    const auto e = sh4::step(cpu, bus);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, Exception::trap(0x20));
    // TRA holds the trap number times four: 0x20 * 4 = 0x80.
    EXPECT_EQ(cpu.ccn.tra, 0x80u);
    EXPECT_EQ(cpu.ccn.expevt, 0x160u);
    // A trap resumes after itself, so SPC is the trapa address plus 2. The faults tested below
    // save the address to run again instead.
    EXPECT_EQ(cpu.spc, 0x8C001002u);
    EXPECT_EQ(cpu.pc, 0x8C000100u);
    EXPECT_EQ(cpu.exceptions, 1u);
    // The trapa counts as an executed instruction as well as an exception.
    EXPECT_EQ(cpu.instructions, 1u);
}

// One step runs both the branch and its slot. The slot holds a long store to DATA + 2, which is
// not a multiple of 4, so the step reports a write error. SPC must name the branch and not the
// slot, since resuming at the slot alone would lose the jump.
TEST(Exceptions, MisalignedLoadInTheSlotOfBra) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.vbr = 0x8C000000;
    // The stored value and the address differ, so TEA shows that the fault took its address from
    // r3 and not from r1.
    cpu.r[1] = DATA + 1;
    cpu.r[3] = DATA + 2;
    bus.put_code(CODE & 0x1FFFFFFF, {0xA010 /* bra */, 0x2312 /* mov.l r1,@r3 */});
    const auto e = sh4::step(cpu, bus);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, Exception::write_error(DATA + 2));
    EXPECT_EQ(cpu.ccn.expevt, 0x100u);
    EXPECT_EQ(cpu.ccn.tea, DATA + 2);
    EXPECT_EQ(cpu.spc, CODE);
    EXPECT_EQ(cpu.pc, 0x8C000100u);
}

// Every exception kind: its code, SPC, what is written and the bank switch.
TEST(Exceptions, RaiseByKind) {
    // One row per raise call, with the EXPEVT code and the SPC it must leave behind.
    struct Case {
        Exception e;
        // When set, raise also gets the address of the branch that owns the slot, and SPC must be
        // that address.
        bool slot;
        uint32_t expevt;
        uint32_t spc;
    };
    // The branch sits one 16-bit instruction before its slot, hence pc - 2.
    const uint32_t pc = 0x8C001234, branch = 0x8C001232;
    const Case cases[] = {
        {Exception::trap(0xFF), false, 0x160, pc + 2},
        {{ExceptionKind::GeneralIllegal, 0}, false, 0x180, pc},
        {{ExceptionKind::SlotIllegal, 0}, true, 0x1A0, branch},
        {{ExceptionKind::FpuDisabled, 0}, false, 0x800, pc},
        {{ExceptionKind::SlotFpuDisabled, 0}, true, 0x820, branch},
        {Exception::read_error(0x1235), false, 0x0E0, pc},
        {Exception::write_error(0x1237), true, 0x100, branch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.e.kind));
        Cpu cpu = poisoned_cpu();
        cpu.set_sr(0x000083F3 | 0x0C00);  // user mode, FD, M, Q, IMASK, S, T and two stray bits
        cpu.vbr = 0x80000000;
        // The snapshots follow set_sr because that call can itself exchange the banks and drops
        // the stray bits. Taken earlier, they would not describe the state that raise sees.
        const auto r = cpu.r;
        const auto bank = cpu.r_bank;
        const uint32_t sr = cpu.sr;
        // Marker values in TEA and TRA, so that a kind which writes a register it does not own is
        // noticed at the end of the loop.
        cpu.ccn.tea = 0x5A5A5A5A;
        cpu.ccn.tra = 0xA5A5A5A5;
        cpu.raise(c.e, pc, c.slot, c.slot ? branch : 0);
        EXPECT_EQ(cpu.ccn.expevt, c.expevt);
        EXPECT_EQ(cpu.spc, c.spc);
        EXPECT_EQ(cpu.ssr, sr);
        // SGR receives the stack pointer of the interrupted code; r15 is not banked, so the
        // handler still sees the same value there.
        EXPECT_EQ(cpu.sgr, r[15]);
        // Entry sets MD, RB and BL and keeps the rest: 0x83F3 becomes 0x700083F3, with FD, M, Q,
        // IMASK, S and T as they were.
        EXPECT_EQ(cpu.sr, (sr & 0x83F3) | 0x70000000);
        EXPECT_EQ(cpu.pc, 0x80000100u);
        EXPECT_EQ(cpu.exceptions, 1u);
        // The CPU was in user mode, thus on bank 0, so entry has to exchange all eight pairs.
        for (unsigned i = 0; i < 8; ++i) {
            EXPECT_EQ(cpu.r[i], bank[i]);
            EXPECT_EQ(cpu.r_bank[i], r[i]);
        }
        const bool address =
            c.e.kind == ExceptionKind::ReadAddressError || c.e.kind == ExceptionKind::WriteAddressError;
        // The two address errors alone write TEA, with the payload as the address; the other kinds
        // must leave the marker.
        EXPECT_EQ(cpu.ccn.tea, address ? c.e.payload : 0x5A5A5A5Au);
        // For the trap row 0xFF * 4 = 0x3FC; every other row must keep the marker.
        EXPECT_EQ(cpu.ccn.tra, c.e.kind == ExceptionKind::Trap ? 0x3FCu : 0xA5A5A5A5u);
    }
}

// The same entry as above, but reached through the decoder with an opcode that has no operation.
TEST(Exceptions, UndefinedOpcodeInUserMode) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.set_sr(0x000000F1);
    const auto user_regs = cpu.r;
    const auto bank1 = cpu.r_bank;
    bus.put_code(CODE & 0x1FFFFFFF, {0xFFFF});
    const auto e = sh4::step(cpu, bus);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ExceptionKind::GeneralIllegal);
    EXPECT_EQ(cpu.ssr, 0x000000F1u);
    EXPECT_EQ(cpu.sr, 0x700000F1u);
    // An illegal instruction did not complete, so SPC is its own address and not the next one.
    EXPECT_EQ(cpu.spc, CODE);
    EXPECT_EQ(cpu.ccn.expevt, 0x180u);
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(cpu.r[i], bank1[i]);
        EXPECT_EQ(cpu.r_bank[i], user_regs[i]);
    }
}

TEST(Exceptions, AlreadyOnBankOneDoesNotSwap) {
    Cpu cpu = poisoned_cpu();
    // MD and RB are both set here, so bank 1 is already in use. A second exchange would hand the
    // handler the registers of bank 0.
    cpu.set_sr(0x700000F0);
    const auto r = cpu.r;
    cpu.raise({ExceptionKind::GeneralIllegal, 0}, CODE, false, 0);
    EXPECT_EQ(cpu.r, r);
    EXPECT_EQ(cpu.ssr, 0x700000F0u);
    EXPECT_EQ(cpu.sr, 0x700000F0u);
}

// Both entries switch to bank 1 unless it is already the bank in use; RB
// without MD is bank 0.
TEST(Exceptions, EntrySwapsUnlessOnBankOne) {
    const std::pair<uint32_t, bool> cases[] = {
        {0x00000000, true}, {0x20000000, true}, {0x40000000, true}, {0x60000000, false}};
    for (auto [sr, swaps] : cases) {
        for (bool interrupt : {false, true}) {
            RamBus bus;
            Cpu cpu = poisoned_cpu();
            // SR is assigned directly, so the poisoned registers stay where they are and only the
            // entry under test can move them.
            cpu.sr = sr;
            const auto r = cpu.r;
            const auto bank = cpu.r_bank;
            if (interrupt)
                cpu.accept_interrupt(bus, 0x400);
            else
                cpu.raise({ExceptionKind::GeneralIllegal, 0}, CODE, false, 0);
            for (unsigned i = 0; i < 8; ++i) {
                EXPECT_EQ(cpu.r[i], swaps ? bank[i] : r[i]) << std::hex << sr << " " << interrupt;
                EXPECT_EQ(cpu.r_bank[i], swaps ? r[i] : bank[i]);
            }
            // The starting values hold no bits besides MD and RB, so all four end with exactly MD,
            // RB and BL.
            EXPECT_EQ(cpu.sr, 0x70000000u);
        }
    }
}

TEST(Exceptions, FpuDisabledKeepsFd) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.set_sr(0x00008000);
    bus.put_code(CODE & 0x1FFFFFFF, {0xF120});  // fadd
    const auto e = sh4::step(cpu, bus);
    ASSERT_TRUE(e);
    EXPECT_EQ(cpu.ccn.expevt, 0x800u);
    // FD survives the entry, so FPU operations in the handler are refused as well until it clears
    // the bit.
    EXPECT_TRUE(cpu.sr & sh4::cpu::SR_FD);
}

TEST(Exceptions, SleepThenInterrupt) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.vbr = 0x8C000000;
    cpu.set_sr(0x00000080);                     // user mode, IMASK 8, BL clear
    bus.put_code(CODE & 0x1FFFFFFF, {0x001B});  // sleep, only legal privileged
    ASSERT_TRUE(sh4::step(cpu, bus));           // refused in user mode
    // The refused sleep has already entered the exception and changed the CPU, so the second half
    // starts from a new one. The bus is kept and still holds the opcode.
    cpu = poisoned_cpu();
    cpu.vbr = 0x8C000000;
    cpu.set_sr(0x40000080);
    ASSERT_FALSE(sh4::step(cpu, bus));
    ASSERT_TRUE(cpu.sleeping);
    const uint32_t sr = cpu.sr;
    const auto r = cpu.r;
    cpu.accept_interrupt(bus, 0x320);
    EXPECT_FALSE(cpu.sleeping);
    // SPC is past the sleep, so returning from the handler does not put the CPU to sleep again.
    EXPECT_EQ(cpu.spc, CODE + 2);
    EXPECT_EQ(cpu.ssr, sr);
    EXPECT_EQ(cpu.sgr, r[15]);
    EXPECT_EQ(cpu.ccn.intevt, 0x320u);
    // Interrupts enter at VBR + 0x600, exceptions at VBR + 0x100.
    EXPECT_EQ(cpu.pc, 0x8C000600u);
    EXPECT_EQ(cpu.sr, (sr & 0x83F3) | 0x70000000);
    // The counter covers exceptions only; an accepted interrupt leaves it alone.
    EXPECT_EQ(cpu.exceptions, 0u);
    EXPECT_EQ(bus.acknowledged, std::vector<uint32_t>{0x320});
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(cpu.r_bank[i], r[i]);
}

// A bus that checks the state is already switched when it hears the acknowledgement.
struct AckCheckingBus : RamBus {
    // Borrowed, not owned. It must be set before an interrupt is accepted, because the handler
    // below dereferences it without a check.
    const Cpu* cpu = nullptr;
    int acks = 0;
    // Takes the place of the RamBus version and does not add to its acknowledged list; it counts
    // the call and checks the CPU in the middle of accept_interrupt.
    void acknowledge_interrupt(uint32_t code) {
        ++acks;
        EXPECT_EQ(cpu->pc, cpu->vbr + 0x600);
        EXPECT_EQ(cpu->ccn.intevt, code);
        EXPECT_TRUE(cpu->sr & sh4::cpu::SR_BL);
    }
};
static_assert(sh4::Bus<AckCheckingBus>);

TEST(Exceptions, OneAcknowledgeAfterTheSwitch) {
    AckCheckingBus bus;
    Cpu cpu = poisoned_cpu();
    bus.cpu = &cpu;
    cpu.vbr = 0x80000000;
    // Here 0x600 is the event code and merely equals the vector offset; the PC checked by the bus
    // is 0x80000600.
    cpu.accept_interrupt(bus, 0x600);
    EXPECT_EQ(bus.acks, 1);
}

// Bank rules of set_sr.
TEST(Banks, SetSr) {
    struct Case {
        uint32_t from;
        uint32_t value;
        bool swaps;
        // The SR value after set_sr has dropped the bits that cannot be written: 0xFFFFFFFF is
        // stored as 0x700083F3.
        uint32_t stored;
    };
    const Case cases[] = {
        {0x700000F0, 0x40000000, true, 0x40000000},   // bank 1 to bank 0
        {0x40000000, 0x40000000, false, 0x40000000},  // same bank again
        {0x70000000, 0x20000000, true, 0x20000000},   // leaving privileged mode with RB set
        {0x20000000, 0x60000000, true, 0x60000000},   // and back
        {0x00000000, 0x20000000, false, 0x20000000},  // RB without MD is bank 0
        {0x40000000, 0xFFFFFFFF, true, 0x700083F3},   // only writable bits stay
    };
    for (const Case& c : cases) {
        Cpu cpu = poisoned_cpu();
        // The starting SR bypasses set_sr, so the register arrays keep their poison and the one
        // call below accounts for any exchange.
        cpu.sr = c.from;
        const auto r = cpu.r;
        const auto bank = cpu.r_bank;
        cpu.set_sr(c.value);
        EXPECT_EQ(cpu.sr, c.stored);
        for (unsigned i = 0; i < 8; ++i) {
            EXPECT_EQ(cpu.r[i], c.swaps ? bank[i] : r[i]) << std::hex << c.from << " " << c.value;
            EXPECT_EQ(cpu.r_bank[i], c.swaps ? r[i] : bank[i]);
        }
        // Only r0 to r7 are banked; r8 to r15 must stay put on every change.
        for (unsigned i = 8; i < 16; ++i) EXPECT_EQ(cpu.r[i], r[i]);
    }
}

// A new CPU starts on bank 1, so the first call exchanges the banks and shows the 2. The second
// call selects the bank already in use and must not exchange them back.
TEST(Banks, PowerOnSetSrTwice) {
    Cpu cpu;
    cpu.r[0] = 1;
    cpu.r_bank[0] = 2;
    cpu.set_sr(0x40000000);
    EXPECT_EQ(cpu.r[0], 2u);
    cpu.set_sr(0x40000000);
    EXPECT_EQ(cpu.r[0], 2u);
}

// The load replaces the register bank it is addressed through. The increment belongs to the r0 of
// bank 1, so it has to happen before SR is written; afterwards that r0 is found in r_bank[0] as
// DATA + 4, while r[0] shows the untouched r0 of bank 0.
TEST(Banks, LdcLSrIncrementsBeforeTheSwap) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.set_sr(0x700000F0);  // bank 1
    cpu.r[0] = DATA;
    put_word(bus, DATA, 0x400000F0);  // RB = 0
    const uint32_t bank0_r0 = cpu.r_bank[0];
    bus.put_code(CODE & 0x1FFFFFFF, {0x4007});  // ldc.l @r0+,sr
    ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_EQ(cpu.sr, 0x400000F0u);
    EXPECT_EQ(cpu.r[0], bank0_r0);
    EXPECT_EQ(cpu.r_bank[0], DATA + 4);
}

TEST(Banks, LdcAndStcOfTheOtherBank) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.r[2] = 0x12345678;
    cpu.r[15] = DATA + 0x10;
    bus.put_code(CODE & 0x1FFFFFFF, {
                                        0x42BE,  // ldc r2,r3_bank
                                        0x03B2,  // stc r3_bank,r3
                                        0x4FB3,  // stc.l r3_bank,@-r15
                                        0x4FD7,  // ldc.l @r15+,r5_bank
                                    });
    // The value travels from r2 to r3_bank, then to r3, then to the stack at DATA + 0xC and at
    // last into r5_bank. The push and the pop cancel, so r15 ends where it began.
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_EQ(cpu.r_bank[3], 0x12345678u);
    EXPECT_EQ(cpu.r[3], 0x12345678u);
    EXPECT_EQ(word_at(bus, DATA + 0xC), 0x12345678u);
    EXPECT_EQ(cpu.r_bank[5], 0x12345678u);
    EXPECT_EQ(cpu.r[15], DATA + 0x10);
}

// System registers round trip through the stack, as a handler saves them.
TEST(Banks, SystemRegisterSaveAndRestore) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.r[15] = DATA + 0x40;
    cpu.ssr = 0x11;
    cpu.spc = 0x22;
    cpu.sgr = 0x33;
    cpu.dbr = 0x44;
    cpu.gbr = 0x55;
    cpu.vbr = 0x66;
    cpu.mach = 0x77;
    cpu.macl = 0x88;
    cpu.pr = 0x99;
    bus.put_code(CODE & 0x1FFFFFFF,
                 {
                     0x4F33, 0x4F43, 0x4F32, 0x4FF2, 0x4F13, 0x4F23, 0x4F02, 0x4F12, 0x4F22,  // pushes
                     0x4F26, 0x4F16, 0x4F06, 0x4F27, 0x4F17, 0x4FF6, 0x4F47, 0x4F37,          // pops
                 });
    for (int i = 0; i < 9; ++i) ASSERT_FALSE(sh4::step(cpu, bus));
    // Nine pushes of 4 bytes each take 36 bytes. The first lands at DATA + 0x3C and the third,
    // sgr, at DATA + 0x34.
    EXPECT_EQ(cpu.r[15], DATA + 0x40 - 36);
    EXPECT_EQ(word_at(bus, DATA + 0x40 - 4), 0x11u);
    EXPECT_EQ(word_at(bus, DATA + 0x40 - 12), 0x33u);  // sgr
    // Cleared so that the values checked below can only have come from the stack.
    cpu.ssr = cpu.spc = cpu.dbr = cpu.gbr = cpu.vbr = cpu.mach = cpu.macl = cpu.pr = 0;
    // Eight pops follow nine pushes, as none of them targets sgr. From there on the values shift
    // by one: spc takes the 0x33 of sgr, ssr takes the 0x22 of spc, and the first word pushed
    // stays in memory.
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_EQ(cpu.r[15], DATA + 0x40 - 4);  // sgr's slot is left on the stack
    EXPECT_EQ(cpu.pr, 0x99u);
    EXPECT_EQ(cpu.macl, 0x88u);
    EXPECT_EQ(cpu.mach, 0x77u);
    EXPECT_EQ(cpu.vbr, 0x66u);
    EXPECT_EQ(cpu.gbr, 0x55u);
    EXPECT_EQ(cpu.dbr, 0x44u);
    EXPECT_EQ(cpu.spc, 0x33u);  // popped from sgr's slot
    EXPECT_EQ(cpu.ssr, 0x22u);
}

}  // namespace
