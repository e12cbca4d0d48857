// The command thread of one open wave-out, wave-in or MIDI-in device: the
// message entries post a numbered command and wait until the thread has done
// it, and the thread also handles the device's buffer completions and input,
// so that each device's queue is touched by one thread only.
#pragma once

#include <windows.h>

namespace mme {

// The Win32 calls a worker makes to create and close its objects: the real
// ones by default, others in tests that make a creation fail or count handles.
struct WorkerCalls {
    HANDLE(WINAPI* create_event)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
    HANDLE(WINAPI* create_thread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
    BOOL(WINAPI* close_handle)(HANDLE);
};

const WorkerCalls& Win32WorkerCalls();

// The worker record, a member of its device instance. The instance's memory
// is zeroed, so every handle starts null.
class CommandWorker {
  public:
    // The thread's loop; the frame below unless a kind has its own.
    virtual void ThreadMain() { RunFrame(); }
    // Performs the stored command: stores the result, clears the command and
    // sets the done event (or records a command that finishes later as
    // pending); 1 when the thread must end.
    virtual int RunCommand() = 0;
    // The data event fired.
    virtual void OnDataEvent() {}

    // The frame's kind steps: before each wait (finishing a pending command
    // whose condition is met), the event of the queue's head (null while the
    // queue is empty) and its completion.
    virtual void BeforeWait() {}
    virtual HANDLE HeadEvent() { return nullptr; }
    virtual void OnHeadEvent() {}

    // Sets the thread to time-critical priority and loops: the kind step,
    // then a wait on the command and data events (and the head's event) and
    // what fired.
    void RunFrame();

    // Stores the result of the command just done, clears it and sets the
    // done event.
    void Finish(DWORD result);

    const WorkerCalls* calls;  // set by the instance before StartWorker
    HANDLE thread;
    DWORD thread_id;
    HANDLE start_event;
    HANDLE command_event;
    HANDLE data_event;
    HANDLE done_event;
    volatile LONG command;
    volatile LONG result;
    CRITICAL_SECTION posting_lock;

  protected:
    ~CommandWorker() = default;
};

// Makes the done event (through `calls`, which the worker keeps) and
// initialises the posting lock: 0 when the event cannot be made.
int PrepareWorker(CommandWorker& worker, const WorkerCalls& calls);

// A prepared worker that did not start, or whose open failed before its
// thread ran: closes the done event and deletes the posting lock.
void ReleaseUnstartedWorker(CommandWorker& worker);

// Starts the thread (the done event made and the posting lock initialised
// before): 1 when it runs; 0 with every event this call made closed again.
int StartWorker(CommandWorker& worker);

// Posts `command` (its arguments stored before) and waits until it is done;
// its result. The caller holds the posting lock.
DWORD PostThreadCommand(CommandWorker& worker, LONG command);

// PostThreadCommand under the worker's posting lock.
DWORD PostCommandLocked(CommandWorker& worker, LONG command);

// After the close command ended the thread: closes the done event, deletes
// the posting lock, waits for the thread and closes its handle and events.
void StopWorker(CommandWorker& worker);

}  // namespace mme
