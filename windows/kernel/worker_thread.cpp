#include "windows/kernel/worker_thread.h"

#include "windows/kernel/streaming_engine.h"

namespace {
constexpr KPRIORITY kWorkerPriority = 16;

// Set by tests while no worker runs; read by the workers.
WorkerCommandWatch WatchRoutine;
PVOID WatchCookie;

void Watch(StreamingEngine* engine, WorkerCommand kind, LONG code) {
    if (WatchRoutine) {
        WatchRoutine(WatchCookie, engine, kind, code);
    }
}

// Store the code, wake the thread, wait for its answer: under the post lock.
// A worker that never started, or has ended, answers 0 at once.
LONG Post(WorkerThread* worker, LONG* code, LONG value, KEVENT* request, KEVENT* done, const LONG* result) {
    if (!worker->Started) {
        return 0;
    }
    KeWaitForSingleObject(&worker->PostLock, Executive, KernelMode, FALSE, nullptr);
    if (KeReadStateEvent(&worker->Ended)) {
        KeSetEvent(&worker->PostLock, IO_NO_INCREMENT, FALSE);
        return 0;
    }
    *code = value;
    KeSetEvent(request, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
    KeClearEvent(done);
    LONG answer = *result;
    KeSetEvent(&worker->PostLock, IO_NO_INCREMENT, FALSE);
    return answer;
}
}  // namespace

void WorkerThread::Initialize() {
    Started = 0;
    KeInitializeEvent(&Ended, NotificationEvent, FALSE);
    KeInitializeEvent(&LifecycleEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&StreamingEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ResynchroniseEvent, SynchronizationEvent, FALSE);
    WaitObjects[0] = &LifecycleEvent;
    WaitObjects[1] = &StreamingEvent;
    WaitObjects[2] = &ResynchroniseEvent;
    Engine = nullptr;
    KeInitializeEvent(&StreamingDone, NotificationEvent, FALSE);
    KeInitializeEvent(&LifecycleDone, NotificationEvent, FALSE);
    KeInitializeEvent(&PostLock, SynchronizationEvent, TRUE);
}

void WorkerThread::ThreadMain() {
    KeSetPriorityThread(KeGetCurrentThread(), kWorkerPriority);
    for (;;) {
        NTSTATUS woken =
            KeWaitForMultipleObjects(3, WaitObjects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (woken == STATUS_WAIT_0) {
            // Only the terminate command ends the thread: a power-up that
            // failed answers 0 too, and the power-down that follows it, like
            // every later command, still needs the thread. The code is read
            // first: once answered, the terminate's poster frees the unit.
            LONG code = Engine->LifecycleCommand;
            RunLifecycle();
            if (code == kTerminate) {
                return;
            }
        } else if (woken == STATUS_WAIT_0 + 1) {
            RunStreaming();
        } else if (woken == STATUS_WAIT_0 + 2) {
            RunResynchronise();
        }
    }
}

LONG WorkerThread::RunLifecycle() {
    LONG code = Engine->LifecycleCommand;
    Watch(Engine, WorkerCommand::Lifecycle, code);
    LONG result = Engine->HandleLifecycleCommand(code);
    Engine->LifecycleResult = result;
    // The end is signalled before the answer, so that a poster after this one
    // finds it under the post lock.
    if (code == kTerminate) {
        KeSetEvent(&Ended, IO_NO_INCREMENT, FALSE);
    }
    KeSetEvent(&LifecycleDone, IO_NO_INCREMENT, FALSE);
    return result;
}

void WorkerThread::RunStreaming() {
    Watch(Engine, WorkerCommand::Streaming, Engine->StreamingCommand);
    Engine->StreamingResult = Engine->HandleStreamingCommand(Engine->StreamingCommand);
    KeSetEvent(&StreamingDone, IO_NO_INCREMENT, FALSE);
}

void WorkerThread::RunResynchronise() {
    Watch(Engine, WorkerCommand::Resynchronise, 0);
    Engine->HandleResynchronisation();
}

void SetWorkerCommandWatch(WorkerCommandWatch watch, PVOID cookie) {
    WatchCookie = cookie;
    WatchRoutine = watch;
}

VOID NTAPI WorkerThreadStart(PVOID context) { static_cast<WorkerThread*>(context)->ThreadMain(); }

LONG PostStreamingCommand(StreamingEngine* engine, LONG code) {
    WorkerThread* worker = &engine->Worker;
    return Post(worker, &engine->StreamingCommand, code, &worker->StreamingEvent, &worker->StreamingDone,
                &engine->StreamingResult);
}

LONG PostLifecycleCommand(StreamingEngine* engine, LONG code) {
    WorkerThread* worker = &engine->Worker;
    return Post(worker, &engine->LifecycleCommand, code, &worker->LifecycleEvent, &worker->LifecycleDone,
                &engine->LifecycleResult);
}
