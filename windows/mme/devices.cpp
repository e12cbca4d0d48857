// The opens and instance messages of the four kinds, and the memory of their
// instances.
#include "windows/mme/driver_entry.h"

#include <mmsystem.h>

#include "windows/mme/callback.h"
#include "windows/mme/midi_in.h"
#include "windows/mme/midi_out.h"
#include "windows/mme/wave_in.h"
#include "windows/mme/wave_out.h"

namespace mme {

// Returns the locked address and not the HGLOBAL; the block stays locked for its whole life, so
// the address does not move. The zero fill is what makes a worker's handles start null.
void* AllocInstance(SIZE_T bytes) {
    const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    void* instance = GlobalLock(memory);
    if (instance == nullptr) {
        // Without an address the caller could never free the block, so it goes here and the caller
        // sees null, as for a failed allocation.
        GlobalFree(memory);
    }
    return instance;
}

void FreeInstance(void* instance) {
    // The handle was not kept, so it is found again from the address AllocInstance returned; no
    // other pointer may be passed.
    const HGLOBAL memory = GlobalHandle(instance);
    GlobalUnlock(memory);
    GlobalFree(memory);
}

DWORD OpenDevice(DeviceKind kind, SubDevice& device, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
    switch (kind) {
    case DeviceKind::MidiOut: return MidiOutOpen(device, user, p1, p2);
    case DeviceKind::MidiIn: return MidiInOpen(device, user, p1, p2);
    case DeviceKind::WaveOut: return WaveOutOpen(device, user, p1, p2);
    case DeviceKind::WaveIn: return WaveInOpen(device, user, p1, p2);
    }
    // Reached only by a kind outside the four cases.
    return MMSYSERR_NOTSUPPORTED;
}

DWORD InstanceMessage(DeviceKind kind, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    switch (kind) {
    case DeviceKind::MidiOut: return MidiOutMessage(message, instance, p1, p2);
    case DeviceKind::MidiIn: return MidiInMessage(message, instance, p1, p2);
    case DeviceKind::WaveOut: return WaveOutMessage(message, instance, p1, p2);
    case DeviceKind::WaveIn: return WaveInMessage(message, instance, p1, p2);
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

}  // namespace mme
