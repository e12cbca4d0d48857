// The driver's entry, its driver-wide state, and the start of a unit's USB
// side (the port-class adapter device of the 2000/XP driver is in
// port_class_unit.h).
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/settings.h"
#include "windows/kernel/sync_group.h"

struct DeviceContext;
struct UsbEndpoint;

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

VOID NTAPI DriverUnload(PDRIVER_OBJECT driver);

// Brings up the USB side and the engine's inputs: 1, or 0 on failure.
BOOLEAN StartUnit(DeviceContext* device, PDEVICE_OBJECT lowerDevice, LONG unitIndex);
// Sets up the MIDI transports and the engine (again at a start after a stop),
// the MIDI transfer contexts where none exist, and starts the MIDI-in reader:
// 1, or 0 when the contexts cannot be allocated.
BOOLEAN StartTransports(DeviceContext* device);
// Starts the unit's worker thread unless it runs: 1, or 0 when it cannot be
// started (no stream could ever start then).
BOOLEAN StartWorker(DeviceContext* device);
// Back in D0: the 1 ms resolution for the users there are, MIDI input read
// again and MIDI output empty, the streams powered up (a power-up whose streams
// cannot start is powered down again, so the engine is left stopped rather
// than half started), the device started and its timer running.
void PowerUpUnit(DeviceContext* device);
// Leaving D0: no tick after the timer's stop, the pending settings kept, the
// streams and both MIDI transports stopped, and the resolution given back with
// its users kept for the power-up. A second low-power state finds each step
// done already.
void PowerDownUnit(DeviceContext* device);

// The driver-wide state that DriverEntry sets up and DriverUnload clears.
struct DriverState {
    PWCHAR RegistryPath;  // NUL-terminated copy, or null when it could not be allocated
    SettingsBlock* Settings;
    UnitSyncGroup* SyncGroup;
};
const DriverState& TvkdDriverState();
// The steps of DriverEntry that both drivers take: the registry path copy kept
// (null when it could not be allocated: defaults, nothing saved), the settings
// block with its defaults and the unit sync group, each set up once.
void InitializeDriverState(PWCHAR registryPath);
