// The ASIO driver's worker thread: it waits on the events the kernel sets
// (the buffer switch, the reset request, the loss of a unit) and turns them
// into the host's bufferSwitch and asioMessage calls.
#pragma once

#include <windows.h>

#include "windows/asio/asio_calls.h"

namespace asio {

class AsioDriver;

class AsioWorker {
  public:
    // The thread's body; the other two entries answer 1 (the second one is
    // what the command event runs: the thread ends).
    virtual DWORD Body();
    virtual int OnCommand() { return 1; }
    virtual int Reserved() { return 1; }

    HANDLE thread;  // null when not running
    DWORD thread_id;
    HANDLE start_event;
    HANDLE command_event;
    HANDLE second_event;  // never set
    HANDLE unit_events[4];
    HANDLE reset_event;
    HANDLE switch_event;
    // command, second, units 0..3, reset request, buffer switch
    HANDLE wait[8];
    AsioDriver* driver;
    const AsioCalls* calls;
};

// Creates the eight events and the thread and waits until the thread runs;
// false with everything it made closed again.
bool StartWorker(AsioWorker& worker);

// Ends the thread and waits for it; the thread's handle is closed and
// cleared. A worker without a thread is left alone.
void EndWorkerThread(AsioWorker& worker);
// Closes and clears the events that are still open.
void CloseWorkerEvents(AsioWorker& worker);
// Both.
void StopWorker(AsioWorker& worker);

// The buffer switch, shared by the thread and the driver's start: the
// position advances by one buffer, is published with the switch time, the
// host gets bufferSwitch(half, true) and the half flips.
void BufferSwitchStep(AsioDriver& driver);

}  // namespace asio
