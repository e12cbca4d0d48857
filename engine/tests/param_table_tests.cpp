// The descriptor lookup and the value extraction, on hand-made entries.
#include <gtest/gtest.h>

#include "engine/param_table.h"
#include "fixture.h"

namespace kwo_engine {
namespace {

using testing::FakeMachine;
using testing::put_bits;
using testing::put_continuation;
using testing::put_descriptor;

constexpr uint32_t BLOCK = 0x1000;  // area-2 offset of a test block
// The lookups take a block's address, not its offset. Subtracting AREA2_P1_BASE gives the position
// in RAM.
constexpr uint32_t BLOCK_P1 = AREA2_P1_BASE + BLOCK;

// Just past entry 600, so that lookups near the end of RAM can be tested.
std::vector<uint8_t> small_ram(uint32_t entries = 600) {
    // Ends exactly after the last entry, so the index equal to the count is the first one out of
    // range. The entries are zero, which does not count as a continuation.
    return std::vector<uint8_t>(DESCRIPTOR_TABLE_OFFSET + DESCRIPTOR_ENTRY_SIZE * entries, 0);
}

TEST(DescriptorLookup, SkipsContinuationsUpToEightEntries) {
    auto ram = small_ram();
    // Entries 100 to 102 continue, so a lookup at 100 walks on to 103. A lookup at 103 stays
    // there, as its negative width is no continuation either.
    for (uint32_t k = 100; k < 103; ++k) put_continuation(ram, k);
    put_descriptor(ram, 103, Descriptor{0, -16, 0, 0, 0, 0, 0});
    EXPECT_EQ(last_nibble(ram, 100), 103u);
    EXPECT_EQ(last_nibble(ram, 103), 103u);
    // Eight continuations, 200 to 207. From 200 the real entry is the ninth one looked at, from
    // 201 the eighth, which is the last allowed.
    for (uint32_t k = 200; k < 208; ++k) put_continuation(ram, k);
    put_descriptor(ram, 208, Descriptor{0, 7, 0, 0, 0, 0, 0});
    EXPECT_EQ(last_nibble(ram, 200), std::nullopt) << "the ninth entry is out of reach";
    EXPECT_EQ(last_nibble(ram, 201), 208u);
}

TEST(DescriptorLookup, EntriesBeyondRamAreSkippedNotRead) {
    auto ram = small_ram(600);
    EXPECT_EQ(last_nibble(ram, 599), 599u);
    EXPECT_EQ(last_nibble(ram, 600), std::nullopt);
    // A RAM that ends inside entry 599.
    ram.resize(ram.size() - 1);
    EXPECT_EQ(last_nibble(ram, 598), 598u);
    EXPECT_EQ(last_nibble(ram, 599), std::nullopt);
    // Close enough to the top of the index range that stepping through eight entries, or
    // multiplying by the entry size in 32 bits, would wrap around to a valid place.
    EXPECT_EQ(last_nibble(ram, UINT32_MAX - 3), std::nullopt);
    EXPECT_EQ(last_nibble(std::span<const uint8_t>(), 0), std::nullopt);
}

// The descriptor's numbers are, in order, byte offset, width, bit offset, bias, default, minimum
// and maximum. Bits are counted from the top of the first byte: 7 bits from bit 7 of 01 FC are the
// last bit of 01 and the first six of FC, or 0x7F.
struct ExtractCase {
    const char* what;
    Descriptor desc;
    std::vector<uint8_t> bytes;  // at the block's byte offset
    // Empty where the parameter counts as absent, which is different from a value of 0.
    std::optional<int32_t> expected;
};

class Extraction : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extraction, DecodesAsTheOsDoes) {
    const ExtractCase& c = GetParam();
    auto ram = small_ram();
    put_descriptor(ram, 300, c.desc);
    for (size_t i = 0; i < c.bytes.size(); ++i) ram[BLOCK + c.desc.byte_offset + i] = c.bytes[i];
    // The range is checked on the raw value and the bias is taken off last. With range 20 to 100,
    // default 50 and bias 10, the byte 0xC8 is 200 and out of range, so the result is 50 - 10 =
    // 40.
    EXPECT_EQ(param_value(ram, BLOCK_P1, 300), c.expected) << c.what;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, Extraction, ::testing::Values(
    ExtractCase{"7 bits at the top", {0, 7, 0, 0, 0, 0, 0}, {0xFE}, 0x7F},
    ExtractCase{"7 bits across a byte boundary", {0, 7, 7, 0, 0, 0, 0}, {0x01, 0xFC}, 0x7F},
    ExtractCase{"one bit", {2, 1, 5, 0, 0, 0, 1}, {0x04}, 1},
    ExtractCase{"24 bits over four bytes", {0, 24, 4, 0, 0, 0, 0}, {0x0A, 0xBC, 0xDE, 0xF0}, 0xABCDEF},
    ExtractCase{"24 bits over five bytes: leading bytes shifted out", {0, 24, 12, 0, 0, 0, 0},
                {0xFF, 0xF1, 0x23, 0x45, 0x6F}, 0x123456},
    ExtractCase{"large bit offset", {0, 4, 200, 0, 0, 0, 0},
                std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0}, 0xA},
    ExtractCase{"negative width code reads its absolute width", {0, -8, 0, 0, 0, 0, 0}, {0x90}, 0x90},
    ExtractCase{"width 0 is absent", {0, 0, 0, 0, 0, 0, 0}, {0xFF}, std::nullopt},
    ExtractCase{"width 25 is absent", {0, 25, 0, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
    ExtractCase{"out of range takes the default before the bias", {0, 8, 0, 10, 50, 20, 100}, {0xC8}, 40},
    ExtractCase{"below the range takes the default", {0, 8, 0, 0, 50, 20, 100}, {0x05}, 50},
    ExtractCase{"min equal to max: unchecked", {0, 8, 0, 0, 50, 7, 7}, {0xC8}, 200},
    ExtractCase{"bias larger than the raw value", {0, 8, 0, 64, 0, 0, 0}, {0x10}, -48},
    ExtractCase{"16-bit bias", {0, 16, 0, 32768, 0, 0, 0xFFFF}, {0x00, 0x00}, -32768}));
// clang-format on

TEST(Extraction, BlockBelowTheWindowIsAbsent) {
    auto ram = small_ram();
    put_descriptor(ram, 300, Descriptor{0, 7, 0, 0, 0, 0, 0});
    // Below the base the offset into RAM would be negative, so the address is refused. The base
    // itself is offset 0 and valid.
    EXPECT_EQ(param_value(ram, 0x87FFFFFF, 300), std::nullopt);
    EXPECT_TRUE(param_value(ram, AREA2_P1_BASE, 300));
}

TEST(Extraction, ValueBytesBeyondRamAreAbsent) {
    auto ram = small_ram();
    const uint32_t end = static_cast<uint32_t>(ram.size());
    // Eight bits starting at bit 1 reach into a second byte. A block at the last byte of RAM is
    // therefore absent, while one a byte earlier can be read.
    put_descriptor(ram, 300, Descriptor{0, 8, 1, 0, 0, 0, 0});  // needs two bytes
    EXPECT_EQ(param_value(ram, AREA2_P1_BASE + end - 1, 300), std::nullopt);
    EXPECT_TRUE(param_value(ram, AREA2_P1_BASE + end - 2, 300));
    // The byte offset wraps the address modulo 2^32 instead of reading past the end.
    put_descriptor(ram, 301, Descriptor{0xFFFF, 8, 0, 0, 0, 0, 0});
    // 0xFFFFFFFF + 0xFFFF wraps to 0xFFFE in 32 bits, which lies below the window.
    EXPECT_EQ(param_value(ram, 0xFFFFFFFF, 301), std::nullopt);
    EXPECT_EQ(param_value(ram, 0xFFFFFF00, 301), std::nullopt);
}

TEST(Signature, NeedsTheNqModelLongRamAndBothEntries) {
    auto good = testing::running_machine();
    EXPECT_TRUE(os_signature_matches(good));

    FakeMachine zero;
    EXPECT_FALSE(os_signature_matches(zero)) << "RAM still empty";

    FakeMachine base(0, Model::QForma);
    EXPECT_FALSE(os_signature_matches(base));

    FakeMachine base_with_ram(testing::FIXTURE_RAM_SIZE, Model::QForma);
    // RAM is laid out as the signature expects, so the model alone causes the refusal.
    testing::lay_out_os(base_with_ram.ram);
    EXPECT_FALSE(os_signature_matches(base_with_ram));

    // One byte under the minimum length, the counterpart of the machine below that has exactly
    // enough.
    FakeMachine short_ram(MIN_AREA2_LENGTH - 1);
    put_descriptor(short_ram.ram, 259, Descriptor{1, 7, 0, 0, 0x20, 0x20, 0x7F});
    EXPECT_FALSE(os_signature_matches(short_ram));

    FakeMachine just_long_enough(MIN_AREA2_LENGTH);
    put_descriptor(just_long_enough.ram, 259, Descriptor{1, 7, 0, 0, 0x20, 0x20, 0x7F});
    put_descriptor(just_long_enough.ram, 260, Descriptor{1, 7, 7, 0, 0x20, 0x20, 0x7F});
    EXPECT_TRUE(os_signature_matches(just_long_enough));
    // Only the maximum changes, from 0x7F to 0x7E, and the match is lost: the entries are compared
    // down to their range, not just looked up.
    put_descriptor(just_long_enough.ram, 260, Descriptor{1, 7, 7, 0, 0x20, 0x20, 0x7E});
    EXPECT_FALSE(os_signature_matches(just_long_enough)) << "another OS";
}

TEST(ValueKinds, ClampAndFallBack) {
    using namespace kind;
    // The second argument is the upper limit and the lower one is 0. A missing value also gives 0.
    EXPECT_EQ(u8_clamped(200, 144), 144);
    EXPECT_EQ(u8_clamped(-5, 127), 0);
    EXPECT_EQ(u8_clamped(std::nullopt, 127), 0);
    EXPECT_EQ(u16_clamped(1200, 999), 999);
    EXPECT_EQ(s8_clamped(-100, -63, 63), -63);
    EXPECT_EQ(s8_clamped(std::nullopt, -63, 63), 0);
    // A flag is set by a nonzero value, negative ones included, whereas positive needs a value
    // above 0. The two differ at -1.
    EXPECT_TRUE(flag(-1));
    EXPECT_FALSE(flag(std::nullopt));
    EXPECT_FALSE(positive(-1));
    EXPECT_TRUE(positive(1));
    // Values beyond 16 bits stop at the limits. A plain cast would turn 40000 into -25536.
    EXPECT_EQ(s16(40000), 32767);
    EXPECT_EQ(s16(-40000), -32768);
    EXPECT_EQ(character(31), ' ');
    EXPECT_EQ(character(32), ' ');
    EXPECT_EQ(character('A'), 'A');
    EXPECT_EQ(character(125), '}');
    // Printable characters run from 32 to 126. Anything above ends at the tilde, anything below or
    // missing becomes a space.
    EXPECT_EQ(character(126), '~');
    EXPECT_EQ(character(1000), '~');
    EXPECT_EQ(character(-1), ' ') << "a negative value reads as a space";
    EXPECT_EQ(character(std::nullopt), ' ');
}

}  // namespace
}  // namespace kwo_engine
