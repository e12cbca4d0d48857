// How the simulated unit streams, shared by the Linux bus (windows/sim/usb)
// and the test bus that plays the unit to the driver under wine, so that the
// two cannot drift apart: the capture sample clock and its 44/45-frame
// packets, the capture signal, the 24-bit sample packing and when an ASAP
// isochronous transfer starts (unit_status.h has the statuses).
//
// Plain C++ with fixed-width types and no header of its own, so that the
// freestanding kernel image and the test programs include it as the Linux
// tests do.
#pragma once

#include <stdint.h>

namespace unit_model {

// Bytes of one frame of the unit's audio format: two channels of 24 bits.
constexpr uint32_t kFrameBytes = 6;
// The capture sample clock's rate unless set: 44,100 Hz, in millihertz.
constexpr uint64_t kDefaultCaptureRate = 44100000;
// With nothing scheduled on a pipe, an ASAP transfer starts this many frames
// after the current one unless set.
constexpr uint32_t kDefaultStartLatency = 2;
constexpr uint64_t kMicro = 1000000;

// The capture sample clock: the sample position at the start of each frame,
// at a rate in millihertz, carried on from an anchor frame so that a new rate
// applies from the frame it is set in.
struct CaptureClock {
    uint64_t rate = kDefaultCaptureRate;
    uint64_t anchor_frame = 0;
    uint64_t anchor_sample = 0;
    uint64_t anchor_fraction = 0;  // millionths of a sample

    uint64_t at(uint64_t frame) const {
        uint64_t n = frame > anchor_frame ? frame - anchor_frame : 0;
        return anchor_sample + (n * rate + anchor_fraction) / kMicro;
    }
    // The clock carries on from the frame under settings changed after this.
    void reanchor(uint64_t frame) {
        uint64_t n = frame > anchor_frame ? frame - anchor_frame : 0;
        uint64_t micro = n * rate + anchor_fraction;
        anchor_sample += micro / kMicro;
        anchor_fraction = micro % kMicro;
        anchor_frame = frame;
    }
    // The frames the capture packet of a frame carries (44 or 45 at 44.1 kHz).
    uint64_t frames_in(uint64_t frame) const {
        uint64_t first = at(frame), next = at(frame + 1);
        return next > first ? next - first : 0;
    }
};

// The capture signal: a rising sawtooth per channel, of different steps and
// offsets, so that a swapped channel, a lost or repeated frame or a wrong
// byte order shows. The channel's (0 or 1) signed 24-bit sample at the sample
// clock's index.
inline int32_t CaptureSample(int channel, uint64_t index) {
    uint32_t value =
        channel == 0 ? static_cast<uint32_t>(index * 0x2B7) : static_cast<uint32_t>(0x3C0000 + index * 0x5A3);
    return static_cast<int32_t>(value << 8) >> 8;
}

// A signed 24-bit sample, little-endian, as a frame carries it.
inline void PutSample(uint8_t* at, int32_t sample) {
    auto value = static_cast<uint32_t>(sample);
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
}
inline int32_t GetSample(const uint8_t* at) {
    uint32_t value = at[0] | (at[1] << 8) | (static_cast<uint32_t>(at[2]) << 16);
    return static_cast<int32_t>(value << 8) >> 8;
}

// The frame of the capture signal at the clock's index.
inline void CaptureFrame(uint64_t index, uint8_t (&frame)[kFrameBytes]) {
    PutSample(frame, CaptureSample(0, index));
    PutSample(frame + 3, CaptureSample(1, index));
}

// The start frame of an ASAP isochronous transfer submitted in frame now: on
// from the end of what the pipe has scheduled, when that has not passed yet,
// else the latency after now.
inline uint64_t AsapStart(uint64_t now, bool busy, uint64_t scheduled_end, uint64_t latency) {
    return busy && scheduled_end >= now ? scheduled_end : now + latency;
}

}  // namespace unit_model
