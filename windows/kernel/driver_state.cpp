// The driver-wide state that both drivers set up in their DriverEntry and
// clear at their unload: the registry path copy, the settings block and the
// unit sync group.
#include "windows/kernel/driver.h"

namespace {
// The driver-wide state: plain data, set up by DriverEntry.
DriverState Driver;
SettingsBlock DriverSettings;
UnitSyncGroup DriverSyncGroup;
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

void InitializeDriverState(PWCHAR registryPath) {
    Driver.RegistryPath = registryPath;
    if (!Driver.Settings) {
        Driver.Settings = &DriverSettings;
        InitializeSettingsBlock(Driver.Settings);
    }
    if (!Driver.SyncGroup) {
        Driver.SyncGroup = &DriverSyncGroup;
        InitializeUnitSyncGroup(Driver.SyncGroup);
    }
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT) {
    if (Driver.RegistryPath) {
        ExFreePoolWithTag(Driver.RegistryPath, kTvkdTag);
        Driver.RegistryPath = nullptr;
    }
    Driver.Settings = nullptr;
    Driver.SyncGroup = nullptr;
}
