// TVMM6360's link to the VxD Tvds6360: its load and unload through VXDLDR, its
// API entry, the one routine that calls it and the calls the driver makes.
// Every request to the kernel driver goes this way.
#pragma once

#include <stdint.h>

#include "windows/mme/mm16_platform.h"

namespace mm16 {

constexpr uint16_t kVxdldrId = 0x0027;
constexpr uint16_t kTvdsId = 0x419E;

struct VxdLink {
    FarProc Vxdldr;  // the VXDLDR API entry, 0 until the first load
    FarProc Tvds;    // the Tvds6360 API entry, 0 while not loaded
};

struct MmUnitDevice;

FarProc GetVxdEntryPoint(uint16_t device_id);
// 1 when the VxD is loaded and its entry known, else 0.
int LoadTvdsVxd(VxdLink* link);
// Always 0.
int UnloadTvdsVxd(VxdLink* link);
// DX:AX of the call, 0 without a call while the VxD is not loaded.
uint32_t VxdCall(uint16_t word, uint32_t sub_index, uint32_t unit, uint32_t dxbx, uint32_t disi,
                 const VxdLink* link);

// The calls, on the device's unit. A slot is what the call that opened it
// answered; the stream and port index is always 0.
uint32_t VxdFlatAddress(const MmUnitDevice& device, const void* at);
uint32_t VxdSampleRate(const MmUnitDevice& device);
uint32_t VxdLastExit(const MmUnitDevice& device);
uint32_t VxdMidiOutOpen(const MmUnitDevice& device, const void* ring);
uint32_t VxdMidiOutClose(const MmUnitDevice& device, uint32_t slot);
uint32_t VxdMidiInOpen(const MmUnitDevice& device, void* record, const void* receive);
uint32_t VxdMidiInClose(const MmUnitDevice& device, uint32_t slot, uint32_t client);
uint32_t VxdMidiInStart(const MmUnitDevice& device, uint32_t slot, uint32_t client);
uint32_t VxdMidiInStop(const MmUnitDevice& device, uint32_t slot, uint32_t client);
uint32_t VxdWaveOutOpen(const MmUnitDevice& device, const void* format, const void* ring);
uint32_t VxdWaveOutClose(const MmUnitDevice& device, uint32_t slot);
uint32_t VxdWaveOutRestart(const MmUnitDevice& device, uint32_t slot);
uint32_t VxdWaveOutPause(const MmUnitDevice& device, uint32_t slot);
uint32_t VxdWaveOutReset(const MmUnitDevice& device, uint32_t slot);
uint32_t VxdWaveInOpen(const MmUnitDevice& device, const void* format, const void* ring);
uint32_t VxdWaveInClose(const MmUnitDevice& device, uint32_t slot);
uint32_t VxdWaveInStart(const MmUnitDevice& device, uint32_t slot);
uint32_t VxdWaveInStop(const MmUnitDevice& device, uint32_t slot, void* record);
uint32_t VxdWaveInReset(const MmUnitDevice& device, uint32_t slot);
uint32_t VxdProbe(const MmUnitDevice& device);
uint32_t VxdQueryBusy(const MmUnitDevice& device);
uint32_t VxdDsAddUnit(const MmUnitDevice& device, uint32_t devnode, int16_t unit_index);
uint32_t VxdDsRemoveUnit(const MmUnitDevice& device, uint32_t devnode);

// An open's answer names a slot: not -1, and not 0 (which is what every call
// answers while the VxD is not loaded; the VxD never gives slot 0).
inline bool IsSlot(uint32_t answer) { return answer != 0 && answer != 0xFFFFFFFFu; }

}  // namespace mm16
