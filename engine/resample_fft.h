#pragma once
// The synchronous FFT converter and the low-pass design both converters
// share. The converter is a template over its transform, so that the tests
// can hold it against another transform of the same lengths:
//
//   resample_detail::FftResampler<fft::Fft> r(44'100, 48'000);
//
// `Transform(n, inverse)` must offer transform(const Complex* in, Complex* out):
// the unscaled discrete Fourier transform of n values, e^(-2 pi i nk / N)
// forward and e^(+2 pi i nk / N) inverse.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <utility>
#include <vector>

#include "engine/resample.h"

namespace kwo_engine::resample_detail {

using Complex = std::complex<double>;

inline constexpr double PI = std::numbers::pi;

// The four-term Blackman-Harris window over one period, x in [0, 1]; both
// converters use its square.
inline double blackman_harris(double x) {
    return 0.35875 - 0.48829 * std::cos(2.0 * PI * x) + 0.14128 * std::cos(4.0 * PI * x) -
           0.01168 * std::cos(6.0 * PI * x);
}

inline double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(PI * x) / (PI * x); }

// Cutoff of a low-pass filter `length` input samples long, in cycles per input
// sample. The squared Blackman-Harris window's transition is reached 8/length
// past the cutoff (about -150 dB), so the cutoff sits that far below the lower
// of the two Nyquist frequencies: nothing above it survives or folds back.
inline double cutoff(double length, double ratio) { return 0.5 * std::min(1.0, ratio) - 8.0 / length; }

// The windowed-sinc low-pass kernel at time u (input samples from its centre),
// without normalisation; zero outside |u| < length / 2.
inline double kernel(double u, double length, double fc) {
    if (std::abs(u) >= length / 2.0) return 0.0;
    const double w = blackman_harris(u / length + 0.5);
    return w * w * 2.0 * fc * sinc(2.0 * fc * u);
}

// Synchronous FFT resampler. A block of `in_len` frames travels as one complex
// signal (left real, right imaginary), zero-padded to twice its length; its
// spectrum is multiplied by the low-pass filter's, cut or zero-padded to the
// output's size and transformed back, and the two halves overlap-add with the
// neighbouring blocks'. The filter is real, so the channels stay apart. A
// block of silence needs no transform: what it gives is the overlap alone.
template <class Transform>
class FftResampler final : public Resampler {
  public:
    FftResampler(uint64_t from, uint64_t to)
        : in_len_(block_len(from, to).first),
          out_len_(block_len(from, to).second),
          forward_(2 * in_len_, false),
          inverse_(2 * out_len_, true),
          filter_(2 * in_len_),
          time_in_(2 * in_len_),
          spectrum_in_(2 * in_len_),
          spectrum_out_(2 * out_len_),
          time_out_(2 * out_len_),
          overlap_(out_len_) {
        // The filter: in_len + 1 taps at the input rate, so that a block
        // convolved with it fills the padded block exactly. It is centred on
        // the input time of output frame out_len / 2, which makes the delay a
        // whole number of output frames.
        const double length = static_cast<double>(in_len_);
        const double ratio = static_cast<double>(out_len_) / length;
        const double fc = cutoff(length, ratio);
        delay_ = out_len_ / 2;
        const double centre = static_cast<double>(delay_) / ratio;
        std::vector<double> taps(in_len_ + 1);
        double sum = 0.0;
        for (size_t n = 0; n <= in_len_; ++n) {
            taps[n] = kernel(static_cast<double>(n) - centre, length, fc);
            sum += taps[n];
        }
        // Unity gain at DC, and the 1/N the unscaled transforms leave out.
        const double scale = 1.0 / (sum * static_cast<double>(2 * in_len_));
        for (size_t n = 0; n <= in_len_; ++n) time_in_[n] = Complex(taps[n] * scale, 0.0);
        forward_.transform(time_in_.data(), filter_.data());
        // The Nyquist bin of the smaller transform is left out (the filter is
        // nil there), so only the bins below it carry over.
        bins_ = std::min(in_len_, out_len_);
    }

    // (k * from/g, k * to/g) with k = ceil(256 / (from/g)).
    static std::pair<size_t, size_t> block_len(uint64_t from, uint64_t to) {
        const uint64_t g = std::gcd(from, to);
        const uint64_t a = from / g;
        const uint64_t b = to / g;
        const uint64_t k = std::max<uint64_t>(1, (256 + a - 1) / a);
        return {k * a, k * b};
    }

    ResamplerKind kind() const override { return ResamplerKind::Fft; }
    size_t input_frames_max() const override { return in_len_; }
    size_t output_frames_max() const override { return out_len_; }
    size_t input_frames_next() const override { return in_len_; }
    size_t output_delay() const override { return delay_; }

    kwo::Result<size_t> process(std::span<const StereoFrame> in, std::span<StereoFrame> out) override {
        if (in.size() != in_len_)
            return kwo::fail("the FFT resampler takes %zu frames, not %zu", in_len_, in.size());
        if (out.size() < out_len_) return kwo::fail("the FFT resampler writes %zu frames", out_len_);
        if (skip_silence_ && silent(in)) {
            // A block of zeros transforms to zeros: the output is the last
            // block's overlap alone, and nothing overlaps the next one.
            if (overlap_zero_) {
                std::fill_n(out.begin(), out_len_, StereoFrame{});
            } else {
                for (size_t j = 0; j < out_len_; ++j)
                    out[j] = {static_cast<float>(overlap_[j].real()), static_cast<float>(overlap_[j].imag())};
                std::fill(overlap_.begin(), overlap_.end(), Complex());
                overlap_zero_ = true;
            }
            return out_len_;
        }
        overlap_zero_ = false;
        for (size_t n = 0; n < in_len_; ++n) time_in_[n] = Complex(in[n].left, in[n].right);
        std::fill(time_in_.begin() + in_len_, time_in_.end(), Complex());
        forward_.transform(time_in_.data(), spectrum_in_.data());

        const size_t n_in = 2 * in_len_;
        const size_t n_out = 2 * out_len_;
        std::fill(spectrum_out_.begin(), spectrum_out_.end(), Complex());
        spectrum_out_[0] = times(spectrum_in_[0], filter_[0]);
        for (size_t k = 1; k < bins_; ++k) {
            spectrum_out_[k] = times(spectrum_in_[k], filter_[k]);
            spectrum_out_[n_out - k] = times(spectrum_in_[n_in - k], filter_[n_in - k]);
        }
        inverse_.transform(spectrum_out_.data(), time_out_.data());

        for (size_t j = 0; j < out_len_; ++j) {
            const Complex y = time_out_[j] + overlap_[j];
            out[j] = {static_cast<float>(y.real()), static_cast<float>(y.imag())};
            overlap_[j] = time_out_[out_len_ + j];
        }
        return out_len_;
    }

    // Whether a block of silence skips the transforms (it does unless a
    // test wants the transforms' own result to hold the shortcut against).
    void set_skip_silence(bool on) { skip_silence_ = on; }

  private:
    static bool silent(std::span<const StereoFrame> in) {
        bool zero = true;
        for (const StereoFrame& f : in) zero &= (f.left == 0.0f) & (f.right == 0.0f);
        return zero;
    }

    // a times b written out (the operator's slow path for infinities is never needed here).
    static Complex times(Complex a, Complex b) {
        return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
    }

    size_t in_len_;
    size_t out_len_;
    size_t delay_ = 0;
    size_t bins_ = 0;
    Transform forward_;
    Transform inverse_;
    std::vector<Complex> filter_;  // the filter's spectrum, scaled
    std::vector<Complex> time_in_;
    std::vector<Complex> spectrum_in_;
    std::vector<Complex> spectrum_out_;
    std::vector<Complex> time_out_;
    std::vector<Complex> overlap_;  // second half of the last block's output
    bool overlap_zero_ = true;      // overlap_ holds nothing but zeros
    bool skip_silence_ = true;
};

}  // namespace kwo_engine::resample_detail
