// The direct routines for plain steps against the interpreter's step.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "jit/codegen.h"
#include "jit/runtime.h"
#include "sh4/cpu.h"
#include "sh4/test_bus.h"

namespace {

using sh4::decode::Op;

constexpr std::uint32_t ADDRESS = 0x8C001000;

// Every operation with a direct routine, with random fields and random
// registers: the processor and the run counters end as the interpreter's
// step leaves them for the same instruction.
TEST(PlainStep, EveryRoutineDoesWhatTheInterpretersStepDoes) {
    std::mt19937 rng(27);
    unsigned routines = 0;
    for (const sh4::decode::Encoding& e : sh4::decode::ENCODINGS) {
        const sh4_jit::runtime::PlainStep plain = sh4_jit::runtime::plain_step(e.op);
        if (!plain) continue;
        ++routines;
        for (int round = 0; round < 64; ++round) {
            const auto opcode = std::uint16_t(e.match | (rng() & ~e.mask));
            ASSERT_EQ(sh4::decode::decode(opcode), e.op);
            sh4::Cpu start;
            for (auto& r : start.r) r = rng();
            for (auto& r : start.r_bank) r = rng();
            start.sr = rng() & sh4::cpu::SR_WRITABLE;
            start.gbr = rng();
            start.mach = rng();
            start.macl = rng();
            start.pr = rng();
            start.pc = rng();
            start.instructions = rng();

            sh4::Cpu want = start;
            sh4::RamBus bus;
            bus.put_code(ADDRESS & 0x1FFFFFFF, {opcode});
            const sh4::Outcome r = want.exec_one(bus, ADDRESS, false);
            ASSERT_TRUE(r && r->kind == sh4::Flow::Kind::Next) << e.name;
            want.pc = ADDRESS + 2;

            sh4::Cpu got = start;
            sh4_jit::codegen::RunContext run;
            run.cpu = &got;
            run.cycles = 1000;
            run.steps = 500;
            run.last_step = 0;
            EXPECT_EQ(plain(&run, ADDRESS, opcode), 2u) << e.name;
            EXPECT_TRUE(sh4::Cpu::same_architectural_state(got, want)) << e.name << " " << std::hex << opcode;
            EXPECT_EQ(got.cur_pc, want.cur_pc) << e.name;
            EXPECT_EQ(got.in_delay_slot, want.in_delay_slot) << e.name;
            EXPECT_EQ(got.instructions, want.instructions) << e.name;
            EXPECT_EQ(run.cycles, 1001u) << e.name;
            EXPECT_EQ(run.steps, 501u) << e.name;
            EXPECT_EQ(run.last_step, ADDRESS) << e.name;
        }
    }
    EXPECT_GT(routines, 0u);
}

// Operations that reach memory, branch, raise, trap, sleep, need privilege,
// write SR or FPSCR or use the FPU keep the generic step.
TEST(PlainStep, NoRoutineForAnythingButRegisterOperations) {
    for (Op op : {Op::MovLLoad, Op::MovBStore, Op::MovWPc, Op::MovLPc, Op::Mova, Op::Movca, Op::MacL, Op::MacW,
                  Op::AndB, Op::Tas, Op::TstB, Op::Bf, Op::BtS, Op::Bra, Op::Jsr, Op::Rts, Op::Rte, Op::Sleep,
                  Op::Trapa, Op::Pref, Op::Ocbi, Op::LdcSr, Op::LdcVbr, Op::StcSr, Op::StcSsr, Op::LdcLGbr,
                  Op::StsLMacl, Op::LdsFpscr, Op::Fadd, Op::Frchg, Op::Illegal})
        EXPECT_EQ(sh4_jit::runtime::plain_step(op), nullptr) << int(op);
}

}  // namespace
