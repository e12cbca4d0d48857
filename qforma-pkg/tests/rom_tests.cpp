/*
 * Tests the ROM path in its three stages: reading the record table, building the flash image from
 * it, and finding the version text in the image. Cases that need consistent offsets and checksums
 * come from make_rom, while cases about the table's exact shape are put together from raw slots.
 * Errors are compared by their full text. Together the cases fix which stage notices what: parsing
 * rejects bad tags and data beyond the file, and building rejects bad addresses, sizes and
 * checksums.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pkg_gen.h"
#include "qforma-pkg/package.h"

namespace {

using namespace pkg_gen;
using qforma_pkg::FLASH_BASE;
using qforma_pkg::PkgError;
using qforma_pkg::SyrbRecord;

const char* const ROM_TRUNCATED = "Q-Forma.rom or Q-FormaNQ.rom: truncated";
const char* const ROM_BAD_MAGIC = "Q-Forma.rom or Q-FormaNQ.rom: bad magic";
const char* const BELOW_BASE =
    "Q-Forma.rom or Q-FormaNQ.rom: corrupt structure: load address below flash base";

// The step of 13 is odd, so values repeat only after 256 bytes and a shifted or swapped copy shows
// up. pattern(4, 9) gives 9, 22, 35, 48.
Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// One raw 16-byte slot.
Bytes slot(uint32_t addr, uint32_t len, uint16_t sum, uint16_t flags, uint32_t off) {
    // The parameters follow the order in the file, with the offset last. SyrbRecord puts the
    // offset before the checksum and flags, so the two lists can't be swapped for each other.
    Bytes s;
    for (uint32_t v : {addr, len}) {
        for (int k = 24; k >= 0; k -= 8) s.push_back(uint8_t(v >> k));
    }
    for (uint16_t v : {sum, flags}) {
        s.push_back(uint8_t(v >> 8));
        s.push_back(uint8_t(v));
    }
    for (int k = 24; k >= 0; k -= 8) s.push_back(uint8_t(off >> k));
    return s;
}

// Slots begin at byte 16 and no end slot is added. The 0x77 filler is non-zero, so it can't be
// taken for one. total only lengthens the file; it never cuts slots off.
Bytes rom_from_slots(std::string_view tag, const std::vector<Bytes>& slots, std::size_t total) {
    Bytes out(tag.begin(), tag.end());
    out.resize(16, 0);
    for (const Bytes& s : slots) out.insert(out.end(), s.begin(), s.end());
    if (out.size() < total) out.resize(total, 0x77);
    return out;
}

TEST(ParseSyrb, RecordFieldsAndTableEnd) {
    const Bytes a = pattern(8, 1), b = pattern(4, 9);
    // The flagged record in the middle has an offset far outside the file. It must be returned
    // unchanged, without a bounds check and without ending the table.
    const Bytes rom = make_rom(
        ROM_TAG_BASE, {data_record(FLASH_BASE + 0x100, a),
                       flagged_record(FLASH_BASE + 0x400, 0x20, 0xFFFFFF00, 3), data_record(FLASH_BASE, b)});
    auto recs = qforma_pkg::parse_syrb(rom);
    // The streamed error() call is evaluated only when the assertion fails, which is when there is
    // an error to show.
    ASSERT_TRUE(recs) << recs.error().display();
    ASSERT_EQ(recs->size(), 3u);
    // Three records and the end slot make four slots, so the data starts at 80. The flagged record
    // adds none, which puts the second block right behind the first 8 bytes, at 88.
    const std::size_t data0 = 16 + 16 * 4;
    EXPECT_EQ((*recs)[0], (SyrbRecord{FLASH_BASE + 0x100, 8, uint32_t(data0), sum16(a), 0}));
    EXPECT_EQ((*recs)[1], (SyrbRecord{FLASH_BASE + 0x400, 0x20, 0xFFFFFF00, 0, 3}));
    EXPECT_EQ((*recs)[2], (SyrbRecord{FLASH_BASE, 4, uint32_t(data0 + 8), sum16(b), 0}));
}

// Where the table stops: an all-zero slot, the end of the file, or the first
// data offset seen so far.
TEST(ParseSyrb, TableEndRules) {
    // In the 60-byte file two slots fill bytes 16 to 47, and the 12 bytes left can't hold a third.
    // The 47-byte file has room for one slot and 15 spare bytes. A record whose data starts at 32
    // ends the table right after itself, since the second slot would begin there.
    struct Case {
        const char* name;
        Bytes rom;
        std::size_t records;
    };
    // The checksum of 0 does not match the data, yet parsing succeeds: parse_syrb leaves checksums
    // to build_flash.
    const Bytes good = slot(FLASH_BASE, 4, 0, 0, 48);  // data at 48: a table of two slots at most
    // clang-format off
    const Case cases[] = {
        {"fewer than 32 bytes", rom_from_slots(ROM_TAG_BASE, {}, 31), 0},
        {"first slot all zero", rom_from_slots(ROM_TAG_BASE, {Bytes(16, 0), good}, 80), 0},
        {"own offset ends the table", rom_from_slots(ROM_TAG_BASE, {slot(FLASH_BASE, 4, 0, 0, 32), good}, 80), 1},
        {"offset 48 allows a second slot", rom_from_slots(ROM_TAG_BASE, {good, good, good}, 80), 2},
        {"flagged offsets set no limit", rom_from_slots(ROM_TAG_BASE, {slot(FLASH_BASE, 4, 0, 1, 0), slot(FLASH_BASE, 4, 0, 1, 0), good}, 80), 3},
        {"end of file ends the table", rom_from_slots(ROM_TAG_BASE, {slot(FLASH_BASE, 0, 0, 1, 0), slot(FLASH_BASE, 0, 0, 1, 0)}, 60), 2},
        {"a partial slot is not read", rom_from_slots(TAG_NQ, {slot(FLASH_BASE, 0, 0, 1, 0)}, 47), 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto recs = qforma_pkg::parse_syrb(c.rom);
        ASSERT_TRUE(recs) << c.name << ": " << recs.error().display();
        EXPECT_EQ(recs->size(), c.records) << c.name;
    }
}

TEST(ParseSyrb, Errors) {
    // In the row for data beyond the file, 48 + 40 = 88 is one byte more than the 87 present. In
    // the overflow row the end is 0x1FFFFFFEF, which doesn't fit in 32 bits and must still be
    // reported as truncated.
    struct Case {
        const char* name;
        Bytes rom;
        const char* text;
    };
    // The tag is right, but the file is one byte short of the 16-byte header.
    Bytes tag_only(ROM_TAG_BASE.begin(), ROM_TAG_BASE.end());
    tag_only.resize(15, 0);
    // clang-format off
    const Case cases[] = {
        {"empty", Bytes{}, ROM_BAD_MAGIC},
        {"15 bytes", tag_only, ROM_BAD_MAGIC},
        {"disk tag", rom_from_slots(DISK_TAG_BASE, {}, 64), ROM_BAD_MAGIC},
        {"lower-case tag", rom_from_slots("syrb1   ", {}, 64), ROM_BAD_MAGIC},
        {"data beyond the file", rom_from_slots(ROM_TAG_BASE, {slot(FLASH_BASE, 40, 0, 0, 48)}, 87), ROM_TRUNCATED},
        {"offset plus length overflows", rom_from_slots(ROM_TAG_BASE, {slot(FLASH_BASE, 0xFFFFFFFF, 0, 0, 0xFFFFFFF0)}, 64), ROM_TRUNCATED},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto recs = qforma_pkg::parse_syrb(c.rom);
        ASSERT_FALSE(recs) << c.name;
        EXPECT_EQ(recs.error().display(), c.text) << c.name;
    }
    // Data that ends exactly at the end of the file is whole.
    EXPECT_TRUE(qforma_pkg::parse_syrb(rom_from_slots(ROM_TAG_BASE, {slot(FLASH_BASE, 40, 0, 0, 48)}, 88)));
}

TEST(BuildFlash, CopiesDataAndLeavesFlaggedRegionsErased) {
    // The first block covers 0x10 to 0x1F and the second starts at 0x18, so the second replaces
    // the last 8 bytes of the first. The third goes to offset 0, which shows that records need not
    // be sorted by address.
    const Bytes a = pattern(16, 3), b = pattern(8, 200), c = pattern(4, 50);
    const Bytes rom = make_rom(TAG_NQ, {
                                           data_record(FLASH_BASE + 0x10, a),
                                           // Flagged, pointing beyond the file: still counts for the size.
                                           flagged_record(FLASH_BASE + 0x100, 0x40, 0xFFFFFFF0),
                                           data_record(FLASH_BASE + 0x18, b),  // overlaps the first
                                           data_record(FLASH_BASE, c),
                                       });
    auto flash = qforma_pkg::build_flash(rom);
    ASSERT_TRUE(flash) << flash.error().display();
    // The flagged record sets the size: 0x100 + 0x40 = 0x140.
    ASSERT_EQ(flash->size(), 0x140u);  // never rounded here
    // The copies follow the order of the table, because the later record wins where two overlap.
    Bytes expected(0x140, 0xFF);
    std::memcpy(expected.data() + 0x10, a.data(), a.size());
    std::memcpy(expected.data() + 0x18, b.data(), b.size());
    std::memcpy(expected.data(), c.data(), c.size());
    EXPECT_EQ(*flash, expected);
}

// All addresses are checked before any checksum: with a bad checksum in record 0 and a low address
// in record 1, the address is reported. Flagged records get the same address check and also count
// in the record number, so the third record is "record 2".
TEST(BuildFlash, Errors) {
    struct Case {
        const char* name;
        std::vector<Record> records;
        const char* text;
    };
    // The true sum is 1 + 1 = 2, which gives the "got 0x0002" in the expected text.
    Record bad_sum = data_record(FLASH_BASE + 0x20, Bytes{0x01, 0x01});
    bad_sum.checksum = 0x01AB;
    Record flagged_low = flagged_record(FLASH_BASE - 0x1000, 0x10, 0);
    // Address plus length exceeds 32 bits here, and the result must still be the size error.
    Record huge = flagged_record(0xFFFFFFFF, 0xFFFFFFFF, 0);
    // This byte sits at offset 64 MiB, so the image would be one byte too large.
    Record past_window = flagged_record(FLASH_BASE + 0x04000000, 1, 0);
    // clang-format off
    const Case cases[] = {
        {"checksum of the third record",
         {data_record(FLASH_BASE, pattern(4, 1)), flagged_record(FLASH_BASE + 8, 8, 0), bad_sum},
         "record 2: checksum mismatch (expected 0x01ab, got 0x0002)"},
        {"below base after a good record",
         {data_record(FLASH_BASE, pattern(4, 1)), data_record(0x9FFFFFFF, pattern(1, 1))}, BELOW_BASE},
        {"address check before checksums", {bad_sum, data_record(0x9FFFFFFF, pattern(1, 1))}, BELOW_BASE},
        {"flagged record below base", {data_record(FLASH_BASE, pattern(4, 1)), flagged_low}, BELOW_BASE},
        {"image past the flash window", {data_record(FLASH_BASE, pattern(4, 1)), past_window},
         "Q-Forma.rom or Q-FormaNQ.rom: corrupt structure: flash image larger than 64 MiB"},
        {"largest describable image", {huge},
         "Q-Forma.rom or Q-FormaNQ.rom: corrupt structure: flash image larger than 64 MiB"},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto flash = qforma_pkg::build_flash(make_rom(ROM_TAG_BASE, c.records));
        ASSERT_FALSE(flash) << c.name;
        EXPECT_EQ(flash.error().display(), c.text) << c.name;
    }
    // A whole 64 MiB window is accepted.
    Record full = flagged_record(FLASH_BASE + 0x03FFFFFF, 1, 0);
    // The last byte is at offset 0x03FFFFFF, so the image ends at exactly 0x04000000 bytes, the
    // largest size allowed.
    auto flash = qforma_pkg::build_flash(make_rom(ROM_TAG_BASE, {full}));
    ASSERT_TRUE(flash);
    EXPECT_EQ(flash->size(), 64u << 20);
}

TEST(BuildFlash, ChecksumWrapsAt16Bits) {
    Bytes d(300, 0xFF);  // 300 * 255 = 76,500 = 0x12AD4
    Record r = data_record(FLASH_BASE, d);
    // These are the low 16 bits of 0x12AD4; the carry above them is dropped.
    r.checksum = 0x2AD4;
    EXPECT_TRUE(qforma_pkg::build_flash(make_rom(ROM_TAG_BASE, {r})));
    // One more than the true sum must fail, and the error has to carry the record number and both
    // values as fields, not just in its text.
    r.checksum = 0x2AD5;
    auto bad = qforma_pkg::build_flash(make_rom(ROM_TAG_BASE, {r}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "record 0: checksum mismatch (expected 0x2ad5, got 0x2ad4)");
    EXPECT_EQ(bad.error().kind, PkgError::Kind::Checksum);
    EXPECT_EQ(bad.error().index, 0u);
    EXPECT_EQ(bad.error().expected, 0x2AD5u);
    EXPECT_EQ(bad.error().actual, 0x2AD4u);
}

TEST(ReadVersion, Bounds) {
    // The version's four bytes start at 0x3000E = 196,622, so the image needs 196,622 + 4 =
    // 196,626 bytes.
    constexpr std::size_t MIN = 196'626;
    // Version characters from space (0x20) to tilde (0x7E) are accepted, and the neighbours 0x1F
    // and 0x7F are refused. The literal with 0x7F is split in two because a hex escape would
    // otherwise swallow the following 0.
    struct Case {
        const char* name;
        std::size_t size;
        std::string tag;
        std::string version;
        std::optional<std::string> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"exact size",          MIN,     "SYRB1   ", "2.00", "2.00"},
        {"NQ tag",              MIN + 5, "KQ207   ", "2.02", "2.02"},
        {"space and tilde",     MIN,     "SYRB1   ", " ~A~", " ~A~"},
        {"one byte short",      MIN - 1, "SYRB1   ", "2.00", std::nullopt},
        {"byte 0x7F",           MIN,     "SYRB1   ", "2.\x7F" "0", std::nullopt},
        {"byte 0x1F",           MIN,     "SYRB1   ", "\x1F" ".00", std::nullopt},
        {"disk tag",            MIN,     "SYSA1   ", "2.00", std::nullopt},
        {"no tag",              MIN,     "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "2.00", std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        Bytes flash(c.size, 0xFF);
        std::memcpy(flash.data() + 0x30004, c.tag.data(), 8);
        // In the row that is one byte short, only three bytes remain behind 0x3000E, so the copy
        // is limited to stay inside the buffer.
        std::memcpy(flash.data() + 0x3000E, c.version.data(), std::min<std::size_t>(4, c.size - 0x3000E));
        EXPECT_EQ(qforma_pkg::read_version(flash), c.expected) << c.name;
    }
}

}  // namespace
