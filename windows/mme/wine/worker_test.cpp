// The command worker under wine: each creation it makes failing in turn
// leaves no handle open; a started worker runs its commands at time-critical
// priority, answers an unknown one with MMSYSERR_NOTSUPPORTED, sees its data
// event and ends with the close command leaving nothing open; two posters at
// once each get their own results. Prints one line per check, then
// "N passed, M failed".
#include <windows.h>

#include <new>

#include "windows/kernel/wine/test_output.h"
#include "windows/mme/command_worker.h"

namespace {

using namespace tvkd_wine;

// The creations so far and the handles open, and the creation (counted from
// 1) that fails; process-wide for the table's plain functions.
volatile LONG g_creations = 0;
// Raised by each successful creation and lowered by each close, so 0 at the end means that the two
// balance.
volatile LONG g_open = 0;
LONG g_fail_at = 0;

// The first creation after Reset gets number 1, so a g_fail_at of 0 matches none and everything
// succeeds.
bool NextCreationFails() { return InterlockedIncrement(&g_creations) == g_fail_at; }

HANDLE WINAPI CountedCreateEvent(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCWSTR name) {
    if (NextCreationFails()) {
        return nullptr;
    }
    const HANDLE made = CreateEventW(security, manual, initial, name);
    if (made != nullptr) {
        InterlockedIncrement(&g_open);
    }
    return made;
}

HANDLE WINAPI CountedCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                  LPVOID parameter, DWORD flags, LPDWORD id) {
    // Events and the thread share one numbering, so a single g_fail_at can pick any creation of
    // the worker.
    if (NextCreationFails()) {
        return nullptr;
    }
    const HANDLE made = CreateThread(security, stack, start, parameter, flags, id);
    if (made != nullptr) {
        InterlockedIncrement(&g_open);
    }
    return made;
}

BOOL WINAPI CountedClose(HANDLE handle) {
    InterlockedDecrement(&g_open);
    return CloseHandle(handle);
}

// Handed to PrepareWorker in place of the system's functions, which makes the worker's handles
// countable.
const mme::WorkerCalls kCounted = {CountedCreateEvent, CountedCreateThread, CountedClose};

// A worker with two known commands: 1 answers from its argument and 6 ends the thread. Anything
// else answers MMSYSERR_NOTSUPPORTED.
class TestWorker : public mme::CommandWorker {
  public:
    int RunCommand() override {
        // Stored before Finish releases the poster, so the poster may read it as soon as its call
        // returns.
        priority = GetThreadPriority(GetCurrentThread());
        switch (command) {
        case 1: Finish(argument + 1000); return 0;
        // The nonzero return ends the worker's loop. Finish still comes first, as the poster of
        // this command waits for its result too.
        case 6: Finish(0); return 1;
        default: Finish(MMSYSERR_NOTSUPPORTED); return 0;
        }
    }
    void OnDataEvent() override { InterlockedIncrement(&data_events); }

    // Shared by all posters, so it is set and its command posted under one hold of posting_lock.
    LONG argument;
    int priority;
    volatile LONG data_events;
};

// To be called while no worker has handles open, as it sets their count to 0.
void Reset(LONG fail_at) {
    g_creations = 0;
    g_open = 0;
    g_fail_at = fail_at;
}

struct Poster {
    TestWorker* worker;
    LONG base;
    LONG wrong;
};

DWORD WINAPI Post(LPVOID parameter) {
    auto* poster = static_cast<Poster*>(parameter);
    for (LONG i = 0; i < 500; ++i) {
        // Held from setting the argument until the result is back. Released in between, the other
        // poster could replace the argument first.
        EnterCriticalSection(&poster->worker->posting_lock);
        poster->worker->argument = poster->base + i;
        const DWORD result = mme::PostThreadCommand(*poster->worker, 1);
        LeaveCriticalSection(&poster->worker->posting_lock);
        // With bases 100000 and 200000 the results run from 101000 to 101499 and from 201000 to
        // 201499. The ranges do not meet, so a result that went to the wrong poster is noticed.
        if (result != static_cast<DWORD>(poster->base + i + 1000)) {
            ++poster->wrong;
        }
    }
    return 0;
}

void CheckFailures() {
    // In the order in which the worker makes them: names[fail_at - 1] is the creation that fails.
    const char* const names[] = {"the done event", "the command event", "the data event", "the start event",
                                 "the thread"};
    for (LONG fail_at = 1; fail_at <= 5; ++fail_at) {
        Reset(fail_at);
        TestWorker worker{};
        // When preparing fails, it must have closed its own handles, since nothing is released
        // here. When it succeeds, the failure falls in StartWorker and the caller releases the
        // rest.
        if (mme::PrepareWorker(worker, kCounted)) {
            const int started = mme::StartWorker(worker);
            check(started == 0, Text("the worker does not start without ") << names[fail_at - 1]);
            mme::ReleaseUnstartedWorker(worker);
        }
        // The members must be null as well as closed, so that a second release could not close a
        // handle twice.
        check(g_open == 0 && worker.done_event == nullptr && worker.command_event == nullptr &&
                  worker.data_event == nullptr && worker.start_event == nullptr && worker.thread == nullptr,
              Text("no handle is left open without ") << names[fail_at - 1] << ": " << static_cast<long>(g_open));
    }
}

void CheckRun() {
    Reset(0);
    // The braces zero the members, so data_events starts at 0.
    TestWorker worker{};
    check(mme::PrepareWorker(worker, kCounted) == 1 && mme::StartWorker(worker) == 1, "the worker starts");
    // Five creations less the start event leave four handles: three events and the thread.
    check(worker.start_event == nullptr && g_open == 4, "only the start event is gone once it runs");
    EnterCriticalSection(&worker.posting_lock);
    worker.argument = 7;
    check(mme::PostThreadCommand(worker, 1) == 1007, "a command's result comes back to its poster");
    check(worker.priority == THREAD_PRIORITY_TIME_CRITICAL, "commands run at time-critical priority");
    check(mme::PostThreadCommand(worker, 42) == MMSYSERR_NOTSUPPORTED, "an unknown command answers 8");
    LeaveCriticalSection(&worker.posting_lock);
    SetEvent(worker.data_event);
    // The event is handled on the worker's thread at some later moment, so the test polls, for at
    // most 5000 rounds.
    for (int i = 0; i < 5000 && worker.data_events == 0; ++i) {
        Sleep(1);
    }
    check(worker.data_events == 1, "the data event reaches OnDataEvent");

    Poster posters[2] = {{&worker, 100000, 0}, {&worker, 200000, 0}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = CreateThread(nullptr, 0, Post, &posters[i], 0, nullptr);
    }
    // Both posters use the worker and structures on this stack, so they must have ended before the
    // worker is stopped.
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    for (HANDLE thread : threads) {
        CloseHandle(thread);
    }
    check(posters[0].wrong == 0 && posters[1].wrong == 0, "two posters at once each get their own results");

    EnterCriticalSection(&worker.posting_lock);
    // Command 6 makes the thread leave its loop. StopWorker follows outside the lock and closes
    // what is left.
    mme::PostThreadCommand(worker, 6);
    LeaveCriticalSection(&worker.posting_lock);
    mme::StopWorker(worker);
    check(g_open == 0 && worker.thread == nullptr && worker.command_event == nullptr &&
              worker.data_event == nullptr && worker.done_event == nullptr,
          Text("the close command and StopWorker leave nothing open: ") << static_cast<long>(g_open));
}

}  // namespace

extern "C" void WorkerTestMain() {
    CheckFailures();
    CheckRun();
    print(Text() << passed << " passed, " << failed << " failed");
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
