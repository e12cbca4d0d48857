// The compiler's pure tables: register footprints, the inline-support rules
// and the plan code of a step.
#include <gtest/gtest.h>

#include <cstdint>

#include "jit/footprint.h"
#include "jit/inline.h"
#include "jit/regcache.h"
#include "sh4/decode.h"
#include "sh4/effects.h"

namespace {

using sh4::decode::Op;
using sh4_jit::Key;
using sh4_jit::footprint::ALL_FLOAT;
using sh4_jit::footprint::EVERYTHING;
using sh4_jit::footprint::Footprint;
using sh4_jit::footprint::of_op;
using sh4_jit::inlining::plan;
using sh4_jit::inlining::StepMode;
using sh4_jit::inlining::supported;
using sh4_jit::regcache::Touch;

// Key bits.
constexpr Key PR = 0x01, SZ = 0x02, FR = 0x04, FD = 0x08, RB = 0x10, MD = 0x20, DN = 0x40;

// One bit per register: general register n sits at bit n, so r(3) | r(5) is 0x28. The one being
// shifted is 64 bits wide because the indices go up to 50, too far for a plain int.
constexpr uint64_t r(unsigned n) { return uint64_t{1} << n; }
// T, PR and FPUL take bits 16 to 18, after the sixteen general registers, and the float registers
// start at 19: f(1, 4) is r(19 + 16 + 4), bit 39, and f(1, 15) is bit 50, the highest. PR_REG has
// a longer name because PR is already the key bit. The tests compare raw masks, so these positions
// must agree with the ones the compiler uses.
constexpr uint64_t T = r(16), PR_REG = r(17), FPUL = r(18);
// R0 to R7 are the banked general registers. A write to SR can switch banks and so put other
// values under all eight names at once, which is why ldc r14,sr and rte are expected to read and
// write the whole group.
constexpr uint64_t R0_R7 = 0xFF;
// Physical float register n of a bank.
constexpr uint64_t f(unsigned bank, unsigned n) { return r(19 + 16 * bank + n); }

// Used in failure messages only. All encodings of an operation share one name, so the operands
// show up only in a row's `what` text.
const char* name(uint16_t opcode) { return sh4::decode::op_name(sh4::decode::decode(opcode)); }

// The text is compared exactly, spaces and braces included. 1ull << 50 is the highest register,
// float 15 of bank 1, and 2251799813685247 is 2^51 - 1, the value of EVERYTHING. The last row has
// bits beyond the 51 registers: they must be printed too, and as unsigned numbers, so ~0 does not
// come out as -1.
TEST(RegcacheTouch, DebugTextNamesBothMasksInDecimal) {
    struct Case {
        Touch touch;
        const char* text;
    };
    // The empty inner braces in the second row also check that a Touch with no initial values has
    // both masks zero.
    const Case cases[] = {
        {{5, 1}, "Touch { read: 5, wrote: 1 }"},
        {{}, "Touch { read: 0, wrote: 0 }"},
        {{0, 1ull << 50}, "Touch { read: 0, wrote: 1125899906842624 }"},
        {{EVERYTHING, 16}, "Touch { read: 2251799813685247, wrote: 16 }"},
        {{~0ull, ~0ull}, "Touch { read: 18446744073709551615, wrote: 18446744073709551615 }"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.touch.debug(), c.text);
}

// Decodes single opcodes, asks of_op for their footprint and compares both masks exactly, so a
// mask that is too wide fails just like one that is too narrow. For 0xF120 the fields are n = 1
// and m = 2: fadd reads FR1 and FR2, bits 20 and 21, and writes FR1, bit 20. The later tests cover
// all opcodes but check looser rules, so exact masks are pinned down here and in the privileged
// table.
TEST(Footprint, MasksOfOperationsAndModes) {
    // Key 0 means user mode with the FPU on, single precision, single-register moves and float
    // bank 0. A row names only the bits that differ from that.
    struct Case {
        uint16_t opcode;
        Key key;
        // Float masks name physical registers. That is why frchg, which only changes the bank the
        // names refer to, has 0 in both columns, while FR in the key moves fadd from f(0, n) to
        // f(1, n). The general registers have no such second set of bits, so a bank switch there
        // counts as reading and writing R0 to R7.
        uint64_t reads, writes;
        const char* what;
    };
    const Footprint everything{EVERYTHING, EVERYTHING};
    // clang-format off
    const Case cases[] = {
        // A byte store cannot raise an address error; a word store can.
        {0x2530, 0,       r(3) | r(5), 0,            "mov.b r3,@r5"},
        {0x2530, 0x7F,    r(3) | r(5), 0,            "mov.b r3,@r5 in every mode bit"},
        {0x2531, MD,      EVERYTHING, EVERYTHING,    "mov.w r3,@r5"},
        {0x6531, MD,      EVERYTHING, EVERYTHING,    "mov.w @r3,r5"},
        {0x8535, MD,      EVERYTHING, EVERYTHING,    "mov.w @(10,r3),r0"},
        // Which field is Rn and which Rm.
        {0x6533, 0,       r(3), r(5),                "mov r3,r5"},
        {0x6534, 0,       r(3), r(3) | r(5),         "mov.b @r3+,r5"},
        {0x2534, 0,       r(3) | r(5), r(5),         "mov.b r3,@-r5"},
        {0x8035, 0,       r(0) | r(3), 0,            "mov.b r0,@(5,r3)"},
        {0x8435, 0,       r(3), r(0),                "mov.b @(5,r3),r0"},
        {0x0534, 0,       r(0) | r(3) | r(5), 0,     "mov.b r3,@(r0,r5)"},
        {0x053C, 0,       r(0) | r(3), r(5),         "mov.b @(r0,r3),r5"},
        {0xC010, 0,       r(0), 0,                   "mov.b r0,@(16,gbr)"},
        {0xC410, 0,       0, r(0),                   "mov.b @(16,gbr),r0"},
        {0xC710, 0,       0, r(0),                   "mova"},
        {0x9510, 0,       0, r(5),                   "mov.w @(disp,pc),r5"},
        {0x2A3D, 0,       r(3) | r(10), r(10),       "xtrct r3,r10"},
        // T and PR.
        {0x0529, 0,       T, r(5),                   "movt r5"},
        {0x353E, 0,       r(3) | r(5) | T, r(5) | T, "addc r3,r5"},
        {0x353F, 0,       r(3) | r(5), r(5) | T,     "addv r3,r5"},
        {0x653A, 0,       r(3) | T, r(5) | T,        "negc r3,r5"},
        {0x4524, 0,       r(5) | T, r(5) | T,        "rotcl r5"},
        {0x4510, 0,       r(5), r(5) | T,            "dt r5"},
        {0x3530, 0,       r(3) | r(5), T,            "cmp/eq r3,r5"},
        {0x8801, 0,       r(0), T,                   "cmp/eq #1,r0"},
        {0xCC01, 0,       r(0), T,                   "tst.b #1,@(r0,gbr)"},
        {0x0019, 0,       0, T,                      "div0u"},
        {0xC901, 0,       r(0), r(0),                "and #1,r0"},
        {0x353D, 0,       r(3) | r(5), 0,            "dmuls.l r3,r5"},
        // Branches.
        {0x8900, 0,       T, 0,                      "bt"},
        {0x8F00, 0,       T, 0,                      "bf/s"},
        {0xA010, 0,       0, 0,                      "bra"},
        {0xB010, 0,       0, PR_REG,                 "bsr"},
        {0x0B23, 0,       r(11), 0,                  "braf r11"},
        {0x0B03, 0,       r(11), PR_REG,             "bsrf r11"},
        {0x4B2B, 0,       r(11), 0,                  "jmp @r11"},
        {0x4B0B, 0,       r(11), PR_REG,             "jsr @r11"},
        {0x000B, 0,       PR_REG, 0,                 "rts"},
        // System registers.
        {0x052A, 0,       PR_REG, r(5),              "sts pr,r5"},
        {0x452A, 0,       r(5), PR_REG,              "lds r5,pr"},
        {0x4E1E, 0,       r(14), 0,                  "ldc r14,gbr (not privileged)"},
        {0x0312, 0,       0, r(3),                   "stc gbr,r3 (not privileged)"},
        {0x4E17, 0,       EVERYTHING, EVERYTHING,    "ldc.l @r14+,gbr"},
        {0xC301, MD,      EVERYTHING, EVERYTHING,    "trapa"},
        {0xFFFF, MD,      EVERYTHING, EVERYTHING,    "an illegal opcode"},
        {0x0083, 0,       r(0), 0,                   "pref @r0"},
        // Floating point: FRn, FRm and FR0 follow FPSCR.FR; PR = 1 widens
        // each to every float register.
        {0xF120, 0,       f(0, 1) | f(0, 2), f(0, 1), "fadd fr2,fr1"},
        {0xF120, FR,      f(1, 1) | f(1, 2), f(1, 1), "fadd fr2,fr1 in bank 1"},
        {0xF120, PR,      ALL_FLOAT, ALL_FLOAT,       "fadd dr2,dr0"},
        {0xF120, PR | FR, ALL_FLOAT, ALL_FLOAT,       "fadd dr2,dr0 in bank 1"},
        {0xF124, 0,       f(0, 1) | f(0, 2), T,       "fcmp/eq fr2,fr1"},
        {0xF124, PR,      ALL_FLOAT, T,               "fcmp/eq dr2,dr0"},
        {0xF12E, 0,       f(0, 0) | f(0, 1) | f(0, 2), f(0, 1), "fmac fr0,fr2,fr1"},
        {0xF12E, FR,      f(1, 0) | f(1, 1) | f(1, 2), f(1, 1), "fmac fr0,fr2,fr1 in bank 1"},
        {0xF35D, 0,       f(0, 3), f(0, 3),           "fabs fr3"},
        {0xF35D, PR,      ALL_FLOAT, ALL_FLOAT,       "fabs dr2"},
        {0xF31D, 0,       f(0, 3), FPUL,              "flds fr3,fpul"},
        {0xF31D, PR,      ALL_FLOAT, FPUL,            "flds under PR = 1"},
        {0xF32D, FR,      FPUL, f(1, 3),              "float fpul,fr3 in bank 1"},
        {0xF38D, 0,       0, f(0, 3),                 "fldi0 fr3"},
        {0xF3BD, 0,       ALL_FLOAT, FPUL,            "fcnvds"},
        {0xF3AD, 0,       FPUL, ALL_FLOAT,            "fcnvsd"},
        {0xF2ED, 0,       ALL_FLOAT, ALL_FLOAT,       "fipr"},
        {0x435A, 0,       r(3), FPUL,                 "lds r3,fpul"},
        {0x035A, 0,       FPUL, r(3),                 "sts fpul,r3"},
        {0x036A, 0,       0, r(3),                    "sts fpscr,r3"},
        {0x436A, 0,       r(3), 0,                    "lds r3,fpscr"},
        {0xFBFD, 0,       0, 0,                       "frchg"},
        {0xF3FD, 0,       0, 0,                       "fschg"},
        {0xF438, 0,       EVERYTHING, EVERYTHING,     "fmov.s @r3,fr4"},
        // Fmov: single registers under SZ = 0, pairs under SZ = 1, where an
        // odd field names the pair of the other bank.
        {0xF43C, 0,       f(0, 3), f(0, 4),           "fmov fr3,fr4"},
        {0xF43C, FR,      f(1, 3), f(1, 4),           "fmov fr3,fr4 in bank 1"},
        {0xF42C, SZ,      f(0, 2) | f(0, 3), f(0, 4) | f(0, 5), "fmov dr2,dr4"},
        {0xF43C, SZ,      f(1, 2) | f(1, 3), f(0, 4) | f(0, 5), "fmov xd2,dr4"},
        {0xF52C, SZ,      f(0, 2) | f(0, 3), f(1, 4) | f(1, 5), "fmov dr2,xd4"},
        {0xFFFC, SZ,      f(1, 14) | f(1, 15), f(1, 14) | f(1, 15), "fmov xd14,xd14"},
        {0xF43C, SZ | FR, f(0, 2) | f(0, 3), f(1, 4) | f(1, 5), "fmov xd2,dr4 in bank 1"},
        {0xF52C, SZ | FR, f(1, 2) | f(1, 3), f(0, 4) | f(0, 5), "fmov dr2,xd4 in bank 1"},
        {0xF43C, SZ | PR, ALL_FLOAT, ALL_FLOAT,       "fmov under SZ = 1 and PR = 1"},
        // SR.FD: every floating-point operation traps, nothing else changes.
        {0xF35D, FD,      EVERYTHING, EVERYTHING,     "fabs fr3 with the FPU disabled"},
        {0xF120, FD,      EVERYTHING, EVERYTHING,     "fadd with the FPU disabled"},
        {0x435A, FD,      EVERYTHING, EVERYTHING,     "lds r3,fpul with the FPU disabled"},
        {0x036A, FD,      EVERYTHING, EVERYTHING,     "sts fpscr,r3 with the FPU disabled"},
        {0xFBFD, FD,      EVERYTHING, EVERYTHING,     "frchg with the FPU disabled"},
        {0xF3FD, FD,      EVERYTHING, EVERYTHING,     "fschg with the FPU disabled"},
        {0x6533, FD,      r(3), r(5),                 "mov r3,r5 with the FPU disabled"},
        {0x4B0B, FD,      r(11), PR_REG,              "jsr with the FPU disabled"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The opcode is passed along with its operation because the register fields are in the
        // opcode. Take 0xF43C under SZ, with n = 4 and m = 3: the odd 3 means registers 2 and 3 of
        // the bank not in use, bits 37 and 38, and the even 4 means registers 4 and 5 of the
        // current bank, bits 23 and 24. With FR set as well, the two banks trade places.
        const Footprint got = of_op(sh4::decode::decode(c.opcode), c.opcode, c.key);
        // A mismatch does not end the loop, so one run reports every wrong row and both of its
        // masks.
        EXPECT_EQ(got.reads, c.reads) << c.what << " (" << name(c.opcode) << ", key " << int(c.key) << ")";
        EXPECT_EQ(got.writes, c.writes) << c.what << " (" << name(c.opcode) << ", key " << int(c.key) << ")";
    }
    // The word store again, now with key 0 instead of MD: the chance of an address error does not
    // depend on the mode, so user mode must give the same full footprint.
    EXPECT_EQ(of_op(Op::MovWStore, 0x2531, 0), everything);
}

// In user mode these instructions raise an exception instead of doing their work, so they must
// give EVERYTHING for both masks. With MD set the same opcode narrows to the registers it really
// uses. The memory forms at the end of the table stay at EVERYTHING either way.
TEST(Footprint, PrivilegedOperationsInUserModeGiveEverything) {
    struct Case {
        uint16_t opcode;
        // stc sr reads T because T is a bit of SR, and for the same reason ldc r14,sr and rte
        // write it.
        uint64_t reads, writes;  // in privileged mode
        const char* what;
    };
    // clang-format off
    const Case cases[] = {
        {0x4A2E, r(10), 0,              "ldc r10,vbr"},
        {0x4A3E, r(10), 0,              "ldc r10,ssr"},
        {0x4A4E, r(10), 0,              "ldc r10,spc"},
        {0x4AFA, r(10), 0,              "ldc r10,dbr"},
        {0x4E0E, r(14) | R0_R7, R0_R7 | T, "ldc r14,sr"},
        {0x4F9E, r(15), R0_R7,          "ldc r15,r1_bank"},
        {0x002B, R0_R7, R0_R7 | T,      "rte"},
        {0x001B, 0, 0,                  "sleep"},
        {0x0038, 0, 0,                  "ldtlb"},
        {0x0302, T, r(3),               "stc sr,r3"},
        {0x0322, 0, r(3),               "stc vbr,r3"},
        {0x0332, 0, r(3),               "stc ssr,r3"},
        {0x0342, 0, r(3),               "stc spc,r3"},
        {0x033A, 0, r(3),               "stc sgr,r3"},
        {0x03FA, 0, r(3),               "stc dbr,r3"},
        {0x03A2, 0, r(3),               "stc r2_bank,r3"},
        // The memory forms can raise an address error in any mode.
        {0x4A27, EVERYTHING, EVERYTHING, "ldc.l @r10+,vbr"},
        {0x4A07, EVERYTHING, EVERYTHING, "ldc.l @r10+,sr"},
        {0x4AF6, EVERYTHING, EVERYTHING, "ldc.l @r10+,dbr"},
        {0x4A97, EVERYTHING, EVERYTHING, "ldc.l @r10+,r1_bank"},
        {0x4332, EVERYTHING, EVERYTHING, "stc.l sgr,@-r3"},
        {0x4393, EVERYTHING, EVERYTHING, "stc.l r1_bank,@-r3"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const Op op = sh4::decode::decode(c.opcode);
        // None of these keys has MD set. The last one is 0x5F, every key bit except MD, which
        // shows that no other bit can be mistaken for privilege.
        for (const Key key : {Key(0), Key(RB), Key(PR | SZ | FR | FD | RB | DN)}) {
            const Footprint user = of_op(op, c.opcode, key);
            EXPECT_EQ(user.reads, EVERYTHING) << c.what << ", key " << int(key);
            EXPECT_EQ(user.writes, EVERYTHING) << c.what << ", key " << int(key);
        }
        // MD alone keeps the FPU on and the other mode bits clear, so a narrow mask here depends
        // on privilege and nothing else.
        const Footprint privileged = of_op(op, c.opcode, MD);
        EXPECT_EQ(privileged.reads, c.reads) << c.what;
        EXPECT_EQ(privileged.writes, c.writes) << c.what;
    }
}

// Every mode the footprints depend on: PR, SZ, FR, FD and MD.
Key mode_key(unsigned i) { return static_cast<Key>((i & 0xF) | ((i & 0x10) << 1)); }

// Goes through all 65536 opcodes under 32 keys each, about two million footprints, illegal opcodes
// included. mode_key moves bit 4 of the counter to bit 5, so i = 0x10 gives MD, 0x20, and RB is
// left out, as is DN.
TEST(Footprint, EveryMaskStaysInsideTheFiftyOneRegisters) {
    // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
    // loop would never end. The casts below narrow it again for each call.
    for (unsigned opcode = 0; opcode < 0x10000; ++opcode) {
        const Op op = sh4::decode::decode(static_cast<uint16_t>(opcode));
        for (unsigned i = 0; i < 32; ++i) {
            const Footprint fp = of_op(op, static_cast<uint16_t>(opcode), mode_key(i));
            // EVERYTHING has bits 0 to 50 set, so this is nonzero exactly when a mask has a bit at
            // 51 or above. ASSERT stops the test at the first bad opcode; a single wrong rule
            // could otherwise print thousands of failures.
            ASSERT_EQ(fp.reads & ~EVERYTHING, 0u) << std::hex << opcode << " key " << int(mode_key(i));
            ASSERT_EQ(fp.writes & ~EVERYTHING, 0u) << std::hex << opcode << " key " << int(mode_key(i));
            // What may read everything may also write everything.
            if (fp.reads == EVERYTHING) {
                // The rule goes one way only: a full read mask demands a full write mask, but a
                // full write mask alone is not checked.
                ASSERT_EQ(fp.writes, EVERYTHING) << std::hex << opcode;
            }
        }
    }
}

// The processor's own table of general-register effects, for every opcode in
// privileged mode with the FPU on: a footprint that missed a register the
// instruction touches would leave a stale cached value behind an interpreter
// step. Rows the processor marks as barriers describe no exact registers.
TEST(Footprint, CoversTheGeneralRegistersTheProcessorTouches) {
    for (unsigned opcode = 0; opcode < 0x10000; ++opcode) {
        const auto op16 = static_cast<uint16_t>(opcode);
        const Op op = sh4::decode::decode(op16);
        // The processor's masks are compared directly with the footprint's, so both must keep
        // general register n at bit n.
        const sh4::Effects e = sh4::effects::effects(op, op16);
        if (e.barrier) continue;
        // Both keys have MD set and FD clear. Without that, privileged or floating-point
        // operations would answer EVERYTHING and pass whatever their own masks said. The second
        // key adds PR, SZ and FR to reach the other floating-point cases.
        for (const Key key : {Key(MD), Key(MD | PR | SZ | FR)}) {
            const Footprint fp = of_op(op, op16, key);
            // Leaves the registers the processor reads and the footprint lacks. If the processor
            // reads R3 and R5, 0x28, and the footprint has only R3, 0x20 remains and the check
            // fails. A footprint that is too wide passes, since it costs work but never leaves a
            // stale value.
            EXPECT_EQ(e.reads & ~fp.reads, 0u) << std::hex << opcode << " " << sh4::decode::op_name(op);
            EXPECT_EQ(e.writes & ~fp.writes, 0u) << std::hex << opcode << " " << sh4::decode::op_name(op);
        }
    }
}

// fpu_single is more than the inverse of PR: it also needs the FPU on, so FD alone turns it off.
// RB and the unused bit 0x80 must give the same flags as key 0.
TEST(InlineStepMode, FlagsComeFromTheKey) {
    struct Case {
        Key key;
        StepMode mode;
    };
    // Sets the fields by name, so the rows depend on this parameter order and not on the order of
    // the fields in StepMode.
    auto m = [](bool fr_bank, bool fpu_single, bool sz, bool dn, bool fd, bool md) {
        StepMode s;
        s.fr_bank = fr_bank, s.fpu_single = fpu_single, s.sz = sz, s.dn = dn, s.fd = fd, s.md = md;
        return s;
    };
    // clang-format off
    const Case cases[] = {
        //              fr_bank fpu_single sz     dn     fd     md
        {0x00,        m(false, true,      false, false, false, false)},
        {PR,          m(false, false,     false, false, false, false)},
        {SZ,          m(false, true,      true,  false, false, false)},
        {FR,          m(true,  true,      false, false, false, false)},
        {FD,          m(false, false,     false, false, true,  false)},
        {RB,          m(false, true,      false, false, false, false)},
        {MD,          m(false, true,      false, false, false, true)},
        {DN,          m(false, true,      false, true,  false, false)},
        {PR | FD,     m(false, false,     false, false, true,  false)},
        {0x7F,        m(true,  false,     true,  true,  true,  true)},
        {0x80,        m(false, true,      false, false, false, false)},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(StepMode::from_key(c.key), c.mode) << "key " << int(c.key);
}

// Asks about one operation at a time, without its neighbours. The rows under "Never" use MD with
// the FPU on and single precision, so a refusal there cannot come from a missing mode. Branches
// are refused here as well, although plan gives several of them a code of their own.
TEST(InlineSupported, OperationsAndTheirModeConditions) {
    struct Case {
        Op op;
        Key key;
        // The trailing underscore is needed because inline is a keyword.
        bool inline_;
    };
    // clang-format off
    const Case cases[] = {
        // Always, whatever the mode.
        {Op::MovBStore,  0,             true},
        {Op::MovBStore,  0x7F,          true},
        {Op::MovLLoadGbr, FD,           true},
        {Op::MovRR,      FD | PR,       true},
        {Op::Shad,       0,             true},
        {Op::Nop,        0,             true},
        {Op::LdcLGbr,    0,             true},
        {Op::StsLPr,     0,             true},
        {Op::Movt,       FD | PR,       true},
        {Op::Addc,       0,             true},
        {Op::CmpHs,      0x7F,          true},
        {Op::StsMacl,    FD,            true},
        // Never.
        {Op::Negc,       MD,            false},
        {Op::Subc,       MD,            false},
        {Op::Movca,      MD,            false},
        {Op::Shll16,     MD,            false},
        {Op::Shal,       MD,            false},
        {Op::Clrt,       MD,            false},
        {Op::TstI,       MD,            false},
        {Op::LdcGbr,     MD,            false},
        {Op::StcGbr,     MD,            false},
        {Op::LdsPr,      MD,            false},
        {Op::StsPr,      MD,            false},
        {Op::Bra,        MD,            false},
        {Op::Bf,         MD,            false},
        {Op::Fsqrt,      MD,            false},
        {Op::Fipr,       MD,            false},
        {Op::Illegal,    MD,            false},
        // Frchg and Fschg are planned on their own, never through this table.
        {Op::Frchg,      0,             false},
        {Op::Fschg,      0,             false},
        // Privileged mode.
        {Op::LdcLVbr,    0,             false},
        {Op::LdcLVbr,    MD,            true},
        {Op::StcSr,      0,             false},
        {Op::StcSr,      MD,            true},
        {Op::StcLSgr,    MD | FD,       true},
        {Op::LdcVbr,     MD,            false},
        {Op::LdcLSr,     MD,            false},
        // The FPU enabled, whatever the precision.
        {Op::LdsFpscr,   0,             true},
        {Op::LdsFpscr,   PR,            true},
        {Op::LdsFpscr,   FD,            false},
        {Op::StsLFpul,   PR,            true},
        {Op::StsLFpul,   FD,            false},
        // Single precision with the FPU enabled.
        {Op::Fadd,       0,             true},
        {Op::Fadd,       FR | SZ | DN,  true},
        {Op::Fadd,       PR,            false},
        {Op::Fadd,       FD,            false},
        {Op::LdsFpul,    PR,            false},
        {Op::Fmov,       SZ,            true},
        {Op::FmovPush,   FD,            false},
        {Op::Ftrc,       0,             true},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(supported(c.op, StepMode::from_key(c.key)), c.inline_)
            << sh4::decode::op_name(c.op) << ", key " << int(c.key);
}

// Stands for "leave this step to the interpreter". The low byte 0xFE is where branch codes hold
// their operation, so no branch may have the number 0xFE, or with slot operation 0 it would read
// as this code.
constexpr uint16_t INTERPRET = 0x00FE;
// A step without a branch: 0xFF in the low byte and the operation in the high byte, so number 5
// gives 0x05FF. The operation number must fit in eight bits, as the cast drops whatever goes above
// bit 15.
constexpr uint16_t effect(Op op) { return static_cast<uint16_t>(0xFF | static_cast<unsigned>(op) << 8); }
// A delayed branch with its slot: the branch in the low byte and the slot's operation in the high
// byte, so branch 5 with slot 9 gives 0x0905.
constexpr uint16_t branch(Op op, Op slot) {
    return static_cast<uint16_t>(static_cast<unsigned>(op) | static_cast<unsigned>(slot) << 8);
}
// A conditional branch without a slot: 0xFF takes the place of the slot's operation, so number 5
// gives 0xFF05. This differs from effect, which has the 0xFF in the low byte.
constexpr uint16_t conditional(Op op) { return static_cast<uint16_t>(static_cast<unsigned>(op) | 0xFF00); }

// plan takes an opcode, the one after it and the key, and returns a code in one of the four forms
// above. It does not simply follow supported: a load of FPSCR is supported on its own but sends a
// branch to the interpreter when it sits in the slot, and frchg and fschg are refused by supported
// yet get an effect code as single steps. One key applies to branch and slot alike.
TEST(InlinePlan, CodesOfSteps) {
    constexpr uint16_t NOP = 0x0009, LDS_FPSCR = 0x406A, LDS_L_FPSCR = 0x4066, FADD = 0xF120, FRCHG = 0xFBFD,
                       FSCHG = 0xF3FD, LDS_FPUL = 0x435A, MOV_W_STORE = 0x2531, STC_SR = 0x0302, BRA = 0xA010;
    struct Case {
        // `next` matters only when `opcode` is a delayed branch, where it is the slot. The bt and
        // fadd rows put an FPSCR load after the instruction to show that it changes nothing there.
        uint16_t opcode, next;
        Key key;
        uint16_t code;
        const char* what;
    };
    // clang-format off
    const Case cases[] = {
        // Delayed branches with an inlined slot.
        {BRA,    NOP,         0,      branch(Op::Bra, Op::Nop),         "bra; nop"},
        {0xB010, NOP,         0,      branch(Op::Bsr, Op::Nop),         "bsr; nop"},
        {0x4B2B, NOP,         0,      branch(Op::Jmp, Op::Nop),         "jmp; nop"},
        {0x4B0B, NOP,         0,      branch(Op::Jsr, Op::Nop),         "jsr; nop"},
        {0x000B, NOP,         0,      branch(Op::Rts, Op::Nop),         "rts; nop"},
        {0x8F10, NOP,         0,      branch(Op::BfS, Op::Nop),         "bf/s; nop"},
        {0x8D10, NOP,         0,      branch(Op::BtS, Op::Nop),         "bt/s; nop"},
        {BRA,    MOV_W_STORE, 0,      branch(Op::Bra, Op::MovWStore),   "bra; mov.w"},
        {BRA,    FADD,        0,      branch(Op::Bra, Op::Fadd),        "bra; fadd"},
        {0x8D10, STC_SR,      MD,     branch(Op::BtS, Op::StcSr),       "bt/s; stc sr privileged"},
        {0x8D10, 0x3212,      0,      branch(Op::BtS, Op::CmpHs),       "bt/s; cmp/hs"},
        // The slot decides: loads of FPSCR, slots without an inline effect in
        // the branch's mode, and branches in the slot run on the interpreter.
        {BRA,    LDS_FPSCR,   0,      INTERPRET,                        "bra; lds r0,fpscr"},
        {BRA,    LDS_L_FPSCR, 0,      INTERPRET,                        "bra; lds.l @r0+,fpscr"},
        {0x4B0B, LDS_FPSCR,   0,      INTERPRET,                        "jsr; lds r0,fpscr"},
        {BRA,    FADD,        PR,     INTERPRET,                        "bra; fadd under PR = 1"},
        {BRA,    LDS_FPUL,    FD,     INTERPRET,                        "bra; lds fpul with the FPU off"},
        {0x8D10, STC_SR,      0,      INTERPRET,                        "bt/s; stc sr in user mode"},
        {BRA,    FRCHG,       0,      INTERPRET,                        "bra; frchg"},
        {BRA,    FSCHG,       0,      INTERPRET,                        "bra; fschg"},
        {BRA,    BRA,         0,      INTERPRET,                        "bra; bra"},
        {BRA,    0x0008,      0,      INTERPRET,                        "bra; clrt"},
        // Branches that are never inlined.
        {0x0B23, NOP,         0,      INTERPRET,                        "braf; nop"},
        {0x0B03, NOP,         0,      INTERPRET,                        "bsrf; nop"},
        {0x002B, NOP,         MD,     INTERPRET,                        "rte; nop"},
        // Conditional branches without a slot, whatever follows.
        {0x8B10, NOP,         0,      conditional(Op::Bf),              "bf"},
        {0x8910, LDS_FPSCR,   0,      conditional(Op::Bt),              "bt"},
        {0x8910, FADD,        FD,     conditional(Op::Bt),              "bt with the FPU off"},
        // Single instructions: the next opcode plays no part.
        {FADD,   NOP,         0,      effect(Op::Fadd),                 "fadd"},
        {FADD,   LDS_FPSCR,   DN|FR,  effect(Op::Fadd),                 "fadd followed by lds fpscr"},
        {FADD,   NOP,         PR,     INTERPRET,                        "fadd under PR = 1"},
        {FADD,   NOP,         FD,     INTERPRET,                        "fadd with the FPU off"},
        {0x4A27, NOP,         0,      INTERPRET,                        "ldc.l @r10+,vbr in user mode"},
        {0x4A27, NOP,         MD,     effect(Op::LdcLVbr),              "ldc.l @r10+,vbr privileged"},
        {0x2530, NOP,         0x7F,   effect(Op::MovBStore),            "mov.b"},
        {0x0029, NOP,         MD,     effect(Op::Movt),                 "movt"},
        {0x0008, NOP,         MD,     INTERPRET,                        "clrt"},
        {0xFFFF, NOP,         MD,     INTERPRET,                        "an illegal opcode"},
        {LDS_FPSCR, NOP,      PR,     effect(Op::LdsFpscr),             "lds r0,fpscr under PR = 1"},
        // Frchg and Fschg are inlined while the FPU is on, in either precision.
        {FRCHG,  NOP,         0,      effect(Op::Frchg),                "frchg"},
        {FRCHG,  NOP,         PR|SZ|FR, effect(Op::Frchg),              "frchg under PR = 1"},
        {FRCHG,  NOP,         FD,     INTERPRET,                        "frchg with the FPU off"},
        {FSCHG,  NOP,         0,      effect(Op::Fschg),                "fschg"},
        {FSCHG,  NOP,         PR,     effect(Op::Fschg),                "fschg under PR = 1"},
        {FSCHG,  NOP,         FD|MD,  INTERPRET,                        "fschg with the FPU off"},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(plan(c.opcode, c.next, c.key), c.code)
            << c.what << " (" << name(c.opcode) << ", " << name(c.next) << ", key " << int(c.key) << ")";
}

}  // namespace
