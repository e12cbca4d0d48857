// Events and waits, spin locks across threads, system threads and pool.
#include <atomic>
#include <thread>

#include "windows/sim/nt/tests/driver.h"

namespace winsim::test {
namespace {

using SyncTest = KernelTest;

// Starts a host thread that waits on the event and counts its wake-up.
std::thread waiter(PKEVENT event, std::atomic<int>* woken) {
    return std::thread([event, woken] {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        woken->fetch_add(1);
    });
}

// Waits (in host time, generously) until the kernel shows n threads waiting.
void until_waiting(Kernel& kernel, int n) {
    for (int i = 0; i < 10000; i++) {
        if (kernel.waiting_threads() >= n) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the waiters never waited";
}

TEST_F(SyncTest, NotificationEventReleasesEveryWaiterSynchronizationEventOne) {
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    std::thread a = waiter(&notification, &woken), b = waiter(&notification, &woken);
    until_waiting(kernel, 2);
    EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 0);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);  // stays set

    woken = 0;
    std::thread c = waiter(&synchronization, &woken), d = waiter(&synchronization, &woken);
    until_waiting(kernel, 2);
    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    for (int i = 0; i < 10000 && woken.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(kernel.waiting_threads(), 1);            // the other still waits
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0);  // reset by the wait it satisfied
    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    c.join();
    d.join();
    EXPECT_EQ(woken.load(), 2);
}

// A wait ends when the object is signalled, not when the waiter runs again: the
// setter may reset the event or free it at once, and waiters are served in the
// order they began to wait.
TEST_F(SyncTest, WaitEndsAtTheSignalSoTheSetterMayResetOrFreeTheEvent) {
    auto* event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), 'Evnt'));
    KeInitializeEvent(event, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread a(
        [event, &status] { status = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); });
    until_waiting(kernel, 1);
    EXPECT_EQ(kernel.waiting_on(event), 1u);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(kernel.waiting_on(event), 0u);  // satisfied, whether or not it has run yet
    KeResetEvent(event);
    ExFreePoolWithTag(event, 'Evnt');  // poisoned: a waiter reading it now would wait on
    a.join();
    EXPECT_EQ(status.load(), STATUS_WAIT_0);

    KEVENT one;
    KeInitializeEvent(&one, SynchronizationEvent, FALSE);
    std::atomic<int> first{0}, second{0};
    std::thread b = waiter(&one, &first);
    until_waiting(kernel, 1);
    std::thread c = waiter(&one, &second);
    until_waiting(kernel, 2);
    KeSetEvent(&one, IO_NO_INCREMENT, FALSE);
    b.join();
    EXPECT_EQ(second.load(), 0);
    EXPECT_EQ(kernel.waiting_on(&one), 1u);
    KeSetEvent(&one, IO_NO_INCREMENT, FALSE);
    c.join();
    EXPECT_EQ(KeReadStateEvent(&one), 0);
}

TEST_F(SyncTest, WaitAnyGivesTheIndexOfTheFirstSignalledObject) {
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; i++) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        objects[i] = &events[i];
    }
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_TIMEOUT);
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0 + 1);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0 + 2);
    // WaitAll only when every object is signalled, and then it satisfies all.
    KeSetEvent(&events[0], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_TIMEOUT);
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_WAIT_0);
    for (auto& event : events) EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(SyncTest, SpinLockExcludesAcrossThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; i++) {
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            long seen = counter;
            std::this_thread::yield();
            counter = seen + 1;
            KeReleaseSpinLock(&lock, irql);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

struct ThreadSeen {
    KIRQL irql = 0xff;
    KPRIORITY old_priority = -1;
    PKTHREAD self = nullptr;
    KEVENT go;
    bool terminate = false;
};

VOID NTAPI thread_main(PVOID context) {
    auto* seen = static_cast<ThreadSeen*>(context);
    seen->irql = KeGetCurrentIrql();
    seen->self = KeGetCurrentThread();
    seen->old_priority = KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    KeWaitForSingleObject(&seen->go, Executive, KernelMode, FALSE, nullptr);
    if (seen->terminate) PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(SyncTest, SystemThreadsRunAtPassiveLevelAndEndByReturnOrTermination) {
    kernel.set_processors(2);
    EXPECT_EQ(KeNumberProcessors, 2);
    for (bool terminate : {false, true}) {
        ThreadSeen seen;
        seen.terminate = terminate;
        KeInitializeEvent(&seen.go, NotificationEvent, FALSE);
        HANDLE handle = nullptr;
        ASSERT_EQ(
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, thread_main, &seen),
            STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);  // the thread runs on without its handle
        KeSetEvent(&seen.go, IO_NO_INCREMENT, FALSE);
        auto threads = kernel.end_checks();  // waits for the thread to end
        EXPECT_TRUE(threads.empty());
        EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
        auto info = kernel.threads().back();
        EXPECT_TRUE(info.ended);
        EXPECT_EQ(info.thread, seen.self);
        EXPECT_EQ(info.start, thread_main);
        EXPECT_EQ(info.priority, LOW_REALTIME_PRIORITY);
        EXPECT_EQ(info.priority_changes, 1);
    }
}

// The wall-clock safety net against waits nothing ends leaves alone a thread
// that waits while the world runs on: an idle worker through a long test whose
// virtual clock keeps moving is no hang (a wait nothing ends while the clock
// stands still is still one: the violation tests).
TEST_F(SyncTest, AWaitOutlastsTheWallLimitWhileTheVirtualClockMoves) {
    kernel.set_wait_limit_ms(50);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    std::thread idle = waiter(&event, &woken);
    until_waiting(kernel, 1);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        kernel.advance_ms(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(woken.load(), 0);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    idle.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST_F(SyncTest, PoolBlocksAreTaggedPoisonedWhenFreedAndFailOnRequest) {
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 24, 'Ddk '));
    ASSERT_NE(block, nullptr);
    void* other = ExAllocatePoolWithTag(PagedPool, 8, 'PcCr');
    auto pool = kernel.pool();
    ASSERT_EQ(pool.size(), 2u);
    EXPECT_EQ(tag_text(pool[0].tag) + tag_text(pool[1].tag), "Ddk PcCr");
    EXPECT_EQ(pool[0].bytes, 24u);
    ExFreePoolWithTag(block, 'Ddk ');
    EXPECT_EQ(block[0], 0xDD);  // poisoned (the block stays reserved after its free)
    ExFreePool(other);

    // The second allocation from now fails, then the first with tag 'Ddk '.
    kernel.fail_pool_allocation(2);
    kernel.fail_pool_allocation(1, 'Ddk ');
    void* a = ExAllocatePoolWithTag(NonPagedPool, 4, 'Xxxx');
    void* b = ExAllocatePoolWithTag(NonPagedPool, 4, 'Xxxx');
    void* c = ExAllocatePoolWithTag(NonPagedPool, 4, 'Ddk ');
    void* d = ExAllocatePoolWithTag(NonPagedPool, 4, 'Ddk ');
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    ExFreePool(a);
    ExFreePool(d);
    EXPECT_EQ(kernel.pool_allocations(), 6u);

    kernel.fail_thread_creation(1, STATUS_NO_MEMORY);
    HANDLE handle;
    EXPECT_EQ(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, thread_main, nullptr),
        STATUS_NO_MEMORY);

    // The second IRP allocation from now fails.
    kernel.fail_irp_allocation(2);
    PIRP first = IoAllocateIrp(2, FALSE);
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    PIRP third = IoAllocateIrp(2, FALSE);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(third, nullptr);
    IoFreeIrp(first);
    IoFreeIrp(third);
}

}  // namespace
}  // namespace winsim::test
