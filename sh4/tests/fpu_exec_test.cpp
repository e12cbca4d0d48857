// The floating-point operations as the step runs them: register banks and
// views, pair moves, memory forms, precision, the FD refusal.
//
// One fixture runs a table of {state in, opcode, state out}. Every register a
// case does not name is poisoned and must come out unchanged; every case runs
// in the IEEE default environment, with flush-to-zero, denormals-are-zero and
// round toward zero set, and with those and every exception unmasked, as a
// host may hand the engine thread.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "sh4/cpu.h"
#include "sh4/test_bus.h"

namespace {

using sh4::Cpu;
using sh4::Exception;
using sh4::ExceptionKind;
using sh4::RamBus;
using sh4::RecordingBus;
namespace fpu = sh4::fpu;

// Short names for the table. FR selects which half of the register file is called fr0 to fr15, SZ
// turns fmov into pair moves, PR selects double precision, and DN makes denormals count as zero.
constexpr uint32_t FR = sh4::cpu::FPSCR_FR;
constexpr uint32_t SZ = sh4::cpu::FPSCR_SZ;
constexpr uint32_t PR = sh4::cpu::FPSCR_PR;
constexpr uint32_t DN = sh4::cpu::FPSCR_DN;

// A guest address; the opcode itself is written to it without the top three bits, where the fetch
// reads.
constexpr uint32_t PC = 0x8C000100;
constexpr uint32_t POISON_FPUL = 0x0BADF00D;
// Every word gets its own value, so a wrong result tells which register was read by mistake. A row
// that stores fr3 without setting it expects 0x5EED0003.
constexpr uint32_t poison_fr(int i) { return 0x5EED0000u + static_cast<uint32_t>(i); }
constexpr uint32_t poison_r(int i) { return 0x11110000u + static_cast<uint32_t>(i) * 0x10; }

using Words = std::vector<std::pair<int, uint32_t>>;

// Members are named in the rows, and those left out take defaults that mean "not set" or
// "unchanged". The member order matters, since designated initializers must follow it.
struct Case {
    const char* what;
    uint16_t opcode;
    uint32_t fpscr = 0;
    Words fr_in = {};  // raw word index 0-31 of the register file
    Words r_in = {};
    // When empty, FPUL holds POISON_FPUL, which the sts rows then expect to see.
    std::optional<uint32_t> fpul_in = {};
    Words mem_in = {};  // physical addresses
    Words fr_out = {};
    Words r_out = {};
    std::optional<uint32_t> fpul_out = {};
    std::optional<uint32_t> fpscr_out = {};
    // When empty, T must keep its value; only the compares set this.
    std::optional<bool> t_out = {};
    // The number of entries is checked too: it must equal the number of writes on the bus, so a
    // pair store needs two entries.
    Words mem_out = {};
    // When set, the operation must be refused with this error and leave everything unchanged, so
    // the output members play no part.
    std::optional<Exception> error = {};
};

// In a register pair the even register holds the upper word of the double and the odd one the
// lower: 1.0 is 0x3FF00000 in the even register and 0 in the odd one.
uint32_t hi(double d) { return static_cast<uint32_t>(fpu::bits(d) >> 32); }
uint32_t lo(double d) { return static_cast<uint32_t>(fpu::bits(d)); }

// clang-format off
const Case CASES[] = {
    // Banks and plain moves.
    {.what = "fmov fr2,fr1", .opcode = 0xF12C, .fr_in = {{2, 0x40490FDB}}, .fr_out = {{1, 0x40490FDB}}},
    {.what = "fmov fr2,fr1 with FR=1 uses bank 1", .opcode = 0xF12C, .fpscr = FR,
     .fr_in = {{18, 0x3F800000}}, .fr_out = {{17, 0x3F800000}}},
    {.what = "fldi1 fr2 ignores PR", .opcode = 0xF29D, .fpscr = PR, .fr_out = {{2, 0x3F800000}}},
    {.what = "fldi0 fr3", .opcode = 0xF38D, .fr_out = {{3, 0}}},
    {.what = "flds fr5,fpul", .opcode = 0xF51D, .fpscr = PR, .fr_in = {{5, 0x12345678}}, .fpul_out = 0x12345678},
    {.what = "fsts fpul,fr6 with FR=1", .opcode = 0xF60D, .fpscr = FR, .fpul_in = 0xCAFEBABE,
     .fr_out = {{22, 0xCAFEBABE}}},
    {.what = "frchg", .opcode = 0xFBFD, .fpscr = DN, .fpscr_out = DN | FR},
    {.what = "frchg back", .opcode = 0xFBFD, .fpscr = DN | FR, .fpscr_out = DN},
    {.what = "fschg", .opcode = 0xF3FD, .fpscr = PR, .fpscr_out = PR | SZ},
    {.what = "lds r0,fpscr keeps 22 bits", .opcode = 0x406A, .r_in = {{0, 0xFFFFFFFF}}, .fpscr_out = 0x003FFFFF},
    {.what = "lds r3,fpul", .opcode = 0x435A, .r_in = {{3, 0x87654321}}, .fpul_out = 0x87654321},
    {.what = "sts fpscr,r3", .opcode = 0x036A, .fpscr = 0x000C0001, .r_out = {{3, 0x000C0001}}},
    {.what = "sts fpul,r4", .opcode = 0x045A, .r_out = {{4, POISON_FPUL}}},
    {.what = "lds.l @r1+,fpscr", .opcode = 0x4166, .r_in = {{1, 0x8C000200}},
     .mem_in = {{0x200, 0xFFF80000}}, .r_out = {{1, 0x8C000204}}, .fpscr_out = 0x00380000},
    {.what = "lds.l @r1+,fpul misaligned", .opcode = 0x4156, .r_in = {{1, 0x8C000202}},
     .error = Exception::read_error(0x8C000202)},
    {.what = "sts.l fpul,@-r1", .opcode = 0x4152, .r_in = {{1, 0x8C000208}},
     .r_out = {{1, 0x8C000204}}, .mem_out = {{0x204, POISON_FPUL}}},
    {.what = "sts.l fpscr,@-r1 misaligned", .opcode = 0x4162, .r_in = {{1, 0x8C000206}},
     .error = Exception::write_error(0x8C000202)},

    // Pair moves with SZ = 1: DR on even numbers, XD on odd ones.
    {.what = "fmov xd2,dr4", .opcode = 0xF43C, .fpscr = SZ, .fr_in = {{18, 0xAAAA0001}, {19, 0xBBBB0002}},
     .fr_out = {{4, 0xAAAA0001}, {5, 0xBBBB0002}}},
    {.what = "fmov dr2,xd4", .opcode = 0xF52C, .fpscr = SZ, .fr_in = {{2, 0xAAAA0001}, {3, 0xBBBB0002}},
     .fr_out = {{20, 0xAAAA0001}, {21, 0xBBBB0002}}},
    {.what = "fmov dr2,xd4 with FR=1", .opcode = 0xF52C, .fpscr = SZ | FR,
     .fr_in = {{18, 0xAAAA0001}, {19, 0xBBBB0002}}, .fr_out = {{4, 0xAAAA0001}, {5, 0xBBBB0002}}},
    // A pair is two words: the high one at a, the low one at a + 4.
    {.what = "fmov @r1+,xd0 takes 4-byte alignment", .opcode = 0xF119, .fpscr = SZ, .r_in = {{1, 0x8C000004}},
     .mem_in = {{0x04, 0x11111111}, {0x08, 0x22222222}},
     .fr_out = {{16, 0x11111111}, {17, 0x22222222}}, .r_out = {{1, 0x8C00000C}}},
    {.what = "fmov @r1,dr2 takes the high word first", .opcode = 0xF218, .fpscr = SZ, .r_in = {{1, 0x8C000008}},
     .mem_in = {{0x08, hi(1.0 / 3.0)}, {0x0C, lo(1.0 / 3.0)}}, .fr_out = {{2, hi(1.0 / 3.0)}, {3, lo(1.0 / 3.0)}}},
    {.what = "fmov @r1+,fr1", .opcode = 0xF119, .r_in = {{1, 0x8C000004}}, .mem_in = {{0x04, 0x11111111}},
     .fr_out = {{1, 0x11111111}}, .r_out = {{1, 0x8C000008}}},
    {.what = "fmov @r1+,dr2 misaligned", .opcode = 0xF219, .fpscr = SZ, .r_in = {{1, 0x8C000006}},
     .error = Exception::read_error(0x8C000006)},
    {.what = "fmov dr2,@-r1", .opcode = 0xF12B, .fpscr = SZ, .fr_in = {{2, 0xAAAAAAAA}, {3, 0xBBBBBBBB}},
     .r_in = {{1, 0x8C000310}}, .r_out = {{1, 0x8C000308}},
     .mem_out = {{0x308, 0xAAAAAAAA}, {0x30C, 0xBBBBBBBB}}},
    {.what = "fmov fr2,@-r1 misaligned reports the decremented address", .opcode = 0xF12B,
     .r_in = {{1, 0x8C000312}}, .error = Exception::write_error(0x8C00030E)},
    {.what = "fmov fr3,@r1", .opcode = 0xF13A, .r_in = {{1, 0x8C000400}}, .mem_out = {{0x400, poison_fr(3)}}},
    {.what = "fmov xd2,@(r0,r1)", .opcode = 0xF137, .fpscr = SZ, .fr_in = {{18, 0x01020304}, {19, 0x05060708}},
     .r_in = {{0, 0x10}, {1, 0x8C000400}}, .mem_out = {{0x410, 0x01020304}, {0x414, 0x05060708}}},
    {.what = "fmov @(r0,r2),fr7", .opcode = 0xF726, .r_in = {{0, 0x8}, {2, 0x8C000500}},
     .mem_in = {{0x508, 0x3F800000}}, .fr_out = {{7, 0x3F800000}}},
    {.what = "fmov @r2,fr7 misaligned", .opcode = 0xF728, .r_in = {{2, 0x8C000501}},
     .error = Exception::read_error(0x8C000501)},

    // Sign operations never flush and follow PR to the high word.
    {.what = "fabs fr3", .opcode = 0xF35D, .fpscr = DN, .fr_in = {{3, 0x80000001}}, .fr_out = {{3, 0x00000001}}},
    {.what = "fneg dr2", .opcode = 0xF24D, .fpscr = PR, .fr_in = {{2, 0x3FF00000}, {3, 0x00000001}},
     .fr_out = {{2, 0xBFF00000}}},
    {.what = "fneg fr3 with PR=1 changes fr3 only", .opcode = 0xF34D, .fpscr = PR,
     .fr_in = {{2, 0x3FF00000}, {3, 0x40490FDB}}, .fr_out = {{3, 0xC0490FDB}}},
    {.what = "fabs fr1 with PR=1 changes fr1 only", .opcode = 0xF15D, .fpscr = PR,
     .fr_in = {{0, 0xBFF00000}, {1, 0xC0200000}}, .fr_out = {{1, 0x40200000}}},

    // Arithmetic, single precision.
    {.what = "fadd denormals flushed", .opcode = 0xF100, .fpscr = DN,
     .fr_in = {{0, 0x00000001}, {1, 0x00000000}}, .fr_out = {{1, 0x00000000}}},
    {.what = "fadd keeps the sign of a flushed zero", .opcode = 0xF100, .fpscr = DN,
     .fr_in = {{0, 0x80000001}, {1, 0x80000000}}, .fr_out = {{1, 0x80000000}}},
    {.what = "fadd denormals kept", .opcode = 0xF100, .fr_in = {{0, 0x00000001}, {1, 0x00000001}},
     .fr_out = {{1, 0x00000002}}},
    {.what = "fsub fr0,fr1 is fr1 - fr0", .opcode = 0xF101, .fr_in = {{0, 0x3F800000}, {1, 0x40400000}},
     .fr_out = {{1, 0x40000000}}},
    {.what = "fdiv fr0,fr1 is fr1 / fr0", .opcode = 0xF103, .fr_in = {{0, 0x40000000}, {1, 0x40C00000}},
     .fr_out = {{1, 0x40400000}}},
    {.what = "fmul with FR=1", .opcode = 0xF102, .fpscr = FR, .fr_in = {{16, 0x40000000}, {17, 0x40400000}},
     .fr_out = {{17, 0x40C00000}}},
    {.what = "fmac", .opcode = 0xF12E, .fpscr = PR,  // always single precision
     .fr_in = {{0, 0x40000000}, {2, 0x40400000}, {1, 0x3F800000}}, .fr_out = {{1, 0x40E00000}}},
    {.what = "fmac inf*0 keeps c's NaN", .opcode = 0xF12E,
     .fr_in = {{0, 0x7F800000}, {2, 0x00000000}, {1, 0x7FC00001}}, .fr_out = {{1, 0x7FC00001}}},
    {.what = "fmac inf*0+1 is the default NaN", .opcode = 0xF12E,
     .fr_in = {{0, 0x7F800000}, {2, 0x00000000}, {1, 0x3F800000}}, .fr_out = {{1, 0xFFC00000}}},
    {.what = "fsqrt fr4", .opcode = 0xF46D, .fr_in = {{4, 0x40800000}}, .fr_out = {{4, 0x40000000}}},
    {.what = "float fpul,fr4", .opcode = 0xF42D, .fpul_in = 0xFFFFFFFD, .fr_out = {{4, 0xC0400000}}},
    {.what = "ftrc fr4,fpul of a NaN", .opcode = 0xF43D, .fr_in = {{4, 0x7FC00000}}, .fpul_out = 0x80000000},
    {.what = "ftrc fr4,fpul of -1.5", .opcode = 0xF43D, .fr_in = {{4, 0xBFC00000}}, .fpul_out = 0xFFFFFFFF},
    {.what = "ftrc fr4,fpul of 3e9", .opcode = 0xF43D, .fr_in = {{4, 0x4F32D05E}}, .fpul_out = 0x7FFFFFFF},

    // Compares write T only.
    {.what = "fcmp/eq -0,+0", .opcode = 0xF104, .fr_in = {{0, 0x80000000}, {1, 0x00000000}}, .t_out = true},
    {.what = "fcmp/eq denormal with DN", .opcode = 0xF104, .fpscr = DN,
     .fr_in = {{0, 0x00000001}, {1, 0x00000000}}, .t_out = true},
    {.what = "fcmp/eq denormal without DN", .opcode = 0xF104, .fr_in = {{0, 0x00000001}, {1, 0x00000000}},
     .t_out = false},
    {.what = "fcmp/gt fr0,fr1 is fr1 > fr0", .opcode = 0xF105, .fr_in = {{0, 0x3F800000}, {1, 0x40000000}},
     .t_out = true},
    {.what = "fcmp/gt with a NaN", .opcode = 0xF105, .fr_in = {{0, 0x7FC00000}, {1, 0x40000000}},
     .t_out = false},
    {.what = "fcmp/gt double", .opcode = 0xF425, .fpscr = PR,
     .fr_in = {{2, hi(1.0)}, {3, lo(1.0)}, {4, hi(1.0 + 0x1p-52)}, {5, lo(1.0 + 0x1p-52)}}, .t_out = true},

    // Double precision: odd numbers name the pair of n - 1.
    {.what = "fadd dr2,dr4", .opcode = 0xF420, .fpscr = PR,
     .fr_in = {{2, hi(1.5)}, {3, lo(1.5)}, {4, hi(0x1p-40)}, {5, lo(0x1p-40)}},
     .fr_out = {{4, hi(0x1p-40 + 1.5)}, {5, lo(0x1p-40 + 1.5)}}},
    {.what = "fadd fr3,fr5 with PR=1 is dr2,dr4", .opcode = 0xF530, .fpscr = PR,
     .fr_in = {{2, hi(1.5)}, {3, lo(1.5)}, {4, hi(2.0)}, {5, lo(2.0)}},
     .fr_out = {{4, hi(3.5)}, {5, lo(3.5)}}},
    {.what = "fdiv dr2,dr4 with FR=1", .opcode = 0xF423, .fpscr = PR | FR,
     .fr_in = {{18, hi(3.0)}, {19, lo(3.0)}, {20, hi(1.0)}, {21, lo(1.0)}},
     .fr_out = {{20, hi(1.0 / 3.0)}, {21, lo(1.0 / 3.0)}}},
    {.what = "fmul double denormal result flushed", .opcode = 0xF422, .fpscr = PR | DN,
     .fr_in = {{2, hi(0x1p-1000)}, {3, lo(0x1p-1000)}, {4, hi(0x1p-40)}, {5, lo(0x1p-40)}},
     .fr_out = {{4, 0}, {5, 0}}},
    {.what = "fmul double denormal result kept", .opcode = 0xF422, .fpscr = PR,
     .fr_in = {{2, hi(0x1p-1000)}, {3, lo(0x1p-1000)}, {4, hi(0x1p-40)}, {5, lo(0x1p-40)}},
     .fr_out = {{4, hi(0x1p-1040)}, {5, lo(0x1p-1040)}}},
    {.what = "fsqrt dr6", .opcode = 0xF66D, .fpscr = PR, .fr_in = {{6, hi(2.0)}, {7, lo(2.0)}},
     .fr_out = {{6, hi(1.4142135623730951)}, {7, lo(1.4142135623730951)}}},
    {.what = "float fpul,dr6 is exact", .opcode = 0xF62D, .fpscr = PR, .fpul_in = 0x7FFFFFFF,
     .fr_out = {{6, hi(2147483647.0)}, {7, lo(2147483647.0)}}},
    {.what = "ftrc dr2,fpul", .opcode = 0xF23D, .fpscr = PR, .fr_in = {{2, hi(-2147483649.0)}, {3, lo(-2147483649.0)}},
     .fpul_out = 0x80000000},
    {.what = "ftrc dr2,fpul of 2^31", .opcode = 0xF23D, .fpscr = PR, .fr_in = {{2, hi(2147483648.0)}, {3, lo(2147483648.0)}},
     .fpul_out = 0x7FFFFFFF},
    {.what = "fcnvds dr3,fpul with PR=0", .opcode = 0xF3BD, .fr_in = {{2, hi(1.0 / 3.0)}, {3, lo(1.0 / 3.0)}},
     .fpul_out = 0x3EAAAAAB},
    {.what = "fcnvsd fpul,dr3 with PR=0", .opcode = 0xF3AD, .fpul_in = 0x3EAAAAAB,
     .fr_out = {{2, hi(static_cast<double>(0x1.555556p-2f))}, {3, lo(static_cast<double>(0x1.555556p-2f))}}},
    {.what = "fcnvsd flushes a denormal", .opcode = 0xF2AD, .fpscr = PR | DN, .fpul_in = 0x80000001,
     .fr_out = {{2, 0x80000000}, {3, 0}}},

    // FIPR and FTRV ignore PR.
    {.what = "fipr fv4,fv0", .opcode = 0xF1ED, .fpscr = PR,
     .fr_in = {{0, 0x3F800000}, {1, 0x40000000}, {2, 0x40400000}, {3, 0x40800000},
               {4, 0x3F800000}, {5, 0x3F800000}, {6, 0x3F800000}, {7, 0x3F800000}},
     .fr_out = {{3, 0x41200000}}},
    {.what = "fipr fv0,fv4", .opcode = 0xF4ED,
     .fr_in = {{0, 0x3F800000}, {1, 0x40000000}, {2, 0x40400000}, {3, 0x40800000},
               {4, 0x3F800000}, {5, 0x3F800000}, {6, 0x3F800000}, {7, 0x3F800000}},
     .fr_out = {{7, 0x41200000}}},
    {.what = "ftrv xmtrx,fv4 with the identity", .opcode = 0xF5FD, .fpscr = PR,
     .fr_in = {{16, 0x3F800000}, {21, 0x3F800000}, {26, 0x3F800000}, {31, 0x3F800000},
               {17, 0}, {18, 0}, {19, 0}, {20, 0}, {22, 0}, {23, 0}, {24, 0}, {25, 0}, {27, 0}, {28, 0},
               {29, 0}, {30, 0},
               {4, 0x80000000}, {5, 0x40000000}, {6, 0xC0400000}, {7, 0x00000001}},
     .fr_out = {{4, 0x00000000}, {5, 0x40000000}, {6, 0xC0400000}, {7, 0x00000001}}},
    {.what = "ftrv reads XMTRX from bank 0 when FR=1", .opcode = 0xF1FD, .fpscr = FR,
     .fr_in = {{0, 0x40000000}, {5, 0x40000000}, {10, 0x40000000}, {15, 0x40000000},
               {1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {11, 0}, {12, 0},
               {13, 0}, {14, 0},
               {16, 0x3F800000}, {17, 0x40000000}, {18, 0x40400000}, {19, 0x40800000}},
     .fr_out = {{16, 0x40000000}, {17, 0x40800000}, {18, 0x40C00000}, {19, 0x41000000}}},
};
// clang-format on

void poison(Cpu& cpu) {
    // Fills both banks, not just the one FR selects, so that a write to the wrong bank shows up.
    for (int i = 0; i < 32; ++i) cpu.fr[i] = poison_fr(i);
    for (int i = 0; i < 16; ++i) cpu.r[i] = poison_r(i);
    cpu.fpul = POISON_FPUL;
}

// Prepares a poisoned CPU, derives the expected one from it and executes a single operation. The
// order of the setup matters: poison first, then the control registers, then the inputs of the
// row.
void run_case(const Case& c) {
    SCOPED_TRACE(c.what);
    RecordingBus bus;
    Cpu cpu;
    poison(cpu);
    // Assigning FPSCR moves no registers. FR is applied when a register is accessed, which is why
    // the frchg rows expect all 32 words to stay where they are.
    cpu.fpscr = c.fpscr;
    // T starts opposite to the expected result, and set when the case must leave it alone.
    cpu.set_sr(sh4::cpu::SR_MD | (c.t_out.value_or(false) ? 0 : sh4::cpu::SR_T));
    // The index is the position in the file and not the register name: with FR = 1, fr2 is word 18
    // and fr1 is word 17.
    for (auto [i, v] : c.fr_in) cpu.fr[i] = v;
    // These must follow set_sr, which can exchange r0 to r7 with the other bank. Written before
    // it, the inputs could end up where the operation does not look.
    for (auto [i, v] : c.r_in) cpu.r[i] = v;
    if (c.fpul_in) cpu.fpul = *c.fpul_in;
    // The table uses small offsets such as 0x200 for what the guest reaches at 0x8C000200; both
    // name the same RAM.
    for (auto [a, v] : c.mem_in) bus.ram.write32(a, v);
    bus.ram.write16(PC & 0x1FFFFFFF, c.opcode);

    // Copied when all inputs are in place, so every register the row does not mention is expected
    // to keep its present value.
    Cpu want = cpu;
    for (auto [i, v] : c.fr_out) want.fr[i] = v;
    for (auto [i, v] : c.r_out) want.r[i] = v;
    if (c.fpul_out) want.fpul = *c.fpul_out;
    if (c.fpscr_out) want.fpscr = *c.fpscr_out;
    if (c.t_out) want.set_t(*c.t_out);
    if (c.error) want = cpu;  // a refused operation changes nothing

    // Unlike a full step, exec_one hands the error back without entering the exception, so the
    // refused rows can be compared with the state before.
    const auto r = cpu.exec_one(bus, PC, false);
    if (c.error) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.error->kind);
        EXPECT_EQ(r.error().payload, c.error->payload);
    } else {
        ASSERT_TRUE(r.has_value()) << "exception kind " << static_cast<int>(r.error().kind);
        // No operation in the table may alter the flow; the next instruction has to follow.
        EXPECT_EQ(r->kind, sh4::Flow::Kind::Next);
    }
    // Compares all 32 words one by one, so that a failure names the word; the overall comparison
    // further down would only say that something differs.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(cpu.fr[i], want.fr[i]) << std::hex << "fr word " << std::dec << i;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(cpu.r[i], want.r[i]) << "r" << i;
    EXPECT_EQ(cpu.fpul, want.fpul);
    EXPECT_EQ(cpu.fpscr, want.fpscr);
    // The whole of SR is compared, so a compare that changed any bit besides T would fail.
    EXPECT_EQ(cpu.sr, want.sr);
    EXPECT_TRUE(Cpu::same_architectural_state(cpu, want));
    // Checking the listed addresses alone would miss a store to some other place. Counting the
    // writes closes that gap, and for a refused operation the count must be 0.
    size_t writes = 0;
    for (const auto& a : bus.log) writes += a.write;
    EXPECT_EQ(writes, c.error ? 0 : c.mem_out.size());
    for (auto [a, v] : c.mem_out) EXPECT_EQ(bus.ram.read32(a), v) << std::hex << "memory " << a;
}

// Runs the whole table once per host environment and expects identical results. The FPU therefore
// has to set up its own MXCSR for each operation and put the host's value back afterwards. If it
// relied on the host, 1.0 / 3.0 could round differently and the rows that keep denormals would
// read them as zero.
TEST(FpuExec, TableOfOperations) {
    // Kept for the end, because MXCSR belongs to the thread and later tests would otherwise run
    // with the last environment. A failed ASSERT inside run_case returns to the loop, so the
    // restore is still reached.
    const unsigned saved = _mm_getcsr();
    // The last environment also unmasks every floating-point exception: a host
    // that does so must not see the guest's invalid operations as signals.
    for (unsigned env :
         {fpu::MXCSR_IEEE, fpu::MXCSR_IEEE | fpu::MXCSR_FTZ | fpu::MXCSR_DAZ | fpu::MXCSR_ROUNDING,
          fpu::MXCSR_FTZ | fpu::MXCSR_DAZ | fpu::MXCSR_ROUNDING}) {
        SCOPED_TRACE(testing::Message() << "MXCSR " << std::hex << env);
        _mm_setcsr(env);
        // The expected doubles in the table were computed when CASES was initialised, before any
        // of these environments was set, so rounding toward zero does not touch them.
        for (const Case& c : CASES) run_case(c);
        // Compared under a mask, because MXCSR also holds sticky status flags that ordinary
        // arithmetic may set. The check runs after the whole table, so a difference shows that
        // some row left the controls changed, not which one.
        EXPECT_EQ(_mm_getcsr() & fpu::MXCSR_CONTROL, env) << "the FPU did not restore the host environment";
    }
    _mm_setcsr(saved);
}

// The table looks at memory after the fact and cannot see the order of the two stores. This test
// reads it from the bus log.
TEST(FpuExec, PairStoreWritesHighWordFirstAtTheLowAddress) {
    RecordingBus bus;
    Cpu cpu;
    cpu.fpscr = SZ;
    cpu.fr[4] = 0xAAAAAAAA;
    cpu.fr[5] = 0xBBBBBBBB;
    // The address 0x404 is a multiple of 4 but not of 8, so the pair crosses an 8-byte boundary
    // and must be accepted all the same.
    cpu.r[1] = 0x8C000404;                     // 4 but not 8 modulo 8
    bus.ram.write16(PC & 0x1FFFFFFF, 0xF14A);  // fmov dr4,@r1
    ASSERT_TRUE(cpu.exec_one(bus, PC, false).has_value());
    // The log holds reads as well, so the writes are picked out before their order is compared.
    std::vector<RecordingBus::Access> writes;
    for (const auto& a : bus.log)
        if (a.write) writes.push_back(a);
    ASSERT_EQ(writes.size(), 2u);
    // The bus sees the physical address, 0x8C000404 without its top three bits, and two separate
    // 4-byte accesses instead of one of 8 bytes.
    EXPECT_EQ(writes[0], (RecordingBus::Access{true, 4, 0x0C000404, 0xAAAAAAAA}));
    EXPECT_EQ(writes[1], (RecordingBus::Access{true, 4, 0x0C000408, 0xBBBBBBBB}));
}

// Tries every 16-bit opcode that decodes to an FPU operation, both on its own and in a delay slot,
// so an operation added to the decode table is covered without touching this test.
TEST(FpuExec, DisabledFpuRefusesEveryOperationAndChangesNothing) {
    int checked = 0;
    for (uint32_t k = 0; k < 65536; ++k) {
        const uint8_t op = sh4::decode::TABLE[k];
        // Operations numbered from FIRST_FPU on belong to the FPU. Undefined opcodes are left out,
        // because they raise a different exception whether or not the FPU is enabled.
        if (op < sh4::decode::FIRST_FPU || op == sh4::decode::ILLEGAL) continue;
        for (bool slot : {false, true}) {
            RamBus bus;
            Cpu cpu;
            poison(cpu);
            cpu.fpscr = 0x00040001;
            // MD is set along with FD, so a refusal cannot be blamed on missing privilege.
            cpu.set_sr(sh4::cpu::SR_MD | sh4::cpu::SR_FD);
            // Filled after set_sr, which can exchange the low registers. Each one points into RAM,
            // 0x10 bytes apart from 0x8C000800 to 0x8C0008F0, so a store through @rn would be
            // allowed by alignment and would show in the scan below.
            for (int i = 0; i < 16; ++i) cpu.r[i] = 0x8C000800 + 0x10 * i;
            bus.write16(PC & 0x1FFFFFFF, static_cast<uint16_t>(k));
            Cpu before = cpu;
            before.in_delay_slot = slot;  // the step's own bookkeeping comes before the check
            const auto r = cpu.exec_one(bus, PC, slot);
            ASSERT_FALSE(r.has_value()) << std::hex << k;
            EXPECT_EQ(r.error().kind, slot ? ExceptionKind::SlotFpuDisabled : ExceptionKind::FpuDisabled);
            EXPECT_TRUE(Cpu::same_state_except(cpu, before, 0)) << std::hex << k;
            EXPECT_EQ(cpu.fr, before.fr);
            // A refused operation still counts as one instruction.
            EXPECT_EQ(cpu.instructions, before.instructions + 1);
            // Reads the 64 words the registers point into, which nothing has written. The opcode
            // itself sits at offset 0x100, outside this window.
            for (uint32_t a = 0x800; a < 0x900; a += 4) ASSERT_EQ(bus.read32(a), 0u) << std::hex << k;
        }
        ++checked;
    }
    // Without this the test would pass without checking anything if the filter above skipped every
    // opcode.
    EXPECT_GT(checked, 0);
}

}  // namespace

namespace {

// FSCA, FSRRA and the FPCHG of later cores are not operations here: the step
// refuses them as undefined, also with the FPU enabled, and changes no FP state.
TEST(FpuExec, InstructionsOutsideTheSetAreIllegal) {
    // Four of these share their low byte with operations that do exist: 0xF1FD is ftrv, 0xF3FD is
    // fschg and 0xFBFD is frchg. The decoder therefore has to look at the register field too, and
    // a mask that is too wide would accept them.
    for (uint16_t opcode : {0xF0FD, 0xF2FD, 0xFEFD, 0xF07D, 0xF57D, 0xF7FD}) {
        for (bool slot : {false, true}) {
            RamBus bus;
            Cpu cpu;
            poison(cpu);
            // FD is clear here, so the expected kind is the illegal one and cannot be confused
            // with the refusal of a disabled FPU.
            cpu.set_sr(sh4::cpu::SR_MD);
            bus.write16(PC & 0x1FFFFFFF, opcode);
            const Cpu before = cpu;
            const auto r = cpu.exec_one(bus, PC, slot);
            ASSERT_FALSE(r.has_value()) << std::hex << opcode;
            EXPECT_EQ(r.error().kind, slot ? ExceptionKind::SlotIllegal : ExceptionKind::GeneralIllegal);
            // All 32 words are compared, so a change in either bank would be found.
            EXPECT_EQ(cpu.fr, before.fr);
            EXPECT_EQ(cpu.fpul, before.fpul);
            EXPECT_EQ(cpu.fpscr, before.fpscr);
        }
    }
}

}  // namespace
