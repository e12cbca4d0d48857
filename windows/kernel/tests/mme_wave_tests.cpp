// The MME wave-out and wave-in streams through the wave group's requests on
// a plugged unit: what the unit plays and what the buffers record, when
// buffers come back, the lengths a buffer request may use, and the end of
// pending requests at a handle's end and at the unit's removal.
#include <gmock/gmock.h>

#include <cstring>
#include <thread>

#include "windows/kernel/tests/stream_test.h"
#include "windows/kernel/tvkd_ioctl.h"

namespace tvkd_test {
namespace {

WaveFormatBlock format_of(USHORT channels, USHORT bits) {
    WaveFormatBlock format = kDefaultWaveFormat;
    format.Channels = channels;
    format.BitsPerSample = bits;
    format.BlockAlign = static_cast<USHORT>(channels * bits / 8);
    format.AverageBytesPerSecond = format.SamplesPerSecond * format.BlockAlign;
    return format;
}

// A run of equal frames the unit played: (left, right) and how many.
using PlayedRun = std::pair<std::pair<int32_t, int32_t>, size_t>;

class MmeWaveTest : public StreamTest {
  protected:
    void SetUp() override { start({}); }

    // A unit plugged with the options, and a handle to its control device.
    void start(winsim::UsbUnitOptions options) {
        plug_unit(std::move(options));
        winsim::OpenResult opened = process().open("\\\\.\\Tvkd7360001");
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        handle_ = opened.handle;
    }

    winsim::Process process() { return kernel().process(1); }

    template <class Record>
    NTSTATUS send(ULONG code, Record* record) {
        auto* memory = reinterpret_cast<Record*>(process().map(sizeof(Record)));
        *memory = *record;
        NTSTATUS status =
            process().ioctl(handle_, code, memory, sizeof(Record), memory, sizeof(Record)).status;
        *record = *memory;
        return status;
    }

    void TearDown() override {
        process().exit();
        StreamTest::TearDown();
    }

    NTSTATUS open(ULONG code, const WaveFormatBlock& format, int32_t* result = nullptr) {
        WaveOpenRequest open = {};
        open.Result = result ? *result : 0;
        open.Format = format;
        NTSTATUS status = send(code, &open);
        if (result) {
            *result = open.Result;
        }
        return status;
    }

    NTSTATUS control(ULONG code) {
        WaveStreamRequest request = {};
        return send(code, &request);
    }

    ULONGLONG position(ULONG code) {
        WavePositionRequest request = {};
        EXPECT_EQ(send(code, &request), STATUS_SUCCESS);
        return request.PositionLow | static_cast<ULONGLONG>(request.PositionHigh) << 32;
    }

    // A buffer request over memory of the given bytes whose client header
    // claims `claimed` bytes.
    winsim::Request buffer(ULONG code, uint8_t* memory, ULONG bytes, ULONG claimed, uint32_t token = 0) {
        auto* record = reinterpret_cast<WaveBufferRequest*>(process().map(sizeof(WaveBufferRequest)));
        std::memcpy(record->ClientHeader + 4, &claimed, sizeof claimed);
        record->Token = token;
        return process().ioctl_async(handle_, code, record, sizeof *record, memory, bytes);
    }
    winsim::Request write(const std::vector<uint8_t>& bytes, ULONG claimed) {
        uint8_t* memory = process().map(bytes.size());
        std::memcpy(memory, bytes.data(), bytes.size());
        return buffer(TVKD_IOCTL_WAVE_OUT_WRITE, memory, static_cast<ULONG>(bytes.size()), claimed);
    }
    winsim::Request write(const std::vector<uint8_t>& bytes) {
        return write(bytes, static_cast<ULONG>(bytes.size()));
    }

    // Every frame the unit played, in order, as (left, right) 24-bit samples.
    std::vector<std::pair<int32_t, int32_t>> played() {
        std::vector<winsim::PlayedPacket> packets = unit().played();
        std::erase_if(packets, [](const auto& packet) { return packet.endpoint != kPlaybackEndpoint; });
        std::stable_sort(packets.begin(), packets.end(),
                         [](const auto& a, const auto& b) { return a.frame < b.frame; });
        std::vector<std::pair<int32_t, int32_t>> frames;
        for (const winsim::PlayedPacket& packet : packets) {
            for (ULONG k = 0; k < packet.frames(); ++k) {
                frames.emplace_back(packet.sample(k, 0), packet.sample(k, 1));
            }
        }
        return frames;
    }

    // The runs of equal frames played, silence left out: (frame, count).
    std::vector<PlayedRun> runs() {
        std::vector<PlayedRun> out;
        for (const auto& frame : played()) {
            if (frame == std::pair<int32_t, int32_t>(0, 0)) {
                continue;
            }
            if (!out.empty() && out.back().first == frame) {
                ++out.back().second;
            } else {
                out.emplace_back(frame, 1);
            }
        }
        return out;
    }

    // A played wave-out request waits for the play position.
    bool played_waiting() {
        CompletionQueue* queue = &engine()->WaveOutClient.Completions;
        SpinLockGuard lock(&queue->Lock);
        return queue->Head != nullptr;
    }

    HANDLE handle_ = nullptr;
};

// Two buffers queued before the open are played from the first cycle after
// it, one after the other without a gap or a frame lost, then silence; both
// come back, once played, with Information 0.
TEST_F(MmeWaveTest, QueuedBuffersPlayInOrderAcrossCycles) {
    winsim::Request first = write(constant_frames(250, 0x1000, -0x1000));
    winsim::Request second = write(constant_frames(250, 0x2000, 0x10));
    clock(10);
    EXPECT_FALSE(first.done());
    int32_t result = 0;
    ASSERT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, kDefaultWaveFormat, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 1);
    clock(200);
    ASSERT_TRUE(first.done());
    ASSERT_TRUE(second.done());
    EXPECT_EQ(first.wait().status, STATUS_SUCCESS);
    EXPECT_EQ(first.wait().information, 0u);
    EXPECT_EQ(second.wait().status, STATUS_SUCCESS);
    EXPECT_THAT(runs(), ::testing::ElementsAre(PlayedRun{{0x100000, -0x100000}, 250},
                                               PlayedRun{{0x200000, 0x1000}, 250}));
    EXPECT_EQ(position(TVKD_IOCTL_WAVE_OUT_GET_POSITION), 2000u);
    EXPECT_EQ(control(TVKD_IOCTL_WAVE_OUT_RESET), STATUS_SUCCESS);
    EXPECT_EQ(control(TVKD_IOCTL_WAVE_OUT_CLOSE), STATUS_SUCCESS);
}

// Two queued 1,000-byte requests and cycles of 133 frames (capture packets
// of 44, 44 and 45 frames): the first cycle takes 133 frames of the first
// request, the second its last 117 and 16 of the next, and moves the first to
// the completion queue in that same cycle.
TEST_F(MmeWaveTest, ACycleOf133FramesCrossesIntoTheNextRequest) {
    for (uint64_t frame = 0; frame < 400; ++frame) {
        unit().set_capture_length(frame, frame % 3 == 1 ? 270 : 264);
    }
    winsim::Request first = write(constant_frames(250, 0x1000, 0x1000));
    winsim::Request second = write(constant_frames(250, 0x2000, 0x2000));
    ASSERT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, kDefaultWaveFormat), STATUS_SUCCESS);
    auto queued = [this] {
        SpinLockGuard lock(&engine()->DataLock);
        return engine()->WaveOutClient.Clock.Queued;
    };
    // Each new queued total with whether a request waited to come back then.
    std::vector<std::pair<LONGLONG, bool>> cycles;
    for (int ms = 0; ms < 60 && cycles.size() < 2; ++ms) {
        clock(1);
        LONGLONG now = queued();
        if (now != (cycles.empty() ? 0 : cycles.back().first)) {
            cycles.emplace_back(now, played_waiting());
        }
    }
    EXPECT_THAT(cycles, ::testing::ElementsAre(std::pair<LONGLONG, bool>{133 * 4, false},
                                               std::pair<LONGLONG, bool>{266 * 4, true}));
    EXPECT_FALSE(first.done());
    clock(200);
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_THAT(runs(), ::testing::ElementsAre(PlayedRun{{0x100000, 0x100000}, 250},
                                               PlayedRun{{0x200000, 0x200000}, 250}));
}

// The unit's frames begin on the whole millisecond (the cycle runs first, the
// timer's tick right after it at the same instant), 1 us after it (the tick
// just before the cycle) or 999 us after it (the tick just after): each
// time the buffer comes back once played and the position ends at its end.
class MmeWavePhaseTest : public MmeWaveTest, public ::testing::WithParamInterface<uint32_t> {
  protected:
    void SetUp() override {
        winsim::UsbUnitOptions options;
        options.frame_phase_us = GetParam();
        start(std::move(options));
    }
};

TEST_P(MmeWavePhaseTest, TheLastBufferComesBackWhereverTheTickFalls) {
    ASSERT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, kDefaultWaveFormat), STATUS_SUCCESS);
    winsim::Request request = write(constant_frames(500, 0x300, -0x300));
    clock(200);
    ASSERT_TRUE(request.done());
    EXPECT_EQ(request.wait().status, STATUS_SUCCESS);
    EXPECT_EQ(position(TVKD_IOCTL_WAVE_OUT_GET_POSITION), 2000u);
    EXPECT_THAT(runs(), ::testing::ElementsAre(PlayedRun{{0x30000, -0x30000}, 500}));
}

INSTANTIATE_TEST_SUITE_P(Phases, MmeWavePhaseTest, ::testing::Values(0u, 1u, 999u));

// After an underrun the position runs on with the silence up to what was
// queued and stops there; data that comes back is played, returned once the
// position has caught up again, and the position ends at the new total.
TEST_F(MmeWaveTest, AnUnderrunFollowedByMoreData) {
    ASSERT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, kDefaultWaveFormat), STATUS_SUCCESS);
    winsim::Request first = write(constant_frames(500, 0x100, 0x100));
    clock(200);
    ASSERT_TRUE(first.done());
    EXPECT_EQ(position(TVKD_IOCTL_WAVE_OUT_GET_POSITION), 2000u);
    clock(50);
    EXPECT_EQ(position(TVKD_IOCTL_WAVE_OUT_GET_POSITION), 2000u) << "the position stops at the queued total";
    winsim::Request second = write(constant_frames(500, 0x200, 0x200));
    clock(5);
    EXPECT_FALSE(second.done()) << "returned before the position reached its end";
    clock(200);
    ASSERT_TRUE(second.done());
    EXPECT_EQ(position(TVKD_IOCTL_WAVE_OUT_GET_POSITION), 4000u);
    EXPECT_THAT(runs(), ::testing::ElementsAre(PlayedRun{{0x10000, 0x10000}, 500},
                                               PlayedRun{{0x20000, 0x20000}, 500}));
}

// A mono buffer is heard on both channels.
TEST_F(MmeWaveTest, MonoPlaysOnBothChannels) {
    std::vector<uint8_t> mono(2 * 300);
    for (size_t k = 0; k < 300; ++k) {
        mono[2 * k] = 0x34;
        mono[2 * k + 1] = 0x12;
    }
    ASSERT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, format_of(1, 16)), STATUS_SUCCESS);
    winsim::Request request = write(mono);
    clock(200);
    ASSERT_TRUE(request.done());
    EXPECT_THAT(runs(), ::testing::ElementsAre(PlayedRun{{0x123400, 0x123400}, 300}));
}

// The length a buffer uses: the header's claim, never beyond the memory the
// request locked, in whole frames.
TEST_F(MmeWaveTest, ABufferUsesAtMostItsMemoryInWholeFrames) {
    struct LengthCase {
        const char* name;
        ULONG memory;
        ULONG claimed;
        size_t frames;
    };
    const LengthCase cases[] = {
        {"claim equal to the memory", 400, 400, 100},     {"claim below the memory", 400, 200, 50},
        {"claim above the memory", 400, 0x7FFFFFFF, 100}, {"claim not whole frames", 400, 203, 50},
        {"memory not whole frames", 402, 402, 100},       {"claim 0 with memory", 400, 0, 0},
    };
    ASSERT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, kDefaultWaveFormat), STATUS_SUCCESS);
    int16_t value = 0x100;
    std::vector<PlayedRun> expected;
    for (const LengthCase& c : cases) {
        std::vector<uint8_t> bytes = constant_frames(c.memory / 4, value, value);
        bytes.resize(c.memory, 0x7F);
        winsim::Request request = write(bytes, c.claimed);
        clock(100);
        ASSERT_TRUE(request.done()) << c.name;
        EXPECT_EQ(request.wait().status, STATUS_SUCCESS) << c.name;
        if (c.frames) {
            expected.push_back(PlayedRun{{value << 8, value << 8}, c.frames});
        }
        value = static_cast<int16_t>(value + 0x100);
    }
    EXPECT_THAT(runs(), ::testing::ElementsAreArray(expected));
}

// Without sample memory a buffer request completes at once, played by
// definition; one whose memory cannot be mapped is refused at once.
TEST_F(MmeWaveTest, NoMemoryAndAMappingThatFails) {
    for (ULONG code : {TVKD_IOCTL_WAVE_OUT_WRITE, TVKD_IOCTL_WAVE_IN_ADD_BUFFER}) {
        winsim::Request empty = buffer(code, nullptr, 0, 4000);
        ASSERT_TRUE(empty.done()) << std::hex << code;
        EXPECT_EQ(empty.wait().status, STATUS_SUCCESS);
        EXPECT_EQ(empty.wait().information, 0u);
        run("fail map 1");
        winsim::Request unmapped = buffer(code, process().map(400), 400, 400);
        ASSERT_TRUE(unmapped.done()) << std::hex << code;
        EXPECT_EQ(unmapped.wait().status, STATUS_INSUFFICIENT_RESOURCES);
    }
}

// Opened twice without a close: the second open is refused and the first
// stays attached; after the close the stream opens again.
TEST_F(MmeWaveTest, ASecondOpenIsRefused) {
    for (ULONG code : {TVKD_IOCTL_WAVE_OUT_OPEN, TVKD_IOCTL_WAVE_IN_OPEN}) {
        ULONG close = code == TVKD_IOCTL_WAVE_OUT_OPEN ? TVKD_IOCTL_WAVE_OUT_CLOSE : TVKD_IOCTL_WAVE_IN_CLOSE;
        int32_t result = 0;
        ASSERT_EQ(open(code, kDefaultWaveFormat, &result), STATUS_SUCCESS);
        EXPECT_EQ(result, 1);
        result = 7;
        EXPECT_EQ(open(code, kDefaultWaveFormat, &result), STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(result, 7) << "the record is kept";
        EXPECT_EQ(control(close), STATUS_SUCCESS);
        EXPECT_EQ(open(code, kDefaultWaveFormat, &result), STATUS_SUCCESS);
        EXPECT_EQ(control(close), STATUS_SUCCESS);
    }
}

// Pause after the first of three buffers has been played: only that one
// comes back; the reset returns the other two at once and the position
// reads 0.
TEST_F(MmeWaveTest, PauseRestartAndReset) {
    ASSERT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, kDefaultWaveFormat), STATUS_SUCCESS);
    winsim::Request first = write(constant_frames(1000, 0x100, 0x100));
    clock(300);
    ASSERT_TRUE(first.done());
    winsim::Request second = write(constant_frames(1000, 0x200, 0x200));
    winsim::Request third = write(constant_frames(1000, 0x300, 0x300));
    EXPECT_EQ(control(TVKD_IOCTL_WAVE_OUT_PAUSE), STATUS_SUCCESS);
    clock(300);
    EXPECT_FALSE(second.done());
    EXPECT_EQ(control(TVKD_IOCTL_WAVE_OUT_RESTART), STATUS_SUCCESS);
    EXPECT_EQ(control(TVKD_IOCTL_WAVE_OUT_RESET), STATUS_SUCCESS);
    ASSERT_TRUE(second.done());
    ASSERT_TRUE(third.done());
    EXPECT_EQ(second.wait().status, STATUS_SUCCESS);
    EXPECT_EQ(position(TVKD_IOCTL_WAVE_OUT_GET_POSITION), 0u);
}

// A recording: what the unit captured, in the client's 16-bit samples, in
// the buffers in order; a stop right after the start returns nothing and a
// stop inside a buffer returns it with the bytes recorded.
TEST_F(MmeWaveTest, RecordingFillsBuffersAndTheStopReturnsThePartOne) {
    unit().set_capture_data(capture_frames(64, 0x123456, -0x10000));
    ASSERT_EQ(open(TVKD_IOCTL_WAVE_IN_OPEN, kDefaultWaveFormat), STATUS_SUCCESS);
    uint8_t* firstMemory = process().map(400);
    uint8_t* secondMemory = process().map(40000);
    winsim::Request first = buffer(TVKD_IOCTL_WAVE_IN_ADD_BUFFER, firstMemory, 400, 400, 0x111);
    winsim::Request second = buffer(TVKD_IOCTL_WAVE_IN_ADD_BUFFER, secondMemory, 40000, 40000, 0x222);
    ASSERT_EQ(control(TVKD_IOCTL_WAVE_IN_START), STATUS_SUCCESS);
    WaveInStopRequest stop = {};
    ASSERT_EQ(send(TVKD_IOCTL_WAVE_IN_STOP, &stop), STATUS_SUCCESS);
    EXPECT_EQ(stop.Token, 0x111u);
    EXPECT_EQ(stop.BytesDone, 0);
    EXPECT_FALSE(first.done());
    ASSERT_EQ(control(TVKD_IOCTL_WAVE_IN_START), STATUS_SUCCESS);
    clock(100);
    ASSERT_TRUE(first.done());
    EXPECT_EQ(first.wait().status, STATUS_SUCCESS);
    for (size_t k = 0; k < 100; ++k) {
        int16_t left, right;
        std::memcpy(&left, firstMemory + 4 * k, 2);
        std::memcpy(&right, firstMemory + 4 * k + 2, 2);
        ASSERT_EQ(left, 0x1234) << "frame " << k;
        ASSERT_EQ(right, -0x100) << "frame " << k;
    }
    ULONGLONG captured = position(TVKD_IOCTL_WAVE_IN_GET_POSITION);
    EXPECT_GT(captured, 400u);
    stop = {};
    ASSERT_EQ(send(TVKD_IOCTL_WAVE_IN_STOP, &stop), STATUS_SUCCESS);
    EXPECT_EQ(stop.Token, 0x222u);
    EXPECT_EQ(static_cast<ULONGLONG>(stop.BytesDone), captured - 400);
    ASSERT_TRUE(second.done());
    EXPECT_EQ(control(TVKD_IOCTL_WAVE_IN_RESET), STATUS_SUCCESS);
    EXPECT_EQ(position(TVKD_IOCTL_WAVE_IN_GET_POSITION), 0u);
    EXPECT_EQ(control(TVKD_IOCTL_WAVE_IN_CLOSE), STATUS_SUCCESS);
}

// A mono recording holds the floor of the two channels' halved sum.
TEST_F(MmeWaveTest, MonoRecordingAveragesTheChannels) {
    unit().set_capture_data(capture_frames(64, 0x000300, -0x000500));
    ASSERT_EQ(open(TVKD_IOCTL_WAVE_IN_OPEN, format_of(1, 16)), STATUS_SUCCESS);
    uint8_t* memory = process().map(200);
    winsim::Request request = buffer(TVKD_IOCTL_WAVE_IN_ADD_BUFFER, memory, 200, 200);
    ASSERT_EQ(control(TVKD_IOCTL_WAVE_IN_START), STATUS_SUCCESS);
    clock(100);
    ASSERT_TRUE(request.done());
    for (size_t k = 0; k < 100; ++k) {
        int16_t sample;
        std::memcpy(&sample, memory + 2 * k, 2);
        ASSERT_EQ(sample, -1) << "frame " << k;  // floor((3 + -5) / 2)
    }
}

// The end of pending requests (a write being played, one queued, a played
// one waiting for the position to reach its end, a recording buffer): each
// cancelled on its own, or a handle's end cancels them and closes the
// streams it opened; the unit's removal ends them with STATUS_DELETE_PENDING.
TEST_F(MmeWaveTest, PendingRequestsEndWithTheHandleOrTheUnit) {
    struct EndCase {
        const char* name;
        int how;  // 0 close, 1 close-only, 2 process exit, 3 unplug, 4 CancelIo
        NTSTATUS status;
    };
    const EndCase cases[] = {
        {"close", 0, STATUS_CANCELLED},  {"close-only", 1, STATUS_CANCELLED},
        {"exit", 2, STATUS_CANCELLED},   {"unplug", 3, STATUS_DELETE_PENDING},
        {"cancel", 4, STATUS_CANCELLED},
    };
    for (const EndCase& c : cases) {
        if (!handle_) {
            plug_unit();
            handle_ = process().open("\\\\.\\Tvkd7360001").handle;
        }
        ASSERT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, kDefaultWaveFormat), STATUS_SUCCESS) << c.name;
        ASSERT_EQ(open(TVKD_IOCTL_WAVE_IN_OPEN, kDefaultWaveFormat), STATUS_SUCCESS) << c.name;
        winsim::Request played = write(constant_frames(100, 0x100, 0x100));
        winsim::Request playing = write(constant_frames(40000, 0x100, 0x100));
        winsim::Request queued = write(constant_frames(100, 0x100, 0x100));
        winsim::Request recording = buffer(TVKD_IOCTL_WAVE_IN_ADD_BUFFER, process().map(40000), 40000, 40000);
        ASSERT_EQ(control(TVKD_IOCTL_WAVE_IN_START), STATUS_SUCCESS);
        // Until the first write has been taken whole: it then waits for the
        // play position, the second is being played.
        for (int ms = 0; ms < 100 && !played_waiting(); ++ms) {
            clock(1);
        }
        ASSERT_TRUE(played_waiting()) << c.name;
        ASSERT_FALSE(played.done()) << c.name;
        ASSERT_FALSE(playing.done()) << c.name;
        switch (c.how) {
            case 0:
                process().close(handle_);
                break;
            case 1:
                process().close_only(handle_);
                break;
            case 2:
                process().exit();
                break;
            case 3:
                run("unplug " + std::to_string(unit().number()));
                break;
            default:
                for (winsim::Request* request : {&played, &playing, &queued, &recording}) {
                    request->cancel();
                }
                break;
        }
        for (winsim::Request* request : {&played, &playing, &queued, &recording}) {
            ASSERT_TRUE(request->done()) << c.name;
            EXPECT_EQ(request->wait().status, c.status) << c.name;
            EXPECT_EQ(request->wait().information, 0u) << c.name;
        }
        if (c.how == 3) {
            process().close(handle_);
        } else {
            if (c.how == 4) {
                // The handle still has the streams open: a new open is refused.
                EXPECT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, kDefaultWaveFormat), STATUS_NOT_IMPLEMENTED);
                process().close(handle_);
            }
            // The streams open again on the same unit.
            handle_ = process().open("\\\\.\\Tvkd7360001").handle;
            ASSERT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, kDefaultWaveFormat), STATUS_SUCCESS) << c.name;
            ASSERT_EQ(open(TVKD_IOCTL_WAVE_IN_OPEN, kDefaultWaveFormat), STATUS_SUCCESS) << c.name;
            process().close(handle_);
        }
        handle_ = nullptr;
        if (c.how != 3) {
            run("unplug " + std::to_string(unit().number()));
        }
    }
}

// A cancel racing the cycle that plays a request and the tick, on the
// second processor, that returns it: each request completes exactly once
// (the kernel's checks catch a second completion), either played or
// cancelled, round after round.
TEST_F(MmeWaveTest, ACancelRacingTheCycleAndTheTickCompletesOnce) {
    process().exit();
    restart({}, 2);
    kernel().set_dpc_processor(1);
    plug_unit();
    handle_ = process().open("\\\\.\\Tvkd7360001").handle;
    ASSERT_EQ(open(TVKD_IOCTL_WAVE_OUT_OPEN, kDefaultWaveFormat), STATUS_SUCCESS);
    size_t played = 0;
    size_t cancelled = 0;
    for (int round = 0; round < 200; ++round) {
        winsim::Request request = write(constant_frames(16 + round % 64, 0x100, 0x100));
        std::thread canceller([&request, round] {
            for (int spin = 0; spin < (round % 16) * 50; ++spin) {
                std::this_thread::yield();
            }
            request.cancel();
        });
        clock(1 + round % 4);
        canceller.join();
        clock(60);
        ASSERT_TRUE(request.done()) << "round " << round;
        NTSTATUS status = request.wait().status;
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << "round " << round;
        ++(status == STATUS_SUCCESS ? played : cancelled);
    }
    EXPECT_GT(played + cancelled, 0u);
}

// With the recording adjustment on (the default), a start drops the
// capture delay's packets first (12 at the defaults): the recording holds
// that many packets' frames fewer than one started with it off, on the same
// clock.
TEST_F(MmeWaveTest, AStartSkipsTheCaptureDelaysPackets) {
    ULONGLONG captured[2] = {};
    for (LONG on : {0, 1}) {
        DriverConfigRequest config{};
        ASSERT_EQ(ConfigGet(device_->Settings.Settings, &config), STATUS_SUCCESS);
        config.Config.RecAdjustOn = on;
        ASSERT_EQ(ConfigSet(&device_->Settings, &config), STATUS_SUCCESS);
        ASSERT_EQ(open(TVKD_IOCTL_WAVE_IN_OPEN, kDefaultWaveFormat), STATUS_SUCCESS);
        winsim::Request request = buffer(TVKD_IOCTL_WAVE_IN_ADD_BUFFER, process().map(40000), 40000, 40000);
        ASSERT_EQ(control(TVKD_IOCTL_WAVE_IN_START), STATUS_SUCCESS);
        clock(100);
        captured[on] = position(TVKD_IOCTL_WAVE_IN_GET_POSITION);
        EXPECT_EQ(control(TVKD_IOCTL_WAVE_IN_RESET), STATUS_SUCCESS);
        EXPECT_EQ(request.wait().status, STATUS_SUCCESS);
        EXPECT_EQ(control(TVKD_IOCTL_WAVE_IN_CLOSE), STATUS_SUCCESS);
    }
    // 12 packets of 44 frames, one of them perhaps 45, 4 bytes a frame.
    ASSERT_GT(captured[0], captured[1]);
    EXPECT_GE(captured[0] - captured[1], 12u * 44 * 4);
    EXPECT_LE(captured[0] - captured[1], 12u * 45 * 4);
}

}  // namespace
}  // namespace tvkd_test
