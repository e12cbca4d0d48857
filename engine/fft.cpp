#include "engine/fft.h"

#include <cmath>
#include <numbers>

namespace kwo_engine::fft {

namespace {

// a times b, written out: the operator of std::complex also handles
// infinities and NaNs on a slow path the transform never needs.
inline Complex mul(Complex a, Complex b) {
    return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// The factors of n: fours first, then a two, then the odd primes upwards.
std::vector<size_t> factor(size_t n) {
    std::vector<size_t> f;
    while (n % 4 == 0 && n > 4) {
        f.push_back(4);
        n /= 4;
    }
    for (size_t p = 2; n > 1;) {
        if (n % p == 0) {
            f.push_back(p);
            n /= p;
        } else {
            p = p == 2 ? 3 : p + 2;
            if (p * p > n) p = n;
        }
    }
    return f;
}

}  // namespace

Fft::Fft(size_t n, bool inverse) : n_(n), inverse_(inverse), factors_(factor(n)), twiddles_(n) {
    const double sign = inverse ? 1.0 : -1.0;
    for (size_t j = 0; j < n; ++j) {
        const double phase = sign * 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
        twiddles_[j] = Complex(std::cos(phase), std::sin(phase));
    }
    for (size_t r = 1; r <= 3; ++r)
        for (size_t q = 1; q <= 3; ++q) {
            const double at5 = 2.0 * std::numbers::pi * static_cast<double>(r * q) / 5.0;
            const double at7 = 2.0 * std::numbers::pi * static_cast<double>(r * q) / 7.0;
            cos5_[r - 1][q - 1] = std::cos(at5);
            sin5_[r - 1][q - 1] = std::sin(at5);
            cos7_[r - 1][q - 1] = std::cos(at7);
            sin7_[r - 1][q - 1] = std::sin(at7);
        }
    size_t largest = 1;
    for (size_t p : factors_) largest = std::max(largest, p);
    scratch_.resize(largest);
}

void Fft::transform(const Complex* in, Complex* out) {
    if (n_ == 0) return;
    if (n_ == 1) {
        out[0] = in[0];
        return;
    }
    work(in, out, n_, 1, 0);
}

// The DFT of the n values in[0], in[stride], ... into out[0..n): the DFTs of
// the p interleaved sub-sequences first, side by side, then the butterflies
// that join them.
void Fft::work(const Complex* in, Complex* out, size_t n, size_t stride, size_t level) {
    const size_t p = factors_[level];
    const size_t m = n / p;
    if (m == 1) {
        for (size_t q = 0; q < p; ++q) out[q] = in[q * stride];
    } else {
        for (size_t q = 0; q < p; ++q) work(in + q * stride, out + q * m, m, stride * p, level + 1);
    }
    butterfly(out, m, p, stride);
}

// The butterfly of an odd prime P: the pairs x_r and x_(P-r) share
// cos(2 pi r q / P) and, with opposite signs, sin(2 pi r q / P).
template <size_t P>
void Fft::odd_butterfly(Complex* out, size_t m, size_t stride, const double (&cs)[3][3],
                        const double (&sn)[3][3]) const {
    constexpr size_t HALF = P / 2;
    const Complex* tw = twiddles_.data();
    const double s = inverse_ ? 1.0 : -1.0;
    for (size_t k = 0; k < m; ++k) {
        const Complex x0 = out[k];
        Complex sum[HALF], diff[HALF];
        Complex y0 = x0;
        for (size_t r = 1; r <= HALF; ++r) {
            const Complex a = mul(out[k + r * m], tw[r * k * stride]);
            const Complex b = mul(out[k + (P - r) * m], tw[(P - r) * k * stride]);
            sum[r - 1] = a + b;
            diff[r - 1] = a - b;
            y0 += sum[r - 1];
        }
        out[k] = y0;
        for (size_t q = 1; q <= HALF; ++q) {
            Complex even = x0;
            Complex odd{};
            for (size_t r = 0; r < HALF; ++r) {
                even += sum[r] * cs[r][q - 1];
                odd += diff[r] * sn[r][q - 1];
            }
            // Times -i forward, i inverse.
            const Complex turn(-s * odd.imag(), s * odd.real());
            out[k + q * m] = even + turn;
            out[k + (P - q) * m] = even - turn;
        }
    }
}

// For each k < m: out[k + q m] (q < p) are the k-th values of the p
// sub-DFTs; they become X[k + r m] = sum over q of W^(q k stride) W_p^(q r)
// times out[k + q m], W the N-th root of unity.
void Fft::butterfly(Complex* out, size_t m, size_t p, size_t stride) {
    const Complex* tw = twiddles_.data();
    const double s = inverse_ ? 1.0 : -1.0;
    // Multiplying by -i (forward) or i (inverse).
    auto rot = [s](Complex z) { return Complex(-s * z.imag(), s * z.real()); };
    switch (p) {
        case 2:
            for (size_t k = 0; k < m; ++k) {
                const Complex a = out[k];
                const Complex b = mul(out[k + m], tw[k * stride]);
                out[k] = a + b;
                out[k + m] = a - b;
            }
            return;
        case 4:
            for (size_t k = 0; k < m; ++k) {
                const Complex a = out[k];
                const Complex b = mul(out[k + m], tw[k * stride]);
                const Complex c = mul(out[k + 2 * m], tw[2 * k * stride]);
                const Complex d = mul(out[k + 3 * m], tw[3 * k * stride]);
                const Complex ac = a + c, a_c = a - c;
                const Complex bd = b + d, b_d = rot(b - d);
                out[k] = ac + bd;
                out[k + m] = a_c + b_d;
                out[k + 2 * m] = ac - bd;
                out[k + 3 * m] = a_c - b_d;
            }
            return;
        case 3: {
            const double c1 = -0.5;
            const double s1 = std::sqrt(3.0) / 2.0;
            for (size_t k = 0; k < m; ++k) {
                const Complex a = out[k];
                const Complex b = mul(out[k + m], tw[k * stride]);
                const Complex c = mul(out[k + 2 * m], tw[2 * k * stride]);
                const Complex sum = b + c;
                const Complex base = a + c1 * sum;
                const Complex turn = rot((b - c) * s1);
                out[k] = a + sum;
                out[k + m] = base + turn;
                out[k + 2 * m] = base - turn;
            }
            return;
        }
        case 5:
            return odd_butterfly<5>(out, m, stride, cos5_, sin5_);
        case 7:
            return odd_butterfly<7>(out, m, stride, cos7_, sin7_);
        default: {
            // A plain DFT of the p twiddled values.
            const size_t n = m * p * stride;
            Complex* x = scratch_.data();
            for (size_t k = 0; k < m; ++k) {
                for (size_t q = 0; q < p; ++q) x[q] = mul(out[k + q * m], tw[q * k * stride]);
                for (size_t r = 0; r < p; ++r) {
                    Complex y = x[0];
                    for (size_t q = 1; q < p; ++q) y += mul(x[q], tw[(q * r % p) * (n / p)]);
                    out[k + r * m] = y;
                }
            }
            return;
        }
    }
}

}  // namespace kwo_engine::fft
