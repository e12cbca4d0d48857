#pragma once
// Sample-rate conversion between the instrument's 44,100 Hz and the host's rate.
//
//   auto out = HostResampler::create(max_block, 48'000.0);   // engine -> host
//   out->render(port, host_block);                            // audio thread
//   auto in = InputResampler::create(max_block, 48'000.0);    // host -> engine
//   in->push(port, host_input);
//
// Whole-number rates (every usual host rate) go through a synchronous FFT
// resampler: fixed blocks of k * from/g input frames become k * to/g output
// frames (g the greatest common divisor, k = ceil(256 / (from/g))), 294 -> 320
// for 44.1 -> 48 kHz. Any other rate goes through an asynchronous windowed-sinc
// resampler fed 256 input frames a call. Both are stereo, work in double
// precision, keep a constant delay, and allocate only at construction.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/audio_port.h"
#include "kwo/error.h"

namespace kwo_engine {

enum class ResamplerKind : uint8_t { Fft, Sinc };

const char* resampler_kind_name(ResamplerKind kind);  // "fft", "sinc"

// A stereo resampler that converts one call's input block at a time.
class Resampler {
  public:
    virtual ~Resampler() = default;

    virtual ResamplerKind kind() const = 0;
    virtual size_t input_frames_max() const = 0;
    virtual size_t output_frames_max() const = 0;
    // Exactly this many frames must be given to the next process().
    virtual size_t input_frames_next() const = 0;
    // Output frame d + j shows the input at the time of output frame j.
    virtual size_t output_delay() const = 0;
    // Converts input_frames_next() frames of `in` into the start of `out`
    // (at least output_frames_max() frames); returns the frames written.
    virtual kwo::Result<size_t> process(std::span<const StereoFrame> in, std::span<StereoFrame> out) = 0;
};

// The resampler for a pair of rates: FFT when both are positive whole
// numbers, windowed sinc otherwise; fails when to / from is not finite and
// positive.
kwo::Result<std::unique_ptr<Resampler>> converter(double from, double to);

namespace resample_detail {

// A first-in first-out run of frames over one buffer that is compacted
// instead of wrapping, so that the oldest frames are always contiguous.
class FrameFifo {
  public:
    explicit FrameFifo(size_t capacity = 0) { buffer_.resize(capacity); }

    size_t size() const { return end_ - begin_; }
    size_t capacity() const { return buffer_.size(); }
    std::span<const StereoFrame> front(size_t n) const { return {buffer_.data() + begin_, n}; }
    // Appends, growing the buffer only when even a compacted one is too small.
    void append(std::span<const StereoFrame> frames);
    void drop_front(size_t n);

  private:
    std::vector<StereoFrame> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace resample_detail

// Engine output (44,100 Hz, taken from the audio port) to host-rate blocks.
class HostResampler {
  public:
    static kwo::Result<HostResampler> create(size_t max_block, double host_rate);

    // Fills all of `out`, pulling engine frames from the port in the
    // resampler's blocks; frames the port did not have count in `missing`.
    void render(AudioPort& port, std::span<StereoFrame> out);
    // The converter's delay in host frames, the same for its whole life.
    size_t delay_frames() const { return resampler_->output_delay(); }
    ResamplerKind kind() const { return resampler_->kind(); }
    const Resampler& resampler() const { return *resampler_; }

    uint64_t rendered = 0;  // host frames delivered
    uint64_t missing = 0;   // engine frames asked for that the port did not hold
    double host_rate = 0.0;
    // Drift state, kept by the block processing only.
    double peak_lead = 0.0;
    double last_expected = 0.0;
    double last_mark = 0.0;

  private:
    HostResampler(std::unique_ptr<Resampler> resampler, size_t max_block, double rate);

    std::unique_ptr<Resampler> resampler_;
    std::vector<StereoFrame> input_;
    std::vector<StereoFrame> output_;
    resample_detail::FrameFifo fifo_;  // converted frames the host has not taken yet
};

// Host input at the host's rate to 44,100 Hz frames in the port's input ring.
class InputResampler {
  public:
    static kwo::Result<InputResampler> create(size_t max_block, double host_rate);

    // Converts every complete block held and pushes the result into the
    // port; when more frames arrive than the queue has room for, the oldest
    // are dropped, and converted frames the ring cannot take are dropped.
    void push(AudioPort& port, std::span<const StereoFrame> frames);
    // The converter's delay in 44,100 Hz frames, the same for its whole life.
    size_t delay_frames() const { return resampler_->output_delay(); }
    ResamplerKind kind() const { return resampler_->kind(); }
    const Resampler& resampler() const { return *resampler_; }

    double host_rate = 0.0;

  private:
    InputResampler(std::unique_ptr<Resampler> resampler, size_t max_block, double rate);

    std::unique_ptr<Resampler> resampler_;
    std::vector<StereoFrame> output_;
    size_t fifo_limit_ = 0;
    resample_detail::FrameFifo fifo_;  // host frames not converted yet
};

namespace resample {
using kwo_engine::converter;
using kwo_engine::HostResampler;
using kwo_engine::InputResampler;
using kwo_engine::Resampler;
using kwo_engine::ResamplerKind;
}  // namespace resample

}  // namespace kwo_engine
