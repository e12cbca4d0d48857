// The wave-in device: an application's WAVEHDR becomes a pending add-buffer
// request on its own memory, filled by the kernel and returned by the
// device's worker with WIM_DATA; a stop returns the partly filled buffer
// with its count.
#pragma once

#include "windows/mme/driver_entry.h"

namespace mme {

DWORD WaveInOpen(SubDevice& device, DWORD_PTR instance_slot, DWORD_PTR open_desc, DWORD_PTR flags);
DWORD WaveInMessage(UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);

}  // namespace mme
