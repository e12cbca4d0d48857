// The floating-point arithmetic layer against an independent reference.
//
// Single-precision results are checked against x87 long double arithmetic and
// double-precision ones against __float128 (software): both carry more than
// twice the target precision plus two bits, so rounding their result once more
// gives the correctly rounded answer, and neither looks at the SSE MXCSR.
// Every case runs three times: in the IEEE default environment, with
// flush-to-zero and denormals-are-zero set, and with those plus round toward
// zero, each time behind the guard the FPU uses.
#include "sh4/fpu_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "sh4/tests/fpu_reference.h"

namespace {

using namespace sh4::fpu;
using namespace fpu_ref;

// Runs f once under each host environment that an engine thread may be given.
template <class F>
void in_every_environment(F f) {
    const unsigned saved = _mm_getcsr();
    for (unsigned env : {MXCSR_IEEE, MXCSR_IEEE | MXCSR_FTZ | MXCSR_DAZ,
                         MXCSR_IEEE | MXCSR_FTZ | MXCSR_DAZ | MXCSR_ROUNDING}) {
        SCOPED_TRACE(testing::Message() << "MXCSR " << std::hex << env);
        _mm_setcsr(env);
        {
            FpEnvGuard guard;
            f();
        }
        EXPECT_EQ(_mm_getcsr() & MXCSR_CONTROL, env) << "guard did not restore the host environment";
    }
    _mm_setcsr(saved);
}

u32 impl_binary32(Bin op, u32 x, u32 y, bool dn) {
    static constexpr SingleOp ops[] = {add<float>, sub<float>, mul<float>, div<float>};
    return binary32(ops[static_cast<int>(op)], x, y, dn);
}
u64 impl_binary64(Bin op, u64 x, u64 y, bool dn) {
    static constexpr DoubleOp ops[] = {add<double>, sub<double>, mul<double>, div<double>};
    return binary64(ops[static_cast<int>(op)], x, y, dn);
}

// --- binary operations ---------------------------------------------------------

constexpr int RANDOM_CASES = 20000;

TEST(FpuMath, BinaryOperationsMatchReferenceInEveryEnvironment) {
    std::mt19937_64 g(1);
    struct Case32 {
        Bin op;
        u32 x, y;
        bool dn;
        u32 want;
    };
    struct Case64 {
        Bin op;
        u64 x, y;
        bool dn;
        u64 want;
    };
    std::vector<Case32> c32;
    std::vector<Case64> c64;
    for (int i = 0; i < RANDOM_CASES; ++i) {
        Bin op = static_cast<Bin>(i % 4);
        bool dn = (i / 4) % 2;
        u32 x = edge32(g), y = edge32(g);
        if (i % 7 == 0) y = (x ^ (static_cast<u32>(g()) & 0x8000000Fu));  // cancellation
        c32.push_back({op, x, y, dn, ref_binary32(op, x, y, dn)});
        u64 a = edge64(g), b = edge64(g);
        if (i % 7 == 0) b = (a ^ (g() & 0x800000000000000Full));
        c64.push_back({op, a, b, dn, ref_binary64(op, a, b, dn)});
    }
    in_every_environment([&] {
        int bad = 0;
        for (const auto& c : c32) {
            u32 got = impl_binary32(c.op, c.x, c.y, c.dn);
            if (got != c.want && ++bad < 10)
                ADD_FAILURE() << name(c.op) << "32 " << std::hex << c.x << ", " << c.y << " dn " << c.dn
                              << ": got " << got << " want " << c.want;
        }
        for (const auto& c : c64) {
            u64 got = impl_binary64(c.op, c.x, c.y, c.dn);
            if (got != c.want && ++bad < 20)
                ADD_FAILURE() << name(c.op) << "64 " << std::hex << c.x << ", " << c.y << " dn " << c.dn
                              << ": got " << got << " want " << c.want;
        }
        EXPECT_EQ(bad, 0);
    });
}

TEST(FpuMath, BinaryEdgeCases) {
    struct Case {
        Bin op;
        u32 x, y;
        bool dn;
        u32 want;
    };
    // clang-format off
    const Case cases[] = {
        {Bin::Add, 0x00000001, 0x00000000, true,  0x00000000},  // denormal operand flushed
        {Bin::Add, 0x80000001, 0x80000000, true,  0x80000000},  // flushed to the zero of its sign
        {Bin::Add, 0x00000001, 0x00000001, false, 0x00000002},  // full denormal arithmetic
        {Bin::Mul, 0x00800000, 0x3F000000, true,  0x00000000},  // denormal result flushed
        {Bin::Mul, 0x00800000, 0x3F000000, false, 0x00400000},
        {Bin::Sub, 0x3F800000, 0x3F800000, false, 0x00000000},  // x - x is +0
        {Bin::Add, 0x80000000, 0x80000000, false, 0x80000000},  // -0 + -0 is -0
        {Bin::Add, 0x7F800000, 0xFF800000, false, 0xFFC00000},  // inf - inf: default NaN
        {Bin::Div, 0x00000000, 0x00000000, false, 0xFFC00000},
        {Bin::Div, 0x3F800000, 0x80000000, false, 0xFF800000},  // 1 / -0
        {Bin::Add, 0x7F800001, 0x7FC00002, false, 0x7FC00001},  // left NaN wins, quietened
        {Bin::Mul, 0x3F800000, 0xFF800003, false, 0xFFC00003},  // right NaN when left is a number
        {Bin::Mul, 0x7F7FFFFF, 0x40000000, false, 0x7F800000},  // overflow to infinity
    };
    // clang-format on
    in_every_environment([&] {
        for (const auto& c : cases)
            EXPECT_EQ(impl_binary32(c.op, c.x, c.y, c.dn), c.want)
                << name(c.op) << std::hex << " " << c.x << ", " << c.y << " dn " << c.dn;
        EXPECT_EQ(impl_binary64(Bin::Add, 0x0000000000000001ull, 0, true), 0ull);
        EXPECT_EQ(impl_binary64(Bin::Add, 0x0000000000000001ull, 1, false), 2ull);
        EXPECT_EQ(impl_binary64(Bin::Sub, 0x8000000000000001ull, 0, true), 0x8000000000000000ull);
        EXPECT_EQ(impl_binary64(Bin::Div, 0, 0, false), DEFAULT_NAN64);
    });
}

// --- compares --------------------------------------------------------------------

TEST(FpuMath, Compares) {
    struct Case {
        u32 x, y;
        bool dn, eq, gt;
    };
    // clang-format off
    const Case cases[] = {
        {0x80000000, 0x00000000, false, true,  false},  // -0 == +0
        {0x00000001, 0x00000000, true,  true,  false},  // denormal flushed before comparing
        {0x00000001, 0x00000000, false, false, true},
        {0x7FC00000, 0x7FC00000, false, false, false},  // NaN equals nothing
        {0x7FC00000, 0x3F800000, false, false, false},  // GT with a NaN clears T
        {0x3F800000, 0xFF800000, false, false, true},
        {0x80000001, 0x00000001, true,  true,  false},
        {0x7F800000, 0x7F800000, false, true,  false},
    };
    // clang-format on
    in_every_environment([&] {
        for (const auto& c : cases) {
            EXPECT_EQ(cmp_eq32(c.x, c.y, c.dn), c.eq) << std::hex << c.x << " " << c.y;
            EXPECT_EQ(cmp_gt32(c.x, c.y, c.dn), c.gt) << std::hex << c.x << " " << c.y;
            u64 dx = cnvsd(c.x, false), dy = cnvsd(c.y, false);
            // Widening keeps order and equality, denormals included (they become normal doubles),
            // so only the flushed cases need the double-precision denormal patterns.
            if (!c.dn) {
                EXPECT_EQ(cmp_eq64(dx, dy, false), c.eq) << std::hex << c.x << " " << c.y;
                EXPECT_EQ(cmp_gt64(dx, dy, false), c.gt) << std::hex << c.x << " " << c.y;
            }
        }
        EXPECT_TRUE(cmp_eq64(0x0000000000000001ull, 0x8000000000000000ull, true));
        EXPECT_FALSE(cmp_eq64(0x0000000000000001ull, 0x8000000000000000ull, false));
        EXPECT_TRUE(cmp_gt64(0x0000000000000001ull, 0, false));
        EXPECT_FALSE(cmp_gt64(0x0000000000000001ull, 0, true));
    });
}

// --- FMAC --------------------------------------------------------------------------

TEST(FpuMath, FmacRoundsTwiceAndKeepsOperandNans) {
    struct Case {
        u32 a, b, c;
        bool dn;
        u32 want;
    };
    // clang-format off
    const Case cases[] = {
        {0x7F800000, 0x00000000, 0x7FC00001, false, 0x7FC00001},  // inf * 0 + NaN keeps c's NaN
        {0x7F800000, 0x00000000, 0x3F800000, false, DEFAULT_NAN32},  // inf * 0 + 1: host NaN
        {0x7FC00005, 0x7FC00006, 0x7FC00007, false, 0x7FC00005},  // a first
        {0x3F800000, 0x7F800009, 0x7FC00007, false, 0x7FC00009},  // then b, quietened
        {0x00000001, 0x3F800000, 0x00000000, true,  0x00000000},  // flushed operand
        {0x00000001, 0x3F800000, 0x00000000, false, 0x00000001},
        {0x80000000, 0x3F800000, 0x00000000, false, 0x00000000},  // -0 + +0
        // The exact sum lies just above a binary32 midpoint; rounded to binary64 it
        // becomes the midpoint and then rounds to even (a fused operation gives ...C3).
        {0x3F8001D7, 0x3B5781E7, 0x3F800000, false, 0x3F806BC2},
    };
    // clang-format on
    in_every_environment([&] {
        for (const auto& c : cases)
            EXPECT_EQ(fmac(c.a, c.b, c.c, c.dn), c.want) << std::hex << c.a << " " << c.b << " " << c.c;
    });
}

TEST(FpuMath, FmacMatchesReference) {
    std::mt19937_64 g(2);
    struct Case {
        u32 a, b, c;
        bool dn;
        u32 want;
    };
    std::vector<Case> cases;
    for (int i = 0; i < RANDOM_CASES; ++i) {
        u32 a = edge32(g), b = edge32(g), c = edge32(g);
        if (i % 3 == 0) {  // products near -c, where the double rounding shows
            float p = as_f32(a) * as_f32(b);
            c = bits(-p) ^ (static_cast<u32>(g()) & 0x3);
        }
        bool dn = i & 1;
        cases.push_back({a, b, c, dn, ref_fmac(a, b, c, dn)});
    }
    in_every_environment([&] {
        int bad = 0;
        for (const auto& c : cases)
            if (fmac(c.a, c.b, c.c, c.dn) != c.want && ++bad < 10)
                ADD_FAILURE() << std::hex << c.a << " " << c.b << " " << c.c << " dn " << c.dn << ": got "
                              << fmac(c.a, c.b, c.c, c.dn) << " want " << c.want;
        EXPECT_EQ(bad, 0);
    });
}

// --- square root, conversions --------------------------------------------------------

TEST(FpuMath, SquareRootIsCorrectlyRounded) {
    std::mt19937_64 g(3);
    std::vector<u32> xs;
    std::vector<u64> ds;
    for (int i = 0; i < RANDOM_CASES; ++i) {
        xs.push_back(edge32(g));
        ds.push_back(edge64(g));
    }
    in_every_environment([&] {
        int bad = 0;
        for (bool dn : {false, true}) {
            for (u32 x : xs) {
                u32 fx = ref_flush32(dn, x);
                u32 want;
                if (std::isnan(as_f32(fx)))
                    want = fx | QUIET32;
                else if (as_f32(fx) < 0)
                    want = DEFAULT_NAN32;
                else
                    want = ref_flush32(dn, bits(static_cast<float>(sqrtl(as_f32(fx)))));
                if (sqrt32(x, dn) != want && ++bad < 10)
                    ADD_FAILURE() << "sqrt32 " << std::hex << x << " dn " << dn << ": got " << sqrt32(x, dn)
                                  << " want " << want;
            }
            for (u64 d : ds) {
                u64 fd = ref_flush64(dn, d);
                u64 got = sqrt64(d, dn);
                double x = as_f64(fd);
                bool ok;
                if (std::isnan(x))
                    ok = got == (fd | QUIET64);
                else if (x < 0)
                    ok = got == DEFAULT_NAN64;
                else if (x == 0 || std::isinf(x))
                    ok = got == fd;
                else {
                    // r is the rounded root when x lies between the squares of r's
                    // neighbouring midpoints (both squares are exact in binary128).
                    double r = as_f64(got);
                    __float128 lo = (static_cast<__float128>(r) + std::nextafter(r, 0.0)) / 2;
                    __float128 hi = (static_cast<__float128>(r) + std::nextafter(r, INFINITY)) / 2;
                    ok = got == ref_flush64(dn, got) && lo * lo <= x && x <= hi * hi;
                }
                if (!ok && ++bad < 20)
                    ADD_FAILURE() << "sqrt64 " << std::hex << d << " dn " << dn << ": got " << got;
            }
        }
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(sqrt32(0x80000000u, false), 0x80000000u);  // sqrt(-0) is -0
        EXPECT_EQ(sqrt32(0x80000001u, true), 0x80000000u);
        EXPECT_EQ(sqrt32(0x40800000u, false), 0x40000000u);
    });
}

TEST(FpuMath, FtrcClampsAndTruncates) {
    struct Case {
        double x;
        u32 want;
    };
    // clang-format off
    const Case cases[] = {
        {NAN, 0x80000000}, {-NAN, 0x80000000},
        {2147483648.0, 0x7FFFFFFF}, {2147483647.0, 0x7FFFFFFF}, {2147483646.5, 0x7FFFFFFE},
        {-2147483649.0, 0x80000000}, {-2147483648.0, 0x80000000}, {-2147483647.9, 0x80000001},
        {3.0e9, 0x7FFFFFFF}, {-3.0e9, 0x80000000}, {INFINITY, 0x7FFFFFFF}, {-INFINITY, 0x80000000},
        {-1.5, 0xFFFFFFFF}, {1.5, 1}, {-0.0, 0}, {0.99999, 0},
    };
    // clang-format on
    in_every_environment([&] {
        for (const auto& c : cases) {
            EXPECT_EQ(ftrc64(bits(c.x), false), c.want) << c.x;
            float f = static_cast<float>(c.x);
            if (static_cast<double>(f) == c.x || std::isnan(c.x)) {
                EXPECT_EQ(ftrc32(bits(f), false), c.want) << c.x;
            }
        }
        EXPECT_EQ(ftrc32(0x7FC00000u, true), 0x80000000u);
        EXPECT_EQ(ftrc32(0x4F000000u, false), 0x7FFFFFFFu);  // 2^31 as binary32
        EXPECT_EQ(ftrc32(0xCF000000u, false), 0x80000000u);
        EXPECT_EQ(ftrc32(0x00000001u, false), 0u);
    });
}

TEST(FpuMath, IntegerAndPrecisionConversions) {
    in_every_environment([&] {
        EXPECT_EQ(float32(0x00000001u), 0x3F800000u);
        EXPECT_EQ(float32(0xFFFFFFFFu), 0xBF800000u);
        EXPECT_EQ(float32(0x80000000u), 0xCF000000u);
        EXPECT_EQ(float32(0x01000001u), 0x4B800000u);  // 16777217 rounds to even
        EXPECT_EQ(float32(0x01000003u), 0x4B800002u);  // 16777219 rounds up to even
        EXPECT_EQ(float32(0x7FFFFFFFu), 0x4F000000u);
        EXPECT_EQ(float64(0x7FFFFFFFu), bits(2147483647.0));
        EXPECT_EQ(float64(0x80000000u), bits(-2147483648.0));

        EXPECT_EQ(cnvsd(0x00000001u, false), bits(static_cast<double>(std::ldexp(1.0, -149))));
        EXPECT_EQ(cnvsd(0x80000001u, true), SIGN64);
        EXPECT_EQ(cnvsd(0x7F800001u, false), 0x7FF8000020000000ull);  // signalling NaN quietened
        EXPECT_EQ(cnvsd(0xFF800000u, false), 0xFFF0000000000000ull);

        EXPECT_EQ(cnvds(bits(1.0 + std::ldexp(1.0, -24)), false), 0x3F800000u);  // tie to even
        EXPECT_EQ(cnvds(bits(1.0 + 3 * std::ldexp(1.0, -24)), false), 0x3F800002u);
        EXPECT_EQ(cnvds(bits(1e300), false), 0x7F800000u);
        EXPECT_EQ(cnvds(bits(std::ldexp(1.0, -140)), false), 0x00000200u);  // binary32 denormal
        EXPECT_EQ(cnvds(bits(std::ldexp(1.0, -140)), true), 0x00000000u);
        EXPECT_EQ(cnvds(bits(-std::ldexp(1.0, -140)), true), 0x80000000u);
        EXPECT_EQ(cnvds(0x0000000000000001ull, false), 0x00000000u);  // underflows to zero
        EXPECT_EQ(cnvds(0x7FF0000000000001ull, false), 0x7FC00000u);
        EXPECT_EQ(cnvds(0xFFF8000020000000ull, false), 0xFFC00001u);
    });
}

// --- FIPR / FTRV ---------------------------------------------------------------------

TEST(FpuMath, FiprAndFtrv) {
    const u32 fv0[4] = {0x3F800000, 0x40000000, 0x40400000, 0x40800000};  // 1 2 3 4
    const u32 ones[4] = {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000};
    u32 identity[16] = {};
    for (int i = 0; i < 4; ++i) identity[i * 5] = 0x3F800000;
    in_every_environment([&] {
        EXPECT_EQ(fipr(fv0, ones, false), 0x41200000u);  // 10.0
        EXPECT_EQ(fipr(ones, fv0, true), 0x41200000u);
        // The sum starts at +0, so a zero sum is +0.
        const u32 neg0[4] = {0x80000000, 0x80000000, 0x80000000, 0x80000000};
        EXPECT_EQ(fipr(neg0, ones, false), 0u);
        // Each partial sum is rounded to binary64: 2^60 + 1 - 2^60 loses the 1.
        const u32 big[4] = {0x5D800000, 0x3F800000, 0xDD800000, 0};  // 2^60, 1, -2^60
        EXPECT_EQ(fipr(big, ones, false), 0u);
        const u32 inf0[4] = {0x7F800000, 0, 0, 0};
        const u32 zero1[4] = {0, 0x3F800000, 0x3F800000, 0x3F800000};
        EXPECT_EQ(fipr(inf0, zero1, false), DEFAULT_NAN32);  // inf * 0

        const u32 v[4] = {0x80000000, 0x3F800000, 0x00000001, 0xC0000000};
        u32 out[4];
        ftrv(identity, v, out, false);
        EXPECT_EQ(out[0], 0u);  // -0 becomes +0
        EXPECT_EQ(out[1], 0x3F800000u);
        EXPECT_EQ(out[2], 0x00000001u);
        EXPECT_EQ(out[3], 0xC0000000u);
        ftrv(identity, v, out, true);
        EXPECT_EQ(out[2], 0u);
        // In place: every element is read before any is written.
        u32 rot[16] = {};
        rot[1] = rot[6] = rot[11] = rot[12] = 0x3F800000;  // out[i] = v[(i + 3) % 4]
        u32 w[4] = {0x3F800000, 0x40000000, 0x40400000, 0x40800000};
        ftrv(rot, w, w, false);
        EXPECT_EQ(w[0], 0x40800000u);
        EXPECT_EQ(w[1], 0x3F800000u);
        EXPECT_EQ(w[2], 0x40000000u);
        EXPECT_EQ(w[3], 0x40400000u);
    });

    std::mt19937_64 g(4);
    struct Case {
        u32 x[16], v[4];
        bool dn;
    };
    std::vector<Case> cases(RANDOM_CASES / 10);
    for (size_t k = 0; k < cases.size(); ++k) {
        for (auto& e : cases[k].x) e = finite32(g);
        for (auto& e : cases[k].v) e = finite32(g);
        cases[k].dn = k & 1;
    }
    in_every_environment([&] {
        int bad = 0;
        for (const auto& c : cases) {
            u32 out[4];
            ftrv(c.x, c.v, out, c.dn);
            for (int i = 0; i < 4; ++i) {
                const u32 row[4] = {c.x[i], c.x[i + 4], c.x[i + 8], c.x[i + 12]};
                const u32 want = ref_dot(row, c.v, c.dn);
                if (out[i] != want && ++bad < 10)
                    ADD_FAILURE() << "ftrv row " << i << " dn " << c.dn << std::hex << ": got " << out[i]
                                  << " want " << want;
                if (fipr(c.v, row, c.dn) != want && ++bad < 10)
                    ADD_FAILURE() << "fipr row " << i << " dn " << c.dn << std::hex << ": got "
                                  << fipr(c.v, row, c.dn) << " want " << want;
            }
        }
        EXPECT_EQ(bad, 0);
    });
}

}  // namespace
