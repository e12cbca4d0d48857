// The fixture of the tests that stream: one unit plugged and running, the
// tool's clients attached to its engine, the clock advanced a frame boundary
// at a time, and what the unit saw of both streams read back from the bus's
// records.
#pragma once

#include <gmock/gmock.h>

#include <map>
#include <optional>
#include <vector>

#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"
#include "windows/kernel/tests/kernel_test.h"

namespace tvkd_test {

using ClientKind = tvkd_sim::Session::ClientKind;

// The default unit's audio endpoints.
constexpr UCHAR kPlaybackEndpoint = 0x01;
constexpr UCHAR kCaptureEndpoint = 0x82;
constexpr ULONG kCaptureStride = 312;  // 6 x 52 frames at 44,100 Hz
constexpr LONG kFramesPerMs = 44;

// A capture completion and the playback transfer that answered it (none in
// start-up or when the cycle stopped).
struct Cycle {
    winsim::TransferRecord capture;
    std::optional<winsim::TransferRecord> answer;
};

// The frames the engine counts for a capture record, by the cycle's rule: a
// packet's received bytes within its room, in whole frames; below half a
// millisecond's frames, a millisecond of silence.
LONG counted_frames(const winsim::TransferRecord& capture);
// The frames a playback record carries.
LONG carried_frames(const winsim::TransferRecord& playback);

// A 16-bit stereo buffer of frames with the same pair of samples.
std::vector<uint8_t> constant_frames(size_t frames, int16_t left, int16_t right);
// 6-byte capture frames of one pair of 24-bit samples, for the unit.
std::vector<uint8_t> capture_frames(size_t frames, int32_t left, int32_t right);

class StreamTest : public KernelTest {
  public:
    // Plugs unit 1 (the options as given, then prepare on the unit before the
    // driver streams) and keeps its device.
    void plug_unit(winsim::UsbUnitOptions options = {});
    // BufSize, applied while no stream runs.
    void set_buf_size(LONG bufSize);

    // The tool's clients: 1 when the attachment started or joined the streams.
    LONG attach(ClientKind kind, std::vector<uint8_t> bytes, USHORT bits = 16, USHORT channels = 2,
                bool loop = true);
    LONG attach_rec(size_t frames, USHORT bits = 24);
    void detach(ClientKind kind);

    // The clock, a frame boundary at a time with the driver's threads settled;
    // the tool's event lines of it are dropped.
    void clock(int64_t ms) {
        kernel().advance_settled(ms * winsim::kMillisecond);
        session_->take_events();
    }

    StreamingEngine* engine() { return &device_->Engine; }
    winsim::UsbUnit& unit() { return *unit_; }
    LONG stream_error() { return TvkdReadUnlocked(&engine()->StreamError); }
    LONG startup_state() {
        SpinLockGuard lock(&engine()->DataLock);
        return engine()->StartupState;
    }

    // Every capture completion in order (refusals included, as the bus counts
    // them) with its answer.
    std::vector<Cycle> cycles();
    // The unit's playback transfers in order of submission.
    std::vector<winsim::TransferRecord> playbacks();

    DeviceContext* device_ = nullptr;
    std::optional<winsim::UsbUnit> unit_;
};

}  // namespace tvkd_test
