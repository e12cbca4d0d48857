// The streaming timer: how often its DPC runs at each timer resolution, a
// second start, stops at every point of its cycle (a DPC held inside the tick
// on the second processor, just after a re-arm, just before an expiry), many
// start and stop rounds, and the tick only while the device is started. Two
// death tests show what the stand-in catches of the timer as first designed: a
// stop that leaves a DPC running into the freed device, and a DPC that re-arms
// its own timer.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "windows/kernel/tests/kernel_test.h"

namespace tvkd_test {
namespace {

uint64_t dpc_runs(winsim::Kernel& kernel, DeviceContext* device) {
    return kernel.dpc_runs(&device->Timer.Pairs[0].Dpc) + kernel.dpc_runs(&device->Timer.Pairs[1].Dpc);
}

class TimerTest : public KernelTest {
  protected:
    // The unit on a kernel of two processors whose DPCs run on the second.
    DeviceContext* plug_on_second_processor() {
        restart({}, 2);
        kernel().set_dpc_processor(1);
        return plug_running(1);
    }
    // Holds every tick's DPC inside the tick while hold is set.
    void hold_ticks() {
        timer_.observe([this](const TimerEvent& event) {
            if (event.event != EngineTimerEvent::Tick) {
                return;
            }
            ++ticks_entered_;
            while (hold_) {
                std::this_thread::yield();
            }
        });
    }
    // Nothing of the timer left: no timer queued, no DPC queued or running.
    void expect_nothing_left() {
        EXPECT_TRUE(eventually([&] { return kernel().dpcs_queued() == 0; }));
        EXPECT_EQ(kernel().timers_queued(), 0u);
    }

    std::atomic<bool> hold_{false};
    std::atomic<int> ticks_entered_{0};
};

// Without a resolution request the clock interrupt runs every 15.625 ms: 640
// ticks in 10 s; with a client attached, which holds the 1 ms resolution, one
// each millisecond.
TEST_F(TimerTest, TicksOverTenSecondsFollowTheResolution) {
    DeviceContext* device = plug_running(1);
    kernel().advance_ms(10000);
    EXPECT_NEAR(static_cast<double>(dpc_runs(kernel(), device)), 640, 1);
    EXPECT_EQ(timer_.count(EngineTimerEvent::Tick, device), dpc_runs(kernel(), device));

    using ClientKind = tvkd_sim::Session::ClientKind;
    LONG attached = 0;
    ASSERT_FALSE(session_->attach_client(1, ClientKind::Play, tvkd_sim::Session::pcm_format(2, 16),
                                         std::vector<uint8_t>(1764), true, &attached));
    ASSERT_EQ(attached, 1);
    uint64_t before = dpc_runs(kernel(), device);
    kernel().advance_ms(10000);
    EXPECT_NEAR(static_cast<double>(dpc_runs(kernel(), device) - before), 10000, 1);
    ASSERT_FALSE(session_->detach_client(1, ClientKind::Play));
    session_->take_events();
}

TEST_F(TimerTest, ASecondStartArmsNothing) {
    DeviceContext* device = plug_running(1);
    EXPECT_EQ(kernel().timers_queued(), 1u);
    StartTimer(device);
    EXPECT_EQ(kernel().timers_queued(), 1u);
    kernel().advance_ms(16);
    EXPECT_EQ(dpc_runs(kernel(), device), 1u);
    EXPECT_EQ(kernel().timers_queued(), 1u);
}

// A stop finds the timer armed at any point of its cycle: it cancels it and
// returns without waiting, and no DPC runs afterwards.
TEST_F(TimerTest, AStopJustAfterAReArmOrJustBeforeAnExpiry) {
    struct Case {
        const char* name;
        bool fine;       // at the 1 ms resolution
        int64_t before;  // virtual time from the start to the stop, 100 ns units
        uint64_t runs;   // DPC runs by then
    };
    const Case cases[] = {
        {"just after the start's arm", false, 0, 0},
        {"just before the first expiry", false, 156249, 0},
        {"at the first expiry, just after the re-arm", false, 156250, 1},
        {"just before an expiry at 1 ms", true, 29999, 2},
        {"just after a re-arm at 1 ms", true, 30000, 3},
    };
    DeviceContext* device = plug_running(1);
    StopTimer(device);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fine) {
            ExSetTimerResolution(10000, TRUE);
        }
        // Start on a tick of the resolution, as a DPC would.
        int64_t resolution = kernel().timer_resolution();
        kernel().advance(resolution - kernel().interrupt_time() % resolution);
        uint64_t base = dpc_runs(kernel(), device);
        StartTimer(device);
        kernel().advance(c.before);
        EXPECT_EQ(dpc_runs(kernel(), device) - base, c.runs);
        EXPECT_EQ(kernel().timers_queued(), 1u);
        StopTimer(device);
        // It cancelled the armed timer: no DPC saw the stop.
        EXPECT_EQ(KeReadStateEvent(&device->Timer.Stopped), 0);
        expect_nothing_left();
        kernel().advance_ms(100);
        EXPECT_EQ(dpc_runs(kernel(), device) - base, c.runs);
        if (c.fine) {
            ExSetTimerResolution(0, FALSE);
        }
    }
    StartTimer(device);
}

// A stop while the DPC runs on the second processor, held inside the tick:
// neither timer is set, so the stop waits until that DPC has seen enabled
// cleared and let the device go; nothing is armed again.
TEST_F(TimerTest, AStopWaitsForTheDpcRunningOnTheSecondProcessor) {
    DeviceContext* device = plug_on_second_processor();
    hold_ = true;
    hold_ticks();
    kernel().advance_ms(16);
    ASSERT_TRUE(eventually([&] { return ticks_entered_ == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        StopTimer(device);
        stopped = true;
    });
    EXPECT_TRUE(eventually([&] { return kernel().waiting_on(&device->Timer.Stopped) == 1; }));
    EXPECT_FALSE(stopped);
    hold_ = false;
    stopper.join();
    expect_nothing_left();
    kernel().advance_ms(100);
    EXPECT_EQ(dpc_runs(kernel(), device), 1u);
    EXPECT_EQ(ticks_entered_, 1);
    timer_.observe(nullptr);
}

// Many rounds of a start, a DPC or two on the second processor and a stop,
// at the 1 ms resolution: each stop leaves nothing armed or running.
TEST_F(TimerTest, ManyStartAndStopRoundsWithTheDpcOnTheSecondProcessor) {
    DeviceContext* device = plug_on_second_processor();
    ExSetTimerResolution(10000, TRUE);
    StopTimer(device);
    constexpr int kRounds = 10000;
    for (int round = 0; round < kRounds; ++round) {
        StartTimer(device);
        // 0, 1 or 2 ms: the stop lands before the first expiry, while a DPC
        // is queued or running on the other processor, or after a re-arm.
        kernel().advance(static_cast<int64_t>(round % 3) * winsim::kMillisecond);
        StopTimer(device);
        ASSERT_EQ(kernel().timers_queued(), 0u) << "round " << round;
    }
    expect_nothing_left();
    uint64_t runs = dpc_runs(kernel(), device);
    EXPECT_GT(runs, 0u);
    kernel().advance_ms(100);
    EXPECT_EQ(dpc_runs(kernel(), device), runs);
    ExSetTimerResolution(0, FALSE);
    StartTimer(device);
}

// The DPC keeps running while the device is not started, but the tick does
// not.
TEST_F(TimerTest, TheTickRunsOnlyWhileTheDeviceIsStarted) {
    DeviceContext* device = plug_running(1);
    for (LONG state : {kDeviceConstructed, kDevicePoweredDown, kDeviceRemoved, kDeviceRunning}) {
        SCOPED_TRACE(state);
        TvkdWriteUnlocked(&device->DeviceState, state);
        size_t ticks = timer_.count(EngineTimerEvent::Tick);
        uint64_t runs = dpc_runs(kernel(), device);
        kernel().advance_ms(160);
        EXPECT_EQ(dpc_runs(kernel(), device) - runs, 10u);
        EXPECT_EQ(timer_.count(EngineTimerEvent::Tick) - ticks, state == kDeviceRunning ? 10u : 0u);
    }
}

// The stop as first designed: it clears enabled and cancels the timer, and
// waits on the timer object only while that is signalled, which it stays
// once it expired. With the DPC held inside the tick on the second
// processor, the stop returns at once and the teardown frees the device
// under the running DPC.
void StopAsFirstDesigned(DeviceContext* device) {
    EngineTimer* timer = &device->Timer;
    KIRQL irql;
    KeAcquireSpinLock(&timer->Lock, &irql);
    timer->Enabled = 0;
    KeReleaseSpinLock(&timer->Lock, irql);
    PKTIMER expired = &timer->Pairs[0].Timer;
    KeCancelTimer(expired);
    if (KeReadStateTimer(expired)) {
        KeWaitForSingleObject(expired, Executive, KernelMode, FALSE, nullptr);
    }
}

// The DPC as first designed: it re-arms its own timer.
struct SelfArmingTimer {
    KTIMER Timer;
    KDPC Dpc;
};
VOID NTAPI SelfArmingDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
    LARGE_INTEGER due;
    due.QuadPart = kEngineTimerDueTime;
    KeSetTimer(&static_cast<SelfArmingTimer*>(context)->Timer, due, dpc);
}

TEST_F(TimerTest, TheStandInCatchesTheTimerAsFirstDesigned) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DeviceContext* device = plug_on_second_processor();
            hold_ = true;
            hold_ticks();
            kernel().advance_ms(16);
            while (ticks_entered_ == 0) {
                std::this_thread::yield();
            }
            StopAsFirstDesigned(device);
            run("unplug 1");
            std::exit(0);
        },
        testing::ExitedWithCode(3),
        "^nt violation in ExFreePool: freeing the memory of a DPC whose routine runs on processor 1");
    EXPECT_EXIT(
        {
            auto* block = static_cast<SelfArmingTimer*>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(SelfArmingTimer), kTvkdTag));
            KeInitializeTimer(&block->Timer);
            KeInitializeDpc(&block->Dpc, SelfArmingDpc, block);
            SelfArmingDpc(&block->Dpc, block, nullptr, nullptr);
            kernel().advance_ms(16);
            std::exit(0);
        },
        testing::ExitedWithCode(3),
        "^nt violation in KeSetTimer: setting the timer from its own DPC routine");
}

}  // namespace
}  // namespace tvkd_test
