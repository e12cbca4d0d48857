// Stands in for the port-class subdevices: each step succeeds and registers
// nothing, so no port is kept.
#include "windows/kernel/device_context.h"
#include "windows/kernel/standins/recorder.h"

BOOLEAN CreateTopologySubdevice(DeviceContext* device, PDEVICE_OBJECT, PIRP, PUNKNOWN) {
    return !RecordStandinCall(StandinCall::CreateTopologySubdevice, device);
}

BOOLEAN CreateWaveSubdevice(DeviceContext* device, PDEVICE_OBJECT, PIRP, PUNKNOWN) {
    return !RecordStandinCall(StandinCall::CreateWaveSubdevice, device);
}

void ReleaseTopologyPort(DeviceContext* device) {
    RecordStandinCall(StandinCall::ReleaseTopologyPort, device);
    if (device->Topology.Port) {
        device->Topology.Port->Release();
        device->Topology.Port = nullptr;
    }
}
