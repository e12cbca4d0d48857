#pragma once
// The parameter layout of the instrument's OS as the data-model readers are
// tested against it: descriptor entries (with the signature entries), values
// packed bit by bit in each parameter block, names in the twelve name
// characters. Shared by the engine's test fixture and the test OS's
// generator, so that the test OS carries exactly that layout. Plain functions
// over an area-2 RAM image (byte i is area-2 offset i); no test framework.
#include <cstdint>
#include <span>
#include <string>

#include "engine/param_table.h"
#include "kwo/error.h"

namespace kwo_engine::os_layout {

// The descriptor entries lay_out_os writes: 0 .. DESCRIPTOR_COUNT - 1.
inline constexpr uint32_t DESCRIPTOR_COUNT = 1072;

// Writes descriptor entry k (12 bytes, little-endian); false when it does not fit.
bool put_descriptor(std::span<uint8_t> ram, uint32_t k, const Descriptor& d);
bool put_continuation(std::span<uint8_t> ram, uint32_t k);
// Writes `raw` into `width` bits whose most significant bit is `bit_offset`
// bits past the most significant bit of ram[offset]; false when a bit lies
// outside the RAM (the bits before it are written).
bool put_bits(std::span<uint8_t> ram, uint32_t offset, uint32_t bit_offset, uint32_t width, uint32_t raw);

// Writes the raw field of the entry that the lookup finds for `param`, against
// a block at area-2 offset `block_offset`; false when there is no entry or the
// field does not fit.
bool set_raw_at(std::span<uint8_t> ram, uint32_t block_offset, uint32_t param, uint32_t raw);

// Descriptors for every parameter the readers and the image use, packed bit
// by bit in each block as the OS packs them (name characters as the
// signature entries say, values of several addresses split into nibbles).
// Fails when the RAM is too small or a block outgrows its room.
kwo::Status lay_out_os(std::span<uint8_t> ram);

// A name written into the twelve name characters of the record at an area-2
// offset, padded with spaces; false when a character does not fit.
bool set_name_at(std::span<uint8_t> ram, uint32_t record_offset, const std::string& name);

}  // namespace kwo_engine::os_layout
