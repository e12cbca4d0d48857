// The driver's entry, the port-class adapter device of each unit, and the
// order in which a unit is brought up and torn down.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/settings.h"
#include "windows/kernel/sync_group.h"

struct DeviceContext;
struct UsbEndpoint;

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT functionDevice, PIRP startIrp, PRESOURCELIST resources);
NTSTATUS NTAPI DispatchShutdown(PDEVICE_OBJECT device, PIRP irp);
VOID NTAPI DriverUnload(PDRIVER_OBJECT driver);

// Brings up the USB side and the engine's inputs: 1, or 0 on failure.
BOOLEAN StartUnit(DeviceContext* device, PDEVICE_OBJECT lowerDevice, LONG unitIndex);
// The subdevices, the transports and the worker: 1, or 0 on failure.
BOOLEAN CreateSubdevices(DeviceContext* device, PDEVICE_OBJECT functionDevice, PIRP startIrp,
                         PUNKNOWN powerInterface);
// The unit's teardown, run when the port class destroys the power object.
void TeardownUnit(DeviceContext* device);

// The driver-wide state that DriverEntry sets up and DriverUnload clears.
struct DriverState {
    PWCHAR RegistryPath;  // NUL-terminated copy, or null when it could not be allocated
    SettingsBlock* Settings;
    UnitSyncGroup* SyncGroup;
};
const DriverState& TvkdDriverState();
