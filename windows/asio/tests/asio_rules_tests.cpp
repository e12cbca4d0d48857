/*
 * Checks the pure arithmetic and argument rules of asio_rules.h against figures worked out by
 * hand, without a driver or a kernel taking part. The tables hold one case a row, and their
 * failure messages say which row went wrong. The steps build on each other: the sizes from
 * ScaledBufferSizes are what CheckBufferRequest judges a request by, and the place FindChannel
 * answers is what ChannelName turns into text. For the shared block, the size, the aligned base
 * and the offsets have to agree, or the last buffer would run past the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "windows/asio/asio_rules.h"

namespace asio {
namespace {

// The expected s is c × (units + 1) / 2, rounded up to a multiple of 16: 432 with two units gives
// 648, so 656, and with four units 1080, so 1088. No unit counts as one.
TEST(AsioRules, ScaledBufferSizesForEveryUnitCountAndBufSize) {
    // The kernel's sizes at 44,100 Hz for BufSize 0..7 (c, M), and the scaled
    // size s for 0..4 units; the maximum is (M / c) × s.
    // clang-format off
    const struct { int32_t c, maximum; int32_t s[5]; } rows[] = {
        {144, 9216, {144, 144, 224, 288, 368}},
        {144, 9216, {144, 144, 224, 288, 368}},
        {288, 9216, {288, 288, 432, 576, 720}},
        {288, 9216, {288, 288, 432, 576, 720}},
        {432, 9072, {432, 432, 656, 864, 1088}},
        {576, 9216, {576, 576, 864, 1152, 1440}},
        {864, 8640, {864, 864, 1296, 1728, 2160}},
        {1440, 8640, {1440, 1440, 2160, 2880, 3600}},
    };
    // clang-format on
    for (size_t buf_size = 0; buf_size < std::size(rows); ++buf_size) {
        const auto& row = rows[buf_size];
        for (int units = 0; units <= 4; ++units) {
            const BufferSizes sizes = ScaledBufferSizes(row.c, row.maximum, units);
            const int32_t s = row.s[units];
            EXPECT_EQ(sizes.minimum, s) << "BufSize " << buf_size << ", " << units << " units";
            EXPECT_EQ(sizes.preferred, s) << "BufSize " << buf_size << ", " << units << " units";
            EXPECT_EQ(sizes.granularity, s) << "BufSize " << buf_size << ", " << units << " units";
            // Each maximum in the table is a whole multiple of its c, so dividing first loses
            // nothing: 9072 / 432 = 21, and 21 × 656 = 13776.
            EXPECT_EQ(sizes.maximum, row.maximum / row.c * s) << "BufSize " << buf_size << ", " << units << " units";
        }
    }
    // The figures at BufSize 4 for 1..4 units, written out.
    const int32_t maxima[] = {9072, 13776, 18144, 22848};
    // The list starts at one unit, hence the index units - 1.
    for (int units = 1; units <= 4; ++units) {
        EXPECT_EQ(ScaledBufferSizes(432, 9072, units).maximum, maxima[units - 1]) << units;
    }
    // A kernel answer of no size scales to nothing rather than dividing by 0.
    EXPECT_EQ(ScaledBufferSizes(0, 9072, 1).maximum, 0);
}

TEST(AsioRules, LatenciesWithAndWithoutBuffers) {
    // One unit at BufSize 4: kernel latencies 207 and 353, preferred 432.
    const Latencies none = LatencySums(0, 432, 207, 353);
    // Without buffers (size 0) the preferred size stands in: 432 + 207 = 639 and 432 + 353 = 785.
    EXPECT_EQ(none.input, 639);
    EXPECT_EQ(none.output, 785);
    const Latencies created = LatencySums(864, 432, 207, 353);
    EXPECT_EQ(created.input, 864 + 207);
    EXPECT_EQ(created.output, 864 + 353);
}

TEST(AsioRules, ChannelWalkOverPresentUnitsAndNames) {
    // Units 0 and 2 are present, and channels are numbered without holes over the present units,
    // two to each. Channel 3 is therefore the right side of the second present unit, whose index
    // is 2.
    const int32_t present[kMaxUnits] = {1, 0, 1, 0};
    // clang-format off
    const struct { bool input; int32_t channel; int unit; const char* name; } cases[] = {
        {true, 0, 0, "Q-FORMA NQ WAVE IN L"},
        {true, 1, 0, "Q-FORMA NQ WAVE IN R"},
        {true, 2, 2, "Q-FORMA NQ WAVE IN L (3)"},
        {true, 3, 2, "Q-FORMA NQ WAVE IN R (3)"},
        {false, 0, 0, "Q-FORMA NQ WAVE OUT L"},
        {false, 3, 2, "Q-FORMA NQ WAVE OUT R (3)"},
        {true, 4, -1, nullptr},   // 2 × units: outside
        {false, -1, -1, nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        const ChannelPlace place = FindChannel(present, c.channel);
        EXPECT_EQ(place.unit, c.unit) << c.channel;
        // A place with unit -1 has no name to compare.
        if (c.name == nullptr) {
            continue;
        }
        char name[kChannelNameBytes];
        // Filling the buffer first makes a missing NUL show up as trailing x's instead of being
        // hidden by a zero that was there already.
        std::memset(name, 'x', sizeof name);
        ChannelName(name, c.input, place);
        EXPECT_STREQ(name, c.name);
    }
    // Every unit's number: the longest name still fits with its NUL.
    const int32_t all[kMaxUnits] = {1, 1, 1, 1};
    char name[kChannelNameBytes];
    // Channel 7 is the right side of unit index 3. The number in brackets is the index plus 1 and
    // is left out for unit 0.
    ChannelName(name, false, FindChannel(all, 7));
    EXPECT_STREQ(name, "Q-FORMA NQ WAVE OUT R (4)");
    ChannelName(name, true, FindChannel(all, 2));
    EXPECT_STREQ(name, "Q-FORMA NQ WAVE IN L (2)");
}

TEST(AsioRules, SharedBlockHoldsTheKernelsLayoutFromAnAlignedBase) {
    // The kernel's regions: input 0, input 1, output 0, output 1, each 2N × W
    // bytes, half 0 first. For W = 4 and 2, N = 432, and bases that are not
    // aligned: every buffer lies where the kernel's region puts it, and the
    // eight halves end inside the block.
    for (uint32_t width : {4u, 2u}) {
        const uint32_t n = 432;
        const uint32_t half_bytes = n * width;
        // At width 4 a half is 1,728 bytes, so the eight halves take 13,824 and the block 13,888.
        const uint32_t size = SharedBlockBytes(half_bytes);
        // The addresses lie 1, 0 and 63 bytes past a multiple of 64, which covers both extremes of
        // the alignment step.
        for (uintptr_t block : {uintptr_t{0x10001}, uintptr_t{0x10040}, uintptr_t{0x1007F}}) {
            const uintptr_t base = AlignedBase(block);
            EXPECT_EQ(base % 64, 0u);
            EXPECT_GE(base, block);
            EXPECT_LE(base + 8 * half_bytes, block + size) << width << " " << block;
            for (int k = 0; k < 2; ++k) {
                for (int half = 0; half < 2; ++half) {
                    const uint32_t in_region = half * n * width;
                    EXPECT_EQ(BufferOffset(true, k, half, half_bytes), k * 2 * n * width + in_region);
                    // Outputs follow both input regions, hence 2 + k. At width 4, output 1's half
                    // 1 starts at 3 × 3456 + 1728 = 12096 and ends at 13824, exactly the eight
                    // halves.
                    EXPECT_EQ(BufferOffset(false, k, half, half_bytes), (2 + k) * 2 * n * width + in_region);
                }
            }
        }
    }
    // Eight halves rounded up to 64 bytes, plus 64.
    EXPECT_EQ(SharedBlockBytes(3), 128u);
    // 13,824 is already a multiple of 64, so only the extra 64 is added; above, 8 × 3 = 24 rounds
    // up to 64 and gives 128.
    EXPECT_EQ(SharedBlockBytes(432 * 4), 8 * 432 * 4 + 64u);
}

TEST(AsioRules, CreateBuffersChecks) {
    const BufferSizes one = ScaledBufferSizes(432, 9072, 1);
    const BufferSizes two = ScaledBufferSizes(432, 9072, 2);
    // An all-null set is enough here: the cases differ only in whether a pointer to it is passed.
    const Callbacks callbacks = {};
    auto infos = [](std::vector<std::pair<int32_t, int32_t>> channels) {
        std::vector<BufferInfo> list;
        for (auto [input, number] : channels) {
            list.push_back({input, number, {nullptr, nullptr}});
        }
        return list;
    };
    const auto stereo = infos({{1, 0}, {1, 1}, {0, 0}, {0, 1}});
    // Used with count 5 on two units, and with count 3 on one unit, where the third entry, input
    // 2, is the one out of range.
    const auto two_units = infos({{1, 0}, {1, 1}, {1, 2}, {1, 3}, {0, 3}});
    // Two units have inputs 0 to 3 only, so a fifth entry has to repeat a number.
    const auto five_inputs = infos({{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 3}});
    const auto channel_four = infos({{1, 0}, {0, 4}});
    const auto channel_minus = infos({{1, -1}});
    // clang-format off
    const struct {
        const char* what; const std::vector<BufferInfo>* infos; int32_t count; bool callbacks; int units;
        const BufferSizes* sizes; int32_t size; int32_t result;
    } cases[] = {
        {"size 500", &stereo, 4, true, 1, &one, 500, kNoMemory},
        {"size 864", &stereo, 4, true, 1, &one, 864, kOk},
        {"size 0", &stereo, 4, true, 1, &one, 0, kNoMemory},
        {"negative size", &stereo, 4, true, 1, &one, -432, kNoMemory},
        {"the maximum", &stereo, 4, true, 1, &one, 9072, kOk},
        {"maximum + s", &stereo, 4, true, 1, &one, 9072 + 432, kNoMemory},
        {"four inputs on two units", &two_units, 5, true, 2, &two, 656, kOk},
        {"five inputs on two units", &five_inputs, 5, true, 2, &two, 656, kInvalidParameter},
        {"channel 4 on two units", &channel_four, 2, true, 2, &two, 656, kInvalidParameter},
        {"channel 2 on one unit", &two_units, 3, true, 1, &one, 432, kInvalidParameter},
        {"channel -1", &channel_minus, 1, true, 1, &one, 432, kInvalidParameter},
        {"count 0", &stereo, 0, true, 1, &one, 432, kInvalidParameter},
        {"negative count", &stereo, -1, true, 1, &one, 432, kInvalidParameter},
        {"no infos", nullptr, 4, true, 1, &one, 432, kInvalidParameter},
        {"no callbacks", &stereo, 4, false, 1, &one, 432, kInvalidParameter},
        // A bad channel is refused before the size is looked at.
        {"channel -1 and size 500", &channel_minus, 1, true, 1, &one, 500, kInvalidParameter},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The count is passed as the row gives it, not taken from the list, so that 0, -1 and a
        // shortened list can be tried.
        EXPECT_EQ(CheckBufferRequest(c.infos ? c.infos->data() : nullptr, c.count, c.callbacks ? &callbacks : nullptr,
                                     c.units, *c.sizes, c.size),
                  c.result)
            << c.what;
    }
}

}  // namespace
}  // namespace asio
