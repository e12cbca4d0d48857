/*
 * Builds a port-class subdevice in a fixed order: port, miniport from the factory, link, port
 * initialisation, registration by name. The topology record is one such factory, and it holds its
 * port's IUnknown until ReleaseTopologyPort drops it.
 */
#include "windows/kernel/subdevices.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/topology_miniport.h"

NTSTATUS TopologySubdeviceRecord::CreateMiniport(PUNKNOWN* miniport) {
    return NewSubdeviceMiniport(miniport, &Created);
}

void TopologySubdeviceRecord::Link(PUNKNOWN) {
    if (Created) {
        // Set before the port's Init, so the miniport has its record when the port first calls it.
        Created->Factory = this;
    }
}

PUNKNOWN TopologySubdeviceRecord::Miniport() {
    return Created ? Created->GetNonDelegatingUnknown() : nullptr;
}

BOOLEAN InstallSubdevice(SubdeviceFactory* factory, PDEVICE_OBJECT functionDevice, PIRP startIrp, PWCHAR name,
                         REFCLSID portClass, PUNKNOWN powerInterface, BOOLEAN keepPort) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (!NT_SUCCESS(status)) {
        return FALSE;
    }
    PUNKNOWN miniport = nullptr;
    status = factory->CreateMiniport(&miniport);
    if (NT_SUCCESS(status)) {
        factory->Link(miniport);
        status = port->Init(functionDevice, startIrp, miniport, powerInterface, nullptr);
        if (NT_SUCCESS(status)) {
            status = PcRegisterSubdevice(functionDevice, name, port);
        }
        // Drops the creation reference whether or not Init succeeded; an initialised port holds
        // its own.
        miniport->Release();
    }
    if (NT_SUCCESS(status) && keepPort) {
        PVOID kept = nullptr;
        // The query adds the reference the factory keeps, which outlives the release of the local
        // one below.
        status = port->QueryInterface(kTvkdIidUnknown, &kept);
        *factory->KeptPort() = NT_SUCCESS(status) ? static_cast<PUNKNOWN>(kept) : nullptr;
    }
    port->Release();
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

BOOLEAN CreateTopologySubdevice(DeviceContext* device, PDEVICE_OBJECT functionDevice, PIRP startIrp,
                                PUNKNOWN powerInterface) {
    // A local array, since the installer takes a non-const PWCHAR.
    WCHAR name[] = TVKD_TEXT("Topology");
    return InstallSubdevice(&device->Topology, functionDevice, startIrp, name, CLSID_PortTopology,
                            powerInterface, TRUE);
}

void ReleaseTopologyPort(DeviceContext* device) {
    if (device->Topology.Port) {
        device->Topology.Port->Release();
        // Cleared so that a second call does nothing.
        device->Topology.Port = nullptr;
    }
}
