/*
 * Checks the state image of a record: where each field lies, what export and import convert, which
 * images import refuses, and that an imported record runs on like its source. The tests export a
 * record, patch the bytes at fixed offsets, import them and compare fields or a second export.
 * Multi-byte values are stored low byte first, behind a header with the version and the number of
 * external-RAM address bits. The DINT edges come last and vary in number, so their count is the
 * final field of the fixed part. The running tests depend on stepping both records through the
 * same frames and syncs.
 */
#include <gtest/gtest.h>

#include <random>

#include "zoa-dsp/image.h"
#include "zoa-dsp/tests/helpers.h"
#include "zoa-dsp/zoa.h"

namespace {

using namespace zoa_dsp;
using image::ImageError;
using Kind = image::ImageError::Kind;

// Offsets of the image layout used below.
constexpr size_t kCore0 = 8;
// A core record takes 2122 bytes, so core 1 starts at 8 + 2122 = 2130.
constexpr size_t kCore1 = 2130;
// The ring position takes the four bytes before this, and an accumulator is 21 bytes long, so B
// follows at 2052 + 21 = 2073.
constexpr size_t kAccA = 2052;  // within a core block
constexpr size_t kHead = 16;    // within an accumulator
constexpr size_t kPc = 2094;
constexpr size_t kJat = 2098;
constexpr size_t kJto = 2102;
constexpr size_t kLm30 = 2111;
constexpr size_t kEramWordsAt = 6336;
// The words end at 6336 + 4 * 2^19 = 2,103,488, where the 2-byte companion entries start; these
// end at 2,103,488 + 2 * 2^19 = 3,152,064.
constexpr size_t kEramBlock = 3'152'064;
constexpr size_t kEramPos = kEramBlock + 18;
constexpr size_t kDintState = 3'152'166;
constexpr size_t kProgram1 = 3'156'268;
// Each core's program takes 1024 * 4 = 4096 bytes: core 0's starts at 3,152,172, core 1's here,
// and the configuration follows 4096 bytes later.
constexpr size_t kConfig = 3'160'364;
constexpr size_t kHostMode = 3'160'372;
constexpr size_t kExternalClock = 3'160'385;
// With its four bytes the fixed part ends at 3,160,407, where the first edge goes.
constexpr size_t kEdgeCount = 3'160'403;

// Overwrites four bytes in place, low byte first; the buffer must already reach at + 4.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    // Each byte is widened to unsigned before its shift, because a plain byte would be promoted to
    // int and a shift by 24 could reach the sign bit.
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// Expects an image without edges, since it replaces the count and appends to the end. An edge
// takes four bytes: the clock, low byte first, then the old and the new state. Clock 550 is stored
// as 0x26, 0x02.
std::vector<uint8_t> with_edges(std::vector<uint8_t> b, const std::vector<zoa::DintEdge>& edges) {
    put32(b, kEdgeCount, static_cast<uint32_t>(edges.size()));
    for (const auto& e : edges) {
        b.push_back(static_cast<uint8_t>(e.clock));
        b.push_back(static_cast<uint8_t>(e.clock >> 8));
        b.push_back(e.prev_state);
        b.push_back(e.new_state);
    }
    return b;
}

TEST(Image, FreshRecord) {
    auto z = zoa::Zoa::create();
    const auto b = z->export_image();
    ASSERT_EQ(b.size(), image::kFixedBytes);
    EXPECT_EQ(get32(b, 0), 1u);
    EXPECT_EQ(get32(b, 4), 19u);
    const std::vector<uint8_t> config(b.begin() + kConfig, b.begin() + kConfig + 8);
    EXPECT_EQ(config, (std::vector<uint8_t>{0xAA, 0x00, 0x90, 0x54, 0xC7, 0, 0, 0}));
    for (size_t core : {kCore0, kCore1}) {
        EXPECT_EQ(get32(b, core + kJat), 0xFFFFFFFFu);
        EXPECT_EQ(get32(b, core + kJto), 0xFFFFFFFFu);
    }
    EXPECT_EQ(b[kDintState], 2);
    EXPECT_EQ(get32(b, kEdgeCount), 0u);
    EXPECT_EQ(b[kEramBlock + 97], 0x40);  // mm
    EXPECT_EQ(b[kEramBlock + 98], 1);     // cmp

    auto other = zoa::Zoa::create();
    ASSERT_TRUE(other->import_image(b));
    EXPECT_EQ(other->export_image(), b);
}

TEST(Image, EdgesFollowTheFixedPart) {
    auto z = zoa::Zoa::create();
    const auto b = with_edges(z->export_image(), {{38, 3, 1}, {550, 1, 3}});
    // 3,160,407 fixed bytes plus two edges of four bytes each.
    ASSERT_EQ(b.size(), 3'160'415u);
    ASSERT_TRUE(z->import_image(b));
    EXPECT_EQ(z->dint_log, (std::vector<zoa::DintEdge>{{38, 3, 1}, {550, 1, 3}}));
    EXPECT_EQ(z->export_image(), b);
}

TEST(Image, AFullEdgeLogIsKept) {
    // Nine DINT changes without a drain: the log keeps the first eight, as the
    // native chip's does, and they travel through the image.
    auto z = zoa::Zoa::create();
    for (uint8_t k = 0; k < 9; ++k) {
        // Even k sets the line and odd k clears it, so each of the nine syncs sees a change.
        // sync_clocks is the clock the edge is logged with, which is why the eighth edge, k = 7,
        // reads clock 7, state 3 to 2.
        z->runtime.cores[0].dint = k & 1 ? 0 : 1;
        z->runtime.sync_clocks = k;
        z->sync();
    }
    ASSERT_EQ(z->dint_log.size(), zoa::kDintLogLimit);
    EXPECT_EQ(z->dint_log.back(), (zoa::DintEdge{7, 3, 2}));
    EXPECT_EQ(z->runtime.dint_state, 3);  // the ninth change applied, not logged
    auto other = zoa::Zoa::create();
    ASSERT_TRUE(other->import_image(z->export_image()));
    EXPECT_EQ(other->dint_log, z->dint_log);
}

// The number in an error depends on its kind. Truncated gives the offset where the read that ran
// short began: with 7 bytes, the field at 4 lacks one byte, so it reports 4. Version and EramSize
// give the value found, Trailing the count of surplus bytes, and Range the offset of the refused
// field.
TEST(Image, Errors) {
    auto fresh = zoa::Zoa::create();
    const auto good = fresh->export_image();
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> bytes;
        ImageError error;
    };
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    auto poke32 = [&](size_t at, uint32_t v) {
        auto b = good;
        put32(b, at, v);
        return b;
    };
    // Arrays are read element by element, so a cut 10 bytes into the IRAM reports the word at 8,
    // whereas the eight configuration bytes are read as one block and report its start. An edge
    // count larger than the bytes left is reported as truncated, even when it also exceeds the
    // limit; nine edges that are all present give a range error. The pending jump case leaves the
    // target at its fresh -1, and the error names the target, not the jump.
    const Case cases[] = {
        {"empty", [&] { return cut(0); }, {Kind::Truncated, 0}},
        {"cut to 7 bytes", [&] { return cut(7); }, {Kind::Truncated, 4}},
        {"version 2", [&] { return poke32(0, 2); }, {Kind::Version, 2}},
        {"18 address bits", [&] { return poke32(4, 18); }, {Kind::EramSize, 18}},
        {"cut inside core 0's IRAM", [&] { return cut(kCore0 + 10); }, {Kind::Truncated, kCore0 + 8}},
        {"cut inside core 1's accumulator",
         [&] { return cut(kCore1 + kAccA + 3); },
         {Kind::Truncated, kCore1 + kAccA}},
        {"cut inside the ERAM words",
         [&] { return cut(kEramWordsAt + 4001); },
         {Kind::Truncated, kEramWordsAt + 4000}},
        {"cut inside the configuration", [&] { return cut(kConfig + 7); }, {Kind::Truncated, kConfig}},
        {"cut before the edge count", [&] { return cut(kEdgeCount + 2); }, {Kind::Truncated, kEdgeCount}},
        {"edge count 3 with two edges",
         [&] {
             auto b = with_edges(good, {{1, 2, 3}, {2, 3, 2}});
             // with_edges has written a count of 2, so the count must be raised after it.
             put32(b, kEdgeCount, 3);
             return b;
         },
         {Kind::Truncated, image::kFixedBytes}},
        {"nine edges",
         [&] {
             return with_edges(good, std::vector<zoa::DintEdge>(9, {1, 2, 3}));
         },
         {Kind::Range, kEdgeCount}},
        {"huge edge count",
         [&] { return poke32(kEdgeCount, 0xFFFFFFFF); },
         {Kind::Truncated, image::kFixedBytes}},
        {"one trailing byte",
         [&] {
             auto b = good;
             b.push_back(0);
             return b;
         },
         {Kind::Trailing, 1}},
        {"trailing bytes after edges",
         [&] {
             auto b = with_edges(good, {{1, 2, 3}});
             // Three bytes are less than one edge, and with the count at 1 they are left over as
             // trailing.
             b.insert(b.end(), {1, 2, 3});
             return b;
         },
         {Kind::Trailing, 3}},
        // values the engine cannot hold
        {"head 3", [&] { return poke32(kCore0 + kAccA + kHead, 3); }, {Kind::Range, kCore0 + kAccA + kHead}},
        {"ring position 256", [&] { return poke32(kCore1 + 2048, 256); }, {Kind::Range, kCore1 + 2048}},
        {"pc 1025", [&] { return poke32(kCore0 + kPc, 1025); }, {Kind::Range, kCore0 + kPc}},
        {"jump target 1024", [&] { return poke32(kCore0 + kJto, 1024); }, {Kind::Range, kCore0 + kJto}},
        {"jump target -2", [&] { return poke32(kCore1 + kJto, 0xFFFFFFFE); }, {Kind::Range, kCore1 + kJto}},
        {"pending jump without a target",
         [&] { return poke32(kCore1 + kJat, 5); },
         {Kind::Range, kCore1 + kJto}},
        {"ERAM position 2^19", [&] { return poke32(kEramPos, 1u << 19); }, {Kind::Range, kEramPos}},
        {"host mode 4",
         [&] {
             // The host mode is a single byte; a four-byte poke would also overwrite the start of
             // host_word behind it.
             auto b = good;
             b[kHostMode] = 4;
             return b;
         },
         {Kind::Range, kHostMode}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto z = zoa::Zoa::create();
        // The record gets a program word and an external-RAM word of its own, so that a refused
        // import that had already copied or cleared something would show in the comparison.
        test::write_slot(*z, 1, 3, 0x1234);
        z->runtime.eram.words[9] = 99;
        const auto before = z->export_image();
        auto r = z->import_image(c.bytes());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error) << r.error().display();
        EXPECT_EQ(z->export_image(), before);  // the record is unchanged
    }
}

TEST(Image, ErrorTexts) {
    EXPECT_EQ((ImageError{Kind::Truncated, 4}).display(), "state image truncated at byte 4");
    EXPECT_EQ((ImageError{Kind::Version, 2}).display(), "state image version 2 is not 1");
    EXPECT_EQ((ImageError{Kind::EramSize, 18}).display(),
              "state image has 18 external-RAM address bits, not 19");
    EXPECT_EQ((ImageError{Kind::Trailing, 1}).display(), "state image has 1 trailing bytes");
    EXPECT_EQ((ImageError{Kind::Range, 8}).display(), "state image field at byte 8 is out of range");
}

// Flags are read as zero or non-zero but written as 0 or 1. An image with 2 or 0x80 in a flag is
// therefore accepted, yet does not export to the same bytes.
TEST(Image, FieldConversions) {
    auto fresh = zoa::Zoa::create();
    auto b = fresh->export_image();
    b[kCore0 + kLm30] = 2;  // any non-zero flag byte reads as set
    b[kExternalClock] = 0x80;
    put32(b, kCore1 + kAccA + kHead, 2);
    // Slot 5 of core 1 is entry 1 * 1024 + 5 = 1029 in the decoded table, which import has to
    // refill from the new words.
    put32(b, kProgram1 + 4 * 5, 0x0ABCDEF);
    auto z = zoa::Zoa::create();
    z->scratch[1][7] = 5;
    ASSERT_TRUE(z->import_image(b));
    EXPECT_TRUE(z->runtime.cores[0].lm30);
    EXPECT_TRUE(z->external_clock);
    EXPECT_EQ(z->runtime.cores[1].acc_a.head, 2u);
    EXPECT_EQ(z->decoded[1029], common::Instr::decode(0x0ABCDEF));
    EXPECT_TRUE(z->program_dirty);
    EXPECT_EQ(z->scratch[1][7], 0);  // derived state starts afresh
    const auto again = z->export_image();
    EXPECT_EQ(again[kCore0 + kLm30], 1);
    EXPECT_EQ(again[kExternalClock], 1);
    EXPECT_EQ(get32(again, kCore1 + kAccA + kHead), 2u);
}

// mode20, mode60_or_sb and latency are not taken from the image but follow from mm, cmp and sb;
// the latency here is 8 instead of the 5 at power-on. The host mode is a stored copy: 2 is kept
// although configuration byte 3 is 0x54, whose low two bits are 0.
TEST(Image, ModeFlagsAreRecomputedAndMirrorsTakenAsStored) {
    auto fresh = zoa::Zoa::create();
    auto b = fresh->export_image();
    b[kEramBlock + 97] = 0x20;  // mm
    b[kEramBlock + 98] = 0;     // cmp
    b[kEramBlock + 99] = 1;     // sb
    b[kHostMode] = 2;           // not what configuration byte 3 says
    auto z = zoa::Zoa::create();
    ASSERT_TRUE(z->import_image(b));
    EXPECT_TRUE(z->runtime.eram.mode20);
    EXPECT_TRUE(z->runtime.eram.mode60_or_sb);
    EXPECT_EQ(z->runtime.eram.latency, 8u);
    EXPECT_EQ(z->host_mode, 2);
}

// The hook is a callable and has no place in the image, so an import must leave the one already
// set in the receiving record.
TEST(Image, ImportKeepsTheReceiveHook) {
    auto z = zoa::Zoa::create();
    z->receive = [](uint8_t) { return 0x123456; };
    auto fresh = zoa::Zoa::create();
    ASSERT_TRUE(z->import_image(fresh->export_image()));
    ASSERT_TRUE(z->receive);
    EXPECT_EQ(z->receive(96), 0x123456);
}

// Random programs and host configurations with external-RAM traffic.
void randomize(zoa::Zoa& z, uint32_t seed) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; n must not be 0.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // The low two bits are 0 in all of these, so the host stays in mode 0 and the program words
    // below are stored whole.
    const uint8_t config3[] = {0x50, 0x54, 0x10, 0x00, 0x30, 0x70, 0x14};
    test::write_config(z, 3, config3[pick(7)]);
    test::write_config(z, 5, static_cast<uint8_t>(pick(2) ? 0x10 : 0x00));
    for (int k = 0; k < 120; ++k) {
        const uint32_t core = pick(2);
        uint32_t w = static_cast<uint32_t>(rng());
        // Replaces the opcode field, bits 18-22, with 13 in about one word of three and leaves the
        // operand and coefficient bits random.
        if (pick(3) == 0) w = (w & ~(0x1Fu << 18)) | (13u << 18);  // more control words
        test::write_slot(z, core, pick(770), w);
    }
    // ERAM control fields for core 1 in host mode 2
    for (int k = 0; k < 10; ++k) {
        // Mode 2 spreads this over five slots: the first gets control value 0x08, the next two
        // random ones, and the last two 0, because their bits are not set here. The start slot is
        // at most 699, so the fifth slot is at most 703 and stays clear of the limit at 767.
        const uint32_t fields = (0x08u << 3) | (pick(32) << 8) | (pick(32) << 13);
        const uint8_t saved = z.config[3];
        // Changes just the host mode bits; the saved byte goes back after the write, so the chosen
        // memory mode still holds when the frames run.
        test::write_config(z, 3, (saved & ~3) | 2);
        test::write_port_word(z, 1, pick(700), fields);
        test::write_config(z, 3, saved);
    }
    // Words are held as signed 24-bit values in 32 bits: 0x800000 becomes -0x800000.
    for (auto& w : z.runtime.eram.words) w = runtime::sext24(static_cast<uint32_t>(rng()));
    for (auto& core : z.runtime.cores)
        for (auto& w : core.iram) w = runtime::sext24(static_cast<uint32_t>(rng()));
    z.external_clock = pick(2);
    z.runtime.irq_changed = pick(2);
}

TEST(Image, RoundTripOnRunningStates) {
    // Export, import into a fresh record, run both on: the images stay equal.
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        auto a = zoa::Zoa::create();
        randomize(*a, seed);
        // Some frames first, so that the image is taken from a record that has already run its
        // program.
        for (int f = 0; f < 3; ++f) test::frame(*a);
        auto b = zoa::Zoa::create();
        const auto image = a->export_image();
        // The second record gets neither the seed nor the host writes, so whatever the later
        // frames depend on has to come through the image.
        ASSERT_TRUE(b->import_image(image));
        ASSERT_EQ(b->export_image(), image);
        for (int f = 0; f < 3; ++f) {
            test::frame(*a);
            test::frame(*b);
            ASSERT_EQ(a->export_image(), b->export_image()) << "frame " << f;
        }
        // And mid-run, between a frame and its sync.
        a->run_program();
        // The frame has run but its sync has not, so the image must carry everything the sync
        // still needs. The same record is used again, which also shows that an import replaces the
        // state of one that has been running.
        ASSERT_TRUE(b->import_image(a->export_image()));
        a->sync();
        b->sync();
        test::frame(*a);
        test::frame(*b);
        EXPECT_EQ(a->export_image(), b->export_image());
    }
}

TEST(Image, RoundTripOfAnInhibitedRecord) {
    auto a = zoa::Zoa::create();
    randomize(*a, 77);
    // Comes after randomize, which writes configuration byte 5 itself and would undo it.
    test::write_config(*a, 5, 0x60);
    for (int f = 0; f < 2; ++f) test::frame(*a);
    auto b = zoa::Zoa::create();
    ASSERT_TRUE(b->import_image(a->export_image()));
    for (int f = 0; f < 3; ++f) {
        test::frame(*a);
        test::frame(*b);
    }
    EXPECT_EQ(a->export_image(), b->export_image());
}

}  // namespace

namespace {

TEST(Image, FieldOffsets) {
    // Each field set to a distinct value and found at its offset in the layout.
    struct Case {
        const char* name;
        size_t offset;
        size_t width;
        // 64 bits hold the widest fields, ncc and inhibited_frames. A negative value is given as
        // its 32-bit pattern: -2 is 0xFFFFFFFE.
        uint64_t value;
        std::function<void(zoa::Zoa&)> set;
    };
    // Each value must differ from what a fresh record holds, or a wrong offset could pass unseen;
    // that is why inhibit_fast_path, true at power-on, is set to false. Byte arrays are compared
    // as one number, low byte first, so an mbox of 1, 2, 3, 4 reads as 0x04030201.
    const Case cases[] = {
        {"core 1 pos", kCore1 + 2048, 4, 0x21, [](zoa::Zoa& z) { z.runtime.cores[1].pos = 0x21; }},
        {"core 0 B head", kCore0 + 2073 + 16, 4, 1, [](zoa::Zoa& z) { z.runtime.cores[0].acc_b.head = 1; }},
        {"core 0 B oc", kCore0 + 2073 + 20, 1, 1, [](zoa::Zoa& z) { z.runtime.cores[0].acc_b.oc = true; }},
        {"core 1 A hist[2]", kCore1 + kAccA + 12, 4, 0xFFFFFFFE,
         [](zoa::Zoa& z) { z.runtime.cores[1].acc_a.hist[2] = -2; }},
        {"core 1 lmi", kCore1 + 2106, 4, 0x123, [](zoa::Zoa& z) { z.runtime.cores[1].lmi = 0x123; }},
        {"core 1 skN", kCore1 + 2114, 2, 0x1E0, [](zoa::Zoa& z) { z.runtime.cores[1].skN = 0x1E0; }},
        {"core 1 cmpN", kCore1 + 2119, 1, 1, [](zoa::Zoa& z) { z.runtime.cores[1].cmpN = true; }},
        {"core 1 irq1", kCore1 + 2121, 1, 1, [](zoa::Zoa& z) { z.runtime.cores[1].irq1 = true; }},
        {"gram[5]", 4252 + 20, 4, 0x55, [](zoa::Zoa& z) { z.runtime.gram[5] = 0x55; }},
        {"mul[7]", 6300 + 28, 4, 0x77, [](zoa::Zoa& z) { z.runtime.mul[7] = 0x77; }},
        {"mbox", 6332, 4, 0x04030201,
         [](zoa::Zoa& z) {
             z.runtime.mbox = {1, 2, 3, 4};
         }},
        {"last ERAM word", kEramWordsAt + 4 * ((1u << 19) - 1), 4, 0x99,
         [](zoa::Zoa& z) { z.runtime.eram.words[(1u << 19) - 1] = 0x99; }},
        {"companion[1]", 2'103'488 + 2, 2, 0x9234, [](zoa::Zoa& z) { z.runtime.eram.companion[1] = 0x9234; }},
        {"ERAM wpn", kEramBlock + 16, 2, 0x4321, [](zoa::Zoa& z) { z.runtime.eram.wpn = 0x4321; }},
        {"ERAM wln", kEramBlock + 38, 4, 0x1234, [](zoa::Zoa& z) { z.runtime.eram.wln = 0x1234; }},
        {"ERAM ncc", kEramBlock + 74, 8, 0x123456789A,
         [](zoa::Zoa& z) { z.runtime.eram.ncc = 0x123456789A; }},
        {"ERAM sn", kEramBlock + 87, 1, 1, [](zoa::Zoa& z) { z.runtime.eram.sn = true; }},
        {"ERAM lea", kEramBlock + 88, 4, 0x7FFFF, [](zoa::Zoa& z) { z.runtime.eram.lea = 0x7FFFF; }},
        {"ERAM dc", kEramBlock + 96, 1, 0x18, [](zoa::Zoa& z) { z.runtime.eram.dc = 0x18; }},
        {"ERAM sb", kEramBlock + 99, 1, 1, [](zoa::Zoa& z) { z.runtime.eram.sb = true; }},
        {"irq_changed", 3'152'165, 1, 1, [](zoa::Zoa& z) { z.runtime.irq_changed = true; }},
        {"sync_clocks", 3'152'167, 4, 700, [](zoa::Zoa& z) { z.runtime.sync_clocks = 700; }},
        {"frame_latch", 3'152'171, 1, 1, [](zoa::Zoa& z) { z.runtime.frame_latch = true; }},
        {"program[0][1023]", 3'152'172 + 4092, 4, 0xABCDEF,
         [](zoa::Zoa& z) { z.program[0][1023] = 0xABCDEF; }},
        {"program[1][0]", kProgram1, 4, 0xFEDCBA, [](zoa::Zoa& z) { z.program[1][0] = 0xFEDCBA; }},
        {"host_word", 3'160'373, 4, 0x0D0C0B0A,
         [](zoa::Zoa& z) {
             z.host_word = {0xA, 0xB, 0xC, 0xD};
         }},
        {"host_slot[1]", 3'160'381, 4, 1023, [](zoa::Zoa& z) { z.host_slot[1] = 1023; }},
        {"core_inhibit", 3'160'386, 1, 3, [](zoa::Zoa& z) { z.core_inhibit = 3; }},
        {"irq_select", 3'160'389, 1, 1, [](zoa::Zoa& z) { z.irq_select = true; }},
        {"dint_frame_cycles", 3'160'390, 4, 1000, [](zoa::Zoa& z) { z.dint_frame_cycles = 1000; }},
        {"inhibit_fast_path", 3'160'394, 1, 0, [](zoa::Zoa& z) { z.inhibit_fast_path = false; }},
        {"inhibited_frames", 3'160'395, 8, 0x1122334455,
         [](zoa::Zoa& z) { z.inhibited_frames = 0x1122334455; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto z = zoa::Zoa::create();
        const auto before = z->export_image();
        c.set(*z);
        const auto after = z->export_image();
        // Must stop the test on failure, because the loop below indexes both images up to the size
        // of the second.
        ASSERT_EQ(after.size(), before.size());
        uint64_t v = 0;
        // The byte is widened to 64 bits before the shift, which goes up to 56 for an 8-byte
        // field.
        for (size_t i = 0; i < c.width; ++i) v |= uint64_t{after[c.offset + i]} << (8 * i);
        EXPECT_EQ(v, c.value);
        // nothing else changed
        size_t changed = 0;
        // Counts changed bytes outside the field. A field written too wide, or at a second place
        // as well, would still give the right value above and is caught here.
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != before[i] && (i < c.offset || i >= c.offset + c.width)) ++changed;
        EXPECT_EQ(changed, 0u);
    }
}

}  // namespace
