// The port class's adapter half: the driver's dispatch table, the function
// device of each unit with its start and removal, and the registered power
// object. Kernel code: no exceptions, no allocation but pool, only NT calls.
#include "windows/sim/portcls/device.h"

// Counts the call and tells whether a failure was asked for it.
bool PcFails(PcRecord* record, PcFunction function, NTSTATUS* status) {
    // The count and the failure are read under one lock hold, so two callers never share a call
    // number. The copies are then judged after the lock is dropped.
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    ULONG call = ++record->Counts[function];
    PcFailure failure = record->Failures[function];
    KeReleaseSpinLock(&record->Lock, irql);
    // STATUS_SUCCESS means no failure was asked for. A Call of 0 fails every call, another value
    // only the call with that number: with Call 3, calls 1 and 2 return false, call 3 gives the
    // failure, and call 4 returns false again.
    if (failure.Status == STATUS_SUCCESS || (failure.Call != 0 && failure.Call != call)) return false;
    *status = failure.Status;
    return true;
}

// Hands back the status it was given, so callers log and return in one statement. An irp passed in
// must still be uncompleted, because its stack location is read here; null logs both function
// codes as 0.
NTSTATUS PcRecordCall(PcRecord* record, PcFunction function, PDEVICE_OBJECT device, PIRP irp,
                      NTSTATUS status, ULONG powerState) {
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    // A full log keeps its oldest entries and drops new ones.
    if (record->Calls < PC_RECORD_CALLS) {
        PcCall& entry = record->Log[record->Calls];
        entry.Function = function;
        entry.Device = device;
        entry.MajorFunction = irp ? IoGetCurrentIrpStackLocation(irp)->MajorFunction : 0;
        entry.MinorFunction = irp ? IoGetCurrentIrpStackLocation(irp)->MinorFunction : 0;
        entry.Status = status;
        entry.PowerState = powerState;
    }
    // Calls goes on counting past the end of Log, so it can exceed the number of entries stored; a
    // reader of the log must stop at PC_RECORD_CALLS.
    record->Calls++;
    KeReleaseSpinLock(&record->Lock, irql);
    return status;
}

// Being listed in Devices is what shows that the device's extension is a PcDeviceExtension; the
// driver's other devices give null. The lock is gone on return, so the pointer is good only until
// the device's removal.
PcDeviceExtension* PcFunctionDevice(PcRecord* record, PDEVICE_OBJECT device) {
    PcDeviceExtension* extension = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    for (ULONG i = 0; i < PC_RECORD_DEVICES; i++) {
        // Free slots hold null, so a null device has to be ruled out before the comparison or it
        // would match one and be dereferenced.
        if (device && record->Devices[i] == device)
            extension = static_cast<PcDeviceExtension*>(device->DeviceExtension);
    }
    KeReleaseSpinLock(&record->Lock, irql);
    return extension;
}

namespace {

// Swaps the first slot that holds replaced. (device, nullptr) takes a free slot and (nullptr,
// device) gives the slot back; false means no slot held replaced, which for an addition means the
// table is full.
bool PcKeepDevice(PcRecord* record, PDEVICE_OBJECT device, PDEVICE_OBJECT replaced) {
    bool kept = false;
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    for (ULONG i = 0; i < PC_RECORD_DEVICES && !kept; i++) {
        if (record->Devices[i] == replaced) {
            record->Devices[i] = device;
            kept = true;
        }
    }
    KeReleaseSpinLock(&record->Lock, irql);
    return kept;
}

// The status goes into the packet before completion, since the packet may be freed by
// IoCompleteRequest. Callers use the returned status and must not touch irp afterwards.
NTSTATUS PcCompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so the packet stays with
// PcForwardAndWait, which reads its status and lets its caller complete it again.
NTSTATUS NTAPI PcSignalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits for the lower device to complete it.
NTSTATUS PcForwardAndWait(PcDeviceExtension* extension, PIRP irp) {
    // The event lives on this stack, so the function must not return before the completion routine
    // has run. A KernelMode wait also keeps the stack from being paged out.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PcSignalCompletion, &event, TRUE, TRUE, TRUE);
    // Without STATUS_PENDING the lower device has already completed the packet, and the event
    // needs no wait.
    if (IoCallDriver(extension->LowerDevice, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    // The final status comes from the packet, because the return value of IoCallDriver may have
    // been just STATUS_PENDING.
    return irp->IoStatus.Status;
}

void PcReleasePowerObject(PcRecord* record, PcDeviceExtension* extension) {
    PUNKNOWN power = extension->PowerObject;
    if (!power) return;
    // The field is cleared before the release, so nothing reached from Release finds the old
    // pointer, and a second call returns at once.
    extension->PowerObject = nullptr;
    power->Release();
    PcRecordCall(record, PcFunctionReleasePowerObject, extension->Self, nullptr, STATUS_SUCCESS);
}

NTSTATUS PcDispatchPnp(PcRecord* record, PcDeviceExtension* extension, PDEVICE_OBJECT device, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The start goes down first: the driver's StartDevice runs only once the lower devices
            // have started, and a failure below skips it. Either way the packet is completed here
            // with the resulting status.
            NTSTATUS status = PcForwardAndWait(extension, irp);
            if (NT_SUCCESS(status)) status = extension->StartDevice(device, irp, nullptr);
            return PcCompleteIrp(irp, status);
        }
        case IRP_MN_REMOVE_DEVICE: {
            // The subdevices go first: their miniports drop the adapter
            // interfaces they hold, so the power object's release is its last.
            PcRemovePorts(record, extension);
            PcReleasePowerObject(record, extension);
            // Subdevices and Connections share one pool block, so a single free covers both and
            // both pointers are cleared.
            ExFreePoolWithTag(extension->Subdevices, PcObjectsTag);
            extension->Subdevices = nullptr;
            extension->Connections = nullptr;
            // The lower device is kept in a local because it is still needed for the detach, after
            // the request has gone down.
            PDEVICE_OBJECT lower = extension->LowerDevice;
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(lower, irp);
            IoDetachDevice(lower);
            // The slot is emptied before the device is deleted, so PcFunctionDevice can't match a
            // device whose extension is gone.
            PcKeepDevice(record, nullptr, device);
            IoDeleteDevice(device);
            return status;
        }
        default:
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(extension->LowerDevice, irp);
    }
}

// Device power requests reach the registered power object at PASSIVE_LEVEL,
// one call at a time: a set-power request calls PowerChangeState, then goes
// down the stack; a query is answered by QueryPowerChangeState. Every other
// power request goes down as it came.
NTSTATUS PcDispatchPower(PcRecord* record, PcDeviceExtension* extension, PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = stack->MinorFunction;
    // The type is tested first because State is read as a device state below; system power
    // requests skip to the forwarding at the end.
    if (stack->Parameters.Power.Type == DevicePowerState &&
        (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)) {
        POWER_STATE state = stack->Parameters.Power.State;
        NTSTATUS status = STATUS_SUCCESS;
        // PowerLock is an auto-reset event used as a mutex: this wait takes it and the KeSetEvent
        // below gives it back. Waiting needs an IRQL below DISPATCH_LEVEL, which the
        // DO_POWER_PAGABLE flag set in PcAddAdapterDevice provides for.
        KeWaitForSingleObject(&extension->PowerLock, Executive, KernelMode, FALSE, nullptr);
        if (PUNKNOWN object = extension->PowerObject) {
            // This downcast is valid because PcRegisterAdapterPowerManagement stored the pointer
            // by the reverse cast.
            auto* power = static_cast<PADAPTERPOWERMANAGEMENT>(object);
            if (minor == IRP_MN_SET_POWER) {
                power->PowerChangeState(state);
                PcRecordCall(record, PcFunctionPowerChangeState, device, nullptr, STATUS_SUCCESS,
                             state.DeviceState);
            } else {
                status = power->QueryPowerChangeState(state);
                PcRecordCall(record, PcFunctionQueryPowerChangeState, device, nullptr, status,
                             state.DeviceState);
            }
        }
        KeSetEvent(&extension->PowerLock, IO_NO_INCREMENT, FALSE);
        // A query ends here and isn't sent down, so the object's answer is final. With no object
        // registered it succeeds.
        if (minor == IRP_MN_QUERY_POWER) {
            PoStartNextPowerIrp(irp);
            return PcCompleteIrp(irp, status);
        }
    }
    // PoStartNextPowerIrp has to come before the skip, while the current stack location is still
    // this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(extension->LowerDevice, irp);
}

}  // namespace

NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                         PDRIVER_ADD_DEVICE AddDevice) {
    UNREFERENCED_PARAMETER(RegistryPathName);
    PcRecord* record = PcGetRecord();
    NTSTATUS status;
    if (PcFails(record, PcFunctionInitializeAdapterDriver, &status)) {
        return PcRecordCall(record, PcFunctionInitializeAdapterDriver, nullptr, nullptr, status);
    }
    DriverObject->DriverExtension->AddDevice = AddDevice;
    record->AddDevice = AddDevice;
    // The table has IRP_MJ_MAXIMUM_FUNCTION + 1 entries, hence the <=. The entries serve all
    // devices of the driver, which is why PcDispatchIrp has to tell them apart.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) DriverObject->MajorFunction[i] = PcDispatchIrp;
    return PcRecordCall(record, PcFunctionInitializeAdapterDriver, nullptr, nullptr, STATUS_SUCCESS);
}

NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                  PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
    PcRecord* record = PcGetRecord();
    NTSTATUS status;
    if (PcFails(record, PcFunctionAddAdapterDevice, &status)) {
        return PcRecordCall(record, PcFunctionAddAdapterDevice, nullptr, nullptr, status);
    }
    // The port class's own fields occupy the first PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of the
    // extension, so a smaller one couldn't hold them.
    if (!StartDevice || DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        return PcRecordCall(record, PcFunctionAddAdapterDevice, nullptr, nullptr, STATUS_INVALID_PARAMETER);
    }
    PDEVICE_OBJECT device;
    status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return PcRecordCall(record, PcFunctionAddAdapterDevice, nullptr, nullptr, status);
    // IoCreateDevice zeroes the extension, so the counts and the power object start empty without
    // being set here.
    PcDeviceExtension* extension = static_cast<PcDeviceExtension*>(device->DeviceExtension);
    extension->Magic = PcDeviceMagic;
    extension->Self = device;
    extension->PhysicalDeviceObject = PhysicalDeviceObject;
    extension->StartDevice = StartDevice;
    extension->MaxObjects = MaxObjects;
    InitializeListHead(&extension->Ports);
    InitializeListHead(&extension->Pins);
    // One block holds both tables: a MaxObjects of 3 gives room for 3 subdevices followed by 6
    // connections. With 0 the size is 0, and 1 byte is asked for instead, so that null still means
    // only a failed allocation.
    SIZE_T objects = sizeof(PcSubdevice) * MaxObjects + sizeof(PcConnection) * 2 * MaxObjects;
    extension->Subdevices = static_cast<PcSubdevice*>(
        ExAllocatePoolWithTag(NonPagedPool, objects ? objects : 1, PcObjectsTag));
    if (!extension->Subdevices) {
        IoDeleteDevice(device);
        return PcRecordCall(record, PcFunctionAddAdapterDevice, nullptr, nullptr,
                            STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(extension->Subdevices, objects ? objects : 1);
    extension->Connections = reinterpret_cast<PcConnection*>(extension->Subdevices + MaxObjects);
    // TRUE leaves the event signalled, so the first power request gets through; each later one
    // waits for the KeSetEvent of the one before.
    KeInitializeEvent(&extension->PowerLock, SynchronizationEvent, TRUE);
    // The slot is taken before the attach, so a full table fails while there is no stack to undo.
    // Every failure from here on gives back what was acquired before it.
    if (!PcKeepDevice(record, device, nullptr)) {
        ExFreePoolWithTag(extension->Subdevices, PcObjectsTag);
        IoDeleteDevice(device);
        return PcRecordCall(record, PcFunctionAddAdapterDevice, nullptr, nullptr,
                            STATUS_INSUFFICIENT_RESOURCES);
    }
    extension->LowerDevice = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (!extension->LowerDevice) {
        PcKeepDevice(record, nullptr, device);
        ExFreePoolWithTag(extension->Subdevices, PcObjectsTag);
        IoDeleteDevice(device);
        return PcRecordCall(record, PcFunctionAddAdapterDevice, nullptr, nullptr, STATUS_NO_SUCH_DEVICE);
    }
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // A device created in an AddDevice routine must clear this flag itself; until then the I/O
    // manager refuses to open it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return PcRecordCall(record, PcFunctionAddAdapterDevice, device, nullptr, STATUS_SUCCESS);
}

NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PcRecord* record = PcGetRecord();
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    // The function codes are copied out now because the packet may be completed or passed on
    // below, which also rules out PcRecordCall with the packet.
    PcCall entry = {PcFunctionDispatchIrp, DeviceObject, major,
                    IoGetCurrentIrpStackLocation(Irp)->MinorFunction, 0, 0};
    NTSTATUS status;
    if (PcFails(record, PcFunctionDispatchIrp, &status)) {
        PcCompleteIrp(Irp, status);
    } else if (PcDeviceExtension* extension = PcFunctionDevice(record, DeviceObject)) {
        status = major == IRP_MJ_PNP     ? PcDispatchPnp(record, extension, DeviceObject, Irp)
                 : major == IRP_MJ_POWER ? PcDispatchPower(record, extension, DeviceObject, Irp)
                                         : PcCompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    } else {
        // Another device of the driver, such as its own named devices.
        status = PcCompleteIrp(Irp, major == IRP_MJ_CLEANUP ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
    }
    // The packet may be gone now: record what was read before.
    KIRQL irql;
    // The entry is added after the dispatch, so calls logged during it come first: a set-power
    // request shows PcFunctionPowerChangeState and then PcFunctionDispatchIrp.
    KeAcquireSpinLock(&record->Lock, &irql);
    if (record->Calls < PC_RECORD_CALLS) {
        entry.Status = status;
        record->Log[record->Calls] = entry;
    }
    record->Calls++;
    KeReleaseSpinLock(&record->Lock, irql);
    return status;
}

NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    PcRecord* record = PcGetRecord();
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(pvContext1);
    NTSTATUS status;
    if (PcFails(record, PcFunctionRegisterAdapterPowerManagement, &status)) {
        return PcRecordCall(record, PcFunctionRegisterAdapterPowerManagement, device, nullptr, status);
    }
    PcDeviceExtension* extension = PcFunctionDevice(record, device);
    if (!Unknown || !extension) {
        return PcRecordCall(record, PcFunctionRegisterAdapterPowerManagement, device, nullptr,
                            STATUS_INVALID_PARAMETER);
    }
    PVOID power = nullptr;
    // The query brings its own reference, which the extension keeps until PcReleasePowerObject. It
    // comes before the old object's release, so registering the same object again can't drop its
    // last reference, and a failed query leaves the old one in place.
    status = Unknown->QueryInterface(IID_IAdapterPowerManagement, &power);
    if (!NT_SUCCESS(status) || !power) {
        return PcRecordCall(record, PcFunctionRegisterAdapterPowerManagement, device, nullptr,
                            NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status);
    }
    PcReleasePowerObject(record, extension);
    // The void pointer has to be cast to the interface that was asked for before it is converted
    // to its base.
    extension->PowerObject = static_cast<PUNKNOWN>(static_cast<PADAPTERPOWERMANAGEMENT>(power));
    return PcRecordCall(record, PcFunctionRegisterAdapterPowerManagement, device, nullptr, STATUS_SUCCESS);
}

// No reference is added for the caller, so the pointer lasts only while the registration does.
PUNKNOWN PcRegisteredPowerObject(PDEVICE_OBJECT FunctionDevice) {
    PcDeviceExtension* extension = PcFunctionDevice(PcGetRecord(), FunctionDevice);
    return extension ? extension->PowerObject : nullptr;
}

void PcFail(PcFunction Function, NTSTATUS Status, ULONG Call) {
    PcRecord* record = PcGetRecord();
    KIRQL irql;
    // Status and Call change together under the lock PcFails reads them with. The count isn't
    // reset: after 2 calls, a Call of 3 hits the next one. A Status of STATUS_SUCCESS withdraws
    // the failure.
    KeAcquireSpinLock(&record->Lock, &irql);
    record->Failures[Function].Status = Status;
    record->Failures[Function].Call = Call;
    KeReleaseSpinLock(&record->Lock, irql);
}
