#include "windows/kernel/driver.h"

#include "windows/kernel/control_device.h"
#include "windows/kernel/device_context.h"

namespace {
// The driver-wide state: plain data, set up by DriverEntry.
DriverState Driver;
SettingsBlock DriverSettings;
UnitSyncGroup DriverSyncGroup;

// The port class keeps room for this many subdevices of each unit.
constexpr ULONG kMaxSubdevices = 3;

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

const DriverState& TvkdDriverState() { return Driver; }

void InitializeUnitSyncGroup(UnitSyncGroup* group) {
    KeInitializeSpinLock(&group->Lock);
    for (PVOID& client : group->Clients) {
        client = nullptr;
    }
    group->Armed = 0;
    group->Started = 0;
    group->StartFrameTime = 0;
    group->BufferSwitchEvent = nullptr;
    group->ResetRequestEvent = nullptr;
    group->GroupHalf = 0;
    group->GroupSwitchTime = 0;
    KeInitializeSpinLock(&group->HalfLock);
    group->BufferSwitchOwner = nullptr;
    group->ResetRequestOwner = nullptr;
    group->ResetRequestToken = 0;
    group->LastToken = 0;
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    // A driver whose DriverEntry fails is unloaded without its unload routine:
    // it must leave nothing behind.
    if (!NT_SUCCESS(status)) {
        return status;
    }

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_QUERY_SECURITY] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_SET_SECURITY] = DispatchIrp;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
    driver->DriverUnload = DriverUnload;

    Driver.RegistryPath = CopyRegistryPath(registryPath);
    if (!Driver.Settings) {
        Driver.Settings = &DriverSettings;
        InitializeSettingsBlock(Driver.Settings);
    }
    if (!Driver.SyncGroup) {
        Driver.SyncGroup = &DriverSyncGroup;
        InitializeUnitSyncGroup(Driver.SyncGroup);
    }
    return status;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    NTSTATUS status =
        PcAddAdapterDevice(driver, physicalDevice, StartDevice, kMaxSubdevices, kFunctionExtensionSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT functionDevice = IoGetAttachedDeviceReference(physicalDevice);
    status = IoRegisterShutdownNotification(functionDevice);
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

VOID NTAPI DriverUnload(PDRIVER_OBJECT) {
    if (Driver.RegistryPath) {
        ExFreePoolWithTag(Driver.RegistryPath, kTvkdTag);
        Driver.RegistryPath = nullptr;
    }
    Driver.Settings = nullptr;
    Driver.SyncGroup = nullptr;
}
