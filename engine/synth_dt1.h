#pragma once
// The synthesizer's data-set message (DT1) and the value encoders the patch
// pages use, plus the patch-select sequence. Pure functions; each returns a
// fresh message.
//
// Addresses are packed low byte first: the synth address 10 00 bb oo (block
// bb, offset oo) is the value 0xOOBB0010.
#include <cstdint>
#include <span>
#include <vector>

namespace kwo_engine {

using Bytes = std::vector<uint8_t>;

// F0 41 10 00 53 12 a0 a1 a2 a3 data.. checksum F7; the checksum covers the
// address and the data only.
Bytes sysex_dt1(uint32_t address, std::span<const uint8_t> data);
// One byte, the value wrapped into 7 bits.
Bytes dt1_u7(uint32_t address, int32_t value);
// One byte, value + bias clamped to 0..127.
Bytes dt1_biased(uint32_t address, int32_t value, int32_t bias);
// Two nibbles, most significant first.
Bytes dt1_nib2(uint32_t address, uint8_t value);
// Four nibbles, most significant first.
Bytes dt1_nib4_u16(uint32_t address, uint16_t value);
// value + 32768 clamped to 0..65535, as four nibbles.
Bytes dt1_nib4_biased(uint32_t address, int32_t value);

// Bank select 87 / n >> 7 and program change n & 0x7F on channel 1, n
// limited to the last user patch, 511.
Bytes midi_select_patch(uint16_t n);

// The packed address of parameter offset `offset` in synth block `block`.
constexpr uint32_t synth_address(uint8_t block, uint8_t offset) {
    return 0x10u | (uint32_t{block} << 16) | (uint32_t{offset} << 24);
}

}  // namespace kwo_engine
