// The latency model: the table's one row and its lookups, and the six stream
// values of a client stream from the settings and its format.
#include <gtest/gtest.h>

#include <functional>

#include "windows/kernel/latency.h"

namespace tvkd_test {
namespace {

// The device side's rate stays fixed in the stream cases while the client format's rate varies.
// That is why capture stays at 12 ms and 529 frames even for a format rate of 48000 or 0.
constexpr ULONG kDeviceRate = 44100;
// The largest LONG, where results saturate. The smallest is written -kMax - 1, because negating it
// directly would overflow.
constexpr LONG kMax = 0x7FFFFFFF;

TEST(LatencyTable, OneRowFoundByItsRate) {
    const LONG* row = LatencyRow(44100);
    // Fatal, since the loop below reads through the pointer.
    ASSERT_NE(row, nullptr);
    const LONG expected[kLatencyColumns] = {44100, 4715, -1000, 3, 0, 0, 0};
    for (LONG column = 0; column < kLatencyColumns; ++column) {
        EXPECT_EQ(row[column], expected[column]) << column;
    }
    EXPECT_EQ(LatencyInputUs(44100), 4715);
    EXPECT_EQ(LatencyOutputUs(44100), -1000);
    EXPECT_EQ(LatencyCaptureMs(44100), 3);
    EXPECT_EQ(LatencyPlaybackMs(44100), 0);
    // No row: the table ends at its first rate of 0, which is no row itself.
    for (ULONG rate : {0u, 48000u, 44099u, 0xFFFFFFFFu}) {
        // Adds the rate to each failure message. 44099 shows that the lookup wants an exact match,
        // not the nearest row.
        SCOPED_TRACE(rate);
        EXPECT_EQ(LatencyRow(rate), nullptr);
        for (LONG column = 0; column < kLatencyColumns; ++column) {
            EXPECT_EQ(LatencyColumn(rate, column), 0);
        }
    }
}

// One row of the table test: settings are edits applied to a copy of the defaults, so a case names
// only what it changes.
struct LatencyCase {
    const char* name;
    std::function<void(DriverConfig&)> settings;  // changes from the defaults
    ULONG rate;
    ULONG blockAlign;
    LONG eightPackets;
    StreamValues expected;  // capture ms, frames; playback ms, bytes; bytes per ms; transfer ms
};

// Changes nothing, but gives a case something to call; invoking an empty std::function would
// throw.
void Defaults(DriverConfig&) {}
// The value is captured by copy, because the returned function runs long after this call has
// ended.
std::function<void(DriverConfig&)> BufSize(LONG value) {
    return [value](DriverConfig& c) { c.BufSize = value; };
}

// Delays in ms become whole frames, rounded to the nearest: 5 ms at 44100 Hz is 220.5 frames,
// expected as 221. Playback bytes are rounded as frames first and then multiplied by the block
// align: 6 ms is 264.6, so 265 frames, times 4 gives 1060 rather than 1058. Bytes per ms lose
// their fraction: 44100 * 6 / 1000 is 264.6, expected as 264. A positive adjustment shortens a
// delay and a negative one lengthens it: 12 ms with -5 gives 17 ms, or 749.7 frames, expected as
// 750.
const LatencyCase kLatencyCases[] = {
    {"defaults", Defaults, 44100, 4, 0, {12, 529, 6, 1060, 176, 3}},
    {"BufSize 0", BufSize(0), 44100, 4, 0, {5, 221, 1, 176, 176, 1}},
    {"BufSize 1", BufSize(1), 44100, 4, 0, {6, 265, 2, 352, 176, 1}},
    {"BufSize 2", BufSize(2), 44100, 4, 0, {7, 309, 2, 352, 176, 2}},
    {"BufSize 3", BufSize(3), 44100, 4, 0, {9, 397, 4, 704, 176, 2}},
    {"BufSize 5", BufSize(5), 44100, 4, 0, {19, 838, 12, 2116, 176, 4}},
    {"BufSize 6", BufSize(6), 44100, 4, 0, {33, 1455, 24, 4232, 176, 6}},
    {"BufSize 7", BufSize(7), 44100, 4, 0, {73, 3219, 60, 10584, 176, 10}},
    {"recording adjustment off: no capture delay",
     [](DriverConfig& c) { c.RecAdjustOn = 0; },
     44100,
     4,
     0,
     {0, 0, 6, 1060, 176, 3}},
    {"playback adjustment off: no playback delay",
     [](DriverConfig& c) { c.PlayAdjustOn = 0; },
     44100,
     4,
     0,
     {12, 529, 0, 0, 176, 3}},
    {"off with an adjustment set",
     [](DriverConfig& c) { c.RecAdjustOn = 0, c.RecAdjust = -5; },
     44100,
     4,
     0,
     {0, 0, 6, 1060, 176, 3}},
    {"adjustments beyond the base give 0",
     [](DriverConfig& c) { c.RecAdjust = 13, c.PlayAdjust = 7; },
     44100,
     4,
     0,
     {0, 0, 0, 0, 176, 3}},
    {"adjustments equal to the base give 0",
     [](DriverConfig& c) { c.RecAdjust = 12, c.PlayAdjust = 6; },
     44100,
     4,
     0,
     {0, 0, 0, 0, 176, 3}},
    {"negative adjustments add",
     [](DriverConfig& c) { c.RecAdjust = -5, c.PlayAdjust = -4; },
     44100,
     4,
     0,
     {17, 750, 10, 1764, 176, 3}},
    {"-2,000,000,000 saturates the products",
     [](DriverConfig& c) { c.RecAdjust = -2000000000, c.PlayAdjust = -2000000000; },
     44100,
     4,
     0,
     {2000000012, kMax, 2000000006, kMax, 176, 3}},
    {"+2,000,000,000 gives 0",
     [](DriverConfig& c) { c.RecAdjust = 2000000000, c.PlayAdjust = 2000000000; },
     44100,
     4,
     0,
     {0, 0, 0, 0, 176, 3}},
    {"the most negative adjustment saturates the delays",
     [](DriverConfig& c) { c.RecAdjust = -kMax - 1, c.PlayAdjust = -kMax - 1; },
     44100,
     4,
     0,
     {kMax, kMax, kMax, kMax, 176, 3}},
    {"48,000 Hz: no row, zeros in every column", Defaults, 48000, 4, 0, {12, 529, 6, 1152, 192, 3}},
    {"8-bit mono", Defaults, 44100, 1, 0, {12, 529, 6, 265, 44, 3}},
    {"24-bit stereo", Defaults, 44100, 6, 0, {12, 529, 6, 1590, 264, 3}},
    {"eight packets a millisecond: columns 5 and 6", Defaults, 44100, 4, 1, {9, 397, 6, 1060, 176, 3}},
    {"a format rate of 0", Defaults, 0, 4, 0, {12, 529, 6, 0, 0, 3}},
    {"a block align of 0", Defaults, 44100, 0, 0, {12, 529, 6, 0, 0, 3}},
    {"the largest rate and block align saturate",
     Defaults,
     0xFFFFFFFFu,
     0xFFFFu,
     0,
     {12, 529, 6, kMax, kMax, 3}},
    {"a BufSize above the table takes its end", BufSize(1000), 44100, 4, 0, {73, 3219, 60, 10584, 176, 10}},
    {"a negative BufSize takes its start", BufSize(-1), 44100, 4, 0, {5, 221, 1, 176, 176, 1}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LatencyCase. Failures then show the case's name instead of raw bytes.
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class LatencyTest : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(LatencyTest, StreamValues) {
    const LatencyCase& c = GetParam();
    // A fresh copy for each case, so one case's edits cannot leak into the next.
    DriverConfig settings = kDefaultDriverConfig;
    c.settings(settings);
    // Compared field by field below with non-fatal checks, so one wrong value does not hide the
    // others.
    StreamValues values = ComputeStreamValues(settings, kDeviceRate, c.eightPackets, c.rate, c.blockAlign);
    EXPECT_EQ(values.CaptureDelayMs, c.expected.CaptureDelayMs);
    EXPECT_EQ(values.CaptureDelayFrames, c.expected.CaptureDelayFrames);
    EXPECT_EQ(values.PlaybackDelayMs, c.expected.PlaybackDelayMs);
    EXPECT_EQ(values.PlaybackDelayBytes, c.expected.PlaybackDelayBytes);
    EXPECT_EQ(values.BytesPerMs, c.expected.BytesPerMs);
    EXPECT_EQ(values.TransferMs, c.expected.TransferMs);
    // The two delay functions give the ms values on their own.
    EXPECT_EQ(CaptureDelayMs(settings, kDeviceRate, c.eightPackets), c.expected.CaptureDelayMs);
    // Playback takes the stream's rate where capture takes the device's; swapping them would go
    // unnoticed in the 44100 Hz cases.
    EXPECT_EQ(PlaybackDelayMs(settings, c.rate, c.eightPackets), c.expected.PlaybackDelayMs);
}

INSTANTIATE_TEST_SUITE_P(Latency, LatencyTest, ::testing::ValuesIn(kLatencyCases));

// The arguments are the on flag, the adjustment and the base delay: 12 - 5 gives 7, and 12 - 20
// stops at 0. In the last check the exact difference exceeds a LONG, so the result must be kMax
// instead of wrapping to a negative delay.
TEST(AdjustedDelay, OffGivesZeroOnSubtractsDownToZero) {
    EXPECT_EQ(AdjustedDelay(0, 0, 12), 0);
    EXPECT_EQ(AdjustedDelay(0, -100, 12), 0);
    EXPECT_EQ(AdjustedDelay(1, 0, 12), 12);
    EXPECT_EQ(AdjustedDelay(1, 5, 12), 7);
    EXPECT_EQ(AdjustedDelay(1, 20, 12), 0);
    EXPECT_EQ(AdjustedDelay(-1, -3, 12), 15);  // any non-zero flag is on
    EXPECT_EQ(AdjustedDelay(1, -kMax - 1, kMax), kMax);
}

}  // namespace
}  // namespace tvkd_test
