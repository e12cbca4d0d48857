// An independent reference for the floating-point unit's arithmetic, from
// the definitions rather than the implementation: single-precision results
// through x87 long double and double-precision ones through __float128
// (software), both wide enough that rounding their result once more gives the
// correctly rounded answer, and neither looks at the SSE MXCSR. Also the
// generators of edge-heavy bit patterns the tests share.
#pragma once

#include <cmath>
#include <random>

#include "sh4/fpu_math.h"

namespace fpu_ref {

using namespace sh4::fpu;

// Bit patterns that reach the edges: zeros, denormals, the normal limits,
// infinities, quiet and signalling NaNs, and random values around them.
inline u32 edge32(std::mt19937_64& g) {
    static constexpr u32 exps[] = {0x00, 0x00, 0x01, 0x02, 0x3F, 0x7E, 0x7F,
                                   0x80, 0xFD, 0xFE, 0xFF, 0x96, 0x97};
    const u64 r = g();
    const u32 sign = (r & 1) ? SIGN32 : 0;
    u32 exp = (r >> 1) % 4 == 0 ? static_cast<u32>((r >> 8) & 0xFF) : exps[(r >> 16) % std::size(exps)];
    u32 frac;
    switch ((r >> 24) % 6) {
        case 0:
            frac = 0;
            break;
        case 1:
            frac = 1;
            break;
        case 2:
            frac = FRAC32;
            break;
        case 3:
            frac = QUIET32 | static_cast<u32>((r >> 32) & 0x3);
            break;
        default:
            frac = static_cast<u32>(r >> 32) & FRAC32;
            break;
    }
    return sign | (exp << 23) | frac;
}

inline u64 edge64(std::mt19937_64& g) {
    static constexpr u64 exps[] = {0x000, 0x000, 0x001, 0x002, 0x3FF, 0x3FE, 0x400,
                                   0x7FD, 0x7FE, 0x7FF, 0x433, 0x380, 0x36A};
    const u64 r = g();
    const u64 r2 = g();
    const u64 sign = (r & 1) ? SIGN64 : 0;
    u64 exp = (r >> 1) % 4 == 0 ? ((r >> 8) & 0x7FF) : exps[(r >> 20) % std::size(exps)];
    u64 frac;
    switch ((r >> 28) % 6) {
        case 0:
            frac = 0;
            break;
        case 1:
            frac = 1;
            break;
        case 2:
            frac = FRAC64;
            break;
        case 3:
            frac = QUIET64 | (r2 & 0x3);
            break;
        default:
            frac = r2 & FRAC64;
            break;
    }
    return sign | (exp << 52) | frac;
}

enum class Bin { Add, Sub, Mul, Div };
inline const char* name(Bin op) {
    static constexpr const char* names[] = {"add", "sub", "mul", "div"};
    return names[static_cast<int>(op)];
}

inline u32 ref_flush32(bool dn, u32 b) {
    if (!dn || (b & 0x7F800000u) != 0 || (b & 0x007FFFFFu) == 0) return b;
    return b & 0x80000000u;
}
inline u64 ref_flush64(bool dn, u64 b) {
    if (!dn || (b >> 52 & 0x7FF) != 0 || (b << 12) == 0) return b;
    return b & SIGN64;
}

template <class T>
inline T ref_apply(Bin op, T x, T y) {
    switch (op) {
        case Bin::Add:
            return x + y;
        case Bin::Sub:
            return x - y;
        case Bin::Mul:
            return x * y;
        case Bin::Div:
            return x / y;
    }
    return x;
}

inline u32 ref_binary32(Bin op, u32 x, u32 y, bool dn) {
    x = ref_flush32(dn, x);
    y = ref_flush32(dn, y);
    if (std::isnan(as_f32(x))) return x | 0x00400000u;
    if (std::isnan(as_f32(y))) return y | 0x00400000u;
    long double r = ref_apply<long double>(op, as_f32(x), as_f32(y));
    if (std::isnan(r)) return DEFAULT_NAN32;
    return ref_flush32(dn, bits(static_cast<float>(r)));
}

inline u64 ref_binary64(Bin op, u64 x, u64 y, bool dn) {
    x = ref_flush64(dn, x);
    y = ref_flush64(dn, y);
    if (std::isnan(as_f64(x))) return x | QUIET64;
    if (std::isnan(as_f64(y))) return y | QUIET64;
    __float128 r = ref_apply<__float128>(op, as_f64(x), as_f64(y));
    if (r != r) return DEFAULT_NAN64;
    return ref_flush64(dn, bits(static_cast<double>(r)));
}

// FMAC: exact product, one rounding to binary64, one to binary32.
inline u32 ref_fmac(u32 a, u32 b, u32 c, bool dn) {
    a = ref_flush32(dn, a);
    b = ref_flush32(dn, b);
    c = ref_flush32(dn, c);
    for (u32 v : {a, b, c})
        if (std::isnan(as_f32(v))) return v | 0x00400000u;
    __float128 exact = static_cast<__float128>(as_f32(a)) * as_f32(b) + as_f32(c);
    if (exact != exact) return DEFAULT_NAN32;
    double h = static_cast<double>(exact);
    return ref_flush32(dn, bits(static_cast<float>(h)));
}

// FIPR / one row of FTRV: s = +0, then s += x[i] * v[i] with the product exact
// and each sum rounded to binary64; rounded to binary32 at the end. A NaN
// result comes back as DEFAULT_NAN32: which NaN is left to the implementation.
inline u32 ref_dot(const u32 x[4], const u32 v[4], bool dn) {
    double s = 0.0;
    for (int i = 0; i < 4; ++i) {
        float a = as_f32(ref_flush32(dn, x[i])), b = as_f32(ref_flush32(dn, v[i]));
        s = static_cast<double>(static_cast<__float128>(s) + static_cast<__float128>(a) * b);
    }
    if (std::isnan(s)) return DEFAULT_NAN32;
    return ref_flush32(dn, bits(static_cast<float>(s)));
}

// FCNVDS: one rounding of the double to binary32; a NaN keeps its sign and the
// top of its payload and comes out quiet.
inline u32 ref_cnvds(u64 x, bool dn) {
    x = ref_flush64(dn, x);
    if (std::isnan(as_f64(x)))
        return static_cast<u32>(x >> 32 & SIGN32) | 0x7FC00000u | static_cast<u32>((x & FRAC64) >> 29);
    const long double wide = as_f64(x);
    return ref_flush32(dn, bits(static_cast<float>(wide)));
}

// FCNVSD: exact widening.
inline u64 ref_cnvsd(u32 x, bool dn) {
    x = ref_flush32(dn, x);
    if (std::isnan(as_f32(x)))
        return (static_cast<u64>(x & SIGN32) << 32) | EXP64 | QUIET64 | (static_cast<u64>(x & FRAC32) << 29);
    const long double wide = as_f32(x);
    return bits(static_cast<double>(wide));
}

// FTRC: a NaN gives 0x80000000, the rest is clamped and truncated.
inline u32 ref_ftrc(long double x) {
    if (std::isnan(x)) return 0x80000000u;
    if (x >= 2147483648.0L) return 0x7FFFFFFFu;
    if (x <= -2147483649.0L) return 0x80000000u;
    return static_cast<u32>(static_cast<int64_t>(std::truncl(x)));
}

inline u32 finite32(std::mt19937_64& g) {
    u32 x = edge32(g);
    return (x & EXP32) == EXP32 ? x & ~0x40000000u : x;
}

}  // namespace fpu_ref
