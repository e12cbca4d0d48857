/*
 * Builds and frees a unit's context, finds the adapter record in a device object's extension, and
 * signals configuration changes to the driver's sync group. A new context holds no references;
 * each accepted open adds one, and closes give them back through ReleaseDeviceContext.
 */
#include "windows/kernel/device_context.h"

#include "windows/kernel/control_device.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/sync_group.h"

DeviceContext::DeviceContext()
    : UnitShell{},
      DriverObject(nullptr),
      PhysicalDeviceObject(nullptr),
      LowerDevice(nullptr),
      UnitIndex(0),
      Settings{},
      UnitIndexCopy(0),
      Usb{},
      MidiEndpoints{},
      AudioEndpoints{},
      DeviceState(kDeviceConstructed),
      TimerResolution{},
      MidiOut{},
      MidiIn{},
      Timer{},
      ControlDevice{},
      References(0) {
    Engine.Worker.Initialize();
    InitializeEngineTimer(&Timer, this);
    KeInitializeEvent(&ControlEvent, SynchronizationEvent, FALSE);
    // Set at once so that the first wait passes; each satisfied wait resets it, so requests hold
    // it one at a time, like a lock.
    KeSetEvent(&ControlEvent, IO_NO_INCREMENT, FALSE);
}

AdapterRecord* AdapterRecordIn(PDEVICE_OBJECT device) {
    return reinterpret_cast<AdapterRecord*>(static_cast<UCHAR*>(device->DeviceExtension) +
                                            kAdapterRecordOffset);
}

AdapterRecord* AdapterRecordOf(PDEVICE_OBJECT device) {
    if (!device->DeviceExtension) {
        return nullptr;
    }
    AdapterRecord* record = AdapterRecordIn(device);
    // A null Kind means the record is not filled in; ControlDispatch then answers
    // STATUS_INVALID_PARAMETER.
    return record->Kind ? record : nullptr;
}

void ReleaseDeviceContext(DeviceContext* device) {
    // From 2 references, the first release leaves 1 and frees nothing; the second reaches 0 and
    // frees the unit.
    if (InterlockedDecrement(&device->References) < 1) {
        DeleteControlDevice(&device->ControlDevice);
        ReleaseUnitShell(device);
        delete device;
    }
}

void DeviceContext::ConfigurationChanged() {
    UnitSyncGroup* group = TvkdDriverState().SyncGroup;
    if (!group) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&group->Lock, &irql);
    // Tested and set under one hold of the lock, so no other holder can change the pointer in
    // between.
    if (group->ResetRequestEvent) {
        KeSetEvent(group->ResetRequestEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&group->Lock, irql);
}

void SettingsLink::ConfigurationChanged() {
    if (Self) {
        Self->ConfigurationChanged();
    }
}
