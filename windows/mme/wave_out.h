// The wave-out device: an application's WAVEHDR becomes a pending write
// request on its own sample memory, and the device's worker returns it with
// WOM_DONE once the kernel has played it.
#pragma once

#include "windows/mme/driver_entry.h"

namespace mme {

DWORD WaveOutOpen(SubDevice& device, DWORD_PTR instance_slot, DWORD_PTR open_desc, DWORD_PTR flags);
DWORD WaveOutMessage(UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);

}  // namespace mme
