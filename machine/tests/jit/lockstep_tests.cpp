// One instruction (or branch and slot) compiled as a block of its own and run
// with a step budget of 1, against the interpreter's step from the same state.
#include "machine/tests/jit/lockstep.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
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
    std::uint32_t code_at = CODE_AT;
    std::function<void(sh4::Cpu&)> setup;  // after the random state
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
        cpu.pc = c.code_at;
        if (c.setup) c.setup(cpu);
        for (auto* m : {compiled.get(), interpreted.get()}) {
            poke16(*m, c.code_at, c.opcode);
            poke16(*m, c.code_at + 2, c.has_slot ? c.slot : 0x0009);
            m->cpu = cpu;
        }
        interpreted->cycles = compiled->cycles;
        interpreted->instructions = compiled->instructions;

        sh4_jit::Jit& jit = *compiled->jit;
        jit.invalidate_all();
        compiled->board.written_code_pages.clear();
        const sh4_jit::Key key = sh4_jit::key_of(cpu.sr, cpu.fpscr);
        sh4_jit::StepInfo step{c.code_at, c.opcode, c.has_slot ? c.slot : std::uint16_t(0), c.has_slot};
        const auto region = sh4_jit::Region::single(c.code_at, key, {step});
        const std::optional<std::uint32_t> id = jit.define(compiled->board, region, false);
        if (!id) return " (not compiled)";
        const std::uint64_t runs = jit.block_runs;
        compiled->unit(1);
        interpreted->step_inner();
        if (ran_compiled) *ran_compiled = jit.block_runs == runs + 1;
        return machine_differences(*compiled, *interpreted, false);
    }

    std::string listing(const Case& c) {
        std::string s = kwo::strfmt("%04x %s", c.opcode, sh4::disasm::disassemble(c.opcode, c.code_at).c_str());
        if (c.has_slot)
            s += kwo::strfmt(" ; %04x %s", c.slot, sh4::disasm::disassemble(c.slot, c.code_at + 2).c_str());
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

// The edge cases of the inline effects and the lowering, each run against
// the interpreter and checked for the value the architecture gives.
struct Edge {
    const char* name;
    Case c;
    std::function<void(const machine::Machine&)> check;  // on the compiled machine
};

constexpr std::uint32_t FPSCR_SINGLE = 0x00000000;  // PR = 0, DN = 0
constexpr std::uint32_t FPSCR_DN = sh4::cpu::FPSCR_DN;
constexpr std::uint32_t SR_MD = sh4::cpu::SR_MD;

Case op_case(std::uint16_t opcode, std::function<void(sh4::Cpu&)> setup, std::uint32_t fpscr = FPSCR_SINGLE,
             std::uint32_t sr = SR_MD) {
    Case c;
    c.opcode = opcode;
    c.fpscr = fpscr;
    c.sr = sr;
    c.setup = std::move(setup);
    return c;
}

Case branch_case(std::uint16_t opcode, std::uint16_t slot, std::function<void(sh4::Cpu&)> setup) {
    Case c = op_case(opcode, std::move(setup));
    c.slot = slot;
    c.has_slot = true;
    return c;
}

std::vector<Edge> edges() {
    using Cpu = sh4::Cpu;
    const auto r = [](unsigned n, std::uint32_t v) { return [=](const machine::Machine& m) {
        EXPECT_EQ(m.cpu.r[n], v) << "r" << n;
    }; };
    const auto t_is = [](bool t) { return [=](const machine::Machine& m) { EXPECT_EQ(m.cpu.sr & 1, t); }; };
    const auto fpul = [](std::uint32_t v) { return [=](const machine::Machine& m) { EXPECT_EQ(m.cpu.fpul, v); }; };
    const auto fr = [](unsigned i, std::uint32_t v) { return [=](const machine::Machine& m) {
        EXPECT_EQ(m.cpu.fr[i], v) << "fr" << i;
    }; };
    const auto none = [](const machine::Machine&) {};
    std::vector<Edge> e;
    // shad r1,r2 / shld r1,r2 (0x421C / 0x421D)
    e.push_back({"shad by -32 fills with the sign", op_case(0x421C, [](Cpu& c) { c.r[1] = 0xFFFFFFE0; c.r[2] = 0x80001234; }), r(2, 0xFFFFFFFF)});
    e.push_back({"shld by -32 gives 0", op_case(0x421D, [](Cpu& c) { c.r[1] = 0xFFFFFFE0; c.r[2] = 0x80001234; }), r(2, 0)});
    e.push_back({"shad by 31 shifts left", op_case(0x421C, [](Cpu& c) { c.r[1] = 31; c.r[2] = 3; }), r(2, 0x80000000)});
    e.push_back({"shld by 31 shifts left", op_case(0x421D, [](Cpu& c) { c.r[1] = 31; c.r[2] = 3; }), r(2, 0x80000000)});
    // dt r3 (0x4310)
    e.push_back({"dt on 1", op_case(0x4310, [](Cpu& c) { c.r[3] = 1; }), t_is(true)});
    e.push_back({"dt on 0", op_case(0x4310, [](Cpu& c) { c.r[3] = 0; }), r(3, 0xFFFFFFFF)});
    // addc r3,r5 (0x353E), cmp/hs r3,r5 (0x3532), dmulu.l r3,r5 (0x3535)
    e.push_back({"addc with T in carries out", op_case(0x353E, [](Cpu& c) { c.r[5] = 0xFFFFFFFF; c.r[3] = 0; c.sr |= 1; }), r(5, 0)});
    e.push_back({"addc without carry clears T", op_case(0x353E, [](Cpu& c) { c.r[5] = 0x7FFFFFFF; c.r[3] = 0x80000000; c.sr &= ~1u; }), t_is(false)});
    e.push_back({"cmp/hs on equal values", op_case(0x3532, [](Cpu& c) { c.r[5] = 0x80000000; c.r[3] = 0x80000000; c.sr &= ~1u; }), t_is(true)});
    e.push_back({"cmp/hs is unsigned", op_case(0x3532, [](Cpu& c) { c.r[5] = 1; c.r[3] = 0xFFFFFFFF; c.sr |= 1; }), t_is(false)});
    e.push_back({"dmulu.l of the largest factors", op_case(0x3535, [](Cpu& c) { c.r[5] = 0xFFFFFFFF; c.r[3] = 0xFFFFFFFF; }), [](const machine::Machine& m) { EXPECT_EQ(m.cpu.mach, 0xFFFFFFFEu); EXPECT_EQ(m.cpu.macl, 1u); }});
    // ftrc fr2,fpul (0xF23D)
    e.push_back({"ftrc of NaN", op_case(0xF23D, [](Cpu& c) { c.fr[2] = 0x7FC00000; }), fpul(0x80000000)});
    e.push_back({"ftrc of 3.0e9", op_case(0xF23D, [](Cpu& c) { c.fr[2] = 0x4F32D05E; }), fpul(0x7FFFFFFF)});
    e.push_back({"ftrc of -3.0e9", op_case(0xF23D, [](Cpu& c) { c.fr[2] = 0xCF32D05E; }), fpul(0x80000000)});
    // fmac fr0,fr1,fr2 (0xF21E)
    e.push_back({"fmac with two NaNs keeps FR0's", op_case(0xF21E, [](Cpu& c) { c.fr[0] = 0x7F800123; c.fr[1] = 0x7FC00456; c.fr[2] = 0; }), fr(2, 0x7FC00123)});
    e.push_back({"fmac of inf x 0 plus a NaN gives the NaN", op_case(0xF21E, [](Cpu& c) { c.fr[0] = 0x7F800000; c.fr[1] = 0; c.fr[2] = 0x7F800777; }), fr(2, 0x7FC00777)});
    // fadd fr1,fr2 (0xF210) and friends
    // Under DN the denormal becomes -0, and -0 + +0 is +0 when rounding to nearest.
    e.push_back({"fadd of a denormal and 0 under DN", op_case(0xF210, [](Cpu& c) { c.fr[2] = 0x80000005; c.fr[1] = 0; }, FPSCR_DN), fr(2, 0)});
    e.push_back({"fadd of a denormal and -0 under DN", op_case(0xF210, [](Cpu& c) { c.fr[2] = 0x80000005; c.fr[1] = 0x80000000; }, FPSCR_DN), fr(2, 0x80000000)});
    e.push_back({"fadd of a denormal and 0 without DN", op_case(0xF210, [](Cpu& c) { c.fr[2] = 0x80000005; c.fr[1] = 0; }), fr(2, 0x80000005)});
    for (std::uint16_t op : {std::uint16_t(0xF210), std::uint16_t(0xF211), std::uint16_t(0xF212), std::uint16_t(0xF213)}) {
        e.push_back({"quiet NaN on the left", op_case(op, [](Cpu& c) { c.fr[2] = 0x7FC00011; c.fr[1] = 0x3F800000; }), fr(2, 0x7FC00011)});
        e.push_back({"signalling NaN on the right", op_case(op, [](Cpu& c) { c.fr[2] = 0x3F800000; c.fr[1] = 0xFF800022; }), fr(2, 0xFFC00022)});
        e.push_back({"two NaNs pick the destination's", op_case(op, [](Cpu& c) { c.fr[2] = 0x7F800033; c.fr[1] = 0x7FC00044; }), fr(2, 0x7FC00033)});
    }
    // mov.l @r4+,r4 (0x6446): no increment
    e.push_back({"mov.l @rm+ with n = m", op_case(0x6446, [](Cpu& c) { c.r[4] = 0x8C200000; }), none});
    // jsr @r2 with sts pr,r5 in the slot (0x420B ; 0x052A)
    e.push_back({"jsr with an sts pr slot", branch_case(0x420B, 0x052A, [](Cpu& c) { c.r[2] = 0x8C005000; }), r(5, CODE_AT + 4)});
    // fmov dr3... with SZ = 1: fmov xd1,dr2 (0xF21C with odd m = 1)
    e.push_back({"fmov with SZ = 1 from an odd field", op_case(0xF21C, [](Cpu& c) { c.fr[16] = 0x11111111; c.fr[17] = 0x22222222; }, sh4::cpu::FPSCR_SZ), fr(2, 0x11111111)});
    // mov.l @(4,pc),r1 at 4k + 2 (0xD101)
    {
        Case c = op_case(0xD101, nullptr);
        c.code_at = CODE_AT + 0x42;
        e.push_back({"mov.l @(disp,pc) at 4k + 2", c, none});
    }
    // mov.b r1,@r2 (0x2210) to a code page and to a plain page
    e.push_back({"byte store to a code page", op_case(0x2210, [](Cpu& c) { c.r[2] = CODE_AT + 0x81; c.r[1] = 0x5A; }), [](const machine::Machine& m) { EXPECT_EQ(m.jit->exits_code, 1u); }});
    e.push_back({"byte store to a plain page", op_case(0x2210, [](Cpu& c) { c.r[2] = 0x8C200081; c.r[1] = 0x5A; }), [](const machine::Machine& m) { EXPECT_EQ(m.board.sdram.data()[0x200081], 0x5A); }});
    // mov.w @r2,r1 (0x6121) at an odd address
    e.push_back({"word load at an odd address", op_case(0x6121, [](Cpu& c) { c.r[2] = 0x8C200001; }), [](const machine::Machine& m) { EXPECT_EQ(m.jit->exits_exception, 1u); }});
    // bra with mov.l r1,@r2 to an odd address in the slot
    e.push_back({"a slot raising an address error", branch_case(0xA010, 0x2212, [](Cpu& c) { c.r[2] = 0x8C200002; }), [](const machine::Machine& m) { EXPECT_EQ(m.cpu.spc, CODE_AT); }});
    // bt/s with a load in the slot, taken and not
    e.push_back({"bt/s taken with a memory slot", branch_case(0x8D10, 0x6122, [](Cpu& c) { c.sr |= 1; c.r[2] = 0x8C200010; }), [](const machine::Machine& m) { EXPECT_EQ(m.cpu.pc, CODE_AT + 4 + 0x20); }});
    e.push_back({"bt/s not taken with a memory slot", branch_case(0x8D10, 0x6122, [](Cpu& c) { c.sr &= ~1u; c.r[2] = 0x8C200010; }), [](const machine::Machine& m) { EXPECT_EQ(m.cpu.pc, CODE_AT + 2); }});
    return e;
}

TEST_F(Lockstep, EdgeCasesMatchTheInterpreter) {
    std::mt19937 rng(31415);
    for (const Edge& e : edges()) {
        SCOPED_TRACE(e.name);
        const std::uint64_t code = compiled->jit->exits_code, exc = compiled->jit->exits_exception;
        compiled->jit->exits_code = compiled->jit->exits_exception = 0;
        bool ran = false;
        EXPECT_EQ(run(e.c, rng, Target::Ram, &ran), "") << listing(e.c);
        EXPECT_TRUE(ran) << "the compiled block did not run";
        e.check(*compiled);
        compiled->jit->exits_code += code;
        compiled->jit->exits_exception += exc;
    }
    EXPECT_EQ(machine_differences(*compiled, *interpreted, true), "");
}

}  // namespace
}  // namespace jit_test
