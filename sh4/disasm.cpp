/*
 * Turns one opcode and its address into a line of SH-4 assembly text. disassemble() decodes the
 * opcode to an Op, takes the mnemonic from the matching ENCODINGS row, extracts the possible
 * operand fields up front and lets one switch choose which of them to print and how. The address
 * matters only for PC-relative operands, which are shown as absolute targets. No state is kept
 * between calls, and an undefined opcode comes out as a .word line instead of an error.
 */
#include "sh4/disasm.h"

#include "kwo/strfmt.h"
#include "sh4/decode.h"

namespace sh4::disasm {

// Operands print in the order given. SH assembly puts the source first, so disassemble() passes M
// before N: 0x312C becomes "add r2,r1".
std::string rr(const char* mnemonic, unsigned a, unsigned b) {
    return kwo::strfmt("%s r%u,r%u", mnemonic, a, b);
}

std::string ff(const char* mnemonic, unsigned a, unsigned b) {
    return kwo::strfmt("%s fr%u,fr%u", mnemonic, a, b);
}

std::string sx(int32_t v) {
    if (v >= 0) return kwo::strfmt("0x%x", static_cast<unsigned>(v));
    // Negating as unsigned gives the magnitude even for the lowest int32_t, where a signed
    // negation would overflow. For -1 the result is "-0x1".
    return kwo::strfmt("-0x%x", 0u - static_cast<uint32_t>(v));
}

namespace {

using decode::Op;

// The operand names of the control and system register moves.
// clang-format off
const char* ctrl_register(Op op) {
    // Each register collects its load and store forms, both direct and through memory, because the
    // operand name is the same in all of them. The Bank forms are absent; their register number
    // comes from the opcode.
    switch (op) {
        case Op::LdcSr: case Op::LdcLSr: case Op::StcSr: case Op::StcLSr: return "sr";
        case Op::LdcGbr: case Op::LdcLGbr: case Op::StcGbr: case Op::StcLGbr: return "gbr";
        case Op::LdcVbr: case Op::LdcLVbr: case Op::StcVbr: case Op::StcLVbr: return "vbr";
        case Op::LdcSsr: case Op::LdcLSsr: case Op::StcSsr: case Op::StcLSsr: return "ssr";
        case Op::LdcSpc: case Op::LdcLSpc: case Op::StcSpc: case Op::StcLSpc: return "spc";
        case Op::LdcDbr: case Op::LdcLDbr: case Op::StcDbr: case Op::StcLDbr: return "dbr";
        case Op::StcSgr: case Op::StcLSgr: return "sgr";
        case Op::LdsMach: case Op::LdsLMach: case Op::StsMach: case Op::StsLMach: return "mach";
        case Op::LdsMacl: case Op::LdsLMacl: case Op::StsMacl: case Op::StsLMacl: return "macl";
        case Op::LdsPr: case Op::LdsLPr: case Op::StsPr: case Op::StsLPr: return "pr";
        case Op::LdsFpul: case Op::LdsLFpul: case Op::StsFpul: case Op::StsLFpul: return "fpul";
        case Op::LdsFpscr: case Op::LdsLFpscr: case Op::StsFpscr: case Op::StsLFpscr: return "fpscr";
        // disassemble() calls this for each defined opcode, so most operations end up here. The
        // empty name does no harm, as only the cases for control and system register moves print
        // it.
        default: return "";
    }
}

// Access size in bytes of the displacement forms.
unsigned size_of(Op op) {
    switch (op) {
        case Op::MovBStoreDisp: case Op::MovBLoadDisp: case Op::MovBStoreGbr: case Op::MovBLoadGbr: return 1;
        case Op::MovWStoreDisp: case Op::MovWLoadDisp: case Op::MovWStoreGbr: case Op::MovWLoadGbr: return 2;
        // Covers the long GBR forms. Operations without a displacement also get 4, so the result
        // means something only for the cases that call this.
        default: return 4;
    }
}

// clang-format on

std::string hex(uint32_t v) { return kwo::strfmt("0x%x", v); }

}  // namespace

std::string disassemble(uint16_t opcode, uint32_t pc) {
    const Op op = decode::decode(opcode);
    // Has to come before the mnemonic lookup: Illegal is 207, one past the last row of ENCODINGS.
    if (op == Op::Illegal) return kwo::strfmt(".word 0x%04x", static_cast<unsigned>(opcode));
    const char* mn = decode::ENCODINGS[static_cast<std::size_t>(op)].mnemonic;
    // N and M are taken by position whatever the pattern calls them. K is the banked register
    // number; masking with 7 drops bit 7, which is a fixed 1 in the Bank patterns.
    const unsigned N = (opcode >> 8) & 15, M = (opcode >> 4) & 15, K = (opcode >> 4) & 7;
    const uint32_t d4 = opcode & 15, d8 = opcode & 0xFF, d12 = opcode & 0xFFF;
    const int32_t s8 = static_cast<int8_t>(d8);
    // Moves bit 11 up to the sign bit, then shifts back arithmetically to copy it down: 0xFFE
    // becomes 0xFFE00000 and then -2.
    const int32_t s12 = static_cast<int32_t>(d12 << 20) >> 20;
    const char* x = ctrl_register(op);

    // clang-format off
    switch (op) {
        case Op::Div0u: case Op::Rts: case Op::Rte: case Op::Clrmac: case Op::Clrs: case Op::Clrt:
        case Op::Sets: case Op::Sett: case Op::Nop: case Op::Sleep: case Op::Ldtlb: case Op::Frchg:
        case Op::Fschg:
            return mn;

        case Op::MovRR: case Op::SwapB: case Op::SwapW: case Op::Xtrct: case Op::Add: case Op::Addc:
        case Op::Addv: case Op::CmpEq: case Op::CmpHs: case Op::CmpGe: case Op::CmpHi: case Op::CmpGt:
        case Op::CmpStr: case Op::Div1: case Op::Div0s: case Op::Dmuls: case Op::Dmulu: case Op::ExtsB:
        case Op::ExtsW: case Op::ExtuB: case Op::ExtuW: case Op::MulL: case Op::MulsW: case Op::MuluW:
        case Op::Neg: case Op::Negc: case Op::Sub: case Op::Subc: case Op::Subv: case Op::And: case Op::Not:
        case Op::Or: case Op::Tst: case Op::Xor: case Op::Shad: case Op::Shld:
            return rr(mn, M, N);

        case Op::Movt: case Op::CmpPz: case Op::CmpPl: case Op::Dt: case Op::Rotl: case Op::Rotr:
        case Op::Rotcl: case Op::Rotcr: case Op::Shal: case Op::Shar: case Op::Shll: case Op::Shll2:
        case Op::Shll8: case Op::Shll16: case Op::Shlr: case Op::Shlr2: case Op::Shlr8: case Op::Shlr16:
        case Op::Braf: case Op::Bsrf:
            return kwo::strfmt("%s r%u", mn, N);

        case Op::Jmp: case Op::Jsr: case Op::Tas: case Op::Ocbi: case Op::Ocbp: case Op::Ocbwb: case Op::Pref:
            return kwo::strfmt("%s @r%u", mn, N);

        case Op::Movca: return kwo::strfmt("%s r0,@r%u", mn, N);

        case Op::MovBStore: case Op::MovWStore: case Op::MovLStore: return kwo::strfmt("%s r%u,@r%u", mn, M, N);
        case Op::MovBLoad: case Op::MovWLoad: case Op::MovLLoad: return kwo::strfmt("%s @r%u,r%u", mn, M, N);
        case Op::MovBPush: case Op::MovWPush: case Op::MovLPush: return kwo::strfmt("%s r%u,@-r%u", mn, M, N);
        case Op::MovBPop: case Op::MovWPop: case Op::MovLPop: return kwo::strfmt("%s @r%u+,r%u", mn, M, N);

        // The byte and word forms have room for only one register field, in bits 7 to 4, so it is
        // M, and the other operand is fixed as r0. The displacement counts units of the access
        // size: 0x8123 prints "mov.w r0,@(0x6,r2)".
        case Op::MovBStoreDisp: case Op::MovWStoreDisp:
            return kwo::strfmt("%s r0,@(%s,r%u)", mn, hex(d4 * size_of(op)).c_str(), M);
        case Op::MovLStoreDisp: return kwo::strfmt("%s r%u,@(%s,r%u)", mn, M, hex(d4 * 4).c_str(), N);
        case Op::MovBLoadDisp: case Op::MovWLoadDisp:
            return kwo::strfmt("%s @(%s,r%u),r0", mn, hex(d4 * size_of(op)).c_str(), M);
        case Op::MovLLoadDisp: return kwo::strfmt("%s @(%s,r%u),r%u", mn, hex(d4 * 4).c_str(), M, N);

        case Op::MovBStoreR0: case Op::MovWStoreR0: case Op::MovLStoreR0:
            return kwo::strfmt("%s r%u,@(r0,r%u)", mn, M, N);
        case Op::MovBLoadR0: case Op::MovWLoadR0: case Op::MovLLoadR0:
            return kwo::strfmt("%s @(r0,r%u),r%u", mn, M, N);

        case Op::MovBStoreGbr: case Op::MovWStoreGbr: case Op::MovLStoreGbr:
            return kwo::strfmt("%s r0,@(%s,gbr)", mn, hex(d8 * size_of(op)).c_str());
        case Op::MovBLoadGbr: case Op::MovWLoadGbr: case Op::MovLLoadGbr:
            return kwo::strfmt("%s @(%s,gbr),r0", mn, hex(d8 * size_of(op)).c_str());

        case Op::MovWPc:
            return kwo::strfmt("%s @(%s,pc),r%u ; %s", mn, hex(d8 * 2).c_str(), N, hex(pc + 4 + d8 * 2).c_str());
        // PC-relative longs start from the PC rounded down to a multiple of four, unlike the word
        // form above. At 0x1002, opcode 0xD102 refers to 0x1000 + 4 + 8, printed as 0x100c;
        // without the rounding the target would be two bytes off.
        case Op::MovLPc:
            return kwo::strfmt("%s @(%s,pc),r%u ; %s", mn, hex(d8 * 4).c_str(), N,
                               hex((pc & ~3u) + 4 + d8 * 4).c_str());
        case Op::Mova:
            return kwo::strfmt("%s @(%s,pc),r0 ; %s", mn, hex(d8 * 4).c_str(), hex((pc & ~3u) + 4 + d8 * 4).c_str());

        // Immediates of mov, add and cmp/eq are sign-extended, so 0xE1FF prints "mov #-0x1,r1".
        // The logical operations below zero-extend theirs and print d8 unsigned.
        case Op::MovI: case Op::AddI: return kwo::strfmt("%s #%s,r%u", mn, sx(s8).c_str(), N);
        case Op::CmpEqI: return kwo::strfmt("%s #%s,r0", mn, sx(s8).c_str());
        case Op::AndI: case Op::OrI: case Op::XorI: case Op::TstI: return kwo::strfmt("%s #%s,r0", mn, hex(d8).c_str());
        case Op::AndB: case Op::OrB: case Op::XorB: case Op::TstB:
            return kwo::strfmt("%s #%s,@(r0,gbr)", mn, hex(d8).c_str());
        case Op::Trapa: return kwo::strfmt("%s #%s", mn, hex(d8).c_str());

        // The displacement counts instructions of two bytes from pc + 4. Converting it to uint32_t
        // lets a backward branch wrap round correctly: 0x8BFE at 0x1000 adds 4, then -4, and
        // prints "bf 0x1000".
        case Op::Bf: case Op::Bt: case Op::BfS: case Op::BtS:
            return kwo::strfmt("%s %s", mn, hex(pc + 4 + static_cast<uint32_t>(s8) * 2).c_str());
        case Op::Bra: case Op::Bsr:
            return kwo::strfmt("%s %s", mn, hex(pc + 4 + static_cast<uint32_t>(s12) * 2).c_str());

        case Op::MacL: case Op::MacW: return kwo::strfmt("%s @r%u+,@r%u+", mn, M, N);

        // For 0x42BE, N is 2 and K is 3, giving "ldc r2,r3_bank".
        case Op::LdcBank: return kwo::strfmt("%s r%u,r%u_bank", mn, N, K);
        case Op::LdcLBank: return kwo::strfmt("%s @r%u+,r%u_bank", mn, N, K);
        case Op::StcBank: return kwo::strfmt("%s r%u_bank,r%u", mn, K, N);
        case Op::StcLBank: return kwo::strfmt("%s r%u_bank,@-r%u", mn, K, N);
        case Op::LdcSr: case Op::LdcGbr: case Op::LdcVbr: case Op::LdcSsr: case Op::LdcSpc: case Op::LdcDbr:
        case Op::LdsMach: case Op::LdsMacl: case Op::LdsPr: case Op::LdsFpul: case Op::LdsFpscr:
            return kwo::strfmt("%s r%u,%s", mn, N, x);
        case Op::LdcLSr: case Op::LdcLGbr: case Op::LdcLVbr: case Op::LdcLSsr: case Op::LdcLSpc:
        case Op::LdcLDbr: case Op::LdsLMach: case Op::LdsLMacl: case Op::LdsLPr: case Op::LdsLFpul:
        case Op::LdsLFpscr:
            return kwo::strfmt("%s @r%u+,%s", mn, N, x);
        case Op::StcSr: case Op::StcGbr: case Op::StcVbr: case Op::StcSsr: case Op::StcSpc: case Op::StcSgr:
        case Op::StcDbr: case Op::StsMach: case Op::StsMacl: case Op::StsPr: case Op::StsFpul: case Op::StsFpscr:
            return kwo::strfmt("%s %s,r%u", mn, x, N);
        case Op::StcLSr: case Op::StcLGbr: case Op::StcLVbr: case Op::StcLSsr: case Op::StcLSpc:
        case Op::StcLSgr: case Op::StcLDbr: case Op::StsLMach: case Op::StsLMacl: case Op::StsLPr:
        case Op::StsLFpul: case Op::StsLFpscr:
            return kwo::strfmt("%s %s,@-r%u", mn, x, N);

        // Prints fr names whatever the precision mode, since the opcode alone doesn't reveal the
        // FPSCR setting.
        case Op::Fmov: case Op::Fadd: case Op::Fsub: case Op::Fmul: case Op::Fdiv: case Op::FcmpEq:
        case Op::FcmpGt:
            return ff(mn, M, N);
        case Op::FmovLoad: return kwo::strfmt("%s @r%u,fr%u", mn, M, N);
        case Op::FmovStore: return kwo::strfmt("%s fr%u,@r%u", mn, M, N);
        case Op::FmovPop: return kwo::strfmt("%s @r%u+,fr%u", mn, M, N);
        case Op::FmovPush: return kwo::strfmt("%s fr%u,@-r%u", mn, M, N);
        case Op::FmovLoadR0: return kwo::strfmt("%s @(r0,r%u),fr%u", mn, M, N);
        case Op::FmovStoreR0: return kwo::strfmt("%s fr%u,@(r0,r%u)", mn, M, N);
        case Op::Fldi0: case Op::Fldi1: case Op::Fabs: case Op::Fneg: case Op::Fsqrt:
            return kwo::strfmt("%s fr%u", mn, N);
        case Op::Flds: case Op::Ftrc: return kwo::strfmt("%s fr%u,fpul", mn, N);
        case Op::Fsts: case Op::Float: return kwo::strfmt("%s fpul,fr%u", mn, N);
        case Op::Fmac: return kwo::strfmt("%s fr0,fr%u,fr%u", mn, M, N);
        case Op::Fcnvds: return kwo::strfmt("%s dr%u,fpul", mn, N);
        case Op::Fcnvsd: return kwo::strfmt("%s fpul,dr%u", mn, N);
        // Vector registers are named after their first element, so the two-bit fields are
        // multiplied by 4. The source is in bits 9 and 8 and the destination in bits 11 and 10:
        // 0xF4ED prints "fipr fv0,fv4".
        case Op::Fipr: return kwo::strfmt("%s fv%u,fv%u", mn, 4 * ((opcode >> 8) & 3), 4 * ((opcode >> 10) & 3));
        case Op::Ftrv: return kwo::strfmt("%s xmtrx,fv%u", mn, 4 * ((opcode >> 10) & 3));

        // Already handled at the top, but listed because the switch has no default; a compiler
        // that checks enum switches can then warn when a new operation lacks a case.
        case Op::Illegal: break;
    }
    // clang-format on
    return kwo::strfmt(".word 0x%04x", static_cast<unsigned>(opcode));
}

}  // namespace sh4::disasm
