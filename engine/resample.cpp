#include "engine/resample.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <utility>

#include "engine/fft.h"
#include "engine/resample_fft.h"

namespace kwo_engine {

namespace {

using resample_detail::cutoff;
using resample_detail::kernel;

// Both rates positive whole numbers below 2^64.
// The largest block of the FFT path, in frames (a 48 kHz host's is 320), and
// the largest conversion ratio either way (768 kHz from 44.1 kHz is 17.4).
inline constexpr size_t MAX_FFT_BLOCK = 8192;
inline constexpr double MAX_RATIO = 64.0;

bool whole_rate(double rate) {
    return std::isfinite(rate) && rate >= 1.0 && rate < 18446744073709551616.0 && std::floor(rate) == rate;
}

using FftResampler = resample_detail::FftResampler<fft::Fft>;

// Asynchronous windowed-sinc resampler, fed a fixed chunk of input a call.
// Each output frame is the input convolved with the kernel at the frame's
// (fractional) input time. The kernel is tabulated at 128 points per input
// sample; between table points it is interpolated quadratically, from the
// nearest point and its two neighbours.
class SincResampler final : public Resampler {
  public:
    static constexpr size_t LENGTH = 256;  // kernel length in input samples
    static constexpr size_t HALF = LENGTH / 2;
    static constexpr size_t OVERSAMPLING = 128;
    static constexpr size_t CHUNK = 256;  // input frames a call
    static constexpr double MAX_RATIO_CHANGE = 1.1;

    explicit SincResampler(double ratio)
        : step_(1.0 / ratio),
          out_max_(static_cast<size_t>(std::ceil(CHUNK * ratio * MAX_RATIO_CHANGE)) + 2),
          // The kernel's half length in output frames, rounded down so that
          // the first output's kernel reaches no further back than the
          // history kept.
          delay_(static_cast<size_t>(std::floor(HALF * ratio))),
          table_(3 * ROWS * LENGTH),
          frames_(HISTORY + CHUNK) {
        const double fc = cutoff(LENGTH, ratio);
        // Row r + 1 holds the taps for a fractional position of r / 128,
        // r from -1 to 129: tap j weighs input sample n0 - (HALF - 1) + j for
        // an output at time n0 + fraction.
        std::vector<double> rows((ROWS + 2) * LENGTH);
        double sum = 0.0;
        for (size_t r = 0; r < ROWS + 2; ++r) {
            const double fraction = (static_cast<double>(r) - 1.0) / OVERSAMPLING;
            for (size_t j = 0; j < LENGTH; ++j) {
                const double u = fraction + static_cast<double>(HALF - 1) - static_cast<double>(j);
                rows[r * LENGTH + j] = kernel(u, LENGTH, fc);
                if (r >= 1 && r <= OVERSAMPLING) sum += rows[r * LENGTH + j];
            }
        }
        const double scale = OVERSAMPLING / sum;  // unity gain at DC
        // For each centre row p: the value, the slope and half the curvature,
        // so that a tap is c0 + d * (c1 + d * c2) for an offset d in [-0.5, 0.5].
        for (size_t p = 0; p < ROWS; ++p) {
            const double* below = &rows[p * LENGTH];
            const double* at = below + LENGTH;
            const double* above = at + LENGTH;
            double* c = &table_[3 * p * LENGTH];
            for (size_t j = 0; j < LENGTH; ++j) {
                c[j] = at[j] * scale;
                c[LENGTH + j] = (above[j] - below[j]) * 0.5 * scale;
                c[2 * LENGTH + j] = (above[j] - 2.0 * at[j] + below[j]) * 0.5 * scale;
            }
        }
        // Output frame 0 shows the input at time -delay / ratio.
        const double start = -static_cast<double>(delay_) * step_;
        position_ = static_cast<int64_t>(std::floor(start));
        fraction_ = start - std::floor(start);
    }

    ResamplerKind kind() const override { return ResamplerKind::Sinc; }
    size_t input_frames_max() const override { return CHUNK; }
    size_t output_frames_max() const override { return out_max_; }
    size_t input_frames_next() const override { return CHUNK; }
    size_t output_delay() const override { return delay_; }

    kwo::Result<size_t> process(std::span<const StereoFrame> in, std::span<StereoFrame> out) override {
        if (in.size() != CHUNK)
            return kwo::fail("the sinc resampler takes %zu frames, not %zu", CHUNK, in.size());
        if (out.size() < out_max_) return kwo::fail("the sinc resampler writes up to %zu frames", out_max_);
        for (size_t n = 0; n < CHUNK; ++n) {
            frames_[HISTORY + n] = Pair{in[n].left, in[n].right};
        }
        // Buffer index i holds input sample base_ + i.
        const int64_t last = base_ + static_cast<int64_t>(HISTORY + CHUNK) - 1;
        size_t written = 0;
        while (position_ + static_cast<int64_t>(HALF) <= last && written < out_max_) {
            const size_t first = static_cast<size_t>(position_ - static_cast<int64_t>(HALF - 1) - base_);
            const double s = fraction_ * OVERSAMPLING;
            const double p = std::floor(s + 0.5);
            const double d = s - p;
            const double* c = &table_[3 * static_cast<size_t>(p) * LENGTH];
            out[written++] = convolve(c, d, &frames_[first]);
            fraction_ += step_;
            if (fraction_ >= 1.0) {
                const double whole = std::floor(fraction_);
                position_ += static_cast<int64_t>(whole);
                fraction_ -= whole;
            }
        }
        std::copy(frames_.end() - HISTORY, frames_.end(), frames_.begin());
        base_ += static_cast<int64_t>(CHUNK);
        return written;
    }

  private:
    // Rows for centre positions 0 to 128 of a sample's 128 steps.
    static constexpr size_t ROWS = OVERSAMPLING + 1;
    // Input kept from earlier calls: the kernel reaches HALF samples back
    // from an output's time, which stays within the last HISTORY samples.
    static constexpr size_t HISTORY = LENGTH;

    // Both channels of a frame in one register, so that each tap weighs
    // both at once; the taps' weights are worked out two at a time.
    typedef double Pair __attribute__((vector_size(16)));

    static StereoFrame convolve(const double* c, double d, const Pair* x) {
        const double* c1 = c + LENGTH;
        const double* c2 = c + 2 * LENGTH;
        Pair sum[4] = {};
        for (size_t j = 0; j < LENGTH; j += 4) {
            Pair w01, w23, a, b;
            std::memcpy(&w01, c + j, sizeof w01);
            std::memcpy(&w23, c + j + 2, sizeof w23);
            std::memcpy(&a, c1 + j, sizeof a);
            std::memcpy(&b, c2 + j, sizeof b);
            w01 = w01 + d * (a + d * b);
            std::memcpy(&a, c1 + j + 2, sizeof a);
            std::memcpy(&b, c2 + j + 2, sizeof b);
            w23 = w23 + d * (a + d * b);
            sum[0] += w01[0] * x[j];
            sum[1] += w01[1] * x[j + 1];
            sum[2] += w23[0] * x[j + 2];
            sum[3] += w23[1] * x[j + 3];
        }
        const Pair total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
        return {static_cast<float>(total[0]), static_cast<float>(total[1])};
    }

    double step_;  // input samples per output frame
    size_t out_max_;
    size_t delay_;
    std::vector<double> table_;
    std::vector<Pair> frames_;                       // input as (left, right) pairs
    int64_t base_ = -static_cast<int64_t>(HISTORY);  // input sample at buffer index 0
    int64_t position_ = 0;                           // whole input time of the next output
    double fraction_ = 0.0;                          // and its fraction, in [0, 1)
};

}  // namespace

const char* resampler_kind_name(ResamplerKind kind) { return kind == ResamplerKind::Fft ? "fft" : "sinc"; }

kwo::Result<std::unique_ptr<Resampler>> converter(double from, double to) {
    const double ratio = to / from;
    if (!std::isfinite(ratio) || !(ratio > 0.0)) {
        return kwo::fail("the resampling ratio from %g Hz to %g Hz is not finite and positive", from, to);
    }
    // A rate comes from the host: one far beyond any audio rate would size
    // the converter's buffers from it.
    if (ratio > MAX_RATIO || ratio < 1.0 / MAX_RATIO) {
        return kwo::fail("the resampling ratio from %g Hz to %g Hz is beyond %g", from, to, MAX_RATIO);
    }
    if (whole_rate(from) && whole_rate(to)) {
        const auto [in_len, out_len] = FftResampler::block_len(uint64_t(from), uint64_t(to));
        // Whole rates with a small common divisor (44,101 Hz) would make
        // blocks of seconds and transforms of prime length: the sinc path
        // serves them.
        if (in_len <= MAX_FFT_BLOCK && out_len <= MAX_FFT_BLOCK)
            return std::make_unique<FftResampler>(static_cast<uint64_t>(from), static_cast<uint64_t>(to));
    }
    return std::make_unique<SincResampler>(ratio);
}

namespace resample_detail {

void FrameFifo::append(std::span<const StereoFrame> frames) {
    if (end_ + frames.size() > buffer_.size()) {
        std::copy(buffer_.begin() + begin_, buffer_.begin() + end_, buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
        if (end_ + frames.size() > buffer_.size()) buffer_.resize(end_ + frames.size());
    }
    std::copy(frames.begin(), frames.end(), buffer_.begin() + end_);
    end_ += frames.size();
}

void FrameFifo::drop_front(size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
}

}  // namespace resample_detail

HostResampler::HostResampler(std::unique_ptr<Resampler> resampler, size_t max_block, double rate)
    : host_rate(rate),
      resampler_(std::move(resampler)),
      input_(resampler_->input_frames_max()),
      output_(resampler_->output_frames_max()),
      fifo_(resampler_->input_frames_max() + max_block + resampler_->output_frames_max()) {}

kwo::Result<HostResampler> HostResampler::create(size_t max_block, double host_rate) {
    auto resampler = converter(44'100.0, host_rate);
    if (!resampler) return std::unexpected(std::move(resampler.error()));
    return HostResampler(std::move(*resampler), max_block, host_rate);
}

void HostResampler::render(AudioPort& port, std::span<StereoFrame> out) {
    const size_t n = out.size();
    while (fifo_.size() < n) {
        const size_t m = resampler_->input_frames_next();
        const std::span<StereoFrame> input(input_.data(), m);
        missing += m - port.pop_frames(input);
        const auto produced = resampler_->process(input, output_);
        if (!produced) break;
        fifo_.append(std::span<const StereoFrame>(output_.data(), *produced));
    }
    const size_t have = std::min(n, fifo_.size());
    std::copy_n(fifo_.front(have).begin(), have, out.begin());
    std::fill(out.begin() + have, out.end(), StereoFrame{});
    fifo_.drop_front(have);
    rendered += n;
}

InputResampler::InputResampler(std::unique_ptr<Resampler> resampler, size_t max_block, double rate)
    : host_rate(rate),
      resampler_(std::move(resampler)),
      output_(resampler_->output_frames_max()),
      fifo_limit_(max_block + 2 * resampler_->input_frames_max()),
      fifo_(fifo_limit_) {}

kwo::Result<InputResampler> InputResampler::create(size_t max_block, double host_rate) {
    auto resampler = converter(host_rate, 44'100.0);
    if (!resampler) return std::unexpected(std::move(resampler.error()));
    return InputResampler(std::move(*resampler), max_block, host_rate);
}

void InputResampler::push(AudioPort& port, std::span<const StereoFrame> frames) {
    // Only the newest frames that fit are kept: first the queue's oldest
    // make room, then the block's own oldest.
    if (frames.size() > fifo_limit_) frames = frames.last(fifo_limit_);
    const size_t room = fifo_limit_ - fifo_.size();
    if (frames.size() > room) fifo_.drop_front(frames.size() - room);
    fifo_.append(frames);
    while (fifo_.size() >= resampler_->input_frames_next()) {
        const size_t m = resampler_->input_frames_next();
        const auto produced = resampler_->process(fifo_.front(m), output_);
        fifo_.drop_front(m);
        if (!produced) break;
        port.push_input_frames(std::span<const StereoFrame>(output_.data(), *produced));
    }
}

}  // namespace kwo_engine
