/*
 * Moves audio and MIDI between the host and the rings, and passes settings and counters through
 * the Shared record. pop_frames carries the gain, the held frame and the popped count from one
 * call to the next, so a fade can span several blocks. The accessors are single atomic loads and
 * stores on Shared, which must not be null.
 */
#include "engine/audio_port.h"

#include <algorithm>

#include "engine/shared.h"

namespace kwo_engine {

AudioPort::AudioPort(SpscConsumer<StereoFrame> output, SpscProducer<StereoFrame> input,
                     SpscProducer<TimedMidi> midi, std::shared_ptr<Shared> shared)
    : output_(std::move(output)),
      input_(std::move(input)),
      midi_(std::move(midi)),
      shared_(std::move(shared)) {}

size_t AudioPort::pop_frames(std::span<StereoFrame> out) {
    const size_t n = out.size();
    // Read once, so the split between ring frames and held frames stays fixed for this call;
    // frames arriving later wait for the next one.
    const size_t available = output_.available();
    const size_t m = std::min(n, available);
    float gain = gain_;
    if (m > 0) {
        // Straight into the caller's buffer, then scaled in place.
        output_.pop_bulk(out.first(m));
        // Kept before the gain is applied, since the fade-out multiplies by the gain itself.
        held_ = out[m - 1];
        // Once the gain is back at 1.0 the frames stand as they came.
        for (size_t i = 0; i < m && gain < 1.0f; ++i) {
            // The clamp ends the fade exactly: from 0, 220 steps reach about 0.998 and the 221st
            // stops at 1.0.
            gain = std::min(gain + FADE_STEP, 1.0f);
            out[i].left *= gain;
            out[i].right *= gain;
        }
    }
    if (m < n) {
        for (size_t i = m; i < n; ++i) {
            gain = std::max(gain - FADE_STEP, 0.0f);
            // With nothing popped this continues from the frame held by an earlier call; a new
            // port holds zeros and gives silence.
            out[i] = {held_.left * gain, held_.right * gain};
        }
        // One underrun per short call, whatever its size: 256 frames for a block of 512 add 1 here
        // and 256 to missing_frames.
        shared_->stats.underruns.fetch_add(1, std::memory_order_relaxed);
        shared_->stats.missing_frames.fetch_add(n - m, std::memory_order_relaxed);
    }
    gain_ = gain;
    popped_ += m;
    return m;
}

size_t AudioPort::push_input_frames(std::span<const StereoFrame> frames) { return input_.push_bulk(frames); }

bool AudioPort::send_midi(uint64_t time, std::span<const uint8_t> bytes) {
    // Refused before the ring is tried, so a bad length does not count in midi_dropped; it also
    // keeps the copy below within the three bytes of an entry.
    if (bytes.empty() || bytes.size() > 3) return false;
    TimedMidi entry;
    entry.time = time;
    entry.len = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), entry.bytes);
    if (!midi_.push(entry)) {
        shared_->stats.midi_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

uint64_t AudioPort::target_fill() const { return shared_->target_fill.load(std::memory_order_relaxed); }
uint64_t AudioPort::fill_setting() const { return shared_->fill_setting.load(std::memory_order_relaxed); }
void AudioPort::set_target_fill(uint64_t frames) {
    shared_->fill_setting.store(frames, std::memory_order_relaxed);
}
void AudioPort::set_external_clock(bool on) { shared_->external_clock.store(on, std::memory_order_relaxed); }
bool AudioPort::controllers_assigned() const {
    return shared_->controllers_assigned.load(std::memory_order_relaxed);
}
// The acquire load makes what a thread wrote before a release store of true visible to a caller
// that sees true.
bool AudioPort::is_ready() const { return shared_->ready.load(std::memory_order_acquire); }

// Splits each ring: the port gets the consumer of the output and the producers of input and MIDI,
// and the opposite ends go back to the caller.
PortWithEnds make_audio_port(size_t frames, std::shared_ptr<Shared> shared, size_t midi_entries) {
    auto out = make_spsc_ring<StereoFrame>(frames);
    auto in = make_spsc_ring<StereoFrame>(frames);
    auto midi = make_spsc_ring<TimedMidi>(midi_entries);
    return {AudioPort(std::move(out.consumer), std::move(in.producer), std::move(midi.producer),
                      std::move(shared)),
            std::move(out.producer), std::move(in.consumer), std::move(midi.consumer)};
}

}  // namespace kwo_engine
