/*
 * Checks how the two member files are found and read from a folder or a ZIP archive, using made-up
 * trees and archives in temporary directories. File contents are a path or a short marker, and
 * outcome() turns a result into one string, so a single comparison shows which files were taken or
 * which error came back. Folder tests call load_dir on such a tree; archive tests pack one with
 * the zip tool, or have Python write entries from memory, and then call load_zip. Some archives
 * are patched byte by byte in between. Archive tests are skipped when their tool is absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pkg_gen.h"
#include "qforma-pkg/package.h"

namespace {

using namespace pkg_gen;
using qforma_pkg::Member;
using qforma_pkg::Model;

const char* const MISSING_ROM = "missing member Q-Forma.rom or Q-FormaNQ.rom";
const char* const MISSING_DISK = "missing member Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin";
const char* const AMBIGUOUS = "package contains files for both Q-Forma and Q-Forma NQ";

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each file holds its own relative path, so a result tells which file it came from.
void make_tree(const fs::path& root, const std::vector<std::string>& files) {
    fs::create_directories(root);
    for (const std::string& f : files) {
        if (f.ends_with("/"))
            fs::create_directories(root / f);
        else
            write_file(root / f, text(f));
    }
}

// The outcome as one comparable text: the error, or "rom | disk".
template <class R>
std::string outcome(const R& r) {
    // Errors are compared by their user-facing text, so a reworded message has to be changed in
    // these tests as well.
    if (!r) return r.error().display();
    return as_text(r->first) + " | " + as_text(r->second);
}

TEST(Classify, Names) {
    using P = std::pair<Model, Member>;
    // The name has to match from first to last character with letter case ignored: a leading 'x',
    // a trailing '.bak' or a folder in front is enough to get nullopt.
    struct Case {
        const char* name;
        std::optional<P> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"Q-Forma.rom",            P{Model::QForma, Member::Rom}},
        {"q-forma.ROM",            P{Model::QForma, Member::Rom}},
        {"Q-FormaDiskImage.bin",   P{Model::QForma, Member::Disk}},
        {"Q-FORMADISKIMAGE.BIN",   P{Model::QForma, Member::Disk}},
        {"Q-FormaNQ.rom",          P{Model::QFormaNq, Member::Rom}},
        {"q-formanq.rom",          P{Model::QFormaNq, Member::Rom}},
        {"Q-FormaNQDiskImage.bin", P{Model::QFormaNq, Member::Disk}},
        {"Q-Forma.rom.bak",        std::nullopt},
        {"xQ-Forma.rom",           std::nullopt},
        {"Q-Forma.ro",             std::nullopt},
        {"dir/Q-Forma.rom",        std::nullopt},  // a whole name only
        {"Q-Forma\xC3\xA9.rom",    std::nullopt},
        {"",                       std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(qforma_pkg::classify(c.name), c.expected) << c.name;
}

// The error rows fix the order of checks: two complete pairs are ambiguous, a ROM without its own
// model's disk reports the disk, and with no ROM at all the ROM is reported even if the disk is
// missing too. A lone ROM of the other model does not spoil a complete pair.
TEST(LoadDir, MemberSelection) {
    struct Case {
        const char* name;
        // Files are created in this order, which must not matter: b/Q-Forma.rom is made before
        // a/Q-Forma.rom, yet the one in a/ is chosen. A folder's contents are taken at the
        // folder's own place in the sorted order, so A/ comes before Q-Forma.rom and z/ after it.
        std::vector<std::string> files;
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"plain pair", {"Q-Forma.rom", "Q-FormaDiskImage.bin"}, "Q-Forma.rom | Q-FormaDiskImage.bin"},
        {"case and sub-folders", {"os/q-forma.ROM", "os/disk/Q-FORMADISKIMAGE.BIN"}, "os/q-forma.ROM | os/disk/Q-FORMADISKIMAGE.BIN"},
        {"NQ pair", {"Q-FormaNQ.rom", "x/Q-FormaNQDiskImage.bin"}, "Q-FormaNQ.rom | x/Q-FormaNQDiskImage.bin"},
        {"AppleDouble files skipped", {"._Q-Forma.rom", "Q-Forma.rom", "._Q-FormaDiskImage.bin", "Q-FormaDiskImage.bin"},
         "Q-Forma.rom | Q-FormaDiskImage.bin"},
        {"._ folder not entered", {"._stuff/Q-Forma.rom", "Q-FormaDiskImage.bin"}, MISSING_ROM},
        {"sorted order: a folder before a later file", {"A/Q-Forma.rom", "Q-Forma.rom", "Q-FormaDiskImage.bin"},
         "A/Q-Forma.rom | Q-FormaDiskImage.bin"},
        {"sorted order: a file before a later folder", {"z/Q-Forma.rom", "Q-Forma.rom", "Q-FormaDiskImage.bin"},
         "Q-Forma.rom | Q-FormaDiskImage.bin"},
        {"first of two folders", {"b/Q-Forma.rom", "a/Q-Forma.rom", "Q-FormaDiskImage.bin"}, "a/Q-Forma.rom | Q-FormaDiskImage.bin"},
        {"other model's stray ROM ignored", {"Q-Forma.rom", "Q-FormaDiskImage.bin", "Q-FormaNQ.rom"},
         "Q-Forma.rom | Q-FormaDiskImage.bin"},
        {"both pairs", {"Q-Forma.rom", "Q-FormaDiskImage.bin", "nq/Q-FormaNQ.rom", "nq/Q-FormaNQDiskImage.bin"}, AMBIGUOUS},
        {"only a ROM", {"Q-Forma.rom"}, MISSING_DISK},
        {"ROM of one model, disk of the other", {"Q-Forma.rom", "Q-FormaNQDiskImage.bin"}, MISSING_DISK},
        {"only disks", {"Q-FormaDiskImage.bin", "Q-FormaNQDiskImage.bin"}, MISSING_ROM},
        {"nothing", {"readme.txt"}, MISSING_ROM},
        {"similar names", {"Q-Forma.rom.bak", "Q-FormaDiskImage.bin"}, MISSING_ROM},
    };
    // clang-format on
    for (const Case& c : cases) {
        TempDir dir;
        make_tree(dir.path(), c.files);
        EXPECT_EQ(outcome(qforma_pkg::load_dir(dir.path())), c.expected) << c.name;
    }
}

TEST(LoadDir, LinksDevicesAndFolders) {
    TempDir dir;
    TempDir elsewhere;
    make_tree(elsewhere.path(), {"Q-Forma.rom", "os/Q-FormaDiskImage.bin"});
    const fs::path pkg = dir / "pkg";
    fs::create_directories(pkg / "Q-Forma.rom");  // a folder of that name is walked, not taken
    write_file(pkg / "Q-FormaDiskImage.bin", text("disk"));
    // A followed link would give an NQ ROM beside a base-model disk, which counts as a missing
    // disk; the missing ROM expected below shows that the link was passed over.
    fs::create_symlink(elsewhere / "Q-Forma.rom", pkg / "Q-FormaNQ.rom");
    // The target holds a Q-Forma.rom, so entering this link would complete the pair with the disk
    // above.
    fs::create_directory_symlink(elsewhere.path(), pkg / "linked");
    EXPECT_EQ(outcome(qforma_pkg::load_dir(pkg)), MISSING_ROM);

    // A link to a package folder is a folder.
    fs::create_directory_symlink(elsewhere.path(), dir / "link");
    EXPECT_EQ(outcome(qforma_pkg::load_dir(dir / "link")), "Q-Forma.rom | os/Q-FormaDiskImage.bin");
}

TEST(LoadDir, Errors) {
    TempDir dir;
    EXPECT_EQ(outcome(qforma_pkg::load_dir(dir / "absent")), "I/O error: No such file or directory");
    write_file(dir / "file", text("x"));
    EXPECT_EQ(outcome(qforma_pkg::load_dir(dir / "file")), "I/O error: Not a directory");

    struct Case {
        const char* name;
        std::string big;
        // Each size is one byte past its limit: 134,217,729 for the ROM and 65,536,029 for the
        // disk, which is the 28-byte header plus a stream one byte too long.
        uintmax_t size;
        const char* text;
    };
    // Sparse files: nothing of them is read.
    const Case cases[] = {
        {"ROM over 128 MiB", "Q-Forma.rom", (128u << 20) + 1,
         "Q-Forma.rom or Q-FormaNQ.rom: corrupt structure: file larger than 128 MiB"},
        {"disk over the largest compressed disk", "Q-FormaDiskImage.bin", 28 + 65'536'001,
         "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: corrupt structure: file larger than the largest "
         "compressed disk image"},
    };
    for (const Case& c : cases) {
        TempDir pkg;
        make_tree(pkg.path(), {"Q-Forma.rom", "Q-FormaDiskImage.bin"});
        fs::resize_file(pkg / c.big, c.size);
        EXPECT_EQ(outcome(qforma_pkg::load_dir(pkg.path())), c.text) << c.name;
    }
    // The largest sizes themselves are read.
    TempDir pkg;
    make_tree(pkg.path(), {"Q-Forma.rom", "Q-FormaDiskImage.bin"});
    // 65,536,028 bytes equals MAX_DISK_FILE. The content is no valid disk, yet the load succeeds,
    // because load_dir returns the bytes without decoding them.
    fs::resize_file(pkg / "Q-FormaDiskImage.bin", 28 + 65'536'000);
    auto r = qforma_pkg::load_dir(pkg.path());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->second.size(), 28u + 65'536'000);
}

// Builds archives with the external zip program. A test names the entries with members() first and
// then calls zip(), which packs that list in that order; calling zip() again on the same archive
// adds to it.
class LoadZip : public testing::Test {
  protected:
    void SetUp() override {
        if (zip_tool().empty()) GTEST_SKIP() << "Info-ZIP zip not found; archive tests skipped";
    }
    // Runs zip in `src` (relative member names only) to make `archive`.
    void zip(const fs::path& src, const fs::path& archive, const std::string& args) {
        // The cd makes the stored names relative to src, and because archive is resolved after it,
        // that path has to be absolute. Quoting each path keeps spaces from splitting the command;
        // -X leaves out extra file attributes.
        const std::string cmd = "cd " + quote(src.string()) + " && " + quote(zip_tool()) + " -q -X " + args +
                                " " + quote(archive.string()) + " " + members_ + " >/dev/null 2>&1";
        ASSERT_EQ(run(cmd), 0) << cmd;
    }
    void members(const std::vector<std::string>& names) {
        // The list is replaced, not extended, so a second call can name only the files to be added
        // to an archive.
        members_.clear();
        for (const std::string& n : names) members_ += " " + quote(n);
    }
    std::string members_;
};

TEST_F(LoadZip, MemberSelection) {
    struct Case {
        const char* name;
        // Unlike a folder, an archive is not sorted: b/Q-Forma.rom is packed before a/Q-Forma.rom
        // and is the one taken. Without -r, zip stores a name such as pkg/ as a bare directory
        // entry, and the files under it must be listed themselves.
        std::vector<std::string> files;  // in archive order
        std::string zip_args;
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"deflated, case and folders", {"Q-FORMA.ROM", "disk/q-formadiskimage.BIN"}, "-9",
         "Q-FORMA.ROM | disk/q-formadiskimage.BIN"},
        {"stored", {"Q-FormaNQ.rom", "Q-FormaNQDiskImage.bin"}, "-0", "Q-FormaNQ.rom | Q-FormaNQDiskImage.bin"},
        {"__MACOSX and ._ entries ignored", {"__MACOSX/Q-Forma.rom", "x/._Q-Forma.rom", "Q-Forma.rom", "Q-FormaDiskImage.bin"}, "-9",
         "Q-Forma.rom | Q-FormaDiskImage.bin"},
        {"first in the directory wins", {"b/Q-Forma.rom", "a/Q-Forma.rom", "Q-FormaDiskImage.bin"}, "-9",
         "b/Q-Forma.rom | Q-FormaDiskImage.bin"},
        {"directory entries", {"pkg/", "pkg/Q-Forma.rom", "pkg/Q-FormaDiskImage.bin"}, "-9",
         "pkg/Q-Forma.rom | pkg/Q-FormaDiskImage.bin"},
        {"both pairs", {"Q-Forma.rom", "Q-FormaDiskImage.bin", "Q-FormaNQ.rom", "Q-FormaNQDiskImage.bin"}, "-9", AMBIGUOUS},
        {"only a ROM", {"Q-Forma.rom", "readme.txt"}, "-9", MISSING_DISK},
        {"only ._ ROMs", {"._Q-Forma.rom", "Q-FormaDiskImage.bin"}, "-9", MISSING_ROM},
    };
    // clang-format on
    for (const Case& c : cases) {
        // zip adds to an archive that already exists, so each row needs a new output directory.
        TempDir src, out;
        make_tree(src.path(), c.files);
        members(c.files);
        zip(src.path(), out / "pkg.zip", c.zip_args);
        EXPECT_EQ(outcome(qforma_pkg::load_zip(out / "pkg.zip")), c.expected) << c.name;
    }
}

TEST_F(LoadZip, EncryptedEntryFailsTheLoad) {
    TempDir src, out;
    make_tree(src.path(), {"Q-Forma.rom", "Q-FormaDiskImage.bin", "notes.txt"});
    members({"Q-Forma.rom", "Q-FormaDiskImage.bin"});
    zip(src.path(), out / "pkg.zip", "-9");
    // The list now holds only the new file, so the two members already in the archive stay
    // unencrypted. The load still fails, although notes.txt is neither ROM nor disk.
    members({"notes.txt"});
    zip(src.path(), out / "pkg.zip", "-P secret");  // appended, encrypted
    EXPECT_EQ(outcome(qforma_pkg::load_zip(out / "pkg.zip")),
              "zip error: unsupported Zip archive: no password provided");
}

TEST_F(LoadZip, DamagedArchives) {
    TempDir src, out;
    make_tree(src.path(), {"Q-Forma.rom", "Q-FormaDiskImage.bin"});
    members({"Q-Forma.rom", "Q-FormaDiskImage.bin"});
    zip(src.path(), out / "pkg.zip", "-0");
    const Bytes good = read_file(out / "pkg.zip");
    ASSERT_EQ(outcome(qforma_pkg::load_zip(out / "pkg.zip")), "Q-Forma.rom | Q-FormaDiskImage.bin");

    auto find = [&](std::string_view needle, std::size_t from = 0) {
        auto it = std::search(good.begin() + from, good.end(), needle.begin(), needle.end());
        return static_cast<std::size_t>(it - good.begin());
    };
    Bytes crc = good;
    // Each file contains its own name and is stored uncompressed, so the name occurs first in the
    // local header and next in the data. Searching from one past the first match lands on the
    // data, where 0x20 turns 'Q' into 'q' and the recorded CRC-32 no longer fits.
    crc[find("Q-FormaDiskImage.bin", find("Q-FormaDiskImage.bin") + 1)] ^= 0x20;  // stored data, not the name
    Bytes local = good;
    local[0] = 'X';  // the first local header's signature
    // Fields of the end record and of the first central directory entry set past what the archive holds.
    const std::size_t end = good.size() - 22, central = find("PK\x01\x02");
    // Values are little-endian, as ZIP stores them: {3, 0, 3, 0} sets both entry counts to 3 where
    // the archive has 2, and {0, 0, 1, 0} is an offset of 65,536, far behind the end of this small
    // archive.
    auto patched = [&](std::size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + at);
        return b;
    };
    struct Case {
        const char* name;
        Bytes archive;
        std::string text;
    };
    const Case cases[] = {
        {"CRC-32 of a member", crc, "I/O error: CRC error"},
        {"local header", local, "zip error: invalid Zip archive: not a zip archive"},
        {"not an archive", text("just some text, no archive here"),
         "zip error: invalid Zip archive: not a zip archive"},
        {"empty file", Bytes{}, "zip error: invalid Zip archive: not a zip archive"},
        {"cut short", Bytes(good.begin(), good.begin() + good.size() / 2),
         "zip error: invalid Zip archive: not a zip archive"},
        {"entry count past the directory", patched(end + 8, {3, 0, 3, 0}),
         "zip error: invalid Zip archive: zip archive inconsistent"},
        {"directory offset past the end", patched(end + 16, {0, 0, 1, 0}),
         "zip error: invalid Zip archive: zip archive inconsistent"},
        {"local header offset past the end", patched(central + 42, {0, 0, 1, 0}),
         "zip error: invalid Zip archive: not a zip archive"},
    };
    for (const Case& c : cases) {
        write_file(out / "bad.zip", c.archive);
        auto r = qforma_pkg::load_zip(out / "bad.zip");
        ASSERT_FALSE(r) << c.name;
        // Only the beginning is compared, so a message may carry further detail behind the
        // expected text.
        EXPECT_EQ(r.error().display().substr(0, c.text.size()), c.text)
            << c.name << ": " << r.error().display();
    }
    EXPECT_EQ(outcome(qforma_pkg::load_zip(out / "absent.zip")), "I/O error: No such file or directory");
}

TEST_F(LoadZip, OversizeMemberIsNotRead) {
    TempDir src, out;
    make_tree(src.path(), {"Q-Forma.rom", "Q-FormaDiskImage.bin"});
    // One byte over the 128 MiB limit. The added zeros compress well, so even the fast level -1
    // keeps the archive small.
    fs::resize_file(src / "Q-Forma.rom", (128u << 20) + 1);
    members({"Q-Forma.rom", "Q-FormaDiskImage.bin"});
    zip(src.path(), out / "pkg.zip", "-1");
    EXPECT_EQ(outcome(qforma_pkg::load_zip(out / "pkg.zip")),
              "Q-Forma.rom or Q-FormaNQ.rom: corrupt structure: file larger than 128 MiB");
}

// Python gets the entries from memory, so these archives can hold what a folder cannot supply,
// such as two entries with the same name. The first duplicate wins, a backslash separates folders
// like a slash, and the lower-case __macosx is an ordinary folder. An unrelated bzip2 entry fails
// the whole load, as an encrypted one does.
TEST(LoadZipPython, NamesAndMethods) {
    if (python_tool().empty()) GTEST_SKIP() << "python3 not found; zipfile archive tests skipped";
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"backslash folders", {{"os\\Q-Forma.rom", text("r"), "deflated"}, {"os\\Q-FormaDiskImage.bin", text("d"), "stored"}}, "r | d"},
        {"backslash directory entry", {{"os\\", Bytes{}, "stored"}, {"Q-Forma.rom", text("r")}, {"Q-FormaDiskImage.bin", text("d")}}, "r | d"},
        {"__MACOSX is exact case", {{"__macosx/Q-Forma.rom", text("m")}, {"Q-Forma.rom", text("r")}, {"Q-FormaDiskImage.bin", text("d")}}, "m | d"},
        {"._ after a backslash", {{"x\\._Q-Forma.rom", text("m")}, {"Q-Forma.rom", text("r")}, {"Q-FormaDiskImage.bin", text("d")}}, "r | d"},
        {"duplicate names", {{"Q-Forma.rom", text("r1")}, {"Q-Forma.rom", text("r2")}, {"Q-FormaDiskImage.bin", text("d")}}, "r1 | d"},
        {"another method, unrelated entry", {{"Q-Forma.rom", text("r")}, {"Q-FormaDiskImage.bin", text("d")}, {"notes.txt", text("n"), "bzip2"}},
         "zip error: unsupported Zip archive: compression method not supported"},
    };
    // clang-format on
    for (const Case& c : cases) {
        TempDir out;
        ASSERT_TRUE(python_zip(out / "pkg.zip", c.entries)) << c.name;
        EXPECT_EQ(outcome(qforma_pkg::load_zip(out / "pkg.zip")), c.expected) << c.name;
    }
}

// Sizes recorded for a member that its data does not have, set in both of
// the member's headers.
TEST(LoadZipPython, RecordedSizes) {
    if (python_tool().empty()) GTEST_SKIP() << "python3 not found; zipfile archive tests skipped";
    struct Case {
        const char* name;
        std::string member, method;
        // 100 MiB lies below the 128 MiB ROM limit, so that false size passes the limit check and
        // is noticed only against the data. The 3 is less than the ten bytes of the disk member.
        uint32_t size;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {"deflated, recorded larger", "Q-Forma.rom", "deflated", 100u << 20, "I/O error: unexpected end of a ZIP entry"},
        {"deflated, recorded smaller", "Q-FormaDiskImage.bin", "deflated", 3, "I/O error: ZIP entry longer than its recorded size"},
        {"stored, recorded larger", "Q-Forma.rom", "stored", 100u << 20, "I/O error: Zip archive inconsistent"},
        {"ROM past its limit", "Q-Forma.rom", "deflated", (128u << 20) + 1,
         "Q-Forma.rom or Q-FormaNQ.rom: corrupt structure: file larger than 128 MiB"},
        {"disk past its limit", "Q-FormaDiskImage.bin", "stored", 28 + 65'536'001,
         "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin: corrupt structure: file larger than the largest compressed disk image"},
    };
    // clang-format on
    for (const Case& c : cases) {
        TempDir out;
        ASSERT_TRUE(python_zip(out / "pkg.zip", {{"Q-Forma.rom", text("rom bytes"), c.method},
                                                 {"Q-FormaDiskImage.bin", text("disk bytes"), c.method}}));
        Bytes archive = read_file(out / "pkg.zip");
        // The name stands behind the local header (30 bytes) and behind the central entry (46 bytes).
        const auto local = std::search(archive.begin(), archive.end(), c.member.begin(), c.member.end());
        // The contents used here do not include the names, so the second match is the central
        // entry; starting one byte on keeps the first match from being found again.
        const auto central = std::search(local + 1, archive.end(), c.member.begin(), c.member.end());
        ASSERT_NE(central, archive.end()) << c.name;
        // The uncompressed size stands 22 bytes into the local header and 24 into the central
        // entry. It is written low byte first: 100 MiB, 0x06400000, becomes 00 00 40 06. The
        // compressed sizes stay as they were.
        for (auto field : {local - 30 + 22, central - 46 + 24})
            for (int k = 0; k < 4; ++k) field[k] = uint8_t(c.size >> (8 * k));
        write_file(out / "pkg.zip", archive);
        EXPECT_EQ(outcome(qforma_pkg::load_zip(out / "pkg.zip")), c.text) << c.name;
    }
}

// With a data descriptor the sizes and CRC-32 follow the data and are repeated in the central
// directory, so the load cannot depend on the local header for them.
TEST(LoadZipPython, StreamedArchiveWithDataDescriptors) {
    if (python_tool().empty()) GTEST_SKIP() << "python3 not found; zipfile archive tests skipped";
    TempDir out;
    ASSERT_TRUE(python_zip(out / "pkg.zip",
                           {{"Q-Forma.rom", text("r")}, {"disk/Q-FormaDiskImage.bin", text("d"), "stored"}},
                           /*streamed=*/true));
    const Bytes archive = read_file(out / "pkg.zip");
    ASSERT_GE(archive.size(), 8u);
    // Bit 3 of the flags at offset 6 marks a data descriptor; without this check the test could
    // pass on an ordinary archive.
    ASSERT_NE(archive[6] & 0x08, 0) << "no data descriptor flag";
    EXPECT_EQ(outcome(qforma_pkg::load_zip(out / "pkg.zip")), "r | d");
}

}  // namespace
