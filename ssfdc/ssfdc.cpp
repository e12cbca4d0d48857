/*
 * Builds and reads raw SmartMedia images, in which each page is 512 data bytes followed by 16
 * spare bytes. Formatting checks the geometry and input size, starts from an erased image, copies
 * each logical block to its physical place and writes a spare with the block's address and two
 * ECCs. The reading side finds the CIS block and hands out views into the caller's raw bytes,
 * which must outlive them. Nothing here keeps state between calls, and the size arithmetic
 * saturates so that oversized geometries fail the size comparisons.
 */
#include "ssfdc/ssfdc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kwo/strfmt.h"

namespace ssfdc {
namespace {

// clang-format off
constexpr std::array<Geometry, 2> KNOWN_GEOMETRIES = {{
    {2, 1024, 1000, 32},
    {4, 1024, 1000, 32},
}};

// The card information structure, a chain of PC Card tuples ending in FF.
constexpr std::array<uint8_t, 110> CIS = {
    0x01, 0x03, 0xD9, 0x01, 0xFF, 0x18, 0x02, 0xDF, 0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21,
    0x02, 0x04, 0x01, 0x22, 0x02, 0x01, 0x01, 0x22, 0x03, 0x02, 0x04, 0x07, 0x1A, 0x05, 0x01, 0x03,
    0x00, 0x02, 0x0F, 0x1B, 0x08, 0xC0, 0xC0, 0xA1, 0x01, 0x55, 0x08, 0x00, 0x20, 0x1B, 0x0A, 0xC1,
    0x41, 0x99, 0x01, 0x55, 0x64, 0xF0, 0xFF, 0xFF, 0x20, 0x1B, 0x0C, 0x82, 0x41, 0x18, 0xEA, 0x61,
    0xF0, 0x01, 0x07, 0xF6, 0x03, 0x01, 0xEE, 0x1B, 0x0C, 0x83, 0x41, 0x18, 0xEA, 0x61, 0x70, 0x01,
    0x07, 0x76, 0x03, 0x01, 0xEE, 0x15, 0x14, 0x05, 0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x00, 0x20, 0x20, 0x20, 0x20, 0x00, 0x30, 0x2E, 0x30, 0x00, 0xFF, 0x14, 0x00, 0xFF,
};
// clang-format on
constexpr std::size_t CIS_SIGNATURE_LEN = 10;

uint64_t saturated_product(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    // The bound holds because callers pass 32-bit geometry fields as the first three factors, so
    // even the full product stays far inside 128 bits.
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b * c;  // below 2^96
    p *= d;                                                           // d is at most 528
    return p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
}

constexpr unsigned bit(unsigned v, unsigned n) { return (v >> n) & 1u; }

// Entry v: the six column parities of byte v in bits 0..5, the parity of all
// eight bits in bit 6.
constexpr std::array<uint8_t, 256> make_ecc_table() {
    std::array<uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned cp0 = bit(v, 0) ^ bit(v, 2) ^ bit(v, 4) ^ bit(v, 6);
        unsigned cp1 = bit(v, 1) ^ bit(v, 3) ^ bit(v, 5) ^ bit(v, 7);
        unsigned cp2 = bit(v, 0) ^ bit(v, 1) ^ bit(v, 4) ^ bit(v, 5);
        unsigned cp3 = bit(v, 2) ^ bit(v, 3) ^ bit(v, 6) ^ bit(v, 7);
        unsigned cp4 = bit(v, 0) ^ bit(v, 1) ^ bit(v, 2) ^ bit(v, 3);
        unsigned cp5 = bit(v, 4) ^ bit(v, 5) ^ bit(v, 6) ^ bit(v, 7);
        // cp4 covers the low four bits and cp5 the high four, so together they give the parity of
        // the whole byte.
        unsigned all = cp4 ^ cp5;
        t[v] = static_cast<uint8_t>(cp0 | cp1 << 1 | cp2 << 2 | cp3 << 3 | cp4 << 4 | cp5 << 5 | all << 6);
    }
    return t;
}
constexpr std::array<uint8_t, 256> ECC_TABLE = make_ecc_table();
// Bit 0 alone enters cp0, cp2, cp4 and the overall parity: 1 + 4 + 16 + 64 = 0x55. In 0xFF each
// parity runs over an even number of ones and comes out 0.
static_assert(ECC_TABLE[0x01] == 0x55);
static_assert(ECC_TABLE[0xFF] == 0x00);

// Six bytes FF, the address field, the ECC of data bytes 256..511, the address
// field again, the ECC of data bytes 0..255.
void write_spare(uint8_t* page, uint16_t addr) {
    uint8_t* spare = page + PAGE_DATA_SIZE;
    std::memset(spare, 0xFF, 6);
    spare[SPARE_ADDR1] = static_cast<uint8_t>(addr >> 8);
    spare[SPARE_ADDR1 + 1] = static_cast<uint8_t>(addr);
    // The ECCs are computed from the page itself, so its data bytes must be in place before this
    // function is called.
    Ecc high = ecc256(std::span<const uint8_t, 256>(page + 256, 256));
    std::memcpy(spare + SPARE_ECC_HIGH, high.data(), 3);
    spare[SPARE_ADDR2] = static_cast<uint8_t>(addr >> 8);
    spare[SPARE_ADDR2 + 1] = static_cast<uint8_t>(addr);
    Ecc low = ecc256(std::span<const uint8_t, 256>(page, 256));
    std::memcpy(spare + SPARE_ECC_LOW, low.data(), 3);
}

}  // namespace

std::optional<Geometry> Geometry::for_logical_size(uint64_t size) {
    for (const Geometry& g : KNOWN_GEOMETRIES) {
        if (g.logical_size() == size) return g;
    }
    return std::nullopt;
}

// Sizes saturate instead of wrapping, so that no image length can match the
// size of a geometry too large to exist.
uint64_t Geometry::logical_size() const {
    return saturated_product(zones, log_blocks_per_zone, pages_per_block, PAGE_DATA_SIZE);
}

uint64_t Geometry::raw_size() const {
    return saturated_product(zones, phys_blocks_per_zone, pages_per_block, PAGE_SIZE);
}

uint64_t Geometry::page_count() const {
    return saturated_product(zones, phys_blocks_per_zone, pages_per_block, 1);
}

SsfdcError SsfdcError::wrong_logical_size(uint64_t expected, uint64_t actual) {
    SsfdcError e;
    e.kind = Kind::WrongLogicalSize;
    e.expected = expected;
    e.actual = actual;
    return e;
}

SsfdcError SsfdcError::invalid_geometry(const char* reason) {
    SsfdcError e;
    e.kind = Kind::InvalidGeometry;
    e.reason = reason;
    return e;
}

std::string SsfdcError::display() const {
    switch (kind) {
        case Kind::WrongLogicalSize:
            return kwo::strfmt("logical image is %llu bytes, geometry requires %llu",
                               static_cast<unsigned long long>(actual),
                               static_cast<unsigned long long>(expected));
        case Kind::InvalidGeometry:
            return std::string("invalid geometry: ") + reason;
    }
    return "invalid geometry";
}

// Only the fields that belong to the kind take part. Reasons are compared as text, because equal
// literals may have different addresses.
bool SsfdcError::operator==(const SsfdcError& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::WrongLogicalSize) return expected == o.expected && actual == o.actual;
    return std::strcmp(reason, o.reason) == 0;
}

Ecc ecc256(std::span<const uint8_t, 256> data) {
    unsigned cp = 0;
    unsigned lp_odd = 0;   // bit k: LP(2k+1), over bytes whose index has bit k set
    unsigned lp_even = 0;  // bit k: LP(2k), over bytes whose index has bit k clear
    for (unsigned i = 0; i < 256; ++i) {
        uint8_t t = ECC_TABLE[data[i]];
        cp ^= t & 0x3Fu;
        // A byte with an even number of ones leaves the line parities unchanged. Flipping one bit
        // in byte 5 changes lp_odd by 0x05 and lp_even by 0xFA, so the difference between two ECCs
        // names the byte.
        if (t & 0x40u) {
            lp_odd ^= i;
            lp_even ^= ~i & 0xFFu;
        }
    }
    // Interleave the two registers: LP(2k+1) above LP(2k).
    auto interleave = [&](unsigned k0) {
        unsigned out = 0;
        for (unsigned k = 0; k < 4; ++k) {
            out |= bit(lp_even, k0 + k) << (2 * k);
            out |= bit(lp_odd, k0 + k) << (2 * k + 1);
        }
        return out;
    };
    // The parities are stored inverted, so a block of all FF bytes, whose parities are all 0, gets
    // the ECC FF FF FF, the same as erased spare bytes.
    return Ecc{static_cast<uint8_t>(~interleave(0)), static_cast<uint8_t>(~interleave(4)),
               static_cast<uint8_t>((~cp & 0x3Fu) << 2 | 0x03u)};
}

// Bits of a above the low ten are dropped. Bit 0 makes the number of ones even: address 0 gives
// 0x1000 and becomes 0x1001, while address 1 gives 0x1002 and stays.
uint16_t block_address_field(uint32_t a) {
    uint16_t field = static_cast<uint16_t>(0x1000u + 2u * (a & 0x3FFu));
    if (std::popcount(field) & 1) field |= 1;
    return field;
}

// The top five bits must be 00010 and the parity even. An erased field, 0xFFFF, and the CIS page's
// 0x0000 both fail the first test.
std::optional<uint32_t> block_address_of(uint16_t field) {
    if ((field & 0xF800u) != 0x1000u) return std::nullopt;
    if (std::popcount(field) & 1) return std::nullopt;
    return (field >> 1) & 0x3FFu;
}

std::array<uint8_t, PAGE_SIZE> cis_page() {
    std::array<uint8_t, PAGE_SIZE> p{};
    std::copy(CIS.begin(), CIS.end(), p.begin());
    // The second copy starts the other 256-byte half, so a reader can find the structure in either
    // one. Bytes after each copy stay zero.
    std::copy(CIS.begin(), CIS.end(), p.begin() + 256);
    write_spare(p.data(), 0x0000);  // block address field 00 00
    return p;
}

std::expected<std::vector<uint8_t>, SsfdcError> format(std::span<const uint8_t> logical, const Geometry& g,
                                                       FormatOptions options) {
    const uint32_t reserved = (options.reserve_first_block || options.write_cis) ? 1 : 0;
    if (g.zones == 0 || g.pages_per_block == 0)
        return std::unexpected(SsfdcError::invalid_geometry("zones and pages_per_block must be non-zero"));
    if (g.log_blocks_per_zone == 0)
        return std::unexpected(SsfdcError::invalid_geometry("log_blocks_per_zone must be non-zero"));
    if (g.log_blocks_per_zone > 1024)
        return std::unexpected(
            SsfdcError::invalid_geometry("log_blocks_per_zone exceeds the 10-bit block address field"));
    // Widened to 64 bits so the sum cannot wrap. The reserved block is asked of the whole
    // geometry, though only zone 0 uses it.
    if (uint64_t{g.log_blocks_per_zone} + reserved > g.phys_blocks_per_zone)
        return std::unexpected(
            SsfdcError::invalid_geometry("logical blocks do not fit in the physical blocks of a zone"));
    if (logical.size() != g.logical_size())
        return std::unexpected(SsfdcError::wrong_logical_size(g.logical_size(), logical.size()));
    // Has to come before the allocation below, which would otherwise be as large as the geometry
    // says.
    if (g.raw_size() > MAX_RAW_SIZE)
        return std::unexpected(
            SsfdcError::invalid_geometry("raw image larger than the largest card (138412032 bytes)"));

    // Blocks that receive no logical data keep this fill and so read as erased.
    std::vector<uint8_t> raw(g.raw_size(), 0xFF);
    const uint64_t block_bytes = uint64_t{g.pages_per_block} * PAGE_DATA_SIZE;
    for (uint64_t z = 0; z < g.zones; ++z) {
        for (uint32_t c = 0; c < g.log_blocks_per_zone; ++c) {
            const uint8_t* src = logical.data() + (z * g.log_blocks_per_zone + c) * block_bytes;
            // Only zone 0 is shifted by the reserved block. With 1024 physical blocks per zone and
            // one reserved, logical block 0 of zone 0 goes to block 1, and that of zone 1 to block
            // 1024.
            uint64_t block = z * g.phys_blocks_per_zone + c + (z == 0 ? reserved : 0);
            uint16_t addr = block_address_field(c);
            for (uint32_t p = 0; p < g.pages_per_block; ++p) {
                uint8_t* page = raw.data() + page_offset(g, block, p);
                std::memcpy(page, src + uint64_t{p} * PAGE_DATA_SIZE, PAGE_DATA_SIZE);
                write_spare(page, addr);
            }
        }
    }
    // write_cis also forces reserved to 1, so block 0 holds no logical data that this copy could
    // overwrite.
    if (options.write_cis) {
        auto cis = cis_page();
        std::copy(cis.begin(), cis.end(), raw.begin());
    }
    return raw;
}

std::optional<uint32_t> find_cis(std::span<const uint8_t> raw, const Geometry& g) {
    if (g.zones == 0 || g.pages_per_block == 0) return std::nullopt;
    if (g.log_blocks_per_zone < 1 || g.log_blocks_per_zone > 1024) return std::nullopt;
    if (g.log_blocks_per_zone > g.phys_blocks_per_zone) return std::nullopt;
    // An exact size match keeps each page read below inside the image. It also means a trailing
    // partial page makes the search give nothing.
    if (raw.size() != g.raw_size()) return std::nullopt;
    for (uint32_t b = 0; b < g.phys_blocks_per_zone; ++b) {
        const uint8_t* page = raw.data() + page_offset(g, b, 0);
        // A status byte with fewer than five ones marks the block as bad. Up to three cleared bits
        // are tolerated, so 0xF8 still passes and 0xF0 does not.
        if (std::popcount(page[PAGE_DATA_SIZE + SPARE_DATA_STATUS]) < 5) continue;
        if (std::equal(CIS.begin(), CIS.begin() + CIS_SIGNATURE_LEN, page) ||
            std::equal(CIS.begin(), CIS.begin() + CIS_SIGNATURE_LEN, page + 256))
            return b;
    }
    return std::nullopt;
}

std::span<const uint8_t> page_data(std::span<const uint8_t> raw, uint64_t index) {
    // Dividing the size counts whole pages only and avoids multiplying an unchecked index, which
    // could wrap. An image of 1000 bytes has one page, so index 1 gives an empty span.
    if (index >= raw.size() / PAGE_SIZE) return {};
    return raw.subspan(index * PAGE_SIZE, PAGE_DATA_SIZE);
}

std::span<const uint8_t> page_spare(std::span<const uint8_t> raw, uint64_t index) {
    if (index >= raw.size() / PAGE_SIZE) return {};
    return raw.subspan(index * PAGE_SIZE + PAGE_DATA_SIZE, PAGE_SPARE_SIZE);
}

}  // namespace ssfdc
