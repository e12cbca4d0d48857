// The patch catalog: user-patch names from patch memory, the wave list, and
// the fallback to the .p00 files of the internal disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/catalog.h"
#include "engine/param_table.h"
#include "engine/synth_readers.h"
#include "fixture.h"
#include "kwo/strfmt.h"
#include "ssfdc/ssfdc.h"

namespace kwo_engine {
namespace {

using testing::FakeMachine;
using testing::long_entry;
using testing::running_machine;
using testing::set_name_at;
using testing::short_entry;

// Slots count from 0, so slot 0 is at the start of the user patches and slot 511 is 511 records
// further on.
uint32_t slot_offset(int s) { return USER_PATCHES_OFFSET + PATCH_RECORD_SIZE * static_cast<uint32_t>(s); }

// Every slot gets a printable name, because one bad character anywhere makes the reader give up on
// the whole list. Tests then spoil or replace single slots.
FakeMachine machine_with_names() {
    FakeMachine m = running_machine();
    for (int s = 0; s < USER_SLOTS; ++s) set_name_at(m.ram, slot_offset(s), kwo::strfmt("Name %d", s));
    return m;
}

TEST(UserSlots, NamesOfAllSlotsFromPatchMemory) {
    FakeMachine m = machine_with_names();
    // The trailing spaces must be trimmed from the result. The name put in slot 511 fills all
    // twelve characters, so nothing is cut there.
    set_name_at(m.ram, slot_offset(0), "Init  ");
    set_name_at(m.ram, slot_offset(511), "Last Patch 1");
    auto names = user_slot_names(m);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 512u);
    EXPECT_EQ((*names)[0], "Init");
    EXPECT_EQ((*names)[300], "Name 300");
    EXPECT_EQ((*names)[511], "Last Patch 1");
}

TEST(UserSlots, OneUnprintableCharacterMakesAllUnknown) {
    // 31 and 127 are the codes just outside the printable range 32 to 126.
    for (uint32_t bad : {31u, 127u}) {
        FakeMachine m = machine_with_names();
        // Parameter 270 is the twelfth character, so 265 is the seventh: the check must reach into
        // the middle of a name, not stop at its first letter.
        testing::set_raw_at(m.ram, slot_offset(200), 265, bad);
        EXPECT_FALSE(user_slot_names(m)) << bad;
    }
    FakeMachine m = machine_with_names();
    testing::set_raw_at(m.ram, slot_offset(200), 265, 126);
    EXPECT_TRUE(user_slot_names(m)) << "126 is the last printable code";
}

TEST(UserSlots, UnrecognisedOsOrUnreadableNameGivesNothing) {
    FakeMachine base(0, Model::QForma);
    EXPECT_FALSE(user_slot_names(base));
    FakeMachine empty;
    EXPECT_FALSE(user_slot_names(empty));
    FakeMachine no_desc = machine_with_names();
    // Parameter 270 describes the twelfth character. Once its entry is a continuation instead of a
    // start, that character cannot be located, and no names are given although the text in RAM is
    // intact.
    for (uint32_t k = 270; k < 278; ++k) testing::put_continuation(no_desc.ram, k);
    EXPECT_FALSE(user_slot_names(no_desc));
}

TEST(UserSlots, RamEndingInsideTheLastNameGivesNothing) {
    const FakeMachine full = machine_with_names();
    auto last = locate(full.ram, 270);  // the twelfth character
    ASSERT_TRUE(last);
    // One past the last byte the reader needs: the field's bits are rounded up to whole bytes. A
    // field at bit 4 with a width of 8 would give (4 + 8 + 7) / 8 = 2 bytes.
    const size_t end =
        slot_offset(511) + last->desc.byte_offset + (last->desc.bit_offset + last->desc.width() + 7) / 8;
    // With 0 bytes cut, RAM ends exactly behind the last character and the names are read. One
    // byte less already makes the whole result absent, not just the last name.
    for (size_t cut : {0, 1, 11}) {
        FakeMachine m(static_cast<uint32_t>(end - cut));
        // The copy is bounded by the smaller machine's RAM, so both machines hold the same bytes
        // up to the cut.
        std::copy(full.ram.begin(), full.ram.begin() + m.ram.size(), m.ram.begin());
        EXPECT_EQ(user_slot_names(m).has_value(), cut == 0) << cut << " bytes short";
    }
}

TEST(Catalog, PatchMemoryNamesWithDefaultsForEmptyOnes) {
    FakeMachine m = machine_with_names();
    // An empty name is valid in patch memory, but the catalog replaces it by a default with the
    // slot number counted from 1: slot 6 becomes Patch 007.
    set_name_at(m.ram, slot_offset(6), "");
    SynthCatalog c = read_catalog(m);
    ASSERT_EQ(c.patches.size(), 512u);
    EXPECT_EQ(c.patches[6], (PatchEntry{"Patch 007", 6}));
    EXPECT_EQ(c.patches[7], (PatchEntry{"Name 7", 7}));
}

TEST(Catalog, NoNamesAndNoDiskGivesAnEmptyList) {
    // This machine has neither readable names nor a NAND image, so not even the default names
    // appear. A NAND image that is present but empty gives 512 defaults instead.
    FakeMachine m;
    SynthCatalog c = read_catalog(m);
    EXPECT_TRUE(c.patches.empty());
    EXPECT_TRUE(c.waves.empty());
}

// Record i of the wave table; record 1 is the table's first.
size_t wave_record(uint32_t i) { return WAVE_TABLE_OFFSET + WAVE_RECORD_SIZE * (size_t{i} - 1); }

// Writes just the given bytes, with no terminator. The bound covers those bytes rather than the
// whole name field, which lets a test place a short name in a record whose field is cut off by the
// end of RAM.
void put_wave(FakeMachine& m, uint32_t i, std::vector<uint8_t> name) {
    ASSERT_LE(wave_record(i) + name.size(), m.ram.size());
    std::copy(name.begin(), name.end(), m.ram.begin() + wave_record(i));
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Catalog, WaveListKeepsPrintableNames) {
    FakeMachine m = machine_with_names();
    // Record 1 begins at the table's first byte, record 511 at 510 records on.
    const std::string first = "  Saw Wave  ", last = "Last";
    // The first and last records are placed by plain offsets, not through wave_record, so that a
    // wrong record origin in the helper could not agree with the same mistake in the reader.
    std::copy(first.begin(), first.end(), m.ram.begin() + WAVE_TABLE_OFFSET);
    std::copy(last.begin(), last.end(), m.ram.begin() + WAVE_TABLE_OFFSET + WAVE_RECORD_SIZE * 510);
    put_wave(m, 2, bytes("    "));                 // all spaces
    put_wave(m, 3, {'B', 'a', 'd', 0x7F});         // unprintable
    put_wave(m, 4, bytes("SixteenCharsLong"));     // no terminator
    put_wave(m, 5, {'C', 'u', 't', 0, 'X', 'Y'});  // stops at the first 0
    SynthCatalog c = read_catalog(m);
    // Skipped records leave holes in the numbering: entries keep their record number, so 4 follows
    // 1. Spaces are trimmed on both sides of the name.
    const std::vector<WaveEntry> expected = {
        {"Saw Wave", 1}, {"SixteenCharsLong", 4}, {"Cut", 5}, {"Last", 511}};
    EXPECT_EQ(c.waves, expected);
    EXPECT_TRUE(c.patches.size() == 512u);
}

TEST(Catalog, WaveTableCutShortByTheEndOfRam) {
    FakeMachine full = running_machine();
    // RAM ends one byte short of the end of record 3's name.
    FakeMachine m(static_cast<uint32_t>(wave_record(3) + WAVE_NAME_SIZE - 1));
    std::copy(full.ram.begin(), full.ram.begin() + m.ram.size(), m.ram.begin());
    put_wave(m, 1, bytes("One"));
    put_wave(m, 2, bytes("Two"));
    // The five letters fit into RAM, but the name field is one byte short, so the record is left
    // out rather than read as far as it goes.
    put_wave(m, 3, bytes("Three"));
    const std::vector<WaveEntry> expected = {{"One", 1}, {"Two", 2}};
    EXPECT_EQ(read_catalog(m).waves, expected);
}

// A file name with what the parser makes of it. The three digits run from 001 to 512 and the slot
// from 0, so 012 gives slot 11; 000, 513 and names without three leading digits give no value.
struct FileNameCase {
    const char* text;
    std::optional<std::pair<uint16_t, std::string>> expected;
};

class PatchFileName : public ::testing::TestWithParam<FileNameCase> {};

TEST_P(PatchFileName, GivesSlotAndName) {
    EXPECT_EQ(parse_patch_filename(GetParam().text), GetParam().expected) << GetParam().text;
}

using P = std::pair<uint16_t, std::string>;
// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PatchFileName, ::testing::Values(
    FileNameCase{"  012 Warm Pad.p00  ", P{11, "Warm Pad"}},
    FileNameCase{"512.P00", P{511, ""}},
    FileNameCase{"001_:_Lead", P{0, "Lead"}},
    FileNameCase{"007 Pad.P0o", P{6, "Pad.P0o"}},
    FileNameCase{"007 - Pad", P{6, "- Pad"}},
    FileNameCase{"005.p00", P{4, ""}},
    FileNameCase{"100 Name.p00.p00", P{99, "Name.p00"}},
    FileNameCase{"042 Caf\xC3\xA9 \xE2\x99\xAA", P{41, "Caf\xC3\xA9 \xE2\x99\xAA"}},
    FileNameCase{"\xE3\x80\x80" "043 Wide\xC2\xA0\xE3\x80\x80", P{42, "Wide"}},
    FileNameCase{"044 Tail \xC2\xA0.p00", P{43, "Tail"}},
    FileNameCase{"045 Odd\xA0", P{44, "Odd\xA0"}},
    FileNameCase{"000 Init.p00", std::nullopt},
    FileNameCase{"513 X.p00", std::nullopt},
    FileNameCase{"12 X.p00", std::nullopt},
    FileNameCase{".p00", std::nullopt},
    FileNameCase{"", std::nullopt},
    FileNameCase{"01", std::nullopt},
    FileNameCase{"abc", std::nullopt},
    FileNameCase{"012\x80 broken", std::nullopt}));
// clang-format on

// ---- Directory entries laid by hand into NAND pages -------------------------

constexpr size_t PAGE = 528;

// Builds raw pages by hand, with no boot sector or FAT, to feed directory entries straight to the
// reader. Unused bytes stay 0xFF. Nothing checks the page count, so a test must reserve enough
// pages.
struct Nand {
    std::vector<uint8_t> raw;
    size_t page = 0, slot = 0;

    explicit Nand(size_t pages) : raw(pages * PAGE, 0xFF) {}
    void add(const std::array<uint8_t, 32>& e) {
        // Sixteen entries of 32 bytes fill the first 512 bytes of a 528-byte page. The 16 bytes
        // behind them hold no entries and stay 0xFF.
        std::copy(e.begin(), e.end(), raw.begin() + page * PAGE + slot * 32);
        if (++slot == 16) slot = 0, ++page;
    }
    void skip_to_page(size_t p) { page = p, slot = 0; }
};

// Gives one UTF-16 unit per char, which is right for ASCII only; other characters have to be added
// as units.
std::vector<uint16_t> u16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// The machine has no RAM, so patch memory cannot supply names and the catalog must come from the
// pages. The wave list stays empty for the same reason.
SynthCatalog catalog_of(std::vector<uint8_t> raw) {
    FakeMachine m(0);
    m.nand = std::move(raw);
    return read_catalog(m);
}

TEST(DiskCatalog, LongNamesShortNamesAndDefaults) {
    Nand n(4);
    // "012 Warm Pad Long.p00": two parts, last part first on disk.
    n.add(long_entry(0x42, u16("Long.p00")));
    // A long name entry holds up to 13 UTF-16 units, and this part uses all 13 with its final
    // space. The low bits of the first byte give the part number, and 0x40 marks the last part:
    // 0x42 is part 2 and the last.
    n.add(long_entry(0x01, u16("012 Warm Pad ")));
    n.add(short_entry("012WAR~1", "P00"));
    n.add(short_entry("005", "p00"));
    n.add(short_entry("300", "P00", 0x10));  // a directory
    n.add(short_entry("301", "P00", 0x08));  // a volume label
    n.add(short_entry("302", "TXT"));
    // Long name of a file that is not a patch: its parts must not leak.
    n.add(long_entry(0x41, u16("303 Text.txt")));
    // This short entry ends the long name before it, although TXT makes it no patch. Otherwise 303
    // Text.txt would be taken for the next file, 304 PAD.
    n.add(short_entry("303TEX~1", "TXT"));
    n.add(short_entry("304 PAD", "p00"));
    SynthCatalog c = catalog_of(n.raw);
    ASSERT_EQ(c.patches.size(), 512u);
    EXPECT_EQ(c.patches[11].name, "Warm Pad Long");
    EXPECT_EQ(c.patches[4].name, "") << "a file without a name keeps it empty";
    // Slots 299 to 302 keep their default names, since the directory, the volume label and the two
    // TXT files name no patch.
    EXPECT_EQ(c.patches[299].name, "Patch 300");
    EXPECT_EQ(c.patches[300].name, "Patch 301");
    EXPECT_EQ(c.patches[301].name, "Patch 302");
    EXPECT_EQ(c.patches[302].name, "Patch 303");
    EXPECT_EQ(c.patches[303].name, "PAD");
    EXPECT_EQ(c.patches[511], (PatchEntry{"Patch 512", 511}));
    EXPECT_TRUE(c.waves.empty());
}

TEST(DiskCatalog, PartsCrossPagesAndAreClearedByFreeAndDeletedEntries) {
    Nand n(4);
    n.skip_to_page(0);
    // Starts at the last of the 16 entries, so the two parts of the first long name fall on
    // different pages and the parts collected so far must survive the page change.
    n.slot = 15;
    n.add(long_entry(0x42, u16("Bell.p00")));  // last entry of page 0
    n.add(long_entry(0x01, u16("020 ")));      // first entry of page 1
    n.add(short_entry("020BEL~1", "P00"));
    n.add(long_entry(0x41, u16("021 Lost.p00")));
    // An entry of zeros clears the collected parts but does not end the scan: the short entry
    // after it is still read and gives slot 20 its name from what follows the digits.
    n.add(std::array<uint8_t, 32>{});  // free entry
    n.add(short_entry("021LOS~1", "P00"));
    std::array<uint8_t, 32> deleted = long_entry(0x41, u16("022 Gone.p00"));
    // 0xE5 as the first byte marks a deleted entry. It must neither add its own text nor leave the
    // parts before it in place, so 023 falls back to its short name and 022 keeps the default.
    deleted[0] = 0xE5;
    n.add(long_entry(0x41, u16("023 Half.p00")));
    n.add(deleted);
    n.add(short_entry("023HAL~1", "P00"));
    // A new first part restarts the name.
    n.add(long_entry(0x41, u16("024 Stale.p00")));
    // 0x41 carries the last-part mark, and that part comes first on disk. It therefore starts a
    // new name and drops 024 Stale.p00, which no short entry had claimed.
    n.add(long_entry(0x41, u16("025 Fresh.p00")));
    n.add(short_entry("025FRE~1", "P00"));
    SynthCatalog c = catalog_of(n.raw);
    EXPECT_EQ(c.patches[19].name, "Bell");
    EXPECT_EQ(c.patches[20].name, "LOS~1") << "the free entry cleared the long name, the short name counts";
    EXPECT_EQ(c.patches[21].name, "Patch 022");
    EXPECT_EQ(c.patches[22].name, "HAL~1");
    EXPECT_EQ(c.patches[23].name, "Patch 024");
    EXPECT_EQ(c.patches[24].name, "Fresh");
}

TEST(DiskCatalog, SequenceOrderLaterFilesWinAndUtf16) {
    Nand n(2);
    // Parts in an unusual order are sorted by their sequence numbers.
    n.add(long_entry(0x43, u16("p00")));
    // The parts lie on disk as 3, 1, 2. Joined by number they read 030 A B.p00, which gives slot
    // 29 the name A B.
    n.add(long_entry(0x01, u16("030 A")));
    n.add(long_entry(0x02, u16(" B.")));
    n.add(short_entry("030AB~1", "P00"));
    n.add(long_entry(0x41, u16("031 First.p00")));
    n.add(short_entry("031FIR~1", "P00"));
    // Both files name slot 30, and the one found later replaces the first.
    n.add(long_entry(0x41, u16("031 Later.p00")));
    n.add(short_entry("031SEC~1", "P00"));
    // A surrogate pair, a lone surrogate and a character outside ASCII.
    std::vector<uint16_t> units = u16("032 Piano ");
    // 0xD83C and 0xDFB9 form one character, 0x00E9 stands alone, and 0xDC00 has no partner and
    // must become the replacement character U+FFFD.
    units.insert(units.end(), {0xD83C, 0xDFB9, 0x00E9, 0xDC00});
    for (uint16_t u : u16(".p00")) units.push_back(u);
    // The ten units of the start plus the pair and 0x00E9 make 13, so part 2 opens with the lone
    // 0xDC00 followed by the extension. Part 2 is stored first, as on a real disk.
    n.add(long_entry(0x42, std::vector<uint16_t>(units.begin() + 13, units.end())));
    n.add(long_entry(0x01, std::vector<uint16_t>(units.begin(), units.begin() + 13)));
    n.add(short_entry("032~1", "P00"));
    SynthCatalog c = catalog_of(n.raw);
    EXPECT_EQ(c.patches[29].name, "A B");
    EXPECT_EQ(c.patches[30].name, "Later");
    EXPECT_EQ(c.patches[31].name, "Piano \xF0\x9F\x8E\xB9\xC3\xA9\xEF\xBF\xBD");
}

TEST(DiskCatalog, ShortNameBytesDecodeWithReplacement) {
    Nand n(1);
    auto e = short_entry("040", "P00");
    e[3] = ' ';
    // 0xC3 opens a two-byte UTF-8 sequence, but x cannot continue it. The first byte becomes
    // U+FFFD and x is kept, not swallowed.
    e[4] = 0xC3;  // a truncated sequence
    e[5] = 'x';
    n.add(e);
    SynthCatalog c = catalog_of(n.raw);
    EXPECT_EQ(c.patches[39].name, "\xEF\xBF\xBDx");
}

TEST(DiskCatalog, PartialTrailingPageIsIgnored) {
    Nand n(1);
    n.add(short_entry("050", "P00"));
    std::vector<uint8_t> raw = n.raw;
    // The image is now 628 bytes long: one page of 528 and a rest of 100 that does not make a
    // second page.
    raw.resize(raw.size() + 100, 0);  // not a whole page
    std::copy(n.raw.begin(), n.raw.begin() + 32, raw.end() - 100);
    SynthCatalog c = catalog_of(raw);
    EXPECT_EQ(c.patches[49].name, "");
    // An image without a single page is still a disk, so the list has its 512 entries, unlike on a
    // machine with no NAND image.
    EXPECT_EQ(catalog_of({}).patches.size(), 512u);
}

// ---- A FAT disk made with mtools, formatted as the SmartMedia card ----------

class MtoolsDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/kwo-engine-fat-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image_ = dir_ / "disk.img";
        std::ofstream(dir_ / "body") << "patch";
        std::ofstream(image_).close();
        // 1,000 tracks, 2 heads and 32 sectors of 512 bytes make 32,768,000 bytes, the same
        // geometry mformat is given below. The two must agree.
        std::filesystem::resize_file(image_, 32'768'000);
        run("mformat -i '" + image_.string() + "' -t 1000 -h 2 -s 32 ::");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Needs the mtools programs on the path. Their output is discarded, so a failure shows the
    // command alone; the ASSERT leaves this helper, not the calling test.
    void run(const std::string& cmd) {
        std::string full = "MTOOLS_SKIP_CHECK=1 " + cmd + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
    }
    // The name is put between single quotes for the shell: spaces are fine, but a single quote in
    // it would end the argument early. It may start with a folder, which must exist already.
    void copy(const std::string& name) {
        run("mcopy -i '" + image_.string() + "' '" + (dir_ / "body").string() + "' '::" + name + "'");
    }
    std::vector<uint8_t> nand() {
        std::ifstream in(image_, std::ios::binary);
        std::vector<uint8_t> logical((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The function returns a value, so ASSERT cannot be used here. A failed step is recorded
        // by EXPECT and gives an empty image, which the test then catches before it reads the
        // catalog.
        auto g = ssfdc::Geometry::for_logical_size(logical.size());
        EXPECT_TRUE(g);
        if (!g) return {};
        auto raw = ssfdc::format(logical, *g, {1, 1});
        EXPECT_TRUE(raw);
        return raw ? *raw : std::vector<uint8_t>{};
    }

    std::filesystem::path dir_, image_;
};

TEST_F(MtoolsDisk, CatalogFallsBackToTheDisksPatchFiles) {
    copy("012 Warm Pad.p00");
    copy("005.p00");
    copy("100 A Rather Long Patch Name.p00");
    copy("200 Deleted.p00");
    copy("README.TXT");
    run("mmd -i '" + image_.string() + "' ::sub");
    // The file sits in a subdirectory and has an upper-case extension; it must be found all the
    // same and fill slot 299.
    copy("sub/300 In Sub.P00");
    // Deleting after the later copies leaves a real deleted entry among live ones. Slot 199 must
    // show its default name, not the old one.
    run("mdel -i '" + image_.string() + "' '::200 Deleted.p00'");

    FakeMachine m = running_machine();  // the OS runs, but its patch memory holds no names
    m.nand = nand();
    ASSERT_FALSE(m.nand->empty());
    // Confirms the condition for the fallback: if patch memory gave names, the catalog would take
    // those and the disk would go untested.
    ASSERT_FALSE(user_slot_names(m));
    SynthCatalog c = read_catalog(m);
    ASSERT_EQ(c.patches.size(), 512u);
    EXPECT_EQ(c.patches[11].name, "Warm Pad");
    EXPECT_EQ(c.patches[4].name, "");
    EXPECT_EQ(c.patches[99].name, "A Rather Long Patch Name");
    EXPECT_EQ(c.patches[199].name, "Patch 200");
    EXPECT_EQ(c.patches[299].name, "In Sub");
    EXPECT_EQ(c.patches[0].name, "Patch 001");
}

}  // namespace
}  // namespace kwo_engine
