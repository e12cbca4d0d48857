/*
 * Decodes patch parameters out of an area-2 RAM image. param_value() runs the whole path: locate()
 * steps past continuation entries to a descriptor, raw_field() cuts its bits out of the block, and
 * the range check and bias turn them into a signed number. A failure travels up as an empty
 * optional, which the kind functions turn into zero, false or a space. None of the decoders calls
 * os_signature_matches().
 */
#include "engine/param_table.h"

#include <algorithm>
#include <array>

namespace kwo_engine {

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Entries 259 and 260: byte offset 1, width 7, bit offsets 0 and 7, no bias,
// default 0x20, range 0x20..0x7F.
// clang-format off
constexpr std::array<uint8_t, 24> SIGNATURE = {
    0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x20, 0x00, 0x20, 0x00, 0x7F, 0x00,
    0x01, 0x00, 0x07, 0x07, 0x00, 0x00, 0x20, 0x00, 0x20, 0x00, 0x7F, 0x00,
};
// clang-format on

std::optional<uint64_t> entry_offset(std::span<const uint8_t> ram, uint64_t k) {
    // k has 64 bits, so the product cannot wrap for any 32-bit entry number.
    uint64_t start = DESCRIPTOR_TABLE_OFFSET + DESCRIPTOR_ENTRY_SIZE * k;
    if (start + DESCRIPTOR_ENTRY_SIZE > ram.size()) return std::nullopt;
    return start;
}

}  // namespace

uint32_t Descriptor::width() const {
    // Widened to int before negating, so -128 becomes 128 and is rejected; 0xFC is read as -4 and
    // gives width 4.
    int w = width_code < 0 ? -static_cast<int>(width_code) : width_code;
    return (w >= 1 && w <= 24) ? static_cast<uint32_t>(w) : 0;
}

std::optional<Descriptor> descriptor_at(std::span<const uint8_t> ram, uint32_t k) {
    auto off = entry_offset(ram, k);
    if (!off) return std::nullopt;
    const uint8_t* p = ram.data() + *off;
    Descriptor d;
    d.byte_offset = le16(p);
    d.width_code = static_cast<int8_t>(p[2]);
    d.bit_offset = p[3];
    d.bias = le16(p + 4);
    d.default_value = le16(p + 6);
    d.min = le16(p + 8);
    d.max = le16(p + 10);
    return d;
}

std::optional<uint32_t> last_nibble(std::span<const uint8_t> ram, uint32_t param) {
    // Keeps param + LOOKUP_SPAN from wrapping, which would end the loop before its first step.
    if (param > UINT32_MAX - LOOKUP_SPAN) return std::nullopt;
    for (uint32_t k = param; k < param + LOOKUP_SPAN; ++k) {
        auto off = entry_offset(ram, k);
        if (!off) continue;
        if (ram[*off + 2] == CONTINUATION_CODE) continue;
        return k;
    }
    return std::nullopt;
}

std::optional<LocatedEntry> locate(std::span<const uint8_t> ram, uint32_t param) {
    auto k = last_nibble(ram, param);
    if (!k) return std::nullopt;
    auto d = descriptor_at(ram, *k);
    if (!d) return std::nullopt;
    return LocatedEntry{*k, *d};
}

std::optional<uint32_t> raw_field(std::span<const uint8_t> ram, const Descriptor& d, uint32_t block_offset) {
    uint32_t width = d.width();
    if (width == 0) return std::nullopt;
    uint32_t start = block_offset + d.byte_offset;  // modulo 2^32, as the OS computes it
    uint32_t span_bits = d.bit_offset + width;
    uint32_t n = (span_bits + 7) / 8;
    // Summed in 64 bits, since start may sit near 2^32 and a wrapped end would pass the test.
    if (static_cast<uint64_t>(start) + n > ram.size()) return std::nullopt;
    uint32_t acc = 0;
    // Bits count from the top of the first byte. With bit offset 7 and width 7, 14 bits span two
    // bytes: 0x82 0x84 gives acc 0x8284, shift 16 - 14 = 2, and 0x20A1 & 0x7F = 0x21.
    for (uint32_t i = 0; i < n; ++i) acc = (acc << 8) | ram[start + i];
    // The value always fits the last four bytes, so leading bytes may go.
    uint32_t shift = ((8 * n) % 32 - span_bits) & 31;
    uint32_t mask = (1u << width) - 1;
    return (acc >> shift) & mask;
}

std::optional<int32_t> param_value(std::span<const uint8_t> ram, uint32_t block_base, uint32_t param) {
    auto e = locate(ram, param);
    if (!e) return std::nullopt;
    if (block_base < AREA2_P1_BASE) return std::nullopt;
    auto raw = raw_field(ram, e->desc, block_base - AREA2_P1_BASE);
    if (!raw) return std::nullopt;
    uint32_t r = *raw;
    // The default is a raw value too, so the bias still comes off it. Raw 10 with bias 64 ends as
    // -54.
    if (e->desc.range_checked() && (r < e->desc.min || r > e->desc.max)) r = e->desc.default_value;
    return static_cast<int32_t>(r - e->desc.bias);
}

bool os_signature_matches(const MachineMemory& machine) {
    if (machine.model() != Model::QFormaNq) return false;
    auto ram = machine.area2_ram();
    // Must come before std::equal, which reads the RAM without a bounds check.
    if (ram.size() < MIN_AREA2_LENGTH) return false;
    uint32_t at = DESCRIPTOR_TABLE_OFFSET + DESCRIPTOR_ENTRY_SIZE * SIGNATURE_FIRST_ENTRY;
    return std::equal(SIGNATURE.begin(), SIGNATURE.end(), ram.begin() + at);
}

namespace kind {

uint8_t u8_clamped(std::optional<int32_t> v, uint8_t max) {
    if (!v) return 0;
    return static_cast<uint8_t>(std::clamp<int32_t>(*v, 0, max));
}

uint16_t u16_clamped(std::optional<int32_t> v, uint16_t max) {
    if (!v) return 0;
    return static_cast<uint16_t>(std::clamp<int32_t>(*v, 0, max));
}

// lo must not exceed hi, as std::clamp requires; an empty value gives 0 even where lo..hi leaves
// it out.
int8_t s8_clamped(std::optional<int32_t> v, int8_t lo, int8_t hi) {
    if (!v) return 0;
    return static_cast<int8_t>(std::clamp<int32_t>(*v, lo, hi));
}

// -1 counts as set here but not in positive().
bool flag(std::optional<int32_t> v) { return v && *v != 0; }

bool positive(std::optional<int32_t> v) { return v && *v > 0; }

int16_t s16(std::optional<int32_t> v) {
    if (!v) return 0;
    return static_cast<int16_t>(std::clamp<int32_t>(*v, -32768, 32767));
}

// Control codes and negative values show as a space, 126 and above as '~'.
char character(std::optional<int32_t> v) {
    if (!v || *v <= 31) return ' ';
    if (*v >= 126) return '~';
    return static_cast<char>(*v);
}

}  // namespace kind

}  // namespace kwo_engine
