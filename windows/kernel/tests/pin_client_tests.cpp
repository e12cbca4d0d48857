// The port-class pin clients on a unit's engine: attaching puts their taps on
// the engine's channels 0 and 1 of their direction, and the transfer cycle
// then plays a playback pin's buffer to the unit and records the unit's
// capture into a recording pin's buffer, each in its own sample width.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "windows/kernel/tests/kernel_test.h"
#include "windows/sim/usb/bus.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;

class PinClientTest : public KernelTest {
  protected:
    static WaveFormatBlock Stereo(int bits) {
        USHORT blockAlign = static_cast<USHORT>(bits / 4);
        return {
            kWaveFormatPcm, 2, 44100, 44100u * blockAlign, blockAlign, static_cast<USHORT>(bits), 18, 0, 0};
    }

    // Every frame the unit played, in frame order.
    static std::vector<std::pair<int32_t, int32_t>> PlayedFrames(const winsim::UsbUnit& unit) {
        std::vector<winsim::PlayedPacket> packets = unit.played();
        std::stable_sort(packets.begin(), packets.end(),
                         [](const auto& a, const auto& b) { return a.frame < b.frame; });
        std::vector<std::pair<int32_t, int32_t>> frames;
        for (const winsim::PlayedPacket& packet : packets) {
            for (ULONG k = 0; k < packet.frames(); ++k)
                frames.emplace_back(packet.sample(k, 0), packet.sample(k, 1));
        }
        return frames;
    }
};

TEST_F(PinClientTest, AttachingPutsThePinsTapsOnTheirChannels) {
    DeviceContext* device = plug_running(1);
    ASSERT_NE(device, nullptr);
    StreamingEngine& engine = device->Engine;
    PortClassPinClient& play = engine.PlaybackPin;
    PortClassPinClient& record = engine.RecordingPin;
    std::vector<UCHAR> playBuffer(17640), recordBuffer(17640);
    play.SetBuffer(playBuffer.data(), static_cast<ULONG>(playBuffer.size()));
    record.SetBuffer(recordBuffer.data(), static_cast<ULONG>(recordBuffer.size()));

    EXPECT_EQ(play.Attach(), 1);
    EXPECT_EQ(play.Attach(), 0);  // attached already
    EXPECT_EQ(record.Attach(), 1);
    EXPECT_EQ(engine.OutputTaps[0], &play.Taps[0]);
    EXPECT_EQ(engine.OutputTaps[1], &play.Taps[1]);
    EXPECT_EQ(engine.InputTaps[0], &record.Taps[0]);
    EXPECT_EQ(engine.InputTaps[1], &record.Taps[1]);
    for (int channel = 0; channel < 2; ++channel) {
        EXPECT_EQ(engine.OutputTaps[channel]->Next, nullptr);
        EXPECT_EQ(engine.InputTaps[channel]->Next, nullptr);
    }
    EXPECT_EQ(TvkdReadUnlocked(&engine.Running), 1);

    play.Detach();
    EXPECT_EQ(play.Attachment.Attached, 0);
    EXPECT_EQ(engine.OutputTaps[0], nullptr);
    EXPECT_EQ(engine.OutputTaps[1], nullptr);
    EXPECT_EQ(TvkdReadUnlocked(&engine.Running), 1);  // the recording pin still streams
    record.Detach();
    EXPECT_EQ(engine.InputTaps[0], nullptr);
    EXPECT_EQ(TvkdReadUnlocked(&engine.Running), 0);
}

// A 16-bit playback pin over 400 frames of a ramp: once the start-up's silence
// has passed, the unit plays the ramp in 24-bit units, wrapping round the
// buffer, without a frame lost or repeated.
TEST_F(PinClientTest, PlaybackPinIsPlayedOnTheUnit) {
    DeviceContext* device = plug_running(1);
    ASSERT_NE(device, nullptr);
    PortClassPinClient& pin = device->Engine.PlaybackPin;
    constexpr int kFrames = 400;
    std::vector<UCHAR> buffer(kFrames * 4);
    for (int k = 0; k < kFrames; ++k) {
        int16_t left = static_cast<int16_t>(k + 1), right = static_cast<int16_t>(-(k + 1) * 16);
        std::memcpy(&buffer[k * 4], &left, 2);
        std::memcpy(&buffer[k * 4 + 2], &right, 2);
    }
    WaveFormatBlock format = Stereo(16);
    ASSERT_EQ(pin.SetFormat(&format), 1);
    pin.SetBuffer(buffer.data(), static_cast<ULONG>(buffer.size()));
    pin.ResetPositions();
    pin.SetRunning(1);
    ASSERT_EQ(pin.Attach(), 1);
    kernel().advance_settled(40 * winsim::kMillisecond);
    pin.Detach();

    std::vector<std::pair<int32_t, int32_t>> played = PlayedFrames(*session_->unit(1));
    auto first = std::find_if(played.begin(), played.end(), [](const auto& f) { return f.first != 0; });
    ASSERT_NE(first, played.end());
    size_t count = 0;
    for (auto it = first; it != played.end() && it->first != 0; ++it, ++count) {
        int k = static_cast<int>(count % kFrames);
        ASSERT_EQ(it->first, (k + 1) * 256) << "frame " << count;
        ASSERT_EQ(it->second, -(k + 1) * 16 * 256) << "frame " << count;
    }
    // Everything after the silence was the pin's, well past one wrap.
    EXPECT_EQ(first + static_cast<ptrdiff_t>(count), played.end());
    EXPECT_GT(count, static_cast<size_t>(kFrames));
}

// A 24-bit recording pin: what it holds is one unbroken run of the unit's
// capture stream, from where recording began.
TEST_F(PinClientTest, RecordingPinRecordsTheUnitsCapture) {
    DeviceContext* device = plug_running(1);
    ASSERT_NE(device, nullptr);
    constexpr int kStream = 5000;
    std::vector<uint8_t> stream(kStream * 6);
    auto sample = [](int k, int c) { return c == 0 ? (k + 1) * 0x100 + 0x12 : -(k + 1) * 0x100 - 0x34; };
    for (int k = 0; k < kStream; ++k) {
        for (int c = 0; c < 2; ++c) {
            auto v = static_cast<uint32_t>(sample(k, c));
            for (int b = 0; b < 3; ++b) stream[k * 6 + c * 3 + b] = static_cast<uint8_t>(v >> (8 * b));
        }
    }
    session_->unit(1)->set_capture_data(stream);

    PortClassPinClient& pin = device->Engine.RecordingPin;
    constexpr int kFrames = 1000;
    std::vector<UCHAR> buffer(kFrames * 6, 0xEE);
    WaveFormatBlock format = Stereo(24);
    ASSERT_EQ(pin.SetFormat(&format), 1);
    pin.SetBuffer(buffer.data(), static_cast<ULONG>(buffer.size()));
    pin.ResetPositions();
    pin.SetRunning(1);
    ASSERT_EQ(pin.Attach(), 1);
    kernel().advance_settled(15 * winsim::kMillisecond);
    pin.Detach();

    auto recorded = [&](int frame, int c) {
        const UCHAR* p = &buffer[frame * 6 + c * 3];
        uint32_t v = p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16;
        return static_cast<int32_t>(v ^ 0x800000u) - 0x800000;
    };
    ASSERT_NE(recorded(0, 0), static_cast<int32_t>(0xEEEEEE ^ 0x800000u) - 0x800000)
        << "nothing was recorded";
    int start = (recorded(0, 0) - 0x12) / 0x100 - 1;  // the stream frame recorded first
    ASSERT_GE(start, 0);
    int frames = static_cast<int>(pin.Offset / 6);
    ASSERT_GT(frames, 44 * 5);
    for (int k = 0; k < frames; ++k) {
        ASSERT_EQ(recorded(k, 0), sample((start + k) % kStream, 0)) << "frame " << k;
        ASSERT_EQ(recorded(k, 1), sample((start + k) % kStream, 1)) << "frame " << k;
    }
    EXPECT_EQ(buffer[frames * 6], 0xEE);
}

}  // namespace
}  // namespace tvkd_test
