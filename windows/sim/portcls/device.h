// The port class's own part of a function device's extension, shared by its
// adapter half and its port half.
#pragma once

#include "windows/sim/portcls/record.h"

const ULONG PcDeviceMagic = 'dFcP';
const ULONG PcObjectsTag = 'oSdP';       // a device's subdevice and connection tables
const ULONG PcSubdeviceNameLength = 64;  // WCHARs, with the terminating 0

// A registered subdevice: its name and a reference to its port.
struct PcSubdevice {
    WCHAR Name[PcSubdeviceNameLength];
    PPORT Port;
};

struct PcConnection {
    PPORT From;
    ULONG FromPin;
    PPORT To;
    ULONG ToPin;
};

struct PcDeviceExtension {
    ULONG Magic;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDevice;
    PCPFNSTARTDEVICE StartDevice;
    ULONG MaxObjects;
    PUNKNOWN PowerObject;  // the IAdapterPowerManagement reference kept
    KEVENT PowerLock;      // one call of the power object at a time
    // MaxObjects subdevices, then 2 × MaxObjects connections, in one block
    // from the device's creation to its removal; guarded by the record's lock.
    PcSubdevice* Subdevices;
    ULONG SubdeviceCount;
    PcConnection* Connections;
    ULONG ConnectionCount;
    LIST_ENTRY Ports;  // every port initialised on the device (record's lock)
    LIST_ENTRY Pins;   // the kernel-streaming client's open pins (record's lock)
};
static_assert(sizeof(PcDeviceExtension) <= PORT_CLASS_DEVICE_EXTENSION_SIZE,
              "the port class's part of the extension is PORT_CLASS_DEVICE_EXTENSION_SIZE bytes");

// The port class's extension of one of its function devices, or null.
PcDeviceExtension* PcFunctionDevice(PcRecord* record, PDEVICE_OBJECT device);
// Counts the call and tells whether a failure was asked for it.
bool PcFails(PcRecord* record, PcFunction function, NTSTATUS* status);
NTSTATUS PcRecordCall(PcRecord* record, PcFunction function, PDEVICE_OBJECT device, PIRP irp, NTSTATUS status,
                      ULONG powerState = 0);
// At removal, before the power object goes: the open pins closed, the
// subdevices' ports released and every port of the device parted from its
// miniport.
void PcRemovePorts(PcRecord* record, PcDeviceExtension* extension);
// The port of a registered subdevice of the device by name, with a
// reference, and its miniport (not referenced) and description; null when
// there is none.
PPORT PcFindSubdevice(PcDeviceExtension* extension, const WCHAR* name, PMINIPORT* miniport,
                      const PCFILTER_DESCRIPTOR** descriptor, bool* wave);
// Closes every pin left open on the device.
void PcCloseDevicePins(PcDeviceExtension* extension);
