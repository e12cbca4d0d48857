// The one driver-wide record through which the ASIO clients of up to four
// units align their buffer halves and share their events.
#pragma once

#include "windows/kernel/device_context.h"
#include "windows/kernel/platform.h"

// Plain data: the driver's one group is a static object set up by DriverEntry.
struct UnitSyncGroup {
    KSPIN_LOCK Lock;           // taken by every client through its group lock pointer
    PVOID Clients[kMaxUnits];  // the ASIO client of each unit, null when none
    LONG Armed;
    LONG Started;
    LONG StartFrameTime;
    PKEVENT BufferSwitchEvent;  // referenced, null until set
    PKEVENT ResetRequestEvent;  // referenced, null until set
    LONG GroupHalf;
    LONG GroupSwitchTime;
    KSPIN_LOCK HalfLock;  // guards GroupHalf and GroupSwitchTime
    // The handles through which the two events came: their cleanup forgets them.
    PFILE_OBJECT BufferSwitchOwner;
    PFILE_OBJECT ResetRequestOwner;
    // The words a host holds for the events it handed over: the reset-request
    // event's, and the last one given (never 0).
    LONG ResetRequestToken;
    LONG LastToken;
};

// Every pointer and count cleared, both locks ready.
void InitializeUnitSyncGroup(UnitSyncGroup* group);
