// The unit's port-class subdevices.
#pragma once

#include "windows/kernel/platform.h"

struct DeviceContext;

// A subdevice's factory and the reference to its port that start-up keeps.
struct SubdeviceRecord {
    PVOID Factory;
    PUNKNOWN Port;
};

// Creates the "Topology" subdevice, keeping a reference to its port.
BOOLEAN CreateTopologySubdevice(DeviceContext* device, PDEVICE_OBJECT functionDevice, PIRP startIrp,
                                PUNKNOWN powerInterface);
// Creates the wave subdevice and registers its physical connection to the
// topology port.
BOOLEAN CreateWaveSubdevice(DeviceContext* device, PDEVICE_OBJECT functionDevice, PIRP startIrp,
                            PUNKNOWN powerInterface);
// Drops the topology port reference that start-up kept.
void ReleaseTopologyPort(DeviceContext* device);
