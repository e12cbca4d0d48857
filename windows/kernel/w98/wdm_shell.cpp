#include "windows/kernel/w98/wdm_shell.h"

#include "windows/kernel/asio_client.h"
#include "windows/kernel/control_device.h"
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/spin_lock.h"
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
    // the record forgets the context first. With handles open the object and
    // its name live until the last close deletes them (a kernel may refuse
    // every request of a handle whose device is deleted); until then the
    // removed unit refuses new opens.
    NTSTATUS deleted = STATUS_SUCCESS;
    if (device->References <= 1) {
        record->Context = nullptr;
        deleted = DeleteControlDevice(&device->ControlDevice);
    }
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

// ---- Power

// Copy the stack location, start the next power request, pass it down.
NTSTATUS ForwardPower(DeviceContext* device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    PoStartNextPowerIrp(irp);
    return PoCallDriver(device->LowerDevice, irp);
}

BOOLEAN StreamAttached(DeviceContext* device) {
    StreamingEngine* engine = &device->Engine;
    SpinLockGuard lock(&engine->DataLock);
    return engine->AttachCount > 0;
}

// A device set-power request for D0, once the lower driver completed it.
NTSTATUS NTAPI DeviceD0Complete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    static_cast<DeviceContext*>(context)->Power.DeviceState = PowerDeviceD0;
    irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

// At PASSIVE_LEVEL: the held system request goes down, and the device's new
// state takes effect (the D0 work, or the teardown at shutdown).
VOID NTAPI PowerWork(PVOID context) {
    auto* device = static_cast<DeviceContext*>(context);
    UnitPowerRecord& power = device->Power;
    PIRP held = power.PendingSystemRequest;
    power.PendingSystemRequest = nullptr;
    SYSTEM_POWER_STATE heldState = power.HeldState;
    if (held) {
        ForwardPower(device, held);
    }
    if (power.ReachedState == PowerDeviceD0) {
        PowerUpUnit(device);
    }
    if (held && heldState == PowerSystemShutdown) {
        StopDeviceWork(device);
    }
}

// The end of the driver's own device request for a system request. It may
// run at DISPATCH_LEVEL, where nothing may wait: it only records the state
// reached and leaves the rest to a work item.
VOID NTAPI SystemRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK) {
    auto* device = static_cast<DeviceContext*>(context);
    device->Power.ReachedState = state.DeviceState;
    ExInitializeWorkItem(&device->Power.Work, PowerWork, device);
    ExQueueWorkItem(&device->Power.Work, DelayedWorkQueue);
}

NTSTATUS SetSystemPower(DeviceContext* device, PIRP irp, SYSTEM_POWER_STATE state) {
    UnitPowerRecord& power = device->Power;
    DEVICE_POWER_STATE target = PowerDeviceD0;
    if (state != PowerSystemWorking) {
        power.SystemState = state;
        PowerDownUnit(device);
        target =
            power.Wake && state < PowerSystemMaximum ? power.Capabilities.DeviceState[state] : PowerDeviceD3;
    }
    if (target == power.DeviceState) {
        return ForwardPower(device, irp);
    }
    power.PendingSystemRequest = irp;
    power.HeldState = state;
    IoMarkIrpPending(irp);
    POWER_STATE request;
    request.DeviceState = target;
    if (!NT_SUCCESS(PoRequestPowerIrp(device->PhysicalDeviceObject, IRP_MN_SET_POWER, request,
                                      SystemRequestDone, device, nullptr))) {
        // No device request: the system request goes on at once, the device
        // state as it was.
        power.PendingSystemRequest = nullptr;
        ForwardPower(device, irp);
    }
    return STATUS_PENDING;
}

VOID NTAPI WakeRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK) {
    UnitPowerRecord& power = static_cast<DeviceContext*>(context)->Power;
    if (state.DeviceState < power.SleepState) {
        KeSetEvent(&power.PowerEvent, IO_NO_INCREMENT, FALSE);
    }
}

// D0 for a wait-wake request, waited for.
void RequestWakeD0(DeviceContext* device) {
    UnitPowerRecord& power = device->Power;
    if (power.PendingSystemRequest || power.RequestInProgress || power.SleepState <= PowerDeviceD0 ||
        power.SleepState > PowerDeviceD3 || power.DeviceState == PowerDeviceD0) {
        return;
    }
    power.RequestInProgress = 1;
    KeClearEvent(&power.PowerEvent);
    POWER_STATE request;
    request.DeviceState = PowerDeviceD0;
    if (PoRequestPowerIrp(device->PhysicalDeviceObject, IRP_MN_SET_POWER, request, WakeRequestDone, device,
                          nullptr) == STATUS_PENDING) {
        KeWaitForSingleObject(&power.PowerEvent, Executive, KernelMode, FALSE, nullptr);
    }
    power.RequestInProgress = 0;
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
    // The context first: the device's record names it before anything can
    // reach the device.
    auto* device = new (NonPagedPool, kTvkdTag) DeviceContext();
    if (!device) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++UnitCount;
    PDEVICE_OBJECT created = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    LONG number = 1;
    for (; number <= static_cast<LONG>(UnitCount); ++number) {
        status = CreateControlDevice(driver, number, kFunctionExtensionSize, device, &created);
        if (NT_SUCCESS(status)) {
            break;
        }
    }
    if (!created) {
        --UnitCount;
        delete device;
        return status;
    }
    ControlDeviceRecord names = {number, created};
    AdapterRecord* record = AdapterRecordIn(created);
    record->Kind = &kFunctionDeviceKind;
    record->DriverObject = driver;
    record->PhysicalDeviceObject = IoAttachDeviceToDeviceStack(created, physicalDevice);
    if (!record->PhysicalDeviceObject) {
        return AbandonAddDevice(created, device, &names, STATUS_NO_SUCH_DEVICE);
    }
    InitializePowerRecord(device);
    device->Self = created;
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
    UnitPowerRecord& power = context->Power;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    BOOLEAN system = stack->Parameters.Power.Type == SystemPowerState;
    POWER_STATE state = stack->Parameters.Power.State;
    switch (stack->MinorFunction) {
        case IRP_MN_WAIT_WAKE:
            power.SleepState = power.Capabilities.DeviceWake;
            if (power.DeviceState != PowerDeviceD0 && power.DeviceState >= power.SleepState) {
                power.Wake = 1;
                RequestWakeD0(context);
                power.Wake = 0;
                PoStartNextPowerIrp(irp);
                NTSTATUS status = PassDownAndWait(context, irp);
                irp->IoStatus.Status = status;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return status;
            }
            PoStartNextPowerIrp(irp);
            return Complete(irp, STATUS_INVALID_DEVICE_STATE);
        case IRP_MN_QUERY_POWER:
            if (system && StreamAttached(context)) {
                PoStartNextPowerIrp(irp);
                return Complete(irp, STATUS_INVALID_DEVICE_STATE);
            }
            return ForwardPower(context, irp);
        case IRP_MN_SET_POWER:
            if (system) {
                return SetSystemPower(context, irp, state.SystemState);
            }
            if (state.DeviceState == PowerDeviceD0) {
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, DeviceD0Complete, context, TRUE, TRUE, TRUE);
                PoStartNextPowerIrp(irp);
                return PoCallDriver(context->LowerDevice, irp);
            }
            if (state.DeviceState >= PowerDeviceD1 && state.DeviceState <= PowerDeviceD3) {
                power.DeviceState = state.DeviceState;
            }
            return ForwardPower(context, irp);
        default:
            return ForwardPower(context, irp);
    }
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
    // The host told through its unit event; under the control event, after
    // any request in progress.
    TeardownAsioClient(device);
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
