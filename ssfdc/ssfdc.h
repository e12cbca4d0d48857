#pragma once
// The raw SmartMedia NAND image of the internal disk: pages of 512 data bytes
// and 16 spare bytes, each spare carrying the logical block address, the status
// bytes and two 3-byte ECCs; the card information structure (CIS) in the first
// block of zone 0; every block without data left erased (0xFF).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kwo/error.h"

namespace ssfdc {

inline constexpr std::size_t PAGE_SIZE = 528;
inline constexpr std::size_t PAGE_DATA_SIZE = 512;
inline constexpr std::size_t PAGE_SPARE_SIZE = 16;

// The largest raw image format makes, that of a 128 MB card (8 zones of 1024
// blocks of 32 pages): a geometry may describe far more physical blocks than
// the logical image it is given fills.
inline constexpr uint64_t MAX_RAW_SIZE = 8ull * 1024 * 32 * PAGE_SIZE;

// Spare-area offsets of a page.
inline constexpr std::size_t SPARE_DATA_STATUS = 4;
inline constexpr std::size_t SPARE_BLOCK_STATUS = 5;
inline constexpr std::size_t SPARE_ADDR1 = 6;
inline constexpr std::size_t SPARE_ECC_HIGH = 8;  // ECC of data bytes 256..511
inline constexpr std::size_t SPARE_ADDR2 = 11;
inline constexpr std::size_t SPARE_ECC_LOW = 13;  // ECC of data bytes 0..255

struct Geometry {
    uint32_t zones = 0;
    uint32_t phys_blocks_per_zone = 0;
    uint32_t log_blocks_per_zone = 0;
    uint32_t pages_per_block = 0;

    // The first known geometry whose logical size equals `size`.
    static std::optional<Geometry> for_logical_size(uint64_t size);

    uint64_t logical_size() const;
    uint64_t raw_size() const;
    // Pages of the whole raw image.
    uint64_t page_count() const;

    bool operator==(const Geometry&) const = default;
};

// Two flags, 0 off and any other value on.
struct FormatOptions {
    uint8_t reserve_first_block = 0;
    uint8_t write_cis = 0;
};

struct SsfdcError {
    enum class Kind : uint8_t { WrongLogicalSize, InvalidGeometry };
    Kind kind = Kind::InvalidGeometry;
    uint64_t expected = 0;    // WrongLogicalSize
    uint64_t actual = 0;      // WrongLogicalSize
    const char* reason = "";  // InvalidGeometry

    static SsfdcError wrong_logical_size(uint64_t expected, uint64_t actual);
    static SsfdcError invalid_geometry(const char* reason);

    std::string display() const;
    kwo::Error to_error() const { return kwo::Error(display()); }
    bool operator==(const SsfdcError& o) const;
};

using Ecc = std::array<uint8_t, 3>;

// SmartMedia 22-bit Hamming ECC of 256 bytes.
Ecc ecc256(std::span<const uint8_t, 256> data);

// The 16-bit block address field of logical block `a` (0..1023) with even parity.
uint16_t block_address_field(uint32_t a);
// The logical block number of a block address field, or nothing when the field
// is not a valid one (wrong marker bits or odd parity).
std::optional<uint32_t> block_address_of(uint16_t field);

// The 528-byte CIS page (data, then spare).
std::array<uint8_t, PAGE_SIZE> cis_page();

// The raw image of a logical image (a flat sequence of 512-byte sectors).
std::expected<std::vector<uint8_t>, SsfdcError> format(std::span<const uint8_t> logical,
                                                       const Geometry& geometry, FormatOptions options);

// The physical block of zone 0 that holds the CIS, or nothing.
std::optional<uint32_t> find_cis(std::span<const uint8_t> raw, const Geometry& geometry);

// Byte offset of page `page` of physical block `block` (counted over all zones).
inline uint64_t page_offset(const Geometry& g, uint64_t block, uint64_t page) {
    return (block * g.pages_per_block + page) * PAGE_SIZE;
}

// Data bytes (512) and spare bytes (16) of raw page `index` (counted from the
// start of the image); empty spans when the page does not lie within `raw`.
std::span<const uint8_t> page_data(std::span<const uint8_t> raw, uint64_t index);
std::span<const uint8_t> page_spare(std::span<const uint8_t> raw, uint64_t index);

}  // namespace ssfdc
