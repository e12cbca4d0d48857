// The unit's worker: one system thread that carries out every stream start,
// stop, power change and resynchronisation at PASSIVE_LEVEL, one command at a
// time, each poster waiting for its result.
#pragma once

#include "windows/kernel/platform.h"

class StreamingEngine;

class WorkerThread {
  public:
    // The thread's body: waits for the three command events in the order
    // lifecycle, streaming, resynchronise and runs what they ask for, until the
    // terminate command.
    virtual void ThreadMain();
    // Each runs the engine's handler of the posted code, stores its result and
    // sets the done event; RunLifecycle also answers the result, and after the
    // terminate command sets the ended event first.
    virtual LONG RunLifecycle();
    virtual void RunStreaming();
    virtual void RunResynchronise();

    // The events; the thread is not started.
    void Initialize();

    LONG Started;
    KEVENT Ended;  // notification: set as the thread ends
    KEVENT LifecycleEvent;
    KEVENT StreamingEvent;
    KEVENT ResynchroniseEvent;
    PVOID WaitObjects[3];
    StreamingEngine* Engine;
    KEVENT StreamingDone;  // notification
    KEVENT LifecycleDone;  // notification
    // A synchronization event used as a lock: one poster at a time, from storing
    // its code to reading its result, so that two posters at once never take
    // each other's code or result.
    KEVENT PostLock;
};

// The thread's start routine; the context is the worker.
VOID NTAPI WorkerThreadStart(PVOID context);

// Post a command and wait for its result; 0 at once when the thread never
// started or has ended. Callers run at PASSIVE_LEVEL and are not the worker
// thread.
LONG PostStreamingCommand(StreamingEngine* engine, LONG code);
LONG PostLifecycleCommand(StreamingEngine* engine, LONG code);

// Tests may watch each command as the worker takes it, before its handler
// runs (on the worker thread). Set while no worker runs.
enum class WorkerCommand : LONG { Lifecycle, Streaming, Resynchronise };
using WorkerCommandWatch = void (*)(PVOID cookie, StreamingEngine* engine, WorkerCommand kind, LONG code);
void SetWorkerCommandWatch(WorkerCommandWatch watch, PVOID cookie);
