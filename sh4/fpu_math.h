#pragma once
// Bit-exact SH-4 floating-point arithmetic on raw register bit patterns.
//
// Every function takes and returns the IEEE 754 bit patterns that the FPU
// registers hold. `dn` is FPSCR.DN: when set, denormal operands are replaced by
// the zero of their sign before the computation and denormal results after it.
// Everything rounds to nearest, ties to even, and raises no flag.
//
// The results are exact only when the host's SSE environment is the IEEE
// default (round to nearest, no flush-to-zero, no denormals-are-zero). The
// engine thread does not own its MXCSR, so every caller that runs these
// functions holds an `FpEnvGuard` (exec_fpu does so for each operation that
// computes).
#include <xmmintrin.h>

#include <bit>
#include <cstdint>

namespace sh4::fpu {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;

inline constexpr u32 SIGN32 = 0x80000000u;
inline constexpr u32 EXP32 = 0x7F800000u;
inline constexpr u32 FRAC32 = 0x007FFFFFu;
inline constexpr u32 QUIET32 = 0x00400000u;
inline constexpr u64 SIGN64 = 0x8000000000000000ull;
inline constexpr u64 EXP64 = 0x7FF0000000000000ull;
inline constexpr u64 FRAC64 = 0x000FFFFFFFFFFFFFull;
inline constexpr u64 QUIET64 = 0x0008000000000000ull;

// The host's default quiet NaN, produced by invalid operations (0/0, inf-inf, sqrt(-1)).
inline constexpr u32 DEFAULT_NAN32 = 0xFFC00000u;
inline constexpr u64 DEFAULT_NAN64 = 0xFFF8000000000000ull;

// MXCSR: all exceptions masked, round to nearest, FTZ and DAZ clear.
inline constexpr unsigned MXCSR_IEEE = 0x1F80u;
inline constexpr unsigned MXCSR_FTZ = 0x8000u;
inline constexpr unsigned MXCSR_DAZ = 0x0040u;
inline constexpr unsigned MXCSR_ROUNDING = 0x6000u;
// The control bits (masks, rounding, FTZ, DAZ); the low six are sticky flags.
inline constexpr unsigned MXCSR_CONTROL = 0xFFC0u;

// Puts the SSE unit into the IEEE default for as long as it lives and restores
// what the host had afterwards. When the environment is already right it costs
// one read of MXCSR, so a caller may hold one around a whole stretch of guest
// code and the per-operation guards inside become checks.
class FpEnvGuard {
  public:
    // The compiler does not know that arithmetic depends on MXCSR; the memory
    // barriers keep the loads and stores of the guarded operations (and so the
    // operations themselves) between the switch and the restore. Hold the
    // guard before reading the operands from memory.
    FpEnvGuard() : saved_(_mm_getcsr()) {
        if ((saved_ & MXCSR_CONTROL) != MXCSR_IEEE) [[unlikely]] {
            changed_ = true;
            _mm_setcsr(MXCSR_IEEE);
        }
        asm volatile("" ::: "memory");
    }
    ~FpEnvGuard() {
        asm volatile("" ::: "memory");
        if (changed_) [[unlikely]]
            _mm_setcsr(saved_);
    }
    FpEnvGuard(const FpEnvGuard&) = delete;
    FpEnvGuard& operator=(const FpEnvGuard&) = delete;

  private:
    unsigned saved_;
    bool changed_ = false;
};

constexpr float as_f32(u32 b) { return std::bit_cast<float>(b); }
constexpr double as_f64(u64 b) { return std::bit_cast<double>(b); }
constexpr u32 bits(float f) { return std::bit_cast<u32>(f); }
constexpr u64 bits(double d) { return std::bit_cast<u64>(d); }

constexpr bool is_nan32(u32 b) { return (b & ~SIGN32) > EXP32; }
constexpr bool is_nan64(u64 b) { return (b & ~SIGN64) > EXP64; }
constexpr bool is_denormal32(u32 b) { return (b & EXP32) == 0 && (b & FRAC32) != 0; }
constexpr bool is_denormal64(u64 b) { return (b & EXP64) == 0 && (b & FRAC64) != 0; }

// The zero of x's sign for a denormal, x otherwise.
constexpr u32 flush32(u32 b) { return is_denormal32(b) ? (b & SIGN32) : b; }
constexpr u64 flush64(u64 b) { return is_denormal64(b) ? (b & SIGN64) : b; }
constexpr u32 flush32_if(bool dn, u32 b) { return dn ? flush32(b) : b; }
constexpr u64 flush64_if(bool dn, u64 b) { return dn ? flush64(b) : b; }

// A NaN operand leaves the operation quietened; the left operand is looked at
// first. This is what SSE does for `left op right`; spelling it out keeps the
// result independent of the order in which the compiler happens to place the
// operands of a commutative instruction.
template <class F>
inline F pick_nan(F x, F y, F r) {
    if (x != x) {
        if constexpr (sizeof(F) == 4)
            return as_f32(bits(x) | QUIET32);
        else
            return as_f64(bits(x) | QUIET64);
    }
    if (y != y) {
        if constexpr (sizeof(F) == 4)
            return as_f32(bits(y) | QUIET32);
        else
            return as_f64(bits(y) | QUIET64);
    }
    return r;
}

// The eight arithmetic functions handed to the common binary body.
template <class F>
inline F add(F x, F y) {
    F r = x + y;
    return r != r ? pick_nan(x, y, r) : r;
}
template <class F>
inline F sub(F x, F y) {
    F r = x - y;
    return r != r ? pick_nan(x, y, r) : r;
}
template <class F>
inline F mul(F x, F y) {
    F r = x * y;
    return r != r ? pick_nan(x, y, r) : r;
}
template <class F>
inline F div(F x, F y) {
    F r = x / y;
    return r != r ? pick_nan(x, y, r) : r;
}

using SingleOp = float (*)(float, float);
using DoubleOp = double (*)(double, double);

// FADD/FSUB/FMUL/FDIV in single precision: x op y.
inline u32 binary32(SingleOp op, u32 x, u32 y, bool dn) {
    x = flush32_if(dn, x);
    y = flush32_if(dn, y);
    return flush32_if(dn, bits(op(as_f32(x), as_f32(y))));
}

// The same in double precision.
inline u64 binary64(DoubleOp op, u64 x, u64 y, bool dn) {
    x = flush64_if(dn, x);
    y = flush64_if(dn, y);
    return flush64_if(dn, bits(op(as_f64(x), as_f64(y))));
}

// FCMP/EQ: IEEE equality (+0 == -0, a NaN equals nothing).
inline bool cmp_eq32(u32 x, u32 y, bool dn) { return as_f32(flush32_if(dn, x)) == as_f32(flush32_if(dn, y)); }
inline bool cmp_eq64(u64 x, u64 y, bool dn) { return as_f64(flush64_if(dn, x)) == as_f64(flush64_if(dn, y)); }
// FCMP/GT: x > y, false when either is a NaN.
inline bool cmp_gt32(u32 x, u32 y, bool dn) { return as_f32(flush32_if(dn, x)) > as_f32(flush32_if(dn, y)); }
inline bool cmp_gt64(u64 x, u64 y, bool dn) { return as_f64(flush64_if(dn, x)) > as_f64(flush64_if(dn, y)); }

// FMAC: a * b + c with the product exact in binary64, the sum rounded to
// binary64 and the result rounded again to binary32; not a fused operation.
// A NaN result is the first NaN of a, b, c widened, or the host's NaN when
// none of them is one (inf * 0).
inline u32 fmac(u32 a, u32 b, u32 c, bool dn) {
    a = flush32_if(dn, a);
    b = flush32_if(dn, b);
    c = flush32_if(dn, c);
    double h = static_cast<double>(as_f32(a)) * as_f32(b) + as_f32(c);
    if (h != h) {
        // Widening to binary64 and rounding back keeps the payload and sets the
        // quiet bit; spelt out on the bits so the compiler cannot fold the pair away.
        if (is_nan32(a)) return a | QUIET32;
        if (is_nan32(b)) return b | QUIET32;
        if (is_nan32(c)) return c | QUIET32;
    }
    return flush32_if(dn, bits(static_cast<float>(h)));
}

// FSQRT: the correctly rounded square root.
inline u32 sqrt32(u32 x, bool dn) {
    float f = as_f32(flush32_if(dn, x));
    return flush32_if(dn, bits(__builtin_sqrtf(f)));
}
inline u64 sqrt64(u64 x, bool dn) {
    double d = as_f64(flush64_if(dn, x));
    return flush64_if(dn, bits(__builtin_sqrt(d)));
}

// FLOAT: FPUL as a signed integer; to binary32 rounded to nearest, or to binary64 exactly.
inline u32 float32(u32 fpul) { return bits(static_cast<float>(static_cast<i32>(fpul))); }
inline u64 float64(u32 fpul) { return bits(static_cast<double>(static_cast<i32>(fpul))); }

// FTRC: a NaN gives 0x80000000; anything else is clamped to the i32 range and
// truncated toward zero.
inline u32 ftrc_wide(double x) {
    if (x != x) return 0x80000000u;
    if (x >= 2147483647.0) return 0x7FFFFFFFu;
    if (x <= -2147483648.0) return 0x80000000u;
    return static_cast<u32>(static_cast<i32>(x));
}
inline u32 ftrc32(u32 x, bool dn) { return ftrc_wide(as_f32(flush32_if(dn, x))); }
inline u32 ftrc64(u64 x, bool dn) { return ftrc_wide(as_f64(flush64_if(dn, x))); }

// FCNVDS: binary64 rounded to binary32.
inline u32 cnvds(u64 x, bool dn) {
    return flush32_if(dn, bits(static_cast<float>(as_f64(flush64_if(dn, x)))));
}
// FCNVSD: binary32 widened exactly (a signalling NaN comes out quiet).
inline u64 cnvsd(u32 x, bool dn) { return bits(static_cast<double>(as_f32(flush32_if(dn, x)))); }

// FIPR: the sum of w[i] * v[i], i = 0..3 in this order, starting from +0.0,
// each product exact and each sum rounded in binary64; rounded to binary32 at
// the end.
inline u32 fipr(const u32 v[4], const u32 w[4], bool dn) {
    double s = 0.0;
    for (int i = 0; i < 4; ++i) {
        double p = mul<double>(as_f32(flush32_if(dn, w[i])), as_f32(flush32_if(dn, v[i])));
        s = add<double>(s, p);
    }
    return flush32_if(dn, bits(static_cast<float>(s)));
}

// FTRV: out[i] = sum over j of x[i + 4j] * v[j], each row computed like FIPR.
// out may be v: every input is read before anything is written.
inline void ftrv(const u32 x[16], const u32 v[4], u32 out[4], bool dn) {
    double vin[4];
    for (int j = 0; j < 4; ++j) vin[j] = as_f32(flush32_if(dn, v[j]));
    u32 r[4];
    for (int i = 0; i < 4; ++i) {
        double s = 0.0;
        for (int j = 0; j < 4; ++j) {
            double p = mul<double>(as_f32(flush32_if(dn, x[i + 4 * j])), vin[j]);
            s = add<double>(s, p);
        }
        r[i] = flush32_if(dn, bits(static_cast<float>(s)));
    }
    for (int i = 0; i < 4; ++i) out[i] = r[i];
}

}  // namespace sh4::fpu
