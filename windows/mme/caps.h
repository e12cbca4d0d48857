// The device table's rules of the multimedia driver: how many devices each
// kind reports, which unit a device id names, and the capability records as
// the bytes WinMM reads. Plain C++ with no Windows header.
#pragma once

#include <stdint.h>

namespace mme {

enum class DeviceKind { MidiOut, MidiIn, WaveOut, WaveIn };

// The multimedia manufacturer id in every capability record (the build's
// constant).
#ifndef TVMM_MAKER_ID
#define TVMM_MAKER_ID 0x01A4
#endif
constexpr uint16_t kMakerId = TVMM_MAKER_ID;
constexpr uint32_t kDriverVersion = 0x0503;

// The answers of the table's messages, as WinMM numbers them.
constexpr uint32_t kMmInvalidHandle = 5;
constexpr uint32_t kMmInvalidParam = 11;

// The most units one process sees.
constexpr int kMaxUnits = 4;

// Devices per kind: 4 while at most two processes have the driver loaded
// (attach_count, the shared counter), else the units present in this one.
uint32_t DeviceCount(int32_t attach_count, int present_units);

// The table position a device id names, or -1 when it names none (4 or more,
// or beyond the present units, which are packed at the table's front).
int ResolveDeviceId(uint32_t device_id, int present_units);

// The size of a kind's wide capability record: 84, 76, 84 or 80 bytes.
uint32_t CapsRecordSize(DeviceKind kind);

// The whole capability record of a kind for table position `position`, into
// `record` (CapsRecordSize bytes): the names of positions above 0 end in a
// blank and the position plus 1 in parentheses.
void BuildCapsRecord(DeviceKind kind, int position, uint8_t* record);

// A GETDEVCAPS message: a null `dest` answers kMmInvalidParam and a size of 0
// answers 0, whatever the id; otherwise the first min(size, record size)
// bytes of the record of the unit the id names (position 0 when it names
// none) are written, and the answer is 0, or kMmInvalidHandle when the id
// names no unit.
uint32_t GetDeviceCaps(DeviceKind kind, uint32_t device_id, int present_units, void* dest, uint32_t size);

}  // namespace mme
