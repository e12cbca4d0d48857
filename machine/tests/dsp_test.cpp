#include "machine/dsp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "machine/device_time.h"
#include "machine/tests/fixtures.h"

namespace machine {
namespace {

TEST(Dsp, InputsNeedAWholeFrame) {
    Dsp d;
    for (int i = 0; i < 7; ++i) d.push_input(i);
    d.frame_inputs();
    EXPECT_EQ(d.underruns, 1u);
    EXPECT_EQ(d.input.size(), 7u);
    EXPECT_EQ(d.frames, 1u);
    d.push_input(7);
    d.frame_inputs();
    EXPECT_EQ(d.underruns, 1u);
    EXPECT_TRUE(d.input.empty());
    EXPECT_EQ(d.frames, 2u);
}

TEST(Dsp, RingsAreBounded) {
    Dsp d;
    for (int i = 0; i < 65537; ++i) d.push_input(i);
    EXPECT_EQ(d.input.size(), 65536u);
    EXPECT_EQ(d.input.front(), 1);
    std::array<int32_t, 8> first{1, 2, 3, 4, 5, 6, 7, 8}, last{};
    for (int i = 0; i < 8193; ++i) d.frame_outputs(first, last);
    EXPECT_EQ(d.output.size(), 65536u);
    EXPECT_TRUE(d.capture_pairs.empty());  // capture is off until the limit is raised
    d.capture_pairs_limit = 2;
    d.capture_frames_limit = 1;
    for (int i = 0; i < 3; ++i) d.frame_outputs(first, last);
    EXPECT_EQ(d.capture_pairs, (std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {1, 2}}));
    EXPECT_EQ(d.capture_frames.size(), 1u);
    EXPECT_EQ(d.capture_frames[0], first);
}

TEST(Dsp, HostAudio) {
    Dsp d;
    for (uint64_t i = 0; i < 8193; ++i) d.push_ext_audio(i);
    EXPECT_TRUE(d.ext_audio_on);
    EXPECT_EQ(d.ext_audio.size(), 8192u);
    EXPECT_EQ(d.ext_audio.front(), 1u);
    d.trim_ext_audio(10);
    EXPECT_EQ(d.ext_audio.size(), 10u);
    EXPECT_EQ(d.ext_audio.front(), 8183u);
    d.trim_ext_audio(0);
    EXPECT_TRUE(d.ext_audio.empty());
    EXPECT_TRUE(d.ext_audio_on);
    d.frame_inputs();  // an empty host ring feeds silence
    EXPECT_TRUE(d.ext_audio.empty());
}

// The frame clock holds its ticks until it knows their rate, then turns
// them all into time: spans timed on the monotonic clock come back as about
// the same total (within a factor of two, far from any plausible error of
// the rate, so a loaded machine cannot fail it).
TEST(Dsp, TheFrameClockTurnsTicksIntoTheTimeTheyTook) {
    using std::chrono::steady_clock;
    dsp::FrameClock clock;
    std::chrono::nanoseconds measured{0}, given{0};
    bool held = true;
    for (uint64_t run = 0; run < 3 * dsp::FrameClock::CLOCK_FRAMES; ++run) {
        const auto t0 = steady_clock::now();
        const uint64_t k0 = dsp::FrameClock::ticks();
        while (steady_clock::now() - t0 < std::chrono::microseconds(2)) {
        }
        const uint64_t k1 = dsp::FrameClock::ticks();
        measured += steady_clock::now() - t0;
        const std::chrono::nanoseconds ns = clock.add(k1 - k0);
        if (run < dsp::FrameClock::CLOCK_FRAMES && ns.count() != 0) held = false;
        given += ns;
    }
    EXPECT_TRUE(held) << "time came back before the first rate was known";
    EXPECT_GT(given.count(), measured.count() / 2);
    EXPECT_LT(given.count(), measured.count() * 2);
}

// Runs of several frames count every frame toward the rate's measurement,
// and the board times the frames it runs.
TEST(Dsp, RunsOfFramesAreTimedAsTheirFrames) {
    dsp::FrameClock clock;
    const uint64_t run = 64;
    uint64_t frames = 0;
    for (; frames < dsp::FrameClock::CLOCK_FRAMES; frames += run)
        EXPECT_EQ(clock.add(1000, run).count(), 0) << frames;
    uint64_t given = 0;
    for (int i = 0; i < 200 && given == 0; ++i) given = uint64_t(clock.add(1000, run).count());
    EXPECT_GT(given, 0u) << "a rate once the first 4,096 frames are in";

    Board b = test::make_board(Model::Nq);
    uint64_t cursor = 0;
    for (uint64_t k = 1; k <= 3; ++k)
        advance_slow(b, cursor, frame_due((k - 1) * dsp::FrameClock::CLOCK_FRAMES),
                     frame_due(k * dsp::FrameClock::CLOCK_FRAMES));
    EXPECT_EQ(b.dsp.frames, 3 * dsp::FrameClock::CLOCK_FRAMES);
    EXPECT_GT(b.dsp.dsp_time.count(), 0);
}

}  // namespace
}  // namespace machine
