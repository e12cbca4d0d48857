/*
 * Ties the unit's life and power to a reference-counted adapter object. RegisterPowerManagement
 * creates the object, has Init bind it to the DeviceContext found through the device object, and
 * only then hands it to the port class. From then on power changes arrive at PowerChangeState,
 * which powers the unit up or down, and the destructor tears the unit down. Both interfaces
 * forward their reference counting to one outer IUnknown, so every reference counts towards the
 * same lifetime.
 */
#include "windows/kernel/adapter_power.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/engine_timer.h"
#include "windows/kernel/midi_transport.h"
#include "windows/kernel/settings.h"
#include "windows/kernel/timer_resolution.h"

// {5C1E9A52-7D36-4B0A-9E21-3A64D7F0C7E1}
const GUID IID_ITvkdAdapter = {0x5C1E9A52, 0x7D36, 0x4B0A, {0x9E, 0x21, 0x3A, 0x64, 0xD7, 0xF0, 0xC7, 0xE1}};

NTSTATUS QueryTvkdAdapter(PUNKNOWN unknownAdapter, ITvkdAdapter** adapter) {
    *adapter = nullptr;
    PVOID found = nullptr;
    NTSTATUS status =
        unknownAdapter ? unknownAdapter->QueryInterface(IID_ITvkdAdapter, &found) : STATUS_INVALID_PARAMETER;
    // A success that delivers no pointer becomes a failure, so a caller that sees success may use
    // the adapter without a null check.
    if (NT_SUCCESS(status) && !found) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        *adapter = static_cast<ITvkdAdapter*>(found);
    }
    return status;
}

AdapterPowerManagement::AdapterPowerManagement(PUNKNOWN outer)
    : CUnknown(outer), Device(nullptr), CurrentState(PowerDeviceUnspecified) {}

AdapterPowerManagement::~AdapterPowerManagement() {
    // Device is null when Init never ran or found no adapter record; then there is no unit to tear
    // down.
    if (Device) {
        TeardownUnit(Device);
    }
}

NTSTATUS AdapterPowerManagement::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    PUNKNOWN found = nullptr;
    if (IsEqualGUIDAligned(iid, IID_IAdapterPowerManagement)) {
        // The class inherits IUnknown through more than one base, so each cast must name the
        // interface asked for: it selects the base whose method table the caller expects.
        found = static_cast<IAdapterPowerManagement*>(this);
    } else if (IsEqualGUIDAligned(iid, IID_ITvkdAdapter)) {
        found = static_cast<ITvkdAdapter*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
    found->AddRef();
    *object = found;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI AdapterPowerManagement::QueryInterface(REFIID iid, PVOID* object) {
    return GetOuterUnknown()->QueryInterface(iid, object);
}

ULONG NTAPI AdapterPowerManagement::AddRef() { return GetOuterUnknown()->AddRef(); }

ULONG NTAPI AdapterPowerManagement::Release() { return GetOuterUnknown()->Release(); }

NTSTATUS NTAPI AdapterPowerManagement::Init(PRESOURCELIST, PDEVICE_OBJECT device) {
    AdapterRecord* record = AdapterRecordOf(device);
    Device = record ? record->Context : nullptr;
    // The unit counts as powered from the start, so a first request for D0 matches the state and
    // does not power it up again.
    CurrentState = PowerDeviceD0;
    return STATUS_SUCCESS;
}


// The port class calls this at PASSIVE_LEVEL, one call at a time.
void NTAPI AdapterPowerManagement::PowerChangeState(POWER_STATE newState) {
    DEVICE_POWER_STATE state = newState.DeviceState;
    // Only an exact repeat is dropped. A move from D1 to D3 still passes and calls PowerDownUnit a
    // second time.
    if (state == CurrentState) {
        return;
    }
    switch (state) {
        case PowerDeviceD0:
            CurrentState = state;
            if (Device) {
                PowerUpUnit(Device);
            }
            break;
        case PowerDeviceD1:
        case PowerDeviceD2:
        case PowerDeviceD3:
            CurrentState = state;
            if (Device) {
                PowerDownUnit(Device);
            }
            break;
        default:
            break;
    }
}

NTSTATUS NTAPI AdapterPowerManagement::QueryPowerChangeState(POWER_STATE newState) {
    switch (newState.DeviceState) {
        case PowerDeviceD0:
        case PowerDeviceD1:
        case PowerDeviceD2:
        case PowerDeviceD3:
            return STATUS_SUCCESS;
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}

NTSTATUS NTAPI AdapterPowerManagement::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
    capabilities->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS NewAdapterPowerManagement(PUNKNOWN* unknown, PUNKNOWN outer, POOL_TYPE pool) {
    auto* object = new (pool, kTvkdPortClassTag) AdapterPowerManagement(outer);
    if (!object) {
        *unknown = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = object->GetNonDelegatingUnknown();
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

BOOLEAN RegisterPowerManagement(DeviceContext* device, PDEVICE_OBJECT functionDevice) {
    PUNKNOWN unknown = nullptr;
    if (!NT_SUCCESS(NewAdapterPowerManagement(&unknown, nullptr, NonPagedPool))) {
        return FALSE;
    }
    PVOID found = nullptr;
    ITvkdAdapter* adapter = nullptr;
    if (NT_SUCCESS(unknown->QueryInterface(IID_ITvkdAdapter, &found))) {
        adapter = static_cast<ITvkdAdapter*>(found);
        adapter->Init(nullptr, functionDevice);
        PcRegisterAdapterPowerManagement(adapter, functionDevice);
    }
    // The reference from QueryInterface stays with PowerInterface; the Release below gives back
    // only the one from creation.
    device->PowerInterface = adapter;
    unknown->Release();
    return TRUE;
}
