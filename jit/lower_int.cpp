// The inline effects of data moves, arithmetic, logic and shifts: the
// operations sh4/exec_int.h executes.
#include "jit/lower.h"

namespace sh4_jit::inlining {

namespace {

// Rn = Rn op Rm for the two-register ALU forms.
template <class F>
void alu(Lower& l, unsigned n, unsigned m, F op) {
    // Both operands are copies, so op may overwrite a freely, and n == m works because both are
    // fetched before the result is written.
    x86::Gp a = l.cache.get(n);
    x86::Gp b = l.cache.get(m);
    op(a, b);
    l.cache.set(n, a);
}

// Rn is the left operand, so the condition reads as Rn against Rm. The flags must reach set_t_cond
// before anything else changes them, which is why both registers are fetched ahead of the cmp.
void compare(Lower& l, unsigned n, unsigned m, x86::CondCode cond) {
    x86::Gp a = l.cache.get(n);
    x86::Gp b = l.cache.get(m);
    l.f.cc.cmp(a, b);
    set_t_cond(l, cond);
}

}  // namespace

// Emits the code for one operation and returns from its case. Memory operands arrive as host, so
// no guest address is computed here for loads and stores, and need_host comes before the first use
// of host. Values from the cache are copies and take effect only through set, which lets a case
// compute in place.
void effect_int(Lower& l, Op op, std::uint16_t opcode, std::uint32_t address, bool host_present, x86::Gp host,
                StepMode) {
    x86::Compiler& cc = l.f.cc;
    regcache::RegCache& c = l.cache;
    const unsigned n = field_n(opcode), m = field_m(opcode);
    const std::uint32_t imm8 = opcode & 0xFF;
    // Sign extension to 32 bits: 0xFF becomes 0xFFFFFFFF and 0x80 becomes 0xFFFFFF80. The logic
    // immediates further down use the unextended imm8 instead.
    const std::uint32_t simm8 = std::uint32_t(std::int32_t(std::int8_t(imm8)));
    const unsigned T = footprint::T;
    switch (op) {
        // ---- data moves
        case Op::MovRR: c.set(n, c.get(m)); return;
        case Op::MovI: c.set(n, simm8); return;
        // The result is a constant known at emission time. With address 0x1002 and imm8 3 it is
        // 0x1000 + 4 + 12 = 0x1010.
        case Op::Mova: c.set(0, (address & 0xFFFFFFFCu) + 4 + 4 * imm8); return;
        case Op::MovWPc: case Op::MovBLoad: case Op::MovWLoad: case Op::MovBLoadR0: case Op::MovWLoadR0:
        case Op::MovLPc: case Op::MovLLoad: case Op::MovLLoadDisp: case Op::MovLLoadR0:
            need_host(host_present);
            c.set(n, load_sx(l, host, size_of(op)));
            return;
        case Op::MovBStore: case Op::MovWStore: case Op::MovLStore: case Op::MovBStoreR0: case Op::MovWStoreR0:
        case Op::MovLStoreR0: case Op::MovLStoreDisp:
            need_host(host_present);
            store_w(l, host, size_of(op), c.get(m));
            return;
        // The value is fetched and stored before Rn is lowered, so with n == m the memory receives
        // the old register value.
        case Op::MovBPush: case Op::MovWPush: case Op::MovLPush:
            need_host(host_present);
            store_w(l, host, size_of(op), c.get(m));
            add_to(l, n, -int32_t(size_of(op)));
            return;
        case Op::MovBPop: case Op::MovWPop: case Op::MovLPop: {
            need_host(host_present);
            x86::Gp v = load_sx(l, host, size_of(op));
            // With n == m the loaded value replaces the register, so the increment would be lost
            // anyway and is not emitted.
            if (n != m) add_to(l, m, int32_t(size_of(op)));
            c.set(n, v);
            return;
        }
        // These forms have R0 as their fixed data register, as do the loads that follow.
        case Op::MovBStoreDisp: case Op::MovWStoreDisp: case Op::MovBStoreGbr: case Op::MovWStoreGbr:
        case Op::MovLStoreGbr:
            need_host(host_present);
            store_w(l, host, size_of(op), c.get(0));
            return;
        case Op::MovBLoadDisp: case Op::MovWLoadDisp: case Op::MovBLoadGbr: case Op::MovWLoadGbr:
        case Op::MovLLoadGbr:
            need_host(host_present);
            c.set(0, load_sx(l, host, size_of(op)));
            return;
        case Op::SwapB: {
            x86::Gp v = c.get(m);
            // Rotating the 16-bit part swaps the two low bytes and leaves the upper half alone:
            // 0x11223344 becomes 0x11224433.
            cc.rol(v.r16(), 8);
            c.set(n, v);
            return;
        }
        case Op::SwapW: {
            x86::Gp v = c.get(m);
            cc.rol(v, 16);
            c.set(n, v);
            return;
        }
        // Joins the low half of Rm to the high half of Rn: Rm 0x11112222 and Rn 0x33334444 give
        // 0x22220000 | 0x00003333 = 0x22223333.
        case Op::Xtrct: {
            x86::Gp hi = c.get(m);
            x86::Gp lo = c.get(n);
            cc.shl(hi, 16);
            cc.shr(lo, 16);
            cc.or_(hi, lo);
            c.set(n, hi);
            return;
        }
        // ---- arithmetic and logic
        case Op::Add: alu(l, n, m, [&](x86::Gp a, x86::Gp b) { cc.add(a, b); }); return;
        case Op::Sub: alu(l, n, m, [&](x86::Gp a, x86::Gp b) { cc.sub(a, b); }); return;
        case Op::And: alu(l, n, m, [&](x86::Gp a, x86::Gp b) { cc.and_(a, b); }); return;
        case Op::Or: alu(l, n, m, [&](x86::Gp a, x86::Gp b) { cc.or_(a, b); }); return;
        case Op::Xor: alu(l, n, m, [&](x86::Gp a, x86::Gp b) { cc.xor_(a, b); }); return;
        case Op::AddI: add_to(l, n, int32_t(simm8)); return;
        case Op::Addc: {
            // T into the carry, the sum with it, the carry out into T.
            x86::Gp a = c.get(n);
            x86::Gp b = c.get(m);
            // Fetching T can itself emit an and, which clears the carry. As the argument it is
            // emitted ahead of the bt, and nothing that changes flags may come between bt and adc.
            // For example, 0xFFFFFFFF + 0 with T = 1 gives 0 and sets T again.
            cc.bt(c.get(T), 0);
            cc.adc(a, b);
            set_t_cond(l, x86::CondCode::kC);
            c.set(n, a);
            return;
        }
        case Op::MulL: {
            x86::Gp a = c.get(n);
            // The low 32 bits of a product are the same for signed and unsigned factors, so one
            // imul serves both. MACL has no number in the register cache, hence the direct store
            // to the Cpu record; MACH keeps its value.
            cc.imul(a, c.get(m));
            cc.mov(x86::dword_ptr(c.cpu, int32_t(offsetof(sh4::Cpu, macl))), a);
            return;
        }
        case Op::Dmulu: {
            // Both factors zero-extended: the 64-bit product is exact.
            x86::Gp a = cc.newUInt64("t"), b = cc.newUInt64("t");
            // Writing a 32-bit register clears the upper half of the 64-bit one, which is the zero
            // extension. 0xFFFFFFFF squared is 0xFFFFFFFE00000001, so MACL gets 1 and MACH
            // 0xFFFFFFFE. The low half is stored first because the shift destroys it.
            cc.mov(a.r32(), c.get(n));
            cc.mov(b.r32(), c.get(m));
            cc.imul(a, b);
            cc.mov(x86::dword_ptr(c.cpu, int32_t(offsetof(sh4::Cpu, macl))), a.r32());
            cc.shr(a, 32);
            cc.mov(x86::dword_ptr(c.cpu, int32_t(offsetof(sh4::Cpu, mach))), a.r32());
            return;
        }
        case Op::CmpEqI: {
            x86::Gp r0 = c.get(0);
            // The immediate is sign-extended, so 0xFF matches an R0 of 0xFFFFFFFF, not 0x000000FF.
            cc.cmp(r0, simm8);
            set_t_cond(l, x86::CondCode::kE);
            return;
        }
        case Op::CmpEq: compare(l, n, m, x86::CondCode::kE); return;
        case Op::CmpGe: compare(l, n, m, x86::CondCode::kGE); return;
        // Hs and Hi compare unsigned, Ge and Gt signed. With Rn = 0xFFFFFFFF and Rm = 1, CmpHi
        // sets T while CmpGt clears it, since Rn then counts as -1.
        case Op::CmpHs: compare(l, n, m, x86::CondCode::kAE); return;
        case Op::CmpHi: compare(l, n, m, x86::CondCode::kA); return;
        case Op::CmpGt: compare(l, n, m, x86::CondCode::kG); return;
        case Op::CmpPz: case Op::CmpPl: {
            x86::Gp v = c.get(n);
            cc.cmp(v, 0);
            set_t_cond(l, op == Op::CmpPz ? x86::CondCode::kGE : x86::CondCode::kG);
            return;
        }
        case Op::Dt: {
            // The subtraction's zero flag is T; the register write between
            // is a move, which keeps the flags.
            x86::Gp v = c.get(n);
            // A count of 1 becomes 0 and sets T; a count of 0 wraps to 0xFFFFFFFF and clears it.
            cc.sub(v, 1);
            c.set(n, v);
            set_t_cond(l, x86::CondCode::kE);
            return;
        }
        case Op::ExtsB: case Op::ExtsW: case Op::ExtuB: case Op::ExtuW: {
            x86::Gp v = c.get(m);
            x86::Gp r = cc.newGpd("t");
            if (op == Op::ExtsB) cc.movsx(r, v.r8());
            if (op == Op::ExtsW) cc.movsx(r, v.r16());
            if (op == Op::ExtuB) cc.movzx(r, v.r8());
            if (op == Op::ExtuW) cc.movzx(r, v.r16());
            c.set(n, r);
            return;
        }
        // The immediate is zero-extended here, so AndI also clears the upper 24 bits of R0, while
        // OrI and XorI leave them unchanged.
        case Op::AndI: case Op::OrI: case Op::XorI: {
            x86::Gp v = c.get(0);
            if (op == Op::AndI) cc.and_(v, imm8);
            if (op == Op::OrI) cc.or_(v, imm8);
            if (op == Op::XorI) cc.xor_(v, imm8);
            c.set(0, v);
            return;
        }
        case Op::Not: case Op::Neg: {
            x86::Gp v = c.get(m);
            if (op == Op::Not)
                cc.not_(v);
            else
                cc.neg(v);
            c.set(n, v);
            return;
        }
        // T becomes 1 when the operands share no set bit; neither register is written.
        case Op::Tst: {
            x86::Gp a = c.get(n);
            x86::Gp b = c.get(m);
            cc.test(a, b);
            set_t_cond(l, x86::CondCode::kE);
            return;
        }
        // Computes the left and the right shift without a branch and lets the sign of Rm choose.
        // The left shift uses the low five bits of Rm, so a count of 0 returns Rn unchanged.
        case Op::Shad: case Op::Shld: {
            x86::Gp s = c.get(m);
            x86::Gp v = c.get(n);
            x86::Gp left = cc.newGpd("t"), right = cc.newGpd("t"), count = cc.newGpd("t");
            cc.mov(left, v);
            cc.mov(count, s);
            cc.and_(count, 31);
            cc.shl(left, count.r8());
            cc.mov(right, v);
            if (op == Op::Shad)
                cc.sar(right, 1);
            else
                cc.shr(right, 1);
            // The right shift is split into 1 and 31 - count because x86 masks a 32-bit shift
            // count to five bits and could not shift by 32 at once. Rm = -4 gives count 28, then
            // 3, in total 4. Rm = -32 gives 0, then 31, in total 32: Shad leaves copies of the
            // sign bit, Shld leaves 0.
            cc.xor_(count, 31);
            if (op == Op::Shad)
                cc.sar(right, count.r8());
            else
                cc.shr(right, count.r8());
            // The test has to follow the shifts and the xor, since they overwrite the flags that
            // cmovs reads.
            cc.test(s, s);
            cc.cmovs(left, right);
            c.set(n, left);
            return;
        }
        case Op::Shll: {
            x86::Gp v = c.get(n);
            x86::Gp t = cc.newGpd("t");
            // The top bit is copied out before the shift discards it: 0x80000001 gives Rn = 2 and
            // T = 1.
            cc.mov(t, v);
            cc.shr(t, 31);
            cc.shl(v, 1);
            c.set(n, v);
            c.set(T, t);
            return;
        }
        // T takes the old bit 0 in both forms; they differ in the bit shifted in. From 0x80000001,
        // Shar gives 0xC0000000 and Shlr 0x40000000.
        case Op::Shar: case Op::Shlr: {
            x86::Gp v = c.get(n);
            x86::Gp t = cc.newGpd("t");
            cc.mov(t, v);
            cc.and_(t, 1);
            if (op == Op::Shar)
                cc.sar(v, 1);
            else
                cc.shr(v, 1);
            c.set(n, v);
            c.set(T, t);
            return;
        }
        // The shifts by 2, 8 and 16 do not write T, unlike the single-bit ones above.
        case Op::Shll2: case Op::Shll8: case Op::Shlr2: case Op::Shlr8: {
            x86::Gp v = c.get(n);
            const unsigned by = (op == Op::Shll2 || op == Op::Shlr2) ? 2 : 8;
            if (op == Op::Shll2 || op == Op::Shll8)
                cc.shl(v, by);
            else
                cc.shr(v, by);
            c.set(n, v);
            return;
        }
        case Op::Shlr16: {
            x86::Gp v = c.get(n);
            cc.shr(v, 16);
            c.set(n, v);
            return;
        }
        case Op::Movt: c.set(n, c.get(T)); return;
        default:
            no_effect(op, address);
    }
}

}  // namespace sh4_jit::inlining
