// What a unit of the 2000/XP driver holds for the port class (its subdevice
// records and its power object, and the port class's part of the function
// device's extension, after which the adapter record lies), and the port-class
// adapter device of each unit: its AddDevice, start and teardown.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/subdevices.h"
#include "windows/kernel/wave_miniport.h"

constexpr ULONG kAdapterRecordOffset = PORT_CLASS_DEVICE_EXTENSION_SIZE;

struct UnitShell {
    TopologySubdeviceRecord Topology;
    WaveSubdevices Subdevices;  // the port-class wave subdevices the engine's two pins serve
    PUNKNOWN PowerInterface;
};

struct DeviceContext;

// At the last release of a unit: nothing of the port class's is left then.
inline void ReleaseUnitShell(DeviceContext*) {}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT functionDevice, PIRP startIrp, PRESOURCELIST resources);
NTSTATUS NTAPI DispatchShutdown(PDEVICE_OBJECT device, PIRP irp);

// The subdevices, the transports and the worker: 1, or 0 on failure.
BOOLEAN CreateSubdevices(DeviceContext* device, PDEVICE_OBJECT functionDevice, PIRP startIrp,
                         PUNKNOWN powerInterface);
// The unit's teardown, run when the port class destroys the power object.
void TeardownUnit(DeviceContext* device);
