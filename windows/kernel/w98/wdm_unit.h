// What a unit of the 98/ME driver holds for its own Plug and Play and power
// handling, and the part of its device object's extension left zero before the
// adapter record (the size the port class reserves on 2000/XP, so that the
// record lies at the same offset in both drivers).
#pragma once

#include "windows/kernel/platform.h"

struct DeviceContext;

constexpr ULONG kAdapterRecordOffset = 256;

// The unit's power record, in the order of its fields.
struct UnitPowerRecord {
    DEVICE_CAPABILITIES Capabilities;  // as the bus driver reported them at AddDevice
    DeviceContext* Owner;
    DEVICE_POWER_STATE DeviceState;
    SYSTEM_POWER_STATE SystemState;  // the last one other than working
    PIRP PendingSystemRequest;       // held while the device request it caused runs
    LONG Wake;                       // 1 while a wait-wake request asks for a device power change
    KEVENT PowerEvent;
    LONG RequestInProgress;         // 1 while the driver's own device power request is outstanding
    DEVICE_POWER_STATE SleepState;  // 0: none
    // The driver's own device request's end, which its callback (perhaps at
    // DISPATCH_LEVEL) hands to a work item at PASSIVE_LEVEL: the state it
    // reached and the system state of the request it held.
    WORK_QUEUE_ITEM Work;
    DEVICE_POWER_STATE ReachedState;
    SYSTEM_POWER_STATE HeldState;
};

struct UnitShell {
    UnitPowerRecord Power;
    PDEVICE_OBJECT Self;  // the unit's device object, which outlives its deletion while a handle is open
};

// At the last release of a unit removed with handles open: its device
// object's record forgets the context.
void ReleaseUnitShell(DeviceContext* device);
