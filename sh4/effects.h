/*
 * Turns an opcode into a summary of the general registers it reads and writes, plus flags for
 * state outside them. A hand-written table groups operations that share an operand pattern, and
 * shapes() expands it at compile time into SHAPES, indexed by operation number. effects() looks up
 * the entry and mask_of() fills in the register numbers from the opcode's own fields. Nothing is
 * stored at run time, so the result depends only on the operation and the opcode passed in, which
 * must belong together.
 */
#pragma once
// Which general registers an instruction reads and writes, and whether it
// touches state the register masks cannot describe. A pure table.
#include <array>
#include <cstdint>
#include <initializer_list>

#include "sh4/decode.h"

namespace sh4::effects {

// Use of T, MACH, MACL, PR and GBR is not reported here: ADDC reads and sets T, yet its row has no
// flag. A caller that reorders or drops instructions must track those separately.
struct Effects {
    uint16_t reads = 0;    // bit i: Ri of the current bank is read
    // A register that is both used and updated appears in both masks, such as the address register
    // of a push.
    uint16_t writes = 0;   // bit i: Ri is written
    bool fpu = false;      // uses floating-point state
    bool system = false;   // reads or writes SSR, SPC, SGR or DBR
    // Test this before relying on writes. The barrier rows give writes as 0, even for STC
    // Rm_BANK,Rn, which does set Rn, and give reads as all sixteen registers. Loading SR belongs
    // here because it can switch the bank that the masks refer to.
    bool barrier = false;  // depends on or changes state the masks cannot express
    bool delayed = false;  // has a delay slot
    constexpr bool operator==(const Effects&) const = default;
};

namespace detail {

using decode::Op;

// Register operands of a row: the field in bits 11-8, bits 7-4, R0, or all.
inline constexpr uint8_t N = 1, M = 2, R0 = 4, ALL = 8;
// Flags of a row.
inline constexpr uint8_t FPU = 1, SYS = 2, BAR = 4, DEL = 8;

// The expanded table entry for one operation, still in terms of operand fields and not register
// numbers. The set flag tells a row of zeros, such as NOP's, from an operation that no row lists.
struct Shape {
    uint8_t reads = 0, writes = 0, flags = 0;
    bool set = false;
};

// One operand pattern and the operations that share it. The selector and flag constants overlap in
// value (N and FPU are both 1), so the column order matters and the compiler cannot catch a swap.
struct Row {
    uint8_t reads, writes, flags;
    std::initializer_list<Op> ops;
};

// clang-format off
consteval std::array<Shape, decode::OP_COUNT> shapes() {
    // Columns are reads, writes, flags. A store reads N and M and writes neither; a post-increment
    // load reads M and writes both, since the address register moves too. FP register operands are
    // left out, so FADD has empty masks and only the FPU flag.
    const Row rows[] = {
        {M, N, 0, {Op::MovRR, Op::MovBLoad, Op::MovWLoad, Op::MovLLoad, Op::MovLLoadDisp, Op::SwapB,
                   Op::SwapW, Op::ExtsB, Op::ExtsW, Op::ExtuB, Op::ExtuW, Op::Neg, Op::Negc, Op::Not}},
        {0, N, 0, {Op::MovI, Op::MovWPc, Op::MovLPc, Op::Movt, Op::StcSr, Op::StcGbr, Op::StcVbr,
                   Op::StsMach, Op::StsMacl, Op::StsPr}},
        {0, R0, 0, {Op::Mova, Op::MovBLoadGbr, Op::MovWLoadGbr, Op::MovLLoadGbr}},
        {N | M, 0, 0, {Op::MovBStore, Op::MovWStore, Op::MovLStore, Op::MovLStoreDisp, Op::CmpEq,
                       Op::CmpHs, Op::CmpGe, Op::CmpHi, Op::CmpGt, Op::CmpStr, Op::Div0s, Op::Dmuls,
                       Op::Dmulu, Op::MulL, Op::MulsW, Op::MuluW, Op::Tst}},
        {N | M, N, 0, {Op::MovBPush, Op::MovWPush, Op::MovLPush, Op::Xtrct, Op::Add, Op::Addc, Op::Addv,
                       Op::Div1, Op::Sub, Op::Subc, Op::Subv, Op::And, Op::Or, Op::Xor, Op::Shad,
                       Op::Shld}},
        {M, N | M, 0, {Op::MovBPop, Op::MovWPop, Op::MovLPop}},
        {R0 | M, 0, 0, {Op::MovBStoreDisp, Op::MovWStoreDisp}},
        {M, R0, 0, {Op::MovBLoadDisp, Op::MovWLoadDisp}},
        {R0 | N | M, 0, 0, {Op::MovBStoreR0, Op::MovWStoreR0, Op::MovLStoreR0}},
        {R0 | M, N, 0, {Op::MovBLoadR0, Op::MovWLoadR0, Op::MovLLoadR0}},
        {R0, 0, 0, {Op::MovBStoreGbr, Op::MovWStoreGbr, Op::MovLStoreGbr, Op::CmpEqI, Op::AndB, Op::OrB,
                    Op::TstI, Op::TstB, Op::XorB}},
        {R0 | N, 0, 0, {Op::Movca}},
        {N, N, 0, {Op::AddI, Op::Dt, Op::Rotl, Op::Rotr, Op::Rotcl, Op::Rotcr, Op::Shal, Op::Shar,
                   Op::Shll, Op::Shll2, Op::Shll8, Op::Shll16, Op::Shlr, Op::Shlr2, Op::Shlr8,
                   Op::Shlr16, Op::LdcLGbr, Op::LdcLVbr, Op::LdsLMach, Op::LdsLMacl, Op::LdsLPr,
                   Op::StcLSr, Op::StcLGbr, Op::StcLVbr, Op::StsLMach, Op::StsLMacl, Op::StsLPr}},
        {N, 0, 0, {Op::CmpPz, Op::CmpPl, Op::Tas, Op::Ocbi, Op::Ocbp, Op::Ocbwb, Op::Pref, Op::LdcGbr,
                   Op::LdcVbr, Op::LdsMach, Op::LdsMacl, Op::LdsPr}},
        {0, 0, 0, {Op::Div0u, Op::Bf, Op::Bt, Op::Clrmac, Op::Clrs, Op::Clrt, Op::Sets, Op::Sett, Op::Nop,
                   Op::Ldtlb}},
        {N | M, N | M, 0, {Op::MacL, Op::MacW}},
        {R0, R0, 0, {Op::AndI, Op::OrI, Op::XorI}},
        {0, 0, DEL, {Op::BfS, Op::BtS, Op::Bra, Op::Bsr, Op::Rts}},
        {N, 0, DEL, {Op::Braf, Op::Bsrf, Op::Jmp, Op::Jsr}},
        {ALL, 0, FPU | SYS | BAR | DEL, {Op::Rte}},
        {ALL, 0, FPU | SYS | BAR, {Op::Sleep, Op::Trapa, Op::LdcSr, Op::LdcBank, Op::LdcLSr, Op::LdcLBank,
                                   Op::StcBank, Op::StcLBank, Op::Illegal}},
        {N, 0, SYS, {Op::LdcSsr, Op::LdcSpc, Op::LdcDbr}},
        {N, N, SYS, {Op::LdcLSsr, Op::LdcLSpc, Op::LdcLDbr, Op::StcLSsr, Op::StcLSpc, Op::StcLSgr,
                     Op::StcLDbr}},
        {0, N, SYS, {Op::StcSsr, Op::StcSpc, Op::StcSgr, Op::StcDbr}},
        {N, 0, FPU, {Op::LdsFpul, Op::LdsFpscr, Op::FmovStore}},
        {N, N, FPU, {Op::LdsLFpul, Op::LdsLFpscr, Op::StsLFpul, Op::StsLFpscr, Op::FmovPush}},
        {0, N, FPU, {Op::StsFpul, Op::StsFpscr}},
        {0, 0, FPU, {Op::Fmov, Op::Fldi0, Op::Fldi1, Op::Flds, Op::Fsts, Op::Fabs, Op::Fadd, Op::FcmpEq,
                     Op::FcmpGt, Op::Fdiv, Op::Float, Op::Fmac, Op::Fmul, Op::Fneg, Op::Fsqrt, Op::Fsub,
                     Op::Ftrc, Op::Fcnvds, Op::Fcnvsd, Op::Fipr, Op::Ftrv, Op::Frchg, Op::Fschg}},
        {M, 0, FPU, {Op::FmovLoad}},
        {M, M, FPU, {Op::FmovPop}},
        {R0 | M, 0, FPU, {Op::FmovLoadR0}},
        {R0 | N, 0, FPU, {Op::FmovStoreR0}},
    };
    std::array<Shape, decode::OP_COUNT> s{};
    for (const Row& row : rows)
        for (Op op : row.ops) {
            Shape& x = s[static_cast<std::size_t>(op)];
            // Evaluated only at compile time, so reaching a throw stops the build. A second
            // listing would otherwise silently replace the first.
            if (x.set) throw "operation listed twice";
            x = {row.reads, row.writes, row.flags, true};
        }
    // A newly added operation therefore cannot compile until it is given a row.
    for (const Shape& x : s)
        if (!x.set) throw "operation missing";
    return s;
}
// clang-format on

inline constexpr std::array<Shape, decode::OP_COUNT> SHAPES = shapes();

// Builds a register mask from row selectors. For ADD R5,R3, opcode 0x335C, N gives bit 3 and M
// gives bit 5, so N | M returns 0x0028. Selectors naming the same register merge into one bit, and
// ALL overrides the rest.
constexpr uint16_t mask_of(uint8_t which, uint16_t opcode) {
    if (which & ALL) return 0xFFFF;
    uint16_t m = 0;
    if (which & N) m |= static_cast<uint16_t>(1u << ((opcode >> 8) & 15));
    if (which & M) m |= static_cast<uint16_t>(1u << ((opcode >> 4) & 15));
    if (which & R0) m |= 1;
    return m;
}

}  // namespace detail

// The op indexes SHAPES with no range check, so it must be below OP_COUNT. The opcode contributes
// only its two register fields.
constexpr Effects effects(decode::Op op, uint16_t opcode) {
    const detail::Shape& s = detail::SHAPES[static_cast<std::size_t>(op)];
    return {detail::mask_of(s.reads, opcode),         detail::mask_of(s.writes, opcode),
            static_cast<bool>(s.flags & detail::FPU), static_cast<bool>(s.flags & detail::SYS),
            static_cast<bool>(s.flags & detail::BAR), static_cast<bool>(s.flags & detail::DEL)};
}

}  // namespace sh4::effects

namespace sh4 {
using effects::Effects;
}
