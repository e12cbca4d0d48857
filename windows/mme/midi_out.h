// The MIDI-out device: every message runs on the calling thread with one
// request to the kernel, the parser state travelling with each request.
#pragma once

#include "windows/mme/driver_entry.h"

namespace mme {

// The driver's own messages: 9 (query) or 1, and 1 (present) or 0, by a
// probe of the instance's unit.
constexpr UINT kModmQueryPresent = 0x4100;
constexpr UINT kModmIsPresent = 0x4101;

// MIDIERR_NOTREADY: a message the kernel took nothing of for a second.
constexpr DWORD kMidiNotReady = 67;

DWORD MidiOutOpen(SubDevice& device, DWORD_PTR instance_slot, DWORD_PTR open_desc, DWORD_PTR flags);
DWORD MidiOutMessage(UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);

}  // namespace mme
