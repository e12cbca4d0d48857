// Patch files (.p00) and SysEx files (.syx).
#include <gtest/gtest.h>

#include <functional>

#include "engine/p00.h"
#include "engine/syx.h"
#include "fixture.h"
#include "hex.h"

namespace kwo_engine {
namespace {

using testing::hex;
using testing::patch_file;

// The number in the name counts from 1 and the slot from 0, so 017 gives 16. The body is what
// follows the 32 header bytes: 5,402 - 32 = 5,370.
TEST(P00, ParsesSlotAndBody) {
    Bytes f = patch_file();
    auto r = p00::parse("017 Bell.p00", f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->slot, 16);
    ASSERT_EQ(r->data.size(), 5370u);
    EXPECT_TRUE(std::equal(r->data.begin(), r->data.end(), f.begin() + 32));
}

// Size is checked before the magics and the magics before the name. The rows with two faults prove
// it: a short file with a bad name reports WrongSize, and a bad magic with a bad name reports
// BadMagic.
TEST(P00, ErrorsInCheckingOrder) {
    struct Case {
        const char* what;
        // Damages a fresh well-formed file in place; the rows about names leave it alone.
        std::function<void(Bytes&)> spoil;
        const char* name;
        p00::P00Error expected;
    };
    // The offsets follow patch_file(): byte 5 is the last of SVD0, byte 19 the lower-case a of
    // PATaKATE, and byte 31 the low byte of the length, where 0xFB claims 5,371 instead of 5,370.
    const std::vector<Case> cases = {
        {"one byte short", [](Bytes& f) { f.pop_back(); }, "017 Bell.p00", p00::P00Error::WrongSize},
        {"short, bad name too", [](Bytes& f) { f.pop_back(); }, "Bell.p00", p00::P00Error::WrongSize},
        {"one byte long", [](Bytes& f) { f.push_back(0); }, "017 Bell.p00", p00::P00Error::WrongSize},
        {"empty", [](Bytes& f) { f.clear(); }, "017 Bell.p00", p00::P00Error::WrongSize},
        {"no SVD0", [](Bytes& f) { f[5] = '1'; }, "017 Bell.p00", p00::P00Error::BadMagic},
        {"no PATaKATE", [](Bytes& f) { f[19] = 'A'; }, "Bell.p00", p00::P00Error::BadMagic},
        {"wrong length field", [](Bytes& f) { f[31] = 0xFB; }, "017 Bell.p00", p00::P00Error::BadMagic},
        {"no number", [](Bytes&) {}, "Bell.p00", p00::P00Error::BadName},
        {"number 000", [](Bytes&) {}, "000 Init.p00", p00::P00Error::BadName},
    };
    for (const Case& c : cases) {
        Bytes f = patch_file();
        c.spoil(f);
        auto r = p00::parse(c.name, f);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.expected) << c.what;
    }
    // The highest number is accepted, and neither a title nor an extension is required.
    EXPECT_TRUE(p00::parse("512", patch_file()));
}

TEST(P00, ErrorTexts) {
    EXPECT_STREQ(p00::message(p00::P00Error::WrongSize), "The file is not the size of a Q-Forma patch.");
    EXPECT_STREQ(p00::message(p00::P00Error::BadMagic), "This is not a Q-Forma patch (.p00) file.");
    // The literal is split because the digits of 512 would otherwise be read as part of the hex
    // escape before them.
    EXPECT_STREQ(p00::message(p00::P00Error::BadName),
                 "The file name does not start with a patch number (001\xE2\x80\x93"
                 "512).");
    EXPECT_EQ(p00::to_error(p00::P00Error::BadMagic).display(), "This is not a Q-Forma patch (.p00) file.");
}

struct SplitCase {
    const char* what;
    const char* file;
    std::vector<const char*> messages;  // empty when an error is expected
    // When set, this decides the case and the messages are not looked at.
    std::optional<syx::SyxError> error;
};

class SyxSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SyxSplit, SplitsOrFails) {
    const SplitCase& c = GetParam();
    auto r = syx::split(hex(c.file));
    if (c.error) {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), *c.error) << c.what;
        return;
    }
    ASSERT_TRUE(r) << c.what;
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(r->size(), c.messages.size()) << c.what;
    for (size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i], hex(c.messages[i])) << c.what;
}

using E = syx::SyxError;
// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, SyxSplit, ::testing::Values(
    SplitCase{"real-time byte inside is kept", "F0 41 F8 10 F7", {"F0 41 F8 10 F7"}, {}},
    SplitCase{"real-time bytes around are skipped", "FE F0 01 F7 FE", {"F0 01 F7"}, {}},
    SplitCase{"two messages", "F0 01 F7 F0 02 03 F7", {"F0 01 F7", "F0 02 03 F7"}, {}},
    SplitCase{"empty message", "F0 F7", {"F0 F7"}, {}},
    SplitCase{"status byte inside", "F0 01 90 F7", {}, E::Unterminated},
    SplitCase{"a new F0 inside", "F0 01 F0 02 F7", {}, E::Unterminated},
    SplitCase{"ends inside", "F0 01 02", {}, E::Unterminated},
    SplitCase{"channel messages", "90 40 40", {}, E::NotSysex},
    SplitCase{"stray end", "F7", {}, E::NotSysex},
    SplitCase{"data after a message", "F0 01 F7 05", {}, E::NotSysex},
    SplitCase{"empty file", "", {}, E::Empty},
    SplitCase{"only real-time bytes", "F8 FA FC FF", {}, E::Empty}));
// clang-format on

TEST(Syx, SizeLimit) {
    // A file of exactly the limit passes; the zeros are plain data bytes inside one long message.
    Bytes f(syx::MAX_FILE, 0x00);
    f.front() = 0xF0;
    f.back() = 0xF7;
    auto r = syx::split(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
    // Elsewhere a trailing real-time byte is skipped, so only the size can cause this error.
    f.push_back(0xF8);
    auto big = syx::split(f);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), E::TooLarge);
}

TEST(Syx, ErrorTexts) {
    EXPECT_STREQ(syx::message(E::Empty), "The file holds no SysEx messages.");
    EXPECT_STREQ(syx::message(E::TooLarge), "The file is larger than 4 MB.");
    EXPECT_STREQ(syx::message(E::Unterminated), "The file ends inside a SysEx message.");
    EXPECT_STREQ(syx::message(E::NotSysex), "This is not a SysEx (.syx) file.");
}

// The second byte 0x41 picks the message, and the first one that has it decides alone: "F0 41 F7"
// gives UNKNOWN even though a synth message follows. Messages with another second byte, or with no
// second byte, are passed over. The model is read from the bytes after the device byte: 00 53 for
// the synth, 00 00 0D for the MD-2. In the MD-1 rows 14 directly follows 00.
TEST(Syx, TargetFromTheFirstMessageOfTheMaker) {
    struct Case {
        std::vector<const char*> messages;
        uint8_t expected;
    };
    const std::vector<Case> cases = {
        {{"F0 43 10 F7", "F0 41 10 00 53 12 10 00 F7"}, syx::TARGET_SYNTH},
        {{"F0 41 00 14 12 00 F7"}, syx::TARGET_MD1},
        {{"F0 41 10 00 00 0D 12 F7"}, syx::TARGET_MD2},
        {{"F0 41 10 00 00 0E 12 F7"}, syx::TARGET_UNKNOWN},
        {{"F0 41 10 00 00"}, syx::TARGET_UNKNOWN},  // too short for the MD-2 model
        {{"F0 41 10 00"}, syx::TARGET_UNKNOWN},
        {{"F0 41 10 01 53 F7"}, syx::TARGET_UNKNOWN},
        {{"F0 41 F7", "F0 41 10 00 53 F7"}, syx::TARGET_UNKNOWN},  // the first decides
        {{"F0", "F0 41 00 14 F7"}, syx::TARGET_MD1},               // one byte is skipped
        {{"F0 43 F7"}, syx::TARGET_UNKNOWN},
        {{}, syx::TARGET_UNKNOWN},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> msgs;
        for (const char* m : c.messages) msgs.push_back(hex(m));
        EXPECT_EQ(syx::target(msgs), c.expected) << (c.messages.empty() ? "none" : c.messages[0]);
    }
}

}  // namespace
}  // namespace kwo_engine
