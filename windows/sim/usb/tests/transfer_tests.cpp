// The unit's transfers on the bus's frames: capture packets of its sample
// clock, playback recorded, start frames, refusals, errors on demand, cancel,
// unplug and the bulk MIDI pipes.
#include "windows/sim/usb/tests/usb_test.h"

namespace winsim::test {
namespace {

// Frames per packet of a completed capture transfer.
std::vector<ULONG> frames_of(Transfer& t) {
    std::vector<ULONG> out;
    PUSBD_ISO_PACKET_DESCRIPTOR packets = t.iso().IsoPacket;
    // The division drops a trailing part of a frame. An empty or failed packet has a length of 0
    // and gives 0 here, so the result keeps one entry per packet.
    for (ULONG i = 0; i < t.iso().NumberOfPackets; i++) out.push_back(packets[i].Length / kUsbFrameBytes);
    return out;
}

ULONG sum(const std::vector<ULONG>& values) {
    ULONG total = 0;
    for (ULONG v : values) total += v;
    return total;
}

int32_t sample_at(const uint8_t* frame, int channel) {
    const uint8_t* at = frame + channel * 3;
    // The bytes are a 24-bit number, lowest byte first: 18 FC FF makes 0x00FFFC18.
    uint32_t value = at[0] | (at[1] << 8) | (static_cast<uint32_t>(at[2]) << 16);
    // Moves bit 23 into the sign bit and shifts back, copying the sign down: 0x00FFFC18 becomes
    // 0xFFFC1800 and then 0xFFFFFC18, which is -1000. Without this step negative samples would
    // read as large positive ones.
    return static_cast<int32_t>(value << 8) >> 8;
}

// Every frame a capture transfer carries, in order, as sample pairs.
std::vector<std::pair<int32_t, int32_t>> captured(Transfer& t) {
    std::vector<std::pair<int32_t, int32_t>> out;
    PUSBD_ISO_PACKET_DESCRIPTOR packets = t.iso().IsoPacket;
    for (ULONG i = 0; i < t.iso().NumberOfPackets; i++) {
        for (ULONG k = 0; k < packets[i].Length / kUsbFrameBytes; k++) {
            // Goes by the packet's own offset, since a packet need not fill its room and the next
            // one then starts after a gap.
            const uint8_t* frame = t.data.data() + packets[i].Offset + k * kUsbFrameBytes;
            out.emplace_back(sample_at(frame, 0), sample_at(frame, 1));
        }
    }
    return out;
}

std::pair<int32_t, int32_t> signal(uint64_t index) {
    // The index counts frames of the unit's sample clock, not of a transfer, so a test adds the
    // clock's position at its first packet.
    return {UsbUnit::capture_sample(0, index), UsbUnit::capture_sample(1, index)};
}

TEST_F(UsbTest, TenCapturePacketsCarry441FramesOfTheUnitsSignal) {
    UsbUnit unit = configured_unit();
    USBD_PIPE_HANDLE pipe = unit.pipe(kCapture);
    Transfer first, second;
    // Both transfers are sent before the clock moves, so the second follows on directly: frames 2
    // to 11, then 12 to 21.
    iso(first, pipe, true, 10);
    iso(second, pipe, true, 10);
    ASSERT_EQ(send(unit.pdo(), first), STATUS_PENDING);
    ASSERT_EQ(send(unit.pdo(), second), STATUS_PENDING);
    EXPECT_EQ(first.iso().StartFrame, 2u);  // frame 0 and the start latency
    EXPECT_EQ(second.iso().StartFrame, 12u);
    // Time is counted in units of 100 ns, so this stops one unit short of the boundary where frame
    // 12 begins.
    kernel.advance(12 * kMillisecond - 1);
    EXPECT_FALSE(first.done);  // its last frame, 11, has not passed
    kernel.advance(1);
    ASSERT_TRUE(first.done);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.irql, DISPATCH_LEVEL);
    EXPECT_EQ(first.thread, std::this_thread::get_id());  // the thread that advances the clock
    EXPECT_EQ(first.iso().Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(first.iso().ErrorCount, 0u);
    // 44.1 frames a millisecond: nine packets of 44 and one of 45.
    EXPECT_EQ(frames_of(first), (std::vector<ULONG>{44, 44, 44, 44, 44, 44, 44, 45, 44, 44}));
    kernel.advance_ms(10);
    ASSERT_TRUE(second.done);
    // The clock stands at 12 x 44.1 = 529.2 when this transfer begins and at 22 x 44.1 = 970.2
    // when it ends: 970 - 529 = 441.
    EXPECT_EQ(sum(frames_of(second)), 441u);
    // The signal runs on across packets and transfers from the clock's
    // position at frame 2: floor(2 x 44.1).
    std::vector<std::pair<int32_t, int32_t>> frames = captured(first), more = captured(second);
    frames.insert(frames.end(), more.begin(), more.end());
    ASSERT_EQ(frames.size(), 882u);
    // Compares by clock index, so a frame dropped or repeated at the edge of a packet or a
    // transfer would show at its place.
    for (size_t n = 0; n < frames.size(); n++) ASSERT_EQ(frames[n], signal(88 + n)) << n;
    EXPECT_EQ(unit.capture_packets(), 20u);
    std::vector<TransferRecord> records = unit.transfers();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].endpoint, kCapture);
    EXPECT_EQ(records[0].start_frame, 2u);
    EXPECT_EQ(records[1].packet_lengths.size(), 10u);
    // Packet 7 runs in frame 9, where the clock goes from 396.9 to 441.0. The whole frames in
    // between are 441 - 396 = 45.
    EXPECT_EQ(records[0].packet_lengths[7], 45 * kUsbFrameBytes);
}

// A unit's own frame base moves the frame numbers the driver sees (the
// current one and an ASAP transfer's start) but not when frames run; a
// capture ramp replaces the signal, from the same sample clock index.
TEST_F(UsbTest, AFrameBaseNumbersTheUnitsFramesAndARampReplacesItsSignal) {
    UsbUnitOptions options;
    options.frame_base = 5000;
    options.capture_ramp = 0x100;
    UsbUnit unit = configured_unit(options);
    URB frame{};
    frame.UrbGetCurrentFrameNumber.Hdr.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    frame.UrbGetCurrentFrameNumber.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    EXPECT_EQ(send_sync(unit.pdo(), &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame.UrbGetCurrentFrameNumber.FrameNumber, 5000u);
    Transfer capture;
    iso(capture, unit.pipe(kCapture), true, 10);
    ASSERT_EQ(send(unit.pdo(), capture), STATUS_PENDING);
    // The base of 5000, the current frame 0 and the latency of 2. The transfer still ends at 12
    // ms, as it would without a base.
    EXPECT_EQ(capture.iso().StartFrame, 5002u);
    kernel.advance(12 * kMillisecond - 1);
    EXPECT_FALSE(capture.done);
    kernel.advance(1);
    ASSERT_TRUE(capture.done);
    std::vector<std::pair<int32_t, int32_t>> frames = captured(capture);
    ASSERT_EQ(frames.size(), 441u);
    for (size_t n = 0; n < frames.size(); n++) {
        // The base does not enter the sample index: the first frame is again number 88, from the
        // clock's position two frames after its start.
        ASSERT_EQ(frames[n], std::make_pair(UsbUnit::ramp_sample(0x100, 0, 88 + n),
                                            UsbUnit::ramp_sample(0x100, 1, 88 + n)))
            << n;
    }
}

// The sample clock's rate and phase move where the longer packets fall and
// how many frames a second of packets carries.
TEST_F(UsbTest, CapturePacketsFollowTheRateAndPhaseOfTheUnitsClock) {
    struct Case {
        const char* name;
        // In thousandths of a hertz, so dividing by a million gives the frames of a millisecond:
        // 44100000 gives 44.1.
        uint64_t millihertz;
        // In millionths of a frame: 900000 puts the clock 0.9 of a frame ahead.
        ULONG phase;
        ULONG transfers;  // of 10 packets, from frame 2
        ULONG frames;
        int longer_packet;  // of the first transfer, -1 for none
    };
    // The longer packet is the one in which the fraction passes a whole frame. At 44.11 a
    // millisecond the clock is at 396.99 when frame 9 begins and at 441.10 when it ends, so that
    // frame's packet, number 7, has 45. With a phase of 0.9 frame 10 goes from 441.9 to 486.0,
    // hence packet 8.
    const Case cases[] = {
        {"44,100 Hz", 44100000, 0, 10, 4410, 7},
        {"a phase of 0.9 frames", 44100000, 900000, 10, 4410, 8},
        {"drifting to 44,110 Hz", 44110000, 0, 10, 4411, 7},
        {"drifting to 44,090 Hz", 44090000, 0, 10, 4409, 9},
        {"48,000 Hz", 48000000, 0, 1, 480, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new unit. The expected figures count from frame 2 of a fresh sample
        // clock, although earlier cases have moved the kernel's time on.
        UsbUnit unit = configured_unit();
        unit.set_capture_rate(c.millihertz);
        unit.set_capture_phase(c.phase);
        std::vector<std::unique_ptr<Transfer>> transfers;
        for (ULONG i = 0; i < c.transfers; i++) {
            // Held by pointer, so that the transfers stay in place while the vector grows; what
            // has been sent refers to their addresses.
            transfers.push_back(std::make_unique<Transfer>());
            iso(*transfers.back(), unit.pipe(kCapture), true, 10);
            ASSERT_EQ(send(unit.pdo(), *transfers.back()), STATUS_PENDING);
        }
        // The latency plus ten frames for each transfer: 102 ms for ten of them, 12 ms for the
        // single one at 48,000 Hz.
        kernel.advance_ms(2 + 10 * c.transfers);
        ULONG frames = 0;
        for (auto& t : transfers) {
            ASSERT_TRUE(t->done);
            frames += sum(frames_of(*t));
        }
        // A hundred packets show a drift that ten do not: at 44.11 the count is floor(102 x 44.11)
        // - floor(2 x 44.11) = 4499 - 88 = 4411, one more than at 44.1.
        EXPECT_EQ(frames, c.frames);
        std::vector<ULONG> first = frames_of(*transfers[0]);
        for (int i = 0; i < 10; i++) {
            ULONG base = static_cast<ULONG>(c.millihertz / 1000000);
            EXPECT_EQ(first[i], i == c.longer_packet ? base + 1 : base) << i;
        }
        transfers.clear();
        unit.unplug();
    }
}

TEST_F(UsbTest, InjectedJitterShortEmptyAndFailedPacketsArriveAsInjected) {
    const std::vector<ULONG> plain = {44, 44, 44, 44, 44, 44, 44, 45, 44, 44};  // frames 2..11
    struct Case {
        const char* name;
        // Runs on the configured unit before anything is sent, so the packet numbers it uses count
        // from the unit's first capture packet.
        std::function<void(UsbUnit&)> inject;
        std::vector<ULONG> frames;
        std::vector<USBD_STATUS> failed;  // per packet: the status, success where empty
        USBD_STATUS urb_status;
        NTSTATUS status;
    };
    // Builds the expected counts from the undisturbed ones and changes just the packets named. It
    // works on a copy, so the cases do not affect each other.
    auto with = [&plain](std::initializer_list<std::pair<int, ULONG>> changes) {
        std::vector<ULONG> out = plain;
        for (auto [packet, frames] : changes) out[packet] = frames;
        return out;
    };
    std::vector<USBD_STATUS> one_failed(10, USBD_STATUS_SUCCESS);
    // The injection for this case names no status, and this is the one the packet then carries.
    one_failed[6] = USBD_STATUS_ISO_TD_ERROR;
    const Case cases[] = {
        {"jitter",
         [](UsbUnit& u) {
             // The offsets alternate from one packet edge to the next. A packet that begins one
             // frame late and ends one early loses two, 44 - 2 = 42, and the next one gains them,
             // 44 + 2 = 46. The sum stays 441.
             u.set_capture_jitter({1, -1});
         },
         {42, 46, 42, 46, 42, 46, 42, 47, 42, 46},
         {},
         USBD_STATUS_SUCCESS,
         STATUS_SUCCESS},
        {"a short packet",
         [](UsbUnit& u) {
             u.inject_capture({3, CaptureFault::Short, 20});
         },
         with({{3, 20}}),
         {},
         USBD_STATUS_SUCCESS,
         STATUS_SUCCESS},
        {"an empty packet",
         [](UsbUnit& u) {
             u.inject_capture({5, CaptureFault::Empty});
         },
         with({{5, 0}}),
         {},
         USBD_STATUS_SUCCESS,
         STATUS_SUCCESS},
        {"a failed packet",
         [](UsbUnit& u) {
             // A single failed packet is marked in its descriptor and counted in ErrorCount, but
             // the URB and the IRP still succeed.
             u.inject_capture({6, CaptureFault::Failed});
         },
         with({{6, 0}}), one_failed, USBD_STATUS_SUCCESS, STATUS_SUCCESS},
        {"every packet failed",
         [](UsbUnit& u) {
             // With all ten packets failed the URB itself fails, and the IRP with it. The status
             // given here takes the place of the default one.
             for (uint64_t p = 0; p < 10; p++)
                 u.inject_capture({p, CaptureFault::Failed, 0, USBD_STATUS_DATA_UNDERRUN});
         },
         std::vector<ULONG>(10, 0), std::vector<USBD_STATUS>(10, USBD_STATUS_DATA_UNDERRUN),
         USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbUnit unit = configured_unit();
        c.inject(unit);
        Transfer t;
        iso(t, unit.pipe(kCapture), true, 10);
        ASSERT_EQ(send(unit.pdo(), t), STATUS_PENDING);
        kernel.advance_ms(12);
        ASSERT_TRUE(t.done);
        EXPECT_EQ(frames_of(t), c.frames);
        EXPECT_EQ(t.status, c.status);
        EXPECT_EQ(t.iso().Hdr.Status, c.urb_status);
        ULONG errors = 0;
        PUSBD_ISO_PACKET_DESCRIPTOR packets = t.iso().IsoPacket;
        for (ULONG i = 0; i < 10; i++) {
            USBD_STATUS expected = c.failed.empty() ? USBD_STATUS_SUCCESS : c.failed[i];
            EXPECT_EQ(packets[i].Status, expected) << i;
            // The comparison adds 0 or 1, so the sum is the number of packets marked as failed: 0,
            // 1 or 10 in these cases.
            errors += !USBD_SUCCESS(expected);
        }
        EXPECT_EQ(t.iso().ErrorCount, errors);
        // A short packet carries the first frames of its millisecond; the next
        // packet goes on with the clock.
        if (c.frames[3] == 20) {
            // Three packets of 44 come before the short one, so it begins at entry 132 and fills
            // 20 entries. Entry 152 already belongs to the next packet, at clock index 88 + 4 x
            // 44: the 24 frames left out are lost, not delivered later.
            std::vector<std::pair<int32_t, int32_t>> frames = captured(t);
            EXPECT_EQ(frames[132], signal(88 + 132));
            EXPECT_EQ(frames[132 + 19], signal(88 + 132 + 19));
            EXPECT_EQ(frames[132 + 20], signal(88 + 176));
        }
        unit.unplug();
    }
}

// What a timer's DPC finds at the instant it runs, kept for the checks made after the clock has
// moved past it.
struct TimerSeen {
    Transfer* transfer = nullptr;
    int64_t time = -1;
    bool transfer_done = false;
};

VOID NTAPI note_timer(PKDPC, PVOID context, PVOID, PVOID) {
    auto* seen = static_cast<TimerSeen*>(context);
    // Interrupt time counts units of 100 ns, the scale of the transfers' completion times, so the
    // two can be compared directly.
    seen->time = static_cast<int64_t>(KeQueryInterruptTime());
    // Copied at this moment, because the transfer is done in any case by the time the test looks.
    seen->transfer_done = seen->transfer->done;
}

// Frames that begin within the millisecond: a transfer completes at its
// frame's boundary, after a timer of the whole millisecond before it; on
// whole milliseconds, a transfer completes before a timer of the same
// instant. A playback transfer's packets are at hand from its acceptance on.
TEST_F(UsbTest, FramesBeginAtTheUnitsPhaseAndCompleteBeforeTimersOfTheirInstant) {
    kernel.set_time_increment(kMillisecond);  // timers expire on whole milliseconds
    for (uint32_t phase_us : {250u, 0u}) {
        SCOPED_TRACE(phase_us);
        UsbUnitOptions options;
        options.frame_phase_us = phase_us;
        UsbUnit unit = configured_unit(std::move(options));
        // The second pass starts 10 ms after the first, so the timer's relative due time has to be
        // reckoned from here.
        int64_t start = static_cast<int64_t>(KeQueryInterruptTime());
        Transfer a, b;
        iso(a, unit.pipe(kCapture), true, 3);
        const std::vector<ULONG> out = {264, 264, 270};
        iso(b, unit.pipe(kPlayback), false, 3, out);
        std::fill(b.data.begin(), b.data.end(), 0x5A);
        ASSERT_EQ(send(unit.pdo(), a), STATUS_PENDING);
        ASSERT_EQ(send(unit.pdo(), b), STATUS_PENDING);
        uint64_t first = a.iso().StartFrame;
        std::vector<PlayedPacket> waiting = unit.scheduled();
        ASSERT_EQ(waiting.size(), 3u);
        EXPECT_EQ(waiting[0].frame, b.iso().StartFrame);
        EXPECT_EQ(waiting[2].bytes, std::vector<uint8_t>(270, 0x5A));
        // a ends where frame first + 3 begins.
        int64_t end = static_cast<int64_t>(first + 3 - bus().frame_offset()) * kMillisecond +
                      static_cast<int64_t>(phase_us) * 10;
        // With no frame offset, a start frame of 2 and a phase of 250 us, the end is 5 x 10000 +
        // 250 x 10 = 52500 units and the whole millisecond before it is 50000. The timer and its
        // DPC are locals of this pass, so they have to fire before it ends; the 10 ms advance
        // covers that.
        KTIMER timer;
        KDPC dpc;
        TimerSeen seen{&a};
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, note_timer, &seen);
        LARGE_INTEGER due;
        // A negative due time is relative to now. Dividing and multiplying by the millisecond
        // rounds the end down to an instant at which a timer can expire; at phase 0 that is the
        // end itself.
        due.QuadPart = -(end / kMillisecond * kMillisecond - start);
        KeSetTimer(&timer, due, &dpc);
        kernel.advance_ms(10);
        EXPECT_EQ(a.time, end);
        EXPECT_EQ(seen.time, end / kMillisecond * kMillisecond);
        // At phase 0 both fall on one instant and the transfer goes first. At 250 us the timer
        // comes 2500 units earlier and finds the transfer still pending.
        EXPECT_EQ(seen.transfer_done, phase_us == 0);
        EXPECT_TRUE(b.done);
        EXPECT_TRUE(unit.scheduled().empty());
        EXPECT_EQ(unit.take_played().size(), 3u);
        unit.unplug();
    }
}

TEST_F(UsbTest, StartFramesContinuePerPipeAndTakeTheLatencyOnAnIdlePipe) {
    UsbUnit unit = configured_unit();
    // Moves the frame numbers but not the clock: frame 500 is time 0, so a transfer that ends
    // where frame 505 begins completes at 5 ms.
    bus().set_frame_offset(500);
    unit.set_start_latency(kPlayback, 5);
    const std::vector<ULONG> out = {264, 264, 270};
    Transfer a, b, c, d;
    iso(a, unit.pipe(kCapture), true, 3);
    iso(b, unit.pipe(kCapture), true, 3);
    iso(c, unit.pipe(kPlayback), false, 3, out);
    iso(d, unit.pipe(kPlayback), false, 3, out);
    for (Transfer* t : {&a, &b, &c, &d}) ASSERT_EQ(send(unit.pdo(), *t), STATUS_PENDING);
    EXPECT_EQ(a.iso().StartFrame, 502u);
    EXPECT_EQ(b.iso().StartFrame, 505u);  // right after a
    EXPECT_EQ(c.iso().StartFrame, 505u);  // its own pipe's latency
    // Follows c on the playback pipe, 505 + 3. The pipes keep their places apart, so the capture
    // transfers have no part in it.
    EXPECT_EQ(d.iso().StartFrame, 508u);
    kernel.advance_ms(5);
    EXPECT_TRUE(a.done);
    EXPECT_EQ(a.time, 5 * kMillisecond);
    EXPECT_FALSE(b.done || c.done);
    kernel.advance_ms(6);
    for (Transfer* t : {&b, &c, &d}) EXPECT_TRUE(t->done);
    EXPECT_EQ(d.time, 11 * kMillisecond);
    // The capture pipe ran dry at frame 508: the latency again.
    Transfer e;
    iso(e, unit.pipe(kCapture), true, 1);
    ASSERT_EQ(send(unit.pdo(), e), STATUS_PENDING);
    // The clock is at frame 511, so the start is 511 + 2. Going on right after b would have given
    // 508, which is already past.
    EXPECT_EQ(e.iso().StartFrame, 513u);
    // A start frame of the driver's own.
    Transfer f;
    // With flags of 0 the transfer does not ask to start as soon as possible, so the start frame
    // set in the next line is the one that counts.
    iso(f, unit.pipe(kPlayback), false, 1, {264}, 0);
    f.iso().StartFrame = 520;
    ASSERT_EQ(send(unit.pdo(), f), STATUS_PENDING);
    EXPECT_EQ(f.iso().StartFrame, 520u);
    kernel.advance_ms(10);
    EXPECT_TRUE(e.done && f.done);
    // Frame 520 ends where 521 begins, 21 frames after frame 500.
    EXPECT_EQ(f.time, 21 * kMillisecond);
}

TEST_F(UsbTest, PlaybackPacketsAreRecordedAsTheUnitTakesThem) {
    UsbUnit unit = configured_unit();
    Transfer t;
    // 44 + 44 + 45 makes 133 frames, the number the fill below counts to.
    const std::vector<ULONG> lengths = {44 * kUsbFrameBytes, 44 * kUsbFrameBytes, 45 * kUsbFrameBytes};
    iso(t, unit.pipe(kPlayback), false, 3, lengths);
    for (ULONG k = 0; k < 133; k++) {
        for (int channel = 0; channel < 2; channel++) {
            // Channel 1 gets the negated value, so swapped channels or a lost sign would show. The
            // largest value, 132 x 1000, fits in 24 bits.
            int32_t value = static_cast<int32_t>(k * 1000) * (channel ? -1 : 1);
            // Playback frames lie back to back across the packets, so one running number is enough
            // to place them.
            uint8_t* at = t.data.data() + k * kUsbFrameBytes + channel * 3;
            at[0] = static_cast<uint8_t>(value);
            at[1] = static_cast<uint8_t>(value >> 8);
            at[2] = static_cast<uint8_t>(value >> 16);
        }
    }
    ASSERT_EQ(send(unit.pdo(), t), STATUS_PENDING);
    kernel.advance_ms(5);
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.status, STATUS_SUCCESS);
    std::vector<PlayedPacket> played = unit.take_played();
    ASSERT_EQ(played.size(), 3u);
    // Runs on across the packets, so the check covers their order as well as the samples within
    // them.
    ULONG k = 0;
    for (ULONG i = 0; i < 3; i++) {
        EXPECT_EQ(played[i].endpoint, kPlayback);
        EXPECT_EQ(played[i].frame, 2 + i);
        EXPECT_EQ(played[i].frames(), i == 2 ? 45u : 44u);
        for (ULONG f = 0; f < played[i].frames(); f++, k++) {
            ASSERT_EQ(played[i].sample(f, 0), static_cast<int32_t>(k * 1000));
            ASSERT_EQ(played[i].sample(f, 1), -static_cast<int32_t>(k * 1000));
        }
    }
    EXPECT_EQ(unit.transfers().back().packet_lengths, lengths);
    EXPECT_TRUE(unit.take_played().empty());
}

// What the real stack refuses at submission: completed inside IoCallDriver.
TEST_F(UsbTest, WhatTheStackRefusesCompletesAtOnceWithAUsbdError) {
    // Stays plugged in throughout, so its handle is a live one that merely belongs to another
    // unit.
    UsbUnit other = configured_unit();
    USBD_PIPE_HANDLE foreign = other.pipe(kPlayback);
    UsbUnit unit = configured_unit();
    // Becomes stale in the next line, where selecting the interface again replaces the pipe's
    // handle.
    USBD_PIPE_HANDLE stale = unit.pipe(kPlayback);
    ASSERT_EQ(select_interface(unit.pdo(), 1, 1, nullptr, 1), STATUS_SUCCESS);  // new handles
    // If one of these comparisons failed, a case below would be using a handle other than the one
    // its name claims.
    ASSERT_NE(unit.pipe(kPlayback), stale);
    ASSERT_NE(foreign, stale);
    const std::vector<ULONG> fine = {264, 264};
    struct Case {
        const char* name;
        std::function<void(Transfer&, UsbUnit&)> make;
        USBD_STATUS usbd;
    };
    const Case cases[] = {
        {"a stale pipe handle", [&](Transfer& t, UsbUnit&) { iso(t, stale, false, 2, fine); },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"another unit's pipe handle", [&](Transfer& t, UsbUnit&) { iso(t, foreign, false, 2, fine); },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"no pipe handle", [&](Transfer& t, UsbUnit&) { iso(t, nullptr, false, 2, fine); },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"an isochronous URB on a bulk pipe",
         [&](Transfer& t, UsbUnit& u) { iso(t, u.pipe(kMidiOut), false, 2, fine); },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"a bulk URB on an isochronous pipe",
         [&](Transfer& t, UsbUnit& u) { bulk(t, u.pipe(kPlayback), false, 8); },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"a packet longer than its endpoint's",
         [&](Transfer& t, UsbUnit& u) {
             // 318 bytes are 53 whole frames, so the packet is refused for its size and not for
             // splitting a frame.
             iso(t, u.pipe(kPlayback), false, 2, {264, 318});
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"a packet offset past the buffer",
         [&](Transfer& t, UsbUnit& u) {
             iso(t, u.pipe(kPlayback), false, 2, fine);
             // The two packets hold 528 bytes together, so an offset of 600 lies past their end.
             t.iso().IsoPacket[1].Offset = 600;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"packet offsets going back",
         [&](Transfer& t, UsbUnit& u) {
             iso(t, u.pipe(kCapture), true, 2);
             // Packet 1 now starts at 0, ahead of packet 0 at 300, while offsets have to rise from
             // one packet to the next.
             t.iso().IsoPacket[1].Offset = 0;
             t.iso().IsoPacket[0].Offset = 300;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"a URB shorter than its packets",
         [&](Transfer& t, UsbUnit& u) {
             iso(t, u.pipe(kCapture), true, 4);
             // The header now has room for three descriptors while the packet count still says
             // four, so the fourth lies outside the URB's stated length.
             t.iso().Hdr.Length -= sizeof(USBD_ISO_PACKET_DESCRIPTOR);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"no packets",
         [&](Transfer& t, UsbUnit& u) {
             iso(t, u.pipe(kCapture), true, 1);
             t.iso().NumberOfPackets = 0;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"256 packets", [&](Transfer& t, UsbUnit& u) { iso(t, u.pipe(kCapture), true, 256); },
         USBD_STATUS_INVALID_PARAMETER},
        {"a direction against its endpoint's",
         [&](Transfer& t, UsbUnit& u) {
             iso(t, u.pipe(kPlayback), false, 2, fine);
             t.iso().TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"no buffer",
         [&](Transfer& t, UsbUnit& u) {
             iso(t, u.pipe(kPlayback), false, 2, fine);
             t.iso().TransferBuffer = nullptr;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"a bulk transfer longer than its pipe's maximum",
         [&](Transfer& t, UsbUnit& u) { bulk(t, u.pipe(kMidiOut), false, 4097); },
         USBD_STATUS_INVALID_PARAMETER},
        {"a start frame that has begun",
         [&](Transfer& t, UsbUnit& u) {
             // Flags of 0 leave out the start as soon as possible, so the frame given next is
             // used, and the current frame is already under way.
             iso(t, u.pipe(kPlayback), false, 2, fine, 0);
             t.iso().StartFrame = bus().frame();
         },
         USBD_STATUS_BAD_START_FRAME},
        {"a start frame too far ahead",
         [&](Transfer& t, UsbUnit& u) {
             iso(t, u.pipe(kPlayback), false, 2, fine, 0);
             t.iso().StartFrame = bus().frame() + 1024;
         },
         USBD_STATUS_BAD_START_FRAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The URB gets room for 256 descriptors, so the case of 256 packets can be laid out in
        // full and is refused for its count, not for a short URB.
        Transfer t(sizeof(URB) + 256 * sizeof(USBD_ISO_PACKET_DESCRIPTOR), 8192);
        c.make(t, unit);
        // The IRP's status is the same for all the cases; the URB's status checked below is what
        // tells them apart.
        EXPECT_EQ(send(unit.pdo(), t), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(t.done);  // inside IoCallDriver
        EXPECT_EQ(t.urb()->UrbHeader.Status, c.usbd);
        // A refused transfer is recorded all the same, as the latest one.
        EXPECT_TRUE(unit.transfers().back().refused);
    }
    EXPECT_EQ(unit.pending(), 0u);
}

// Errors on demand: a refusal completes the IRP inside IoCallDriver, on the
// caller's thread at its IRQL; a failure completes it in its time.
TEST_F(UsbTest, TransfersFailOnDemandAtOnceOrInTheirTime) {
    UsbUnit unit = configured_unit();
    // The third value picks the moment: true refuses inside the call, false lets the transfer run
    // its time and then fails it.
    unit.fail_transfers({kCapture, 1, true, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL});
    unit.fail_transfers({kPlayback, 1, false, USBD_STATUS_BUFFER_OVERRUN, STATUS_DEVICE_NOT_CONNECTED});
    Transfer refused, failed, later;
    iso(refused, unit.pipe(kCapture), true, 2);
    iso(failed, unit.pipe(kPlayback), false, 2, {264, 264});
    iso(later, unit.pipe(kCapture), true, 2);
    {
        // As a completion routine resubmits: at DISPATCH_LEVEL.
        KIRQL irql;
        // The refusal runs the completion routine at the sender's own IRQL. Raising it first lets
        // the check on refused.irql tell that level from the test's usual one.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        EXPECT_EQ(send(unit.pdo(), refused), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(refused.done);
        KeLowerIrql(irql);
    }
    EXPECT_EQ(refused.thread, std::this_thread::get_id());
    EXPECT_EQ(refused.irql, DISPATCH_LEVEL);
    EXPECT_EQ(refused.iso().Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(send(unit.pdo(), failed), STATUS_PENDING);
    EXPECT_EQ(send(unit.pdo(), later), STATUS_PENDING);  // the refusal was the one asked for
    EXPECT_EQ(later.iso().StartFrame, 2u);               // a refused transfer takes no frames
    kernel.advance_ms(4);
    ASSERT_TRUE(failed.done && later.done);
    EXPECT_EQ(failed.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(failed.iso().Hdr.Status, USBD_STATUS_BUFFER_OVERRUN);
    // The whole transfer failed, so both of its packets count as errors.
    EXPECT_EQ(failed.iso().ErrorCount, 2u);
    EXPECT_EQ(later.status, STATUS_SUCCESS);
    EXPECT_TRUE(unit.played().empty());  // the failed transfer played nothing
    std::vector<TransferRecord> records = unit.transfers();
    // The refusal comes first in the records, since it was complete before the other two were
    // sent.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].refused);
    EXPECT_EQ(records[1].usbd, USBD_STATUS_BUFFER_OVERRUN);
}

TEST_F(UsbTest, CancelledTransfersCompleteCancelledAndTheOthersKeepTheirFrames) {
    UsbUnit unit = configured_unit();
    ASSERT_EQ(select_interface(unit.pdo(), 3, 0), STATUS_SUCCESS);
    Transfer a, b, c, read;
    for (Transfer* t : {&a, &b, &c}) {
        iso(*t, unit.pipe(kCapture), true, 2);
        ASSERT_EQ(send(unit.pdo(), *t), STATUS_PENDING);
    }
    // No bytes are queued for this read, so it stays pending until it is cancelled.
    bulk(read, unit.pipe(kMidiIn), true, 32, USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(send(unit.pdo(), read), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(b.irp));
    EXPECT_TRUE(IoCancelIrp(read.irp));
    // The cancels complete both transfers before they return: the clock has not moved since they
    // were sent.
    ASSERT_TRUE(b.done && read.done);
    EXPECT_EQ(b.status, STATUS_CANCELLED);
    EXPECT_EQ(b.iso().Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_EQ(read.bulk().Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_FALSE(IoCancelIrp(b.irp));  // done: nothing to cancel
    Transfer d;
    iso(d, unit.pipe(kCapture), true, 2);
    ASSERT_EQ(send(unit.pdo(), d), STATUS_PENDING);
    // The frames of b, 4 and 5, are left empty: c was given frame 6 when it was sent and is not
    // moved up.
    EXPECT_EQ(c.iso().StartFrame, 6u);
    EXPECT_EQ(d.iso().StartFrame, 8u);  // after c, the pipe's last
    kernel.advance_ms(10);
    EXPECT_TRUE(a.done && c.done && d.done);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(unit.pending(), 0u);
}

// Transfers cancelled from another thread while the clock runs complete once,
// by their cancel or in their time.
TEST_F(UsbTest, CancelRacesCompletionWithoutLosingATransfer) {
    UsbUnit unit = configured_unit();
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int i = 0; i < 64; i++) {
        // Held by pointer so that the growing vector does not move them: the completions and the
        // other thread use their addresses.
        transfers.push_back(std::make_unique<Transfer>());
        iso(*transfers.back(), unit.pipe(kCapture), true, 1);
        ASSERT_EQ(send(unit.pdo(), *transfers.back()), STATUS_PENDING);
    }
    // Goes from the last transfer down in steps of two: the odd numbers 63 to 1, 32 in all. The
    // clock completes them from the first up, so the two work towards each other.
    std::thread canceller([&] {
        for (int i = 63; i >= 0; i -= 2) IoCancelIrp(transfers[static_cast<size_t>(i)]->irp);
    });
    // Steps of one frame let cancels fall between completions. The last transfer runs in frame 65
    // and ends at 66, so 70 steps cover them all.
    for (int ms = 0; ms < 70; ms++) kernel.advance_ms(1);
    // The canceller has to be finished before the results are read and before the transfers it
    // refers to are destroyed.
    canceller.join();
    // Runs any DPC still queued once the other thread has ended, before the checks.
    kernel.run_dpcs();
    int cancelled = 0;
    for (auto& t : transfers) {
        ASSERT_TRUE(t->done);
        EXPECT_TRUE(t->status == STATUS_SUCCESS || t->status == STATUS_CANCELLED);
        cancelled += t->status == STATUS_CANCELLED;
    }
    // A bound from above, since the number of cancels that come in time depends on how the threads
    // run. One that comes too late leaves a success.
    EXPECT_LE(cancelled, 32);
    EXPECT_EQ(unit.transfers().size(), 64u);  // each ended once
}

TEST_F(UsbTest, UnplugCompletesEverythingWithTheDeviceGoneStatus) {
    UsbUnit unit = configured_unit();
    ASSERT_EQ(select_interface(unit.pdo(), 3, 0), STATUS_SUCCESS);
    Transfer capture, playback, read, write;
    iso(capture, unit.pipe(kCapture), true, 4);
    iso(playback, unit.pipe(kPlayback), false, 1, {264});
    bulk(read, unit.pipe(kMidiIn), true, 32, USBD_SHORT_TRANSFER_OK);
    bulk(write, unit.pipe(kMidiOut), false, 8);
    // One transfer is left pending on each of the four pipes. The clock does not move from here
    // on, so what completes them is the unplug.
    for (Transfer* t : {&capture, &playback, &read, &write}) ASSERT_EQ(send(unit.pdo(), *t), STATUS_PENDING);
    // Drops what was recorded up to here, so the list compared below holds what the unplug brings,
    // in its order.
    routines.seen.clear();
    unit.unplug();
    for (Transfer* t : {&capture, &playback, &read, &write}) {
        ASSERT_TRUE(t->done);
        EXPECT_EQ(t->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(t->urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        EXPECT_EQ(t->irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(routines.seen, (std::vector<std::string>{"27/23", "27/2"}));
    EXPECT_FALSE(unit.plugged());
    EXPECT_EQ(unit.pdo(), nullptr);
    EXPECT_TRUE(unit.midi_out().empty());  // the write never went out
    EXPECT_EQ(unit.transfers().size(), 4u);
}

// A unit gone at its K-th control request refuses everything after it until
// Plug and Play removes it.
TEST_F(UsbTest, AUnitThatWentAwayRefusesEveryLaterRequest) {
    UsbUnitOptions options;
    // Requests are counted from the start: three during setup, and the frame number asked for
    // below is the fourth. The capture transfer sent in between does not count.
    options.unplug_at = 4;  // after the configuration and the two interfaces
    UsbUnit unit = configured_unit(options);
    Transfer pending, later;
    iso(pending, unit.pipe(kCapture), true, 4);
    ASSERT_EQ(send(unit.pdo(), pending), STATUS_PENDING);
    URB frame{};
    frame.UrbGetCurrentFrameNumber.Hdr.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    frame.UrbGetCurrentFrameNumber.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    // The unit goes away on this request. The request fails, and the pending transfer is completed
    // along with it, without a step of the clock.
    EXPECT_EQ(send_sync(unit.pdo(), &frame), STATUS_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(pending.done);
    EXPECT_EQ(pending.status, STATUS_DEVICE_NOT_CONNECTED);
    iso(later, unit.pipe(kCapture), true, 4);
    // The PDO and the pipe's handle can still be used here; a transfer sent to them is completed
    // inside the call.
    EXPECT_EQ(send(unit.pdo(), later), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(later.done);
    EXPECT_EQ(later.iso().Hdr.Status, USBD_STATUS_DEVICE_GONE);
    // The request that finds the unit gone is logged like the others, with a frame of 0.
    EXPECT_EQ(unit.control_traffic().back().line, "frame-number -> status=0xC000009D frame=0");
    EXPECT_TRUE(unit.plugged());
    // Going away and being removed are two steps: up to this call the unit still counts as plugged
    // in.
    EXPECT_EQ(bus().remove_gone(), 1);
    EXPECT_FALSE(unit.plugged());
}

TEST_F(UsbTest, BulkOutRecordsFourBytePacketsAndCompletesAtTheNextFrame) {
    UsbUnit unit = configured_unit();
    ASSERT_EQ(select_interface(unit.pdo(), 3, 0), STATUS_SUCCESS);
    // Starts in the middle of a frame, to show that completion comes at the next frame's edge and
    // not a whole millisecond after the send.
    kernel.advance(kMillisecond / 2);
    Transfer first, second;
    bulk(first, unit.pipe(kMidiOut), false, 12);
    bulk(second, unit.pipe(kMidiOut), false, 4);
    const uint8_t bytes[] = {0x09, 0x90, 0x3C, 0x64, 0x08, 0x80, 0x3C, 0x00, 0x0B, 0xB0, 0x07, 0x7F};
    std::memcpy(first.data.data(), bytes, sizeof bytes);
    // The length is given because the literal holds zero bytes, at which a string copy would stop.
    std::memcpy(second.data.data(), "\x0F\xF8\x00\x00", 4);
    ASSERT_EQ(send(unit.pdo(), first), STATUS_PENDING);
    ASSERT_EQ(send(unit.pdo(), second), STATUS_PENDING);
    kernel.advance(kMillisecond / 2 - 1);
    EXPECT_FALSE(first.done);
    kernel.advance(1);
    ASSERT_TRUE(first.done && second.done);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.time, kMillisecond);
    // A recorded packet is its four bytes with the first one lowest: 09 90 3C 64 gives 0x643C9009.
    // The packets of both transfers stand in one list, in the order sent.
    EXPECT_EQ(unit.take_midi_out(), (std::vector<uint32_t>{0x643C9009, 0x003C8008, 0x7F07B00B, 0x0000F80F}));
    EXPECT_EQ(unit.transfers()[0].length, 12u);
    EXPECT_EQ(unit.transfers()[0].start_frame, 1u);
    EXPECT_TRUE(unit.take_midi_out().empty());
}

TEST_F(UsbTest, BulkInKeepsAReadPendingUntilPacketsCome) {
    UsbUnit unit = configured_unit();
    ASSERT_EQ(select_interface(unit.pdo(), 3, 0), STATUS_SUCCESS);
    Transfer read;
    bulk(read, unit.pipe(kMidiIn), true, 32, USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(send(unit.pdo(), read), STATUS_PENDING);
    kernel.advance_ms(5);
    EXPECT_FALSE(read.done);
    // These bytes go to the read that is already pending, at the next frame.
    unit.queue_midi_in_packets({0x643C9009, 0x003C8008});
    kernel.advance_ms(1);
    ASSERT_TRUE(read.done);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    // Eight bytes came for a read of 32. The short-transfer flag allows that, and the length is
    // cut to what arrived.
    EXPECT_EQ(read.bulk().TransferBufferLength, 8u);
    EXPECT_EQ(read.data[0], 0x09);
    EXPECT_EQ(read.data[7], 0x00);
    EXPECT_EQ(read.data[5], 0x80);

    // More than a read takes: the rest goes to the next read.
    std::vector<uint8_t> forty(40);
    // Each byte holds its own position, so the first byte of the second read shows where the first
    // read stopped.
    for (size_t i = 0; i < forty.size(); i++) forty[i] = static_cast<uint8_t>(i);
    unit.queue_midi_in(forty);
    Transfer second;
    bulk(read, unit.pipe(kMidiIn), true, 32, USBD_SHORT_TRANSFER_OK);
    bulk(second, unit.pipe(kMidiIn), true, 32, USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(send(unit.pdo(), read), STATUS_PENDING);
    ASSERT_EQ(send(unit.pdo(), second), STATUS_PENDING);
    // One read is served per frame: the first takes 32 bytes at this one, and the second gets the
    // other 8 at the next.
    kernel.advance_ms(1);
    ASSERT_TRUE(read.done);
    EXPECT_FALSE(second.done);
    EXPECT_EQ(read.bulk().TransferBufferLength, 32u);
    kernel.advance_ms(1);
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.bulk().TransferBufferLength, 8u);
    EXPECT_EQ(second.data[0], 32);

    // A short transfer the read does not allow is an error.
    unit.queue_midi_in_packets({0x643C9009});
    // Without the short-transfer flag, 4 bytes for a read of 32 are an error, yet the length still
    // tells how many arrived.
    bulk(read, unit.pipe(kMidiIn), true, 32);
    ASSERT_EQ(send(unit.pdo(), read), STATUS_PENDING);
    kernel.advance_ms(1);
    ASSERT_TRUE(read.done);
    EXPECT_EQ(read.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(read.bulk().Hdr.Status, USBD_STATUS_ERROR_SHORT_TRANSFER);
    EXPECT_EQ(read.bulk().TransferBufferLength, 4u);
}

TEST_F(UsbTest, BulkFaultsStallsAndCompletionsInsideIoCallDriver) {
    UsbUnit unit = configured_unit();
    ASSERT_EQ(select_interface(unit.pdo(), 3, 0), STATUS_SUCCESS);
    // Sends one packet of four bytes that the tag tells apart, and hands back the status of the
    // send, so the caller can tell a pending transfer from one completed at once.
    auto out = [&](Transfer& t, uint8_t tag) {
        bulk(t, unit.pipe(kMidiOut), false, 4);
        t.data[0] = 0x0F;
        t.data[1] = tag;
        return send(unit.pdo(), t);
    };

    // A stalled OUT pipe holds its transfers until released, oldest first.
    unit.set_midi_out_stall(true);
    Transfer a, b, c;
    ASSERT_EQ(out(a, 0xF8), STATUS_PENDING);
    ASSERT_EQ(out(b, 0xFA), STATUS_PENDING);
    ASSERT_EQ(out(c, 0xFC), STATUS_PENDING);
    kernel.advance_ms(5);
    EXPECT_FALSE(a.done || b.done || c.done);
    EXPECT_EQ(unit.midi_out_in_flight(), 3u);
    // Completes the oldest held transfer inside the call, without a step of the clock, and its
    // packet is recorded then.
    unit.release_midi_out(1);
    EXPECT_TRUE(a.done);
    EXPECT_FALSE(b.done);
    EXPECT_EQ(unit.take_midi_out(), (std::vector<uint32_t>{0x0000F80F}));
    // Ending the stall does not itself complete what was held: b and c wait for the next frame and
    // then go together, still in their order.
    unit.set_midi_out_stall(false);
    EXPECT_FALSE(b.done);
    kernel.advance_ms(1);
    EXPECT_TRUE(b.done && c.done);
    EXPECT_EQ(unit.take_midi_out(), (std::vector<uint32_t>{0x0000FA0F, 0x0000FC0F}));
    EXPECT_TRUE(unit.transfers()[0].held);

    // A failed read carries nothing and leaves the queued bytes queued: the
    // pending read fails first, then the next one.
    Transfer read;
    bulk(read, unit.pipe(kMidiIn), true, 32, USBD_SHORT_TRANSFER_OK);
    ASSERT_EQ(send(unit.pdo(), read), STATUS_PENDING);
    // Set while a read is already pending and before the bytes come: the count of 2 covers this
    // read and the one after it.
    unit.fail_midi_in(2);
    unit.queue_midi_in_packets({0x643C9009});
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // The first pass uses the read that is already pending; the later ones send it again.
        if (i) {
            bulk(read, unit.pipe(kMidiIn), true, 32, USBD_SHORT_TRANSFER_OK);
            ASSERT_EQ(send(unit.pdo(), read), STATUS_PENDING);
        }
        kernel.advance_ms(1);
        ASSERT_TRUE(read.done);
        EXPECT_EQ(read.status, i < 2 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        EXPECT_EQ(read.bulk().Hdr.Status, i < 2 ? USBD_STATUS_DEV_NOT_RESPONDING : USBD_STATUS_SUCCESS);
        // The failed reads report no bytes and the third read gets all four, so the failures took
        // nothing from the queue.
        EXPECT_EQ(read.bulk().TransferBufferLength, i < 2 ? 0u : 4u);
    }
    EXPECT_EQ(read.data[1], 0x90);

    // Completions inside IoCallDriver: OUT at once, a read when bytes wait.
    unit.set_midi_sync(true);
    Transfer d;
    EXPECT_EQ(out(d, 0xFE), STATUS_SUCCESS);
    EXPECT_TRUE(d.done);
    EXPECT_EQ(unit.take_midi_out(), (std::vector<uint32_t>{0x0000FE0F}));
    unit.queue_midi_in_packets({0x003C8008});
    bulk(read, unit.pipe(kMidiIn), true, 32, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(send(unit.pdo(), read), STATUS_SUCCESS);
    EXPECT_TRUE(read.done);
    EXPECT_EQ(read.bulk().TransferBufferLength, 4u);
    // The queue is empty now, so even in this mode the read has to stay pending, and a frame
    // completes it once bytes have come.
    bulk(read, unit.pipe(kMidiIn), true, 32, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(send(unit.pdo(), read), STATUS_PENDING);
    unit.queue_midi_in_packets({0x643C9009});
    kernel.advance_ms(1);
    EXPECT_TRUE(read.done);
}

// ---- Misuse the bus catches -------------------------------------------------

NTSTATUS NTAPI locking_completion(PDEVICE_OBJECT, PIRP, PVOID context) {
    // Takes the lock that the submitter holds in the case below and does not release it. Run on
    // the submitter's own thread, it would wait for good.
    KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(context));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(UsbTest, MisuseEndsTheProcessWithItsMessage) {
    // In this style a death test starts the test program anew and runs this test up to the
    // statement in question, so the unit is set up in the child process as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UsbUnit unit = configured_unit();
    auto raise = [](KIRQL level) {
        // The old level is dropped on purpose of use: the process is expected to end at the
        // violation, so nothing lowers the level again.
        KIRQL old;
        KeRaiseIrql(level, &old);
    };
    struct Case {
        const char* name;
        // Runs in a child process, so a level raised or a lock taken here does not reach the next
        // case.
        std::function<void()> body;
        // Part of a regular expression matched against the child's error output, which is why one
        // message can use .* for text it leaves open.
        const char* message;
    };
    const Case cases[] = {
        {"a configuration selected at DISPATCH_LEVEL",
         [&] {
             Transfer t;
             t.urb()->UrbSelectConfiguration.Hdr.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
             t.urb()->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
             // Raised after the URB is filled in, so that the send is the first call made at this
             // level.
             raise(DISPATCH_LEVEL);
             send(unit.pdo(), t);
         },
         "in IOCTL_INTERNAL_USB_SUBMIT_URB: URB_FUNCTION_SELECT_CONFIGURATION above PASSIVE_LEVEL"},
        {"the controller's name asked for at APC_LEVEL",
         [&] {
             std::vector<uint8_t> name(64);
             raise(APC_LEVEL);
             send_sync(unit.pdo(), name.data(), IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME,
                       reinterpret_cast<PVOID>(ULONG_PTR{64}));
         },
         "in IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: the controller's name above PASSIVE_LEVEL"},
        // A driver that submits holding the lock its completion routine takes
        // deadlocks on a synchronous refusal, which completes on its own
        // thread: the kernel's rule against sending with a spin lock held shows
        // the fault before the refusal comes.
        {"a refusal completing into the submitter's own lock",
         [&] {
             unit.fail_transfers({kCapture, 1, true});
             // Allocated from the pool and not on the stack, so that the message can name the lock
             // by the tag of its block.
             auto* lock =
                 static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), 'Ddk '));
             KeInitializeSpinLock(lock);
             Transfer t;
             iso(t, unit.pipe(kCapture), true, 1);
             // The IRP is built before the lock is taken, so that sending it is the one step made
             // under the lock.
             t.irp = IoAllocateIrp(unit.pdo()->StackSize, FALSE);
             PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
             next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
             next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
             next->Parameters.Others.Argument1 = t.urb();
             IoSetCompletionRoutine(t.irp, locking_completion, lock, TRUE, TRUE, TRUE);
             KIRQL irql;
             KeAcquireSpinLock(lock, &irql);
             IoCallDriver(unit.pdo(), t.irp);
         },
         "in IoCallDriver: sending an IRP while holding a spin lock; IRQL DISPATCH_LEVEL; locks held: .*pool "
         "block 'Ddk '"},
        {"an unplug at a raised level",
         [&] {
             raise(APC_LEVEL);
             unit.unplug();
         },
         "in UsbUnit::unplug: called above PASSIVE_LEVEL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A body that returns goes on to exit with 0 and fails the test, since the expected code
        // is 3.
        EXPECT_EXIT(
            {
                c.body();
                std::exit(0);
            },
            testing::ExitedWithCode(3), std::string("^nt violation ") + c.message);
    }
}

}  // namespace
}  // namespace winsim::test
