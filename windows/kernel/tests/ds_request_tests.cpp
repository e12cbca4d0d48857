// The DirectSound requests as the 98/ME DirectSound driver sends them, from
// kernel mode, with its block and sound buffer in kernel memory below 4 GiB:
// the block after the open, buffers and formats, play and stop, playback on
// the unit, and the refusals (a program's requests, formats no stream runs, a
// block address of 0, a second open).
#include <gmock/gmock.h>

#include <cstring>

#include "windows/kernel/tests/stream_test.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/sim/nt/low_memory.h"

namespace tvkd_test {
namespace {

WaveFormatBlock format_of(USHORT channels, USHORT bits, ULONG rate = 44100) {
    WaveFormatBlock format = kDefaultWaveFormat;
    format.Channels = channels;
    format.BitsPerSample = bits;
    format.BlockAlign = static_cast<USHORT>(channels * bits / 8);
    format.SamplesPerSecond = rate;
    format.AverageBytesPerSecond = rate * format.BlockAlign;
    return format;
}

LONG kernel_word(const DsSharedBlock* block, ULONG offset) {
    LONG value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(block) + offset, sizeof value);
    return value;
}

class DsRequestTest : public StreamTest {
  protected:
    void SetUp() override {
        plug_unit();
        block_memory_ = std::make_unique<winsim::LowMemory>(sizeof(DsSharedBlock));
        block_ = reinterpret_cast<DsSharedBlock*>(block_memory_->data());
    }
    void TearDown() override {
        kernel().process(1).exit();
        StreamTest::TearDown();
    }

    // A request from kernel mode: its status, the record as answered.
    NTSTATUS send(ULONG code, std::vector<int32_t>& words) {
        PDEVICE_OBJECT control = device_->ControlDevice.Device;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        auto bytes = static_cast<ULONG>(words.size() * 4);
        PIRP irp = IoBuildDeviceIoControlRequest(code, control, words.data(), bytes, words.data(), bytes,
                                                 FALSE, &event, &iosb);
        EXPECT_NE(irp, nullptr);
        if (IoCallDriver(control, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        return iosb.Status;
    }
    NTSTATUS send(ULONG code, std::vector<int32_t>&& words) { return send(code, words); }
    NTSTATUS format_request(ULONG code, const WaveFormatBlock& format) {
        std::vector<int32_t> words(8, 0);
        std::memcpy(&words[2], &format, sizeof format);
        return send(code, words);
    }
    NTSTATUS open() {
        std::vector<int32_t> words = {0, 0, static_cast<int32_t>(block_memory_->address())};
        NTSTATUS status = send(TVKD_IOCTL_DS_OPEN, words);
        opened_ = words[0];
        return status;
    }
    // The sound buffer as the DirectSound driver writes its address and size.
    void give_buffer(const std::vector<uint8_t>& bytes) {
        buffer_ = std::make_unique<winsim::LowMemory>(bytes.size());
        std::memcpy(buffer_->data(), bytes.data(), bytes.size());
        block_->BufferAddress = buffer_->address();
        block_->BufferSize = static_cast<ULONG>(bytes.size());
    }
    void close() { EXPECT_EQ(send(TVKD_IOCTL_DS_CLOSE, {0, 0}), STATUS_SUCCESS); }

    std::unique_ptr<winsim::LowMemory> block_memory_, buffer_;
    DsSharedBlock* block_ = nullptr;
    int32_t opened_ = 0;
};

TEST_F(DsRequestTest, TheBlockAfterTheOpenAndItsBuffersAndFormats) {
    std::memset(block_, 0x5A, sizeof *block_);
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_NE(opened_, 0);
    EXPECT_EQ(block_->WriteLead, 2649);
    EXPECT_EQ(block_->BufferSize, 4u);
    EXPECT_EQ(block_->BufferFrames, 1);
    EXPECT_EQ(block_->BufferAddress, 0u);
    EXPECT_EQ(block_->PlayPosition, 0);
    EXPECT_EQ(block_->Playing, 0);
    EXPECT_EQ(block_->DriverLockState, 0);
    EXPECT_EQ(block_->Format.Channels, 2);
    EXPECT_EQ(block_->Format.BitsPerSample, 16);
    EXPECT_EQ(block_->Format.SamplesPerSecond, 44100u);
    EXPECT_EQ(block_->ClientRate, 44100);
    EXPECT_EQ(block_->DeviceRate, 44100);
    EXPECT_EQ(block_->RatePhase, 0);
    EXPECT_EQ(kernel_word(block_, 164), 4 * 44);                          // bytes per millisecond
    EXPECT_GT(kernel_word(block_, 144), 0);                               // the playback delay in bytes
    EXPECT_EQ(static_cast<uint8_t>(block_->DriverLockRegions[0]), 0x5A);  // the DirectSound driver's own

    // A 14,400-byte 16-bit stereo buffer: 3,600 frames, tap 1 two bytes in.
    give_buffer(std::vector<uint8_t>(14400, 0));
    ASSERT_EQ(format_request(TVKD_IOCTL_DS_CREATE_BUFFER, format_of(2, 16)), STATUS_SUCCESS);
    EXPECT_EQ(block_->BufferFrames, 3600);
    DirectSoundClient& client = engine()->DirectSound;
    EXPECT_EQ(client.Taps[1].Start - client.Taps[0].Start, 2);
    // Mono 8-bit: both taps at the buffer's start.
    ASSERT_EQ(format_request(TVKD_IOCTL_DS_SET_FORMAT, format_of(1, 8, 22050)), STATUS_SUCCESS);
    EXPECT_EQ(client.Taps[0].Start, client.Taps[1].Start);
    EXPECT_EQ(block_->BufferFrames, 14400);
    EXPECT_EQ(block_->WriteLead, (1 * (22050 + 50)) / 100 * 3 / 2);
    EXPECT_EQ(block_->ClientRate, 22050);
    // A format change at position 1,003 with a block align of 4: 1,000.
    block_->PlayPosition = 1003;
    ASSERT_EQ(format_request(TVKD_IOCTL_DS_SET_FORMAT, format_of(2, 16)), STATUS_SUCCESS);
    EXPECT_EQ(block_->PlayPosition, 1000);
    // Formats no stream runs are refused, the block unchanged.
    for (WaveFormatBlock bad : {format_of(2, 16, 0), format_of(0, 16), format_of(2, 12)}) {
        DsSharedBlock before = *block_;
        EXPECT_EQ(format_request(TVKD_IOCTL_DS_SET_FORMAT, bad), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(format_request(TVKD_IOCTL_DS_CREATE_BUFFER, bad), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(std::memcmp(&before, block_, sizeof before), 0);
    }
    // Without a buffer (or one below a frame) bytes 0..43 stay, the kernel part follows.
    for (ULONG size : {0u, 1u}) {
        block_->BufferSize = size;
        DsSharedBlock before = *block_;
        ASSERT_EQ(format_request(TVKD_IOCTL_DS_SET_FORMAT, format_of(1, 16, 32000)), STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(&before, block_, 44), 0) << size;
        EXPECT_EQ(block_->ClientRate, 32000);
        EXPECT_EQ(client.Format.Channels, 1);
        ASSERT_EQ(format_request(TVKD_IOCTL_DS_SET_FORMAT, format_of(2, 16)), STATUS_SUCCESS);
    }
    close();
    EXPECT_EQ(client.Block, nullptr);
}

TEST_F(DsRequestTest, PlayStopAndLooping) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // Play without a buffer: refused, the client running with nothing to read.
    EXPECT_EQ(send(TVKD_IOCTL_DS_PLAY, {0, 0, 1}), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(engine()->DirectSound.Running, 1);
    EXPECT_EQ(send(TVKD_IOCTL_DS_STOP, {0, 0}), STATUS_SUCCESS);
    give_buffer(std::vector<uint8_t>(16000, 0));
    ASSERT_EQ(format_request(TVKD_IOCTL_DS_CREATE_BUFFER, format_of(2, 16)), STATUS_SUCCESS);
    struct Case {
        int32_t looping;
        LONG position;  // after the play
    };
    for (Case c : {Case{0, 0}, Case{1, 8000}}) {
        SCOPED_TRACE(c.looping);
        block_->PlayPosition = 8000;
        block_->RatePhase = 9;
        ASSERT_EQ(send(TVKD_IOCTL_DS_PLAY, {0, 0, c.looping}), STATUS_SUCCESS);
        EXPECT_EQ(block_->PlayPosition, c.position);
        EXPECT_EQ(block_->Playing, 1);
        EXPECT_EQ(block_->Looping, c.looping);
        EXPECT_EQ(block_->RatePhase, 0);
        ASSERT_EQ(send(TVKD_IOCTL_DS_STOP, {0, 0}), STATUS_SUCCESS);
        EXPECT_EQ(block_->Playing, 0);
        EXPECT_EQ(block_->PlayPosition, 0);
    }
    block_->RatePhase = 5;
    EXPECT_EQ(send(TVKD_IOCTL_DS_CLEAR_FLAG, {0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(block_->RatePhase, 0);
    EXPECT_EQ(send(TVKD_IOCTL_DS_RELEASE_BUFFER, {0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(send(TVKD_IOCTL_DS_RESERVED, {0, 0, 0, 0}), STATUS_NOT_IMPLEMENTED);
    close();
}

// What the unit plays: a looping buffer round and round, a mono buffer on
// both channels, a one-shot buffer up to its end, the cycle's rest silent.
TEST_F(DsRequestTest, PlaybackOnTheUnit) {
    struct Case {
        const char* name;
        USHORT channels;
        int32_t looping;
    };
    for (Case c : {Case{"looping stereo", 2, 1}, Case{"looping mono", 1, 1}, Case{"one shot", 2, 0}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open(), STATUS_SUCCESS);
        // 441 frames (10 ms) of 16-bit samples: left 0x1000, right -0x1000 (mono: 0x1000).
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 441; i++) {
            for (int ch = 0; ch < c.channels; ch++) {
                int16_t sample = ch == 0 ? 0x1000 : -0x1000;
                bytes.push_back(static_cast<uint8_t>(sample));
                bytes.push_back(static_cast<uint8_t>(sample >> 8));
            }
        }
        give_buffer(bytes);
        ASSERT_EQ(format_request(TVKD_IOCTL_DS_CREATE_BUFFER, format_of(c.channels, 16)), STATUS_SUCCESS);
        ASSERT_EQ(send(TVKD_IOCTL_DS_PLAY, {0, 0, c.looping}), STATUS_SUCCESS);
        unit().take_played();
        clock(60);
        std::vector<winsim::PlayedPacket> played = unit().take_played();
        std::vector<std::pair<int32_t, int32_t>> frames;
        for (const winsim::PlayedPacket& packet : played) {
            for (ULONG f = 0; f < packet.frames(); f++)
                frames.emplace_back(packet.sample(f, 0), packet.sample(f, 1));
        }
        size_t first = 0;
        while (first < frames.size() && frames[first].first == 0) first++;
        size_t run = 0;
        while (first + run < frames.size() && frames[first + run].first != 0) {
            EXPECT_EQ(frames[first + run].first, 0x1000 << 8);
            EXPECT_EQ(frames[first + run].second, (c.channels == 1 ? 0x1000 : -0x1000) * 256);
            run++;
        }
        // A looping buffer plays without a gap; a one-shot one up to its end,
        // the rest of that cycle silent.
        if (c.looping) {
            EXPECT_EQ(first + run, frames.size());
            EXPECT_GT(run, 3u * 441);  // round the buffer more than three times
        } else {
            EXPECT_EQ(run, 441u);
            ASSERT_LT(first + run, frames.size());
            EXPECT_EQ(frames[first + run].second, 0);
        }
        close();
        clock(10);
    }
}

TEST_F(DsRequestTest, RefusalsLeaveTheBlockAlone) {
    // A program's requests: refused after the common checks, with no effect.
    winsim::Process p = kernel().process(1);
    winsim::OpenResult opened = p.open("\\\\.\\Tvkd7360001");
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    std::memset(block_, 0x33, sizeof *block_);
    for (ULONG code : {TVKD_IOCTL_DS_OPEN, TVKD_IOCTL_DS_PLAY, TVKD_IOCTL_DS_SET_FORMAT}) {
        auto* record = reinterpret_cast<int32_t*>(p.map(32));
        std::memset(record, 0, 32);
        record[2] = static_cast<int32_t>(block_memory_->address());
        ULONG size = code == TVKD_IOCTL_DS_SET_FORMAT ? 32 : 12;
        EXPECT_EQ(p.ioctl(opened.handle, code, record, size, record, size).status, STATUS_ACCESS_DENIED)
            << std::hex << code;
        EXPECT_EQ(record[0], 0);
    }
    EXPECT_EQ(engine()->DirectSound.Block, nullptr);
    EXPECT_EQ(static_cast<uint8_t>(block_->Format.Channels), 0x33);
    EXPECT_EQ(send(TVKD_IOCTL_DS_RESERVED, {0, 0, 0, 0}), STATUS_NOT_IMPLEMENTED);
    // A block address of 0: nothing written.
    std::vector<int32_t> none = {7, 0, 0};
    EXPECT_EQ(send(TVKD_IOCTL_DS_OPEN, none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none[0], 7);
    // A second open keeps the block held and leaves the new one untouched.
    ASSERT_EQ(open(), STATUS_SUCCESS);
    winsim::LowMemory other(sizeof(DsSharedBlock));
    std::memset(other.data(), 0x44, sizeof(DsSharedBlock));
    std::vector<int32_t> second = {9, 0, static_cast<int32_t>(other.address())};
    EXPECT_EQ(send(TVKD_IOCTL_DS_OPEN, second), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(second[0], 9);
    EXPECT_EQ(engine()->DirectSound.Block, block_);
    EXPECT_EQ(other.data()[100], 0x44);
    close();
}

// A sender that never closes: the unit's teardown detaches the client, and the
// end checks find the resolution given back.
TEST_F(DsRequestTest, AnOpenNeverClosedEndsWithTheUnit) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    clock(5);
    EXPECT_EQ(unit().unplug(), STATUS_SUCCESS);  // the unit's memory goes with it
    device_ = nullptr;
}

}  // namespace
}  // namespace tvkd_test
