/*
 * Checks the error texts, the digest helper, the build lookup and the assembly of a whole package
 * from ROM and disk bytes. The assembly tests make both inputs with the pkg_gen builders, pass
 * them to from_parts, and compare the resulting model, version, flash and disk contents with what
 * went in. Failures are compared by their full display text, so a change of wording breaks these
 * tests as surely as a change of behaviour. Rows that carry two faults at once fix the order in
 * which from_parts performs its checks.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pkg_gen.h"
#include "qforma-pkg/package.h"

namespace {

using namespace pkg_gen;
using qforma_pkg::FLASH_BASE;
using qforma_pkg::KnownBuild;
using qforma_pkg::Member;
using qforma_pkg::Model;
using qforma_pkg::PkgError;

// Each row is checked three ways: the error's own text, the text after to_error(), which must be
// identical, and source(). Only the I/O and zip rows have a source, which is the message without
// its prefix; the inflate row also embeds a message but reports none.
TEST(PkgError, DisplayTexts) {
    struct Case {
        PkgError error;
        const char* text;
        std::optional<std::string> source;
    };
    // clang-format off
    const Case cases[] = {
        {PkgError::io("No such file or directory"), "I/O error: No such file or directory", "No such file or directory"},
        {PkgError::zip("invalid Zip archive: not a zip archive"), "zip error: invalid Zip archive: not a zip archive", "invalid Zip archive: not a zip archive"},
        {PkgError::bad_magic(Member::Rom), "Q-Forma.rom or Q-FormaNQ.rom: bad magic", std::nullopt},
        {PkgError::bad_magic(Member::Disk), "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: bad magic", std::nullopt},
        {PkgError::truncated(Member::Rom), "Q-Forma.rom or Q-FormaNQ.rom: truncated", std::nullopt},
        {PkgError::truncated(Member::Disk), "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: truncated", std::nullopt},
        {PkgError::checksum(2, 0x01AB, 0x0002), "record 2: checksum mismatch (expected 0x01ab, got 0x0002)", std::nullopt},
        {PkgError::checksum(40000, 0xFFFF, 0), "record 40000: checksum mismatch (expected 0xffff, got 0x0000)", std::nullopt},
        {PkgError::missing_member(Member::Rom), "missing member Q-Forma.rom or Q-FormaNQ.rom", std::nullopt},
        {PkgError::missing_member(Member::Disk), "missing member Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin", std::nullopt},
        {PkgError::ambiguous_package(), "package contains files for both Q-Forma and Q-Forma NQ", std::nullopt},
        {PkgError::model_mismatch(Model::QForma, Model::QFormaNq), "ROM is QForma but disk image is QFormaNq", std::nullopt},
        {PkgError::model_mismatch(Model::QFormaNq, Model::QForma), "ROM is QFormaNq but disk image is QForma", std::nullopt},
        {PkgError::size_mismatch(1000, 1001), "size mismatch: expected 1000 bytes, got 1001", std::nullopt},
        {PkgError::size_mismatch(4294967295u, 0), "size mismatch: expected 4294967295 bytes, got 0", std::nullopt},
        {PkgError::corrupt(Member::Rom, "load address below flash base"), "Q-Forma.rom or Q-FormaNQ.rom: corrupt structure: load address below flash base", std::nullopt},
        {PkgError::corrupt(Member::Disk, "x"), "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: corrupt structure: x", std::nullopt},
        {PkgError::inflate("corrupt deflate stream"), "zlib decompression failed: corrupt deflate stream", std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(c.error.to_error().display(), c.text);
        EXPECT_EQ(c.error.source(), c.source) << c.text;
    }
}

TEST(Sha256Hex, Vectors) {
    // Going through std::string gives a length of 3, so the literal's terminating NUL stays out of
    // the digest.
    const std::string abc = "abc";
    EXPECT_EQ(qforma_pkg::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(qforma_pkg::sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(MatchBuild, FirstMatchingRow) {
    // These are as long as a SHA-256 digest in hex. They must outlive the table, because its rows
    // hold c_str() pointers into them.
    const std::string r1(64, 'a'), d1(64, 'b'), r2(64, 'c');
    // The first two rows have the same digests and model, so getting "first" proves that the
    // earlier row wins. All three share one disk digest, so the disk alone can't identify a build.
    const KnownBuild table[] = {
        {"first", r1.c_str(), d1.c_str(), Model::QForma},
        {"second", r1.c_str(), d1.c_str(), Model::QForma},
        {"nq", r2.c_str(), d1.c_str(), Model::QFormaNq},
    };
    struct Case {
        Model model;
        std::string rom, disk;
        const char* label;
    };
    // A match needs model, ROM digest and disk digest to agree within one row. For example, r2
    // with d1 is a hit for QFormaNq through the third row, yet a miss for QForma.
    const Case cases[] = {
        {Model::QForma, r1, d1, "first"},   {Model::QFormaNq, r2, d1, "nq"},
        {Model::QFormaNq, r1, d1, nullptr},  // digests of another model's row
        {Model::QForma, r1, r2, nullptr},   {Model::QForma, r2, d1, nullptr},
    };
    for (const Case& c : cases) {
        const char* got = qforma_pkg::match_build(table, c.model, c.rom, c.disk);
        // A null result becomes an empty string, since building std::string from a null pointer is
        // undefined. No label in the table is empty, so a miss can't pass for a hit.
        EXPECT_EQ(got ? std::string(got) : "", c.label ? std::string(c.label) : "");
    }
    // This is an assertion that stops the test, because the lines below index entries 0 and 1.
    ASSERT_EQ(qforma_pkg::known_builds().size(), 2u);
    EXPECT_STREQ(qforma_pkg::known_builds()[0].label, "Q-Forma OS 2.00");
    EXPECT_EQ(qforma_pkg::known_builds()[0].model, Model::QForma);
    EXPECT_STREQ(qforma_pkg::known_builds()[1].label, "Q-Forma NQ OS 2.02");
    EXPECT_EQ(qforma_pkg::known_builds()[1].model, Model::QFormaNq);
}

// A well-formed disk for tests that look at the ROM side or at the tag; its 4096 logical bytes are
// not examined afterwards.
Bytes small_disk(std::string_view tag) { return make_disk(tag, Bytes(4096, 0xE5)); }

TEST(FromParts, BuildsBothModels) {
    struct Case {
        std::string_view rom_tag, disk_tag;
        Model model;
    };
    const Case cases[] = {{ROM_TAG_BASE, DISK_TAG_BASE, Model::QForma}, {TAG_NQ, TAG_NQ, Model::QFormaNq}};
    for (const Case& c : cases) {
        // 0x30012 is the smallest image that holds a four-character version: the text starts at
        // 0x3000E and 0x3000E + 4 = 0x30012. The single record therefore carries just 0x12 bytes,
        // loaded at 0x30000.
        const Bytes rom = make_versioned_rom(c.rom_tag, "2.00", 0x30012);
        const Bytes logical(8192, 0x33);
        auto pkg = qforma_pkg::from_parts(rom, make_disk(c.disk_tag, logical));
        ASSERT_TRUE(pkg) << pkg.error().display();
        EXPECT_EQ(pkg->model, c.model);
        EXPECT_EQ(pkg->version, "2.00");
        EXPECT_EQ(pkg->label, nullptr);  // synthetic: no known build
        EXPECT_EQ(pkg->disk, logical);
        // 0x30012 bytes of records, padded to the next power of two.
        ASSERT_EQ(pkg->flash.size(), 0x40000u);
        // The next checks probe both sides of the record's edges: its first filler byte, the last
        // character of "2.00" at 0x30011, the first padding byte, the last padding byte, and the
        // gap below the record. Everything no record covers reads as erased flash, 0xFF.
        EXPECT_EQ(pkg->flash[0x30000], 0x5A);
        EXPECT_EQ(pkg->flash[0x30011], '0');
        EXPECT_EQ(pkg->flash[0x30012], 0xFF);
        EXPECT_EQ(pkg->flash[0x3FFFF], 0xFF);
        EXPECT_EQ(pkg->flash[0], 0xFF);
    }
}

// The data record puts one byte at offset 0, and the flagged record stretches the image to the
// wanted end without supplying data. The rows cover sizes that are already a power of two and stay
// as they are (1, 4, 64 MiB) and sizes that round up, such as 0x140 to 0x200.
TEST(FromParts, PadsToPowerOfTwo) {
    struct Case {
        uint32_t end;  // image end offset of a single flagged record
        std::size_t size;
    };
    const Case cases[] = {
        {1, 1}, {3, 4}, {4, 4}, {0x140, 0x200}, {0x200001, 0x400000}, {64u << 20, 64u << 20}};
    for (const Case& c : cases) {
        const Bytes rom = make_rom(
            ROM_TAG_BASE, {data_record(FLASH_BASE, Bytes{0x12}), flagged_record(FLASH_BASE, c.end, 0)});
        auto pkg = qforma_pkg::from_parts(rom, small_disk(DISK_TAG_BASE));
        ASSERT_TRUE(pkg) << pkg.error().display();
        ASSERT_EQ(pkg->flash.size(), c.size) << c.end;
        EXPECT_EQ(pkg->flash[0], 0x12);
        // In a one-byte image the last byte is also the first, hence 0x12. In the others it lies
        // in the flagged region or the padding, and both read 0xFF.
        EXPECT_EQ(pkg->flash.back(), c.size == 1 ? 0x12 : 0xFF);
    }
}

// Rows with two faults show which check comes first. Both tags are checked before the models are
// compared, and the models before an empty table is noticed. A bad record checksum is reported
// ahead of a bad disk stream, while a bad disk stream is reported ahead of an empty table.
TEST(FromParts, ErrorsInOrder) {
    const Bytes good_rom = make_rom(ROM_TAG_BASE, {data_record(FLASH_BASE, Bytes{1, 2, 3})});
    const Bytes good_disk = small_disk(DISK_TAG_BASE);
    Record bad_sum = data_record(FLASH_BASE, Bytes{1});
    // The true sum of the single byte is 1, so the expected text says 0x0009 against 0x0001.
    bad_sum.checksum = 9;
    const Bytes bad_sum_rom = make_rom(ROM_TAG_BASE, {bad_sum});
    const Bytes empty_table = make_rom(ROM_TAG_BASE, {});
    // The slot has a non-zero address, so it counts as a record and not as the end slot. The table
    // is thus not empty, but the image it describes has no bytes.
    const Bytes zero_size = make_rom(ROM_TAG_BASE, {data_record(FLASH_BASE, Bytes{})});
    // The header claims 3 compressed bytes although the whole stream follows. The inflater has to
    // stop at the claimed length and finds the stream incomplete.
    const Bytes bad_stream = make_disk(DISK_TAG_BASE, Bytes(4096, 0xE5), {std::nullopt, 3});
    Bytes short_rom(ROM_TAG_BASE.begin(), ROM_TAG_BASE.end());  // a tag, but no table

    struct Case {
        const char* name;
        Bytes rom, disk;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {"ROM tag first", Bytes(7, 0), Bytes(3, 0), "Q-Forma.rom or Q-FormaNQ.rom: bad magic"},
        {"disk shorter than its tag", good_rom, Bytes(11, 0), "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: bad magic"},
        {"disk tag", good_rom, make_disk("SYRB1   ", Bytes(10)), "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: bad magic"},
        {"models differ", good_rom, small_disk(TAG_NQ), "ROM is QForma but disk image is QFormaNq"},
        {"models differ the other way", make_rom(TAG_NQ, {}), good_disk, "ROM is QFormaNq but disk image is QForma"},
        {"tagged ROM without table", short_rom, good_disk, "Q-Forma.rom or Q-FormaNQ.rom: bad magic"},
        {"flash before disk", bad_sum_rom, bad_stream, "record 0: checksum mismatch (expected 0x0009, got 0x0001)"},
        {"disk stream", good_rom, bad_stream, "zlib decompression failed: incomplete deflate stream"},
        {"disk before the empty table", empty_table, bad_stream, "zlib decompression failed: incomplete deflate stream"},
        {"empty table", empty_table, good_disk, "Q-Forma.rom or Q-FormaNQ.rom: corrupt structure: no load records"},
        {"ROM under 32 bytes", Bytes(good_rom.begin(), good_rom.begin() + 31), good_disk,
         "Q-Forma.rom or Q-FormaNQ.rom: corrupt structure: no load records"},
        {"image of no bytes", zero_size, good_disk, "Q-Forma.rom or Q-FormaNQ.rom: corrupt structure: flash image is empty"},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto pkg = qforma_pkg::from_parts(c.rom, c.disk);
        ASSERT_FALSE(pkg) << c.name;
        EXPECT_EQ(pkg.error().display(), c.text) << c.name;
    }
}

}  // namespace
