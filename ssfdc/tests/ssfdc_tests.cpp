/*
 * Checks the SmartMedia image code through its public functions, from the smallest piece up to
 * whole images. The ECC, the block address field and the CIS page are compared with fixed values
 * or a second calculation, and the format tests then use those same pieces to judge pages inside a
 * finished image. The CIS search also gets images built by hand, where one status byte can decide
 * the outcome. The tests share helpers but no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "ssfdc/ssfdc.h"

namespace {

using ssfdc::Ecc;
using ssfdc::FormatOptions;
using ssfdc::Geometry;
using ssfdc::PAGE_DATA_SIZE;
using ssfdc::PAGE_SIZE;

using Bytes = std::vector<uint8_t>;

// The ECC straight from its definition, bit by bit, without the table.
Ecc reference_ecc(const uint8_t* d) {
    // Line parities come in pairs, one for each bit k of the byte index: lp[2k] collects the bytes
    // where that bit is 0, lp[2k + 1] those where it is 1. Byte 5 (binary 101) feeds lp[1], lp[2]
    // and lp[5], then the even entries from lp[6] to lp[14].
    unsigned lp[16] = {};
    unsigned cp[6] = {};
    for (unsigned i = 0; i < 256; ++i) {
        for (unsigned b = 0; b < 8; ++b) {
            unsigned v = (d[i] >> b) & 1;
            for (unsigned k = 0; k < 8; ++k) lp[2 * k + ((i >> k) & 1)] ^= v;
            // The column parities split the bit position by its own three bits: bit 6 (binary 110)
            // feeds cp[0], cp[3] and cp[5].
            cp[0] ^= (b % 2 == 0) ? v : 0;
            cp[1] ^= (b % 2 == 1) ? v : 0;
            cp[2] ^= (b == 0 || b == 1 || b == 4 || b == 5) ? v : 0;
            cp[3] ^= (b == 2 || b == 3 || b == 6 || b == 7) ? v : 0;
            cp[4] ^= (b < 4) ? v : 0;
            cp[5] ^= (b >= 4) ? v : 0;
        }
    }
    // The line parities fill two bytes and the column parities bits 2 to 7 of the third, whose two
    // low bits are fixed at 1. Storing them inverted makes data without an odd parity give FF FF
    // FF, the same bytes an erased spare holds.
    unsigned b0 = 0, b1 = 0, b2 = 0;
    for (unsigned k = 0; k < 8; ++k) b0 |= lp[k] << k, b1 |= lp[8 + k] << k;
    for (unsigned k = 0; k < 6; ++k) b2 |= cp[k] << (k + 2);
    return Ecc{uint8_t(~b0), uint8_t(~b1), uint8_t(~b2 | 3u)};
}

Ecc ecc_of(const uint8_t* d) { return ssfdc::ecc256(std::span<const uint8_t, 256>(d, 256)); }

TEST(Geometry, ForLogicalSize) {
    struct Case {
        uint64_t size;
        std::optional<Geometry> expected;
    };
    // clang-format off
    const Case cases[] = {
        {32'768'000, Geometry{2, 1024, 1000, 32}},
        {65'536'000, Geometry{4, 1024, 1000, 32}},
        {32'768'512, std::nullopt},
        {0,          std::nullopt},
        {16'384'000, std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(Geometry::for_logical_size(c.size), c.expected) << c.size;
    }
    EXPECT_EQ(Geometry::for_logical_size(32'768'000)->raw_size(), 34'603'008u);
    EXPECT_EQ(Geometry::for_logical_size(65'536'000)->raw_size(), 69'206'016u);
}

TEST(Ecc, KnownVectors) {
    struct Case {
        const char* name;
        Bytes data;
        Ecc expected;
    };
    // Bit 0 of byte 0 sits in the even member of each pair. Before inversion the line bytes are 55
    // and the column byte 54; inverted they become AA and AB.
    Bytes one(256, 0);
    one[0] = 0x01;
    Bytes last(256, 0);
    last[255] = 0x80;
    // All ones give the same ECC as all zeros because each parity covers 1024 bits, an even
    // number.
    const Case cases[] = {
        {"all FF", Bytes(256, 0xFF), {0xFF, 0xFF, 0xFF}},
        {"all zero", Bytes(256, 0x00), {0xFF, 0xFF, 0xFF}},
        {"01 then zeros", one, {0xAA, 0xAA, 0xAB}},
        // Bit 7 of byte 255: every odd line parity and CP1, CP3, CP5.
        {"80 at the end", last, {0x55, 0x55, 0x57}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ecc_of(c.data.data()), c.expected) << c.name;
    }
}

TEST(Ecc, MatchesDefinitionOnRandomData) {
    std::mt19937 rng(7);
    Bytes d(256);
    for (int round = 0; round < 200; ++round) {
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(ecc_of(d.data()), reference_ecc(d.data())) << "round " << round;
    }
}

// A single flipped data bit changes exactly one parity of each of the eleven
// pairs, which is what lets a reader correct it.
TEST(Ecc, SingleBitErrorFlipsElevenParities) {
    std::mt19937 rng(11);
    Bytes d(256);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    const Ecc base = ecc_of(d.data());
    for (unsigned i = 0; i < 256; ++i) {
        for (unsigned b = 0; b < 8; ++b) {
            // The bit is flipped back before the assertions, so the buffer matches base again for
            // the next position.
            d[i] ^= static_cast<uint8_t>(1u << b);
            Ecc e = ecc_of(d.data());
            d[i] ^= static_cast<uint8_t>(1u << b);
            uint32_t diff =
                uint32_t(e[0] ^ base[0]) | uint32_t(e[1] ^ base[1]) << 8 | uint32_t(e[2] ^ base[2]) << 16;
            // A data bit lies in one half of each of the eight line pairs and three column pairs,
            // hence 11.
            ASSERT_EQ(std::popcount(diff), 11) << "byte " << i << " bit " << b;
            ASSERT_EQ(diff & 0x030000u, 0u);
        }
    }
}

TEST(BlockAddress, FieldValues) {
    struct Case {
        uint32_t a;
        uint16_t field;
    };
    // The field is 00010, ten address bits, then a parity bit that makes the count of ones even.
    // For 3, 0x1000 | 3 << 1 is 0x1006 with three ones, so the parity bit is set and gives 0x1007;
    // for 1, 0x1002 already has two.
    const Case cases[] = {{0, 0x1001}, {1, 0x1002}, {3, 0x1007}, {999, 0x17CF}, {1023, 0x17FF}};
    for (const Case& c : cases) EXPECT_EQ(ssfdc::block_address_field(c.a), c.field) << c.a;
    for (uint32_t a = 0; a < 1024; ++a) {
        uint16_t f = ssfdc::block_address_field(a);
        ASSERT_EQ(std::popcount(f) % 2, 0) << a;
        ASSERT_EQ(ssfdc::block_address_of(f), a);
        ASSERT_EQ(ssfdc::block_address_of(f ^ 1), std::nullopt) << "odd parity " << a;
    }
    // Both values have an even number of ones, so it is the marker bits that refuse them. 0xFFFF
    // is what an erased spare holds, and an unused block must not decode to an address.
    EXPECT_EQ(ssfdc::block_address_of(0x0000), std::nullopt);
    EXPECT_EQ(ssfdc::block_address_of(0xFFFF), std::nullopt);
}

TEST(CisPage, Layout) {
    auto p = ssfdc::cis_page();
    const uint8_t sig[10] = {0x01, 0x03, 0xD9, 0x01, 0xFF, 0x18, 0x02, 0xDF, 0x01, 0x20};
    EXPECT_EQ(std::memcmp(p.data(), sig, 10), 0);
    EXPECT_EQ(std::memcmp(p.data() + 256, sig, 10), 0);
    // The halves are identical, which is why both ECCs in the spare below agree.
    EXPECT_EQ(std::memcmp(p.data(), p.data() + 256, 256), 0);
    EXPECT_EQ(p[106], 0xFF);
    EXPECT_EQ(p[109], 0xFF);
    for (size_t i = 110; i < 256; ++i) ASSERT_EQ(p[i], 0) << i;
    // The address fields are 0, which block_address_of refuses, so the CIS block cannot be taken
    // for logical block 0, whose field is 0x1001.
    const uint8_t spare[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                               0x0C, 0xCC, 0xC3, 0x00, 0x00, 0x0C, 0xCC, 0xC3};
    EXPECT_EQ(std::memcmp(p.data() + 512, spare, 16), 0);
}

// Sector s of the logical image holds s in its first four bytes and a pattern
// after, so every page of the raw image tells where it came from.
Bytes numbered_image(const Geometry& g) {
    Bytes img(g.logical_size());
    for (size_t s = 0; s < img.size() / 512; ++s) {
        uint8_t* p = img.data() + s * 512;
        // The factor 7 shifts the pattern from one sector to the next. It repeats after 256
        // sectors, and the sector number written over its start tells those apart.
        for (size_t i = 0; i < 512; ++i) p[i] = static_cast<uint8_t>(s * 7 + i);
        std::memcpy(p, &s, 4);
    }
    return img;
}

bool erased(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

TEST(Format, PlacesBlocksForEveryOptionSet) {
    const Geometry g{3, 8, 6, 4};
    const Bytes logical = numbered_image(g);
    // The reserved count is the shift expected in zone 0. Asking for the CIS takes the first block
    // even when reserve_first_block is 0, and both flags together still take just one.
    struct Case {
        FormatOptions options;
        uint32_t reserved;
        bool cis;
    };
    // clang-format off
    const Case cases[] = {
        {{0, 0}, 0, false},
        {{1, 0}, 1, false},
        {{0, 1}, 1, true},
        {{1, 1}, 1, true},
        {{7, 0}, 1, false},   // any non-zero byte is on
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reserve " << int(c.options.reserve_first_block) << " cis "
                                        << int(c.options.write_cis));
        auto raw = ssfdc::format(logical, g, c.options);
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), g.raw_size());
        // Marks the physical blocks that must hold logical data; those left unmarked are checked
        // afterwards for the CIS or erased bytes.
        std::vector<bool> filled(g.zones * g.phys_blocks_per_zone, false);
        for (uint32_t z = 0; z < g.zones; ++z) {
            for (uint32_t lb = 0; lb < g.log_blocks_per_zone; ++lb) {
                // Zone 0 alone is shifted: with a reserved block its logical block 5 lands in
                // physical block 6, while logical block 0 of zone 1 stays at physical block 8.
                uint32_t pb = z * g.phys_blocks_per_zone + lb + (z == 0 ? c.reserved : 0);
                filled[pb] = true;
                for (uint32_t p = 0; p < g.pages_per_block; ++p) {
                    const uint8_t* page = raw->data() + ssfdc::page_offset(g, pb, p);
                    // The logical image has no gaps between zones: zone 1, block 2, page 3 is
                    // sector (1 * 6 + 2) * 4 + 3 = 35, though it lies in physical block 10.
                    size_t sector = (size_t(z) * g.log_blocks_per_zone + lb) * g.pages_per_block + p;
                    ASSERT_EQ(std::memcmp(page, logical.data() + sector * 512, 512), 0)
                        << "sector " << sector;
                    const uint8_t* sp = page + PAGE_DATA_SIZE;
                    ASSERT_TRUE(erased(sp, 6));
                    // The address counts within the zone, so the same field appears once in each
                    // zone and the block's position has to tell them apart.
                    uint16_t field = ssfdc::block_address_field(lb);
                    ASSERT_EQ(sp[6] << 8 | sp[7], field);
                    ASSERT_EQ(sp[11] << 8 | sp[12], field);
                    // The ECC of the upper 256 bytes comes first in the spare. The extra
                    // parentheses keep the macro from splitting the braces at their commas.
                    ASSERT_EQ((Ecc{sp[8], sp[9], sp[10]}), reference_ecc(page + 256));
                    ASSERT_EQ((Ecc{sp[13], sp[14], sp[15]}), reference_ecc(page));
                }
            }
        }
        const size_t block_bytes = size_t(g.pages_per_block) * PAGE_SIZE;
        for (size_t b = 0; b < filled.size(); ++b) {
            if (filled[b]) continue;
            const uint8_t* blk = raw->data() + b * block_bytes;
            if (b == 0 && c.cis) {
                auto cis = ssfdc::cis_page();
                EXPECT_EQ(std::memcmp(blk, cis.data(), PAGE_SIZE), 0);
                EXPECT_TRUE(erased(blk + PAGE_SIZE, block_bytes - PAGE_SIZE));
            } else {
                EXPECT_TRUE(erased(blk, block_bytes)) << "block " << b;
            }
        }
        EXPECT_EQ(ssfdc::find_cis(*raw, g), c.cis ? std::optional<uint32_t>(0) : std::nullopt);
    }
}

TEST(Format, EngineGeometryWithBothFlags) {
    const Geometry g = *Geometry::for_logical_size(32'768'000);
    Bytes logical(g.logical_size(), 0xFF);
    // Logical block 1000 (the first of zone 1) gets a mark.
    logical[1000u * 32 * 512] = 0x42;
    auto raw = ssfdc::format(logical, g, {1, 1});
    ASSERT_TRUE(raw);
    auto cis = ssfdc::cis_page();
    EXPECT_EQ(std::memcmp(raw->data(), cis.data(), PAGE_SIZE), 0);
    EXPECT_TRUE(erased(raw->data() + PAGE_SIZE, 31 * PAGE_SIZE));
    EXPECT_EQ(ssfdc::find_cis(*raw, g), 0u);
    // Logical block 0 in physical block 1: an all-FF page's spare.
    const uint8_t spare[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x01,
                               0xFF, 0xFF, 0xFF, 0x10, 0x01, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(raw->data() + ssfdc::page_offset(g, 1, 0) + 512, spare, 16), 0);
    // Zone 0 blocks 1001..1023 erased; zone 1 starts at raw block 1024 with logical block 0.
    EXPECT_TRUE(erased(raw->data() + ssfdc::page_offset(g, 1001, 0), 23 * 32 * PAGE_SIZE));
    // The mark must come out here, at the start of zone 1, and not in physical block 1001 straight
    // after the data of zone 0.
    const uint8_t* z1 = raw->data() + ssfdc::page_offset(g, 1024, 0);
    EXPECT_EQ(z1[0], 0x42);
    EXPECT_EQ(z1[518], 0x10);
    EXPECT_EQ(z1[519], 0x01);
    EXPECT_TRUE(erased(raw->data() + ssfdc::page_offset(g, 2024, 0), 24 * 32 * PAGE_SIZE));
}

// The invalid geometries come with a logical size that fits them, so a size error cannot hide the
// expected reason.
TEST(Format, Errors) {
    struct Case {
        Geometry g;
        FormatOptions options;
        size_t logical_size;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {{0, 8, 4, 2}, {1, 1}, 0, "invalid geometry: zones and pages_per_block must be non-zero"},
        {{1, 8, 4, 0}, {0, 0}, 0, "invalid geometry: zones and pages_per_block must be non-zero"},
        {{1, 8, 0, 2}, {0, 0}, 0, "invalid geometry: log_blocks_per_zone must be non-zero"},
        {{1, 2000, 1025, 1}, {0, 0}, 1025 * 512, "invalid geometry: log_blocks_per_zone exceeds the 10-bit block address field"},
        {{1, 1024, 1024, 1}, {1, 0}, 1024 * 512, "invalid geometry: logical blocks do not fit in the physical blocks of a zone"},
        {{1, 1024, 1024, 1}, {0, 1}, 1024 * 512, "invalid geometry: logical blocks do not fit in the physical blocks of a zone"},
        {{1, 8, 9, 1}, {0, 0}, 9 * 512, "invalid geometry: logical blocks do not fit in the physical blocks of a zone"},
        {{2, 1024, 1000, 32}, {1, 1}, 100, "logical image is 100 bytes, geometry requires 32768000"},
        {{1, 8, 4, 2}, {0, 0}, 4 * 2 * 512 + 1, "logical image is 4097 bytes, geometry requires 4096"},
        // Physical blocks far beyond what the logical image fills.
        {{1, 262'145, 1, 1}, {0, 0}, 512, "invalid geometry: raw image larger than the largest card (138412032 bytes)"},
        {{2, 0xD100004E, 2, 1}, {0, 1}, 2048, "invalid geometry: raw image larger than the largest card (138412032 bytes)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Bytes logical(c.logical_size, 0);
        auto r = ssfdc::format(logical, c.g, c.options);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.text);
        EXPECT_EQ(r.error().to_error().display(), c.text);
    }
    // A geometry whose sizes do not fit in 64 bits matches no image, not even an empty one.
    const Geometry huge{0x80000000u, 2, 2, 0x80000000u};
    // The true product is 2^72 bytes (2^31 zones * 2 blocks * 2^31 pages * 512), which would wrap
    // to 0 in 64 bits. Saturating at UINT64_MAX keeps it from matching the empty image below.
    EXPECT_EQ(huge.logical_size(), UINT64_MAX);
    auto overflow = ssfdc::format(Bytes{}, huge, {0, 0});
    ASSERT_FALSE(overflow);
    // This geometry also exceeds the raw size limit, so the error shows that the logical size is
    // compared first.
    EXPECT_EQ(overflow.error(), ssfdc::SsfdcError::wrong_logical_size(UINT64_MAX, 0));
    EXPECT_EQ(ssfdc::find_cis(Bytes{}, huge), std::nullopt);
    auto wrong = ssfdc::format(Bytes(100), Geometry{2, 1024, 1000, 32}, {1, 1});
    EXPECT_EQ(wrong.error(), ssfdc::SsfdcError::wrong_logical_size(32'768'000, 100));
    // The largest card's raw size itself is made.
    auto largest = ssfdc::format(Bytes(512, 0), Geometry{1, 262'144, 1, 1}, {1, 1});
    ASSERT_TRUE(largest);
    // 262'144 pages of 528 bytes are exactly MAX_RAW_SIZE, so the limit is inclusive; the table
    // above has one block more refused.
    EXPECT_EQ(largest->size(), ssfdc::MAX_RAW_SIZE);
    // The full 1024-block zone fits when nothing is reserved.
    auto full = ssfdc::format(Bytes(1024 * 512, 0), Geometry{1, 1024, 1024, 1}, {0, 0});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 1024u * PAGE_SIZE);
}

TEST(FindCis, Cases) {
    const Geometry g{2, 8, 6, 2};
    const size_t block_bytes = 2 * PAGE_SIZE;
    const auto cis = ssfdc::cis_page();
    struct Case {
        const char* name;
        uint32_t block;      // where the signature goes (99: nowhere)
        size_t data_offset;  // 0 or 256
        uint8_t data_status;
        std::optional<uint32_t> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"block 0 at byte 0",           0, 0,   0xFF, 0u},
        {"block 3 at byte 256",         3, 256, 0xFF, 3u},
        {"five one bits suffice",       2, 0,   0x1F, 2u},
        {"four one bits are passed",    2, 0,   0x0F, std::nullopt},
        {"zone 1 is not searched",      9, 0,   0xFF, std::nullopt},
        {"signature elsewhere ignored", 1, 100, 0xFF, std::nullopt},
        {"nothing",                    99, 0,   0xFF, std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        Bytes raw(g.raw_size(), 0xFF);
        if (c.block != 99) {
            uint8_t* page = raw.data() + c.block * block_bytes;
            std::memcpy(page + c.data_offset, cis.data(), 10);
            // The search accepts a page by the number of ones in this status byte, so a few
            // flipped bits do not hide the CIS: 0x1F has five and passes, 0x0F has four and does
            // not.
            page[512 + 4] = c.data_status;
        }
        EXPECT_EQ(ssfdc::find_cis(raw, g), c.expected) << c.name;
    }
    // A later block with a good signature is found when an earlier one is passed over.
    Bytes raw(g.raw_size(), 0xFF);
    std::memcpy(raw.data(), cis.data(), PAGE_SIZE);
    raw[512 + 4] = 0x0F;
    std::memcpy(raw.data() + 5 * block_bytes, cis.data(), PAGE_SIZE);
    raw[5 * block_bytes + 512 + 4] = 0xFF;
    EXPECT_EQ(ssfdc::find_cis(raw, g), 5u);
}

TEST(FindCis, RejectsBadGeometryOrSize) {
    const Geometry good{1, 4, 4, 1};
    Bytes raw(good.raw_size(), 0xFF);
    std::memcpy(raw.data(), ssfdc::cis_page().data(), PAGE_SIZE);
    // Shows that the image is found under the right geometry, so each nullopt below comes from the
    // changed geometry or size.
    ASSERT_EQ(ssfdc::find_cis(raw, good), 0u);
    struct Case {
        const char* name;
        Geometry g;
        size_t size;
    };
    const Case cases[] = {
        {"zero zones", {0, 4, 4, 1}, raw.size()},
        {"zero pages", {1, 4, 4, 0}, raw.size()},
        {"zero logical blocks", {1, 4, 0, 1}, raw.size()},
        {"too many logical blocks", {1, 2048, 1025, 1}, raw.size()},
        {"logical above physical", {1, 4, 5, 1}, raw.size()},
        {"short image", good, raw.size() - 1},
        {"long image", good, raw.size() + PAGE_SIZE},
    };
    for (const Case& c : cases) {
        Bytes r = raw;
        r.resize(c.size, 0xFF);
        EXPECT_EQ(ssfdc::find_cis(r, c.g), std::nullopt) << c.name;
    }
}

TEST(PageAccess, DataAndSpare) {
    const Geometry g{1, 4, 3, 2};
    auto raw = ssfdc::format(numbered_image(g), g, {1, 1});
    ASSERT_TRUE(raw);
    ASSERT_EQ(g.page_count(), 8u);
    auto d = ssfdc::page_data(*raw, 2);  // block 1 page 0: logical sector 0
    ASSERT_EQ(d.size(), 512u);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[4], 4);
    auto s = ssfdc::page_spare(*raw, 3);  // block 1 page 1
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s[6] << 8 | s[7], 0x1001);
    EXPECT_TRUE(ssfdc::page_data(*raw, 8).empty());
    EXPECT_TRUE(ssfdc::page_spare(*raw, 8).empty());
}

// Pages that do not lie whole within the image read as nothing.
TEST(PageAccess, PagesPastTheEnd) {
    struct Case {
        const char* name;
        size_t size;
        uint64_t index;
    };
    // A page is given out whole or not at all: when its spare is cut, even 512 data bytes that are
    // present read as empty. The index UINT64_MAX / PAGE_SIZE + 1 times 528 wraps to an offset
    // below 528, which a check of the wrapped offset alone would accept.
    const Case cases[] = {
        {"empty image", 0, 0},
        {"a page cut short", 2 * PAGE_SIZE - 1, 1},
        {"the spare cut short", PAGE_SIZE + PAGE_DATA_SIZE, 1},
        {"an index whose offset wraps", 4 * PAGE_SIZE, UINT64_MAX / PAGE_SIZE + 1},
        {"the largest index", 4 * PAGE_SIZE, UINT64_MAX},
    };
    for (const Case& c : cases) {
        const Bytes raw(c.size, 0xFF);
        EXPECT_TRUE(ssfdc::page_data(raw, c.index).empty()) << c.name;
        EXPECT_TRUE(ssfdc::page_spare(raw, c.index).empty()) << c.name;
    }
    // The whole page before a cut one still reads.
    const Bytes raw(2 * PAGE_SIZE - 1, 0xFF);
    EXPECT_EQ(ssfdc::page_data(raw, 0).size(), PAGE_DATA_SIZE);
    EXPECT_EQ(ssfdc::page_spare(raw, 0).size(), ssfdc::PAGE_SPARE_SIZE);
}

}  // namespace
