// One instruction (or branch and slot) compiled as a block of its own and run
// with a step budget of 1, against the interpreter's step from the same state.
#include "jit/tests/lockstep.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "jit/footprint.h"
#include "jit/inline.h"

namespace jit_test {
namespace {

using sh4::decode::Op;

// Float bit patterns worth meeting: zeros, denormals, normals, infinities,
// quiet and signalling NaNs, values beyond the integer range.
constexpr std::array<std::uint32_t, 16> FLOATS = {
    0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000,
    0x7FC00000, 0xFFC12345, 0x7F800001, 0xFFA00000, 0x4F32D05E /* 3.0e9 */, 0xCF32D05E, 0x00800000, 0x40490FDB,
};

// Where memory operands point.
enum class Target { Ram, RamOdd, CodePage, Device, OnChip, Unmapped, Random };

std::uint32_t target_address(Target t, std::mt19937& rng) {
    const std::uint32_t small = (rng() % 64) * 4;
    switch (t) {
        case Target::Ram: return 0x8C200000 + small;
        case Target::RamOdd: return 0x0C200001 + small + (rng() % 3);
        case Target::CodePage: return CODE_AT + 0x100 + small;
        case Target::Device: return 0xB1000000 + (rng() % 8);  // the UART
        case Target::OnChip: return 0xFFD80000 + small;        // the timer unit
        case Target::Unmapped: return 0x1A000000 + small;
        case Target::Random: return rng();
    }
    return 0;
}

struct Case {
    std::uint16_t opcode = 0;
    std::uint16_t slot = 0;
    bool has_slot = false;
    std::uint32_t sr = 0;
    std::uint32_t fpscr = 0;
};

class Lockstep : public ::testing::Test {
  protected:
    void SetUp() override {
        compiled = quiet_machine();
        interpreted = quiet_machine();
        ASSERT_TRUE(compiled->enable_jit());
        for (auto* m : {compiled.get(), interpreted.get()}) m->run_target = machine::NO_LIMIT;
    }

    // Sets the same random state consistent with the case in both machines,
    // runs one unit on each, and returns the differences ("" when none).
    std::string run(const Case& c, std::mt19937& rng, Target target, bool* ran_compiled = nullptr) {
        sh4::Cpu cpu;
        for (auto& r : cpu.r) r = target_address(target, rng);
        if (rng() % 2) cpu.r[0] = rng() % 64;
        for (auto& r : cpu.r_bank) r = rng();
        for (auto& f : cpu.fr) f = rng() % 3 ? FLOATS[rng() % FLOATS.size()] : std::uint32_t(rng());
        cpu.sr = (c.sr & sh4::cpu::SR_WRITABLE) | 0xF0 | (rng() & 0x303);  // IMASK 15, random M, Q, S, T
        cpu.fpscr = c.fpscr;
        cpu.gbr = target_address(target, rng);
        cpu.vbr = 0x8C300000;
        cpu.pr = 0x8C001800 + (rng() % 32) * 2;
        cpu.fpul = rng() % 2 ? FLOATS[rng() % FLOATS.size()] : std::uint32_t(rng());
        cpu.mach = rng();
        cpu.macl = rng();
        cpu.ssr = rng();
        cpu.spc = rng();
        cpu.pc = CODE_AT;
        for (auto* m : {compiled.get(), interpreted.get()}) {
            poke16(*m, CODE_AT, c.opcode);
            poke16(*m, CODE_AT + 2, c.has_slot ? c.slot : 0x0009);
            m->cpu = cpu;
        }
        interpreted->cycles = compiled->cycles;
        interpreted->instructions = compiled->instructions;

        sh4_jit::Jit& jit = *compiled->jit;
        jit.invalidate_all();
        compiled->board.written_code_pages.clear();
        const sh4_jit::Key key = sh4_jit::key_of(cpu.sr, cpu.fpscr);
        sh4_jit::StepInfo step{CODE_AT, c.opcode, c.has_slot ? c.slot : std::uint16_t(0), c.has_slot};
        const auto region = sh4_jit::Region::single(CODE_AT, key, {step});
        const std::optional<std::uint32_t> id = jit.define(compiled->board, region, false);
        if (!id) return " (not compiled)";
        const std::uint64_t runs = jit.block_runs;
        compiled->unit(1);
        interpreted->step_inner();
        if (ran_compiled) *ran_compiled = jit.block_runs == runs + 1;
        return machine_differences(*compiled, *interpreted, false);
    }

    std::string listing(const Case& c) {
        std::string s = kwo::strfmt("%04x %s", c.opcode, sh4::disasm::disassemble(c.opcode, CODE_AT).c_str());
        if (c.has_slot)
            s += kwo::strfmt(" ; %04x %s", c.slot, sh4::disasm::disassemble(c.slot, CODE_AT + 2).c_str());
        return s + kwo::strfmt(" sr %08x fpscr %08x", c.sr, c.fpscr);
    }

    std::unique_ptr<machine::Machine> compiled, interpreted;
};

std::vector<std::vector<std::uint16_t>> opcodes_by_op() {
    std::vector<std::vector<std::uint16_t>> by(sh4::decode::OP_COUNT);
    for (std::uint32_t op = 0; op < 0x10000; ++op) by[sh4::decode::TABLE[op]].push_back(std::uint16_t(op));
    return by;
}

// The mode of key bits: FPSCR.PR, SZ, FR, SR.FD, RB, MD, FPSCR.DN.
Case with_key(std::uint8_t k) {
    Case c;
    c.fpscr = (std::uint32_t(k & 7) << 19) | (k & 0x40 ? sh4::cpu::FPSCR_DN : 0);
    c.sr = (k & 0x08 ? sh4::cpu::SR_FD : 0) | (std::uint32_t(k >> 4 & 3) << 29);
    return c;
}

constexpr std::array<std::uint16_t, 6> SLOTS = {
    0x0009,  // nop
    0x6142,  // mov.l @r4,r1
    0x2152,  // mov.l r5,@r1
    0x6053,  // mov r5,r0
    0x7101,  // add #1,r1
    0x4F22,  // sts.l pr,@-r15
};

TEST_F(Lockstep, EveryOperationInEveryModeMatchesTheInterpreter) {
    const auto by = opcodes_by_op();
    std::mt19937 rng(2718);
    int failures = 0;
    std::uint64_t compiled_runs = 0, cases = 0;
    for (std::size_t op = 0; op < sh4::decode::OP_COUNT; ++op) {
        if (by[op].empty()) continue;
        for (unsigned k = 0; k < 128; ++k) {
            Case c = with_key(std::uint8_t(k));
            c.opcode = by[op][rng() % by[op].size()];
            c.has_slot = sh4_jit::discover::is_delayed(Op(op));
            c.slot = SLOTS[rng() % SLOTS.size()];
            const Target target = Target(rng() % 7);
            bool ran = false;
            const std::string diff = run(c, rng, target, &ran);
            ++cases;
            compiled_runs += ran;
            if (!diff.empty() && failures++ < 20) ADD_FAILURE() << listing(c) << ":" << diff;
        }
    }
    EXPECT_EQ(failures, 0);
    // Almost every case enters the compiled block (a pending device event may
    // send a few to the interpreter).
    EXPECT_GT(compiled_runs, cases * 9 / 10);
    EXPECT_EQ(machine_differences(*compiled, *interpreted, true), "");
}

}  // namespace
}  // namespace jit_test
