/*
 * Maps device ids to table positions and lays out the capability records byte by byte.
 * GetDeviceCaps resolves the id, has the whole record built in a local buffer, and copies out no
 * more than the caller asked for. Sizes, product ids and names come from one constant table, and
 * no state is kept between calls.
 */
#include "windows/mme/caps.h"

#include <string.h>

namespace mme {

uint32_t DeviceCount(int32_t attach_count, int present_units) {
    // The count may exceed the units present: with one unit and an attach count of 1 it is 4, yet
    // ids 1 to 3 resolve to -1.
    return attach_count <= 2 ? kMaxUnits : static_cast<uint32_t>(present_units);
}

int ResolveDeviceId(uint32_t device_id, int present_units) {
    if (device_id >= static_cast<uint32_t>(kMaxUnits) || device_id >= static_cast<uint32_t>(present_units)) {
        return -1;
    }
    return static_cast<int>(device_id);
}

namespace {

struct KindRecord {
    uint32_t size;
    uint16_t product_id;
    const char* name;
};

// clang-format off
constexpr KindRecord kKinds[] = {
    {84, 340, "Tavrel Q-FORMA NQ"},
    {76, 341, "Tavrel Q-FORMA NQ"},
    {84, 342, "MME Tavrel Q-FORMA NQ Out"},
    {80, 343, "MME Tavrel Q-FORMA NQ In"},
};
// clang-format on

constexpr int kNameChars = 32;  // szPname, UTF-16
constexpr uint32_t kNameOffset = 8;
constexpr uint32_t kAfterName = kNameOffset + 2 * kNameChars;  // byte 72

void Put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* at, uint32_t value) {
    Put16(at, value & 0xFFFF);
    Put16(at + 2, value >> 16);
}

// The enumerator is the index, so kKinds must keep the order of DeviceKind.
const KindRecord& RecordOf(DeviceKind kind) { return kKinds[static_cast<int>(kind)]; }

}  // namespace

uint32_t CapsRecordSize(DeviceKind kind) { return RecordOf(kind).size; }

void BuildCapsRecord(DeviceKind kind, int position, uint8_t* record) {
    const KindRecord& of = RecordOf(kind);
    // Zeroing first supplies the name's terminator and each field not written below.
    memset(record, 0, of.size);
    Put16(record, kMakerId);
    Put16(record + 2, of.product_id);
    Put32(record + 4, kDriverVersion);
    char name[kNameChars];
    int length = 0;
    for (const char* c = of.name; *c; ++c) {
        name[length++] = *c;
    }
    if (position > 0) {
        char suffix[] = " (1)";
        // One digit only: position 1 gives " (2)". The longest name, 25 characters, grows to 29,
        // which leaves room for the terminator within 32.
        suffix[2] = static_cast<char>('1' + position);
        for (const char* c = suffix; *c; ++c) {
            name[length++] = *c;
        }
    }
    for (int i = 0; i < length; ++i) {
        Put16(record + kNameOffset + 2 * i, static_cast<uint8_t>(name[i]));
    }
    uint8_t* rest = record + kAfterName;
    switch (kind) {
    case DeviceKind::MidiOut:
        Put16(rest, 1);           // wTechnology: MOD_MIDIPORT
        Put16(rest + 6, 0xFFFF);  // wChannelMask, after wVoices and wNotes (0)
        break;                    // dwSupport 0
    case DeviceKind::MidiIn:
        break;  // dwSupport 0
    case DeviceKind::WaveOut:
        Put32(rest, 0x0F00);  // dwFormats: 44.1 kHz, mono and stereo, 8 and 16 bits
        Put16(rest + 4, 2);   // wChannels, then wReserved1 0
        Put32(rest + 8, 0x20);  // dwSupport: WAVECAPS_SAMPLEACCURATE
        break;
    case DeviceKind::WaveIn:
        Put32(rest, 0x0F00);
        Put16(rest + 4, 2);
        break;
    }
}

uint32_t GetDeviceCaps(DeviceKind kind, uint32_t device_id, int present_units, void* dest, uint32_t size) {
    const int position = ResolveDeviceId(device_id, present_units);
    if (dest == nullptr) {
        return kMmInvalidParam;
    }
    if (size == 0) {
        return 0;
    }
    // As large as the largest record size in kKinds; a longer record needs a larger buffer.
    uint8_t record[84];
    BuildCapsRecord(kind, position < 0 ? 0 : position, record);
    const uint32_t record_size = CapsRecordSize(kind);
    // A short size may cut the name without a terminator: 10 bytes end after its first character.
    memcpy(dest, record, size < record_size ? size : record_size);
    return position < 0 ? kMmInvalidHandle : 0;
}

}  // namespace mme
