// The multimedia driver's shell: the unit table of the process, the shared
// attach counter, and the routing that the four message entries share.
#pragma once

#include <windows.h>

#include "windows/mme/caps.h"
#include "windows/mme/unit_path.h"

namespace mme {

struct UnitRecord;

// One device of a unit: its index within the kind (always 0) and its unit.
struct SubDevice {
    int32_t index;
    UnitRecord* unit;
};

struct UnitRecord {
    UnitPathW path;
    int32_t reserved;
    SubDevice midi_out;
    SubDevice midi_in;
    SubDevice wave_out;
    SubDevice wave_in;
};

struct TableEntry {
    UnitRecord* unit;  // null when the entry names no unit
    int32_t position;
};

// The process's table: the present units packed at the front.
struct UnitTable {
    TableEntry entries[kMaxUnits];
    UnitRecord units[kMaxUnits];
};

// The open of a kind on the unit a device id named; `user` the client's
// instance slot, p1 and p2 the open description and flags.
DWORD OpenDevice(DeviceKind kind, SubDevice& device, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2);
// A message of a kind for an open instance; MMSYSERR_NOTSUPPORTED for one
// the kind does not handle.
DWORD InstanceMessage(DeviceKind kind, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);

}  // namespace mme
