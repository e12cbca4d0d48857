/*
 * Pins down, by tables of inputs and expected results, how wave formats are judged and converted:
 * rate snapping, acceptance for query and open, sample kinds, the byte layout of a format block,
 * and positions in each time type. The acceptance and position tests get their blocks through
 * Block, from a client's format bytes, so they also rest on BuildWaveFormatBlock, whose layout has
 * a test of its own.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "windows/mme/tools/client_format.h"
#include "windows/mme/wave_rules.h"

namespace mme {
namespace {

// Align comes before bits here, while the sample kind table lists bits before channels; swapped
// arguments would still compile, as both are 16-bit numbers.
WaveFormatBlock Block(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t block_align, uint16_t bits) {
    return BuildWaveFormatBlock(ClientFormat(tag, channels, rate, block_align, bits).bytes);
}

// Rows sit in pairs on both sides of an edge. 42875 + 42875 / 35 is exactly 44100, while 42874 +
// 1224 stops at 44098 and the rate stays. The window around 48000 reaches 1370 either way, around
// 96000 2741 and around 192000 5484. Beyond those, 98742 goes to 9 * 11025 = 99225. In the last
// row the wrapped sum is 122713350, and the expected value is the multiple of 11025 just below it,
// 11130 * 11025.
TEST(WaveRules, SnapSampleRateAtTheEdgesOfItsRanges) {
    // clang-format off
    const struct { uint32_t rate, snapped; } cases[] = {
        {0, 0}, {8000, 8000}, {11025, 11025}, {22050, 22050},
        {42874, 42874}, {42875, 44100}, {44000, 44100}, {44100, 44100}, {45397, 44100}, {45398, 45398},
        {46629, 46629}, {46630, 48000}, {49370, 48000}, {49371, 49371},
        {93258, 93258}, {93259, 96000}, {98741, 96000}, {98742, 99225},
        {186515, 187425}, {186516, 192000}, {197484, 192000}, {197485, 198450},
        // rate + rate / 35 wraps in 32 bits
        {0xFFFFFFFFu, 122708250},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(SnapSampleRate(c.rate), c.snapped) << c.rate;
    }
}

// 0 accepts and 32 refuses. The block align has to equal channels times bytes per sample: 16-bit
// stereo needs 4, so 2 and 8 are refused. 48,000 is refused both ways, although snapping leaves it
// a valid rate of its own.
TEST(WaveRules, QueryAndOpenAcceptTheirFormats) {
    // clang-format off
    const struct { uint16_t tag, channels; uint32_t rate; uint16_t align, bits; uint32_t query, open; } cases[] = {
        {1, 2, 44100, 4, 16, 0, 0},
        {1, 2, 44000, 4, 16, 32, 0},     // opens by its snapped rate, its query needs 44,100
        {1, 2, 48000, 4, 16, 32, 32},
        {1, 1, 44100, 3, 24, 0, 0},      // kinds 3, 4, 7, 8 beyond the capability record's set
        {1, 1, 44100, 4, 32, 0, 0},
        {1, 2, 44100, 6, 24, 0, 0},
        {1, 2, 44100, 8, 32, 0, 0},
        {1, 1, 44100, 1, 8, 0, 0},
        {0xFFFE, 2, 44100, 4, 16, 32, 32},  // WAVE_FORMAT_EXTENSIBLE
        {3, 2, 44100, 8, 32, 32, 32},      // IEEE float
        {1, 3, 44100, 6, 16, 32, 32},      // three channels
        {1, 2, 44100, 4, 12, 32, 32},      // no such width
        {1, 2, 44100, 2, 16, 32, 32},      // a block align that disagrees
        {1, 2, 44100, 8, 16, 32, 32},
        {1, 2, 0, 4, 16, 32, 32},
    };
    // clang-format on
    for (const auto& c : cases) {
        // One block serves both calls, so where a row's two results differ, the query flag alone
        // makes the difference.
        const WaveFormatBlock block = Block(c.tag, c.channels, c.rate, c.align, c.bits);
        EXPECT_EQ(AcceptWaveFormat(block, kWaveFormatQuery), c.query) << c.tag << " " << c.rate << " " << c.bits;
        EXPECT_EQ(AcceptWaveFormat(block, 0), c.open) << c.tag << " " << c.rate << " " << c.bits;
    }
}

// For tag 1 the kind is the bytes per sample, plus 4 for stereo: 24-bit stereo is 3 + 4 = 7.
// Another tag, width or channel count gives 0.
TEST(WaveRules, SampleKindsByWidthAndChannels) {
    // clang-format off
    const struct { uint16_t tag, bits, channels; int32_t kind; } cases[] = {
        {1, 8, 1, 1}, {1, 16, 1, 2}, {1, 24, 1, 3}, {1, 32, 1, 4},
        {1, 8, 2, 5}, {1, 16, 2, 6}, {1, 24, 2, 7}, {1, 32, 2, 8},
        {1, 16, 0, 0}, {1, 16, 3, 0}, {1, 0, 2, 0}, {1, 20, 2, 0}, {1, 64, 1, 0},
        {0, 16, 2, 0}, {2, 16, 2, 0}, {0xFFFE, 16, 2, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(WaveSampleKind(c.tag, c.bits, c.channels), c.kind) << c.tag << " " << c.bits << " " << c.channels;
    }
}

// Numbers are little-endian: 44,000 is 0xABE0, stored as E0 AB. The size field must read 18
// although the client's cbSize bytes hold 0x5A, and the reserved bytes are compared too, so they
// have to be zero.
TEST(WaveRules, FormatBlockIsTheClientsSixteenBytesThenSizeAndKind) {
    ClientFormat client(1, 2, 44000, 6, 24);
    client.bytes[16] = 0x5A;  // cbSize: never copied
    client.bytes[17] = 0x5A;
    const WaveFormatBlock block = BuildWaveFormatBlock(client.bytes);
    uint8_t image[24];
    std::memcpy(image, &block, sizeof image);
    // clang-format off
    const uint8_t expected[24] = {
        0x01, 0x00, 0x02, 0x00, 0xE0, 0xAB, 0x00, 0x00,  // tag, channels, 44,000
        0x40, 0x07, 0x04, 0x00, 0x06, 0x00, 0x18, 0x00,  // 264,000 bytes/s, align 6, 24 bits
        0x12, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,  // size 18, reserved, kind 7
    };
    // clang-format on
    EXPECT_EQ(std::memcmp(image, expected, sizeof image), 0);
}

// 176400 bytes at align 4 are 44100 frames, or 1000 ms at 44,100. For the 44,000 block, dividing
// by the snapped rate would give 997 instead of 1000. Results too large for 32 bits stick at
// 0xFFFFFFFF: 0x400000000 bytes are 2^32 frames, one too many, yet the same position in ms is
// 97391548, rounded down, and still fits.
TEST(WaveRules, PositionAsEachTimeType) {
    const WaveFormatBlock stereo16 = Block(1, 2, 44100, 4, 16);
    const WaveFormatBlock at44000 = Block(1, 2, 44000, 4, 16);
    WaveFormatBlock no_align = stereo16;
    // A zero align would otherwise become a divisor; sample and millisecond positions must then be
    // 0.
    no_align.BlockAlign = 0;
    // clang-format off
    const struct { const WaveFormatBlock* format; uint32_t type; int64_t position; uint32_t value; } cases[] = {
        {&stereo16, kTimeBytes, 176400, 176400},
        {&stereo16, kTimeSamples, 176400, 44100},
        {&stereo16, kTimeMs, 176400, 1000},
        {&at44000, kTimeMs, 176000, 1000},         // the client's own rate
        {&stereo16, kTimeSmpte, 176400, 0},
        {&stereo16, kTimeMidi, 176400, 0},
        {&stereo16, kTimeTicks, 176400, 0},
        {&stereo16, kTimeBytes | kTimeMs, 176400, 176400},   // bytes first
        {&stereo16, kTimeSamples | kTimeMs, 176400, 44100},  // then samples
        {&stereo16, kTimeBytes, 0x100000000ll, 0xFFFFFFFFu},   // beyond 4 GiB
        {&stereo16, kTimeBytes, 0xFFFFFFFFll, 0xFFFFFFFFu},
        {&stereo16, kTimeSamples, 0x400000000ll, 0xFFFFFFFFu},
        {&stereo16, kTimeMs, 0x400000000ll, 97391548},
        {&stereo16, kTimeMs, 0x40000000000ll, 0xFFFFFFFFu},
        {&no_align, kTimeSamples, 176400, 0},
        {&no_align, kTimeMs, 176400, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        const MmTimeValue time = PositionToMmtime(*c.format, c.type, c.position);
        // The type comes back as asked, even where the value is 0 or several type bits are
        // combined.
        EXPECT_EQ(time.type, c.type) << c.type << " " << c.position;
        EXPECT_EQ(time.value, c.value) << c.type << " " << c.position;
    }
}

}  // namespace
}  // namespace mme
