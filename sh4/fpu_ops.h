#pragma once
// The floating-point unit's registers and operations on a Cpu: bank lookup,
// pair and double views, the memory forms of FMOV and the 37 operations.
// Included by exec_fpu.h once Cpu is complete.
#include "kwo/fatal.h"
#include "sh4/cpu.h"
#include "sh4/fpu_math.h"

namespace sh4::cpu {

// Word index of FRn / XFn in the register file: FPSCR.FR picks which bank is FR.
inline unsigned fr_index(const Cpu& cpu, unsigned n) { return n | ((cpu.fpscr & FPSCR_FR) >> 17); }
inline unsigned xf_index(const Cpu& cpu, unsigned n) { return fr_index(cpu, n) ^ 16; }
static_assert(FPSCR_FR >> 17 == 16);

inline uint32_t& fr(Cpu& cpu, unsigned n) { return cpu.fr[fr_index(cpu, n)]; }
inline uint32_t fr(const Cpu& cpu, unsigned n) { return cpu.fr[fr_index(cpu, n)]; }
inline uint32_t& xf(Cpu& cpu, unsigned n) { return cpu.fr[xf_index(cpu, n)]; }

inline bool fp_dn(const Cpu& cpu) { return cpu.fpscr & FPSCR_DN; }
inline bool fp_pr(const Cpu& cpu) { return cpu.fpscr & FPSCR_PR; }
inline bool fp_sz(const Cpu& cpu) { return cpu.fpscr & FPSCR_SZ; }

// Move pair n (FMOV with SZ = 1): DRn for even n, XD(n-1) for odd n; high word in bits 63-32.
inline uint64_t reg_pair(const Cpu& cpu, unsigned n) {
    const unsigned hi = (n & 1) ? xf_index(cpu, n - 1) : fr_index(cpu, n);
    return (static_cast<uint64_t>(cpu.fr[hi]) << 32) | cpu.fr[hi + 1];
}
inline void set_reg_pair(Cpu& cpu, unsigned n, uint64_t v) {
    const unsigned hi = (n & 1) ? xf_index(cpu, n - 1) : fr_index(cpu, n);
    cpu.fr[hi] = static_cast<uint32_t>(v >> 32);
    cpu.fr[hi + 1] = static_cast<uint32_t>(v);
}

// The double view of any n (an odd n names the pair of n - 1), DN-flushed.
inline uint64_t d_in(const Cpu& cpu, unsigned n) {
    const unsigned hi = fr_index(cpu, n & ~1u);
    const uint64_t v = (static_cast<uint64_t>(cpu.fr[hi]) << 32) | cpu.fr[hi + 1];
    return fpu::flush64_if(fp_dn(cpu), v);
}
inline void d_out(Cpu& cpu, unsigned n, uint64_t v) {
    v = fpu::flush64_if(fp_dn(cpu), v);
    const unsigned hi = fr_index(cpu, n & ~1u);
    cpu.fr[hi] = static_cast<uint32_t>(v >> 32);
    cpu.fr[hi + 1] = static_cast<uint32_t>(v);
}

// FMOV's memory forms. A pair is two words, the high one (FRn, XFn) at a and
// the low one (FRn+1, XFn+1) at a + 4, whatever the byte order of each word.
// It needs only 4-byte alignment, each word is a 32-bit access of its own (a
// first), and the registers are written only once both reads succeeded.
template <Bus B>
Outcome load_fp(Cpu& cpu, B& bus, uint32_t a, unsigned n, bool pair) {
    const auto first = cpu.read32(bus, a);
    if (!first) return std::unexpected(first.error());
    if (!pair) {
        fr(cpu, n) = *first;
        return Flow::next();
    }
    const auto second = cpu.read32(bus, a + 4);
    if (!second) return std::unexpected(second.error());
    set_reg_pair(cpu, n, (static_cast<uint64_t>(*first) << 32) | *second);
    return Flow::next();
}

template <Bus B>
Outcome store_fp(Cpu& cpu, B& bus, uint32_t a, unsigned n, bool pair) {
    const uint64_t v = pair ? reg_pair(cpu, n) : fr(cpu, n);
    const auto first = cpu.write32(bus, a, static_cast<uint32_t>(pair ? v >> 32 : v));
    if (!first) return std::unexpected(first.error());
    if (pair) {
        const auto second = cpu.write32(bus, a + 4, static_cast<uint32_t>(v));
        if (!second) return std::unexpected(second.error());
    }
    return Flow::next();
}

// FADD, FSUB, FMUL, FDIV: n op m into n, in the precision PR selects. Inlined
// into each case, so the function values become direct arithmetic.
[[gnu::always_inline]] inline void binary(Cpu& cpu, unsigned n, unsigned m, fpu::SingleOp single_op,
                                          fpu::DoubleOp double_op) {
    const bool dn = fp_dn(cpu);
    fpu::FpEnvGuard env;
    if (!fp_pr(cpu))
        fr(cpu, n) = fpu::binary32(single_op, fr(cpu, n), fr(cpu, m), dn);
    else
        d_out(cpu, n, fpu::binary64(double_op, d_in(cpu, n), d_in(cpu, m), dn));
}

// FCMP/EQ and FCMP/GT: T only.
inline void fcmp(Cpu& cpu, unsigned n, unsigned m, bool greater) {
    const bool dn = fp_dn(cpu);
    fpu::FpEnvGuard env;
    bool t;
    if (!fp_pr(cpu)) {
        const uint32_t x = fr(cpu, n), y = fr(cpu, m);
        t = greater ? fpu::cmp_gt32(x, y, dn) : fpu::cmp_eq32(x, y, dn);
    } else {
        const uint64_t x = d_in(cpu, n), y = d_in(cpu, m);
        t = greater ? fpu::cmp_gt64(x, y, dn) : fpu::cmp_eq64(x, y, dn);
    }
    cpu.set_t(t);
}

// FMAC FR0,FRm,FRn: always single precision.
inline void fmac(Cpu& cpu, unsigned n, unsigned m) {
    fpu::FpEnvGuard env;
    fr(cpu, n) = fpu::fmac(fr(cpu, 0), fr(cpu, m), fr(cpu, n), fp_dn(cpu));
}

// FIPR FVm,FVn: the inner product into FR[4n + 3]; PR is ignored.
inline void fipr(Cpu& cpu, uint16_t opcode) {
    const unsigned n = ((opcode >> 10) & 3) * 4, m = ((opcode >> 8) & 3) * 4;
    fpu::FpEnvGuard env;  // first: the operands are read after the switch
    uint32_t v[4], w[4];
    for (unsigned i = 0; i < 4; ++i) {
        v[i] = fr(cpu, n + i);
        w[i] = fr(cpu, m + i);
    }
    fr(cpu, n + 3) = fpu::fipr(v, w, fp_dn(cpu));
}

// FTRV XMTRX,FVn: FVn = XMTRX x FVn; PR is ignored.
inline void ftrv(Cpu& cpu, uint16_t opcode) {
    const unsigned n = ((opcode >> 10) & 3) * 4;
    fpu::FpEnvGuard env;
    uint32_t x[16], v[4], out[4];
    for (unsigned i = 0; i < 16; ++i) x[i] = xf(cpu, i);
    for (unsigned i = 0; i < 4; ++i) v[i] = fr(cpu, n + i);
    fpu::ftrv(x, v, out, fp_dn(cpu));
    for (unsigned i = 0; i < 4; ++i) fr(cpu, n + i) = out[i];
}

// Ops 170-206; the step has already refused them when SR.FD is set.
template <Bus B>
Outcome fpu_execute(Cpu& cpu, B& bus, decode::Op op, uint16_t opcode) {
    using decode::Op;
    const unsigned n = decode::field_n(opcode), m = decode::field_m(opcode);
    // clang-format off
    switch (op) {
        case Op::LdsFpul: cpu.fpul = cpu.r[n]; break;  // LDS Rm,FPUL (m in bits 11-8)
        case Op::LdsFpscr: cpu.fpscr = cpu.r[n] & FPSCR_WRITABLE; break;
        case Op::LdsLFpul: {
            const auto v = cpu.pop32(bus, n);
            if (!v) return std::unexpected(v.error());
            cpu.fpul = *v;
            break;
        }
        case Op::LdsLFpscr: {
            const auto v = cpu.pop32(bus, n);
            if (!v) return std::unexpected(v.error());
            cpu.fpscr = *v & FPSCR_WRITABLE;
            break;
        }
        case Op::StsFpul: cpu.r[n] = cpu.fpul; break;
        case Op::StsFpscr: cpu.r[n] = cpu.fpscr; break;
        case Op::StsLFpul:
        case Op::StsLFpscr: {
            const auto w = cpu.push32(bus, n, op == Op::StsLFpul ? cpu.fpul : cpu.fpscr);
            if (!w) return std::unexpected(w.error());
            break;
        }
        case Op::Fmov:
            if (fp_sz(cpu)) set_reg_pair(cpu, n, reg_pair(cpu, m));
            else fr(cpu, n) = fr(cpu, m);
            break;
        case Op::FmovLoad: return load_fp(cpu, bus, cpu.r[m], n, fp_sz(cpu));
        case Op::FmovStore: return store_fp(cpu, bus, cpu.r[n], m, fp_sz(cpu));
        case Op::FmovPop: {
            const bool sz = fp_sz(cpu);
            const auto r = load_fp(cpu, bus, cpu.r[m], n, sz);
            if (r) cpu.r[m] += sz ? 8 : 4;
            return r;
        }
        case Op::FmovPush: {
            const bool sz = fp_sz(cpu);
            const uint32_t a = cpu.r[n] - (sz ? 8 : 4);
            const auto r = store_fp(cpu, bus, a, m, sz);
            if (r) cpu.r[n] = a;
            return r;
        }
        case Op::FmovLoadR0: return load_fp(cpu, bus, cpu.r[0] + cpu.r[m], n, fp_sz(cpu));
        case Op::FmovStoreR0: return store_fp(cpu, bus, cpu.r[0] + cpu.r[n], m, fp_sz(cpu));
        case Op::Fldi0: fr(cpu, n) = 0x00000000; break;
        case Op::Fldi1: fr(cpu, n) = 0x3F800000; break;
        case Op::Flds: cpu.fpul = fr(cpu, n); break;  // FLDS FRm,FPUL (m in bits 11-8)
        case Op::Fsts: fr(cpu, n) = cpu.fpul; break;
        // FABS and FNEG change bit 31 of FRn itself whatever PR: for an even n
        // that is the sign of DRn, and compiled code negates a single in an odd
        // register without leaving double precision.
        case Op::Fabs: fr(cpu, n) &= ~fpu::SIGN32; break;
        case Op::Fneg: fr(cpu, n) ^= fpu::SIGN32; break;
        case Op::Fadd: binary(cpu, n, m, fpu::add<float>, fpu::add<double>); break;
        case Op::Fsub: binary(cpu, n, m, fpu::sub<float>, fpu::sub<double>); break;
        case Op::Fmul: binary(cpu, n, m, fpu::mul<float>, fpu::mul<double>); break;
        case Op::Fdiv: binary(cpu, n, m, fpu::div<float>, fpu::div<double>); break;
        case Op::FcmpEq: fcmp(cpu, n, m, false); break;
        case Op::FcmpGt: fcmp(cpu, n, m, true); break;
        case Op::Fmac: fmac(cpu, n, m); break;
        case Op::Fsqrt: {
            fpu::FpEnvGuard env;
            if (!fp_pr(cpu)) fr(cpu, n) = fpu::sqrt32(fr(cpu, n), fp_dn(cpu));
            else d_out(cpu, n, fpu::sqrt64(d_in(cpu, n), fp_dn(cpu)));
            break;
        }
        case Op::Float: {
            fpu::FpEnvGuard env;
            if (!fp_pr(cpu)) fr(cpu, n) = fpu::float32(cpu.fpul);
            else d_out(cpu, n, fpu::float64(cpu.fpul));
            break;
        }
        case Op::Ftrc: {  // FTRC FRm,FPUL (m in bits 11-8)
            fpu::FpEnvGuard env;
            cpu.fpul = fp_pr(cpu) ? fpu::ftrc64(d_in(cpu, n), fp_dn(cpu)) : fpu::ftrc32(fr(cpu, n), fp_dn(cpu));
            break;
        }
        case Op::Fcnvds: {  // FCNVDS DRm,FPUL (m in bits 11-8), whatever PR
            fpu::FpEnvGuard env;
            cpu.fpul = fpu::cnvds(d_in(cpu, n), fp_dn(cpu));
            break;
        }
        case Op::Fcnvsd: {  // whatever PR
            fpu::FpEnvGuard env;
            d_out(cpu, n, fpu::cnvsd(cpu.fpul, fp_dn(cpu)));
            break;
        }
        case Op::Fipr: fipr(cpu, opcode); break;
        case Op::Ftrv: ftrv(cpu, opcode); break;
        case Op::Frchg: cpu.fpscr ^= FPSCR_FR; break;
        case Op::Fschg: cpu.fpscr ^= FPSCR_SZ; break;
        default: kwo::fatalf("exec_fpu handed operation %s", decode::op_name(op));
    }
    // clang-format on
    return Flow::next();
}

}  // namespace sh4::cpu
