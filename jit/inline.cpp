// The plan of one step: its inline effect, the interpreter, or a branch with
// its delay slot inlined, by operation and mode.
#include "jit/inline.h"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace sh4_jit::inlining {

namespace {

using sh4::decode::Op;

// When an operation has an inline effect.
enum class When : uint8_t { Never, Always, Privileged, FpuEnabled, FpuSingle };

// One condition and the operations that share it; the rows exist only while the compiler evaluates
// conditions().
struct Row {
    When when;
    std::initializer_list<Op> ops;
};

// clang-format off
consteval std::array<When, sh4::decode::OP_COUNT> conditions() {
    const Row rows[] = {
        {When::Always, {Op::MovRR, Op::MovI, Op::Mova, Op::MovWPc, Op::MovLPc, Op::SwapB, Op::SwapW, Op::Xtrct,
                        Op::Add, Op::AddI, Op::CmpEqI, Op::CmpEq, Op::CmpGe, Op::CmpHi, Op::CmpGt, Op::CmpPz,
                        Op::CmpPl, Op::Dt, Op::ExtsB, Op::ExtsW, Op::ExtuB, Op::ExtuW, Op::Sub, Op::And,
                        Op::AndI, Op::Not, Op::Or, Op::OrI, Op::Tst, Op::Xor, Op::XorI, Op::Shad, Op::Shar,
                        Op::Shld, Op::Shll, Op::Shll2, Op::Shll8, Op::Shlr, Op::Shlr2, Op::Shlr8, Op::Nop,
                        Op::LdcLGbr, Op::LdsLMach, Op::LdsLMacl, Op::LdsLPr, Op::StcLGbr, Op::StsLMach,
                        Op::StsLMacl, Op::StsLPr, Op::Movt, Op::Addc, Op::CmpHs, Op::Dmulu, Op::MulL,
                        Op::Neg, Op::Shlr16, Op::Sett, Op::StsMach, Op::StsMacl}},
        {When::Privileged, {Op::LdcLVbr, Op::LdcLSsr, Op::LdcLSpc, Op::LdcLDbr, Op::StcSr, Op::StcLVbr,
                            Op::StcLSsr, Op::StcLSpc, Op::StcLSgr, Op::StcLDbr}},
        {When::FpuEnabled, {Op::LdsFpscr, Op::LdsLFpul, Op::LdsLFpscr, Op::StsFpscr, Op::StsLFpul,
                            Op::StsLFpscr}},
        {When::FpuSingle, {Op::LdsFpul, Op::StsFpul, Op::Fmov, Op::FmovLoad, Op::FmovStore, Op::FmovPop,
                           Op::FmovPush, Op::FmovLoadR0, Op::FmovStoreR0, Op::Fldi0, Op::Fldi1, Op::Flds,
                           Op::Fsts, Op::Fabs, Op::Fadd, Op::FcmpEq, Op::FcmpGt, Op::Fdiv, Op::Float,
                           Op::Fmac, Op::Fmul, Op::Fneg, Op::Fsub, Op::Ftrc}},
    };
    // Value initialisation gives every entry When::Never, the enumerator with value 0, so an
    // operation that no row or range names falls to the interpreter.
    std::array<When, sh4::decode::OP_COUNT> w{};
    // Every byte, word and long load and store of the data-move group.
    for (auto i = static_cast<std::size_t>(Op::MovBStore); i <= static_cast<std::size_t>(Op::MovLLoadGbr); ++i)
        w[i] = When::Always;
    for (const Row& row : rows)
        for (Op op : row.ops) {
            When& x = w[static_cast<std::size_t>(op)];
            // Reaching a throw during constant evaluation stops the build, so a duplicate can't
            // silently override an earlier condition. The loads and stores filled in by the loop
            // above count as listed too, and must not appear in a row.
            if (x != When::Never) throw "operation listed twice";
            x = row.when;
        }
    return w;
}
// clang-format on

constexpr std::array<When, sh4::decode::OP_COUNT> CONDITIONS = conditions();

// The low byte is the marker or branch and the high byte its operand: code(0xFE, 0) gives 0x00FE.
constexpr uint16_t code(uint8_t low, uint8_t high) { return static_cast<uint16_t>(low | high << 8); }

// The cast loses nothing, as the static_assert in inline.h keeps operation numbers below 0xFE; a
// branch number in the low byte therefore can't be mistaken for a marker.
constexpr uint8_t number(Op op) { return static_cast<uint8_t>(op); }

}  // namespace

bool supported(Op op, StepMode mode) {
    switch (CONDITIONS[static_cast<std::size_t>(op)]) {
        case When::Always:
            return true;
        case When::Privileged:
            return mode.md;
        case When::FpuEnabled:
            return !mode.fd;
        case When::FpuSingle:
            // This flag already includes SR.FD = 0, so a disabled FPU rules these operations out
            // as well as double precision does.
            return mode.fpu_single;
        case When::Never:
            break;
    }
    return false;
}

uint16_t plan(uint16_t opcode, uint16_t next, Key key) {
    const StepMode mode = StepMode::from_key(key);
    const Op op = sh4::decode::decode(opcode);
    constexpr uint16_t interpret = code(PLAN_INTERPRETER, 0);
    // The bank and size toggles are inlined in either precision.
    if (op == Op::Frchg || op == Op::Fschg) return mode.fd ? interpret : code(PLAN_INLINE, number(op));
    // With key 0x01 (FPSCR.PR set) Fadd fails this test and ends as 0x00FE, while Add still
    // passes.
    if (supported(op, mode)) return code(PLAN_INLINE, number(op));
    switch (op) {
        case Op::BfS:
        case Op::BtS:
        case Op::Bra:
        case Op::Bsr:
        case Op::Jmp:
        case Op::Jsr:
        case Op::Rts: {
            // A slot that loads FPSCR changes the mode the branch target runs in.
            const Op slot = sh4::decode::decode(next);
            // The slot is tested in the branch's own mode. Branches, Frchg and Fschg have no row
            // in conditions(), so in a slot they send the whole pair to the interpreter, even
            // though plan() inlines the two toggles when they stand alone.
            if (supported(slot, mode) && slot != Op::LdsFpscr && slot != Op::LdsLFpscr)
                return code(number(op), number(slot));
            return interpret;
        }
        case Op::Bf:
        case Op::Bt:
            // These have no delay slot, so `next` is ignored and no mode flag matters.
            // PLAN_NO_SLOT equals PLAN_INLINE in value, but only the byte position tells them
            // apart.
            return code(number(op), PLAN_NO_SLOT);
        default:
            return interpret;
    }
}

}  // namespace sh4_jit::inlining
