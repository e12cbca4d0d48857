// The SmartMedia image: the CIS search and the page reads over a fuzzed raw
// image and geometry, and a formatted image read back page by page. Input:
//   byte 0     bit 0 reserve_first_block, bit 1 write_cis, bit 2 a wide
//              geometry, bit 3 the image padded with erased bytes to the
//              geometry's raw size (when that is at most 1 MiB)
//   geometry   narrow: zones (u8 % 5), physical and logical blocks per zone
//              (u16 LE % 1100 each), pages per block (u8 % 65); wide: the
//              four fields as u32 LE
//   8 bytes    a page index to read (u64 LE)
//   the rest   the raw image, and the bytes a logical image is made of
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ssfdc/ssfdc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ssfdc::Geometry;
using ssfdc::PAGE_DATA_SIZE;
using ssfdc::PAGE_SIZE;
using ssfdc::SsfdcError;

[[noreturn]] void failed(const char* what, int line) {
    std::fprintf(stderr, "image_fuzz.cpp:%d: check failed: %s\n", line, what);
    std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? void(0) : failed(#cond, __LINE__))

constexpr uint64_t PAD_LIMIT = 1u << 20;
constexpr uint64_t FORMAT_LOGICAL_LIMIT = 128u << 10;
constexpr uint64_t READ_BACK_LIMIT = 1u << 20;
constexpr uint8_t SIGNATURE[10] = {0x01, 0x03, 0xD9, 0x01, 0xFF, 0x18, 0x02, 0xDF, 0x01, 0x20};

class Reader {
  public:
    Reader(const uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    uint64_t le(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t{p_ == end_ ? uint8_t(0) : *p_++} << (8 * i);
        return v;
    }
    Bytes rest() { return Bytes(p_, end_); }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
};

bool holds_cis(const uint8_t* page) {
    return std::popcount(page[PAGE_DATA_SIZE + ssfdc::SPARE_DATA_STATUS]) >= 5 &&
           (std::memcmp(page, SIGNATURE, 10) == 0 || std::memcmp(page + 256, SIGNATURE, 10) == 0);
}

// find_cis gives the first zone-0 block whose page 0 holds the CIS, and
// nothing for a geometry it cannot read or an image of another size.
void check_find_cis(const Bytes& raw, const Geometry& g) {
    const auto found = ssfdc::find_cis(raw, g);
    const bool readable = g.zones && g.pages_per_block && g.log_blocks_per_zone >= 1 &&
                          g.log_blocks_per_zone <= 1024 && g.log_blocks_per_zone <= g.phys_blocks_per_zone &&
                          raw.size() == g.raw_size();
    if (!readable) {
        FUZZ_CHECK(!found);
        return;
    }
    const uint32_t end = found.value_or(g.phys_blocks_per_zone);
    FUZZ_CHECK(end <= g.phys_blocks_per_zone);
    for (uint32_t b = 0; b < end; ++b) FUZZ_CHECK(!holds_cis(raw.data() + ssfdc::page_offset(g, b, 0)));
    if (found) FUZZ_CHECK(holds_cis(raw.data() + ssfdc::page_offset(g, *found, 0)));
}

// Every whole page reads as its 512 + 16 bytes; pages at or past the end of
// the image read as nothing; an address field reads back only as a valid one.
void check_pages(const Bytes& raw, uint64_t probe) {
    const uint64_t pages = raw.size() / PAGE_SIZE;
    for (uint64_t i = 0; i < pages; ++i) {
        const auto data = ssfdc::page_data(raw, i);
        const auto spare = ssfdc::page_spare(raw, i);
        FUZZ_CHECK(data.data() == raw.data() + i * PAGE_SIZE && data.size() == PAGE_DATA_SIZE);
        FUZZ_CHECK(spare.data() == data.data() + PAGE_DATA_SIZE && spare.size() == ssfdc::PAGE_SPARE_SIZE);
        for (std::size_t at : {ssfdc::SPARE_ADDR1, ssfdc::SPARE_ADDR2}) {
            const uint16_t field = uint16_t(spare[at] << 8 | spare[at + 1]);
            if (const auto a = ssfdc::block_address_of(field)) {
                FUZZ_CHECK(*a < 1024 && ssfdc::block_address_field(*a) == field);
            } else {
                FUZZ_CHECK((field & 0xF800) != 0x1000 || std::popcount(field) % 2 == 1);
            }
        }
    }
    for (uint64_t i : {pages, std::max(probe, pages)}) {
        FUZZ_CHECK(ssfdc::page_data(raw, i).empty() && ssfdc::page_spare(raw, i).empty());
    }
}

// The refusal format must give for this geometry, or nothing when it is valid.
std::optional<SsfdcError> geometry_refusal(const Geometry& g, bool reserve) {
    if (!g.zones || !g.pages_per_block)
        return SsfdcError::invalid_geometry("zones and pages_per_block must be non-zero");
    if (!g.log_blocks_per_zone) return SsfdcError::invalid_geometry("log_blocks_per_zone must be non-zero");
    if (g.log_blocks_per_zone > 1024)
        return SsfdcError::invalid_geometry("log_blocks_per_zone exceeds the 10-bit block address field");
    if (uint64_t{g.log_blocks_per_zone} + reserve > g.phys_blocks_per_zone)
        return SsfdcError::invalid_geometry("logical blocks do not fit in the physical blocks of a zone");
    return std::nullopt;
}

// A formatted image read back: each logical page in its physical block with
// the spare that names it, the CIS page where asked for, the rest erased.
void check_formatted(const Bytes& raw, const Bytes& logical, const Geometry& g, ssfdc::FormatOptions o) {
    const uint32_t reserved = (o.reserve_first_block || o.write_cis) ? 1 : 0;
    const uint64_t blocks = uint64_t{g.zones} * g.phys_blocks_per_zone;
    std::vector<bool> used(blocks, false);
    for (uint64_t z = 0; z < g.zones; ++z) {
        for (uint32_t c = 0; c < g.log_blocks_per_zone; ++c) {
            const uint64_t block = z * g.phys_blocks_per_zone + c + (z == 0 ? reserved : 0);
            used[block] = true;
            const uint16_t field = ssfdc::block_address_field(c);
            for (uint32_t p = 0; p < g.pages_per_block; ++p) {
                const uint64_t index = block * g.pages_per_block + p;
                const auto data = ssfdc::page_data(raw, index);
                const auto spare = ssfdc::page_spare(raw, index);
                const uint64_t sector = (z * g.log_blocks_per_zone + c) * g.pages_per_block + p;
                FUZZ_CHECK(
                    std::memcmp(data.data(), logical.data() + sector * PAGE_DATA_SIZE, PAGE_DATA_SIZE) == 0);
                FUZZ_CHECK(
                    std::all_of(spare.begin(), spare.begin() + 6, [](uint8_t b) { return b == 0xFF; }));
                for (std::size_t at : {ssfdc::SPARE_ADDR1, ssfdc::SPARE_ADDR2}) {
                    const uint16_t f = uint16_t(spare[at] << 8 | spare[at + 1]);
                    FUZZ_CHECK(f == field && ssfdc::block_address_of(f) == c);
                }
                const auto high = ssfdc::ecc256(data.subspan<256, 256>());
                const auto low = ssfdc::ecc256(data.first<256>());
                FUZZ_CHECK(std::equal(high.begin(), high.end(), spare.begin() + ssfdc::SPARE_ECC_HIGH));
                FUZZ_CHECK(std::equal(low.begin(), low.end(), spare.begin() + ssfdc::SPARE_ECC_LOW));
            }
        }
    }
    const uint64_t block_bytes = uint64_t{g.pages_per_block} * PAGE_SIZE;
    for (uint64_t b = 0; b < blocks; ++b) {
        if (used[b]) continue;
        const uint8_t* at = raw.data() + b * block_bytes;
        uint64_t from = 0;
        if (b == 0 && o.write_cis) {
            const auto cis = ssfdc::cis_page();
            FUZZ_CHECK(std::memcmp(at, cis.data(), PAGE_SIZE) == 0);
            from = PAGE_SIZE;
        }
        FUZZ_CHECK(std::all_of(at + from, at + block_bytes, [](uint8_t v) { return v == 0xFF; }));
    }
    if (o.write_cis) FUZZ_CHECK(ssfdc::find_cis(raw, g) == 0u);
}

void check_format(const Bytes& rest, const Geometry& g, ssfdc::FormatOptions o) {
    auto refusal = geometry_refusal(g, o.reserve_first_block || o.write_cis);
    const uint64_t size = g.logical_size();
    if (rest.size() != size) {
        const auto r = ssfdc::format(rest, g, o);
        FUZZ_CHECK(!r && r.error() == refusal.value_or(SsfdcError::wrong_logical_size(size, rest.size())));
    }
    if (size > FORMAT_LOGICAL_LIMIT) return;
    // Checked once the logical image fits the geometry.
    if (!refusal && g.raw_size() > ssfdc::MAX_RAW_SIZE)
        refusal = SsfdcError::invalid_geometry("raw image larger than the largest card (138412032 bytes)");
    // A valid image too large to read back is not made at all: up to the
    // largest card's size it would only cost time and memory.
    if (!refusal && g.raw_size() > READ_BACK_LIMIT) return;
    Bytes logical(size);
    for (uint64_t i = 0; i < size; ++i) logical[i] = rest.empty() ? uint8_t(i) : rest[i % rest.size()];
    const auto raw = ssfdc::format(logical, g, o);
    if (refusal) {
        FUZZ_CHECK(!raw && raw.error() == *refusal);
        return;
    }
    FUZZ_CHECK(raw && raw->size() == g.raw_size());
    check_formatted(*raw, logical, g, o);
    check_find_cis(*raw, g);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const uint8_t flags = uint8_t(in.le(1));
    const ssfdc::FormatOptions options{uint8_t(flags & 1), uint8_t(flags & 2)};
    Geometry g;
    if (flags & 4) {
        g = {uint32_t(in.le(4)), uint32_t(in.le(4)), uint32_t(in.le(4)), uint32_t(in.le(4))};
    } else {
        g.zones = uint32_t(in.le(1) % 5);
        g.phys_blocks_per_zone = uint32_t(in.le(2) % 1100);
        g.log_blocks_per_zone = uint32_t(in.le(2) % 1100);
        g.pages_per_block = uint32_t(in.le(1) % 65);
    }
    const uint64_t probe = in.le(8);
    const Bytes rest = in.rest();

    Bytes raw = rest;
    if ((flags & 8) && g.raw_size() <= PAD_LIMIT && raw.size() < g.raw_size()) raw.resize(g.raw_size(), 0xFF);
    check_find_cis(raw, g);
    check_pages(raw, probe);
    check_format(rest, g, options);
    return 0;
}
