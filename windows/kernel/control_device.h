// Each started unit's ControlDevice, through which user mode reaches the unit,
// and the routing of every request that reaches the driver's own dispatch
// entries.
#pragma once

#include "windows/kernel/platform.h"

struct ControlDeviceRecord;
struct DeviceContext;

// Names are built in local buffers of this many UTF-16 units.
constexpr ULONG kMaxNameLength = 260;

// The ControlDevice of one unit number: the device object named
// \DosDevices\Tvkd7360NNN and the link \Device\Tvkd7360NNN to it. When the link
// cannot be created the device object is deleted again, so that the number
// stays free. With a context the device's adapter record names it (as the
// unit's control device) before the link exists and the device leaves its
// initialisation.
NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver, LONG unitNumber, ULONG extensionSize,
                             DeviceContext* context, PDEVICE_OBJECT* device);

// Creates the ControlDevice for unit number index + 1, fills its adapter
// record and the unit's ControlDevice record.
NTSTATUS BindControlDevice(ControlDeviceRecord* record, LONG unitIndex, DeviceContext* context);

// Deletes the link, and when that succeeded the device object. Returns the
// status of the link's deletion.
NTSTATUS DeleteControlDevice(ControlDeviceRecord* record);

// Completes a request that the driver answers itself: the status, information
// 0, no priority boost. Returns the status.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status);

// A ControlDevice's own answer to create, cleanup, close and device-control
// requests, serialised by the unit's control event where they touch its
// state: opens only while the unit runs or is powered down; what a closing
// handle has pending or open ends at its cleanup and again at its close (wine
// sends no cleanup); the last close frees the DeviceContext. Anything else is
// STATUS_NOT_IMPLEMENTED.
NTSTATUS DispatchControlDevice(DeviceContext* context, PDEVICE_OBJECT device, PIRP irp);

// The driver's entry for IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE,
// IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_QUERY_SECURITY and
// IRP_MJ_SET_SECURITY of every device object of the driver. A ControlDevice
// answers them itself (its cleanup also runs at a close that came without
// one, as wine sends it); the function device's go to the port class.
NTSTATUS NTAPI DispatchIrp(PDEVICE_OBJECT device, PIRP irp);
