/*
 * Feeds synthetic disk files through inflate_sysa and compares the logical image, or the exact
 * error text, with what is expected. make_disk builds a valid file from a tag and the logical
 * bytes, and its optional arguments falsify the declared lengths or append bytes behind the
 * stream. The error cases either damage a copy of one good file or build a file with false
 * lengths, and some of them break two rules at once to pin which check comes first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pkg_gen.h"
#include "qforma-pkg/package.h"

namespace {

using namespace pkg_gen;

const char* const DISK_TRUNCATED = "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: truncated";
const char* const DISK_BAD_MAGIC = "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: bad magic";

// Sixteen characters repeat, and each 512-byte block adds one more to every byte, so block 1
// starts with 't' where block 0 has 's'; a misplaced block would show in a comparison.
Bytes sample(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>("sector of a disk"[i % 16] + (i >> 9));  // compresses well
    return b;
}

TEST(InflateSysa, RoundTrips) {
    const Bytes logical = sample(100'000);
    struct Case {
        const char* name;
        std::string_view tag;
        Bytes trailer;
    };
    const Case cases[] = {
        {"base tag", DISK_TAG_BASE, {}},
        {"NQ tag", TAG_NQ, {}},
        {"bytes behind the stream are ignored", DISK_TAG_BASE, Bytes(1000, 0xAB)},
    };
    for (const Case& c : cases) {
        auto out = qforma_pkg::inflate_sysa(make_disk(c.tag, logical, {}, c.trailer));
        ASSERT_TRUE(out) << c.name << ": " << out.error().display();
        EXPECT_EQ(*out, logical) << c.name;
    }
}

TEST(InflateSysa, Errors) {
    const Bytes logical = sample(1000);
    const Bytes good = make_disk(DISK_TAG_BASE, logical);
    // The header takes 28 bytes and the rest is the zlib stream, so one more than this count
    // claims a byte the file lacks.
    const uint32_t stream_len = static_cast<uint32_t>(good.size() - 28);

    Bytes bad_lead = good;
    bad_lead[3] = 0x11;
    Bytes rom_tag = good;
    std::memcpy(rom_tag.data() + 4, "SYRB1   ", 8);
    Bytes damaged = good;
    damaged[28 + 2] ^= 0xFF;  // the first deflate block header
    Bytes bad_adler = good;
    // The last four bytes of a zlib stream hold the Adler-32 of the output, so the data inflates
    // in full before this fails.
    bad_adler.back() ^= 0x01;
    Bytes bad_header = good;
    bad_header[28] = 0x00;  // not a zlib header

    // Length pairs are given as uncompressed, then compressed. Twenty-seven 'A' bytes count as
    // truncated, so the size is tested before the tag; {5, 1000} breaks both length rules and
    // reports the truncation. A stream of 5000 bytes declared as 1000 reports 1001, one byte past
    // the declared length and not the full size.
    struct Case {
        const char* name;
        Bytes disk;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {"27 bytes", Bytes(good.begin(), good.begin() + 27), DISK_TRUNCATED},
        {"27 bytes of another file", Bytes(27, 'A'), DISK_TRUNCATED},
        {"28 bytes of header, empty stream", Bytes(good.begin(), good.begin() + 28), DISK_TRUNCATED},
        {"wrong leading bytes", bad_lead, DISK_BAD_MAGIC},
        {"ROM tag", rom_tag, DISK_BAD_MAGIC},
        {"compressed length beyond the file", make_disk(DISK_TAG_BASE, logical, {std::nullopt, stream_len + 1}), DISK_TRUNCATED},
        {"compressed beyond the file and above uncompressed", make_disk(DISK_TAG_BASE, sample(10), {5, 1000}), DISK_TRUNCATED},
        {"compressed exceeds uncompressed", make_disk(DISK_TAG_BASE, sample(10), {5, 18}),
         "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: corrupt structure: compressed length exceeds uncompressed length"},
        {"declared length beyond the largest disk", make_disk(DISK_TAG_BASE, logical, {65'536'001, std::nullopt}),
         "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: corrupt structure: uncompressed length exceeds the largest disk (65536000 bytes)"},
        {"declared 4 GiB", make_disk(DISK_TAG_BASE, logical, {0xFFFFFFFF, std::nullopt}),
         "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: corrupt structure: uncompressed length exceeds the largest disk (65536000 bytes)"},
        {"stream inflates to more", make_disk(DISK_TAG_BASE, sample(5000), {1000, std::nullopt}), "size mismatch: expected 1000 bytes, got 1001"},
        {"stream inflates to less", make_disk(DISK_TAG_BASE, sample(900), {1000, std::nullopt}), "size mismatch: expected 1000 bytes, got 900"},
        {"compressed length stops inside the stream", make_disk(DISK_TAG_BASE, logical, {std::nullopt, stream_len - 5}),
         "zlib decompression failed: incomplete deflate stream"},
        {"zero compressed bytes", make_disk(DISK_TAG_BASE, logical, {std::nullopt, 0}),
         "zlib decompression failed: incomplete deflate stream"},
        {"damaged stream", damaged, "zlib decompression failed: corrupt deflate stream"},
        {"bad zlib header", bad_header, "zlib decompression failed: corrupt deflate stream"},
        {"bad Adler-32", bad_adler, "zlib decompression failed: corrupt deflate stream"},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto out = qforma_pkg::inflate_sysa(c.disk);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().display(), c.text) << c.name;
    }
    // The largest disk itself is accepted.
    const Bytes largest(65'536'000, 0xE5);
    // One byte below the 65,536,001 rejected above; the constant fill keeps the compressed file
    // small.
    auto out = qforma_pkg::inflate_sysa(make_disk(DISK_TAG_BASE, largest));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), largest.size());
}

}  // namespace
