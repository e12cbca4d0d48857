/*
 * Builds synthetic packages in memory and checks what is reported about them, both by calling
 * describe() and by running the command-line tool. The ROM and disk bytes are written to a
 * temporary folder, or handed straight to from_parts, and the results are compared with exact
 * text. A change to the wording or line order of the report therefore has to be made here as well.
 * Tests that need a real FAT image skip when it cannot be made; the failure cases do not depend on
 * one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "info.h"
#include "pkg_gen.h"
#include "qforma-pkg/package.h"
#include "ssfdc/ssfdc.h"

namespace {

using namespace pkg_gen;

// A package whose disk is a real FAT file system of the smaller card's size.
struct FatPackage {
    Bytes rom, disk, fat;
};

std::optional<FatPackage> fat_package() {
    // The size has to match a card geometry exactly: 2 zones * 1000 logical blocks * 32 pages *
    // 512 bytes = 32,768,000.
    auto fat =
        make_fat_image(32'768'000, {{"001 Warm Lead.p00", Bytes(300, 0x11)}, {"readme.txt", Bytes(10, 'x')}});
    if (!fat) return std::nullopt;
    FatPackage p;
    p.rom = make_versioned_rom(ROM_TAG_BASE, "2.00", 0x30012);
    p.disk = make_disk(DISK_TAG_BASE, *fat);
    // Moved only after make_disk has read the image; the plain copy is kept to compare sectors
    // with later.
    p.fat = std::move(*fat);
    return p;
}

// The hashes cover the member files as written to disk, while the size line counts the bytes of
// the FAT image inside the disk member.
std::string expected_report(const FatPackage& p) {
    return "model: QForma\n"
           "flash size: 262144 bytes\n"
           "version: 2.00\n"
           "build: unknown\n"
           "rom sha256: " +
           qforma_pkg::sha256_hex(p.rom) + "\n" + "disk sha256: " + qforma_pkg::sha256_hex(p.disk) + "\n" +
           "disk size: 32768000 bytes\n"
           "disk geometry: 2 zones, 1024 physical and 1000 logical blocks per zone, 32 pages per block\n"
           "cis block: 0\n";
}

TEST(PkgInfo, DescribesFolderAndArchive) {
    auto p = fat_package();
    if (!p) GTEST_SKIP() << "mkfs.fat or mcopy not found; FAT image tests skipped";
    TempDir dir;
    write_file(dir / "pkg/Q-Forma.rom", p->rom);
    write_file(dir / "pkg/Q-FormaDiskImage.bin", p->disk);
    const std::string expected = expected_report(*p);

    auto folder = qforma_pkg::info::describe(dir / "pkg");
    EXPECT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(folder.out, expected);

    if (!zip_tool().empty()) {
        // Changing into the folder first lets zip store both members under their bare names,
        // without a directory prefix.
        ASSERT_EQ(run("cd " + quote((dir / "pkg").string()) + " && " + quote(zip_tool()) + " -q -9 " +
                      quote((dir / "pkg.zip").string()) + " Q-Forma.rom Q-FormaDiskImage.bin"),
                  0);
        auto archive = qforma_pkg::info::describe(dir / "pkg.zip");
        EXPECT_EQ(archive.status, 0) << archive.err;
        EXPECT_EQ(archive.out, expected);
    }

    // The tool itself: the same lines, status 0.
    const fs::path out = dir / "out.txt";
    EXPECT_EQ(run(quote(KWO_PKG_INFO_EXE) + " " + quote((dir / "pkg").string()) + " >" + quote(out.string())),
              0);
    const Bytes printed = read_file(out);
    EXPECT_EQ(std::string(printed.begin(), printed.end()), expected);
}

TEST(PkgInfo, FatVolumeLandsBehindTheCisBlock) {
    auto p = fat_package();
    if (!p) GTEST_SKIP() << "mkfs.fat or mcopy not found; FAT image tests skipped";
    auto pkg = qforma_pkg::from_parts(p->rom, p->disk);
    ASSERT_TRUE(pkg) << pkg.error().display();
    const auto g = ssfdc::Geometry::for_logical_size(pkg->disk.size());
    ASSERT_TRUE(g);
    auto raw = ssfdc::format(pkg->disk, *g, {1, 1});
    ASSERT_TRUE(raw) << raw.error().display();
    EXPECT_EQ(ssfdc::find_cis(*raw, *g), 0u);
    // Sector 0 (the boot sector) is page 0 of physical block 1.
    const auto boot = ssfdc::page_data(*raw, g->pages_per_block);
    // The memcmp below reads 512 bytes, so a shorter page must stop the test here.
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(std::memcmp(boot.data(), p->fat.data(), 512), 0);
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
    // The long name written by mtools is somewhere in the data pages.
    const char16_t part[] = u"001 Warm Lead";  // the first 13 units of the long name
    bool found = false;
    for (uint64_t i = 0; i < raw->size() / ssfdc::PAGE_SIZE && !found; ++i) {
        const auto d = ssfdc::page_data(*raw, i);
        // A 512-byte sector holds 16 directory slots of 32 bytes. Byte 11 is the attribute, and
        // 0x0F marks a long-name slot; file data may hold that value by chance, so the name
        // comparison decides.
        for (std::size_t e = 0; e < 512 && !found; e += 32) {
            if (d[e + 11] != 0x0F) continue;
            // A long-name slot scatters its 13 UTF-16 units over three runs, starting at bytes 1,
            // 14 and 28. Each unit is little-endian: '0' is stored as 0x30, 0x00.
            const std::size_t units[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            bool same = true;
            for (int k = 0; k < 13; ++k) same &= (d[e + units[k]] | d[e + units[k] + 1] << 8) == part[k];
            found = same;
        }
    }
    EXPECT_TRUE(found);
}

TEST(PkgInfo, Failures) {
    TempDir dir;
    write_file(dir / "small/Q-Forma.rom",
               make_rom(ROM_TAG_BASE, {data_record(qforma_pkg::FLASH_BASE, Bytes{7})}));
    // The image unpacks without error, but 4096 bytes match no card, so the report is filled up to
    // its geometry line before it fails.
    write_file(dir / "small/Q-FormaDiskImage.bin", make_disk(DISK_TAG_BASE, Bytes(4096, 0)));
    // One byte is no real ROM, yet the expected error names the disk: a missing member is reported
    // before the ROM is parsed.
    write_file(dir / "nodisk/Q-Forma.rom", Bytes{1});
    struct Case {
        const char* name;
        fs::path path;
        const char* err;
        const char* out_tail;
    };
    const Case cases[] = {
        {"no geometry", dir / "small", "disk image of 4096 bytes fits no SmartMedia geometry",
         "disk geometry: none\n"},
        {"missing disk", dir / "nodisk", "missing member Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin", ""},
        {"missing path", dir / "absent.zip", "I/O error: No such file or directory", ""},
    };
    for (const Case& c : cases) {
        auto rep = qforma_pkg::info::describe(c.path);
        EXPECT_NE(rep.status, 0) << c.name;
        EXPECT_EQ(rep.err, c.err) << c.name;
        EXPECT_TRUE(rep.out.ends_with(c.out_tail)) << c.name << ": " << rep.out;
    }
    const fs::path err = dir / "err.txt";
    EXPECT_NE(run(quote(KWO_PKG_INFO_EXE) + " " + quote((dir / "absent.zip").string()) + " 2>" +
                  quote(err.string())),
              0);
    // The tool adds the newline to the error text; describe() returns it without one.
    const Bytes printed = read_file(err);
    EXPECT_EQ(std::string(printed.begin(), printed.end()), "I/O error: No such file or directory\n");
}

}  // namespace
