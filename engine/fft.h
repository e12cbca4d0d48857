#pragma once
// A discrete Fourier transform of one fixed length, in double precision.
//
//   Fft f(588, false);              // forward: X[k] = sum x[n] e^(-2 pi i nk / N)
//   f.transform(in, out);           // N values in, N out; neither is scaled
//
// Mixed radix, decimation in time: the length is split into factors 4, 2, 3,
// 5 and 7, each with a butterfly of its own, and any other prime factor goes
// through a plain DFT of that size. All storage is allocated at
// construction; transform() allocates nothing.
#include <complex>
#include <cstddef>
#include <vector>

namespace kwo_engine::fft {

using Complex = std::complex<double>;

class Fft {
  public:
    Fft(size_t n, bool inverse);

    size_t size() const { return n_; }
    // `out` must not overlap `in`.
    void transform(const Complex* in, Complex* out);

  private:
    void work(const Complex* in, Complex* out, size_t n, size_t stride, size_t level);
    void butterfly(Complex* out, size_t m, size_t p, size_t stride);
    template <size_t P>
    void odd_butterfly(Complex* out, size_t m, size_t stride, const double (&cs)[3][3],
                       const double (&sn)[3][3]) const;

    size_t n_;
    bool inverse_;
    std::vector<size_t> factors_;    // in the order the recursion takes them
    std::vector<Complex> twiddles_;  // e^(-+2 pi i j / N), j < N
    std::vector<Complex> scratch_;   // one butterfly's inputs
    // cos and sin of 2 pi r q / p for r, q from 1 to 3, for the radix-5 and
    // radix-7 butterflies.
    double cos5_[3][3], sin5_[3][3], cos7_[3][3], sin7_[3][3];
};

}  // namespace kwo_engine::fft
