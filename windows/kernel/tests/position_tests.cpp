// The wave-out play position: the interpolation between two transfer cycles,
// its limits, the reported position that never moves back, and the same once
// the 32-bit millisecond count of the cycle's stamp has wrapped (2^31 ms,
// about 24.8 days of uptime).
#include <gtest/gtest.h>

#include <vector>

#include "windows/kernel/play_clock.h"
#include "windows/sim/nt/testing.h"

namespace tvkd_test {
namespace {

constexpr LONG kBytesPerMs = 176;  // 16-bit stereo at 44,100 Hz
constexpr int64_t kWrapMs = int64_t{1} << 31;

struct Read {
    LONG elapsed;  // ms from the last cycle to the read (negative: the read comes first)
    BOOLEAN interpolate;
    LONGLONG expected;
};

struct PositionCase {
    const char* name;
    LONGLONG position;
    LONGLONG queued;
    LONG transfer;
    std::vector<Read> reads;  // in order, on one clock
};

const PositionCase kPositionCases[] = {
    {"right after a cycle: the previous cycle's position",
     10000,
     12000,
     3,
     {{0, TRUE, 10000 - 3 * kBytesPerMs}}},
    {"one transfer length later: the new position", 10000, 12000, 3, {{3, TRUE, 10000}}},
    {"halfway: on the straight line", 10000, 12000, 4, {{2, TRUE, 10000 - 2 * kBytesPerMs}}},
    {"a second read never decreases",
     10000,
     12000,
     3,
     {{3, TRUE, 10000}, {1, TRUE, 10000}, {4, TRUE, 10000}}},
    {"reads rise along the line",
     10000,
     12000,
     3,
     {{0, TRUE, 10000 - 3 * kBytesPerMs},
      {1, TRUE, 10000 - 2 * kBytesPerMs},
      {2, TRUE, 10000 - kBytesPerMs}}},
    {"a negative position reads 0", -1060, 0, 3, {{3, TRUE, 0}, {1, TRUE, 0}}},
    {"a position of 0 reads 0", 0, 0, 3, {{2, TRUE, 0}}},
    {"a position smaller than the line's start reads 0", 300, 600, 3, {{0, TRUE, 0}}},
    {"past the transfer (g < 0): the position", 10000, 12000, 3, {{5, TRUE, 10000}, {1000, TRUE, 10000}}},
    {"before the cycle (g above T): taken as T", 10000, 12000, 3, {{-2, TRUE, 10000 - 3 * kBytesPerMs}}},
    {"without interpolation: the queued total", 10000, 12000, 3, {{0, FALSE, 12000}, {2, TRUE, 12000}}},
};

void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

// Each case read at three points of the clock: 2 s before the wrap of the
// stamp's 32-bit millisecond count, 1 ms after it (the stamps of most reads
// lie before it), and 2 s after it.
class PositionTest : public winsim::KernelTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(PositionTest, Reads) {
    const PositionCase& c = GetParam();
    kernel.set_clock_start((kWrapMs - 2000) * winsim::kMillisecond);
    for (int64_t at : {kWrapMs - 2000, kWrapMs + 1, kWrapMs + 2000}) {
        SCOPED_TRACE(at);
        kernel.advance_ms(at - kernel.interrupt_time() / winsim::kMillisecond);
        ASSERT_EQ(InterruptTimeMs(), at);
        PlayClock clock;
        InitializePlayClock(&clock);
        clock.Position = c.position;
        clock.Queued = c.queued;
        clock.BytesPerMs = kBytesPerMs;
        clock.TransferMs = c.transfer;
        for (const Read& read : c.reads) {
            SCOPED_TRACE(read.elapsed);
            clock.LastCycle = static_cast<LONG>(static_cast<ULONG>(at - read.elapsed));
            EXPECT_EQ(WaveOutPosition(&clock, read.interpolate), read.expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, PositionTest, ::testing::ValuesIn(kPositionCases));

}  // namespace
}  // namespace tvkd_test
