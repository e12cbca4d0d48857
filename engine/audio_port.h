#pragma once
// The host audio thread's end of a running engine: it takes the instrument's
// output frames, gives the host's input frames and queues time-stamped MIDI
// through three single-producer single-consumer rings whose other ends the
// engine worker holds. Nothing here allocates, locks or blocks.
//
// After a shortfall the last frame taken is held and faded out over 220.5
// frames (5 ms); frames that arrive again fade back in at the same rate.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/ring.h"

namespace kwo_engine {

struct Shared;

// One stereo frame at 44,100 Hz, left then right.
struct StereoFrame {
    float left = 0.0f;
    float right = 0.0f;
    bool operator==(const StereoFrame&) const = default;
};

// One entry of the timed-MIDI ring.
struct TimedMidi {
    uint64_t time = 0;      // 44,100 Hz frames on the port's popped count
    uint8_t len = 0;        // 1 to 3
    uint8_t bytes[3] = {};  // bytes beyond len are 0
    bool operator==(const TimedMidi&) const = default;
};

inline constexpr size_t TIMED_MIDI_CAPACITY = 8'192;
// Gain change per frame of a fade: a full fade takes 220.5 frames.
inline constexpr float FADE_STEP = static_cast<float>(1.0 / 220.5);

class AudioPort {
  public:
    // Over rings whose other ends the caller keeps (the worker's side).
    AudioPort(SpscConsumer<StereoFrame> output, SpscProducer<StereoFrame> input, SpscProducer<TimedMidi> midi,
              std::shared_ptr<Shared> shared);
    AudioPort(AudioPort&&) noexcept = default;
    AudioPort& operator=(AudioPort&&) noexcept = default;

    // Fills all of `out`: frames from the output ring, then, for a shortfall,
    // the held frame fading out (counted in underruns and missing_frames).
    // Returns the number of frames taken from the ring.
    size_t pop_frames(std::span<StereoFrame> out);
    // Pushes frames in order until the input ring is full; the rest are dropped.
    size_t push_input_frames(std::span<const StereoFrame> frames);
    // Queues one message of 1 to 3 bytes; false for other lengths or a full
    // ring (which counts in midi_dropped).
    bool send_midi(uint64_t time, std::span<const uint8_t> bytes);

    uint64_t target_fill() const;
    uint64_t fill_setting() const;
    void set_target_fill(uint64_t frames);
    void set_external_clock(bool on);
    bool controllers_assigned() const;
    bool is_ready() const;

    // Frames taken from the output ring so far.
    uint64_t popped() const { return popped_; }
    float gain() const { return gain_; }
    const std::shared_ptr<Shared>& shared() const { return shared_; }

  private:
    SpscConsumer<StereoFrame> output_;
    SpscProducer<StereoFrame> input_;
    SpscProducer<TimedMidi> midi_;
    std::shared_ptr<Shared> shared_;
    uint64_t popped_ = 0;
    StereoFrame held_{};
    float gain_ = 1.0f;
};

// A port together with the worker's ends of its rings, for code that plays
// the worker itself (tools and tests).
struct PortWithEnds {
    AudioPort port;
    SpscProducer<StereoFrame> output;  // fills what pop_frames takes
    SpscConsumer<StereoFrame> input;   // receives push_input_frames
    SpscConsumer<TimedMidi> midi;      // receives send_midi
};

// Output and input rings of `frames` each, a timed-MIDI ring of `midi_entries`.
PortWithEnds make_audio_port(size_t frames, std::shared_ptr<Shared> shared,
                             size_t midi_entries = TIMED_MIDI_CAPACITY);

namespace audio_port {
using kwo_engine::AudioPort;
using kwo_engine::StereoFrame;
using kwo_engine::TimedMidi;
}  // namespace audio_port

}  // namespace kwo_engine
