// The state image: layout, round trip and every reader error.
#include <gtest/gtest.h>

#include "helpers.h"
#include "zoa-native/image.h"

namespace zoa {
namespace {

using test::word;
using Image19 = StateImage<19>;

// Stores v least significant byte first, the order the image uses: putU32(b, 4, 18) leaves 18, 0,
// 0, 0 from byte 4 on. It neither grows the vector nor checks bounds, so at + 4 must not exceed
// b.size().
void putU32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// A chip with something in every part of its state.
template <int N>
std::unique_ptr<Interpreter<N>> busyChip() {
    auto chip = test::makeChip<N>();
    // Program addresses are core * 1024 + slot, so 1024 + 2 below is slot 2 of core 1. The
    // constants or'ed into core 1's words fill the field from bit 23 up, with 8 and with 1.
    chip->setWord(0, word(1, 1, 0x40));
    chip->setWord(3, word(14, 9, 0x21));
    chip->setWord(1024 + 2, 0x04000000 | word(4, 2, 0x13));
    chip->setWord(1024 + 3, 0x00800000 | word(22, 7));
    chip->hostWrite(0x2003, 0x10);
    // Host addresses are core << 12 | slot << 2 | byte: 0x0FFF is the top byte of slot 1023 in
    // core 0, beyond the 768 clocks run below.
    chip->hostWrite(0x0FFF, 0x5A);
    // The frames run before the fields below are set by hand, as running would change some of
    // those values again.
    for (int f = 0; f < 3; ++f) {
        chip->runProgram(768);
        chip->sync();
    }
    chip->runtime->eram.words[EramRuntime<N>::MASK] = 0xFFFFFF80;
    chip->runtime->eram.companion[0] = 0x1234;  // not packEram of the word: kept as it is
    // jat and jto go together: the reader refuses a pending jat without a target, so jat alone
    // would make this chip's image unreadable.
    chip->runtime->cores[1].jat = 7;
    chip->runtime->cores[1].jto = 300;
    chip->runtime->frameCycle = 99;
    chip->inhibitedFrames = 5;
    chip->dintFrameCycles = 700;
    // The edges differ from one another, and 768 needs more than one byte, so swapped entries or a
    // cut-off clock would show in the round trip.
    chip->edges[0] = {1, 2, 3};
    chip->edges[1] = {4, 3, 1};
    chip->edges[2] = {768, 1, 3};
    chip->edgeCount = 3;
    return chip;
}

TEST(Image, SizesAndOffsets) {
    auto chip = test::makeChip<19>();
    std::vector<u8> bytes;
    ASSERT_TRUE(Image19::write(*chip, bytes));
    // The edge count is the last fixed field, four bytes at 3160403, which gives 3160407. Each
    // edge then adds four bytes, so three edges give 3160419.
    EXPECT_EQ(bytes.size(), 3160407u);
    EXPECT_EQ(bytes[4], 19);
    EXPECT_EQ(bytes[3160403], 0);  // edge count
    chip->edgeCount = 3;
    ASSERT_TRUE(Image19::write(*chip, bytes));
    EXPECT_EQ(bytes.size(), 3160419u);
    EXPECT_EQ(bytes[3160403], 3);
    // core 1's jat lies at 2130 + 2098
    chip->runtime->cores[1].jat = 0x01020304;
    chip->runtime->cores[1].jto = 5;
    ASSERT_TRUE(Image19::write(*chip, bytes));
    // 0x01020304 is stored with 0x04 first and 0x01 three bytes later. Core records start at 8 and
    // 2130, 2122 bytes apart, so the same field of core 0 lies at 8 + 2098.
    EXPECT_EQ(bytes[2130 + 2098], 0x04);
    EXPECT_EQ(bytes[2130 + 2101], 0x01);
    // export refuses with more than eight edges and leaves the vector alone
    chip->edgeCount = 9;
    std::vector<u8> keep = {1, 2, 3};
    EXPECT_FALSE(Image19::write(*chip, keep));
    EXPECT_EQ(keep, (std::vector<u8>{1, 2, 3}));
    // Width 19 takes 3145722 bytes more than this, which is 524287 * 6: six bytes for each further
    // external-RAM entry, a word and its companion.
    EXPECT_EQ(StateImage<0>::FIXED_SIZE, 14685u);
}

TEST(Image, RoundTrip) {
    auto chip = busyChip<17>();
    std::vector<u8> first, second;
    ASSERT_TRUE(StateImage<17>::write(*chip, first));
    auto fresh = test::makeChip<17>();
    // The target's own version is noted before the import, because a successful read must raise it
    // rather than leave it standing. Code that remembers a version can then tell that the program
    // was replaced.
    const u64 v = fresh->programVersion;
    ASSERT_EQ(StateImage<17>::read(*fresh, first.data(), first.size()), 0);
    ASSERT_TRUE(StateImage<17>::write(*fresh, second));
    // Equal bytes prove only the fields the image carries. Something that writer and reader both
    // left out would go unnoticed here, so the checks below look into the chip itself.
    EXPECT_EQ(first, second);
    EXPECT_GT(fresh->programVersion, v);
    EXPECT_EQ(fresh->edgeCount, 3u);
    EXPECT_EQ(fresh->edges[2], (DintEdge{768, 1, 3}));
    EXPECT_EQ(fresh->runtime->eram.companion[0], 0x1234);
    EXPECT_EQ(fresh->instr[1][2], chip->instr[1][2]);
    EXPECT_EQ(fresh->eramLookahead[1], chip->eramLookahead[1]);
    EXPECT_EQ(fresh->hashValue, chip->scheduleHash());
    EXPECT_EQ(fresh->runtime->eram.latency, chip->runtime->eram.latency);
    EXPECT_EQ(fresh->dumpState(1, 2), chip->dumpState(1, 2));
    // the same program imported again still moves the version on
    const u64 v2 = fresh->programVersion;
    ASSERT_EQ(StateImage<17>::read(*fresh, first.data(), first.size()), 0);
    EXPECT_GT(fresh->programVersion, v2);
    // and both chips run on alike
    chip->runtime->frameCycle = fresh->runtime->frameCycle = 0;
    chip->runProgram(768);
    fresh->runProgram(768);
    EXPECT_TRUE(chip->runtime->sameAs(*fresh->runtime));
}

TEST(Image, ErrorCodes) {
    auto chip = test::makeChip<19>();
    std::vector<u8> good;
    ASSERT_TRUE(Image19::write(*chip, good));
    // damage edits a fresh copy of a good image, and code is what read must return: 3 for less
    // than the eight header bytes, 1 for the version, 2 for the width and 4 for a bad length or
    // field value.
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
        int code;
    };
    // Eight header bytes, then the 512 four-byte iram words of core 0.
    const size_t body = 2048 + 8;  // core 0's iramPos
    const std::vector<Case> cases = {
        {"seven bytes", [](std::vector<u8>& b) { b.resize(7); }, 3},
        {"header only", [](std::vector<u8>& b) { b.resize(8); }, 4},
        {"version 2",
         [](std::vector<u8>& b) {
             // Cut to the header, a good version gives 4. Getting 1 here shows that the version is
             // judged before the length.
             putU32(b, 0, 2);
             b.resize(8);
         },
         1},
        {"other width", [](std::vector<u8>& b) { putU32(b, 4, 18); }, 2},
        {"one trailing byte", [](std::vector<u8>& b) { b.push_back(0); }, 4},
        {"one byte short", [](std::vector<u8>& b) { b.pop_back(); }, 4},
        {"edge count without its edges", [](std::vector<u8>& b) { putU32(b, 3160403, 3); }, 4},
        {"edge count 9 with matching length",
         [](std::vector<u8>& b) {
             // Nine edges take 36 bytes, so the length is consistent and only the limit of eight
             // edges can refuse this image.
             putU32(b, 3160403, 9);
             b.resize(b.size() + 36);
         },
         4},
        {"iramPos 256", [&](std::vector<u8>& b) { putU32(b, body, 256); }, 4},
        {"head 3", [&](std::vector<u8>& b) { putU32(b, 8 + 2052 + 16, 3); }, 4},
        {"pc 1025", [&](std::vector<u8>& b) { putU32(b, 2130 + 2094, 1025); }, 4},
        {"jto 1024", [&](std::vector<u8>& b) { putU32(b, 8 + 2102, 1024); }, 4},
        {"jto -2", [&](std::vector<u8>& b) { putU32(b, 8 + 2102, static_cast<u32>(-2)); }, 4},
        {"jat pending without a target", [&](std::vector<u8>& b) { putU32(b, 8 + 2098, 5); }, 4},
        {"writeMode 4", [&](std::vector<u8>& b) { b[Image19::TAIL_OFFSET + 8308] = 4; }, 4},
        {"external-RAM position 2^19",
         [&](std::vector<u8>& b) { putU32(b, Image19::TAIL_OFFSET + 18, 1u << 19); }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The target is busy while the damaged image comes from a plain chip, so even a partly
        // applied import would change what the target writes out afterwards.
        auto target = busyChip<19>();
        std::vector<u8> before;
        ASSERT_TRUE(Image19::write(*target, before));
        const u64 version = target->programVersion;
        std::vector<u8> bad = good;
        c.damage(bad);
        EXPECT_EQ(Image19::read(*target, bad.data(), bad.size()), c.code);
        // a failed import leaves the chip exactly as it was
        std::vector<u8> after;
        ASSERT_TRUE(Image19::write(*target, after));
        EXPECT_TRUE(after == before);
        EXPECT_EQ(target->programVersion, version);
    }
    // accepted edge cases: jto -1 without a jump, jto set with no jump pending, edges at the end
    std::vector<u8> ok = good;
    // These are the largest values accepted: 1023 for jto and 1024 for pc. The table above shows
    // that one more is refused in both cases.
    putU32(ok, 8 + 2102, 1023);
    putU32(ok, 2130 + 2094, 1024);  // core 1 stopped after a branch to slot 1023
    putU32(ok, 3160403, 3);
    ok.resize(ok.size() + 12);
    auto target = test::makeChip<19>();
    EXPECT_EQ(Image19::read(*target, ok.data(), ok.size()), 0);
    EXPECT_EQ(target->edgeCount, 3u);
    EXPECT_EQ(target->runtime->cores[1].pc, 1024u);
    EXPECT_EQ(Image19::read(*target, nullptr, 0), 3);
}

TEST(Image, FlagsReadAsOne) {
    auto chip = test::makeChip<0>();
    std::vector<u8> b;
    ASSERT_TRUE(StateImage<0>::write(*chip, b));
    // An accumulator takes 21 bytes: acc, three hist words and head at four each, then the
    // one-byte oc at offset 20. accB therefore starts at 2052 + 21 = 2073.
    b[8 + 2052 + 20] = 7;                        // core 0 accA.oc
    b[8 + 2073 + 20] = 0x40;                     // and accB.oc, as the inhibit bit of core 0 needs
    b[StateImage<0>::TAIL_OFFSET + 8322] = 1;    // coreClear
    b[StateImage<0>::TAIL_OFFSET + 98] = 0x80;   // cmp
    b[StateImage<0>::TAIL_OFFSET + 102] = 0x55;  // dintState is a byte, kept as written
    ASSERT_EQ(StateImage<0>::read(*chip, b.data(), b.size()), 0);
    // Flags written as 7, 0x40 and 0x80 must all come back as exactly 1, whichever bit was set.
    EXPECT_EQ(chip->runtime->cores[0].accA.oc, 1);
    EXPECT_EQ(chip->runtime->cores[0].accB.oc, 1);
    EXPECT_EQ(chip->runtime->eram.cmp, 1);
    EXPECT_EQ(chip->runtime->dintState, 0x55);
}

}  // namespace
}  // namespace zoa
