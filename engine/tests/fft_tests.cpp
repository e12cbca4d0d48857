// The fixed-length transform against the definition of the DFT, for lengths
// that take each butterfly (4, 2, 3, 5, 7), a prime of its own (11, 37) and
// the converters' lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/fft.h"

namespace {

using kwo_engine::fft::Complex;
using kwo_engine::fft::Fft;

// Sums the definition directly, n products for each of n outputs. Neither direction is scaled, so
// the transform under test must not divide by n either.
std::vector<Complex> naive(const std::vector<Complex>& x, bool inverse) {
    const size_t n = x.size();
    std::vector<Complex> out(n);
    const double sign = inverse ? 1.0 : -1.0;
    for (size_t k = 0; k < n; ++k) {
        // Long double sums, so that the reference is the more exact one.
        long double re = 0, im = 0;
        for (size_t j = 0; j < n; ++j) {
            // Reducing j * k modulo n first keeps the angle below one turn without changing its
            // value, which preserves precision: for n = 8, j = 5, k = 7 the product 35 becomes 3,
            // or 3/8 of a turn.
            const long double phase = sign * 2.0L * std::numbers::pi_v<long double> *
                                      static_cast<long double>((j * k) % n) / static_cast<long double>(n);
            const long double c = std::cos(phase), s = std::sin(phase);
            re += x[j].real() * c - x[j].imag() * s;
            im += x[j].real() * s + x[j].imag() * c;
        }
        out[k] = Complex(static_cast<double>(re), static_cast<double>(im));
    }
    return out;
}

TEST(Fft, EveryLengthGivesTheDefinitionsTransformBothWays) {
    const size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 11, 12, 16, 49, 74, 256, 441, 518, 588, 640, 882};
    // The fixed seed makes a failure repeatable with the same library.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (size_t n : lengths) {
        for (bool inverse : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << (inverse ? " inverse" : " forward"));
            std::vector<Complex> x(n);
            for (auto& v : x) v = Complex(value(rng), value(rng));
            std::vector<Complex> got(n);
            Fft f(n, inverse);
            EXPECT_EQ(f.size(), n);
            f.transform(x.data(), got.data());
            const auto want = naive(x, inverse);
            double worst = 0;
            // Only the largest error of all outputs is kept, so one bad bin cannot hide in an
            // average.
            for (size_t k = 0; k < n; ++k) worst = std::max(worst, std::abs(got[k] - want[k]));
            // Rounding grows with the length's logarithm; values are up to sqrt(n).
            EXPECT_LT(worst,
                      1e-13 * std::sqrt(static_cast<double>(n)) * std::log2(2.0 * static_cast<double>(n)));
        }
    }
}

// Since neither direction scales, the round trip multiplies by n and the check divides by 588
// again. Each direction needs its own Fft object, as the direction is fixed at construction.
TEST(Fft, ATransformThereAndBackGivesNTimesTheInput) {
    const size_t n = 588;
    std::vector<Complex> x(n), spectrum(n), back(n);
    // Real and imaginary parts follow different patterns, so a swap or a lost sign between them
    // would show.
    for (size_t i = 0; i < n; ++i) x[i] = Complex(std::sin(0.1 * double(i)), double(i % 7) - 3.0);
    Fft forward(n, false), inverse(n, true);
    forward.transform(x.data(), spectrum.data());
    inverse.transform(spectrum.data(), back.data());
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(std::abs(back[i] / double(n) - x[i]), 0.0, 1e-13) << i;
}

}  // namespace
