// Byte-exact tables of every message the plug-in builds for the synthesizer
// and the expansion cards.
#include <gtest/gtest.h>

#include <functional>

#include "engine/card_sysex.h"
#include "engine/controllers.h"
#include "engine/synth_dt1.h"
#include "hex.h"

namespace kwo_engine {
namespace {

using testing::hex;
using testing::to_hex;

// `build` is a callable, so the message is made inside the test body and not while the suite is
// being registered. `expected` must match the text of to_hex() exactly: upper-case pairs with one
// space between them.
struct MessageCase {
    const char* what;
    std::function<Bytes()> build;
    const char* expected;
};

// One fixture serves both tables below, Synth and Card; a new row needs no new test body.
class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, AreByteExact) {
    const MessageCase& c = GetParam();
    EXPECT_EQ(to_hex(c.build()), c.expected) << c.what;
}

// The first address byte sent is the lowest byte of the number, so A equals the 0x1E210010 written
// out in the first row. Its bytes sum to 0x4F, which gives the checksum 0x80 - 0x4F = 0x31 when no
// data follows. A data byte of 05 makes the sum 0x54 and the checksum 0x2C. Sums are taken modulo
// 0x80: 200 wraps to 0x48, the sum 0x97 becomes 0x17, and the checksum is 0x69.
const uint32_t A = synth_address(0x21, 0x1E);  // 10 00 21 1E

// clang-format off
INSTANTIATE_TEST_SUITE_P(Synth, Messages, ::testing::Values(
    MessageCase{"dt1 one byte", [] { uint8_t d = 5; return sysex_dt1(0x1E210010, std::span(&d, 1)); },
                "F0 41 10 00 53 12 10 00 21 1E 05 2C F7"},
    MessageCase{"dt1 empty data: checksum over the address alone", [] { return sysex_dt1(A, {}); },
                "F0 41 10 00 53 12 10 00 21 1E 31 F7"},
    MessageCase{"dt1 address bytes copied unmasked", [] { return sysex_dt1(0x000000FF, {}); },
                "F0 41 10 00 53 12 FF 00 00 00 01 F7"},
    MessageCase{"u7 wraps, does not clamp", [] { return dt1_u7(A, 200); }, "F0 41 10 00 53 12 10 00 21 1E 48 69 F7"},
    MessageCase{"u7 negative wraps", [] { return dt1_u7(A, -1); }, "F0 41 10 00 53 12 10 00 21 1E 7F 32 F7"},
    MessageCase{"biased clamps high", [] { return dt1_biased(A, 100, 64); }, "F0 41 10 00 53 12 10 00 21 1E 7F 32 F7"},
    MessageCase{"biased clamps low", [] { return dt1_biased(A, -70, 64); }, "F0 41 10 00 53 12 10 00 21 1E 00 31 F7"},
    MessageCase{"biased in range", [] { return dt1_biased(A, -20, 64); }, "F0 41 10 00 53 12 10 00 21 1E 2C 05 F7"},
    MessageCase{"biased does not overflow", [] { return dt1_biased(A, INT32_MAX, 64); },
                "F0 41 10 00 53 12 10 00 21 1E 7F 32 F7"},
    MessageCase{"nib2", [] { return dt1_nib2(A, 0xAB); }, "F0 41 10 00 53 12 10 00 21 1E 0A 0B 1C F7"},
    MessageCase{"nib4", [] { return dt1_nib4_u16(A, 0x1234); }, "F0 41 10 00 53 12 10 00 21 1E 01 02 03 04 27 F7"},
    MessageCase{"nib4 biased lowest", [] { return dt1_nib4_biased(A, -32768); },
                "F0 41 10 00 53 12 10 00 21 1E 00 00 00 00 31 F7"},
    MessageCase{"nib4 biased zero", [] { return dt1_nib4_biased(A, 0); },
                "F0 41 10 00 53 12 10 00 21 1E 08 00 00 00 29 F7"},
    MessageCase{"nib4 biased clamps", [] { return dt1_nib4_biased(A, 40000); },
                "F0 41 10 00 53 12 10 00 21 1E 0F 0F 0F 0F 75 F7"},
    MessageCase{"nib4 biased clamps low", [] { return dt1_nib4_biased(A, INT32_MIN); },
                "F0 41 10 00 53 12 10 00 21 1E 00 00 00 00 31 F7"},
    MessageCase{"select patch 0", [] { return midi_select_patch(0); }, "B0 00 57 B0 20 00 C0 00"},
    MessageCase{"select patch 300", [] { return midi_select_patch(300); }, "B0 00 57 B0 20 02 C0 2C"},
    MessageCase{"select patch 511", [] { return midi_select_patch(511); }, "B0 00 57 B0 20 03 C0 7F"},
    MessageCase{"select patch beyond 511", [] { return midi_select_patch(700); }, "B0 00 57 B0 20 03 C0 7F"},
    MessageCase{"clock from the host", [] { return controllers::clock_source_message(true); },
                "F0 41 10 00 53 12 02 00 00 08 01 75 F7"},
    MessageCase{"internal clock", [] { return controllers::clock_source_message(false); },
                "F0 41 10 00 53 12 02 00 00 08 00 76 F7"}));

// Card addresses are numbers sent in seven-bit groups, high group first: three groups for MD-1,
// four for MD-2. So 0x180 = 3 * 128 goes out as 00 03 00, and 0x2000180 as 10 00 03 00. Request
// sizes are split the same way. In the last row 7F + 01 is 0x80, whose checksum has to be 00,
// because 0x80 would not be a valid data byte.
INSTANTIATE_TEST_SUITE_P(Card, Messages, ::testing::Values(
    MessageCase{"MD-1 dt1", [] { uint8_t d = 5; return dt1(0, 0x180, std::span(&d, 1)); },
                "F0 41 00 14 12 00 03 00 05 78 F7"},
    MessageCase{"MD-2 dt1", [] { uint8_t d = 5; return dt1(1, 0x2000000 + 0x180, std::span(&d, 1)); },
                "F0 41 10 00 00 0D 12 10 00 03 00 05 68 F7"},
    MessageCase{"MD-1 rq1 of a name", [] { return rq1(0, 33152, 18); }, "F0 41 00 14 11 02 03 00 00 00 12 69 F7"},
    MessageCase{"MD-2 rq1 of a name", [] { return rq1(1, 0x4000001, 12); },
                "F0 41 10 00 00 0D 11 20 00 00 01 00 00 00 0C 53 F7"},
    MessageCase{"MD-2 dt1 without data", [] { return dt1(1, 0x2000000, {}); }, "F0 41 10 00 00 0D 12 10 00 00 00 70 F7"},
    MessageCase{"frame checksum covers the body only", [] { uint8_t b[] = {0x7F, 0x01}; return frame(0, 0x12, b); },
                "F0 41 00 14 12 7F 01 00 F7"}));
// clang-format on

TEST(ControllerSetup, SixAssignMessagesInOrder) {
    // The order is part of the contract and is not ascending by address: 14, 15, 10, 11, 0E, 0F.
    // The last two rows send the same value, 18, to different addresses, so they are not
    // duplicates.
    const std::vector<std::string> expected = {
        "F0 41 10 00 53 12 02 00 40 14 14 16 F7", "F0 41 10 00 53 12 02 00 40 15 15 14 F7",
        "F0 41 10 00 53 12 02 00 40 10 16 18 F7", "F0 41 10 00 53 12 02 00 40 11 17 16 F7",
        "F0 41 10 00 53 12 02 00 40 0E 18 18 F7", "F0 41 10 00 53 12 02 00 40 0F 18 17 F7",
    };
    auto msgs = controllers::setup_messages();
    // Stops the test on a wrong count, since the loop below indexes `expected` by the position in
    // `msgs`.
    ASSERT_EQ(msgs.size(), expected.size());
    for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(to_hex(msgs[i]), expected[i]) << "row " << i + 1;
}

TEST(CardRequests, DumpRequestsReadEveryRegion) {
    auto md2 = dump_requests(1);
    ASSERT_EQ(md2.size(), 4u);
    // The four MD-2 regions have gaps between them: the first ends at offset 330 and the next
    // starts at 0x180, which is 384.
    EXPECT_EQ(md2[0], rq1(1, 0x2000000, 331));
    // Fifteen bytes print as 44 characters, so the text ends with the size and leaves out the
    // checksum and F7. The size 331 is 2 * 128 + 75, sent as 02 4B.
    EXPECT_EQ(to_hex(md2[0]).substr(0, 44), "F0 41 10 00 00 0D 11 10 00 00 00 00 00 02 4B");
    EXPECT_EQ(md2[1], rq1(1, 0x2000180, 67));
    // Seven header bytes take 21 characters, so this cuts out the four address bytes.
    EXPECT_EQ(to_hex(md2[1]).substr(21, 11), "10 00 03 00");
    EXPECT_EQ(md2[2], rq1(1, 0x2000200, 15));
    EXPECT_EQ(to_hex(md2[2]).substr(21, 11), "10 00 04 00");
    EXPECT_EQ(md2[3], rq1(1, 0x2000280, 14));
    EXPECT_EQ(to_hex(md2[3]).substr(21, 11), "10 00 05 00");

    auto md1 = dump_requests(0);
    ASSERT_EQ(md1.size(), 7u);
    // MD-1 is read in seven adjoining pieces of 64 bytes, covering offsets 0 to 447 without a gap.
    for (size_t k = 0; k < md1.size(); ++k) EXPECT_EQ(md1[k], rq1(0, 0x40 * k, 64)) << k;
}

TEST(CardRequests, NameRequestsAskForEverySlot) {
    auto md1 = name_requests(0);
    auto md2 = name_requests(1);
    ASSERT_EQ(md1.size(), 64u);
    ASSERT_EQ(md2.size(), 64u);
    EXPECT_EQ(to_hex(md1[0]), "F0 41 00 14 11 02 03 00 00 00 12 69 F7");
    // MD-1 names lie 448 bytes apart, the length of the seven dump pieces together. The last slot,
    // at 33152 + 28224 = 61376, checks the stride over the whole range.
    EXPECT_EQ(md1[63], rq1(0, 33152 + 448 * 63, 18));
    // For MD-2 the slot number is the second address group, so slots lie 128 * 128 = 16384 apart
    // and slot 5 is sent as 20 05 00 01.
    EXPECT_EQ(to_hex(md2[5]), "F0 41 10 00 00 0D 11 20 05 00 01 00 00 00 0C 4E F7");
}

}  // namespace
}  // namespace kwo_engine
