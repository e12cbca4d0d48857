/*
 * Runs the thread that turns events into driver calls. StartWorker makes the events, starts the
 * thread and waits for its sign of life; Body then loops, handing lost units, reset requests and
 * buffer switches to the driver until the command event ends it. The AsioWorker is shared by both
 * threads and must outlive the thread. Stopping ends the thread before its events are closed.
 */
#include "windows/asio/asio_worker.h"

#include "windows/asio/asio_driver.h"
#include "windows/mme/device_io.h"

namespace asio {

namespace {

DWORD WINAPI WorkerStart(LPVOID parameter) {
    auto* worker = static_cast<AsioWorker*>(parameter);
    // Tells StartWorker that the thread runs; after this the start event may be closed at any
    // moment, so the thread must not touch it again.
    SetEvent(worker->start_event);
    return worker->Body();
}

void CloseAndClear(const AsioCalls& calls, HANDLE& handle) {
    if (handle != nullptr) {
        calls.close_handle(handle);
        handle = nullptr;
    }
}

// Auto-reset and not signalled at first: a wait that returns consumes the signal, and one set
// before the thread waits is kept until it does.
HANDLE NewEvent(const AsioCalls& calls) { return calls.create_event(nullptr, FALSE, FALSE, nullptr); }

}  // namespace

DWORD AsioWorker::Body() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        wait[0] = command_event;
        wait[1] = second_event;
        const DWORD fired = mme::device_io::WaitAny(8, wait, INFINITE);
        const DWORD index = fired - WAIT_OBJECT_0;
        if (index == 0) {
            if (OnCommand() == 1) {
                return 1;
            }
        } else if (index >= 2 && index <= 5) {
            // Slots 2 to 5 hold the events of units 0 to 3, so index 4 reports unit 2.
            driver->UnitLost(static_cast<int>(index - 2));
        } else if (index == 6) {
            driver->OnResetRequest();
        } else if (index == 7) {
            driver->OnBufferEvent();
        }
    }
}

bool StartWorker(AsioWorker& worker) {
    const AsioCalls& calls = *worker.calls;
    bool made = true;
    for (HANDLE& event : worker.unit_events) {
        // After the first failure `made` stops all further creations, and the clean-up closes what
        // is not null. The handles must therefore be null on entry.
        made = made && (event = NewEvent(calls)) != nullptr;
    }
    made = made && (worker.reset_event = NewEvent(calls)) != nullptr;
    made = made && (worker.switch_event = NewEvent(calls)) != nullptr;
    if (made) {
        for (int i = 0; i < 4; ++i) {
            worker.wait[2 + i] = worker.unit_events[i];
        }
        worker.wait[6] = worker.reset_event;
        worker.wait[7] = worker.switch_event;
    }
    made = made && (worker.command_event = NewEvent(calls)) != nullptr;
    made = made && (worker.second_event = NewEvent(calls)) != nullptr;
    made = made && (worker.start_event = NewEvent(calls)) != nullptr;
    if (made) {
        worker.thread = calls.create_thread(nullptr, 0, WorkerStart, &worker, 0, &worker.thread_id);
        made = worker.thread != nullptr;
    }
    if (made) {
        WaitForSingleObject(worker.start_event, INFINITE);
    }
    CloseAndClear(calls, worker.start_event);
    if (!made) {
        CloseWorkerEvents(worker);
    }
    return made;
}

void EndWorkerThread(AsioWorker& worker) {
    if (worker.thread == nullptr) {
        return;
    }
    // Body leaves its loop only after the call in progress returns, so the wait below lasts that
    // long. The worker thread must not call this itself: it would wait for its own end.
    SetEvent(worker.command_event);
    WaitForSingleObject(worker.thread, INFINITE);
    CloseAndClear(*worker.calls, worker.thread);
}

void CloseWorkerEvents(AsioWorker& worker) {
    const AsioCalls& calls = *worker.calls;
    for (HANDLE& event : worker.unit_events) {
        CloseAndClear(calls, event);
    }
    CloseAndClear(calls, worker.reset_event);
    CloseAndClear(calls, worker.switch_event);
    CloseAndClear(calls, worker.command_event);
    CloseAndClear(calls, worker.second_event);
    for (HANDLE& entry : worker.wait) {
        entry = nullptr;
    }
}

void StopWorker(AsioWorker& worker) {
    EndWorkerThread(worker);
    CloseWorkerEvents(worker);
}

void BufferSwitchStep(AsioDriver& driver) {
    driver.sample_position += static_cast<uint64_t>(driver.buffer_size.load(std::memory_order_relaxed));
    // The lock keeps position and time a matching pair for whoever reads them under it. It is
    // released before the host's callback, which may call back into the driver.
    EnterCriticalSection(&driver.lock);
    driver.published_position = driver.sample_position;
    driver.published_time = driver.switch_time;
    LeaveCriticalSection(&driver.lock);
    const int32_t half = driver.half_flag.load(std::memory_order_relaxed);
    if (Callbacks* callbacks = driver.callbacks.load(std::memory_order_relaxed)) {
        callbacks->buffer_switch(half, kTrue);
    }
    // Flipped after the callback, so the host gets the half just finished: halves run 0, 1, 0.
    // Without callbacks the position and the half still advance.
    driver.half_flag.store(1 - half, std::memory_order_relaxed);
}

}  // namespace asio
