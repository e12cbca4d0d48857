// The MIDI-in device: its worker reads the unit's packets whenever the
// kernel sets the data event handed over at the open, and calls the client
// back with short messages and filled long-message buffers.
#pragma once

#include "windows/mme/driver_entry.h"

namespace mme {

DWORD MidiInOpen(SubDevice& device, DWORD_PTR instance_slot, DWORD_PTR open_desc, DWORD_PTR flags);
DWORD MidiInMessage(UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);

}  // namespace mme
