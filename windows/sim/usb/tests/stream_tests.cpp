// What a streaming driver meets on the bus beyond plain transfers: a capture
// stream of given samples and packet lengths, frames that fail, stalls that
// hold submissions until their cancel, refusals after a pipe opens, IRPs
// cancelled before they arrive, and the events and answers that tell which
// completion a submission was made from.
#include <mutex>

#include "windows/sim/usb/tests/usb_test.h"

namespace winsim::test {
namespace {

// Fills every byte of frame k with k, so one byte is enough to tell which frame it came from. The
// number is cut to eight bits; the streams here hold at most 200 frames, so no two of their frames
// look alike.
std::vector<uint8_t> numbered_frames(size_t count) {
    std::vector<uint8_t> out(count * kUsbFrameBytes);
    for (size_t k = 0; k < count; k++) {
        for (size_t b = 0; b < kUsbFrameBytes; b++) out[k * kUsbFrameBytes + b] = static_cast<uint8_t>(k);
    }
    return out;
}

// The first byte of each frame a capture packet carries: the frame's number
// in the stream.
std::vector<uint8_t> frame_numbers(Transfer& t, ULONG packet) {
    std::vector<uint8_t> out;
    PUSBD_ISO_PACKET_DESCRIPTOR p = t.iso().IsoPacket + packet;
    // The reported length may exceed the packet's room, so the walk is bounded by the smaller of
    // the two. Whole frames alone count: with frames of six bytes, a length of 9 yields one number
    // and a length of 3 yields none.
    for (ULONG at = 0; at + kUsbFrameBytes <= std::min(p->Length, kStride); at += kUsbFrameBytes)
        out.push_back(t.data[p->Offset + at]);
    return out;
}

// The unit's transfer events as they come, from whichever thread.
struct EventLog {
    // The callback keeps a pointer to this log, so the log has to outlive the unit that is given
    // these options. The tests declare the log before the unit, and so it is destroyed after it.
    UsbUnitOptions options() {
        UsbUnitOptions o;
        o.on_transfer = [this](const TransferEvent& e) {
            std::lock_guard lock(m);
            events.push_back(e);
        };
        return o;
    }
    std::vector<TransferEvent> take() {
        std::lock_guard lock(m);
        return std::exchange(events, {});
    }
    std::mutex m;
    std::vector<TransferEvent> events;
};

// Sends a transfer whose completion routine is the given one, its IRP
// cancelled before it is sent if asked.
NTSTATUS submit(PDEVICE_OBJECT pdo, Transfer& t, PIO_COMPLETION_ROUTINE routine, PVOID context,
                bool cancelled_first = false) {
    // A transfer keeps its IRP from one send to the next. Reuse resets the IRP, its cancel flag
    // included, so it has to come before the stack location is filled and before the cancel asked
    // for below.
    if (!t.irp)
        t.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    else
        IoReuseIrp(t.irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t.urb();
    // The three TRUE flags ask for the routine on success, on error and on cancel, so refused and
    // cancelled transfers reach it as well.
    IoSetCompletionRoutine(t.irp, routine, context, TRUE, TRUE, TRUE);
    if (cancelled_first) IoCancelIrp(t.irp);  // no cancel routine yet: the flag stays
    return IoCallDriver(pdo, t.irp);
}

TEST_F(UsbTest, ACaptureStreamOfGivenFramesLoopsAndMovesOnByTheFramesEachPacketCarries) {
    UsbUnit unit = configured_unit();
    unit.set_capture_data(numbered_frames(100));
    // The length is given for bus frame 3. The stream starts at frame 2, the start latency after
    // frame 0, which makes frame 3 the second packet.
    unit.set_capture_length(3, 10 * kUsbFrameBytes);  // the second packet: ten frames
    Transfer t;
    iso(t, unit.pipe(kCapture), true, 4);
    ASSERT_EQ(send(unit.pdo(), t), STATUS_PENDING);
    kernel.advance_ms(6);
    ASSERT_TRUE(t.done);
    std::vector<uint8_t> first = frame_numbers(t, 0), second = frame_numbers(t, 1),
                         third = frame_numbers(t, 2), fourth = frame_numbers(t, 3);
    ASSERT_EQ(first.size(), 44u);
    EXPECT_EQ(first.front(), 0);
    EXPECT_EQ(first.back(), 43);
    ASSERT_EQ(second.size(), 10u);
    EXPECT_EQ(second.front(), 44);
    EXPECT_EQ(second.back(), 53);
    ASSERT_EQ(third.size(), 44u);
    // The stream moves on by the ten frames delivered, not by the 44 the clock would give: the
    // third packet starts at 44 + 10 = 54 and the fourth at 54 + 44 = 98.
    EXPECT_EQ(third.front(), 54);
    EXPECT_EQ(third.back(), 97);
    // The stream loops.
    EXPECT_EQ(fourth.front(), 98);
    // Frames 98 and 99 end the stream of 100, so the third frame of this packet is frame 0 again.
    EXPECT_EQ(fourth[2], 0);
}

// A reported length is outside input: it may exceed the packet's room, or
// not be a whole number of frames; the bytes written never pass the room.
TEST_F(UsbTest, AGivenCapturePacketLengthIsReportedAsGivenAndWrittenWithinTheRoom) {
    struct Case {
        const char* name;
        ULONG bytes;
        ULONG written;  // of the room's bytes, from the packet's start
    };
    // The rows lie on both sides of a whole frame and of the packet's room. With 9 bytes, all nine
    // are written, yet the stream moves on by the one whole frame among them.
    const Case cases[] = {
        {"none", 0, 0},
        {"half a frame", 3, 3},
        {"a frame and a half", 9, 9},
        {"the whole room", kStride, kStride},
        {"more than the room", kStride + 60, kStride},
        {"far beyond the room", 0x10000, kStride},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbUnit unit = configured_unit();
        unit.set_capture_data(numbered_frames(200));
        // The bus's clock runs on from case to case, so the frame is reckoned from the current
        // one: two ahead, where the start latency puts the first packet.
        unit.set_capture_length(bus().frame() + 2, c.bytes);  // the first packet's
        Transfer t;
        iso(t, unit.pipe(kCapture), true, 2);
        // The filler 0xEE is 238, above the highest frame number of 199, so a byte that still
        // holds it was not written by the unit.
        std::fill(t.data.begin(), t.data.end(), 0xEE);
        ASSERT_EQ(send(unit.pdo(), t), STATUS_PENDING);
        kernel.advance_ms(4);
        ASSERT_TRUE(t.done);
        // The descriptor reports the given length even where it exceeds the room: 0x10000 comes
        // back whole while just kStride bytes are written.
        EXPECT_EQ(t.iso().IsoPacket[0].Length, c.bytes);
        for (ULONG b = 0; b < kStride; b++) {
            bool written = b < c.written;
            ASSERT_EQ(t.data[b] != 0xEE, written) << b;
        }
        // The next packet goes on after the whole frames the first carried.
        EXPECT_EQ(t.data[kStride], static_cast<uint8_t>(c.written / kUsbFrameBytes));
        unit.unplug();
    }
}

TEST_F(UsbTest, TransfersHoldingAFailingFrameCompleteInTheirTimeWithAnError) {
    UsbUnit unit = configured_unit();
    // The three transfers of ten packets take frames 2 to 11, 12 to 21 and 22 to 31, so frame 14
    // is the third packet of the middle one.
    unit.fail_frames(kCapture, 14, 1);
    Transfer before, holding, after;
    for (Transfer* t : {&before, &holding, &after}) {
        iso(*t, unit.pipe(kCapture), true, 10);
        ASSERT_EQ(send(unit.pdo(), *t), STATUS_PENDING);
    }
    kernel.advance_ms(22);
    EXPECT_FALSE(after.done);
    ASSERT_TRUE(before.done && holding.done);
    EXPECT_EQ(before.status, STATUS_SUCCESS);
    EXPECT_EQ(holding.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(holding.iso().Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(holding.time, 22 * kMillisecond);  // in its time, not at once
    kernel.advance_ms(10);
    ASSERT_TRUE(after.done);
    EXPECT_EQ(after.status, STATUS_SUCCESS);
}

TEST_F(UsbTest, SubmissionsDuringAStallStayHeldUntilCancelledAndTheOthersRunOn) {
    EventLog log;
    UsbUnit unit = configured_unit(log.options());
    // The stall covers frames 5 and 6. What counts is the frame in which a transfer is submitted,
    // not the one in which it would run: held_b, sent in frame 6, would have run after the stall
    // and is held all the same.
    unit.stall(kPlayback, 5, 2);
    const std::vector<ULONG> lengths = {264};
    Transfer early, held_a, held_b, late;
    iso(early, unit.pipe(kPlayback), false, 1, lengths);
    ASSERT_EQ(send(unit.pdo(), early), STATUS_PENDING);
    kernel.advance_ms(5);  // frame 5: the stall begins
    iso(held_a, unit.pipe(kPlayback), false, 1, lengths);
    ASSERT_EQ(send(unit.pdo(), held_a), STATUS_PENDING);
    kernel.advance_ms(1);
    iso(held_b, unit.pipe(kPlayback), false, 1, lengths);
    ASSERT_EQ(send(unit.pdo(), held_b), STATUS_PENDING);
    kernel.advance_ms(1);  // frame 7: over
    iso(late, unit.pipe(kPlayback), false, 1, lengths);
    ASSERT_EQ(send(unit.pdo(), late), STATUS_PENDING);
    EXPECT_EQ(late.iso().StartFrame, 9u);  // the held ones take no frames
    // Fifty frames are far more than the two the stall lasted: its end does not release what it
    // holds.
    kernel.advance_ms(50);
    EXPECT_TRUE(early.done && late.done);
    EXPECT_FALSE(held_a.done || held_b.done);
    EXPECT_EQ(unit.pending(kPlayback), 2u);
    // The later one is cancelled first, so the order of completion below, 2 before 1, comes from
    // the cancels and not from the order of submission.
    EXPECT_TRUE(IoCancelIrp(held_b.irp));
    EXPECT_TRUE(IoCancelIrp(held_a.irp));
    ASSERT_TRUE(held_a.done && held_b.done);
    EXPECT_EQ(held_a.status, STATUS_CANCELLED);
    std::vector<TransferRecord> records = unit.transfers();
    ASSERT_EQ(records.size(), 4u);
    // The records stand in order of completion: early and late by the clock, then the two
    // cancelled ones.
    EXPECT_TRUE(records[2].held && records[3].held);
    EXPECT_FALSE(records[0].held || records[1].held);
    std::vector<TransferEvent> events = log.take();
    std::vector<std::pair<TransferEvent::Phase, uint64_t>> seen;
    // Held submissions take numbers as well, so late is number 3 although it is the second to run.
    for (const TransferEvent& e : events) seen.emplace_back(e.phase, e.number);
    using P = TransferEvent;
    EXPECT_EQ(seen, (std::vector<std::pair<P::Phase, uint64_t>>{{P::Submitted, 0},
                                                                {P::Completing, 0},
                                                                {P::Completed, 0},
                                                                {P::Held, 1},
                                                                {P::Held, 2},
                                                                {P::Submitted, 3},
                                                                {P::Completing, 3},
                                                                {P::Completed, 3},
                                                                {P::Completing, 2},
                                                                {P::Completed, 2},
                                                                {P::Completing, 1},
                                                                {P::Completed, 1}}));
    EXPECT_FALSE(events[3].start_frame);
    EXPECT_EQ(events[5].start_frame, 9u);
    EXPECT_EQ(events[0].packet_lengths, lengths);
}

TEST_F(UsbTest, TheNthSubmissionAfterThePipeOpensIsRefused) {
    UsbUnit unit = plug();
    // Asked for before the playback pipe exists, since the count starts when that pipe opens. The
    // capture transfer sent in between does not use it up.
    unit.refuse_after_open(kPlayback, 2);
    ASSERT_EQ(select_configuration(unit.pdo()), STATUS_SUCCESS);
    ASSERT_EQ(select_interface(unit.pdo(), 2, 1, nullptr, 1), STATUS_SUCCESS);  // capture only
    Transfer capture;
    iso(capture, unit.pipe(kCapture), true, 1);
    ASSERT_EQ(send(unit.pdo(), capture), STATUS_PENDING);
    ASSERT_EQ(select_interface(unit.pdo(), 1, 1, nullptr, 1), STATUS_SUCCESS);
    const std::vector<ULONG> lengths = {264};
    Transfer first, second, third;
    for (Transfer* t : {&first, &second, &third}) iso(*t, unit.pipe(kPlayback), false, 1, lengths);
    EXPECT_EQ(send(unit.pdo(), first), STATUS_PENDING);
    EXPECT_EQ(send(unit.pdo(), second), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(second.done);
    EXPECT_EQ(second.iso().Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(send(unit.pdo(), third), STATUS_PENDING);  // once
    kernel.advance_ms(5);
    EXPECT_TRUE(first.done && third.done && capture.done);
}

TEST_F(UsbTest, AnIrpCancelledBeforeItArrivesCompletesCancelledInsideIoCallDriver) {
    UsbUnit unit = configured_unit();
    Transfer t;
    iso(t, unit.pipe(kCapture), true, 2);
    // The cancel flag is already set when the unit gets the IRP. The call returns the final status
    // instead of STATUS_PENDING, and the clock need not move.
    EXPECT_EQ(submit(unit.pdo(), t, transfer_done, &t, true), STATUS_CANCELLED);
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.iso().Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(unit.pending(), 0u);
    ASSERT_EQ(unit.transfers().size(), 1u);
    EXPECT_FALSE(unit.transfers()[0].refused);
    EXPECT_EQ(unit.transfers()[0].status, STATUS_CANCELLED);
}

// A completion routine that resubmits at once, as a streaming driver's does.
struct Resubmitter {
    PDEVICE_OBJECT pdo = nullptr;
    Transfer* next = nullptr;
    int completions = 0;
};

NTSTATUS NTAPI resubmitting_done(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* r = static_cast<Resubmitter*>(context);
    r->completions++;
    // Taking the pointer out before the send makes the resubmission happen once: a further
    // completion finds nothing left to submit.
    if (Transfer* t = std::exchange(r->next, nullptr)) submit(r->pdo, *t, transfer_done, t);
    // Keeps the I/O manager from finishing and freeing the IRP, which the transfer still owns.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(UsbTest, ASubmissionMadeInsideACaptureCompletionAnswersIt) {
    EventLog log;
    UsbUnit unit = configured_unit(log.options());
    Transfer capture0, capture1, playback;
    iso(capture0, unit.pipe(kCapture), true, 1);
    iso(capture1, unit.pipe(kCapture), true, 1);
    iso(playback, unit.pipe(kPlayback), false, 1, {264});
    playback.irp = IoAllocateIrp(unit.pdo()->StackSize, FALSE);  // not inside the routine
    Resubmitter r{unit.pdo(), &playback};
    ASSERT_EQ(send(unit.pdo(), capture0), STATUS_PENDING);
    // This routine does not mark its transfer done, so the test watches the completion count
    // instead of capture1.done.
    ASSERT_EQ(submit(unit.pdo(), capture1, resubmitting_done, &r), STATUS_PENDING);
    kernel.advance_ms(4);
    ASSERT_TRUE(capture0.done);
    EXPECT_EQ(r.completions, 1);  // capture1, frame 3
    kernel.advance_ms(5);
    ASSERT_TRUE(playback.done);
    std::vector<TransferRecord> records = unit.transfers();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_FALSE(records[0].answers);  // made from the test's thread
    EXPECT_EQ(records[2].endpoint, kPlayback);
    EXPECT_EQ(records[2].answers, 1u);  // the second capture completion
    std::vector<TransferEvent> events = log.take();
    std::vector<std::string> seen;
    for (const TransferEvent& e : events) {
        // Indexed by the phase's numeric value, so the names have to stay in the order of the
        // enumeration.
        const char* phase[] = {"submitted", "held", "refused", "completing", "completed"};
        seen.push_back(std::string(phase[e.phase]) + (e.in ? " in " : " out ") + std::to_string(e.number) +
                       (e.answers ? " answers " + std::to_string(*e.answers) : ""));
    }
    // The playback submission falls between the completing and completed events of capture1,
    // because the completion routine runs between the two.
    EXPECT_EQ(seen, (std::vector<std::string>{"submitted in 0", "submitted in 0", "completing in 0",
                                              "completed in 0", "completing in 1",
                                              "submitted out 0 answers 1", "completed in 1",
                                              "completing out 0 answers 1", "completed out 0 answers 1"}));
    // capture1 ran in frame 3, where the clock gives 44 frames of six bytes: 264.
    EXPECT_EQ(events[4].packet_lengths, (std::vector<ULONG>{264}));
}

// Transfers due in one frame complete in their order of submission, or with
// one direction first when asked.
TEST_F(UsbTest, TransfersEndingInOneFrameCompleteInTheOrderAsked) {
    using Order = UsbUnit::FrameOrder;
    struct Case {
        const char* name;
        Order order;
        bool capture_submitted_first;
        std::vector<bool> completing;  // in, per completion
    };
    // In the last two cases the direction asked for is submitted second, so going by submission
    // order would fail them.
    const Case cases[] = {
        {"submission order, capture first", Order::Submission, true, {true, false}},
        {"submission order, playback first", Order::Submission, false, {false, true}},
        {"out first", Order::OutFirst, true, {false, true}},
        {"in first", Order::InFirst, false, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog log;
        UsbUnit unit = configured_unit(log.options());
        unit.set_frame_order(c.order);
        Transfer capture, playback;
        iso(capture, unit.pipe(kCapture), true, 3);
        iso(playback, unit.pipe(kPlayback), false, 3, {264, 264, 270});
        for (Transfer* t : c.capture_submitted_first ? std::vector{&capture, &playback}
                                                     : std::vector{&playback, &capture}) {
            ASSERT_EQ(send(unit.pdo(), *t), STATUS_PENDING);
        }
        // Both pipes start two frames ahead and run three packets, so both transfers end five
        // frames on.
        kernel.advance_ms(5);
        ASSERT_TRUE(capture.done && playback.done);
        EXPECT_EQ(capture.time, playback.time);  // the same frame
        std::vector<bool> completing;
        for (const TransferEvent& e : log.take()) {
            if (e.phase == TransferEvent::Completing) completing.push_back(e.in);
        }
        EXPECT_EQ(completing, c.completing);
        unit.unplug();
    }
}

}  // namespace
}  // namespace winsim::test
