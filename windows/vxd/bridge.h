// Tvds6360's API bridge: the device descriptor block, the control procedure
// with the dynamic load and unload, and the API entry through which TVMM6360
// reaches the 98/ME kernel driver. Almost every operation becomes one private
// device-control request on a handle of the unit's control device, opened
// through NtKern; the handles the 16-bit driver keeps live in numbered slots.
#pragma once

#include <stdint.h>

#include "windows/vxd/ds_driver.h"
#include "windows/vxd/vxd_platform.h"

namespace tvds {

constexpr uint16_t TVDS_DEVICE_ID = 0x419E;

// The operation word (client AX).
constexpr uint16_t TVDS_OPNUM_MASK = 0x07FF;
constexpr uint16_t TVDS_FLAT_DISI = 0x4000;  // DI:SI is a segmented pointer
constexpr uint16_t TVDS_FLAT_DXBX = 0x8000;  // DX:BX is a segmented pointer
constexpr uint16_t TVDS_MODE_BITS = 0x3800;
constexpr uint16_t TVDS_MODE_SLOT = 0x0000;  // also 0x0800, 0x1800 and 0x2800
constexpr uint16_t TVDS_MODE_CLOSE = 0x1000;
constexpr uint16_t TVDS_MODE_OPEN = 0x2000;
constexpr uint16_t TVDS_MODE_ONESHOT = 0x3000;
constexpr uint16_t TVDS_MODE_DIRECT = 0x3800;

enum TvdsOperation : uint16_t {
    TVDS_OP_FLAT_ADDRESS = 0,
    TVDS_OP_GET_SAMPLE_RATE = 1,
    TVDS_OP_MIDI_OUT_NOP = 2,
    TVDS_OP_MIDI_OUT_OPEN = 3,
    TVDS_OP_MIDI_OUT_CLOSE = 4,
    TVDS_OP_MIDI_OUT_SHORT = 5,
    TVDS_OP_MIDI_OUT_LONG = 6,
    TVDS_OP_MIDI_OUT_RESET = 7,
    TVDS_OP_MIDI_IN_OPEN = 8,
    TVDS_OP_MIDI_IN_CLOSE = 9,
    TVDS_OP_MIDI_IN_START = 10,
    TVDS_OP_MIDI_IN_STOP = 11,
    TVDS_OP_MIDI_IN_SCAN = 13,
    TVDS_OP_WAVE_OUT_OPEN = 14,
    TVDS_OP_WAVE_OUT_CLOSE = 15,
    TVDS_OP_WAVE_OUT_GET_POSITION = 18,
    TVDS_OP_WAVE_OUT_RESTART = 19,
    TVDS_OP_WAVE_OUT_PAUSE = 20,
    TVDS_OP_WAVE_OUT_RESET = 21,
    TVDS_OP_WAVE_IN_OPEN = 22,
    TVDS_OP_WAVE_IN_CLOSE = 23,
    TVDS_OP_WAVE_IN_GET_POSITION = 25,
    TVDS_OP_WAVE_IN_START = 26,
    TVDS_OP_WAVE_IN_STOP = 27,
    TVDS_OP_WAVE_IN_RESET = 28,
    TVDS_OP_NOP1 = 31,
    TVDS_OP_NOP2 = 32,
    TVDS_OP_SET_PARAMETER = 33,
    TVDS_OP_GET_PARAMETERS = 34,
    TVDS_OP_PROBE = 35,
    TVDS_OP_QUERY_BUSY = 36,
    TVDS_OP_DS_ADD_UNIT = 37,
    TVDS_OP_DS_REMOVE_UNIT = 38,
};

// System control messages the VxD answers.
constexpr uint32_t SYS_DYNAMIC_DEVICE_INIT = 0x1B;
constexpr uint32_t SYS_DYNAMIC_DEVICE_EXIT = 0x1C;

constexpr int32_t kVxdHandleSlots = 4096;  // slot 0 is never used
constexpr int32_t kDsUnits = 4;

// The state of one loaded VxD.
struct VxdDriver {
    int32_t LoadCount;
    int32_t VxdHandleTable[kVxdHandleSlots];  // kernel handles; -1 free
    DsUnitInstance DsUnits[kDsUnits];
};

// The control procedure: true for carry clear (success), false for carry set.
using VxdControlRoutine = bool (*)(VxdDriver* driver, uint32_t message);
using VxdApiRoutine = void (*)(VxdDriver* driver, ClientRegisters* client);

// The device descriptor block, in the VMM's field order.
struct VxdDdb {
    char Name[8];  // blank-padded, not terminated
    uint16_t DeviceId;
    uint8_t MajorVersion;
    uint8_t MinorVersion;
    uint16_t DdkVersion;
    uint32_t InitOrder;
    VxdControlRoutine ControlProc;
    VxdApiRoutine V86ApiProc;
    VxdApiRoutine PmApiProc;
    uint32_t ServiceTableSize;
};

extern const VxdDdb TVDS6360_DDB;

bool VxdControlProc(VxdDriver* driver, uint32_t message);
// Returns 1 on success, 0 on failure.
int32_t VxdDynamicInit(VxdDriver* driver);
// Returns 0 while a DirectSound driver is still referenced (the unload is
// refused), else 1.
int32_t VxdDynamicExit(VxdDriver* driver);

// The API entry: the result in client DX:AX, the carry cleared.
void VxdApiProc(VxdDriver* driver, ClientRegisters* client);
uint32_t VxdService(VxdDriver* driver, uint16_t word, uint32_t sub_index, int32_t value, uint32_t first,
                    uint32_t second);
uint32_t VxdRunOperation(VxdDriver* driver, uint32_t number, uint32_t sub_index, int32_t handle_or_value,
                         uint32_t first, uint32_t second);

// The unit's kernel device, opened through NtKern; kNoHandle on failure.
KernelHandle OpenTvkdDevice(int32_t unit_index);
// One record as input and output of a request: 1 on STATUS_SUCCESS, else 0.
int32_t TvkdDeviceControl(KernelHandle handle, uint32_t code, void* record, uint32_t bytes);
void CloseTvkdDevice(KernelHandle handle);

}  // namespace tvds
