// The virtual clock: timers and DPCs in due order on the resolution's ticks,
// periodic timers, cancelling a timer while queued and while its DPC runs on
// the second processor, timers as waitable objects, waits that time out on the
// virtual clock and the timer-resolution recorder.
#include <atomic>
#include <mutex>
#include <thread>

#include "windows/sim/nt/tests/driver.h"

namespace winsim::test {
namespace {

// What one DPC routine saw when it ran.
struct DpcRun {
    int id;
    int64_t time;
    KIRQL irql;
    std::thread::id thread;
    PVOID argument1;
};

struct Log {
    std::mutex m;
    std::vector<DpcRun> runs;
    std::vector<int> ids() {
        std::lock_guard lock(m);
        std::vector<int> out;
        for (const DpcRun& r : runs) out.push_back(r.id);
        return out;
    }
    std::vector<int64_t> times() {
        std::lock_guard lock(m);
        std::vector<int64_t> out;
        for (const DpcRun& r : runs) out.push_back(r.time);
        return out;
    }
};

// A timer whose DPC logs its id; optionally its DPC re-arms a partner's timer
// (a timer is never set from its own DPC: wine hangs there).
struct Ticker {
    KTIMER timer;
    KDPC dpc;
    int id = 0;
    Log* log = nullptr;
    LONGLONG rearm = 0;                 // a relative due time, 0 for none
    Ticker* partner = nullptr;          // whose timer the routine re-arms
    std::atomic<bool>* hold = nullptr;  // the routine waits (in host time) while set
};

VOID NTAPI tick(PKDPC, PVOID context, PVOID argument1, PVOID) {
    auto* t = static_cast<Ticker*>(context);
    {
        std::lock_guard lock(t->log->m);
        t->log->runs.push_back({t->id, static_cast<int64_t>(KeQueryInterruptTime()), KeGetCurrentIrql(),
                                std::this_thread::get_id(), argument1});
    }
    while (t->hold && t->hold->load()) std::this_thread::yield();
    if (t->rearm) {
        LARGE_INTEGER due;
        due.QuadPart = t->rearm;
        KeSetTimer(&t->partner->timer, due, &t->partner->dpc);
    }
}

void arm(Ticker& t, int id, Log& log) {
    t.id = id;
    t.log = &log;
    KeInitializeTimer(&t.timer);
    KeInitializeDpc(&t.dpc, tick, &t);
}

LARGE_INTEGER relative_ms(double ms) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms * kMillisecond);
    return due;
}

class ClockTest : public KernelTest {
  protected:
    // Timers expire on 1 ms ticks; the request is given back at the end.
    void fine() { EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u); }
    void TearDown() override {
        while (kernel.timer_resolution() != KeQueryTimeIncrement()) ExSetTimerResolution(0, FALSE);
        KernelTest::TearDown();
    }
    Log log;
};

TEST_F(ClockTest, TimersFireInDueOrderOnTheThreadThatAdvances) {
    fine();
    Ticker a, b, c, d;
    arm(a, 1, log);
    arm(b, 2, log);
    arm(c, 3, log);
    arm(d, 4, log);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER absolute;
    absolute.QuadPart = now.QuadPart + 2 * kMillisecond;  // an absolute system time
    KeSetTimer(&a.timer, relative_ms(5), &a.dpc);
    KeSetTimer(&b.timer, absolute, &b.dpc);
    KeSetTimer(&c.timer, relative_ms(3), &c.dpc);
    KeSetTimer(&d.timer, relative_ms(3), &d.dpc);  // the same tick as c: set later, runs later
    EXPECT_EQ(kernel.timers_queued(), 4u);
    kernel.advance_ms(2);
    EXPECT_EQ(log.ids(), (std::vector<int>{2}));
    kernel.advance_ms(10);
    EXPECT_EQ(log.ids(), (std::vector<int>{2, 3, 4, 1}));
    EXPECT_EQ(log.times(), (std::vector<int64_t>{20000, 30000, 30000, 50000}));
    for (const DpcRun& r : log.runs) {
        EXPECT_EQ(r.irql, DISPATCH_LEVEL);
        EXPECT_EQ(r.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(kernel.interrupt_time(), 12 * kMillisecond);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(kernel.timers_queued(), 0u);
    EXPECT_TRUE(KeReadStateTimer(&a.timer));
}

// Timers expire on the ticks of the resolution in force: two DPCs that re-arm
// each other's 0.8 ms timer run once a millisecond in turn at 1 ms, and a 1 ms
// timer waits for the next 15.625 ms tick without a request.
TEST_F(ClockTest, TimersExpireOnTheTicksOfTheResolutionInForce) {
    Ticker t, u;
    arm(t, 1, log);
    arm(u, 2, log);
    KeSetTimer(&t.timer, relative_ms(1), &t.dpc);
    kernel.advance_ms(15);
    EXPECT_TRUE(log.ids().empty());
    kernel.advance_ms(1);
    EXPECT_EQ(log.times(), (std::vector<int64_t>{156250}));

    log.runs.clear();
    fine();
    t.rearm = u.rearm = -8000;
    t.partner = &u;
    u.partner = &t;
    KeSetTimer(&t.timer, relative_ms(0.8), &t.dpc);
    kernel.advance_ms(10);
    EXPECT_EQ(log.times(), (std::vector<int64_t>{170000, 180000, 190000, 200000, 210000, 220000, 230000,
                                                 240000, 250000, 260000}));
    EXPECT_EQ(log.ids(), (std::vector<int>{1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(kernel.dpc_runs(&t.dpc), 6u);
    EXPECT_EQ(kernel.dpc_runs(&u.dpc), 5u);
    t.rearm = u.rearm = 0;
    EXPECT_TRUE(KeCancelTimer(&t.timer));
    EXPECT_FALSE(KeCancelTimer(&u.timer));
}

// A timer expires at the first interrupt at or after its due time: a request
// made while it is queued moves its expiry to the next 1 ms tick, and one
// given back moves it to the next 15.625 ms tick.
TEST_F(ClockTest, AQueuedTimerFollowsTheResolutionNowInForce) {
    Ticker t;
    arm(t, 1, log);
    KeSetTimer(&t.timer, relative_ms(2.5), &t.dpc);
    kernel.advance_ms(1);
    fine();
    kernel.advance_ms(5);
    EXPECT_EQ(log.times(), (std::vector<int64_t>{30000}));
    KeSetTimer(&t.timer, relative_ms(2.5), &t.dpc);  // due at 8.5 ms
    kernel.advance_ms(2);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
    kernel.advance_ms(5);
    EXPECT_EQ(log.times(), (std::vector<int64_t>{30000}));
    kernel.advance_ms(3);
    EXPECT_EQ(log.times(), (std::vector<int64_t>{30000, 156250}));
}

// The interrupt time starts where the test set it, and timers and DPC counts
// run from there as from 0.
TEST_F(ClockTest, TheClockStartsWhereTheTestSetsIt) {
    constexpr int64_t start = (int64_t{1} << 31) * kMillisecond - 2 * kMillisecond;  // 2 ms before 2^31 ms
    kernel.set_clock_start(start);
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(start));
    fine();
    Ticker t;
    arm(t, 1, log);
    KeSetTimer(&t.timer, relative_ms(3), &t.dpc);
    kernel.advance_ms(2);
    EXPECT_TRUE(log.ids().empty());
    kernel.advance_ms(1);
    EXPECT_EQ(log.times(), (std::vector<int64_t>{start + 3 * kMillisecond}));
    EXPECT_EQ(kernel.interrupt_time(), start + 3 * kMillisecond);
    EXPECT_EQ(kernel.dpc_runs(&t.dpc), 1u);
}

TEST_F(ClockTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
    fine();
    Ticker t;
    arm(t, 1, log);
    KeSetTimerEx(&t.timer, relative_ms(1), 2, &t.dpc);
    kernel.advance_ms(7);
    EXPECT_EQ(log.times(), (std::vector<int64_t>{10000, 30000, 50000, 70000}));
    EXPECT_EQ(kernel.timers_queued(), 1u);
    EXPECT_TRUE(KeCancelTimer(&t.timer));
    kernel.advance_ms(10);
    EXPECT_EQ(log.runs.size(), 4u);
}

TEST_F(ClockTest, CancelTellsWhetherTheTimerWasQueued) {
    fine();
    Ticker t;
    arm(t, 1, log);
    EXPECT_FALSE(KeCancelTimer(&t.timer));
    EXPECT_FALSE(KeSetTimer(&t.timer, relative_ms(2), &t.dpc));
    EXPECT_TRUE(KeSetTimer(&t.timer, relative_ms(4), &t.dpc));  // queued: set again
    kernel.advance_ms(3);
    EXPECT_TRUE(log.ids().empty());  // the first due time is gone
    EXPECT_TRUE(KeCancelTimer(&t.timer));
    EXPECT_FALSE(KeCancelTimer(&t.timer));
    kernel.advance_ms(5);
    EXPECT_TRUE(log.ids().empty());
    EXPECT_FALSE(KeReadStateTimer(&t.timer));
    // Expired: no longer queued, and signalled.
    KeSetTimer(&t.timer, relative_ms(1), &t.dpc);
    kernel.advance_ms(1);
    EXPECT_FALSE(KeCancelTimer(&t.timer));
    EXPECT_TRUE(KeReadStateTimer(&t.timer));
    EXPECT_EQ(log.ids(), (std::vector<int>{1}));
}

// The timer's DPC runs on the second processor while the test stops the timer:
// the timer is no longer queued, and KeFlushQueuedDpcs returns once the
// routine has ended.
TEST_F(ClockTest, CancelWhileTheDpcRunsOnTheSecondProcessor) {
    fine();
    kernel.set_processors(2);
    kernel.set_dpc_processor(1);
    std::atomic<bool> hold{true};
    Ticker t;
    arm(t, 1, log);
    t.hold = &hold;
    KeSetTimer(&t.timer, relative_ms(1), &t.dpc);
    kernel.advance_ms(1);  // returns while the routine runs
    for (int i = 0; i < 10000 && log.ids().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(log.ids(), (std::vector<int>{1}));
    EXPECT_NE(log.runs[0].thread, std::this_thread::get_id());
    EXPECT_EQ(log.runs[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(kernel.dpcs_queued(), 1u);  // running
    EXPECT_FALSE(KeCancelTimer(&t.timer));
    EXPECT_TRUE(KeReadStateTimer(&t.timer));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        hold = false;
    });
    KeFlushQueuedDpcs();
    EXPECT_FALSE(hold.load());
    EXPECT_EQ(kernel.dpcs_queued(), 0u);
    release.join();
}

VOID NTAPI count(PKDPC, PVOID context, PVOID argument1, PVOID argument2) {
    auto* seen = static_cast<std::vector<uintptr_t>*>(context);
    seen->push_back(reinterpret_cast<uintptr_t>(argument1) * 10 + reinterpret_cast<uintptr_t>(argument2));
}

TEST_F(ClockTest, QueuedDpcsRunInOrderOnceEach) {
    std::vector<uintptr_t> seen;
    KDPC first, second;
    KeInitializeDpc(&first, count, &seen);
    KeInitializeDpc(&second, count, &seen);
    EXPECT_TRUE(KeInsertQueueDpc(&second, reinterpret_cast<PVOID>(2), reinterpret_cast<PVOID>(1)));
    EXPECT_TRUE(KeInsertQueueDpc(&first, reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(1)));
    EXPECT_FALSE(KeInsertQueueDpc(&first, reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(2)));  // queued
    EXPECT_TRUE(seen.empty());  // they run when the clock's thread runs them
    EXPECT_EQ(kernel.dpcs_queued(), 2u);
    kernel.run_dpcs();
    EXPECT_EQ(seen, (std::vector<uintptr_t>{21, 11}));
    EXPECT_TRUE(KeInsertQueueDpc(&first, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&first));
    EXPECT_FALSE(KeRemoveQueueDpc(&first));
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.size(), 2u);
    // KeFlushQueuedDpcs runs them too.
    KeInsertQueueDpc(&first, reinterpret_cast<PVOID>(3), nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen, (std::vector<uintptr_t>{21, 11, 30}));
}

// A system thread that waits on an object with a time-out and records how its
// wait ended.
struct Waiter {
    PVOID object = nullptr;
    LONGLONG timeout = 0;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
};

VOID NTAPI waits(PVOID context) {
    auto* w = static_cast<Waiter*>(context);
    LARGE_INTEGER timeout;
    timeout.QuadPart = w->timeout;
    w->status =
        KeWaitForSingleObject(w->object, Executive, KernelMode, FALSE, w->timeout ? &timeout : nullptr);
}

void start(Waiter& w, Kernel& kernel) {
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, waits, &w),
              STATUS_SUCCESS);
    ZwClose(handle);
    for (int i = 0; i < 10000 && kernel.waiting_on(w.object) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(kernel.waiting_on(w.object), 1u);
}

NTSTATUS ended(Waiter& w) {
    for (int i = 0; i < 10000 && w.status == STATUS_PENDING; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return w.status;
}

TEST_F(ClockTest, WaitsTimeOutOnTheVirtualClock) {
    fine();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Waiter w;
    w.object = &event;
    w.timeout = -5 * kMillisecond;
    start(w, kernel);
    kernel.advance_ms(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(w.status.load(), STATUS_PENDING);  // wall-clock time does not end it
    kernel.advance_ms(1);
    EXPECT_EQ(ended(w), STATUS_TIMEOUT);
    kernel.end_checks();

    // Signalled before its time-out, and an absolute time-out already past.
    Waiter v;
    v.object = &event;
    v.timeout = -5 * kMillisecond;
    start(v, kernel);
    kernel.advance_ms(2);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(ended(v), STATUS_WAIT_0);
    KeResetEvent(&event);
    LARGE_INTEGER now, past;
    KeQuerySystemTime(&now);
    past.QuadPart = now.QuadPart - 1;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
}

TEST_F(ClockTest, TimerIsWaitable) {
    fine();
    KTIMER notification, synchronization;
    KeInitializeTimer(&notification);
    KeInitializeTimerEx(&synchronization, SynchronizationTimer);
    Waiter a, b;
    a.object = &notification;
    b.object = &synchronization;
    start(a, kernel);
    start(b, kernel);
    KeSetTimer(&notification, relative_ms(2), nullptr);
    KeSetTimer(&synchronization, relative_ms(3), nullptr);
    kernel.advance_ms(2);
    EXPECT_EQ(ended(a), STATUS_WAIT_0);
    EXPECT_EQ(b.status.load(), STATUS_PENDING);
    kernel.advance_ms(1);
    EXPECT_EQ(ended(b), STATUS_WAIT_0);
    EXPECT_TRUE(KeReadStateTimer(&notification));      // stays signalled
    EXPECT_FALSE(KeReadStateTimer(&synchronization));  // the wait took it
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
    KeSetTimer(&notification, relative_ms(1), nullptr);  // setting clears the signal
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeCancelTimer(&notification);
}

TEST_F(ClockTest, TimerResolutionIsRecordedAndTheFinestRequestHolds) {
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    EXPECT_EQ(kernel.timer_resolution(), 156250u);
    EXPECT_EQ(ExSetTimerResolution(20000, TRUE), 20000u);
    EXPECT_EQ(ExSetTimerResolution(5000, TRUE), 10000u);  // 1 ms is the finest
    EXPECT_EQ(kernel.timer_resolution_requests(), 2);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 10000u);  // one request still stands
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
    EXPECT_EQ(kernel.timer_resolution_requests(), 0);
    std::vector<TimerResolutionCall> calls = kernel.timer_resolution_calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].desired, 5000u);
    EXPECT_TRUE(calls[1].set);
    EXPECT_EQ(calls[1].requests, 2);
    EXPECT_FALSE(calls[3].set);
    EXPECT_EQ(calls[3].result, 156250u);
    EXPECT_EQ(calls[3].requests, 0);
}

// The observer sees every call after it, outside the kernel's lock (it may
// call the kernel), on the caller's thread.
TEST_F(ClockTest, TimerResolutionObserverSeesEveryCall) {
    std::vector<std::pair<int, ULONG>> seen;
    kernel.on_timer_resolution([&](const TimerResolutionCall& call) {
        seen.push_back({call.requests, kernel.timer_resolution()});
    });
    ExSetTimerResolution(10000, TRUE);
    ExSetTimerResolution(10000, TRUE);
    ExSetTimerResolution(0, FALSE);
    ExSetTimerResolution(0, FALSE);
    kernel.on_timer_resolution(nullptr);
    EXPECT_EQ(seen, (std::vector<std::pair<int, ULONG>>{{1, 10000}, {2, 10000}, {1, 10000}, {0, 156250}}));
}

// A system thread that, each time its event wakes it, takes a while on the
// host before it reads the clock, then waits again; it ends when asked.
struct SlowReader {
    KEVENT wake;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<int64_t> seen;
};

VOID NTAPI slow_reader(PVOID context) {
    auto* r = static_cast<SlowReader*>(context);
    for (;;) {
        KeWaitForSingleObject(&r->wake, Executive, KernelMode, FALSE, nullptr);
        if (r->stop) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(r->m);
        r->seen.push_back(static_cast<int64_t>(KeQueryInterruptTime()));
    }
}

// A settled advance steps to each millisecond boundary and lets the threads
// finish what they were woken for before each step: the slow thread reads the
// time at which it was woken, however long the host takes to run it.
TEST_F(ClockTest, SettledAdvanceStepsByMillisecondsAfterTheThreadsSettle) {
    fine();
    SlowReader reader;
    KeInitializeEvent(&reader.wake, SynchronizationEvent, FALSE);
    HANDLE thread;
    ASSERT_EQ(
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, slow_reader, &reader),
        STATUS_SUCCESS);
    ZwClose(thread);
    // A timer's DPC wakes the thread at 2 ms, between two steps.
    struct Waker {
        KTIMER timer;
        KDPC dpc;
    } waker;
    KeInitializeTimer(&waker.timer);
    KeInitializeDpc(
        &waker.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); },
        &reader.wake);
    KeSetTimer(&waker.timer, relative_ms(2), &waker.dpc);
    KeSetEvent(&reader.wake, IO_NO_INCREMENT, FALSE);  // and once now
    kernel.advance_settled(5 * kMillisecond + 5000);
    EXPECT_EQ(kernel.interrupt_time(), 5 * kMillisecond + 5000);
    {
        std::lock_guard lock(reader.m);
        EXPECT_EQ(reader.seen, (std::vector<int64_t>{0, 2 * kMillisecond}));
    }
    reader.stop = true;
    KeSetEvent(&reader.wake, IO_NO_INCREMENT, FALSE);
    kernel.settle_threads();  // the thread reads the reader, on this stack, as it ends
}

TEST_F(ClockTest, SystemTimeFollowsTheInterruptTime) {
    kernel.set_system_time(127000000000000000);  // 2003
    kernel.advance(12345);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, 127000000000012345);
    EXPECT_EQ(KeQueryInterruptTime(), 12345u);
}

}  // namespace
}  // namespace winsim::test
