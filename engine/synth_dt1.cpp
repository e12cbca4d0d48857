/*
 * Builds complete MIDI messages as byte vectors. The value encoders turn a number into one, two or
 * four data bytes below 0x80 and hand them to sysex_dt1, which adds the header, address, checksum
 * and end byte. The patch-select sequence is put together separately.
 */
#include "engine/synth_dt1.h"

#include <algorithm>
#include <array>

namespace kwo_engine {

// Data bytes are copied unmasked, so a caller must keep them below 0x80.
Bytes sysex_dt1(uint32_t address, std::span<const uint8_t> data) {
    std::array<uint8_t, 4> a = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
    uint8_t sum = 0;
    for (uint8_t b : a) sum = static_cast<uint8_t>(sum + b);
    for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
    Bytes m = {0xF0, 0x41, 0x10, 0x00, 0x53, 0x12};
    m.reserve(data.size() + 12);
    for (uint8_t b : a) m.push_back(b);
    m.insert(m.end(), data.begin(), data.end());
    // Makes address, data and checksum add up to a multiple of 128: address 10 00 00 10 with data
    // 40 sums to 0x60 and gives 0x20. The 8-bit sum may wrap, since 256 is itself such a multiple.
    m.push_back(static_cast<uint8_t>((0 - sum) & 0x7F));
    m.push_back(0xF7);
    return m;
}

Bytes dt1_u7(uint32_t address, int32_t value) {
    uint8_t b = static_cast<uint8_t>(value & 0x7F);
    return sysex_dt1(address, std::span(&b, 1));
}

Bytes dt1_biased(uint32_t address, int32_t value, int32_t bias) {
    int64_t v = static_cast<int64_t>(value) + bias;
    uint8_t b = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 127));
    return sysex_dt1(address, std::span(&b, 1));
}

Bytes dt1_nib2(uint32_t address, uint8_t value) {
    std::array<uint8_t, 2> d = {static_cast<uint8_t>(value >> 4), static_cast<uint8_t>(value & 0x0F)};
    return sysex_dt1(address, d);
}

Bytes dt1_nib4_u16(uint32_t address, uint16_t value) {
    std::array<uint8_t, 4> d = {static_cast<uint8_t>((value >> 12) & 0xF),
                                static_cast<uint8_t>((value >> 8) & 0xF),
                                static_cast<uint8_t>((value >> 4) & 0xF), static_cast<uint8_t>(value & 0xF)};
    return sysex_dt1(address, d);
}

Bytes dt1_nib4_biased(uint32_t address, int32_t value) {
    // Widened before adding, so a value near INT32_MAX cannot overflow; 0 becomes 0x8000, sent as
    // 08 00 00 00.
    int64_t v = std::clamp<int64_t>(static_cast<int64_t>(value) + 32768, 0, 65535);
    return dt1_nib4_u16(address, static_cast<uint16_t>(v));
}

Bytes midi_select_patch(uint16_t n) {
    n = std::min<uint16_t>(n, 511);
    // Patch 300 gives bank byte 2 and program 44.
    return {0xB0, 0x00, 0x57, 0xB0, 0x20, static_cast<uint8_t>(n >> 7), 0xC0, static_cast<uint8_t>(n & 0x7F)};
}

}  // namespace kwo_engine
