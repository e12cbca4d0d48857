/*
 * Runs a thread that performs numbered commands one at a time while the poster blocks until the
 * answer is there. PrepareWorker comes first, then StartWorker. A post fills the single command
 * slot, signals command_event and sleeps on done_event; RunFrame wakes, runs the command, and
 * Finish hands the result back. StopWorker follows the command that ended the loop, while
 * ReleaseUnstartedWorker takes its place when no thread was started.
 */
#include "windows/mme/command_worker.h"

namespace mme {

namespace {

// The order must match the fields of WorkerCalls: create_event, create_thread, close_handle.
const WorkerCalls kWin32Calls = {CreateEventW, CreateThread, CloseHandle};

DWORD WINAPI WorkerStart(LPVOID parameter) {
    auto* worker = static_cast<CommandWorker*>(parameter);
    SetEvent(worker->start_event);
    worker->ThreadMain();
    return 0;
}

void CloseAndClear(const WorkerCalls& calls, HANDLE& handle) {
    if (handle != nullptr) {
        calls.close_handle(handle);
        handle = nullptr;
    }
}

}  // namespace

const WorkerCalls& Win32WorkerCalls() { return kWin32Calls; }

void CommandWorker::RunFrame() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        BeforeWait();
        HANDLE handles[3] = {command_event, data_event, HeadEvent()};
        // A null handle would make the whole wait fail, so an empty queue waits on two handles.
        // The head is asked for again on each pass because the steps in between may have changed
        // it.
        const DWORD count = handles[2] != nullptr ? 3 : 2;
        const DWORD fired = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        // When several handles are signalled the lowest index is reported, so a command goes
        // before data, and data before the head's event.
        if (fired == WAIT_OBJECT_0) {
            if (RunCommand() == 1) {
                return;
            }
        } else if (fired == WAIT_OBJECT_0 + 1) {
            OnDataEvent();
        } else if (fired == WAIT_OBJECT_0 + 2) {
            OnHeadEvent();
        }
    }
}

void CommandWorker::Finish(DWORD value) {
    // The result is stored before the event is set, because the poster reads it as soon as it
    // wakes.
    result = static_cast<LONG>(value);
    command = 0;
    SetEvent(done_event);
}

int PrepareWorker(CommandWorker& worker, const WorkerCalls& calls) {
    worker.calls = &calls;
    // Auto-reset: the wait in PostThreadCommand uses up the signal, so the next post starts from
    // an unsignalled event.
    worker.done_event = calls.create_event(nullptr, FALSE, FALSE, nullptr);
    // The posting lock is not initialised on this path, so a null done_event also means that
    // ReleaseUnstartedWorker must not be called.
    if (worker.done_event == nullptr) {
        return 0;
    }
    InitializeCriticalSection(&worker.posting_lock);
    return 1;
}

void ReleaseUnstartedWorker(CommandWorker& worker) {
    CloseAndClear(*worker.calls, worker.done_event);
    DeleteCriticalSection(&worker.posting_lock);
}

int StartWorker(CommandWorker& worker) {
    const WorkerCalls& calls = *worker.calls;
    bool made_command = false;
    bool made_data = false;
    if (worker.command_event == nullptr) {
        worker.command_event = calls.create_event(nullptr, FALSE, FALSE, nullptr);
        made_command = worker.command_event != nullptr;
    }
    if (worker.data_event == nullptr) {
        worker.data_event = calls.create_event(nullptr, FALSE, FALSE, nullptr);
        made_data = worker.data_event != nullptr;
    }
    // Every event this call made goes again on a failure.
    auto undo = [&]() {
        // An event that already existed before the call is left open, since its flag stayed false.
        if (made_command) {
            CloseAndClear(calls, worker.command_event);
        }
        if (made_data) {
            CloseAndClear(calls, worker.data_event);
        }
        return 0;
    };
    if (worker.command_event == nullptr || worker.data_event == nullptr) {
        return undo();
    }
    worker.start_event = calls.create_event(nullptr, TRUE, FALSE, nullptr);
    if (worker.start_event == nullptr) {
        return undo();
    }
    worker.thread = calls.create_thread(nullptr, 0, WorkerStart, &worker, 0, &worker.thread_id);
    if (worker.thread != nullptr) {
        // The new thread reads start_event from the worker, so the handle has to stay open until
        // its signal arrives.
        WaitForSingleObject(worker.start_event, INFINITE);
    }
    CloseAndClear(calls, worker.start_event);
    if (worker.thread == nullptr) {
        worker.thread_id = 0;
        return undo();
    }
    return 1;
}

DWORD PostThreadCommand(CommandWorker& worker, LONG command) {
    // The slot holds one command, so a second poster without the lock would overwrite it and could
    // take the other's result.
    worker.command = command;
    SetEvent(worker.command_event);
    WaitForSingleObject(worker.done_event, INFINITE);
    return static_cast<DWORD>(worker.result);
}

DWORD PostCommandLocked(CommandWorker& worker, LONG command) {
    EnterCriticalSection(&worker.posting_lock);
    const DWORD result = PostThreadCommand(worker, command);
    LeaveCriticalSection(&worker.posting_lock);
    return result;
}

void StopWorker(CommandWorker& worker) {
    const WorkerCalls& calls = *worker.calls;
    // This relies on the close command having been answered: its Finish is the thread's last use
    // of done_event.
    CloseAndClear(calls, worker.done_event);
    DeleteCriticalSection(&worker.posting_lock);
    if (worker.command_event != nullptr) {
        SetEvent(worker.command_event);
    }
    if (worker.thread != nullptr) {
        // After its last answer the thread may still be on its way out of RunFrame, using the
        // worker's memory. The caller may free the instance only after this wait.
        WaitForSingleObject(worker.thread, INFINITE);
        CloseAndClear(calls, worker.thread);
    }
    worker.thread_id = 0;
    CloseAndClear(calls, worker.command_event);
    CloseAndClear(calls, worker.data_event);
}

}  // namespace mme
