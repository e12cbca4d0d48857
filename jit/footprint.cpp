#include "jit/footprint.h"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace sh4_jit::footprint {

namespace {

using sh4::decode::Op;

// The register operands of a table row.
enum Operand : uint16_t {
    RN = 1 << 0,     // the general register of opcode bits 8-11
    RM = 1 << 1,     // the general register of opcode bits 4-7
    R0 = 1 << 2,     // R0
    TBIT = 1 << 3,   // T
    PREG = 1 << 4,   // PR
    FPULR = 1 << 5,  // FPUL
    R0_R7 = 1 << 6,  // R0 to R7
    FRN = 1 << 7,    // the float register of bits 8-11 in the current bank
    FRM = 1 << 8,    // the float register of bits 4-7 in the current bank
    FR0 = 1 << 9,    // float register 0 of the current bank
    FLOATS = 1 << 10,
    ALL = 1 << 11,
};

struct Row {
    uint16_t reads, writes;
    std::initializer_list<Op> ops;
};

struct Shape {
    uint16_t reads = 0, writes = 0;
    bool set = false;
};

// clang-format off
consteval std::array<Shape, sh4::decode::OP_COUNT> shapes() {
    const Row rows[] = {
        {RM, RN, {Op::MovRR, Op::MovBLoad, Op::SwapB, Op::SwapW, Op::ExtsB, Op::ExtsW, Op::ExtuB, Op::ExtuW,
                  Op::Neg, Op::Not}},
        {0, RN, {Op::MovI, Op::MovWPc, Op::MovLPc, Op::StcGbr, Op::StcVbr, Op::StcSsr, Op::StcSpc, Op::StcSgr,
                 Op::StcDbr, Op::StcBank, Op::StsMach, Op::StsMacl, Op::StsFpscr}},
        {0, R0, {Op::Mova, Op::MovBLoadGbr}},
        {RM | RN, 0, {Op::MovBStore}},
        {RM | RN, RN, {Op::MovBPush, Op::Xtrct}},
        {RM, RM | RN, {Op::MovBPop}},
        {R0 | RM, 0, {Op::MovBStoreDisp}},
        {RM, R0, {Op::MovBLoadDisp}},
        {R0 | RM | RN, 0, {Op::MovBStoreR0}},
        {R0 | RM, RN, {Op::MovBLoadR0}},
        {R0, 0, {Op::MovBStoreGbr, Op::AndB, Op::OrB, Op::XorB}},
        {TBIT, RN, {Op::Movt, Op::StcSr}},
        {RM | RN, RN, {Op::Add, Op::Sub, Op::And, Op::Or, Op::Xor, Op::Shad, Op::Shld}},
        {RM | RN | TBIT, RN | TBIT, {Op::Addc, Op::Subc, Op::Div1}},
        {RM | RN, RN | TBIT, {Op::Addv, Op::Subv}},
        {RN, RN, {Op::AddI, Op::Shll2, Op::Shll8, Op::Shll16, Op::Shlr2, Op::Shlr8, Op::Shlr16}},
        {RN | TBIT, RN | TBIT, {Op::Rotcl, Op::Rotcr}},
        {RN, RN | TBIT, {Op::Rotl, Op::Rotr, Op::Shal, Op::Shar, Op::Shll, Op::Shlr, Op::Dt}},
        {RM | TBIT, RN | TBIT, {Op::Negc}},
        {R0, TBIT, {Op::CmpEqI, Op::TstI, Op::TstB}},
        {RM | RN, TBIT, {Op::CmpEq, Op::CmpHs, Op::CmpGe, Op::CmpHi, Op::CmpGt, Op::CmpStr, Op::Tst, Op::Div0s}},
        {RN, TBIT, {Op::CmpPz, Op::CmpPl, Op::Tas}},
        {0, TBIT, {Op::Div0u, Op::Clrt, Op::Sett}},
        {R0, R0, {Op::AndI, Op::OrI, Op::XorI}},
        {RM | RN, 0, {Op::Dmuls, Op::Dmulu, Op::MulL, Op::MulsW, Op::MuluW}},
        {TBIT, 0, {Op::Bf, Op::BfS, Op::Bt, Op::BtS}},
        {0, 0, {Op::Bra, Op::Clrmac, Op::Clrs, Op::Sets, Op::Nop, Op::Sleep, Op::Ldtlb, Op::Frchg, Op::Fschg}},
        {RN, 0, {Op::Braf, Op::Jmp, Op::Ocbi, Op::Ocbp, Op::Ocbwb, Op::Pref, Op::LdcGbr, Op::LdcVbr, Op::LdcSsr,
                 Op::LdcSpc, Op::LdcDbr, Op::LdsMach, Op::LdsMacl, Op::LdsFpscr}},
        {0, PREG, {Op::Bsr}},
        {RN, PREG, {Op::Bsrf, Op::Jsr, Op::LdsPr}},
        {PREG, 0, {Op::Rts}},
        {PREG, RN, {Op::StsPr}},
        {RN, FPULR, {Op::LdsFpul}},
        {FPULR, RN, {Op::StsFpul}},
        {R0_R7, R0_R7 | TBIT, {Op::Rte}},
        {RN | R0_R7, R0_R7 | TBIT, {Op::LdcSr}},
        {RN, R0_R7, {Op::LdcBank}},
        {FRM, FRN, {Op::Fmov}},  // register pairs under SZ = 1, see of_op
        {0, FRN, {Op::Fldi0, Op::Fldi1}},
        {FRN, FPULR, {Op::Flds, Op::Ftrc}},
        {FPULR, FRN, {Op::Fsts, Op::Float}},
        {FRN, FRN, {Op::Fabs, Op::Fneg, Op::Fsqrt}},
        {FRM | FRN, FRN, {Op::Fadd, Op::Fsub, Op::Fmul, Op::Fdiv}},
        {FRM | FRN, TBIT, {Op::FcmpEq, Op::FcmpGt}},
        {FR0 | FRM | FRN, FRN, {Op::Fmac}},
        {FLOATS, FPULR, {Op::Fcnvds}},
        {FPULR, FLOATS, {Op::Fcnvsd}},
        {FLOATS, FLOATS, {Op::Fipr, Op::Ftrv}},
        // Word and long accesses can raise an address error; the rest may
        // raise exceptions or are not modelled.
        {ALL, ALL, {Op::MovWStore, Op::MovLStore, Op::MovWLoad, Op::MovLLoad, Op::MovWPush, Op::MovLPush,
                    Op::MovWPop, Op::MovLPop, Op::MovWStoreDisp, Op::MovLStoreDisp, Op::MovWLoadDisp,
                    Op::MovLLoadDisp, Op::MovWStoreR0, Op::MovLStoreR0, Op::MovWLoadR0, Op::MovLLoadR0,
                    Op::MovWStoreGbr, Op::MovLStoreGbr, Op::MovWLoadGbr, Op::MovLLoadGbr, Op::Movca, Op::MacL,
                    Op::MacW, Op::LdcLSr, Op::LdcLGbr, Op::LdcLVbr, Op::LdcLSsr, Op::LdcLSpc, Op::LdcLDbr,
                    Op::LdcLBank, Op::LdsLMach, Op::LdsLMacl, Op::LdsLPr, Op::LdsLFpul, Op::LdsLFpscr,
                    Op::StcLSr, Op::StcLGbr, Op::StcLVbr, Op::StcLSsr, Op::StcLSpc, Op::StcLSgr, Op::StcLDbr,
                    Op::StcLBank, Op::StsLMach, Op::StsLMacl, Op::StsLPr, Op::StsLFpul, Op::StsLFpscr,
                    Op::FmovLoad, Op::FmovStore, Op::FmovPop, Op::FmovPush, Op::FmovLoadR0, Op::FmovStoreR0,
                    Op::Trapa, Op::Illegal}},
    };
    std::array<Shape, sh4::decode::OP_COUNT> s{};
    for (const Row& row : rows)
        for (Op op : row.ops) {
            Shape& x = s[static_cast<std::size_t>(op)];
            if (x.set) throw "operation listed twice";
            x = {row.reads, row.writes, true};
        }
    for (const Shape& x : s)
        if (!x.set) throw "operation missing";
    return s;
}
// clang-format on

constexpr std::array<Shape, sh4::decode::OP_COUNT> SHAPES = shapes();

// The key's mode bits that the footprints depend on.
constexpr Key KEY_PR = 1, KEY_SZ = 2, KEY_FR = 4, KEY_FD = 8, KEY_MD = 0x20;

constexpr uint64_t bit(unsigned index) { return uint64_t{1} << index; }

// Float register `n` of the current bank, or every float register under
// PR = 1, where an operand names a pair or a vector.
constexpr uint64_t float_register(unsigned n, Key key) {
    if (key & KEY_PR) return ALL_FLOAT;
    const unsigned bank = (key & KEY_FR) ? 1 : 0;
    return bit(FIRST_FLOAT + 16 * bank + n);
}

// The register pair a field names under SZ = 1: an even field is a DR pair of
// the current bank, an odd one an XD pair of the other bank.
constexpr uint64_t float_pair(unsigned field, Key key) {
    const unsigned bank = ((key & KEY_FR) ? 1u : 0u) ^ (field & 1);
    return uint64_t{3} << (FIRST_FLOAT + 16 * bank + (field & 0xE));
}

uint64_t mask(uint16_t operands, Op op, uint16_t opcode, Key key) {
    if (operands & ALL) return EVERYTHING;
    const unsigned n = sh4::decode::field_n(opcode);
    const unsigned m = sh4::decode::field_m(opcode);
    uint64_t r = 0;
    if (operands & RN) r |= bit(n);
    if (operands & RM) r |= bit(m);
    if (operands & R0) r |= bit(0);
    if (operands & R0_R7) r |= 0xFF;
    if (operands & TBIT) r |= bit(T);
    if (operands & PREG) r |= bit(PR);
    if (operands & FPULR) r |= bit(FPUL);
    if (operands & FLOATS) r |= ALL_FLOAT;
    const bool pairs = op == Op::Fmov && (key & KEY_SZ) && !(key & KEY_PR);
    if (operands & FRN) r |= pairs ? float_pair(n, key) : float_register(n, key);
    if (operands & FRM) r |= pairs ? float_pair(m, key) : float_register(m, key);
    if (operands & FR0) r |= float_register(0, key);
    return r;
}

constexpr bool is_fpu(Op op) {
    const auto i = static_cast<uint8_t>(op);
    return i >= static_cast<uint8_t>(Op::LdsFpul) && i <= static_cast<uint8_t>(Op::Fschg);
}

constexpr bool is_privileged(Op op) {
    return sh4::decode::OP_FLAGS[static_cast<std::size_t>(op)] & sh4::decode::PRIVILEGED;
}

}  // namespace

Footprint of_op(Op op, uint16_t opcode, Key key) {
    constexpr Footprint everything{EVERYTHING, EVERYTHING};
    // With the FPU disabled every floating-point operation traps.
    if ((key & KEY_FD) && is_fpu(op)) return everything;
    // In user mode every privileged operation raises an exception.
    if (!(key & KEY_MD) && is_privileged(op)) return everything;
    const Shape& s = SHAPES[static_cast<std::size_t>(op)];
    const uint64_t reads = mask(s.reads, op, opcode, key);
    if (reads == EVERYTHING) return everything;
    return {reads, mask(s.writes, op, opcode, key)};
}

}  // namespace sh4_jit::footprint
