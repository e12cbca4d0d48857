// The cycle's faults: a transfer the bus refuses or fails, a playback stream
// that stalls until no context is free — each sets the stream error and the
// cycle runs dry with no lock held across a send; the order that would send
// under the data lock; the watchdog's count of timer ticks and the
// resynchronisation that starts the streams again; through the unit's own
// timer, one resynchronisation per burst of failures, and one for a stalled
// playback pipe.
#include <mutex>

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
    // After the client's detach: the last captures of the latest start were
    // answered as in the steady state.
    void expect_steady_end() {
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
        StopTimer(device_);  // no watchdog: the cycle stays dry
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
    StopTimer(device_);  // the test's own ticks are the watchdog's only ones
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
    detach(ClientKind::Play);
    expect_steady_end();
}

// Through the unit's own timer: a burst of failed captures stops the cycle, and
// the watchdog's hundredth tick, about 100 ms after the first failure,
// resynchronises once; each burst once, also with the timer's DPC on the
// second processor.
TEST_F(StreamFaultTest, TheTimerResynchronisesOncePerBurstOfFailedCaptures) {
    struct Case {
        const char* name;
        std::vector<uint64_t> bursts;  // first frames of 5 failing ones
        int cpus;
    };
    const Case cases[] = {
        {"no failure", {}, 1},
        {"one burst", {300}, 1},
        {"two bursts a second apart", {300, 1300}, 1},
        {"one burst, the DPC on the second processor", {300}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart({}, c.cpus);
        if (c.cpus == 2) {
            kernel().set_dpc_processor(1);
        }
        std::mutex mutex;
        std::vector<int64_t> resynchronised;  // ms
        commands_.observe([&](const WorkerEvent& event) {
            if (event.kind == WorkerCommand::Resynchronise) {
                std::lock_guard<std::mutex> lock(mutex);
                resynchronised.push_back(kernel().interrupt_time() / winsim::kMillisecond);
            }
        });
        plug_unit();
        set_buf_size(4);
        for (uint64_t first : c.bursts) {
            unit().fail_frames(kCaptureEndpoint, first, 5);
        }
        ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 0x1000, -0x1000)), 1);
        auto seen = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return resynchronised.size();
        };
        if (c.cpus == 2) {
            // The ticks run on the second processor's thread: a tick that has
            // not re-armed by the next clock interrupt waits for the one
            // after, so each millisecond waits for that processor's DPCs to
            // have run, or the number of ticks would follow how the host
            // schedules the threads. Only the number of resynchronisations
            // is checked, not their times.
            for (int ms = 0; ms < 10000 && seen() < c.bursts.size(); ++ms) {
                clock(1);
                ASSERT_TRUE(eventually([&] { return kernel().dpcs_queued() == 0; })) << ms << " ms";
            }
        }
        clock(2500);
        EXPECT_EQ(stream_error(), 0);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(resynchronised.size(), c.bursts.size());
            for (size_t i = 0; i < c.bursts.size() && c.cpus == 1; ++i) {
                // The failed transfer ends up to one transfer after its frame.
                EXPECT_GE(resynchronised[i], static_cast<int64_t>(c.bursts[i]) + kWatchdogTicks) << i;
                EXPECT_LE(resynchronised[i], static_cast<int64_t>(c.bursts[i]) + kWatchdogTicks + 6) << i;
            }
        }
        commands_.observe({});
        detach(ClientKind::Play);
        expect_steady_end();
    }
}

// A playback pipe whose submissions stay held runs the cycle out of contexts;
// one resynchronisation takes them back, and the streams run as before.
TEST_F(StreamFaultTest, AStalledPlaybackPipeIsResynchronisedOnce) {
    plug_unit();
    set_buf_size(4);
    unit().stall(kPlaybackEndpoint, 300, 60);  // every context held, the stall over before the hundredth tick
    ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 0x1000, -0x1000)), 1);
    clock(1000);
    EXPECT_EQ(commands_.count(WorkerCommand::Resynchronise), 1u);
    EXPECT_EQ(stream_error(), 0);
    EXPECT_EQ(startup_state(), kAligned);
    detach(ClientKind::Play);
    expect_steady_end();
}

}  // namespace
}  // namespace tvkd_test
