/*
 * Registers the driver with the port class and then puts its own dispatch routines in front of it.
 * AddDevice fills the adapter record in each new function device's extension, and DispatchIrp
 * later reads that record to send a request either to the port class or to the control-device
 * handler.
 */
#include "windows/kernel/driver.h"

#include "windows/kernel/control_device.h"
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"

namespace {
// The port class keeps room for this many subdevices of each unit.
constexpr ULONG kMaxSubdevices = 3;

// Length counts bytes without a terminator, so a Length of 20 gives 10 characters and a 22-byte
// allocation. The caller accepts null, and DriverUnload frees the copy with the same tag.
PWCHAR CopyRegistryPath(const UNICODE_STRING* path) {
    ULONG characters = path->Length / sizeof(WCHAR);
    auto* copy =
        static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, (characters + 1) * sizeof(WCHAR), kTvkdTag));
    if (!copy) {
        return nullptr;
    }
    for (ULONG i = 0; i < characters; ++i) {
        copy[i] = path->Buffer[i];
    }
    copy[characters] = 0;
    return copy;
}
}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    // A driver whose DriverEntry fails is unloaded without its unload routine:
    // it must leave nothing behind.
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // These assignments must follow PcInitializeAdapterDriver, which fills in the dispatch table
    // itself and would overwrite them.
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_QUERY_SECURITY] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_SET_SECURITY] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
    driver->DriverUnload = DriverUnload;

    // The path is copied only after the one step that can fail, so an early return has no
    // allocation to free.
    InitializeDriverState(CopyRegistryPath(registryPath));
    return status;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    NTSTATUS status =
        PcAddAdapterDevice(driver, physicalDevice, StartDevice, kMaxSubdevices, kFunctionExtensionSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The port class has just attached its device, so the top of the stack is the function device.
    // The call takes a reference, which is dropped once the record is filled.
    PDEVICE_OBJECT functionDevice = IoGetAttachedDeviceReference(physicalDevice);
    status = IoRegisterShutdownNotification(functionDevice);
    // AdapterRecordIn gives the record's place even before Kind is set, which is what marks the
    // record as present.
    AdapterRecord* record = AdapterRecordIn(functionDevice);
    record->Kind = &kFunctionDeviceKind;
    record->DriverObject = driver;
    record->PhysicalDeviceObject = physicalDevice;
    ObDereferenceObject(functionDevice);
    return status;
}

NTSTATUS NTAPI DispatchShutdown(PDEVICE_OBJECT device, PIRP irp) {
    return CompleteRequest(irp, AdapterRecordOf(device) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
}

NTSTATUS NTAPI DispatchIrp(PDEVICE_OBJECT device, PIRP irp) {
    AdapterRecord* record = AdapterRecordOf(device);
    if (!record) {
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    }
    if (record->Kind->IsPortClassDevice()) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Minor codes have meaning only within their major function, so both are compared.
        // Surprise removal is completed here and does not reach the port class.
        if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
            return CompleteRequest(irp, STATUS_SUCCESS);
        }
        return PcDispatchIrp(device, irp);
    }
    return DispatchControlDevice(record->Context, device, irp);
}
