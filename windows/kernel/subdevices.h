// The unit's port-class subdevices: the generic installer and the factory
// records it works through.
#pragma once

#include "windows/kernel/platform.h"

struct DeviceContext;
class MiniportTopology;

// What the installer asks of a subdevice's kind, in slot order: make its
// miniport, link the new miniport to the record, and the two getters.
class SubdeviceFactory {
  public:
    // A new miniport with one reference, or a failure status.
    virtual NTSTATUS CreateMiniport(PUNKNOWN* miniport) = 0;
    virtual void Link(PUNKNOWN miniport) = 0;
    // Where the installer keeps the port's IUnknown reference.
    virtual PUNKNOWN* KeptPort() = 0;
    virtual PUNKNOWN Miniport() = 0;
};

// A new miniport of the class from non-paged pool (tag 'PcCr'), its
// IUnknown with one reference in *miniport and the object in *created.
template <class Miniport>
NTSTATUS NewSubdeviceMiniport(PUNKNOWN* miniport, Miniport** created) {
    auto* made = new (NonPagedPool, kTvkdPortClassTag) Miniport(nullptr);
    *miniport = made ? made->GetNonDelegatingUnknown() : nullptr;
    if (!made) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    (*miniport)->AddRef();
    *created = made;
    return STATUS_SUCCESS;
}

// The "Topology" subdevice's record: its factory, with the port start-up keeps.
class TopologySubdeviceRecord final : public SubdeviceFactory {
  public:
    TopologySubdeviceRecord() : Port(nullptr), Created(nullptr) {}
    NTSTATUS CreateMiniport(PUNKNOWN* miniport) override;
    void Link(PUNKNOWN miniport) override;
    PUNKNOWN* KeptPort() override { return &Port; }
    PUNKNOWN Miniport() override;

    PUNKNOWN Port;
    MiniportTopology* Created;  // the miniport last made, not referenced
};

// The generic installer: a port of the class initialised with a new miniport
// of the factory and the power interface, registered under the name; with
// keepPort, the port's IUnknown kept in the factory. 1, or 0 on any failure.
BOOLEAN InstallSubdevice(SubdeviceFactory* factory, PDEVICE_OBJECT functionDevice, PIRP startIrp, PWCHAR name,
                         REFCLSID portClass, PUNKNOWN powerInterface, BOOLEAN keepPort);

// Creates the "Topology" subdevice, keeping a reference to its port.
BOOLEAN CreateTopologySubdevice(DeviceContext* device, PDEVICE_OBJECT functionDevice, PIRP startIrp,
                                PUNKNOWN powerInterface);
// Creates the wave subdevice and registers its physical connection to the
// topology port (wave_miniport.cpp).
BOOLEAN CreateWaveSubdevice(DeviceContext* device, PDEVICE_OBJECT functionDevice, PIRP startIrp,
                            PUNKNOWN powerInterface);
// Drops the topology port reference that start-up kept.
void ReleaseTopologyPort(DeviceContext* device);
