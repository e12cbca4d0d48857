// Integer, logic and shift operations run as tiny programs through the step.
#include <gtest/gtest.h>

#include <random>

#include "cpu_fixture.h"

namespace {

using namespace sh4::testing;
using sh4::Cpu;
using sh4::RamBus;

// A 32-bit memory word at a guest address. Memory is little-endian, so the byte at the address
// itself is the lowest one: 0x80 at DATA is read by mov.b as 0x80.
struct Word {
    uint32_t address;
    uint32_t value;
};

// One table row: a short straight-line program with the state before and after it. Rows must not
// branch, since the runner steps once per opcode and expects the PC to end right behind the last
// one.
struct Case {
    const char* name;
    std::vector<uint16_t> code;
    // Applied over the poisoned CPU; what is not listed keeps its poison.
    std::vector<Set> in;
    // Lists only what changes relative to the inputs. A register or flag missing here must come
    // out unchanged, so a stray write fails the row even though nothing names it.
    std::vector<Set> out;
    std::vector<Word> mem_in{};
    // Only the listed words are compared, so a store elsewhere is not noticed by this table.
    std::vector<Word> mem_out{};
    // Rows for PC-relative operations set CODE + 2 to test a start that is not a multiple of 4.
    uint32_t pc = CODE;
};

// Builds the expected CPU from the prepared one, runs the program, and compares the two as a
// whole. Every call has its own bus and CPU, so rows do not depend on their order.
void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    RamBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.pc = c.pc;
    for (const Set& s : c.in) apply(cpu, s);
    for (const Word& w : c.mem_in) put_word(bus, w.address, w.value);
    uint32_t a = c.pc;
    for (uint16_t op : c.code) {
        // Opcodes go to the physical address, which is the guest address without its top three
        // bits, because that is where the fetch will look.
        bus.write16(a & 0x1FFFFFFF, op);
        a += 2;
    }
    // The copy has to come after the inputs and before the first step: earlier it would lack the
    // inputs, later it would already contain the results it is meant to judge.
    Cpu want = cpu;
    for (const Set& s : c.out) apply(want, s);
    // Each instruction is 2 bytes long, so a one-opcode row at CODE ends at CODE + 2.
    want.pc = c.pc + 2 * static_cast<uint32_t>(c.code.size());
    for (size_t i = 0; i < c.code.size(); ++i) {
        const auto e = sh4::step(cpu, bus);
        // A failed ASSERT leaves run_case only, so the remaining rows of the table still run. The
        // kind is read only when the message is built, that is, when an exception is present.
        ASSERT_FALSE(e.has_value()) << "exception kind " << static_cast<int>(e->kind);
    }
    EXPECT_TRUE(Cpu::same_architectural_state(cpu, want)) << "got  " << dump(cpu) << "\nwant " << dump(want);
    // Checked on its own, because want still holds the count from before the steps.
    EXPECT_EQ(cpu.instructions, c.code.size());
    for (const Word& w : c.mem_out) EXPECT_EQ(word_at(bus, w.address), w.value) << std::hex << w.address;
}

// clang-format off
const Case MOVES[] = {
    {"mov.l @r1+,r1 keeps the loaded word", {0x6116}, {{1, DATA}}, {{1, 0x12345678}}, {{DATA, 0x12345678}}},
    {"mov.l @r1+,r2 increments r1", {0x6216}, {{1, DATA}}, {{1, DATA + 4}, {2, 0x12345678}}, {{DATA, 0x12345678}}},
    {"mov.b @r1+,r2 sign-extends", {0x6214}, {{1, DATA}}, {{1, DATA + 1}, {2, 0xFFFFFF80}}, {{DATA, 0x80}}},
    {"mov.w @r1+,r1 with n = m", {0x6115}, {{1, DATA}}, {{1, 0xFFFF8001}}, {{DATA, 0x8001}}},
    {"mov.l r1,@-r1 stores the old value", {0x2116}, {{1, DATA + 0x10}}, {{1, DATA + 0xC}}, {}, {{DATA + 0xC, DATA + 0x10}}},
    {"mov.b r2,@-r1", {0x2124}, {{1, DATA + 4}, {2, 0x000000AB}}, {{1, DATA + 3}}, {{DATA, 0}}, {{DATA, 0xAB000000}}},
    {"mova at a word-aligned pc", {0xC701}, {}, {{0, 0x8C001008}}},
    {"mova at pc + 2", {0xC701}, {}, {{0, 0x8C001008}}, {}, {}, CODE + 2},
    {"mov.w @(0,pc) at pc + 2 reads pc + 4", {0x9100}, {}, {{1, 0xFFFF8001}}, {{CODE + 4, 0x80010000}}, {}, CODE + 2},
    {"mov.l @(0,pc) at pc + 2 reads the next long word", {0xD100}, {}, {{1, 0xCAFEF00D}}, {{CODE + 4, 0xCAFEF00D}}, {}, CODE + 2},
    {"mov #-1,r3", {0xE3FF}, {}, {{3, 0xFFFFFFFF}}},
    {"mov.b r0,@(3,r5) uses bits 7-4 as the base", {0x8053}, {{0, 0x11}, {5, DATA}}, {}, {{DATA, 0}}, {{DATA, 0x11000000}}},
    {"mov.w @(4,r5),r0", {0x8552}, {{5, DATA}}, {{0, 0xFFFF9ABC}}, {{DATA + 4, 0x00009ABC}}},
    {"mov.l r2,@(8,r1)", {0x1122}, {{1, DATA}, {2, 0x55667788}}, {}, {}, {{DATA + 8, 0x55667788}}},
    {"mov.l @(r0,r1),r2", {0x021E}, {{0, 8}, {1, DATA}}, {{2, 0x01020304}}, {{DATA + 8, 0x01020304}}},
    {"mov.w r2,@(r0,r1)", {0x0125}, {{0, 2}, {1, DATA}, {2, 0xFFFF1234}}, {}, {{DATA, 0}}, {{DATA, 0x12340000}}},
    {"mov.l @(4,gbr),r0", {0xC601}, {{GBR, DATA}}, {{0, 0x0A0B0C0D}}, {{DATA + 4, 0x0A0B0C0D}}},
    {"mov.b r0,@(1,gbr)", {0xC001}, {{GBR, DATA}, {0, 0x7F}}, {}, {{DATA, 0}}, {{DATA, 0x7F00}}},
    {"movt", {0x0129}, {{T, 1}}, {{1, 1}}},
    {"swap.b", {0x6218}, {{1, 0x12345678}}, {{2, 0x12347856}}},
    {"swap.w", {0x6219}, {{1, 0x12345678}}, {{2, 0x56781234}}},
    {"xtrct", {0x221D}, {{1, 0x11112222}, {2, 0x33334444}}, {{2, 0x22223333}}},
    {"movca.l is a plain store", {0x01C3}, {{0, 0xA5A5A5A5}, {1, DATA}}, {}, {}, {{DATA, 0xA5A5A5A5}}},
};

// Many rows pin cases where a simpler formula goes wrong. For addc, 5 + 0xFFFFFFFF + 1 gives 5
// again, so the carry cannot be found by testing whether the result is smaller than r2. For div1
// with both operands r1, the value 0x40000000 is shifted to 0x80000000 and the subtraction must
// still use the old 0x40000000. With S set, mac.l clamps to 48 bits, so 0x7FFF:FFFFFFFF plus 4
// stays as it is, while mac.w clamps MACL to 32 bits and sets the low bit of MACH, here 0x10 to
// 0x11.
const Case ARITHMETIC[] = {
    {"addc carry in and out", {0x321E}, {{1, 0}, {2, 0xFFFFFFFF}, {T, 1}}, {{2, 0}, {T, 1}}},
    {"addc wraps to the same value", {0x321E}, {{1, 0xFFFFFFFF}, {2, 5}, {T, 1}}, {{2, 5}, {T, 1}}},
    {"addc without carry", {0x321E}, {{1, 1}, {2, 2}, {T, 0}}, {{2, 3}, {T, 0}}},
    {"addv overflow", {0x321F}, {{1, 1}, {2, 0x7FFFFFFF}}, {{2, 0x80000000}, {T, 1}}},
    {"addv no overflow", {0x321F}, {{1, 0xFFFFFFFF}, {2, 1}, {T, 1}}, {{2, 0}, {T, 0}}},
    {"subc borrow", {0x321A}, {{1, 0}, {2, 0}, {T, 1}}, {{2, 0xFFFFFFFF}, {T, 1}}},
    {"subc no borrow", {0x321A}, {{1, 1}, {2, 3}, {T, 0}}, {{2, 2}, {T, 0}}},
    {"subv overflow", {0x321B}, {{1, 1}, {2, 0x80000000}}, {{2, 0x7FFFFFFF}, {T, 1}}},
    {"negc of 0 without T", {0x621A}, {{1, 0}, {T, 0}}, {{2, 0}, {T, 0}}},
    {"negc of 0 with T", {0x621A}, {{1, 0}, {T, 1}}, {{2, 0xFFFFFFFF}, {T, 1}}},
    {"negc of 1", {0x621A}, {{1, 1}, {T, 0}}, {{2, 0xFFFFFFFF}, {T, 1}}},
    {"neg", {0x621B}, {{1, 5}}, {{2, 0xFFFFFFFB}}},
    {"add #-128", {0x7280}, {{2, 0x100}}, {{2, 0x80}}},
    {"cmp/eq #-1 with sign extension", {0x88FF}, {{0, 0xFFFFFFFF}}, {{T, 1}}},
    {"cmp/hs unsigned", {0x3212}, {{1, 0xFFFFFFFF}, {2, 1}, {T, 1}}, {{T, 0}}},
    {"cmp/ge signed", {0x3213}, {{1, 0xFFFFFFFF}, {2, 1}}, {{T, 1}}},
    {"cmp/hi equal", {0x3216}, {{1, 7}, {2, 7}, {T, 1}}, {{T, 0}}},
    {"cmp/gt signed", {0x3217}, {{1, 1}, {2, 0x80000000}, {T, 1}}, {{T, 0}}},
    {"cmp/pz of zero", {0x4211}, {{2, 0}}, {{T, 1}}},
    {"cmp/pl of zero", {0x4215}, {{2, 0}, {T, 1}}, {{T, 0}}},
    {"cmp/str one equal byte", {0x221C}, {{1, 0xAB34CDEF}, {2, 0x12345678}}, {{T, 1}}},
    {"cmp/str no equal byte", {0x221C}, {{1, 0x01020304}, {2, 0x10203040}, {T, 1}}, {{T, 0}}},
    {"div0s", {0x2217}, {{1, 0x80000000}, {2, 1}}, {{Q, 0}, {M, 1}, {T, 1}}},
    {"div1 rn,rn divides by the value before the step", {0x3114}, {{1, 0x40000000}, {T, 0}, {Q, 0}, {M, 0}},
     {{1, 0x40000000}, {Q, 0}, {T, 1}}},
    {"div1 by zero with Q = M", {0x3214}, {{1, 0}, {2, 0x80000001}, {T, 1}, {Q, 0}, {M, 0}},
     {{2, 3}, {Q, 1}, {T, 0}}},
    {"div1 adds when Q != M", {0x3214}, {{1, 1}, {2, 0x7FFFFFFF}, {T, 0}, {Q, 1}, {M, 0}},
     {{2, 0xFFFFFFFF}, {Q, 0}, {T, 1}}},
    {"div0u", {0x0019}, {{Q, 1}, {M, 1}, {T, 1}}, {{Q, 0}, {M, 0}, {T, 0}}},
    {"dmuls.l", {0x321D}, {{1, 3}, {2, 0xFFFFFFFE}}, {{MACH, 0xFFFFFFFF}, {MACL, 0xFFFFFFFA}}},
    {"dmulu.l", {0x3215}, {{1, 0xFFFFFFFF}, {2, 0xFFFFFFFF}}, {{MACH, 0xFFFFFFFE}, {MACL, 1}}},
    {"mul.l keeps MACH", {0x0217}, {{1, 0x10000}, {2, 0x10003}}, {{MACL, 0x30000}}},
    {"muls.w", {0x221F}, {{1, 3}, {2, 0x1234FFFE}}, {{MACL, 0xFFFFFFFA}}},
    {"mulu.w", {0x221E}, {{1, 3}, {2, 0x1234FFFE}}, {{MACL, 0x2FFFA}}},
    {"dt to zero", {0x4210}, {{2, 1}}, {{2, 0}, {T, 1}}},
    {"dt not zero", {0x4210}, {{2, 0}, {T, 1}}, {{2, 0xFFFFFFFF}, {T, 0}}},
    {"exts.b", {0x621E}, {{1, 0x1280}}, {{2, 0xFFFFFF80}}},
    {"exts.w", {0x621F}, {{1, 0x18000}}, {{2, 0xFFFF8000}}},
    {"extu.b", {0x621C}, {{1, 0xFFFFFF80}}, {{2, 0x80}}},
    {"extu.w", {0x621D}, {{1, 0xFFFF8000}}, {{2, 0x8000}}},
    {"mac.l with n = m reads two words and advances by 8", {0x011F}, {{1, DATA}, {MACH, 0}, {MACL, 1}},
     {{1, DATA + 8}, {MACL, 16}}, {{DATA, 3}, {DATA + 4, 5}}},
    {"mac.l 64-bit without S", {0x021F}, {{1, DATA}, {2, DATA + 4}, {MACH, 0}, {MACL, 0xFFFFFFFF}},
     {{1, DATA + 4}, {2, DATA + 8}, {MACH, 1}, {MACL, 0}}, {{DATA, 1}, {DATA + 4, 1}}},
    {"mac.l saturates high with S", {0x021F}, {{S, 1}, {1, DATA}, {2, DATA}, {MACH, 0x00007FFF}, {MACL, 0xFFFFFFFF}},
     {{1, DATA + 4}, {2, DATA + 4}, {MACH, 0x00007FFF}, {MACL, 0xFFFFFFFF}}, {{DATA, 2}, {DATA + 4, 0}}},
    {"mac.l saturates low with S", {0x021F}, {{S, 1}, {1, DATA}, {2, DATA + 4}, {MACH, 0xFFFF8000}, {MACL, 0}},
     {{1, DATA + 4}, {2, DATA + 8}, {MACH, 0xFFFF8000}, {MACL, 0}}, {{DATA, 0xFFFFFFFF}, {DATA + 4, 1}}},
    {"mac.l with S below the limit", {0x021F}, {{S, 1}, {1, DATA}, {2, DATA + 4}, {MACH, 0}, {MACL, 0}},
     {{1, DATA + 4}, {2, DATA + 8}, {MACL, 0xFFFFFFFA}, {MACH, 0xFFFFFFFF}}, {{DATA, 0xFFFFFFFE}, {DATA + 4, 3}}},
    {"mac.w with S saturates and flags MACH", {0x421F}, {{S, 1}, {1, DATA}, {2, DATA + 2}, {MACH, 0x10}, {MACL, 0x7FFFFFFF}},
     {{1, DATA + 2}, {2, DATA + 4}, {MACH, 0x11}}, {{DATA, 0x00010001}}},
    {"mac.w with S negative limit", {0x421F}, {{S, 1}, {1, DATA}, {2, DATA + 2}, {MACH, 0}, {MACL, 0x80000000}},
     {{1, DATA + 2}, {2, DATA + 4}, {MACH, 1}}, {{DATA, 0xFFFF0001}}},
    {"mac.w with S in range leaves MACH", {0x421F}, {{S, 1}, {1, DATA}, {2, DATA + 2}, {MACH, 0x20}, {MACL, 5}},
     {{1, DATA + 2}, {2, DATA + 4}, {MACL, 0xFFFFFFFF}}, {{DATA, 0xFFFA0001}}},
    {"mac.w without S is 64-bit", {0x421F}, {{1, DATA}, {2, DATA + 2}, {MACH, 0}, {MACL, 0xFFFFFFFF}},
     {{1, DATA + 2}, {2, DATA + 4}, {MACH, 1}, {MACL, 0}}, {{DATA, 0x00010001}}},
    {"mac.w with n = m advances by 4", {0x411F}, {{1, DATA}, {MACH, 0}, {MACL, 0}},
     {{1, DATA + 4}, {MACL, 6}}, {{DATA, 0x00030002}}},
};

// The dynamic shifts take the direction from the sign of the count and the distance from its low
// five bits. A count of 32 has zero there and shifts by nothing, while -32 has zero there too but
// is negative and shifts everything out: shad leaves copies of the sign, shld leaves 0. The byte
// operations change one byte of a little-endian word, so tas.b at DATA + 1 turns 0x00000100 into
// 0x00008100 and must not touch its neighbours.
const Case LOGIC_AND_SHIFTS[] = {
    {"and #imm is unsigned", {0xC9F0}, {{0, 0xFFFFFFFF}}, {{0, 0xF0}}},
    {"or #imm", {0xCB80}, {{0, 0x01}}, {{0, 0x81}}},
    {"xor #imm", {0xCAFF}, {{0, 0x0F}}, {{0, 0xF0}}},
    {"tst #imm", {0xC880}, {{0, 0x7F}}, {{T, 1}}},
    {"tst", {0x2218}, {{1, 1}, {2, 3}, {T, 1}}, {{T, 0}}},
    {"not", {0x6217}, {{1, 0x0F0F0F0F}}, {{2, 0xF0F0F0F0}}},
    {"and.b #imm,@(r0,gbr)", {0xCD0F}, {{GBR, DATA}, {0, 1}}, {}, {{DATA, 0x0000AB00}}, {{DATA, 0x00000B00}}},
    {"or.b #imm,@(r0,gbr)", {0xCF80}, {{GBR, DATA}, {0, 3}}, {}, {{DATA, 0x01000000}}, {{DATA, 0x81000000}}},
    {"xor.b #imm,@(r0,gbr)", {0xCEFF}, {{GBR, DATA}, {0, 0}}, {}, {{DATA, 0x0F}}, {{DATA, 0xF0}}},
    {"tst.b #imm,@(r0,gbr)", {0xCC01}, {{GBR, DATA}, {0, 0}, {T, 1}}, {{T, 0}}, {{DATA, 0x01}}, {{DATA, 0x01}}},
    {"tas.b on a zero byte", {0x411B}, {{1, DATA}}, {{T, 1}}, {{DATA, 0x11223300}}, {{DATA, 0x11223380}}},
    {"tas.b on a set byte", {0x411B}, {{1, DATA + 1}, {T, 1}}, {{T, 0}}, {{DATA, 0x00000100}}, {{DATA, 0x00008100}}},
    {"shad by -32 of a negative value", {0x421C}, {{1, 0xFFFFFFE0}, {2, 0x80000000}}, {{2, 0xFFFFFFFF}}},
    {"shad by -32 of a positive value", {0x421C}, {{1, 0xFFFFFFE0}, {2, 0x7FFFFFFF}}, {{2, 0}}},
    {"shad by 32 is a shift by 0", {0x421C}, {{1, 32}, {2, 0x12345678}}, {{2, 0x12345678}}},
    {"shad by -1", {0x421C}, {{1, 0xFFFFFFFF}, {2, 0x80000000}}, {{2, 0xC0000000}}},
    {"shad by 4", {0x421C}, {{1, 4}, {2, 0x12345678}}, {{2, 0x23456780}}},
    {"shad of itself", {0x422C}, {{2, 0xFFFFFFFC}}, {{2, 0xFFFFFFFF}}},
    {"shld by -32", {0x421D}, {{1, 0xFFFFFFE0}, {2, 0x80000000}}, {{2, 0}}},
    {"shld by -1", {0x421D}, {{1, 0xFFFFFFFF}, {2, 0x80000000}}, {{2, 0x40000000}}},
    {"shll sets T", {0x4200}, {{2, 0x80000001}}, {{2, 2}, {T, 1}}},
    {"shal sets T", {0x4220}, {{2, 0x40000000}, {T, 1}}, {{2, 0x80000000}, {T, 0}}},
    {"shlr", {0x4201}, {{2, 0x80000001}}, {{2, 0x40000000}, {T, 1}}},
    {"shar keeps the sign", {0x4221}, {{2, 0x80000000}, {T, 1}}, {{2, 0xC0000000}, {T, 0}}},
    {"rotl", {0x4204}, {{2, 0x80000000}}, {{2, 1}, {T, 1}}},
    {"rotr", {0x4205}, {{2, 1}}, {{2, 0x80000000}, {T, 1}}},
    {"rotcl takes the old T", {0x4224}, {{2, 0x80000000}, {T, 1}}, {{2, 1}, {T, 1}}},
    {"rotcr takes the old T", {0x4225}, {{2, 1}, {T, 0}}, {{2, 0}, {T, 1}}},
    {"rotcr puts T on top", {0x4225}, {{2, 2}, {T, 1}}, {{2, 0x80000001}, {T, 0}}},
    {"shll2 leaves T", {0x4208}, {{2, 0xC0000001}, {T, 1}}, {{2, 4}}},
    {"shll8", {0x4218}, {{2, 0x12345678}}, {{2, 0x34567800}}},
    {"shll16", {0x4228}, {{2, 0x12345678}}, {{2, 0x56780000}}},
    {"shlr2", {0x4209}, {{2, 0x80000003}}, {{2, 0x20000000}}},
    {"shlr8", {0x4219}, {{2, 0x12345678}}, {{2, 0x00123456}}},
    {"shlr16", {0x4229}, {{2, 0x12345678}}, {{2, 0x00001234}}},
};
// clang-format on

TEST(ExecInt, Moves) {
    // The PC-relative rows show the rounding. For long operands the base is the PC plus 4 rounded
    // down to a multiple of 4, so mova with displacement 1 yields 0x8C001008 both from 0x8C001000
    // and from 0x8C001002. The word form does not round: from CODE + 2 it reads CODE + 6, the
    // upper half of the word placed at CODE + 4, and sign-extends 0x8001. Where source and address
    // are the same register, a load keeps the loaded value and a push stores the value from before
    // the decrement.
    for (const Case& c : MOVES) run_case(c);
}
TEST(ExecInt, Arithmetic) {
    for (const Case& c : ARITHMETIC) run_case(c);
}
TEST(ExecInt, LogicAndShifts) {
    for (const Case& c : LOGIC_AND_SHIFTS) run_case(c);
}

// An operation that faults returns its address error and changes no register.
TEST(ExecInt, AddressErrorsLeaveRegistersUnchanged) {
    using sh4::ExceptionKind;
    // One faulting instruction with the registers it needs and the exact error it must return.
    struct Fault {
        const char* name;
        uint16_t opcode;
        std::vector<Set> in;
        ExceptionKind kind;
        // The address that was accessed, after any decrement, displacement or index, and not the
        // content of the base register.
        uint32_t address;
    };
    // The addresses follow from the forms: a long push from DATA + 2 fails at DATA + 2 - 4 = DATA
    // - 2, and a store at displacement 4 from DATA + 1 fails at DATA + 5. In the mac.l row the
    // first read, through r2, succeeds and the second one faults, so the increment of r2 must not
    // have been committed by then.
    const Fault cases[] = {
        {"mov.w push with odd rn", 0x2215, {{2, DATA + 1}}, ExceptionKind::WriteAddressError, DATA - 1},
        {"mov.l push misaligned", 0x2216, {{2, DATA + 2}}, ExceptionKind::WriteAddressError, DATA - 2},
        {"mov.l load misaligned", 0x6212, {{1, DATA + 2}}, ExceptionKind::ReadAddressError, DATA + 2},
        {"mov.l pop misaligned", 0x6216, {{1, DATA + 1}}, ExceptionKind::ReadAddressError, DATA + 1},
        {"mov.w pop misaligned", 0x6115, {{1, DATA + 1}}, ExceptionKind::ReadAddressError, DATA + 1},
        {"mov.w store misaligned", 0x2211, {{2, DATA + 3}}, ExceptionKind::WriteAddressError, DATA + 3},
        {"mov.l store disp misaligned", 0x1121, {{1, DATA + 1}}, ExceptionKind::WriteAddressError, DATA + 5},
        {"mov.w @(r0,rm) misaligned", 0x021D, {{0, 1}, {1, DATA}}, ExceptionKind::ReadAddressError, DATA + 1},
        {"mov.l @(disp,gbr) misaligned",
         0xC601,
         {{GBR, DATA + 2}},
         ExceptionKind::ReadAddressError,
         DATA + 6},
        {"mac.l second read misaligned",
         0x021F,
         {{2, DATA}, {1, DATA + 2}},
         ExceptionKind::ReadAddressError,
         DATA + 2},
        {"mac.w first read misaligned",
         0x421F,
         {{2, DATA + 1}, {1, DATA}},
         ExceptionKind::ReadAddressError,
         DATA + 1},
        {"movca.l misaligned", 0x01C3, {{1, DATA + 2}}, ExceptionKind::WriteAddressError, DATA + 2},
        {"sts.l pr,@-r15 misaligned",
         0x4F22,
         {{15, 0x8C000002}},
         ExceptionKind::WriteAddressError,
         0x8BFFFFFE},
        {"lds.l @r15+,pr misaligned",
         0x4F26,
         {{15, 0x8C000001}},
         ExceptionKind::ReadAddressError,
         0x8C000001},
        {"ldc.l @r15+,sr misaligned",
         0x4F07,
         {{15, 0x8C000002}},
         ExceptionKind::ReadAddressError,
         0x8C000002},
        {"stc.l sr,@-r3 misaligned", 0x4303, {{3, DATA + 1}}, ExceptionKind::WriteAddressError, DATA - 3},
    };
    for (const Fault& f : cases) {
        SCOPED_TRACE(f.name);
        RamBus bus;
        Cpu cpu = poisoned_cpu();
        for (const Set& s : f.in) apply(cpu, s);
        bus.write16(CODE & 0x1FFFFFFF, f.opcode);
        // Taken once the inputs are in place, as the state that has to survive the fault.
        const Cpu before = cpu;
        // exec_one is called instead of step because it returns the error without entering the
        // exception. After step the PC, SR and saved registers would have changed, and this
        // comparison would be impossible.
        const sh4::Outcome r = cpu.exec_one(bus, CODE, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (sh4::Exception{f.kind, f.address}));
        EXPECT_TRUE(Cpu::same_architectural_state(cpu, before)) << dump(cpu);
    }
}

// Byte accesses and the cache operations never fault.
TEST(ExecInt, ByteAccessesAndCacheOperationsNeverFault) {
    const uint16_t ops[] = {0x6210 /* mov.b @r1,r2 */, 0x2210 /* mov.b r1,@r2 */, 0x411B /* tas.b @r1 */,
                            0x0193 /* ocbi @r1 */,     0x01A3 /* ocbp @r1 */,     0x01B3 /* ocbwb @r1 */};
    for (uint16_t op : ops) {
        RamBus bus;
        Cpu cpu = poisoned_cpu();
        // Both addresses are odd, which would be an error for word and long accesses; a byte has
        // no alignment, and the cache operations must accept any address within a line.
        cpu.r[1] = DATA + 3;
        cpu.r[2] = DATA + 1;
        bus.write16(CODE & 0x1FFFFFFF, op);
        EXPECT_TRUE(cpu.exec_one(bus, CODE, false).has_value()) << std::hex << op;
    }
}

// Unsigned 64/32 division by the DIV0U / ROTCL / DIV1 sequence, and signed
// 32/32 division by DIV0S / DIV1, against plain C++ division.
TEST(ExecInt, Div1SequencesMatchIntegerDivision) {
    // The fixed seed lets a failing pair of operands be met again on the next run.
    std::mt19937 rng(12345);
    // Unsigned: r1 = divisor, r2 = high dividend, r3 = low dividend.
    std::vector<uint16_t> unsigned_div{0x0019};
    // Each round yields one quotient bit. The rotcl moves the top bit of r3 into T and the
    // previous quotient bit into its bottom; div1 then shifts T into r2, adds or subtracts the
    // divisor, and leaves the new quotient bit in T. The two instructions must alternate in this
    // order, as T is their only link.
    for (int i = 0; i < 32; ++i) {
        unsigned_div.push_back(0x4324);  // rotcl r3
        unsigned_div.push_back(0x3214);  // div1 r1,r2
    }
    // The last quotient bit is still in T after the loop, and this rotation brings it into r3. It
    // also pushes out the 0 that the first rotation took from div0u.
    unsigned_div.push_back(0x4324);
    for (int i = 0; i < 300; ++i) {
        // Shifting by 0 to 31 places spreads the divisors over all magnitudes, where plain random
        // words would nearly all be large. The shift can leave 0, so the next line replaces it.
        uint32_t divisor = rng() >> (rng() % 32);
        if (divisor == 0) divisor = 1;
        // The high half must be below the divisor, or the quotient would not fit in 32 bits. Every
        // third round uses 0, which is an ordinary 32-bit dividend.
        const uint32_t hi = i % 3 == 0 ? 0 : rng() % divisor;
        const uint32_t lo = rng();
        RamBus bus;
        Cpu cpu = poisoned_cpu();
        cpu.r[1] = divisor;
        cpu.r[2] = hi;
        cpu.r[3] = lo;
        for (size_t k = 0; k < unsigned_div.size(); ++k)
            bus.write16((CODE & 0x1FFFFFFF) + 2 * k, unsigned_div[k]);
        // The sequence has no branches, so one step per opcode runs it to the end: 1 + 64 + 1 = 66
        // steps.
        for (size_t k = 0; k < unsigned_div.size(); ++k) ASSERT_FALSE(sh4::step(cpu, bus).has_value());
        const uint64_t dividend = (uint64_t{hi} << 32) | lo;
        ASSERT_EQ(cpu.r[3], static_cast<uint32_t>(dividend / divisor))
            << std::hex << dividend << " / " << divisor;
    }
    // Signed 32/32 by the manual's sequence: r0 = divisor, r2 = dividend.
    std::vector<uint16_t> signed_div{
        0x6323,  // mov r2,r3
        0x4324,  // rotcl r3
        0x311A,  // subc r1,r1: r1:r2 is the sign-extended dividend
        0xE300,  // mov #0,r3
        0x323A,  // subc r3,r2: one's complement of a negative dividend
        0x2107,  // div0s r0,r1
    };
    // The same alternation as in the unsigned case, now with the dividend in r2 giving up its bits
    // while the quotient moves in, and with r1 as the running remainder. The div0s before the loop
    // has recorded the signs in Q and M, from which div1 chooses between adding and subtracting.
    for (int i = 0; i < 32; ++i) {
        signed_div.push_back(0x4224);  // rotcl r2
        signed_div.push_back(0x3104);  // div1 r0,r1
    }
    signed_div.push_back(0x4224);  // rotcl r2
    signed_div.push_back(0x323E);  // addc r3,r2: back to two's complement
    for (int i = 0; i < 300; ++i) {
        // The right shift keeps the sign, so small negative operands such as -1 occur too. A
        // positive value can become 0, which must not be a divisor and is replaced.
        auto divisor = static_cast<int32_t>(rng()) >> (rng() % 31);
        if (divisor == 0) divisor = -7;
        const auto dividend = static_cast<int32_t>(rng()) >> (rng() % 31);
        // This quotient, 2147483648, does not fit in an int32_t, and the C++ division used as the
        // reference would be undefined.
        if (divisor == -1 && dividend == INT32_MIN) continue;
        RamBus bus;
        Cpu cpu = poisoned_cpu();
        cpu.r[0] = static_cast<uint32_t>(divisor);
        cpu.r[2] = static_cast<uint32_t>(dividend);
        for (size_t k = 0; k < signed_div.size(); ++k)
            bus.write16((CODE & 0x1FFFFFFF) + 2 * k, signed_div[k]);
        for (size_t k = 0; k < signed_div.size(); ++k) ASSERT_FALSE(sh4::step(cpu, bus).has_value());
        // C++ truncates toward zero, so -7 / 2 has to give -3 and not -4. The one's complement
        // step at the start and the final addc are what make the guest sequence agree.
        ASSERT_EQ(static_cast<int32_t>(cpu.r[2]), dividend / divisor) << dividend << " / " << divisor;
    }
}

}  // namespace

namespace {

// The executors stop with an internal error naming an operation outside their range.
TEST(ExecIntDeathTest, OperationsOutsideTheRange) {
    RamBus bus;
    Cpu cpu;
    // Each death check runs its statement in a child process and matches the text it prints, so
    // the shared CPU and bus here are not affected by the abort.
    EXPECT_DEATH((void)cpu.exec_int(bus, sh4::decode::Op::Bf, 0x8B00), "not an Int op: Bf");
    EXPECT_DEATH((void)cpu.exec_int(bus, sh4::decode::Op::Illegal, 0xFFFF), "not an Int op: Illegal");
    // The shift helper has a narrower range of its own: Add is integer arithmetic but still not a
    // shift.
    EXPECT_DEATH((void)cpu.int_shift(sh4::decode::Op::Add, 0x300C), "not a shift op: Add");
    EXPECT_DEATH((void)cpu.exec_ctrl(bus, sh4::decode::Op::MovRR, 0x6003), "not a control op: MovRR");
}

}  // namespace
