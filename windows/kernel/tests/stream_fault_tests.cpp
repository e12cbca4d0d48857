// The cycle's faults: a transfer the bus refuses or fails, a playback stream
// that stalls until no context is free — each sets the stream error and the
// cycle runs dry with no lock held across a send; the order that would send
// under the data lock; the watchdog's count of timer ticks and the
// resynchronisation that starts the streams again.
#include "windows/kernel/device_context.h"
#include "windows/kernel/tests/stream_test.h"

namespace tvkd_test {
namespace {

class StreamFaultTest : public StreamTest {
  protected:
    // Capture records the unit has ended, successful ones apart.
    size_t captures_ended() { return cycles().size(); }
    size_t captures_succeeded() {
        size_t n = 0;
        for (const Cycle& cycle : cycles()) {
            n += cycle.capture.status == STATUS_SUCCESS && !cycle.capture.refused;
        }
        return n;
    }
    // The streams started with a playback pin, the cycle in its steady state.
    void stream() {
        plug_unit();
        set_buf_size(4);
        ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 0x1000, -0x1000)), 1);
    }
    // The watchdog's timer ticks, as the engine's timer calls it.
    void ticks(int count, LONG running = 1) {
        for (int i = 0; i < count; ++i) {
            StreamWatchdog(engine(), running);
        }
        kernel().settle_threads();
    }
};

TEST_F(StreamFaultTest, AFaultOnTheBusSetsTheStreamErrorAndTheCycleRunsDry) {
    // In flight at BufSize 4; the capture and playback submissions of the
    // initial queue come first.
    constexpr int kInFlight = kBufSizeTable.InFlight[4];
    struct Case {
        const char* name;
        std::function<void(winsim::UsbUnit&)> fault;
    };
    const Case cases[] = {
        {"a capture refused in the steady state",
         [](winsim::UsbUnit& unit) { unit.refuse_after_open(kCaptureEndpoint, kInFlight + 12); }},
        {"a silent playback refused in the start-up",
         [](winsim::UsbUnit& unit) { unit.refuse_after_open(kPlaybackEndpoint, kInFlight + 1); }},
        {"a playback refused in the steady state",
         [](winsim::UsbUnit& unit) { unit.refuse_after_open(kPlaybackEndpoint, kInFlight + 12); }},
        {"a capture failing on the bus",
         [](winsim::UsbUnit& unit) { unit.fail_frames(kCaptureEndpoint, 60, 1); }},
        {"a playback failing on the bus",
         [](winsim::UsbUnit& unit) { unit.fail_frames(kPlaybackEndpoint, 60, 1); }},
        {"a playback stall that holds every context",
         [](winsim::UsbUnit& unit) { unit.stall(kPlaybackEndpoint, 40, 100000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart({});
        plug_unit();
        set_buf_size(4);
        c.fault(unit());
        ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 0x1000, -0x1000)), 1);
        clock(200);
        EXPECT_EQ(stream_error(), 1);
        // Dry: no capture is submitted any more, so none ends.
        size_t ended = captures_ended();
        clock(100);
        EXPECT_EQ(captures_ended(), ended);
        EXPECT_TRUE(TvkdReadUnlocked(&engine()->Running));
        // The stop takes back every context, the held ones too (the session's
        // end checks that nothing is left).
        detach(ClientKind::Play);
    }
}

// Sending with the data lock held, as the cycle's decisions are taken, stops
// the stand-in at once: why every send leaves through the queue.
TEST_F(StreamFaultTest, ASendUnderTheDataLockIsCaughtByTheStandIn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    stream();
    clock(20);
    EXPECT_EXIT(
        {
            {
                SpinLockGuard lock(&engine()->DataLock);
                ASSERT_TRUE(SubmitCaptureTransfer(engine()));
                DrainSends(engine());
            }
            std::exit(0);
        },
        testing::ExitedWithCode(3),
        "^nt violation in IoCallDriver: sending an IRP while holding a spin lock; IRQL DISPATCH_LEVEL");
    detach(ClientKind::Play);
}

// The watchdog counts timer ticks with running streams, taps attached and
// the stream error set; the 100th in a row requests one resynchronisation.
TEST_F(StreamFaultTest, TheWatchdogRequestsOneResynchronisationAtItsHundredthTick) {
    struct Case {
        const char* name;
        LONG running;
        bool taps;
        bool error;
        int cleared_at;  // ticks before the count is cleared (0: never)
        int ticks;
        size_t requests;
    };
    const Case cases[] = {
        {"99 ticks", 1, true, true, 0, 99, 0},
        {"100 ticks", 1, true, true, 0, 100, 1},
        {"199 ticks", 1, true, true, 0, 199, 1},
        {"the streams not running", 0, true, true, 0, 200, 0},
        {"no taps attached", 1, false, true, 0, 200, 0},
        {"no stream error", 1, true, false, 0, 200, 0},
        {"cleared by a capture completion after 50", 1, true, true, 50, 149, 0},
        {"cleared after 50, then 100 more", 1, true, true, 50, 150, 1},
    };
    stream();
    clock(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearWatchdogCount(engine());
        commands_.clear();
        LONG attached;
        {
            SpinLockGuard lock(&engine()->DataLock);
            attached = engine()->AttachCount;
            if (!c.taps) {
                TvkdWriteUnlocked(&engine()->AttachCount, 0);
            }
        }
        // The clock stands still: no completion clears the count or the error.
        TvkdWriteUnlocked(&engine()->StreamError, c.error ? 1 : 0);
        int ticked = 0;
        if (c.cleared_at) {
            ticks(c.cleared_at, c.running);
            ClearWatchdogCount(engine());
            ticked = c.cleared_at;
        }
        for (; ticked < c.ticks; ++ticked) {
            TvkdWriteUnlocked(&engine()->StreamError, c.error ? 1 : 0);  // a resynchronisation clears it
            StreamWatchdog(engine(), c.running);
        }
        kernel().settle_threads();
        {
            SpinLockGuard lock(&engine()->DataLock);
            TvkdWriteUnlocked(&engine()->AttachCount, attached);
        }
        EXPECT_EQ(commands_.count(WorkerCommand::Resynchronise), c.requests);
    }
    detach(ClientKind::Play);
}

// After a fault the watchdog's resynchronisation stops and starts the
// streams; the cycle runs again from a new start-up.
TEST_F(StreamFaultTest, AResynchronisationStartsTheCycleAgain) {
    plug_unit();
    set_buf_size(4);
    unit().refuse_after_open(kCaptureEndpoint, kBufSizeTable.InFlight[4] + 12);
    ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 0x1000, -0x1000)), 1);
    clock(100);
    ASSERT_EQ(stream_error(), 1);
    size_t before = captures_succeeded();
    commands_.clear();
    ticks(kWatchdogTicks);
    EXPECT_EQ(commands_.count(WorkerCommand::Resynchronise), 1u);
    EXPECT_EQ(stream_error(), 0);
    clock(100);
    EXPECT_EQ(stream_error(), 0);
    EXPECT_GT(captures_succeeded(), before + 25);
    EXPECT_EQ(startup_state(), kAligned);
    // The last captures of the new start answered, as in the steady state.
    detach(ClientKind::Play);
    std::vector<Cycle> all = cycles();
    std::erase_if(all, [](const Cycle& cycle) {  // the transfers the stop cancelled
        return cycle.capture.status != STATUS_SUCCESS ||
               (cycle.answer && cycle.answer->status != STATUS_SUCCESS);
    });
    ASSERT_GT(all.size(), 10u);
    for (size_t i = all.size() - 10; i < all.size(); ++i) {
        ASSERT_TRUE(all[i].answer) << i;
        EXPECT_EQ(carried_frames(*all[i].answer), counted_frames(all[i].capture)) << i;
    }
}

}  // namespace
}  // namespace tvkd_test
