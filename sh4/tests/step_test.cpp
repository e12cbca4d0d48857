// The instruction step: fetch, delay-slot and privilege rules, FPU refusal,
// branch results and the callers' protocol around delayed branches.
#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace {

using namespace sh4::testing;
using sh4::Cpu;
using sh4::Exception;
using sh4::ExceptionKind;
using sh4::Flow;
using sh4::Outcome;
using sh4::RamBus;
using sh4::RecordingBus;

// Plants one opcode at the physical address the fetch will use and executes just that instruction.
// A branch comes back as a Flow and a refusal as an error, so the caller can inspect the result
// before any delay slot or exception entry follows. The slot argument tells the core to treat the
// instruction as standing in a delay slot.
Outcome run_one(Cpu& cpu, RamBus& bus, uint16_t opcode, bool slot, uint32_t pc = CODE) {
    bus.write16(pc & 0x1FFFFFFF, opcode);
    return cpu.exec_one(bus, pc, slot);
}

// An odd PC fails as a read error before the fetch, so the instruction count, the current PC and
// the slot flag must all keep their old values.
TEST(Step, OddPcIsRefusedBeforeAnythingCounts) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    const Cpu before = cpu;
    const Outcome r = cpu.exec_one(bus, CODE + 1, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Exception::read_error(CODE + 1));
    EXPECT_EQ(cpu.instructions, 0u);
    EXPECT_EQ(cpu.cur_pc, before.cur_pc);
    EXPECT_EQ(cpu.in_delay_slot, before.in_delay_slot);
}

// Which refusals count the instruction and which do not.
TEST(Step, RefusalsAndCounting) {
    struct Case {
        const char* name;
        uint16_t opcode;
        bool slot;
        uint32_t sr;
        ExceptionKind kind;
        // The expected instruction count, 0 or 1. Branches and TRAPA in a slot are turned away
        // before counting, and that test comes ahead of privilege, as RTE in user mode shows: 1
        // outside a slot, 0 inside. Privilege, undefined opcode and FPU refusals are counted even
        // in a slot.
        uint64_t counted;
    };
    // Bit 30 of SR is privileged mode and bit 15 disables the FPU; 0xF0 sets the interrupt mask to
    // 15.
    const uint32_t user = 0x000000F0, priv = 0x400000F0, fd = 0x400080F0;
    const Case cases[] = {
        {"bra in a slot", 0xA000, true, priv, ExceptionKind::SlotIllegal, 0},
        {"bt in a slot", 0x8900, true, priv, ExceptionKind::SlotIllegal, 0},
        {"trapa in a slot", 0xC320, true, priv, ExceptionKind::SlotIllegal, 0},
        {"rts in a slot", 0x000B, true, priv, ExceptionKind::SlotIllegal, 0},
        {"rte in user mode", 0x002B, false, user, ExceptionKind::GeneralIllegal, 1},
        {"rte in user mode in a slot", 0x002B, true, user, ExceptionKind::SlotIllegal, 0},
        {"ldc r1,sr in user mode", 0x410E, false, user, ExceptionKind::GeneralIllegal, 1},
        {"stc sr,r1 in user mode in a slot", 0x0102, true, user, ExceptionKind::SlotIllegal, 1},
        {"undefined opcode", 0xFFFF, false, priv, ExceptionKind::GeneralIllegal, 1},
        {"undefined opcode in a slot", 0x0000, true, priv, ExceptionKind::SlotIllegal, 1},
        {"fadd with FD", 0xF120, false, fd, ExceptionKind::FpuDisabled, 1},
        {"fadd with FD in a slot", 0xF120, true, fd, ExceptionKind::SlotFpuDisabled, 1},
        {"lds r1,fpscr with FD", 0x416A, false, fd, ExceptionKind::FpuDisabled, 1},
        {"sts.l fpul,@-r1 with FD", 0x4152, false, fd, ExceptionKind::FpuDisabled, 1},
        {"frchg with FD in user mode", 0xFBFD, false, user | 0x8000, ExceptionKind::FpuDisabled, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RamBus bus;
        Cpu cpu = poisoned_cpu();
        cpu.sr = c.sr;
        Cpu before = cpu;
        // A counted refusal has already recorded whether it stood in a slot, so the snapshot takes
        // that value too. An uncounted one must leave even this flag alone.
        if (c.counted) before.in_delay_slot = c.slot;
        const Outcome r = run_one(cpu, bus, c.opcode, c.slot);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(cpu.instructions, c.counted);
        if (c.counted) {
            EXPECT_EQ(cpu.cur_pc, CODE);
            EXPECT_EQ(cpu.in_delay_slot, c.slot);
        }
        EXPECT_TRUE(Cpu::same_architectural_state(cpu, before)) << dump(cpu);
    }
}

// Every privileged operation is refused in user mode and nothing else is.
TEST(Step, PrivilegedOperationsInUserMode) {
    int refused = 0;
    // Walks all 16-bit opcodes rather than a list of instructions, so each register encoding of a
    // privileged operation is tried.
    for (uint32_t k = 0; k < 65536; ++k) {
        const uint8_t op = sh4::decode::TABLE[k];
        if (op < sh4::decode::FIRST_CONTROL || op >= sh4::decode::FIRST_FPU) continue;
        if (op <= static_cast<uint8_t>(sh4::decode::Op::Rte)) continue;  // branches are covered elsewhere
        // A new bus and Cpu for each opcode keep one instruction's side effects, such as a changed
        // SR, from reaching the next.
        RamBus bus;
        Cpu cpu = poisoned_cpu();
        cpu.set_sr(0);
        // Aligned pointers in the registers keep loads and stores through them from raising an
        // address error, which would blur the privilege result.
        for (auto& reg : cpu.r) reg = DATA;
        const Outcome r = run_one(cpu, bus, static_cast<uint16_t>(k), false);
        const bool privileged = sh4::decode::OP_FLAGS[op] & sh4::decode::PRIVILEGED;
        if (privileged) {
            ASSERT_FALSE(r) << std::hex << k;
            ASSERT_EQ(r.error().kind, ExceptionKind::GeneralIllegal) << std::hex << k;
            ++refused;
        } else if (!r) {
            // An unprivileged operation may end in an exception only if raising one is its
            // purpose, as with TRAPA.
            EXPECT_EQ(r.error().kind, ExceptionKind::Trap) << std::hex << k;
        }
    }
    // Guards against an empty pass: if the table or flags marked nothing as privileged, the loop
    // alone would succeed without testing a refusal.
    EXPECT_GT(refused, 0);
}

// LDC to SR is barred by privilege, not by its position, so in privileged mode it runs in a slot
// like any other instruction. The new value keeps bit 30 and sets T.
TEST(Step, LdcSrRunsInASlotInPrivilegedMode) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.r[1] = 0x40000001;
    const Outcome r = run_one(cpu, bus, 0x410E, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Flow::next());
    EXPECT_EQ(cpu.sr, 0x40000001u);
}

// Fetches clear the top three address bits everywhere, with no on-chip routing. A data read at
// 0x1F000000 would reach the CCN registers through the alias, but a fetch from 0x7F000000 goes to
// the bus at that physical address and leaves the CCN read count at zero.
TEST(Step, FetchUsesThePhysicalAddress) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0xA0000000, 0x00000000},
                                                   {0x8C001000, 0x0C001000},
                                                   {0xFFFFFFF0, 0x1FFFFFF0},
                                                   {0x7F000000, 0x1F000000}};
    for (auto [pc, physical] : cases) {
        RecordingBus bus;
        Cpu cpu = poisoned_cpu();
        bus.ram.write16(physical, 0x0009);
        ASSERT_TRUE(cpu.exec_one(bus, pc, false));
        ASSERT_EQ(bus.log.size(), 1u);
        EXPECT_EQ(bus.log[0], (RecordingBus::Access{false, 2, physical, 0x0009}));
        EXPECT_EQ(cpu.ccn_reads, 0u);
    }
}

TEST(Step, BranchResults) {
    struct Case {
        const char* name;
        uint16_t opcode;
        std::vector<Set> in;
        Flow flow;
        std::vector<Set> out;
    };
    const uint32_t pc = CODE;
    // Displacements are signed, doubled and added to the branch's address plus 4. In 0x8BFE the
    // byte 0xFE is -2, giving pc + 4 - 4, the branch itself; in 0xA800 the 12-bit 0x800 is -2048,
    // giving pc + 4 - 0x1000. Plain BT and BF yield an immediate branch, while the other taken
    // forms yield a delayed one. Calls set PR to pc + 4, which is past the slot.
    const Case cases[] = {
        {"bf not taken", 0x8B10, {{T, 1}}, Flow::next(), {}},
        {"bf taken back to itself", 0x8BFE, {{T, 0}}, Flow::branch(pc), {}},
        {"bt taken", 0x8910, {{T, 1}}, Flow::branch(pc + 4 + 0x20), {}},
        {"bt/s taken", 0x8D80, {{T, 1}}, Flow::delayed(pc + 4 - 0x100), {}},
        {"bt/s not taken", 0x8D80, {{T, 0}}, Flow::next(), {}},
        {"bf/s taken", 0x8F01, {{T, 0}}, Flow::delayed(pc + 6), {}},
        {"bra backwards", 0xA800, {}, Flow::delayed(pc + 4 - 0x1000), {}},
        {"bra forwards", 0xA7FF, {}, Flow::delayed(pc + 4 + 0xFFE), {}},
        {"bsr", 0xB001, {}, Flow::delayed(pc + 6), {{PR, pc + 4}}},
        {"braf", 0x0123, {{1, 0x100}}, Flow::delayed(pc + 0x104), {}},
        {"bsrf with rm = 0", 0x0103, {{1, 0}}, Flow::delayed(pc + 4), {{PR, pc + 4}}},
        {"jmp", 0x412B, {{1, 0x8C000200}}, Flow::delayed(0x8C000200), {}},
        {"jsr", 0x410B, {{1, 0x8C000200}}, Flow::delayed(0x8C000200), {{PR, pc + 4}}},
        {"rts", 0x000B, {{PR, 0x8C000400}}, Flow::delayed(0x8C000400), {}},
        {"jsr @pr register keeps target",
         0x4F0B,
         {{15, 0x8C000300}},
         Flow::delayed(0x8C000300),
         {{PR, pc + 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RamBus bus;
        Cpu cpu = poisoned_cpu();
        for (const Set& s : c.in) apply(cpu, s);
        // The expectation starts from the prepared input state, so whatever a case does not list
        // in its output must stay unchanged.
        Cpu want = cpu;
        for (const Set& s : c.out) apply(want, s);
        const Outcome r = run_one(cpu, bus, c.opcode, false);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.flow) << std::hex << r->target;
        EXPECT_TRUE(Cpu::same_architectural_state(cpu, want)) << dump(cpu);
    }
}

// The callers' protocol: a delayed branch and its slot, run by sh4::step.
TEST(Step, DelaySlotRunsBeforeTheTarget) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    bus.put_code(CODE & 0x1FFFFFFF, {0xA002 /* bra +4 */, 0xE105 /* mov #5,r1 */});
    ASSERT_FALSE(sh4::step(cpu, bus));
    // The displacement 2 gives CODE + 4 + 4. One step covers both the branch and its slot, hence
    // the count of two, and the current PC and slot flag still describe the slot afterwards.
    EXPECT_EQ(cpu.pc, CODE + 8);
    EXPECT_EQ(cpu.r[1], 5u);
    EXPECT_EQ(cpu.instructions, 2u);
    EXPECT_TRUE(cpu.in_delay_slot);
    EXPECT_EQ(cpu.cur_pc, CODE + 2);
}

// PC-relative operands in a delay slot use the slot's own address.
TEST(Step, PcRelativeOperandsInASlot) {
    sh4::RamBus bus;
    Cpu cpu = poisoned_cpu();
    // The slot is at CODE + 2. MOVA rounds that down to a multiple of 4 and adds 4 plus the scaled
    // displacement 4, giving CODE + 8, whatever the branch target is.
    bus.put_code(CODE & 0x1FFFFFFF, {0xA010 /* bra */, 0xC701 /* mova @(4,pc),r0 */});
    ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_EQ(cpu.r[0], CODE + 8);
    // The step left PC at the branch target, so a new state is needed to start the next program at
    // CODE.
    cpu = poisoned_cpu();
    bus.put_code(CODE & 0x1FFFFFFF, {0xA010 /* bra */, 0xD100 /* mov.l @(0,pc),r1 */, 0x5678, 0x1234});
    ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_EQ(cpu.r[1], 0x12345678u);
    cpu = poisoned_cpu();
    // MOV.W does not round its base: CODE + 2 + 4 reaches the fourth word, 0x8001, which is then
    // sign-extended. Using the branch's address instead would pick up the zero before it.
    bus.put_code(CODE & 0x1FFFFFFF, {0xA010 /* bra */, 0x9100 /* mov.w @(0,pc),r1 */, 0x0000, 0x8001});
    ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_EQ(cpu.r[1], 0xFFFF8001u);
}

// When BT/S falls through, the step ends after one instruction and the next one is not a slot.
// Were it treated as a slot, the BRA there would be refused as slot illegal.
TEST(Step, NotTakenBtSRunsTheNextInstructionOutsideASlot) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.set_t(false);
    bus.put_code(CODE & 0x1FFFFFFF, {0x8D04 /* bt/s */, 0xA000 /* bra: legal here */, 0x0009});
    ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_EQ(cpu.pc, CODE + 2);
    ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_EQ(cpu.pc, CODE + 6);  // bra's own slot ran at CODE + 4
}

// An exception in a slot must resume at the branch, so SPC holds CODE and not CODE + 2; returning
// to the slot alone would lose the jump. TEA receives the faulting data address, and the handler
// starts at VBR + 0x100.
TEST(Step, AddressErrorInTheSlotOfATakenBtS) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.set_t(true);
    cpu.vbr = 0x8C000000;
    cpu.r[1] = DATA + 2;
    bus.put_code(CODE & 0x1FFFFFFF, {0x8D10 /* bt/s */, 0x6212 /* mov.l @r1,r2 */});
    const auto e = sh4::step(cpu, bus);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, Exception::read_error(DATA + 2));
    EXPECT_EQ(cpu.spc, CODE);
    EXPECT_EQ(cpu.ccn.tea, DATA + 2);
    EXPECT_EQ(cpu.ccn.expevt, 0x0E0u);
    EXPECT_EQ(cpu.pc, 0x8C000100u);
}

TEST(Step, RteSlotRunsUnderTheRestoredSr) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.set_sr(0x700000F0);  // bank 1
    cpu.ssr = 0x00000001;    // user mode, T set
    cpu.spc = 0x8C002000;
    // In the slot, movt r1 sees T of the restored SR and writes bank 0's r1.
    bus.put_code(CODE & 0x1FFFFFFF, {0x002B /* rte */, 0x0129 /* movt r1 */});
    ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_EQ(cpu.pc, 0x8C002000u);
    EXPECT_EQ(cpu.sr, 0x00000001u);
    EXPECT_EQ(cpu.r[1], 1u);
    // Under the old SR, with T clear and bank 1 selected, the slot would have put 0 in this
    // register. Its unchanged value shows that the banks were swapped before the slot ran.
    EXPECT_EQ(cpu.r_bank[1], 0xBEEF0001u);  // bank 1's r1, now out of use
}

TEST(Step, RteTargetIsSpcReadBeforeSrChanges) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    // The restored SR must stay privileged, because the slot runs under it and LDC to SPC would be
    // refused in user mode.
    cpu.ssr = 0x40000000;
    cpu.spc = 0x8C003000;
    // The slot rewrites SPC; the branch still goes to the old value.
    cpu.r[2] = 0x8C004000;
    bus.put_code(CODE & 0x1FFFFFFF, {0x002B /* rte */, 0x424E /* ldc r2,spc */});
    ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_EQ(cpu.pc, 0x8C003000u);
    EXPECT_EQ(cpu.spc, 0x8C004000u);
}

// Sleeping is reported through a flag, not as an exception, and PC already points past the
// instruction, so execution can continue there on waking.
TEST(Step, SleepSetsSleeping) {
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    bus.put_code(CODE & 0x1FFFFFFF, {0x001B});
    ASSERT_FALSE(sh4::step(cpu, bus));
    EXPECT_TRUE(cpu.sleeping);
    EXPECT_EQ(cpu.pc, CODE + 2);
}

}  // namespace
