#include "windows/kernel/control_device.h"

#include "windows/kernel/asio_client.h"
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/wave_requests.h"

namespace {
// The 98/ME driver's units are named Tvkd6360, the 2000/XP driver's Tvkd7360.
const WCHAR* const kDeviceNamePrefix =
    kTvkd98Me ? TVKD_TEXT("\\DosDevices\\Tvkd6360") : TVKD_TEXT("\\DosDevices\\Tvkd7360");
const WCHAR* const kLinkNamePrefix =
    kTvkd98Me ? TVKD_TEXT("\\Device\\Tvkd6360") : TVKD_TEXT("\\Device\\Tvkd7360");

// prefix + the unit number as three digits, in the caller's buffer.
void BuildUnitName(WCHAR (&buffer)[kMaxNameLength], const WCHAR* prefix, LONG unitNumber,
                   UNICODE_STRING* name) {
    ULONG length = 0;
    while (prefix[length] != 0 && length < kMaxNameLength - 4) {
        buffer[length] = prefix[length];
        ++length;
    }
    buffer[length++] = static_cast<WCHAR>('0' + unitNumber / 100 % 10);
    buffer[length++] = static_cast<WCHAR>('0' + unitNumber / 10 % 10);
    buffer[length++] = static_cast<WCHAR>('0' + unitNumber % 10);
    buffer[length] = 0;
    name->Buffer = buffer;
    name->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    name->MaximumLength = static_cast<USHORT>(sizeof buffer);
}

// The mark of a control-device file object whose cleanup has run.
UCHAR CleanedFileMark;
PVOID const kCleanedFile = &CleanedFileMark;
// The mark of a file object whose open the unit accepted, taking a reference
// that its close gives back (wine closes refused opens too).
UCHAR OpenedFileMark;
PVOID const kOpenedFile = &OpenedFileMark;

// The end of a handle on the unit, under the control event: what the handle
// still has pending or open on the unit ends with it, and the file object is
// marked so that its close does not do it again.
void CleanupControlFile(DeviceContext* context, PFILE_OBJECT file) {
    if (!file) {
        return;
    }
    EndWaveRequests(context, file, STATUS_CANCELLED);
    EndAsioRequests(context, file);
    CloseMidiInOwner(&context->MidiIn, file);
    ReleaseMidiOutOwner(&context->MidiOut, file);
    file->FsContext2 = kCleanedFile;
}
}  // namespace

NTSTATUS DispatchControlDevice(DeviceContext* context, PDEVICE_OBJECT device, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL: {
            // A handle whose open the unit refused (wine gives the program
            // one) reaches nothing; kernel-mode senders may come without a
            // file object.
            PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
            if (file && file->FsContext != kOpenedFile) {
                return CompleteRequest(irp, STATUS_DELETE_PENDING);
            }
            KeWaitForSingleObject(&context->ControlEvent, Executive, KernelMode, FALSE, nullptr);
            NTSTATUS status = ControlDispatch(device, irp);
            KeSetEvent(&context->ControlEvent, IO_NO_INCREMENT, FALSE);
            return status;
        }
        case IRP_MJ_CREATE: {
            LONG state = TvkdReadUnlocked(&context->DeviceState);
            if (state != kDeviceRunning && state != kDevicePoweredDown) {
                return CompleteRequest(irp, STATUS_DELETE_PENDING);
            }
            InterlockedIncrement(&context->References);
            PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
            if (file) {
                file->FsContext = kOpenedFile;
            }
            return CompleteRequest(irp, STATUS_SUCCESS);
        }
        case IRP_MJ_CLEANUP: {
            KeWaitForSingleObject(&context->ControlEvent, Executive, KernelMode, FALSE, nullptr);
            CleanupControlFile(context, IoGetCurrentIrpStackLocation(irp)->FileObject);
            KeSetEvent(&context->ControlEvent, IO_NO_INCREMENT, FALSE);
            return CompleteRequest(irp, STATUS_SUCCESS);
        }
        case IRP_MJ_CLOSE: {
            // Wine sends no cleanup, closes with requests still pending, and
            // closes opens the unit refused, which took no reference.
            PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
            if (file && file->FsContext != kOpenedFile) {
                return CompleteRequest(irp, STATUS_SUCCESS);
            }
            if (file && file->FsContext2 != kCleanedFile) {
                KeWaitForSingleObject(&context->ControlEvent, Executive, KernelMode, FALSE, nullptr);
                CleanupControlFile(context, file);
                KeSetEvent(&context->ControlEvent, IO_NO_INCREMENT, FALSE);
            }
            ReleaseDeviceContext(context);
            return CompleteRequest(irp, STATUS_SUCCESS);
        }
        default:
            return CompleteRequest(irp, STATUS_NOT_IMPLEMENTED);
    }
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver, LONG unitNumber, ULONG extensionSize,
                             DeviceContext* context, PDEVICE_OBJECT* device) {
    WCHAR deviceBuffer[kMaxNameLength];
    UNICODE_STRING deviceName;
    BuildUnitName(deviceBuffer, kDeviceNamePrefix, unitNumber, &deviceName);
    PDEVICE_OBJECT created = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, extensionSize, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &created);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The record is whole before anything can reach the device: a request
    // that came between the link and the record would find no context.
    if (context) {
        AdapterRecord* adapter = AdapterRecordIn(created);
        adapter->Kind = &kControlDeviceKind;
        adapter->Context = context;
    }
    WCHAR linkBuffer[kMaxNameLength];
    UNICODE_STRING linkName;
    BuildUnitName(linkBuffer, kLinkNamePrefix, unitNumber, &linkName);
    status = IoCreateUnprotectedSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(created);
        return status;
    }
    created->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    created->Flags &= ~DO_DEVICE_INITIALIZING;
    *device = created;
    return STATUS_SUCCESS;
}

NTSTATUS BindControlDevice(ControlDeviceRecord* record, LONG unitIndex, DeviceContext* context) {
    LONG unitNumber = unitIndex + 1;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        CreateControlDevice(context->DriverObject, unitNumber, kControlExtensionSize, context, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    record->UnitNumber = unitNumber;
    record->Device = device;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteControlDevice(ControlDeviceRecord* record) {
    WCHAR linkBuffer[kMaxNameLength];
    UNICODE_STRING linkName;
    BuildUnitName(linkBuffer, kLinkNamePrefix, record->UnitNumber, &linkName);
    NTSTATUS status = IoDeleteSymbolicLink(&linkName);
    if (NT_SUCCESS(status)) {
        IoDeleteDevice(record->Device);
        record->Device = nullptr;
    }
    return status;
}
