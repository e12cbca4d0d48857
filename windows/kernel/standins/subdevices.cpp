// Stands in for the wave subdevice: the step succeeds and registers nothing.
#include "windows/kernel/device_context.h"
#include "windows/kernel/standins/recorder.h"

BOOLEAN CreateWaveSubdevice(DeviceContext* device, PDEVICE_OBJECT, PIRP, PUNKNOWN) {
    return !RecordStandinCall(StandinCall::CreateWaveSubdevice, device);
}
