// Tvds6360's DirectSound hardware driver: one instance per unit, registered
// with dsound.vxd while the 16-bit driver has the unit added.
#pragma once

#include <stdint.h>

namespace tvds {

struct DsDriver;

// One unit's entry of the driver-wide table.
struct DsUnitInstance {
    DsDriver* Driver;     // the registered driver object, null when none
    int32_t References;   // DirectSound's references on it
    int32_t RemovePending;
};

}  // namespace tvds

namespace tvds {
struct VxdDriver;
// TVDS_OP_DS_ADD_UNIT and TVDS_OP_DS_REMOVE_UNIT for a unit index: 1.
uint32_t DsAddUnit(VxdDriver* driver, int32_t unit_index);
uint32_t DsRemoveUnit(VxdDriver* driver, int32_t unit_index);
}  // namespace tvds
