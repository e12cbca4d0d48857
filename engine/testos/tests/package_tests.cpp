// The test OS's packages: the generator's ROM, blobs and disk, read back by
// the package reader, kwo-pkg-info and the data model's readers.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/catalog.h"
#include "engine/p00.h"
#include "engine/param_table.h"
#include "engine/synth_readers.h"
#include "engine/synth_state.h"
#include "engine/tests/fixture.h"
#include "qforma-pkg/package.h"
#include "ssfdc/ssfdc.h"
#include "testos_flash.h"
#include "testos_machine.h"

#ifdef KWO_TESTOS_GEN
#include "generator.h"

namespace testos {
namespace {

using kwo_engine::AREA2_P1_BASE;
using kwo_engine::PATCH_RECORD_SIZE;
using kwo_engine::SynthState;
using kwo_engine::USER_PATCHES_OFFSET;

// Area-2 RAM as the test OS leaves it at boot: every blob copied to its place,
// slot 0 copied to the current patch.
class Area2 : public kwo_engine::testing::FakeMachine {
  public:
    // The blobs go in first because select(0) copies slot 0 out of the user patches they bring.
    // Each blob replaces whatever the RAM held at its area-2 offset.
    explicit Area2(const std::vector<testos_gen::Blob>& blobs) {
        for (const auto& b : blobs) {
            EXPECT_LE(b.area2_offset + b.bytes.size(), ram.size());
            std::copy(b.bytes.begin(), b.bytes.end(), ram.begin() + b.area2_offset);
        }
        select(0);
    }
    // A program change: the slot's record becomes the current patch.
    void select(uint32_t slot) {
        // Records lie back to back, so slot 133 starts 133 record sizes past the first. The slot
        // is not range-checked here; callers keep it below 512.
        const size_t from = USER_PATCHES_OFFSET + size_t{PATCH_RECORD_SIZE} * slot;
        // PATCH_COMMON_BASE is an address, so the area's base comes off to make it an index into
        // ram, while USER_PATCHES_OFFSET is an index already.
        std::copy_n(ram.begin() + from, PATCH_RECORD_SIZE,
                    ram.begin() + (kwo_engine::PATCH_COMMON_BASE - AREA2_P1_BASE));
    }
};

// A generator error is reported as a test failure and an empty list comes back. ASSERT_TRUE can't
// be used here, since it returns without a value.
std::vector<testos_gen::Blob> blobs(const testos_gen::Options& o = {}) {
    auto b = testos_gen::area2_blobs(o);
    EXPECT_TRUE(b) << b.error().display();
    return b ? *b : std::vector<testos_gen::Blob>{};
}

// Slots count from 0 and names from 1, in three digits: slot 7 is "TEST 008" and slot 511 is "TEST
// 512".
std::string slot_text(uint32_t s) {
    char t[16];
    std::snprintf(t, sizeof t, "TEST %03u", s + 1);
    return t;
}

TEST(TestOsBlobs, ReadBackAsTheNamedCategorisedUserPatchesAtValueZero) {
    Area2 m(blobs());
    ASSERT_TRUE(kwo_engine::os_signature_matches(m));
    // The first slot, one in the middle and the last. Their categories go round in sixteens: 0 %
    // 16 = 0, 133 % 16 = 5 and 511 % 16 = 15.
    for (uint32_t slot : {0u, 133u, 511u}) {
        m.select(slot);
        auto s = SynthState::read_from_machine(m);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->name, slot_text(slot));
        EXPECT_EQ(s->patch_number, 0);
        EXPECT_EQ(s->category, slot % 16);
        // Parameters with a bias read 0, not minus the bias.
        EXPECT_EQ(s->coarse, 0);
        EXPECT_EQ(s->fine, 0);
        EXPECT_EQ(s->octave, 0);
        EXPECT_EQ(s->matrix[7].depth_2, 0);
        EXPECT_EQ(s->mfx_params[15], 0);
        EXPECT_EQ(s->reverb_params[7], 0);
        EXPECT_EQ(s->zones[15].lfo_level_depth, 0);
        EXPECT_EQ(s->zones[15].param_671, 0);
    }
    auto names = kwo_engine::user_slot_names(m);
    ASSERT_TRUE(names);
    // This has to stop the test on a mismatch, as the loop below indexes all 512 names.
    ASSERT_EQ(names->size(), 512u);
    for (uint32_t s = 0; s < 512; ++s) EXPECT_EQ((*names)[s], slot_text(s));
    const auto catalog = kwo_engine::read_catalog(m);
    EXPECT_EQ(catalog.patches.size(), 512u);
    const std::vector<kwo_engine::WaveEntry> waves = {
        {"SAW", 1}, {"SQUARE", 2}, {"TRIANGLE", 3}, {"SINE", 4}, {"NOISE", 5}};
    // Comparing whole vectors checks the order and the number of entries as well as each name and
    // number.
    EXPECT_EQ(catalog.waves, waves);
}

TEST(TestOsBlobs, BadSlotNameHidesEveryUserNameAndTheDiskNamesThePatches) {
    testos_gen::Options o;
    o.bad_slot = 7;
    Area2 m(blobs(o));
    ASSERT_TRUE(kwo_engine::os_signature_matches(m));
    // One bad name is enough to lose the whole list, although the patch in that slot can still be
    // read, as the next lines show.
    EXPECT_FALSE(kwo_engine::user_slot_names(m));
    m.select(7);
    auto s = SynthState::read_from_machine(m);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "TEST 008");  // the control character reads as a trailing space

    auto disk = testos_gen::build_disk({});
    if (!disk) GTEST_SKIP() << disk.error().display();
    auto logical = qforma_pkg::inflate_sysa(*disk);
    ASSERT_TRUE(logical) << logical.error().display();
    // 4 zones of 1000 logical blocks, each 32 pages of 512 bytes, make 65,536,000. The geometry
    // for this size is dereferenced unchecked on the next line, so a wrong size must end the test
    // here.
    ASSERT_EQ(logical->size(), 65'536'000u);
    auto raw = ssfdc::format(*logical, *ssfdc::Geometry::for_logical_size(logical->size()), {1, 1});
    ASSERT_TRUE(raw);
    // From here on the catalog has a disk to take names from, while the user names in RAM are
    // still refused.
    m.nand = std::move(*raw);
    const auto catalog = kwo_engine::read_catalog(m);
    ASSERT_EQ(catalog.patches.size(), 512u);
    EXPECT_EQ(catalog.patches[0].name, "Disk Lead");
    EXPECT_EQ(catalog.patches[6].name, "Disk Pad");
    // Only slots 0 and 6 have a patch file on the disk. Slot 1 has none, so it gets a made-up name
    // that counts from 1.
    EXPECT_EQ(catalog.patches[1].name, "Patch 002");
}

TEST(TestOsBlobs, DiskPatchFilesParseAsPatchesOfTheirSlots) {
    auto files = testos_gen::disk_files();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    // The zero-based slots of the two files, in the order the generator lists them; the numbers in
    // their file names are one higher, 001 and 007.
    const std::array<uint16_t, 2> slots = {0, 6};
    for (size_t i = 0; i < files->size(); ++i) {
        auto p = kwo_engine::p00::parse((*files)[i].name, (*files)[i].contents);
        ASSERT_TRUE(p) << (*files)[i].name;
        EXPECT_EQ(p->slot, slots[i]);
        // The body is a user-patch record: it reads back through the slot memory.
        Area2 m(blobs());
        // Whichever slot the file belongs to, its record goes over slot 0, so select(0) makes it
        // the current patch. A new Area2 for each file keeps the first patch out of the second
        // check.
        std::copy(p->data.begin(), p->data.end(), m.ram.begin() + USER_PATCHES_OFFSET);
        m.select(0);
        auto s = SynthState::read_from_machine(m);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->name, i == 0 ? "Disk Lead" : "Disk Pad");
    }
}

// Reads a little-endian word: bytes 01 02 00 00 give 0x201, or 513. Each byte is widened before
// its shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int. The caller
// must make sure that at + 3 is inside the vector.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A stand-in guest image: a few words of code and an erased tail.
std::vector<uint8_t> fake_guest(size_t code, size_t tail = 64) {
    std::vector<uint8_t> g(code + tail, 0xFF);
    // No code byte may be 0xFF, or it could pass for erased flash. At i = 118 the formula gives
    // 1535, whose low byte is 0xFF, so 0 is stored instead.
    for (size_t i = 0; i < code; ++i) g[i] = uint8_t(i * 13 + 1) == 0xFF ? 0 : uint8_t(i * 13 + 1);
    return g;
}

TEST(TestOsRom, FlashHoldsCodeVersionConfigurationAndBlobsInAPowerOfTwo) {
    struct Case {
        testos_gen::Options options;
        size_t flash_size;
    };
    testos_gen::Options late;
    late.signature_delay = 480'000'000;
    late.card_switch = false;
    testos_gen::Options base;
    base.base = true;
    // The NQ image is expected to fill 4 MiB and the base image 256 KiB.
    for (const Case& c : {Case{late, 4u << 20}, Case{base, 256u << 10}}) {
        const auto guest = fake_guest(1000);
        auto rom = testos_gen::build_rom(guest, c.options);
        ASSERT_TRUE(rom) << rom.error().display();
        auto flash = qforma_pkg::build_flash(*rom);
        ASSERT_TRUE(flash) << flash.error().display();
        ASSERT_EQ(flash->size(), c.flash_size);
        EXPECT_TRUE(std::equal(guest.begin(), guest.begin() + 1000, flash->begin()));
        // The guest's code is 1000 bytes long, so this is the first byte of its erased tail.
        EXPECT_EQ((*flash)[1000], 0xFF);
        EXPECT_EQ(qforma_pkg::read_version(*flash), std::optional<std::string>("0.01"));
        EXPECT_EQ(std::memcmp(flash->data() + TESTOS_VERSION_TAG_OFFSET,
                              c.options.base ? "SYRB1   " : "KQ207   ", 8),
                  0);
        const size_t k = TESTOS_CONFIG_OFFSET;
        EXPECT_EQ(le32(*flash, k), TESTOS_CONFIG_MAGIC);
        EXPECT_EQ(le32(*flash, k + 4), c.options.base ? 0u : 1u);
        EXPECT_EQ(le32(*flash, k + 8), c.options.card_switch ? 1u : 0u);
        // Neither case sets a bad slot, so both carry the marker for none.
        EXPECT_EQ(le32(*flash, k + 12), TESTOS_NO_SLOT);
        EXPECT_EQ(le32(*flash, k + 16), c.options.signature_delay);
        const uint32_t count = le32(*flash, k + 20);
        if (c.options.base) {
            // The base image carries no blobs, so there is no table to walk and blobs() is not
            // asked for any.
            EXPECT_EQ(count, 0u);
            continue;
        }
        const auto expected = blobs(c.options);
        ASSERT_EQ(count, expected.size());
        for (uint32_t i = 0; i < count; ++i) {
            // A table entry is four words: kind, flash offset, length and area-2 offset. Entry 2
            // therefore starts 32 bytes into the table.
            const size_t t = TESTOS_BLOB_TABLE_OFFSET + 16 * i;
            EXPECT_EQ(le32(*flash, t), expected[i].kind);
            const uint32_t at = le32(*flash, t + 4), length = le32(*flash, t + 8);
            EXPECT_GE(at, TESTOS_BLOB_DATA_OFFSET);
            EXPECT_EQ(at % 4, 0u);
            ASSERT_EQ(length, expected[i].bytes.size());
            // The sum is done in size_t so that it can't wrap at 32 bits. It must hold before the
            // bytes are compared, or the comparison would run off the end of the flash.
            ASSERT_LE(size_t{at} + length, flash->size());
            EXPECT_TRUE(std::equal(expected[i].bytes.begin(), expected[i].bytes.end(), flash->begin() + at));
            EXPECT_EQ(le32(*flash, t + 12), expected[i].area2_offset);
        }
    }
}

TEST(TestOsRom, GuestImagesThatReachTheVersionBlockAreRefused) {
    // The limit itself is allowed: an image of exactly TESTOS_CODE_LIMIT bytes builds, and one
    // byte more is refused. The tail is 0 so that the length is all code.
    EXPECT_TRUE(testos_gen::build_rom(fake_guest(TESTOS_CODE_LIMIT, 0), {}));
    auto too_big = testos_gen::build_rom(fake_guest(TESTOS_CODE_LIMIT + 1, 0), {});
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().display().find("reaches past flash offset 0x30000"), std::string::npos);
    // An image of nothing but erased bytes is refused too, however short it is.
    EXPECT_FALSE(testos_gen::build_rom(std::vector<uint8_t>(100, 0xFF), {}));
}

TEST(TestOsRom, TheSameOptionsGiveTheSameMemberFiles) {
    testos_gen::Options o;
    o.bad_slot = 3;
    auto a = testos_gen::build_members(fake_guest(500), o);
    // A first build that fails skips the test, but once one has worked, the second must work as
    // well.
    if (!a) GTEST_SKIP() << a.error().display();
    auto b = testos_gen::build_members(fake_guest(500), o);
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(a->rom_name, "Q-FormaNQ.rom");
    EXPECT_EQ(a->disk_name, "Q-FormaNQDiskImage.bin");
    // Comparing inside EXPECT_TRUE keeps the image bytes out of the failure message.
    EXPECT_TRUE(a->rom == b->rom);
    EXPECT_TRUE(a->disk == b->disk) << "the disk image depends on the time it was made";
}

// ---- the standard packages

std::string command_output(const std::string& cmd) {
    // Collects standard output only. A command that can't be started gives an empty string, and
    // the exit status is dropped, so callers judge by the text.
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

std::string sha256sum(const fs::path& file) {
    // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
    return command_output("sha256sum " + pkg_gen::quote(file.string())).substr(0, 64);
}

// One row per standard package: the name picks its files, and the other fields are what its flash
// configuration must hold.
struct Standard {
    const char* name;
    bool base;
    uint32_t card_switch;
    uint32_t bad_slot;
    uint32_t delay;
};
// clang-format off
const Standard STANDARD[] = {
    {"nq",         false, 1, TESTOS_NO_SLOT, 0},
    {"base",       true,  1, TESTOS_NO_SLOT, 0},
    {"nq-nocard",  false, 0, TESTOS_NO_SLOT, 0},
    {"nq-badslot", false, 1, 7,              0},
    {"nq-late",    false, 1, TESTOS_NO_SLOT, 480'000'000},
};
// clang-format on

class StandardPackage : public testing::TestWithParam<Standard> {};

TEST_P(StandardPackage, BothFormsReadAlikeAndMatchTheImagesBeside) {
    const Standard& s = GetParam();
    if (!have_package(s.name)) GTEST_SKIP() << "the standard packages were not built";
    const std::string rom_name = s.base ? "Q-Forma.rom" : "Q-FormaNQ.rom";
    const std::string disk_name = s.base ? "Q-FormaDiskImage.bin" : "Q-FormaNQDiskImage.bin";
    // The loose images are read once and serve as the reference for both the zip and the folder.
    const Bytes rom = pkg_gen::read_file(package_folder(s.name) / rom_name);
    const Bytes disk = pkg_gen::read_file(package_folder(s.name) / disk_name);

    for (const fs::path& form : {package_zip(s.name), package_folder(s.name)}) {
        SCOPED_TRACE(form.string());
        auto parts = fs::is_directory(form) ? qforma_pkg::load_dir(form) : qforma_pkg::load_zip(form);
        ASSERT_TRUE(parts) << parts.error().display();
        EXPECT_TRUE(parts->first == rom);
        EXPECT_TRUE(parts->second == disk);
        auto pkg = qforma_pkg::from_parts(parts->first, parts->second);
        ASSERT_TRUE(pkg) << pkg.error().display();
        EXPECT_EQ(pkg->model, s.base ? qforma_pkg::Model::QForma : qforma_pkg::Model::QFormaNq);
        EXPECT_EQ(pkg->version, std::optional<std::string>("0.01"));
        EXPECT_EQ(pkg->label, nullptr);
        // 2 zones of 1000 blocks of 32 pages of 512 bytes make 32,768,000; the NQ disk has 4 zones
        // and so twice that.
        EXPECT_EQ(pkg->disk.size(), s.base ? 32'768'000u : 65'536'000u);
        EXPECT_TRUE(pkg_gen::read_file(flash_file(s.name)) == pkg->flash);
        EXPECT_EQ(le32(pkg->flash, TESTOS_CONFIG_OFFSET + 4), s.base ? 0u : 1u);
        EXPECT_EQ(le32(pkg->flash, TESTOS_CONFIG_OFFSET + 8), s.card_switch);
        EXPECT_EQ(le32(pkg->flash, TESTOS_CONFIG_OFFSET + 12), s.bad_slot);
        EXPECT_EQ(le32(pkg->flash, TESTOS_CONFIG_OFFSET + 16), s.delay);
        if (s.base) {
            // Only the NQ packages come with a raw NAND image; for those, formatting the package's
            // disk again must give the same bytes.
            EXPECT_FALSE(fs::exists(nand_file(s.name)));
        } else {
            auto raw = ssfdc::format(pkg->disk, *ssfdc::Geometry::for_logical_size(pkg->disk.size()), {1, 1});
            ASSERT_TRUE(raw);
            EXPECT_TRUE(pkg_gen::read_file(nand_file(s.name)) == *raw);
        }

        // kwo-pkg-info tells the same, with the digests sha256sum gives.
        const std::string info =
            command_output(std::string(KWO_PKG_INFO_EXE) + " " + pkg_gen::quote(form.string()));
        const std::string geometry =
            s.base ? "disk geometry: 2 zones, 1024 physical and 1000 logical blocks per zone, "
                     "32 pages per block\n"
                   : "disk geometry: 4 zones, 1024 physical and 1000 logical blocks per zone, "
                     "32 pages per block\n";
        // Each expected line ends in its newline so that a longer value can't match: "model:
        // QForma" alone would also be found in "model: QFormaNq".
        for (const std::string& line :
             {std::string("model: ") + (s.base ? "QForma" : "QFormaNq") + "\n",
              std::string("version: 0.01\n"),
              "rom sha256: " + sha256sum(package_folder(s.name) / rom_name) + "\n",
              "disk sha256: " + sha256sum(package_folder(s.name) / disk_name) + "\n", geometry,
              std::string("cis block: 0\n")})
            EXPECT_NE(info.find(line), std::string::npos) << line << "not in\n" << info;
    }
    // The .p00 files on the disk, beside.
    EXPECT_EQ(pkg_gen::read_file(p00_folder(s.name) / "001 Disk Lead.p00").size(), 5402u);
    EXPECT_EQ(pkg_gen::read_file(p00_folder(s.name) / "007 Disk Pad.p00").size(), 5402u);
}

INSTANTIATE_TEST_SUITE_P(Packages, StandardPackage, testing::ValuesIn(STANDARD),
                         [](const testing::TestParamInfo<Standard>& i) {
                             std::string n = i.param.name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "nq-nocard" becomes "nq_nocard".
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace
}  // namespace testos
#endif
