#pragma once
// The OS's parameter descriptor table: one 12-byte little-endian entry per
// parameter number, telling where its packed bit field lies relative to the
// base address of its parameter block, its width, bias, default and range.
// Every reader of patch data decodes a parameter through this table, exactly
// as the OS does, instead of hard-coding the OS's bit layout.
#include <cstdint>
#include <optional>
#include <span>

#include "engine/machine_memory.h"

namespace kwo_engine {

// Area-2 offsets of the fixed things the readers know about.
inline constexpr uint32_t DESCRIPTOR_TABLE_OFFSET = 0x17A167C;
inline constexpr uint32_t DESCRIPTOR_ENTRY_SIZE = 12;
// The OS signature: descriptor entries 259 and 260 (the first two name characters).
inline constexpr uint32_t SIGNATURE_FIRST_ENTRY = 259;
inline constexpr uint32_t MIN_AREA2_LENGTH = 24'781'496;  // end of entry 260

// The width code of a continuation entry of a value split into nibbles.
inline constexpr uint8_t CONTINUATION_CODE = 0xFC;
inline constexpr uint32_t LOOKUP_SPAN = 8;

struct Descriptor {
    uint16_t byte_offset = 0;
    int8_t width_code = 0;
    uint8_t bit_offset = 0;
    uint16_t bias = 0;
    uint16_t default_value = 0;
    uint16_t min = 0;
    uint16_t max = 0;

    // 0 when the code is outside 1..24 in absolute value.
    uint32_t width() const;
    bool range_checked() const { return min != max; }
    bool operator==(const Descriptor&) const = default;
};

// The entry found for a parameter number: its own number and its fields.
struct LocatedEntry {
    uint32_t number = 0;
    Descriptor desc;
};

// Decodes entry k if its 12 bytes lie wholly inside the RAM.
std::optional<Descriptor> descriptor_at(std::span<const uint8_t> ram, uint32_t k);

// The descriptor lookup: the first of the entries i .. i+7 that lies inside
// the RAM and is not a continuation entry.
std::optional<uint32_t> last_nibble(std::span<const uint8_t> ram, uint32_t param);
std::optional<LocatedEntry> locate(std::span<const uint8_t> ram, uint32_t param);

// The raw bit field an entry describes against a block at area-2 offset
// `block_offset`, before any range check. Nothing when the width is not 1..24
// or the bytes lie outside the RAM.
std::optional<uint32_t> raw_field(std::span<const uint8_t> ram, const Descriptor& d, uint32_t block_offset);

// The full value extraction against a block at P1 address `block_base`:
// lookup, raw field, default for an out-of-range raw value, minus the bias.
std::optional<int32_t> param_value(std::span<const uint8_t> ram, uint32_t block_base, uint32_t param);

// True when the board is the NQ edition, its area-2 RAM is long enough and
// descriptor entries 259 and 260 hold the supported OS's bytes.
bool os_signature_matches(const MachineMemory& machine);

// The value kinds that turn a signed parameter value into a field.
namespace kind {
uint8_t u8_clamped(std::optional<int32_t> v, uint8_t max);
uint16_t u16_clamped(std::optional<int32_t> v, uint16_t max);
int8_t s8_clamped(std::optional<int32_t> v, int8_t lo, int8_t hi);
bool flag(std::optional<int32_t> v);
bool positive(std::optional<int32_t> v);
int16_t s16(std::optional<int32_t> v);
char character(std::optional<int32_t> v);
}  // namespace kind

}  // namespace kwo_engine
