// Tvds6360's DirectSound hardware driver.
#include "windows/vxd/ds_driver.h"

#include "windows/vxd/bridge.h"

namespace tvds {

uint32_t DsAddUnit(VxdDriver* driver, int32_t unit_index) {
    (void)driver;
    (void)unit_index;
    return 1;
}

uint32_t DsRemoveUnit(VxdDriver* driver, int32_t unit_index) {
    (void)driver;
    (void)unit_index;
    return 1;
}

}  // namespace tvds
