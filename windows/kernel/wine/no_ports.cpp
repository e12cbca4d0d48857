// The wine tests' port class has the adapter half only: no port is ever
// made, so a removal has none to release.
#include "windows/sim/portcls/device.h"

void PcRemovePorts(PcRecord*, PcDeviceExtension*) {}
