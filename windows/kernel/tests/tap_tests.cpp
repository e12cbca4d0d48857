// The client taps and the sample codec: what a client's samples become in the
// engine and back, how the port-class pin taps and the DirectSound taps walk
// their buffers, and the engine's per-channel lists. The taps run as the
// transfer cycle runs them: at DISPATCH_LEVEL under the engine's data lock.
#include <gmock/gmock.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "windows/kernel/client_stream.h"
#include "windows/kernel/direct_sound_client.h"
#include "windows/kernel/port_class_pin.h"
#include "windows/kernel/sample_codec.h"
#include "windows/kernel/spin_lock.h"
#include "windows/sim/nt/low_memory.h"
#include "windows/sim/nt/testing.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr LONG kPoison = 0x5A5A5A5A;
constexpr uint8_t kGuard = 0xEE;

// A PCM format of the given width and channel count.
WaveFormatBlock Format(int bits, int channels) {
    USHORT blockAlign = static_cast<USHORT>(bits / 8 * channels);
    return {kWaveFormatPcm,
            static_cast<USHORT>(channels),
            44100,
            44100u * blockAlign,
            blockAlign,
            static_cast<USHORT>(bits),
            18,
            0,
            0};
}

// What a device sample becomes when it goes to a client of the width and comes
// back: the width's lower bits dropped (rounded towards minus infinity).
LONG Truncated(LONG value, int bits) {
    int64_t unit = bits == 8 ? 65536 : bits == 16 ? 256 : 1;
    int64_t v = value;
    int64_t floor = v >= 0 ? v / unit : -((-v + unit - 1) / unit);
    return static_cast<LONG>(floor * unit);
}

// Device frames (6 bytes: channel 0, then channel 1, each 3 bytes LE).
std::vector<UCHAR> DeviceFrames(const std::vector<LONG>& left, const std::vector<LONG>& right) {
    std::vector<UCHAR> bytes(left.size() * 6);
    for (size_t k = 0; k < left.size(); ++k) {
        for (int c = 0; c < 2; ++c) {
            auto value = static_cast<uint32_t>(c == 0 ? left[k] : right[k]);
            for (int b = 0; b < 3; ++b) bytes[k * 6 + c * 3 + b] = static_cast<UCHAR>(value >> (8 * b));
        }
    }
    return bytes;
}

class TapTest : public winsim::KernelTest {
  protected:
    void SetUp() override { KeInitializeSpinLock(&lock_); }

    // Runs f as the transfer cycle runs the taps.
    template <class F>
    void InCycle(F f) {
        SpinLockGuard lock(&lock_);
        f();
    }

    KSPIN_LOCK lock_ = 0;
};

// ---- The codec ----------------------------------------------------------------

struct DecodeCase {
    int width;
    std::vector<UCHAR> client;
    LONG engine;
};

// clang-format off
const DecodeCase kDecodeCases[] = {
    {1, {0x80}, 0},
    {1, {0xFF}, 0x7F0000},
    {1, {0x00}, -0x800000},
    {1, {0x7F}, -0x10000},
    {2, {0x00, 0x80}, -0x800000},
    {2, {0xFF, 0x7F}, 0x7FFF00},
    {2, {0xFF, 0xFF}, -0x100},
    {2, {0x01, 0x00}, 0x100},
    {3, {0x00, 0x00, 0x80}, -0x800000},
    {3, {0xFF, 0xFF, 0x7F}, 0x7FFFFF},
    {3, {0xFF, 0xFF, 0xFF}, -1},
    {3, {0x56, 0x34, 0x12}, 0x123456},
    {4, {0xFF, 0xFF, 0xFF, 0x7F}, 0x7FFFFF},
    {4, {0x00, 0x00, 0x00, 0x80}, -0x800000},
    {4, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
    {4, {0xFF, 0x00, 0x00, 0x00}, 0},
    {4, {0x00, 0x01, 0x00, 0x00}, 1},
};
// clang-format on

TEST_F(TapTest, ClientSamplesDecodeToEngineValues) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + ", expecting " + std::to_string(c.engine));
        const SampleCodec* codec = CodecForWidth(c.width);
        ASSERT_NE(codec, nullptr);
        // Two samples a frame apart (step 2 x width), the second the same.
        std::vector<UCHAR> source(c.client);
        source.resize(2 * c.width, kGuard);
        source.insert(source.end(), c.client.begin(), c.client.end());
        LONG out[2] = {kPoison, kPoison};
        codec->Decode(out, source.data(), 2, 2 * c.width);
        EXPECT_THAT(out, ElementsAre(c.engine, c.engine));
        LONG sum[2] = {1000, -1000};
        codec->DecodeAdd(sum, source.data(), 2, 2 * c.width);
        EXPECT_THAT(sum, ElementsAre(1000 + c.engine, c.engine - 1000));
    }
}

struct EncodeCase {
    int width;
    LONG device;
    std::vector<UCHAR> client;
};

// clang-format off
const EncodeCase kEncodeCases[] = {
    {1, 0x7F0000, {0xFF}},
    {1, 0x7FFFFF, {0xFF}},
    {1, -0x800000, {0x00}},
    {1, 0, {0x80}},
    {1, -1, {0x7F}},
    {2, -0x800000, {0x00, 0x80}},
    {2, 0x7FFFFF, {0xFF, 0x7F}},
    {2, -1, {0xFF, 0xFF}},
    {3, -2, {0xFE, 0xFF, 0xFF}},
    {3, 0x123456, {0x56, 0x34, 0x12}},
    {4, 0x123456, {0x00, 0x56, 0x34, 0x12}},
    {4, -1, {0x00, 0xFF, 0xFF, 0xFF}},
    {4, 0x7FFFFF, {0x00, 0xFF, 0xFF, 0x7F}},
};
// clang-format on

TEST_F(TapTest, DeviceSamplesEncodeToClientSamples) {
    for (const EncodeCase& c : kEncodeCases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + ", device sample " + std::to_string(c.device));
        const SampleCodec* codec = CodecForWidth(c.width);
        ASSERT_NE(codec, nullptr);
        // Two device frames, channel 0 of each; client samples a frame apart.
        std::vector<UCHAR> device = DeviceFrames({c.device, c.device}, {0x111111, 0x222222});
        std::vector<UCHAR> out(4 * c.width, kGuard);
        codec->Encode(out.data(), 2 * c.width, device.data(), 2, 6);
        std::vector<UCHAR> expected(c.client);
        expected.resize(2 * c.width, kGuard);
        expected.insert(expected.end(), c.client.begin(), c.client.end());
        expected.resize(4 * c.width, kGuard);
        EXPECT_THAT(out, ElementsAreArray(expected));
    }
}

TEST_F(TapTest, OnlyWidthsOneToFourHaveACodec) {
    EXPECT_EQ(CodecForWidth(0), nullptr);
    EXPECT_EQ(CodecForWidth(5), nullptr);
    EXPECT_EQ(CodecForWidth(-1), nullptr);
    for (LONG width = 1; width <= 4; ++width) EXPECT_EQ(CodecForWidth(width)->Width, width);
    EXPECT_EQ(SampleWidthOf(4, 0), 0);
    EXPECT_EQ(SampleWidthOf(6, 2), 3);
    EXPECT_EQ(SampleWidthOf(3, 1), 3);
}

// ---- The port-class pin taps ----------------------------------------------------

// A pin client over a buffer of whole frames followed by guard bytes.
struct TestPin {
    TestPin(PKSPIN_LOCK lock, bool capture, int bits, int channels, size_t frames)
        : client(new PortClassPinClient()) {
        client->Initialize(nullptr, lock, capture);
        WaveFormatBlock format = Format(bits, channels);
        EXPECT_EQ(client->SetFormat(&format), 1);
        bytes = frames * format.BlockAlign;
        buffer.assign(bytes + 16, kGuard);
        client->SetBuffer(buffer.data(), static_cast<ULONG>(bytes));
        client->ResetPositions();
        client->SetRunning(1);
    }
    RingTap* tap(int channel) { return &client->Taps[channel]; }
    bool guard_intact() const {
        for (size_t i = bytes; i < buffer.size(); ++i)
            if (buffer[i] != kGuard) return false;
        return true;
    }

    std::unique_ptr<PortClassPinClient> client;
    std::vector<UCHAR> buffer;
    size_t bytes = 0;
};

// One cycle of a capture pin as the engine runs it: cycle start on both taps,
// each packet to channel 0's tap then channel 1's, advance on both.
void CaptureCycle(TestPin& pin, const std::vector<std::vector<UCHAR>>& packets) {
    pin.tap(0)->CycleStart();
    pin.tap(1)->CycleStart();
    for (const std::vector<UCHAR>& packet : packets) {
        LONG frames = static_cast<LONG>(packet.size() / 6);
        pin.tap(0)->Write(packet.data(), frames, 6);
        pin.tap(1)->Write(packet.data() + 3, frames, 6);
    }
    LONG total = 0;
    for (const auto& packet : packets) total += static_cast<LONG>(packet.size() / 6);
    pin.tap(0)->Advance(total);
    pin.tap(1)->Advance(total);
}

// One cycle of a render pin: both channels read, both taps advance.
std::vector<std::vector<LONG>> RenderCycle(TestPin& pin, LONG frames) {
    std::vector<std::vector<LONG>> out(2, std::vector<LONG>(frames, kPoison));
    pin.tap(0)->CycleStart();
    pin.tap(1)->CycleStart();
    for (int c = 0; c < 2; ++c) EXPECT_EQ(pin.tap(c)->Read(out[c].data(), frames), 1);
    pin.tap(0)->Advance(frames);
    pin.tap(1)->Advance(frames);
    return out;
}

// Every width, both signs and full scale: written by a capture pin, read back
// by a render pin over the same buffer.
TEST_F(TapTest, EveryWidthWrittenAndReadBack) {
    const std::vector<LONG> left = {0x7FFFFF, -0x800000, 0x123456, -0x123456, 0, -1, 1, 0x00FF80};
    const std::vector<LONG> right = {-0x800000, 0x7FFFFF, -0x654321, 0x654321, -1, 0, 0x7F0000, -0x10001};
    for (int bits : {8, 16, 24, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        TestPin capture(&lock_, true, bits, 2, left.size());
        InCycle([&] { CaptureCycle(capture, {DeviceFrames(left, right)}); });
        EXPECT_TRUE(capture.guard_intact());

        TestPin render(&lock_, false, bits, 2, left.size());
        std::memcpy(render.buffer.data(), capture.buffer.data(), capture.bytes);
        std::vector<std::vector<LONG>> out;
        InCycle([&] { out = RenderCycle(render, static_cast<LONG>(left.size())); });
        for (size_t k = 0; k < left.size(); ++k) {
            EXPECT_EQ(out[0][k], Truncated(left[k], bits)) << "frame " << k;
            EXPECT_EQ(out[1][k], Truncated(right[k], bits)) << "frame " << k;
        }
    }
}

// A cycle that crosses the buffer's end: 10 frames, the second cycle starting
// at frame 7 and taking 5, so channel 1 (one sample into each frame) wraps from
// its last sample to its first.
TEST_F(TapTest, PinTapsWrapAtTheBufferEnd) {
    for (int bits : {8, 16, 24, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const int width = bits / 8;

        // Render: the client's frame k holds k + 1 on channel 0 and -(k + 1) on channel 1.
        TestPin render(&lock_, false, bits, 2, 10);
        for (int k = 0; k < 10; ++k) {
            for (int c = 0; c < 2; ++c) {
                LONG value = (c == 0 ? k + 1 : -(k + 1)) * (bits == 8 ? 65536 : bits == 16 ? 256 : 1);
                std::vector<UCHAR> encoded(width);
                CodecForWidth(width)->Encode(encoded.data(), width, DeviceFrames({value}, {0}).data(), 1, 6);
                std::memcpy(&render.buffer[(k * 2 + c) * width], encoded.data(), width);
            }
        }
        std::vector<std::vector<LONG>> out;
        InCycle([&] {
            RenderCycle(render, 7);
            out = RenderCycle(render, 5);
        });
        LONG unit = bits == 8 ? 65536 : bits == 16 ? 256 : 1;
        EXPECT_THAT(out[1], ElementsAre(-8 * unit, -9 * unit, -10 * unit, -1 * unit, -2 * unit));
        EXPECT_THAT(out[0], ElementsAre(8 * unit, 9 * unit, 10 * unit, 1 * unit, 2 * unit));
        EXPECT_EQ(render.client->Offset, 2u * 2 * width);

        // Capture: the same frames written; what lies beyond the buffer stays.
        TestPin capture(&lock_, true, bits, 2, 10);
        std::vector<LONG> left, right;
        for (int k = 0; k < 12; ++k) {
            left.push_back((k + 1) * unit);
            right.push_back(-(k + 1) * unit);
        }
        InCycle([&] {
            CaptureCycle(capture, {DeviceFrames({left.begin(), left.begin() + 7},
                                                {right.begin(), right.begin() + 7})});
            CaptureCycle(capture,
                         {DeviceFrames({left.begin() + 7, left.end()}, {right.begin() + 7, right.end()})});
        });
        EXPECT_TRUE(capture.guard_intact());
        EXPECT_EQ(capture.client->Offset, 2u * 2 * width);
        std::memcpy(render.buffer.data(), capture.buffer.data(), capture.bytes);
        render.client->ResetPositions();
        InCycle([&] { out = RenderCycle(render, 10); });
        // Frames 0 and 1 were overwritten by the 11th and 12th frames captured.
        EXPECT_THAT(out[0], ElementsAre(11 * unit, 12 * unit, 3 * unit, 4 * unit, 5 * unit, 6 * unit,
                                        7 * unit, 8 * unit, 9 * unit, 10 * unit));
        EXPECT_THAT(out[1], ElementsAre(-11 * unit, -12 * unit, -3 * unit, -4 * unit, -5 * unit, -6 * unit,
                                        -7 * unit, -8 * unit, -9 * unit, -10 * unit));
    }
}

// Start-skip 3: the first three packets after the reset are neither recorded
// nor counted; the fourth is the first frame of the buffer.
TEST_F(TapTest, CapturePinWithStartSkipThreeWritesFromTheFourthPacket) {
    TestPin pin(&lock_, true, 16, 2, 16);
    pin.client->ResetPositions(3);
    std::vector<std::vector<UCHAR>> packets;
    for (int p = 0; p < 5; ++p) {
        LONG a = (p + 1) * 0x10000, b = (p + 1) * 0x100;
        packets.push_back(DeviceFrames({a, a + 0x100}, {-b, -b - 0x100}));
    }
    std::vector<LONG> counted;
    InCycle([&] {
        pin.tap(0)->CycleStart();
        pin.tap(1)->CycleStart();
        for (const auto& packet : packets) {
            pin.tap(0)->Write(packet.data(), 2, 6);
            pin.tap(1)->Write(packet.data() + 3, 2, 6);
            counted.push_back(pin.client->FramesThisCycle);
        }
        pin.tap(0)->Advance(10);
        pin.tap(1)->Advance(10);
    });
    EXPECT_THAT(counted, ElementsAre(0, 0, 0, 2, 4));
    EXPECT_EQ(pin.client->StartSkip, 0);
    EXPECT_EQ(pin.client->Offset, 4u * 4);  // four frames of four bytes
    // Frames 0..3 hold packets 4 and 5 (16-bit: the upper two bytes); the rest is untouched.
    const std::vector<UCHAR> expected = {0x00, 0x04, 0xFC, 0xFF, 0x01, 0x04, 0xFB, 0xFF,
                                         0x00, 0x05, 0xFB, 0xFF, 0x01, 0x05, 0xFA, 0xFF};
    EXPECT_THAT(std::vector<UCHAR>(pin.buffer.begin(), pin.buffer.begin() + 16), ElementsAreArray(expected));
    for (size_t i = 16; i < pin.buffer.size(); ++i) ASSERT_EQ(pin.buffer[i], kGuard) << "byte " << i;
}

// The pin's notification runs once in every cycle of a running pin, although
// the engine advances both of its taps; never for a pin that does not run.
TEST_F(TapTest, RunningPinNotifiesOncePerCycle) {
    struct Case {
        bool capture;
        bool running;
        int expected;
    };
    for (Case c : {Case{false, true, 3}, Case{true, true, 3}, Case{false, false, 0}, Case{true, false, 0}}) {
        SCOPED_TRACE(std::string(c.capture ? "capture" : "render") + (c.running ? ", running" : ", stopped"));
        TestPin pin(&lock_, c.capture, 16, 2, 100);
        pin.client->SetRunning(c.running);
        int notified = 0;
        pin.client->NotifyContext = &notified;
        pin.client->Notify = [](PVOID context) { ++*static_cast<int*>(context); };
        std::vector<UCHAR> packet = DeviceFrames({1, 2, 3}, {4, 5, 6});
        InCycle([&] {
            for (int cycle = 0; cycle < 3; ++cycle) {
                for (RingTap* tap : {pin.tap(0), pin.tap(1)}) tap->CycleStart();
                if (c.capture) {
                    pin.tap(0)->Write(packet.data(), 3, 6);
                    pin.tap(1)->Write(packet.data() + 3, 3, 6);
                }
                for (RingTap* tap : {pin.tap(0), pin.tap(1)}) tap->Advance(3);
            }
        });
        EXPECT_EQ(notified, c.expected);
        EXPECT_EQ(pin.client->Offset, c.running ? 3u * 3 * 4 : 0u);
    }
}

// A render pin that does not run gives nothing, so the engine can let the next
// client's tap read; the accumulator stays as it was.
TEST_F(TapTest, StoppedRenderPinGivesNothing) {
    TestPin pin(&lock_, false, 16, 2, 10);
    std::fill(pin.buffer.begin(), pin.buffer.begin() + pin.bytes, 0x11);
    pin.client->SetRunning(0);
    std::vector<LONG> out(4, kPoison);
    InCycle([&] {
        pin.tap(0)->CycleStart();
        EXPECT_EQ(pin.tap(0)->Read(out.data(), 4), 0);
        pin.tap(0)->Add(out.data(), 4);
    });
    EXPECT_THAT(out, ElementsAre(kPoison, kPoison, kPoison, kPoison));
}

// A mono pin: its one channel plays on both taps, and is recorded by the first
// tap alone; nothing beyond the buffer is read or written.
TEST_F(TapTest, MonoPinUsesItsOneChannelOnBothTaps) {
    TestPin render(&lock_, false, 16, 1, 4);
    const UCHAR samples[] = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00};
    std::memcpy(render.buffer.data(), samples, sizeof samples);
    std::vector<std::vector<LONG>> out;
    InCycle([&] { out = RenderCycle(render, 6); });
    EXPECT_THAT(out[0], ElementsAre(0x100, 0x200, 0x300, 0x400, 0x100, 0x200));
    EXPECT_EQ(out[1], out[0]);

    TestPin capture(&lock_, true, 16, 1, 4);
    InCycle([&] { CaptureCycle(capture, {DeviceFrames({0x100, 0x200, 0x300, 0x400}, {-1, -1, -1, -1})}); });
    EXPECT_THAT(std::vector<UCHAR>(capture.buffer.begin(), capture.buffer.begin() + 8),
                ElementsAreArray(samples));
    EXPECT_TRUE(capture.guard_intact());
}

TEST_F(TapTest, PinFormatChangesOnlyWhileStopped) {
    TestPin pin(&lock_, false, 16, 2, 10);
    WaveFormatBlock wide = Format(32, 2);
    EXPECT_EQ(pin.client->SetFormat(&wide), 0);
    EXPECT_EQ(pin.client->Format.BlockAlign, 4);
    pin.client->SetRunning(0);
    EXPECT_EQ(pin.client->SetFormat(&wide), 1);
    EXPECT_EQ(pin.client->Format.BlockAlign, 8);
    EXPECT_EQ(pin.client->Codec, CodecForWidth(4));
    // The taps follow: channel 1 starts 4 bytes in, over the 5 whole frames of 40 bytes.
    EXPECT_EQ(pin.client->Taps[1].Start, pin.buffer.data() + 4);
    EXPECT_EQ(pin.client->Taps[1].End, pin.buffer.data() + 44);
}

// ---- The DirectSound taps ----------------------------------------------------------

// A DirectSound client over a sound buffer in memory below 4 GiB, 16-bit
// samples: frame k holds 16 x (k + 1) on channel 0 and -16 x (k + 1) on
// channel 1 (a mono buffer: 16 x (k + 1)).
struct TestDirectSound {
    TestDirectSound(PKSPIN_LOCK lock, int channels, ULONG size, bool looping)
        : memory(size + 16), client(new DirectSoundClient()), block(new DsSharedBlock()) {
        client->Initialize(nullptr, lock, 44100);
        WaveFormatBlock format = Format(16, channels);
        for (ULONG i = 0; i + 2 <= size; i += 2) {
            ULONG frame = i / format.BlockAlign;
            int channel = static_cast<int>(i % format.BlockAlign) / 2;
            int16_t value = static_cast<int16_t>((channel == 0 ? 16 : -16) * static_cast<int>(frame + 1));
            std::memcpy(memory.data() + i, &value, 2);
        }
        std::memset(memory.data() + size - size % format.BlockAlign, kGuard, 16 + size % format.BlockAlign);
        block->BufferAddress = memory.address();
        block->BufferSize = size;
        block->Looping = looping;
        block->Playing = 1;
        client->SetFormat(&format, 44100);
        client->SetBlock(block.get());
        client->SetTapWindows();
        client->Start();
    }
    RingTap* tap(int channel) { return &client->Taps[channel]; }

    winsim::LowMemory memory;
    std::unique_ptr<DirectSoundClient> client;
    std::unique_ptr<DsSharedBlock> block;
};

struct DsReadCase {
    const char* name;
    int channels;
    bool looping;
    LONG position;  // bytes
    ULONG size;     // bytes
    bool add;
    std::vector<int> frames;  // the frame each entry holds; -1: none (0 for Read, unchanged for Add)
};

// clang-format off
const DsReadCase kDsReadCases[] = {
    {"stereo from the play position", 2, true, 8, 400, false, {2, 3, 4}},
    {"a looping buffer wraps", 2, true, 396, 400, false, {99, 0, 1}},
    {"not looping, 10 frames left", 2, false, 360, 400, false, {90, 91, 92, 93, 94, 95, 96, 97, 98, 99, -1, -1}},
    {"not looping, 10 frames left, added", 2, false, 360, 400, true, {90, 91, 92, 93, 94, 95, 96, 97, 98, 99, -1, -1}},
    {"a mono buffer on both channels", 1, true, 198, 200, false, {99, 0, 1}},
    {"a position inside a frame", 2, false, 397, 400, false, {99, -1}},
    {"a position beyond the end, not looping", 2, false, 500, 400, false, {-1, -1}},
    {"a position beyond the end, looping", 2, true, 500, 400, false, {25, 26}},
    {"a size of no whole number of frames", 2, true, 396, 402, false, {99, 0}},
};
// clang-format on

TEST_F(TapTest, DirectSoundTapsReadAtThePlayPosition) {
    for (const DsReadCase& c : kDsReadCases) {
        SCOPED_TRACE(c.name);
        TestDirectSound ds(&lock_, c.channels, c.size, c.looping);
        ds.block->PlayPosition = c.position;
        LONG count = static_cast<LONG>(c.frames.size());
        for (int channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE("channel " + std::to_string(channel));
            std::vector<LONG> out(count, c.add ? 1 : kPoison);
            InCycle([&] {
                ds.tap(channel)->CycleStart();
                if (c.add) {
                    ds.tap(channel)->Add(out.data(), count);
                } else {
                    EXPECT_EQ(ds.tap(channel)->Read(out.data(), count), 1);
                }
            });
            std::vector<LONG> expected;
            for (int frame : c.frames) {
                LONG sample = (c.channels == 1 || channel == 0 ? 16 : -16) * (frame + 1) * 256;
                expected.push_back(frame < 0 ? (c.add ? 1 : 0) : (c.add ? 1 + sample : sample));
            }
            EXPECT_THAT(out, ElementsAreArray(expected));
        }
    }
}

TEST_F(TapTest, StoppedOrBufferlessDirectSoundGivesNothing) {
    TestDirectSound ds(&lock_, 2, 400, true);
    std::vector<LONG> out(3, kPoison);
    ds.client->Stop();
    InCycle([&] { EXPECT_EQ(ds.tap(0)->Read(out.data(), 3), 0); });
    ds.client->Start();
    ds.block->BufferAddress = 0;
    ds.client->SetTapWindows();
    InCycle([&] {
        EXPECT_EQ(ds.tap(0)->Read(out.data(), 3), 0);
        ds.tap(1)->Add(out.data(), 3);
    });
    EXPECT_THAT(out, ElementsAre(kPoison, kPoison, kPoison));
}

struct DsAdvanceCase {
    const char* name;
    LONG position;
    ULONG size;
    bool buffer;
    bool running;
    LONG frames;
    LONG expected;
};

// clang-format off
const DsAdvanceCase kDsAdvanceCases[] = {
    {"moves by the frames", 8, 400, true, true, 44, 8 + 176},
    {"modulo the size", 360, 400, true, true, 44, 136},
    {"while not running too", 360, 400, true, false, 44, 136},
    {"from a position beyond the size", 1000, 400, true, true, 1, 204},
    {"without a buffer", 123, 400, false, true, 44, 0},
    {"with a size of 0", 123, 0, true, true, 44, 0},
};
// clang-format on

TEST_F(TapTest, DirectSoundPrimaryTapAdvancesThePlayPosition) {
    for (const DsAdvanceCase& c : kDsAdvanceCases) {
        SCOPED_TRACE(c.name);
        TestDirectSound ds(&lock_, 2, 400, true);
        ds.block->BufferSize = c.size;
        if (!c.buffer) ds.block->BufferAddress = 0;
        ds.client->SetTapWindows();
        if (!c.running) ds.client->Stop();
        ds.block->PlayPosition = c.position;
        InCycle([&] {
            ds.tap(1)->Advance(c.frames);
            EXPECT_EQ(ds.block->PlayPosition, c.position) << "the second tap moved it";
            ds.tap(0)->Advance(c.frames);
        });
        EXPECT_EQ(ds.block->PlayPosition, c.expected);
    }
}

TEST_F(TapTest, DirectSoundStopClearsTheStreamState) {
    TestDirectSound ds(&lock_, 2, 400, true);
    ds.block->PlayPosition = 200;
    ds.block->RatePhase = 7;
    ds.client->Stop();
    EXPECT_EQ(ds.client->Running, 0);
    EXPECT_EQ(ds.block->Playing, 0);
    EXPECT_EQ(ds.block->PlayPosition, 0);
    EXPECT_EQ(ds.block->RatePhase, 0);
    EXPECT_EQ(ds.block->Looping, 1);
    ds.client->Start();
    EXPECT_EQ(ds.client->Running, 1);
}

// ---- The engine's channel lists ---------------------------------------------------

TEST_F(TapTest, ChannelListsAppendAtTheEndAndRemoveAnywhere) {
    std::unique_ptr<PortClassPinClient> pins[2] = {std::make_unique<PortClassPinClient>(),
                                                   std::make_unique<PortClassPinClient>()};
    pins[0]->Initialize(nullptr, &lock_, 0);
    pins[1]->Initialize(nullptr, &lock_, 0);
    RingTap* a = &pins[0]->Taps[0];
    RingTap* b = &pins[0]->Taps[1];
    RingTap* c = &pins[1]->Taps[0];
    RingTap* d = &pins[1]->Taps[1];
    RingTap* head = nullptr;
    auto list = [&] {
        std::vector<RingTap*> taps;
        for (RingTap* t = head; t; t = t->Next) taps.push_back(t);
        return taps;
    };
    InCycle([&] {
        d->Next = a;  // a stale link: cleared on append
        AppendTap(&head, a);
        AppendTap(&head, b);
        AppendTap(&head, c);
        EXPECT_THAT(list(), ElementsAre(a, b, c));
        EXPECT_FALSE(RemoveTap(&head, d));
        EXPECT_THAT(list(), ElementsAre(a, b, c));
        EXPECT_TRUE(RemoveTap(&head, b));
        EXPECT_THAT(list(), ElementsAre(a, c));
        EXPECT_FALSE(RemoveTap(&head, b));
        AppendTap(&head, d);
        AppendTap(&head, b);
        EXPECT_THAT(list(), ElementsAre(a, c, d, b));
        EXPECT_TRUE(RemoveTap(&head, a));
        EXPECT_TRUE(RemoveTap(&head, b));
        EXPECT_THAT(list(), ElementsAre(c, d));
        EXPECT_TRUE(RemoveTap(&head, c));
        EXPECT_TRUE(RemoveTap(&head, d));
        EXPECT_EQ(head, nullptr);
    });
}

TEST_F(TapTest, ClientsListTheirTapsInTheirAttachmentRecords) {
    auto render = std::make_unique<PortClassPinClient>();
    auto capture = std::make_unique<PortClassPinClient>();
    auto ds = std::make_unique<DirectSoundClient>();
    render->Initialize(nullptr, &lock_, 0);
    capture->Initialize(nullptr, &lock_, 1);
    ds->Initialize(nullptr, &lock_, 44100);
    struct Expect {
        const ClientAttachment* record;
        RingTap* output0;
        RingTap* output1;
        RingTap* input0;
        RingTap* input1;
    };
    for (const Expect& e :
         {Expect{&render->Attachment, &render->Taps[0], &render->Taps[1], nullptr, nullptr},
          Expect{&capture->Attachment, nullptr, nullptr, &capture->Taps[0], &capture->Taps[1]},
          Expect{&ds->Attachment, &ds->Taps[0], &ds->Taps[1], nullptr, nullptr}}) {
        EXPECT_EQ(e.record->Attached, 0);
        EXPECT_EQ(e.record->Output[0], e.output0);
        EXPECT_EQ(e.record->Output[1], e.output1);
        EXPECT_EQ(e.record->Input[0], e.input0);
        EXPECT_EQ(e.record->Input[1], e.input1);
        for (int channel = 2; channel < kTapChannels; ++channel) {
            EXPECT_EQ(e.record->Output[channel], nullptr);
            EXPECT_EQ(e.record->Input[channel], nullptr);
        }
    }
    EXPECT_EQ(render->Taps[0].Primary, 1);
    EXPECT_EQ(render->Taps[1].Primary, 0);
    EXPECT_EQ(ds->Taps[0].Primary, 1);
    EXPECT_EQ(ds->Rate.ClientRate, 44100);
    EXPECT_EQ(ds->Format.SampleKind, kSampleKind16BitStereo);
}

}  // namespace
}  // namespace tvkd_test
