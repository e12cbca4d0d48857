// Card name decoding, the card image and patch-name mirrors.
#include <gtest/gtest.h>

#include "engine/card_sysex.h"

namespace kwo_engine {
namespace {

// Codes 1 to 26 are A to Z, 27 to 52 are a to z, 53 to 61 are 1 to 9, 62 is 0 and 63 is a hyphen;
// 64 and above give a question mark. Trailing spaces are cut, so the two final zeros vanish, while
// a leading one stays.
TEST(CardNames, K44Codes) {
    const std::vector<uint8_t> codes = {1, 27, 53, 62, 63, 0, 0};
    EXPECT_EQ(k44_name(codes), "Aa10-");
    const std::vector<uint8_t> all = {0, 26, 52, 61, 64, 127, 255, 1};
    EXPECT_EQ(k44_name(all), " Zz9???A") << "a 0 code is a space, not an end";
    EXPECT_EQ(k44_name({}), "");
}

TEST(CardNames, Md2Bytes) {
    const std::vector<uint8_t> stop = {'V', 'o', 'x', 0, 'A', 'B'};
    EXPECT_EQ(md2_name(stop), "Vox");
    // Bytes outside the printable range become spaces before the end is trimmed: 0x7F between the
    // letters remains as a space, while 0x1F and 0x80 join the trailing spaces and go.
    const std::vector<uint8_t> odd = {'A', 0x7F, 'B', 0x1F, 0x80, ' ', ' '};
    EXPECT_EQ(md2_name(odd), "A B");
}

TEST(CardImage, FreshImagesAndCompleteness) {
    CardImage md1(0), md2(1);
    EXPECT_EQ(md1.bytes.size(), 448u);
    EXPECT_EQ(md2.known.size(), 654u);
    EXPECT_EQ(md2.generation, 0u);
    EXPECT_FALSE(md2.is_complete());
    // The check at the top of each pass shows that the regions applied so far are not enough;
    // completeness comes with the last one. Each region counts as one change, so the generation
    // ends at 4.
    for (const DumpRegion& r : MD2_REGIONS) {
        EXPECT_FALSE(md2.is_complete()) << r.name;
        EXPECT_TRUE(md2.apply(Dt1{Bytes(r.length, 3), card_base(1) + r.offset, 1}));
    }
    EXPECT_TRUE(md2.is_complete()) << "the gaps between regions do not count";
    // Byte 331 lies in a gap: no region covers it, so it keeps its zero value and its unknown
    // flag.
    EXPECT_EQ(md2.known[331], 0);
    EXPECT_EQ(md2.bytes[331], 0);
    EXPECT_EQ(md2.generation, 4u);

    EXPECT_TRUE(md1.apply(Dt1{Bytes(448, 1), 0, 0}));
    EXPECT_TRUE(md1.is_complete());
}

TEST(CardImage, ApplyRules) {
    CardImage img(1);
    const uint32_t base = card_base(1);
    EXPECT_FALSE(img.apply(Dt1{{1, 2}, 0x180, 0})) << "other kind";
    // The second data byte would fall on the image's first byte, but a message that starts below
    // the base is refused whole, not clipped.
    EXPECT_FALSE(img.apply(Dt1{{1, 2}, base - 1, 1})) << "below the image";
    EXPECT_FALSE(img.apply(Dt1{{1, 2}, base + 654, 1})) << "past the image";
    EXPECT_EQ(img.generation, 0u);

    // The stored byte was already 0, so what changes is the known flag. That alone makes apply
    // return true and advance the generation.
    EXPECT_TRUE(img.apply(Dt1{{0, 0}, base + 10, 1})) << "a zero byte becomes known";
    EXPECT_EQ(img.known[10], 1);
    EXPECT_EQ(img.generation, 1u);
    EXPECT_FALSE(img.apply(Dt1{{0, 0}, base + 10, 1})) << "same bytes again";
    EXPECT_EQ(img.generation, 1u);
    // Offset 10 gets the 0 it already holds and offset 11 changes from 0 to 9; one differing byte
    // is enough.
    EXPECT_TRUE(img.apply(Dt1{{0, 9}, base + 10, 1}));
    EXPECT_EQ(img.bytes[11], 9);
    EXPECT_EQ(img.generation, 2u);
    // Data running past the end stops at the end.
    EXPECT_TRUE(img.apply(Dt1{Bytes(10, 7), base + 650, 1}));
    EXPECT_EQ(img.bytes[653], 7);
    EXPECT_EQ(img.bytes.size(), 654u);
    // The generation skips 0 when it wraps.
    img.generation = UINT64_MAX;
    // Adding 1 to the largest value gives 0, which is the generation of a fresh image, so the
    // count goes on to 1 instead.
    EXPECT_TRUE(img.apply(Dt1{{5}, base, 1}));
    EXPECT_EQ(img.generation, 1u);
}

TEST(CardImage, MessagesThatChangeNothingLeaveBytesAndFlags) {
    CardImage img(1);
    const uint32_t base = card_base(1);
    ASSERT_TRUE(img.apply(Dt1{{1, 2, 3}, base + 20, 1}));
    const CardImage before = img;
    struct Case {
        // The address 20 belongs to the range of kind 0, whose image starts at address 0, although
        // the message itself says kind 1.
        const char* what;
        Dt1 message;
    };
    for (const Case& c : std::vector<Case>{
             {"the other kind over known bytes", {{9, 9, 9}, base + 20, 0}},
             {"the other kind's address", {{9}, 20, 1}},
             {"no data", {{}, base + 21, 1}},
             {"no data at the end", {{}, base + 653, 1}},
             {"the known bytes again", {{2, 3}, base + 21, 1}},
         }) {
        // Each case gets its own copy, so a change made by one could not hide or cause a failure
        // in the next.
        CardImage copy = before;
        EXPECT_FALSE(copy.apply(c.message)) << c.what;
        EXPECT_EQ(copy, before) << c.what;
    }
}

TEST(PatchNames, ApplyTakesWholeNamesOnly) {
    PatchNames md2(1);
    EXPECT_EQ(md2.names.size(), 64u);
    EXPECT_FALSE(md2.is_complete());
    Bytes name = {'C', 'h', 'o', 'i', 'r', 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(md2.apply(Dt1{name, name_slot_address(1, 3), 0})) << "other kind";
    EXPECT_TRUE(md2.apply(Dt1{name, name_slot_address(1, 3), 1}));
    EXPECT_EQ(md2.names[3], "Choir");
    EXPECT_EQ(md2.generation, 1u);
    EXPECT_FALSE(md2.apply(Dt1{name, name_slot_address(1, 3), 1})) << "the same name again";
    EXPECT_EQ(md2.generation, 1u);
    // An MD-2 name has 12 bytes. Eleven of them leave the slot absent, even though the missing
    // byte would be a zero.
    Bytes partial(name.begin(), name.begin() + 11);
    EXPECT_FALSE(md2.apply(Dt1{partial, name_slot_address(1, 4), 1})) << "one byte short";
    EXPECT_FALSE(md2.names[4]);
    EXPECT_FALSE(md2.apply(Dt1{name, name_slot_address(1, 5) + 1, 1}))
        << "the slot starts before the message";
    EXPECT_FALSE(md2.names[5]);
    // The message now starts one byte before slot 5 and holds 13 bytes, so the whole name lies
    // inside it; the extra X belongs to slot 4 and is ignored.
    Bytes shifted = name;
    shifted.insert(shifted.begin(), 'X');
    EXPECT_TRUE(md2.apply(Dt1{shifted, name_slot_address(1, 5) - 1, 1}));
    EXPECT_EQ(md2.names[5], "Choir");

    // One MD-1 message carrying two whole names (18 codes each, 448 apart).
    PatchNames md1(0);
    // Slots are 448 bytes apart, so 466 bytes reach exactly to the end of the second name. Slot 12
    // would begin at 896 and stays absent.
    Bytes two(448 + 18, 0);
    for (size_t i = 0; i < 18; ++i) two[i] = 1;            // "AAAA..."
    for (size_t i = 0; i < 3; ++i) two[448 + i] = 27 + i;  // "abc"
    EXPECT_TRUE(md1.apply(Dt1{two, name_slot_address(0, 10), 0}));
    EXPECT_EQ(md1.names[10], std::string(18, 'A'));
    EXPECT_EQ(md1.names[11], "abc");
    EXPECT_FALSE(md1.names[12]);

    // Eighteen zero codes decode to spaces and trim to an empty name. Such a name counts as known,
    // unlike an absent one, so the set becomes complete; it also replaces the earlier names in
    // slots 10 and 11.
    for (int i = 0; i < 64; ++i) md1.apply(Dt1{Bytes(18, 0), name_slot_address(0, i), 0});
    EXPECT_TRUE(md1.is_complete());
    EXPECT_EQ(md1.names[0], "");
}

}  // namespace
}  // namespace kwo_engine
