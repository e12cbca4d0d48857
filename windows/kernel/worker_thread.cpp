#include "windows/kernel/worker_thread.h"

#include "windows/kernel/streaming_engine.h"

namespace {
constexpr KPRIORITY kWorkerPriority = 16;

// Store the code, wake the thread, wait for its answer: under the post lock.
LONG Post(WorkerThread* worker, LONG* code, LONG value, KEVENT* request, KEVENT* done, const LONG* result) {
    if (!worker->Started) {
        return 0;
    }
    KeWaitForSingleObject(&worker->PostLock, Executive, KernelMode, FALSE, nullptr);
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
            if (RunLifecycle() == 0) {
                KeSetEvent(&Ended, IO_NO_INCREMENT, FALSE);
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
    LONG result = Engine->HandleLifecycleCommand(Engine->LifecycleCommand);
    Engine->LifecycleResult = result;
    KeSetEvent(&LifecycleDone, IO_NO_INCREMENT, FALSE);
    return result;
}

void WorkerThread::RunStreaming() {
    Engine->StreamingResult = Engine->HandleStreamingCommand(Engine->StreamingCommand);
    KeSetEvent(&StreamingDone, IO_NO_INCREMENT, FALSE);
}

void WorkerThread::RunResynchronise() { Engine->HandleResynchronisation(); }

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
