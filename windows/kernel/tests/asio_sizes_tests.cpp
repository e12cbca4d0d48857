// The ASIO buffer sizes and latencies offered for a rate and BufSize.
#include <gtest/gtest.h>

#include "windows/kernel/asio_sizes.h"

namespace tvkd_test {
namespace {

TEST(AsioSizes, BufferSizesAndLatenciesForEachBufSizeAndRate) {
    struct Case {
        LONG rate;
        LONG buf_size;
        AsioBufferSizes sizes;
        LONG input;
        LONG output;
    };
    // clang-format off
    const Case cases[] = {
        // 44,100 Hz, every BufSize: the latency row gives 207 frames in and -44 out.
        {44100, 0, {144, 9216, 144, 144}, 207, 44},
        {44100, 1, {144, 9216, 144, 144}, 207, 88},
        {44100, 2, {288, 9216, 288, 288}, 207, 132},
        {44100, 3, {288, 9216, 288, 288}, 207, 221},
        {44100, 4, {432, 9072, 432, 432}, 207, 353},
        {44100, 5, {576, 9216, 576, 576}, 207, 662},
        {44100, 6, {864, 8640, 864, 864}, 207, 1279},
        {44100, 7, {1440, 8640, 1440, 1440}, 207, 3043},
        // Rates without a latency row: the transfers in flight alone.
        {48000, 4, {464, 9744, 464, 464}, 0, 432},
        {96000, 0, {304, 19456, 304, 304}, 0, 192},
        // Low rates, where 31/33 of a transfer's frames reach the rounded-down
        // count and 16 frames are added (at 5,000 Hz they fall one short).
        {8000, 0, {32, 2048, 32, 32}, 0, 16},
        {5000, 0, {16, 1024, 16, 16}, 0, 10},
        {500, 7, {16, 96, 16, 16}, 0, 35},
        // A BufSize outside 0..7 counts as the nearest end.
        {44100, -1, {144, 9216, 144, 144}, 207, 44},
        {44100, 8, {1440, 8640, 1440, 1440}, 207, 3043},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, BufSize " << c.buf_size);
        AsioBufferSizes sizes = BufferSizesFor(c.rate, c.buf_size);
        EXPECT_EQ(sizes.Minimum, c.sizes.Minimum);
        EXPECT_EQ(sizes.Maximum, c.sizes.Maximum);
        EXPECT_EQ(sizes.Preferred, c.sizes.Preferred);
        EXPECT_EQ(sizes.Granularity, c.sizes.Granularity);
        AsioLatencies latencies = LatenciesFor(c.rate, c.buf_size);
        EXPECT_EQ(latencies.Input, c.input);
        EXPECT_EQ(latencies.Output, c.output);
    }
}

}  // namespace
}  // namespace tvkd_test
