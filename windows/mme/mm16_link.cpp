// TVMM6360's link to Tvds6360.
#include "windows/mme/mm16_link.h"

#include <string.h>

#include "windows/mme/mm16_entry.h"

namespace mm16 {
namespace {

// Carries requests from the 16-bit driver to the kernel VxD as far calls with hand-filled
// registers. LoadTvdsVxd has VXDLDR load the file and keeps the entry point it then finds in the
// VxdLink. The request wrappers each pick a function word and arguments and pass through Call to
// VxdCall, which calls that entry. Before a successful load, and again after UnloadTvdsVxd, the
// wrappers answer 0 without calling anything.
constexpr char kTvdsFile[] = "Tvds6360.vxd";

uint16_t High(uint32_t v) { return static_cast<uint16_t>(v >> 16); }
uint16_t Low(uint32_t v) { return static_cast<uint16_t>(v); }

uint32_t Call(const MmUnitDevice& device, uint16_t word, uint32_t sub, uint32_t value, uint32_t dxbx,
              uint32_t disi) {
    return VxdCall(word, sub, value, dxbx, disi, device.Link);
}
uint32_t OnUnit(const MmUnitDevice& device, uint16_t word, uint32_t dxbx = 0, uint32_t disi = 0) {
    return Call(device, word, 0, static_cast<uint16_t>(device.UnitIndex), dxbx, disi);
}
// Puts an opened slot where OnUnit puts the unit index; both end up in the low bits of CX, so the
// function word decides how that number is read.
uint32_t OnSlot(const MmUnitDevice& device, uint16_t word, uint32_t slot, uint32_t dxbx = 0) {
    return Call(device, word, 0, slot, dxbx, 0);
}

}  // namespace

FarProc GetVxdEntryPoint(uint16_t device_id) { return GetVxdApiEntry(device_id); }

// Can be called again at no cost: a known entry returns 1 at once. There is no load count, so a
// single UnloadTvdsVxd undoes any number of loads.
int LoadTvdsVxd(VxdLink* link) {
    if (link->Tvds) return 1;
    link->Vxdldr = GetVxdEntryPoint(kVxdldrId);
    if (!link->Vxdldr) return 0;
    // The file name in global memory, where a far pointer reaches it.
    HGLOBAL16 name = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof kTvdsFile);
    char* text = name ? static_cast<char*>(GlobalLock(name)) : nullptr;
    if (!text) {
        if (name) GlobalFree(name);
        return 0;
    }
    memcpy(text, kTvdsFile, sizeof kTvdsFile);
    VxdRegisters r = {};
    // VXDLDR function 1 loads a VxD by file name, which it expects in DS:DX, so the far pointer is
    // split into selector and offset.
    r.AX = 1;
    r.DS = High(FarOf(text));
    r.DX = Low(FarOf(text));
    FarCallVxd(link->Vxdldr, &r);
    // The name has to stay locked until the far call returns, because VXDLDR reads it through
    // DS:DX.
    GlobalUnlock(name);
    GlobalFree(name);
    if (r.Flags & kCarryFlag) return 0;
    // A clear carry alone is not enough: the load counts only once the VxD also has an API entry
    // to call.
    link->Tvds = GetVxdEntryPoint(kTvdsId);
    return link->Tvds ? 1 : 0;
}

int UnloadTvdsVxd(VxdLink* link) {
    // A nonzero Tvds implies that Vxdldr was found too, so this check also keeps the far call
    // below from going through a null entry.
    if (!link->Tvds) return 0;
    VxdRegisters r = {};
    r.AX = 2;
    r.BX = kTvdsId;
    FarCallVxd(link->Vxdldr, &r);
    // Clearing both entries makes VxdCall answer 0 from here on and makes the next LoadTvdsVxd
    // look them up afresh.
    link->Vxdldr = 0;
    link->Tvds = 0;
    return 0;
}

uint32_t VxdCall(uint16_t word, uint32_t sub_index, uint32_t unit, uint32_t dxbx, uint32_t disi,
                 const VxdLink* link) {
    if (!link->Tvds) return 0;
    uint16_t sub = static_cast<uint16_t>(sub_index);
    VxdRegisters r = {};
    r.AX = word;
    // Rotates the sub index right by 4 so that its low nibble lands in the top four bits of CX,
    // then ORs in the unit or slot. Sub 1 with unit 2 gives 0x1002; only the low 16 bits of either
    // value are used.
    r.CX = static_cast<uint16_t>(static_cast<uint16_t>(sub >> 4 | sub << 12) | static_cast<uint16_t>(unit));
    r.DX = High(dxbx);
    r.BX = Low(dxbx);
    r.DI = High(disi);
    r.SI = Low(disi);
    uint8_t fpu[108];
    // The floating-point state is saved around the call, so the code that was running gets its own
    // state back whatever the VxD does with the FPU.
    FpuSave(fpu);
    FarCallVxd(link->Tvds, &r);
    FpuRestore(fpu);
    return static_cast<uint32_t>(r.DX) << 16 | r.AX;
}

uint32_t VxdFlatAddress(const MmUnitDevice& device, const void* at) {
    return Call(device, 0xB800, 0, 0, FarOf(at), 0);
}
uint32_t VxdSampleRate(const MmUnitDevice& device) { return OnUnit(device, 0x3001); }
uint32_t VxdLastExit(const MmUnitDevice& device) { return OnUnit(device, 0x3002); }
uint32_t VxdMidiOutOpen(const MmUnitDevice& device, const void* ring) {
    return OnUnit(device, 0xA003, FarOf(ring));
}
uint32_t VxdMidiOutClose(const MmUnitDevice& device, uint32_t slot) { return OnSlot(device, 0x1004, slot); }
// The record travels in DX:BX and the receive buffer in DI:SI, each as selector and offset.
uint32_t VxdMidiInOpen(const MmUnitDevice& device, void* record, const void* receive) {
    return OnUnit(device, 0xE008, FarOf(record), FarOf(receive));
}
uint32_t VxdMidiInClose(const MmUnitDevice& device, uint32_t slot, uint32_t client) {
    return OnSlot(device, 0x1009, slot, client);
}
uint32_t VxdMidiInStart(const MmUnitDevice& device, uint32_t slot, uint32_t client) {
    return OnSlot(device, 0x000A, slot, client);
}
uint32_t VxdMidiInStop(const MmUnitDevice& device, uint32_t slot, uint32_t client) {
    return OnSlot(device, 0x000B, slot, client);
}
uint32_t VxdWaveOutOpen(const MmUnitDevice& device, const void* format, const void* ring) {
    return OnUnit(device, 0xE00E, FarOf(format), FarOf(ring));
}
uint32_t VxdWaveOutClose(const MmUnitDevice& device, uint32_t slot) { return OnSlot(device, 0x100F, slot); }
uint32_t VxdWaveOutRestart(const MmUnitDevice& device, uint32_t slot) { return OnSlot(device, 0x0013, slot); }
uint32_t VxdWaveOutPause(const MmUnitDevice& device, uint32_t slot) { return OnSlot(device, 0x0014, slot); }
uint32_t VxdWaveOutReset(const MmUnitDevice& device, uint32_t slot) { return OnSlot(device, 0x0015, slot); }
uint32_t VxdWaveInOpen(const MmUnitDevice& device, const void* format, const void* ring) {
    return OnUnit(device, 0xE016, FarOf(format), FarOf(ring));
}
uint32_t VxdWaveInClose(const MmUnitDevice& device, uint32_t slot) { return OnSlot(device, 0x1017, slot); }
uint32_t VxdWaveInStart(const MmUnitDevice& device, uint32_t slot) { return OnSlot(device, 0x001A, slot); }
uint32_t VxdWaveInStop(const MmUnitDevice& device, uint32_t slot, void* record) {
    return OnSlot(device, 0x801B, slot, FarOf(record));
}
uint32_t VxdWaveInReset(const MmUnitDevice& device, uint32_t slot) { return OnSlot(device, 0x001C, slot); }
uint32_t VxdProbe(const MmUnitDevice& device) { return OnUnit(device, 0x3023); }
uint32_t VxdQueryBusy(const MmUnitDevice& device) { return OnUnit(device, 0x3024); }
uint32_t VxdDsAddUnit(const MmUnitDevice& device, uint32_t devnode, int16_t unit_index) {
    // The cast through uint16_t stops sign extension: an index of -1 is passed as 0x0000FFFF,
    // leaving DI at 0.
    return OnUnit(device, 0x3825, devnode, static_cast<uint32_t>(static_cast<uint16_t>(unit_index)));
}
uint32_t VxdDsRemoveUnit(const MmUnitDevice& device, uint32_t devnode) {
    return OnUnit(device, 0x3826, devnode);
}

}  // namespace mm16
