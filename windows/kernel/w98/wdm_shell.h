// The 98/ME driver's own shell, in place of the port class: its entry, its
// AddDevice, and the dispatch of the one device object per unit that is both
// the function device on the USB device's stack and the unit's ControlDevice.
#pragma once

#include "windows/kernel/platform.h"

struct DeviceContext;

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

NTSTATUS NTAPI WdmAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
// IRP_MJ_CREATE, IRP_MJ_CLEANUP and IRP_MJ_CLOSE.
NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp);
// IRP_MJ_DEVICE_CONTROL: the private requests, under the unit's control event.
NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp);

// The registry path copy: \Registry\Machine\ and the unit's hardware key, where
// the 98/ME driver's settings live. Null when it cannot be allocated.
PWCHAR BuildHardwareKeyPath();

// The units added and not yet removed, 0..4.
ULONG WdmUnitCount();

// The unit teardown that stop, surprise removal, removal and shutdown run:
// timer, pending settings, device state, worker, ASIO client, MIDI transports.
// Each step does nothing when its part is stopped already.
void StopDeviceWork(DeviceContext* device);
