// The inline effects of floating-point operations: the operations
// sh4/exec_fpu.h executes.
#include "jit/lower.h"

namespace sh4_jit::inlining {

namespace {

// Computes FRn op FRm into FRn. With DN set, fr_in flushes subnormal inputs unless their flushed
// bit shows that this has been done already.
void fp_binary(Lower& l, Op op, unsigned n, unsigned m, StepMode mode) {
    x86::Compiler& cc = l.f.cc;
    x86::Xmm a = fr_in(l, mode.fr_bank, n, mode.dn);
    x86::Xmm b = fr_in(l, mode.fr_bank, m, mode.dn);
    switch (op) {
        case Op::Fadd: cc.addss(a, b); break;
        case Op::Fsub: cc.subss(a, b); break;
        case Op::Fmul: cc.mulss(a, b); break;
        // Division takes the default, as effect_fpu passes only the four operations Fadd, Fsub,
        // Fmul and Fdiv.
        default: cc.divss(a, b); break;
    }
    // Normal inputs can still give a subnormal result: 1e-30 * 1e-10 is about 1e-40, below 2^-126,
    // and becomes zero. The register is then marked flushed, so the next operation that reads it
    // need not flush again. Without DN the mark is cleared.
    if (mode.dn) a = flush_f32(l, a);
    store_fr_f32(l, mode.fr_bank, n, a, mode.dn);
}

// FR0 * FRm + FRn, worked out in double and narrowed at the end. The product is exact there: two
// 24-bit significands need at most 48 bits, and a double has 53.
void fmac(Lower& l, unsigned n, unsigned m, StepMode mode) {
    x86::Compiler& cc = l.f.cc;
    x86::Xmm a = cc.newXmmSd("t"), b = cc.newXmmSd("t"), c = cc.newXmmSd("t"), r = cc.newXmmSd("t");
    cc.cvtss2sd(a, fr_in(l, mode.fr_bank, 0, mode.dn));
    cc.cvtss2sd(b, fr_in(l, mode.fr_bank, m, mode.dn));
    cc.cvtss2sd(c, fr_in(l, mode.fr_bank, n, mode.dn));
    cc.movapd(r, a);
    cc.mulsd(r, b);
    cc.addsd(r, c);
    // A NaN sum becomes the first NaN operand, quietened by the widening.
    Label done = cc.newLabel();
    // A value compared with itself sets parity only when it is NaN, so an ordinary sum skips the
    // search.
    cc.ucomisd(r, r);
    cc.jnp(done);
    // The loop runs while lowering and emits one test per operand, in the order FR0, FRm, FRn. It
    // matters for infinity * 0 + NaN: the product is already a default NaN, which addsd would
    // keep, and the search replaces it with FRn's. If no operand is NaN, as in infinity -
    // infinity, the default NaN stays.
    for (x86::Xmm x : {a, b, c}) {
        Label next = cc.newLabel();
        cc.ucomisd(x, x);
        cc.jnp(next);
        cc.movapd(r, x);
        cc.jmp(done);
        cc.bind(next);
    }
    cc.bind(done);
    x86::Xmm s = cc.newXmmSs("t");
    cc.cvtsd2ss(s, r);
    if (mode.dn) s = flush_f32(l, s);
    store_fr_f32(l, mode.fr_bank, n, s, mode.dn);
}

// Truncates toward zero into FPUL. The input is widened to double because 2147483647 has no exact
// single-precision form, so the limit could not be compared exactly in single.
void ftrc(Lower& l, unsigned n, StepMode mode) {
    x86::Compiler& cc = l.f.cc;
    x86::Xmm x = cc.newXmmSd("t");
    cc.cvtss2sd(x, fr_in(l, mode.fr_bank, n, mode.dn));
    x86::Gp r = cc.newGpd("t");
    cc.cvttsd2si(r, x);
    // cvttsd2si gives 0x80000000 for NaN and every overflow; positive
    // overflow saturates to 0x7FFFFFFF.
    x86::Gp lim = cc.newUInt64("t");
    cc.mov(lim, std::uint64_t(0x41DFFFFFFFC00000ull));  // 2147483647.0
    x86::Xmm limit = cc.newXmmSd("t");
    cc.movq(limit, lim);
    x86::Gp top = imm32(cc, 0x7FFFFFFF);
    // For 3e9 the conversion gives 0x80000000, the compare finds it above the limit and the move
    // puts in 0x7FFFFFFF. A NaN sets carry, so the move is not taken and 0x80000000 stays, as it
    // does for -3e9.
    cc.ucomisd(x, limit);
    cc.cmovae(r, top);
    l.cache.set(footprint::FPUL, r);
}

// FMOV between memory and registers, SZ = 0 or 1, by bit pattern.
void fmov_load(Lower& l, unsigned n, x86::Gp host, StepMode mode) {
    if (!mode.sz) {
        const unsigned i = fr_index(mode.fr_bank, n);
        l.cache.set(i, load_sx(l, host, 4));
        // Memory can hold any bit pattern, subnormals included, so the flushed mark must go; a
        // stale one would make fr_in skip a flush that DN requires.
        flag(l, i, false);
        return;
    }
    // For bank 0 and n = 3, pair_index gives the register 16 + 2 past FIRST_FLOAT, which is FR2 of
    // the other bank, and p + 1 is its FR3.
    const unsigned p = pair_index(mode.fr_bank, n);
    x86::Gp hi = load_sx(l, host, 4);
    x86::Gp lo = l.f.cc.newGpd("t");
    l.f.cc.mov(lo, x86::dword_ptr(host, 4));
    l.cache.set(p, hi);
    flag(l, p, false);
    l.cache.set(p + 1, lo);
    flag(l, p + 1, false);
}

void fmov_store(Lower& l, unsigned m, x86::Gp host, StepMode mode) {
    if (!mode.sz) {
        store_w(l, host, 4, l.cache.get(fr_index(mode.fr_bank, m)));
        return;
    }
    // Mirrors fmov_load: the even register goes to the lower address and the odd one four bytes
    // above. The bits are written as held, with no flush even under DN.
    const unsigned p = pair_index(mode.fr_bank, m);
    x86::Gp hi = l.cache.get(p), lo = l.cache.get(p + 1);
    l.f.cc.mov(x86::dword_ptr(host), hi);
    l.f.cc.mov(x86::dword_ptr(host, 4), lo);
}

}  // namespace

void effect_fpu(Lower& l, Op op, std::uint16_t opcode, std::uint32_t address, bool host_present, x86::Gp host,
                StepMode mode) {
    x86::Compiler& cc = l.f.cc;
    regcache::RegCache& c = l.cache;
    const unsigned n = field_n(opcode), m = field_m(opcode);
    const unsigned T = footprint::T;
    switch (op) {
        // ---- FPUL and FPSCR
        case Op::LdsLFpul:
            need_host(host_present);
            pop_to(l, n, host, footprint::FPUL);
            return;
        case Op::LdsLFpscr:
            need_host(host_present);
            pop_field(l, n, host, CPU_FPSCR, sh4::cpu::FPSCR_WRITABLE);
            return;
        case Op::StsLFpul:
            need_host(host_present);
            push_from(l, n, host, footprint::FPUL);
            return;
        case Op::StsLFpscr:
            need_host(host_present);
            push_field(l, n, host, CPU_FPSCR);
            return;
        case Op::LdsFpul: c.set(footprint::FPUL, c.get(n)); return;
        case Op::LdsFpscr: {
            x86::Gp v = c.get(n);
            cc.and_(v, sh4::cpu::FPSCR_WRITABLE);
            cc.mov(x86::dword_ptr(c.cpu, CPU_FPSCR), v);
            return;
        }
        case Op::StsFpul: c.set(n, c.get(footprint::FPUL)); return;
        case Op::StsFpscr: {
            x86::Gp v = cc.newGpd("t");
            cc.mov(v, x86::dword_ptr(c.cpu, CPU_FPSCR));
            c.set(n, v);
            return;
        }
        // Only the bit in the Cpu record changes. No register contents move between banks, because
        // fr_index and pair_index pick the cached register from the mode's bank.
        case Op::Frchg: toggle_fpscr(l, sh4::cpu::FPSCR_FR); return;
        case Op::Fschg: toggle_fpscr(l, sh4::cpu::FPSCR_SZ); return;
        // ---- floating point, single precision
        case Op::Fmov: {
            if (!mode.sz) {
                const unsigned from = fr_index(mode.fr_bank, m);
                // A copy is as flushed as its source, so the mark travels with the bits and a
                // later fr_in is spared the work.
                const bool fl = flushed_bit(l, from);
                const unsigned to = fr_index(mode.fr_bank, n);
                c.set(to, c.get(from));
                flag(l, to, fl);
                return;
            }
            const unsigned src = pair_index(mode.fr_bank, m), dst = pair_index(mode.fr_bank, n);
            x86::Gp hi = c.get(src), lo = c.get(src + 1);
            const bool fhi = flushed_bit(l, src), flo = flushed_bit(l, src + 1);
            c.set(dst, hi);
            flag(l, dst, fhi);
            c.set(dst + 1, lo);
            flag(l, dst + 1, flo);
            return;
        }
        case Op::FmovLoad: case Op::FmovLoadR0: case Op::FmovPop:
            need_host(host_present);
            fmov_load(l, n, host, mode);
            // The step follows the access width, 8 bytes for a pair and 4 for a single. Loads
            // address through Rm and stores through Rn, so the register adjusted differs between
            // the pop and the push.
            if (op == Op::FmovPop) add_to(l, m, mode.sz ? 8 : 4);
            return;
        case Op::FmovStore: case Op::FmovStoreR0: case Op::FmovPush:
            need_host(host_present);
            fmov_store(l, m, host, mode);
            if (op == Op::FmovPush) add_to(l, n, mode.sz ? -8 : -4);
            return;
        case Op::Fldi0: case Op::Fldi1: {
            const unsigned i = fr_index(mode.fr_bank, n);
            c.set(i, op == Op::Fldi1 ? 0x3F800000u : 0u);
            // Neither 0.0 nor 1.0 is subnormal, so the mark holds whatever DN is.
            flag(l, i, true);
            return;
        }
        case Op::Flds: c.set(footprint::FPUL, c.get(fr_index(mode.fr_bank, n))); return;
        case Op::Fsts: {
            const unsigned i = fr_index(mode.fr_bank, n);
            c.set(i, c.get(footprint::FPUL));
            // FPUL may hold an integer or any other bits, so the result cannot count as flushed.
            flag(l, i, false);
            return;
        }
        case Op::Fabs: case Op::Fneg: {
            const unsigned i = fr_index(mode.fr_bank, n);
            x86::Gp v = c.get(i);
            if (op == Op::Fabs)
                cc.and_(v, 0x7FFFFFFF);
            else
                cc.xor_(v, 0x80000000u);
            // Only the sign bit changes, which cannot make a value subnormal or stop it being so;
            // the flushed mark is therefore left alone.
            c.set(i, v);
            return;
        }
        case Op::Fadd: case Op::Fsub: case Op::Fmul: case Op::Fdiv: fp_binary(l, op, n, m, mode); return;
        case Op::FcmpEq: case Op::FcmpGt: {
            x86::Xmm a = fr_in(l, mode.fr_bank, n, mode.dn);
            x86::Xmm b = fr_in(l, mode.fr_bank, m, mode.dn);
            cc.ucomiss(a, b);
            if (op == Op::FcmpGt) {
                // "Above" needs both carry and zero clear. An unordered compare sets both, so a
                // NaN operand gives T = 0.
                set_t_cond(l, x86::CondCode::kA);
            } else {
                // Equality needs two flags: a NaN operand also sets zero, and parity tells it
                // apart. As no single condition code covers both, T is set directly rather than
                // through set_t_cond.
                x86::Gp e = cc.newGpd("t"), o = cc.newGpd("t");
                cc.sete(e.r8());
                cc.setnp(o.r8());
                cc.and_(e.r8(), o.r8());
                cc.movzx(e, e.r8());
                c.set(T, e);
            }
            return;
        }
        case Op::Float: {
            x86::Xmm r = cc.newXmmSs("t");
            // cvtsi2ss writes only the low lane and keeps the rest of its destination, so the
            // register is cleared first to give it a defined value.
            cc.xorps(r, r);
            cc.cvtsi2ss(r, c.get(footprint::FPUL));
            if (mode.dn) r = flush_f32(l, r);
            store_fr_f32(l, mode.fr_bank, n, r, mode.dn);
            return;
        }
        case Op::Fmac: fmac(l, n, m, mode); return;
        case Op::Ftrc: ftrc(l, n, mode); return;
        default:
            no_effect(op, address);
    }
}

}  // namespace sh4_jit::inlining
