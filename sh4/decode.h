/*
 * Ties three views of the instruction set together at compile time: the Op numbers, the ENCODINGS
 * rows and the per-operation flags. A 16-bit opcode goes through decode(), a single read of TABLE,
 * and comes out as an Op; that number then indexes ENCODINGS for the names and OP_FLAGS for the
 * checks made before execution. The indexing works only because the rows stand in enumerator
 * order, which a static_assert enforces. All the data is constant, so no call has to come before
 * another. A new operation needs an enumerator, a row in the same position and new values for the
 * asserted counts.
 */
#pragma once
// The SH-4 operation set and its 65,536-entry decode table.
//
// One row per instruction form: {name, mnemonic, pattern, op, flags}. The
// pattern is the encoding as the manual writes it, sixteen characters, '0' and
// '1' fixed, any letter a free operand bit; mask and match follow from it. The
// decode table, the executors, the register-effect table and the disassembler
// all read this one list. Operand fields are not decoded by the table: whoever
// executes or prints an instruction takes them from the opcode.
#include <array>
#include <cstddef>
#include <cstdint>

namespace sh4::decode {

// clang-format off
enum class Op : uint8_t {
    // Data moves.
    MovRR, MovI, Mova, MovWPc, MovLPc, MovBStore, MovWStore, MovLStore,
    // An enumerator's value is its position counted from 0 at MovRR, so this row starts at 8.
    // TABLE stores that value, and ENCODINGS and OP_FLAGS are indexed by it. Inserting or moving a
    // name shifts all the later ones, and its row in ENCODINGS has to move with it.
    MovBLoad, MovWLoad, MovLLoad, MovBPush, MovWPush, MovLPush, MovBPop,
    MovWPop, MovLPop, MovBStoreDisp, MovWStoreDisp, MovLStoreDisp,
    MovBLoadDisp, MovWLoadDisp, MovLLoadDisp, MovBStoreR0, MovWStoreR0,
    MovLStoreR0, MovBLoadR0, MovWLoadR0, MovLLoadR0, MovBStoreGbr,
    MovWStoreGbr, MovLStoreGbr, MovBLoadGbr, MovWLoadGbr, MovLLoadGbr, Movt,
    SwapB, SwapW, Xtrct, Movca,
    // Arithmetic.
    Add, AddI, Addc, Addv, CmpEqI, CmpEq, CmpHs, CmpGe, CmpHi, CmpGt, CmpPz,
    CmpPl, CmpStr, Div1, Div0s, Div0u, Dmuls, Dmulu, Dt, ExtsB, ExtsW, ExtuB,
    ExtuW, MacL, MacW, MulL, MulsW, MuluW, Neg, Negc, Sub, Subc, Subv,
    // Logic.
    And, AndI, AndB, Not, Or, OrI, OrB, Tas, Tst, TstI, TstB, Xor, XorI, XorB,
    // Shifts and rotations.
    Rotl, Rotr, Rotcl, Rotcr, Shad, Shal, Shar, Shld, Shll, Shll2, Shll8,
    Shll16, Shlr, Shlr2, Shlr8, Shlr16,
    // Branches.
    Bf, BfS, Bt, BtS, Bra, Braf, Bsr, Bsrf, Jmp, Jsr, Rts, Rte,
    // System operations.
    Clrmac, Clrs, Clrt, Sets, Sett, Nop, Sleep, Trapa, Ldtlb, Ocbi, Ocbp,
    Ocbwb, Pref, LdcSr, LdcGbr, LdcVbr, LdcSsr, LdcSpc, LdcDbr, LdcBank,
    // The LdcL and LdsL forms read the new value from memory with post-increment, and StcL and
    // StsL write it with pre-decrement; the forms without that L move between registers. The Bank
    // forms are one operation for eight banked registers, because their patterns leave three bits
    // free for the register number.
    LdcLSr, LdcLGbr, LdcLVbr, LdcLSsr, LdcLSpc, LdcLDbr, LdcLBank, LdsMach,
    LdsMacl, LdsPr, LdsLMach, LdsLMacl, LdsLPr, StcSr, StcGbr, StcVbr, StcSsr,
    // SGR has store forms in this list but no load form, so the Ldc and Stc runs differ in length.
    // Code can't get from one to the other by adding a fixed offset to the Op value.
    StcSpc, StcSgr, StcDbr, StcBank, StcLSr, StcLGbr, StcLVbr, StcLSsr,
    StcLSpc, StcLSgr, StcLDbr, StcLBank, StsMach, StsMacl, StsPr, StsLMach,
    StsLMacl, StsLPr,
    // Floating point.
    LdsFpul, LdsFpscr, LdsLFpul, LdsLFpscr, StsFpul, StsFpscr, StsLFpul,
    // On the SH-4 the same arithmetic opcodes serve single and double precision, chosen by
    // FPSCR.PR, and FPSCR.SZ chooses the transfer size of FMOV. One Op therefore stands for both
    // variants, and an executor has to consult FPSCR as well as the decoded number.
    StsLFpscr, Fmov, FmovLoad, FmovStore, FmovPop, FmovPush, FmovLoadR0,
    FmovStoreR0, Fldi0, Fldi1, Flds, Fsts, Fabs, Fadd, FcmpEq, FcmpGt, Fdiv,
    Float, Fmac, Fmul, Fneg, Fsqrt, Fsub, Ftrc, Fcnvds, Fcnvsd, Fipr, Ftrv,
    // These two have no operand bits. They sit close to Ftrv, whose pattern fixes bits 9 and 8 to
    // 01, while both of these have 11 there, so the three never claim the same opcode.
    Frchg, Fschg,
    // Every opcode that matches no encoding.
    Illegal,
};
// clang-format on

inline constexpr std::size_t OP_COUNT = 208;
// Holds only while Illegal is the last enumerator. Adding an operation without raising OP_COUNT
// stops the build here; the size of ENCODINGS, the numbers asserted below and the legal-opcode
// total in decode.cpp then need the same care.
static_assert(static_cast<std::size_t>(Op::Illegal) + 1 == OP_COUNT);

// Class boundaries used by the step.
inline constexpr uint8_t FIRST_CONTROL = static_cast<uint8_t>(Op::Bf);   // 103
// From here to 206 each row carries the FPU flag, and no row below 170 does. ILLEGAL is 207, so a
// bare "at or above FIRST_FPU" test also lets undefined opcodes through; they have to be told
// apart separately. Operations below FIRST_CONTROL have no flags at all.
inline constexpr uint8_t FIRST_FPU = static_cast<uint8_t>(Op::LdsFpul);  // 170
// One past the last row of ENCODINGS. It is a valid index into OP_FLAGS, which has 208 entries,
// but not into ENCODINGS, which has 207.
inline constexpr uint8_t ILLEGAL = static_cast<uint8_t>(Op::Illegal);    // 207
// Pins the numbers quoted in the comments above. An operation inserted before Bf, for example,
// moves all three boundaries by one and fails here until the literals are updated.
static_assert(FIRST_CONTROL == 103 && FIRST_FPU == 170 && ILLEGAL == 207);

// Row flags.
inline constexpr uint8_t SLOT_ILLEGAL = 1;  // refused in a delay slot (branches, TRAPA)
// Among the control registers, the GBR moves go without this flag while those for SR, VBR, SSR,
// SPC, SGR, DBR and the banked registers have it. The moves of MACH, MACL and PR are unprivileged
// too.
inline constexpr uint8_t PRIVILEGED = 2;    // refused with SR.MD = 0
// Covers the moves to and from FPUL and FPSCR as well as the arithmetic, so those are also refused
// while the FPU is disabled.
inline constexpr uint8_t FPU = 4;           // refused with SR.FD = 1
// A row with this flag also has SLOT_ILLEGAL, but not the reverse: Bf, Bt and Trapa may not sit in
// a delay slot and have none of their own. The four flags are separate bits, so a row combines
// them with "|"; Rte holds 1 | 8 | 2 = 11.
inline constexpr uint8_t DELAYED = 8;       // has a delay slot when it branches

// An opcode belongs to a row when (opcode & mask) == match. MovRR's pattern 0110nnnnmmmm0011 gives
// mask 0xF00F and match 0x6003, so 0x6123 fits: 0x6123 & 0xF00F is 0x6003. The match never has a
// bit outside the mask, which lets decode.cpp build each opcode of the row by OR-ing free bits
// into it. Eight free bits make 256 opcodes for MovRR; Nop has none and makes one.
struct Encoding {
    const char* name;      // the operation's textual form
    const char* mnemonic;  // lower-case assembler mnemonic
    uint16_t mask;         // fixed bits
    uint16_t match;        // their values
    Op op;
    uint8_t flags;

    // Being consteval, it runs only in the compiler, so a malformed pattern is a build error and
    // the pattern string need not be kept. The flags default to 0, which is why most rows leave
    // them out.
    consteval Encoding(const char* name_, const char* mnemonic_, const char* pattern, Op op_,
                       uint8_t flags_ = 0)
        : name(name_), mnemonic(mnemonic_), mask(0), match(0), op(op_), flags(flags_) {
        int len = 0;
        // The leftmost character describes bit 15 and the sixteenth bit 0, so the text reads in
        // the same order as the binary opcode.
        for (const char* p = pattern; *p; ++p, ++len) {
            const uint16_t bit = static_cast<uint16_t>(1u << (15 - len));
            // A '0' sets only the mask bit: the position is fixed and its value stays 0 in match.
            // Any other character sets neither and leaves the bit free, whichever letter it is, so
            // the letters n, m, i and d are only for the reader. A mistyped digit would count as
            // free and alter the total that decode.cpp asserts.
            if (*p == '0' || *p == '1') mask |= bit;
            if (*p == '1') match |= bit;
        }
        // A throw can't be part of a constant expression, so reaching it ends the compilation.
        // Patterns that are too short arrive here; one that is too long fails earlier, when the
        // shift count above becomes negative.
        if (len != 16) throw "encoding pattern is not sixteen bits";
    }
};

// Short aliases that keep the flag column of the table narrow. An expression such as SI | DL has
// type int, yet it may stand in a braced row because it is a constant that fits in uint8_t.
inline constexpr uint8_t SI = SLOT_ILLEGAL;
inline constexpr uint8_t PV = PRIVILEGED;
inline constexpr uint8_t DL = DELAYED;

// clang-format off
inline constexpr std::array<Encoding, 207> ENCODINGS{{
    {"MovRR",         "mov",      "0110nnnnmmmm0011", Op::MovRR},
    {"MovI",          "mov",      "1110nnnniiiiiiii", Op::MovI},
    {"Mova",          "mova",     "11000111dddddddd", Op::Mova},
    {"MovWPc",        "mov.w",    "1001nnnndddddddd", Op::MovWPc},
    {"MovLPc",        "mov.l",    "1101nnnndddddddd", Op::MovLPc},
    {"MovBStore",     "mov.b",    "0010nnnnmmmm0000", Op::MovBStore},
    {"MovWStore",     "mov.w",    "0010nnnnmmmm0001", Op::MovWStore},
    {"MovLStore",     "mov.l",    "0010nnnnmmmm0010", Op::MovLStore},
    {"MovBLoad",      "mov.b",    "0110nnnnmmmm0000", Op::MovBLoad},
    {"MovWLoad",      "mov.w",    "0110nnnnmmmm0001", Op::MovWLoad},
    {"MovLLoad",      "mov.l",    "0110nnnnmmmm0010", Op::MovLLoad},
    {"MovBPush",      "mov.b",    "0010nnnnmmmm0100", Op::MovBPush},
    {"MovWPush",      "mov.w",    "0010nnnnmmmm0101", Op::MovWPush},
    {"MovLPush",      "mov.l",    "0010nnnnmmmm0110", Op::MovLPush},
    {"MovBPop",       "mov.b",    "0110nnnnmmmm0100", Op::MovBPop},
    {"MovWPop",       "mov.w",    "0110nnnnmmmm0101", Op::MovWPop},
    {"MovLPop",       "mov.l",    "0110nnnnmmmm0110", Op::MovLPop},
    {"MovBStoreDisp", "mov.b",    "10000000nnnndddd", Op::MovBStoreDisp},
    {"MovWStoreDisp", "mov.w",    "10000001nnnndddd", Op::MovWStoreDisp},
    {"MovLStoreDisp", "mov.l",    "0001nnnnmmmmdddd", Op::MovLStoreDisp},
    {"MovBLoadDisp",  "mov.b",    "10000100mmmmdddd", Op::MovBLoadDisp},
    {"MovWLoadDisp",  "mov.w",    "10000101mmmmdddd", Op::MovWLoadDisp},
    {"MovLLoadDisp",  "mov.l",    "0101nnnnmmmmdddd", Op::MovLLoadDisp},
    {"MovBStoreR0",   "mov.b",    "0000nnnnmmmm0100", Op::MovBStoreR0},
    {"MovWStoreR0",   "mov.w",    "0000nnnnmmmm0101", Op::MovWStoreR0},
    {"MovLStoreR0",   "mov.l",    "0000nnnnmmmm0110", Op::MovLStoreR0},
    {"MovBLoadR0",    "mov.b",    "0000nnnnmmmm1100", Op::MovBLoadR0},
    {"MovWLoadR0",    "mov.w",    "0000nnnnmmmm1101", Op::MovWLoadR0},
    {"MovLLoadR0",    "mov.l",    "0000nnnnmmmm1110", Op::MovLLoadR0},
    {"MovBStoreGbr",  "mov.b",    "11000000dddddddd", Op::MovBStoreGbr},
    {"MovWStoreGbr",  "mov.w",    "11000001dddddddd", Op::MovWStoreGbr},
    {"MovLStoreGbr",  "mov.l",    "11000010dddddddd", Op::MovLStoreGbr},
    {"MovBLoadGbr",   "mov.b",    "11000100dddddddd", Op::MovBLoadGbr},
    {"MovWLoadGbr",   "mov.w",    "11000101dddddddd", Op::MovWLoadGbr},
    {"MovLLoadGbr",   "mov.l",    "11000110dddddddd", Op::MovLLoadGbr},
    {"Movt",          "movt",     "0000nnnn00101001", Op::Movt},
    {"SwapB",         "swap.b",   "0110nnnnmmmm1000", Op::SwapB},
    {"SwapW",         "swap.w",   "0110nnnnmmmm1001", Op::SwapW},
    {"Xtrct",         "xtrct",    "0010nnnnmmmm1101", Op::Xtrct},
    {"Movca",         "movca.l",  "0000nnnn11000011", Op::Movca},
    {"Add",           "add",      "0011nnnnmmmm1100", Op::Add},
    {"AddI",          "add",      "0111nnnniiiiiiii", Op::AddI},
    {"Addc",          "addc",     "0011nnnnmmmm1110", Op::Addc},
    {"Addv",          "addv",     "0011nnnnmmmm1111", Op::Addv},
    {"CmpEqI",        "cmp/eq",   "10001000iiiiiiii", Op::CmpEqI},
    {"CmpEq",         "cmp/eq",   "0011nnnnmmmm0000", Op::CmpEq},
    {"CmpHs",         "cmp/hs",   "0011nnnnmmmm0010", Op::CmpHs},
    {"CmpGe",         "cmp/ge",   "0011nnnnmmmm0011", Op::CmpGe},
    {"CmpHi",         "cmp/hi",   "0011nnnnmmmm0110", Op::CmpHi},
    {"CmpGt",         "cmp/gt",   "0011nnnnmmmm0111", Op::CmpGt},
    {"CmpPz",         "cmp/pz",   "0100nnnn00010001", Op::CmpPz},
    {"CmpPl",         "cmp/pl",   "0100nnnn00010101", Op::CmpPl},
    {"CmpStr",        "cmp/str",  "0010nnnnmmmm1100", Op::CmpStr},
    {"Div1",          "div1",     "0011nnnnmmmm0100", Op::Div1},
    {"Div0s",         "div0s",    "0010nnnnmmmm0111", Op::Div0s},
    {"Div0u",         "div0u",    "0000000000011001", Op::Div0u},
    {"Dmuls",         "dmuls.l",  "0011nnnnmmmm1101", Op::Dmuls},
    {"Dmulu",         "dmulu.l",  "0011nnnnmmmm0101", Op::Dmulu},
    {"Dt",            "dt",       "0100nnnn00010000", Op::Dt},
    {"ExtsB",         "exts.b",   "0110nnnnmmmm1110", Op::ExtsB},
    {"ExtsW",         "exts.w",   "0110nnnnmmmm1111", Op::ExtsW},
    {"ExtuB",         "extu.b",   "0110nnnnmmmm1100", Op::ExtuB},
    {"ExtuW",         "extu.w",   "0110nnnnmmmm1101", Op::ExtuW},
    {"MacL",          "mac.l",    "0000nnnnmmmm1111", Op::MacL},
    {"MacW",          "mac.w",    "0100nnnnmmmm1111", Op::MacW},
    {"MulL",          "mul.l",    "0000nnnnmmmm0111", Op::MulL},
    {"MulsW",         "muls.w",   "0010nnnnmmmm1111", Op::MulsW},
    {"MuluW",         "mulu.w",   "0010nnnnmmmm1110", Op::MuluW},
    {"Neg",           "neg",      "0110nnnnmmmm1011", Op::Neg},
    {"Negc",          "negc",     "0110nnnnmmmm1010", Op::Negc},
    {"Sub",           "sub",      "0011nnnnmmmm1000", Op::Sub},
    {"Subc",          "subc",     "0011nnnnmmmm1010", Op::Subc},
    {"Subv",          "subv",     "0011nnnnmmmm1011", Op::Subv},
    {"And",           "and",      "0010nnnnmmmm1001", Op::And},
    {"AndI",          "and",      "11001001iiiiiiii", Op::AndI},
    {"AndB",          "and.b",    "11001101iiiiiiii", Op::AndB},
    {"Not",           "not",      "0110nnnnmmmm0111", Op::Not},
    {"Or",            "or",       "0010nnnnmmmm1011", Op::Or},
    {"OrI",           "or",       "11001011iiiiiiii", Op::OrI},
    {"OrB",           "or.b",     "11001111iiiiiiii", Op::OrB},
    {"Tas",           "tas.b",    "0100nnnn00011011", Op::Tas},
    {"Tst",           "tst",      "0010nnnnmmmm1000", Op::Tst},
    {"TstI",          "tst",      "11001000iiiiiiii", Op::TstI},
    {"TstB",          "tst.b",    "11001100iiiiiiii", Op::TstB},
    {"Xor",           "xor",      "0010nnnnmmmm1010", Op::Xor},
    {"XorI",          "xor",      "11001010iiiiiiii", Op::XorI},
    {"XorB",          "xor.b",    "11001110iiiiiiii", Op::XorB},
    {"Rotl",          "rotl",     "0100nnnn00000100", Op::Rotl},
    {"Rotr",          "rotr",     "0100nnnn00000101", Op::Rotr},
    {"Rotcl",         "rotcl",    "0100nnnn00100100", Op::Rotcl},
    {"Rotcr",         "rotcr",    "0100nnnn00100101", Op::Rotcr},
    {"Shad",          "shad",     "0100nnnnmmmm1100", Op::Shad},
    {"Shal",          "shal",     "0100nnnn00100000", Op::Shal},
    {"Shar",          "shar",     "0100nnnn00100001", Op::Shar},
    {"Shld",          "shld",     "0100nnnnmmmm1101", Op::Shld},
    {"Shll",          "shll",     "0100nnnn00000000", Op::Shll},
    {"Shll2",         "shll2",    "0100nnnn00001000", Op::Shll2},
    {"Shll8",         "shll8",    "0100nnnn00011000", Op::Shll8},
    {"Shll16",        "shll16",   "0100nnnn00101000", Op::Shll16},
    {"Shlr",          "shlr",     "0100nnnn00000001", Op::Shlr},
    {"Shlr2",         "shlr2",    "0100nnnn00001001", Op::Shlr2},
    {"Shlr8",         "shlr8",    "0100nnnn00011001", Op::Shlr8},
    {"Shlr16",        "shlr16",   "0100nnnn00101001", Op::Shlr16},
    {"Bf",            "bf",       "10001011dddddddd", Op::Bf, SI},
    {"BfS",           "bf/s",     "10001111dddddddd", Op::BfS, SI | DL},
    {"Bt",            "bt",       "10001001dddddddd", Op::Bt, SI},
    {"BtS",           "bt/s",     "10001101dddddddd", Op::BtS, SI | DL},
    {"Bra",           "bra",      "1010dddddddddddd", Op::Bra, SI | DL},
    {"Braf",          "braf",     "0000mmmm00100011", Op::Braf, SI | DL},
    {"Bsr",           "bsr",      "1011dddddddddddd", Op::Bsr, SI | DL},
    {"Bsrf",          "bsrf",     "0000mmmm00000011", Op::Bsrf, SI | DL},
    {"Jmp",           "jmp",      "0100mmmm00101011", Op::Jmp, SI | DL},
    {"Jsr",           "jsr",      "0100mmmm00001011", Op::Jsr, SI | DL},
    {"Rts",           "rts",      "0000000000001011", Op::Rts, SI | DL},
    {"Rte",           "rte",      "0000000000101011", Op::Rte, SI | DL | PV},
    {"Clrmac",        "clrmac",   "0000000000101000", Op::Clrmac},
    {"Clrs",          "clrs",     "0000000001001000", Op::Clrs},
    {"Clrt",          "clrt",     "0000000000001000", Op::Clrt},
    {"Sets",          "sets",     "0000000001011000", Op::Sets},
    {"Sett",          "sett",     "0000000000011000", Op::Sett},
    {"Nop",           "nop",      "0000000000001001", Op::Nop},
    {"Sleep",         "sleep",    "0000000000011011", Op::Sleep, PV},
    {"Trapa",         "trapa",    "11000011iiiiiiii", Op::Trapa, SI},
    {"Ldtlb",         "ldtlb",    "0000000000111000", Op::Ldtlb, PV},
    {"Ocbi",          "ocbi",     "0000nnnn10010011", Op::Ocbi},
    {"Ocbp",          "ocbp",     "0000nnnn10100011", Op::Ocbp},
    {"Ocbwb",         "ocbwb",    "0000nnnn10110011", Op::Ocbwb},
    {"Pref",          "pref",     "0000nnnn10000011", Op::Pref},
    {"LdcSr",         "ldc",      "0100mmmm00001110", Op::LdcSr, PV},
    {"LdcGbr",        "ldc",      "0100mmmm00011110", Op::LdcGbr},
    {"LdcVbr",        "ldc",      "0100mmmm00101110", Op::LdcVbr, PV},
    {"LdcSsr",        "ldc",      "0100mmmm00111110", Op::LdcSsr, PV},
    {"LdcSpc",        "ldc",      "0100mmmm01001110", Op::LdcSpc, PV},
    {"LdcDbr",        "ldc",      "0100mmmm11111010", Op::LdcDbr, PV},
    {"LdcBank",       "ldc",      "0100mmmm1nnn1110", Op::LdcBank, PV},
    {"LdcLSr",        "ldc.l",    "0100mmmm00000111", Op::LdcLSr, PV},
    {"LdcLGbr",       "ldc.l",    "0100mmmm00010111", Op::LdcLGbr},
    {"LdcLVbr",       "ldc.l",    "0100mmmm00100111", Op::LdcLVbr, PV},
    {"LdcLSsr",       "ldc.l",    "0100mmmm00110111", Op::LdcLSsr, PV},
    {"LdcLSpc",       "ldc.l",    "0100mmmm01000111", Op::LdcLSpc, PV},
    {"LdcLDbr",       "ldc.l",    "0100mmmm11110110", Op::LdcLDbr, PV},
    {"LdcLBank",      "ldc.l",    "0100mmmm1nnn0111", Op::LdcLBank, PV},
    {"LdsMach",       "lds",      "0100mmmm00001010", Op::LdsMach},
    {"LdsMacl",       "lds",      "0100mmmm00011010", Op::LdsMacl},
    {"LdsPr",         "lds",      "0100mmmm00101010", Op::LdsPr},
    {"LdsLMach",      "lds.l",    "0100mmmm00000110", Op::LdsLMach},
    {"LdsLMacl",      "lds.l",    "0100mmmm00010110", Op::LdsLMacl},
    {"LdsLPr",        "lds.l",    "0100mmmm00100110", Op::LdsLPr},
    {"StcSr",         "stc",      "0000nnnn00000010", Op::StcSr, PV},
    {"StcGbr",        "stc",      "0000nnnn00010010", Op::StcGbr},
    {"StcVbr",        "stc",      "0000nnnn00100010", Op::StcVbr, PV},
    {"StcSsr",        "stc",      "0000nnnn00110010", Op::StcSsr, PV},
    {"StcSpc",        "stc",      "0000nnnn01000010", Op::StcSpc, PV},
    {"StcSgr",        "stc",      "0000nnnn00111010", Op::StcSgr, PV},
    {"StcDbr",        "stc",      "0000nnnn11111010", Op::StcDbr, PV},
    {"StcBank",       "stc",      "0000nnnn1mmm0010", Op::StcBank, PV},
    {"StcLSr",        "stc.l",    "0100nnnn00000011", Op::StcLSr, PV},
    {"StcLGbr",       "stc.l",    "0100nnnn00010011", Op::StcLGbr},
    {"StcLVbr",       "stc.l",    "0100nnnn00100011", Op::StcLVbr, PV},
    {"StcLSsr",       "stc.l",    "0100nnnn00110011", Op::StcLSsr, PV},
    {"StcLSpc",       "stc.l",    "0100nnnn01000011", Op::StcLSpc, PV},
    {"StcLSgr",       "stc.l",    "0100nnnn00110010", Op::StcLSgr, PV},
    {"StcLDbr",       "stc.l",    "0100nnnn11110010", Op::StcLDbr, PV},
    {"StcLBank",      "stc.l",    "0100nnnn1mmm0011", Op::StcLBank, PV},
    {"StsMach",       "sts",      "0000nnnn00001010", Op::StsMach},
    {"StsMacl",       "sts",      "0000nnnn00011010", Op::StsMacl},
    {"StsPr",         "sts",      "0000nnnn00101010", Op::StsPr},
    {"StsLMach",      "sts.l",    "0100nnnn00000010", Op::StsLMach},
    {"StsLMacl",      "sts.l",    "0100nnnn00010010", Op::StsLMacl},
    {"StsLPr",        "sts.l",    "0100nnnn00100010", Op::StsLPr},
    {"LdsFpul",       "lds",      "0100mmmm01011010", Op::LdsFpul, FPU},
    {"LdsFpscr",      "lds",      "0100mmmm01101010", Op::LdsFpscr, FPU},
    {"LdsLFpul",      "lds.l",    "0100mmmm01010110", Op::LdsLFpul, FPU},
    {"LdsLFpscr",     "lds.l",    "0100mmmm01100110", Op::LdsLFpscr, FPU},
    {"StsFpul",       "sts",      "0000nnnn01011010", Op::StsFpul, FPU},
    {"StsFpscr",      "sts",      "0000nnnn01101010", Op::StsFpscr, FPU},
    {"StsLFpul",      "sts.l",    "0100nnnn01010010", Op::StsLFpul, FPU},
    {"StsLFpscr",     "sts.l",    "0100nnnn01100010", Op::StsLFpscr, FPU},
    {"Fmov",          "fmov",     "1111nnnnmmmm1100", Op::Fmov, FPU},
    {"FmovLoad",      "fmov.s",   "1111nnnnmmmm1000", Op::FmovLoad, FPU},
    {"FmovStore",     "fmov.s",   "1111nnnnmmmm1010", Op::FmovStore, FPU},
    {"FmovPop",       "fmov.s",   "1111nnnnmmmm1001", Op::FmovPop, FPU},
    {"FmovPush",      "fmov.s",   "1111nnnnmmmm1011", Op::FmovPush, FPU},
    {"FmovLoadR0",    "fmov.s",   "1111nnnnmmmm0110", Op::FmovLoadR0, FPU},
    {"FmovStoreR0",   "fmov.s",   "1111nnnnmmmm0111", Op::FmovStoreR0, FPU},
    {"Fldi0",         "fldi0",    "1111nnnn10001101", Op::Fldi0, FPU},
    {"Fldi1",         "fldi1",    "1111nnnn10011101", Op::Fldi1, FPU},
    {"Flds",          "flds",     "1111mmmm00011101", Op::Flds, FPU},
    {"Fsts",          "fsts",     "1111nnnn00001101", Op::Fsts, FPU},
    {"Fabs",          "fabs",     "1111nnnn01011101", Op::Fabs, FPU},
    {"Fadd",          "fadd",     "1111nnnnmmmm0000", Op::Fadd, FPU},
    {"FcmpEq",        "fcmp/eq",  "1111nnnnmmmm0100", Op::FcmpEq, FPU},
    {"FcmpGt",        "fcmp/gt",  "1111nnnnmmmm0101", Op::FcmpGt, FPU},
    {"Fdiv",          "fdiv",     "1111nnnnmmmm0011", Op::Fdiv, FPU},
    {"Float",         "float",    "1111nnnn00101101", Op::Float, FPU},
    {"Fmac",          "fmac",     "1111nnnnmmmm1110", Op::Fmac, FPU},
    {"Fmul",          "fmul",     "1111nnnnmmmm0010", Op::Fmul, FPU},
    {"Fneg",          "fneg",     "1111nnnn01001101", Op::Fneg, FPU},
    {"Fsqrt",         "fsqrt",    "1111nnnn01101101", Op::Fsqrt, FPU},
    {"Fsub",          "fsub",     "1111nnnnmmmm0001", Op::Fsub, FPU},
    {"Ftrc",          "ftrc",     "1111mmmm00111101", Op::Ftrc, FPU},
    {"Fcnvds",        "fcnvds",   "1111mmmm10111101", Op::Fcnvds, FPU},
    {"Fcnvsd",        "fcnvsd",   "1111nnnn10101101", Op::Fcnvsd, FPU},
    {"Fipr",          "fipr",     "1111nnmm11101101", Op::Fipr, FPU},
    {"Ftrv",          "ftrv",     "1111nn0111111101", Op::Ftrv, FPU},
    {"Frchg",         "frchg",    "1111101111111101", Op::Frchg, FPU},
    {"Fschg",         "fschg",    "1111001111111101", Op::Fschg, FPU},
}};
// clang-format on

namespace detail {

// Checks that row i holds the operation numbered i. Encoding has no default constructor, so a
// missing row can't be filled in silently either; together this gives each Op except Illegal
// exactly one row. op_name() and the disassembler index ENCODINGS directly by Op and would return
// a neighbour's text if two rows were swapped.
consteval bool rows_in_op_order() {
    for (std::size_t i = 0; i < ENCODINGS.size(); ++i)
        if (static_cast<std::size_t>(ENCODINGS[i].op) != i) return false;
    return true;
}
static_assert(rows_in_op_order(), "one encoding per operation, in operation order");

// Copies the flags into a compact byte array, so a check at run time reads one byte instead of a
// whole Encoding. For Rte, number 114, the entry is 11.
consteval std::array<uint8_t, OP_COUNT> op_flags() {
    // Zeroing the array gives Illegal its empty flags, since no row writes entry 207. Undefined
    // opcodes must be recognised by their number, not by a flag.
    std::array<uint8_t, OP_COUNT> f{};
    for (const Encoding& e : ENCODINGS) f[static_cast<std::size_t>(e.op)] = e.flags;
    return f;
}

}  // namespace detail

// Opcode -> operation number; 207 (Illegal) for every undefined opcode. It is
// generated from ENCODINGS at compile time in decode.cpp alone: the generation
// takes the compiler seconds, which every file including this header paid
// while the table was defined here.
extern const std::array<uint8_t, 65536> TABLE;

// Flags of every operation, by operation number (Illegal has none).
inline constexpr std::array<uint8_t, OP_COUNT> OP_FLAGS = detail::op_flags();

// A uint16_t can't exceed 65,535, so each possible opcode has an entry and no bounds check is
// needed. The cast is valid because the generator stores only Op values, ILLEGAL among them. The
// function isn't constexpr: this header only declares TABLE, so its contents can't be read in a
// constant expression here.
inline Op decode(uint16_t opcode) { return static_cast<Op>(TABLE[opcode]); }

// The operation's textual form ("MovRR", ..., "Illegal").
constexpr const char* op_name(Op op) {
    const auto i = static_cast<std::size_t>(op);
    // Illegal is 207, equal to the number of rows, and takes the fallback. Any larger value cast
    // to Op does too, so the lookup never leaves the array.
    return i < ENCODINGS.size() ? ENCODINGS[i].name : "Illegal";
}

// Operand fields.
constexpr unsigned field_n(uint16_t opcode) { return (opcode >> 8) & 15; }
// The fields go by bit position, not by the letter in the pattern. For 0x6123 field_n gives 1 and
// field_m gives 2. Jmp writes its register as mmmm in bits 11 to 8, so field_n fetches it;
// MovBStoreDisp writes nnnn in bits 7 to 4, so there field_m does.
constexpr unsigned field_m(uint16_t opcode) { return (opcode >> 4) & 15; }

}  // namespace sh4::decode
