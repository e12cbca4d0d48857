// The adapter object that the driver registers with the port class for power
// management. Its destruction, when the port class drops it at the device's
// removal, tears the unit down.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/unknown.h"

struct DeviceContext;

// The driver's private adapter interface: IUnknown, then Init.
extern const GUID IID_ITvkdAdapter;

class ITvkdAdapter : public IUnknown {
  public:
    // Takes the DeviceContext from the device object's adapter record.
    virtual NTSTATUS NTAPI Init(PRESOURCELIST resources, PDEVICE_OBJECT device) = 0;
};

// The adapter's private interface behind a miniport's UnknownAdapter, with a
// reference: STATUS_SUCCESS, or the failure with *adapter null.
NTSTATUS QueryTvkdAdapter(PUNKNOWN unknownAdapter, ITvkdAdapter** adapter);

class AdapterPowerManagement final : public IAdapterPowerManagement, public ITvkdAdapter, public CUnknown {
  public:
    explicit AdapterPowerManagement(PUNKNOWN outer);
    ~AdapterPowerManagement() override;

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    // IUnknown of both interfaces: forwarded to the outer IUnknown.
    NTSTATUS NTAPI QueryInterface(REFIID iid, PVOID* object) override;
    ULONG NTAPI AddRef() override;
    ULONG NTAPI Release() override;

    NTSTATUS NTAPI Init(PRESOURCELIST resources, PDEVICE_OBJECT device) override;

    void NTAPI PowerChangeState(POWER_STATE newState) override;
    NTSTATUS NTAPI QueryPowerChangeState(POWER_STATE newState) override;
    NTSTATUS NTAPI QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    DeviceContext* Context() const { return Device; }
    DEVICE_POWER_STATE PowerState() const { return CurrentState; }

  private:
    DeviceContext* Device;
    DEVICE_POWER_STATE CurrentState;
};

// Creates the object from the given pool (tag 'PcCr') with one reference.
NTSTATUS NewAdapterPowerManagement(PUNKNOWN* unknown, PUNKNOWN outer, POOL_TYPE pool);

// Creates the power object, initialises it for the device object, registers
// it with the port class and stores its private interface in the
// DeviceContext: 1, or 0 when it cannot be created.
BOOLEAN RegisterPowerManagement(DeviceContext* device, PDEVICE_OBJECT functionDevice);
