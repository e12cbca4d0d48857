#include "windows/kernel/w98/wdm_shell.h"

#include "windows/kernel/asio_client.h"
#include "windows/kernel/control_device.h"
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/usb_ids.h"
#include "windows/kernel/usb_pipe.h"
#include "windows/kernel/wave_requests.h"

namespace {

// The units added and not yet removed. AddDevice and IRP_MN_REMOVE_DEVICE,
// which Plug and Play serialises, are its only writers.
ULONG UnitCount;

const WCHAR kMachinePrefix[] = TVKD_TEXT("\\Registry\\Machine\\");

// The hardware key's path relative to HKLM, TVKD_HARDWARE_KEY_FORMAT with the
// vendor id and the product id: the key's text with each %04x in turn
// replaced by four lower-case hexadecimal digits.
ULONG FormatHardwareKey(WCHAR* out, ULONG room) {
    static const char kFormat[] = TVKD_HARDWARE_KEY_FORMAT;
    const ULONG values[] = {TVKD_USB_VENDOR_ID, TVKD_USB_PRODUCT_ID};
    ULONG next = 0;
    ULONG length = 0;
    for (const char* at = kFormat; *at && length + 4 < room; ++at) {
        if (at[0] == '%' && at[1] == '0' && at[2] == '4' && at[3] == 'x' && next < 2) {
            ULONG value = values[next++];
            for (LONG shift = 12; shift >= 0; shift -= 4) {
                out[length++] = static_cast<WCHAR>("0123456789abcdef"[(value >> shift) & 0xF]);
            }
            at += 3;
        } else {
            out[length++] = static_cast<WCHAR>(*at);
        }
    }
    return length;
}

// ---- Passing requests down

NTSTATUS NTAPI SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PassDown(DeviceContext* device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IoCallDriver(device->LowerDevice, irp);
}

// Sends the request down and waits for the lower driver's completion; the
// request is the caller's again afterwards, to complete.
NTSTATUS PassDownAndWait(DeviceContext* device, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device->LowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

DeviceContext* ContextOf(PDEVICE_OBJECT device) {
    AdapterRecord* record = AdapterRecordOf(device);
    return record ? record->Context : nullptr;
}

// ---- AddDevice

// The device capabilities as the bus driver reports them, read once; the
// sleep state is the device state of the last of S1 to S3 mapped below D3.
void QueryCapabilities(DeviceContext* device) {
    UnitPowerRecord& power = device->Power;
    DEVICE_CAPABILITIES& capabilities = power.Capabilities;
    RtlZeroMemory(&capabilities, sizeof capabilities);
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    capabilities.Address = static_cast<ULONG>(-1);
    capabilities.UINumber = static_cast<ULONG>(-1);
    PDEVICE_OBJECT lower = device->LowerDevice;
    PIRP irp = lower ? IoAllocateIrp(lower->StackSize, FALSE) : nullptr;
    if (irp) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        next->Parameters.DeviceCapabilities.Capabilities = &capabilities;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(lower, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        IoFreeIrp(irp);
    }
    power.SleepState = PowerDeviceUnspecified;
    for (LONG state = PowerSystemSleeping1; state <= PowerSystemSleeping3; ++state) {
        DEVICE_POWER_STATE mapped = capabilities.DeviceState[state];
        if (mapped > PowerDeviceUnspecified && mapped < PowerDeviceD3) {
            power.SleepState = mapped;
        }
    }
}

void InitializePowerRecord(DeviceContext* device) {
    UnitPowerRecord& power = device->Power;
    power.Owner = device;
    power.DeviceState = PowerDeviceD0;
    power.SystemState = PowerSystemWorking;
    power.PendingSystemRequest = nullptr;
    power.Wake = 0;
    power.RequestInProgress = 0;
    power.SleepState = PowerDeviceUnspecified;
    KeInitializeEvent(&power.PowerEvent, NotificationEvent, FALSE);
}

// Undoes an AddDevice that failed after the device object was made: nothing
// of the unit stays, its number is free again.
NTSTATUS AbandonAddDevice(PDEVICE_OBJECT created, DeviceContext* device, ControlDeviceRecord* names,
                          NTSTATUS status) {
    AdapterRecord* record = AdapterRecordIn(created);
    if (record->PhysicalDeviceObject) {
        IoDetachDevice(record->PhysicalDeviceObject);
    }
    record->Context = nullptr;
    DeleteControlDevice(names);
    delete device;
    --UnitCount;
    return status;
}

// ---- Plug and Play

NTSTATUS StartDeviceWork(DeviceContext* device, PIRP irp) {
    NTSTATUS status = PassDownAndWait(device, irp);
    if (!NT_SUCCESS(status)) {
        return Complete(irp, status);
    }
    // A start after a stop keeps the contexts the first start made.
    if (!StartTransports(device)) {
        return Complete(irp, STATUS_INVALID_DEVICE_STATE);
    }
    if (!StartWorker(device)) {
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    LONG state = TvkdReadUnlocked(&device->DeviceState);
    if (state != kDeviceRunning && state != kDevicePoweredDown) {
        TvkdWriteUnlocked(&device->DeviceState, kDeviceRunning);
    }
    StartTimer(device);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS RemoveDeviceWork(DeviceContext* device, PDEVICE_OBJECT self, PIRP irp) {
    StopDeviceWork(device);
    NTSTATUS status = PassDown(device, irp);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // Requests of handles still open end with the unit; their handles' later
    // requests find no unit.
    KeWaitForSingleObject(&device->ControlEvent, Executive, KernelMode, FALSE, nullptr);
    EndWaveRequests(device, nullptr, STATUS_DELETE_PENDING);
    KeSetEvent(&device->ControlEvent, IO_NO_INCREMENT, FALSE);
    CloseAllMidiInClients(&device->MidiIn);
    CloseAllMidiOut(&device->MidiOut);
    FreeMidiTransfers(device);
    IoDetachDevice(device->LowerDevice);
    AdapterRecord* record = AdapterRecordIn(self);
    record->PhysicalDeviceObject = nullptr;
    // With no handle open the device object goes at once, its record with it:
    // the record forgets the context first. With handles open the object
    // lives until their close, and the last close clears the record.
    if (device->References <= 1) {
        record->Context = nullptr;
    }
    NTSTATUS deleted = DeleteControlDevice(&device->ControlDevice);
    DeconfigureUsbDevice(device);
    device->LowerDevice = nullptr;
    device->Usb.LowerDevice = nullptr;
    device->DriverObject = nullptr;
    --UnitCount;
    if (InterlockedDecrement(&device->References) < 1) {
        delete device;
    }
    return NT_SUCCESS(deleted) ? status : deleted;
}

}  // namespace

ULONG WdmUnitCount() { return UnitCount; }

void ReleaseUnitShell(DeviceContext* device) {
    if (device->Self) {
        AdapterRecordIn(device->Self)->Context = nullptr;
    }
}

PWCHAR BuildHardwareKeyPath() {
    WCHAR path[kMaxNameLength];
    ULONG length = 0;
    for (const WCHAR* at = kMachinePrefix; *at; ++at) {
        path[length++] = *at;
    }
    length += FormatHardwareKey(path + length, kMaxNameLength - length);
    auto* copy =
        static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, (length + 1) * sizeof(WCHAR), kTvkdTag));
    if (!copy) {
        return nullptr;
    }
    RtlCopyMemory(copy, path, length * sizeof(WCHAR));
    copy[length] = 0;
    return copy;
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = WdmAddDevice;
    driver->DriverUnload = DriverUnload;
    UnitCount = 0;
    InitializeDriverState(BuildHardwareKeyPath());
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdmAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    if (UnitCount >= static_cast<ULONG>(kMaxUnits)) {
        return STATUS_UNSUCCESSFUL;
    }
    ++UnitCount;
    PDEVICE_OBJECT created = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    LONG number = 1;
    for (; number <= static_cast<LONG>(UnitCount); ++number) {
        status = CreateControlDevice(driver, number, kFunctionExtensionSize, &created);
        if (NT_SUCCESS(status)) {
            break;
        }
    }
    if (!created) {
        --UnitCount;
        return status;
    }
    ControlDeviceRecord names = {number, created};
    AdapterRecord* record = AdapterRecordIn(created);
    record->Kind = &kFunctionDeviceKind;
    record->DriverObject = driver;
    record->PhysicalDeviceObject = IoAttachDeviceToDeviceStack(created, physicalDevice);
    if (!record->PhysicalDeviceObject) {
        return AbandonAddDevice(created, nullptr, &names, STATUS_NO_SUCH_DEVICE);
    }
    auto* device = new (NonPagedPool, kTvkdTag) DeviceContext();
    if (!device) {
        return AbandonAddDevice(created, nullptr, &names, STATUS_INSUFFICIENT_RESOURCES);
    }
    InitializePowerRecord(device);
    device->Self = created;
    record->Context = device;
    device->DriverObject = driver;
    device->PhysicalDeviceObject = physicalDevice;
    device->LowerDevice = record->PhysicalDeviceObject;
    device->ControlDevice = names;
    device->UnitIndex = number - 1;
    if (!StartUnit(device, device->LowerDevice, device->UnitIndex)) {
        DeconfigureUsbDevice(device);
        return AbandonAddDevice(created, device, &names, STATUS_INSUFFICIENT_RESOURCES);
    }
    QueryCapabilities(device);
    // The running device's reference; the removal drops it.
    InterlockedIncrement(&device->References);
    USBD_VERSION_INFORMATION version;
    USBD_GetUSBDIVersion(&version);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    DeviceContext* context = ContextOf(device);
    if (!context) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    return DispatchControlDevice(context, device, irp);
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    return DispatchCreateClose(device, irp);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    DeviceContext* context = ContextOf(device);
    if (!context) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return StartDeviceWork(context, irp);
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            StopDeviceWork(context);
            return PassDown(context, irp);
        case IRP_MN_REMOVE_DEVICE:
            return RemoveDeviceWork(context, device, irp);
        default:
            return PassDown(context, irp);
    }
}

NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    DeviceContext* context = ContextOf(device);
    if (!context) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    return PassDown(context, irp);
}

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    DeviceContext* context = ContextOf(device);
    if (!context) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    return PoCallDriver(context->LowerDevice, irp);
}

void StopDeviceWork(DeviceContext* device) {
    StopTimer(device);
    SavePendingSettings(device->Settings.Settings);
    LONG state = TvkdReadUnlocked(&device->DeviceState);
    if (state != kDeviceConstructed && state != kDeviceRemoved) {
        TvkdWriteUnlocked(&device->DeviceState, kDeviceRemoved);
    }
    WorkerThread* worker = &device->Engine.Worker;
    if (worker->Started) {
        PostLifecycleCommand(&device->Engine, kTerminate);
        KeWaitForSingleObject(&worker->Ended, Executive, KernelMode, FALSE, nullptr);
        worker->Started = 0;
        KeClearEvent(&worker->Ended);
    }
    ReleaseAsioClient(device);
    ReleaseDsClient(device);
    if (device->MidiOut.Pipe.Pool) {
        StopMidiTransport(&device->MidiOut);
        CancelMidiTransfers(&device->MidiOut);
    }
    if (device->MidiIn.Pipe.Pool) {
        StopMidiTransport(&device->MidiIn);
        CancelMidiTransfers(&device->MidiIn);
    }
}
