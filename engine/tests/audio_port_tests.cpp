// The audio port against rings whose worker ends the test holds: the fade
// around shortfalls, the counters, and the MIDI and input pushes.
#include <gtest/gtest.h>

#include <vector>

#include "engine/audio_port.h"
#include "engine/engine.h"

namespace {

using namespace kwo_engine;

// Frame k of the worker's side: distinct, non-zero values on both channels.
StereoFrame source(size_t k) { return {static_cast<float>(k + 1), -0.5f * static_cast<float>(k + 1)}; }

// The test plays the worker: it pushes into p.output what the port's pop_frames takes, and pops
// from p.midi what send_midi queued. The last argument, 4, is the size of the MIDI ring, kept
// small so that a test can fill it.
struct Fixture {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>(0, 0);
    PortWithEnds p = make_audio_port(1'000, shared, 4);

    // Each call starts again at source(0), so the ring's frame i equals source(i) only when the
    // ring was empty before. A failed ASSERT leaves feed but not the calling test.
    void feed(size_t n) {
        for (size_t k = 0; k < n; ++k) ASSERT_TRUE(p.output.push(source(k)));
    }
};

// One call of pop_frames on a prepared port, with the counter changes and the gains it must give.
struct PopCase {
    const char* name;
    size_t starve_first;  // frames asked of an empty ring before the case (0: none)
    size_t in_ring;
    size_t request;
    size_t taken;
    uint64_t underruns;  // counted by the case's call alone
    uint64_t missing;
    // (frame index, gain): out[i] is the ring's frame i, or the last frame
    // taken when i is past the frames taken (silence if none), times the gain.
    std::vector<std::pair<size_t, float>> gains;
    // In the 100-for-256 case this is 100, the first held frame. Setting it to request makes both
    // loops over the falling part run zero times.
    size_t falling_from;  // gains strictly fall from this index to the end (request: no check)
};

const float STEP = FADE_STEP;
// The sum is built by repeated addition because the port's gain rises frame by frame, and 220 *
// STEP could round differently from the exact value compared. After 220 steps it is about 0.998;
// one more step would pass 1, so the table expects exactly 1.0 at frame 220.
const float RISEN_220 = [] {
    float g = 0;
    for (int i = 0; i < 220; ++i) g += STEP;
    return g;
}();

// clang-format off
const PopCase POP_CASES[] = {
    {"empty ring at start gives silence", 0, 0, 256, 0, 1, 256, {{0, 0.0f}, {255, 0.0f}}, 256},
    {"ring served in full keeps gain 1", 0, 300, 256, 256, 0, 0, {{0, 1.0f}, {255, 1.0f}}, 256},
    {"100 frames for 256 hold the 100th and fade it", 0, 100, 256, 100, 1, 156,
     {{0, 1.0f}, {99, 1.0f}, {100, 1.0f - STEP}, {101, 1.0f - STEP - STEP}}, 100},
    {"after a long shortfall frames fade back in", 512, 300, 300, 300, 0, 0,
     {{0, STEP}, {1, STEP + STEP}, {219, RISEN_220}, {220, 1.0f}, {299, 1.0f}}, 300},
    {"a shortfall right after a fade out stays silent", 512, 0, 64, 0, 1, 64, {{0, 0.0f}, {63, 0.0f}}, 64},
    {"an empty request takes nothing and counts nothing", 0, 10, 0, 0, 0, 0, {}, 0},
};
// clang-format on

class PopFrames : public ::testing::TestWithParam<PopCase> {};

// Checks one row: optionally fade the port out, feed the ring, pop once, then compare the counters
// and the block with the row.
TEST_P(PopFrames, FillsTheBlockAndCounts) {
    const PopCase& c = GetParam();
    Fixture f;
    std::vector<StereoFrame> out(std::max(c.starve_first, c.request), StereoFrame{9, 9});
    if (c.starve_first) {
        // Asks an empty ring for 512 frames. The fade from 1 to 0 needs about 221 steps, so the
        // gain ends at exactly 0 and the row's own call starts from there.
        f.p.port.pop_frames(std::span(out).first(c.starve_first));
        ASSERT_EQ(f.p.port.gain(), 0.0f);
    }
    // Taken after the starving call, which counts an underrun and missing frames of its own; the
    // row's numbers are differences from here.
    const Stats before = f.shared->stats.copy();
    f.feed(c.in_ring);
    const uint64_t popped_before = f.p.port.popped();
    // Puts the marker value back over what the starving call wrote, so that untouched frames can
    // be told from written ones.
    std::fill(out.begin(), out.end(), StereoFrame{9, 9});

    EXPECT_EQ(f.p.port.pop_frames(std::span(out).first(c.request)), c.taken);

    const Stats after = f.shared->stats.copy();
    EXPECT_EQ(after.underruns - before.underruns, c.underruns);
    EXPECT_EQ(after.missing_frames - before.missing_frames, c.missing);
    EXPECT_EQ(f.p.port.popped() - popped_before, c.taken);
    // With 100 frames taken the held frame is source(99), left value 100. Output frame 100 is then
    // 100 * (1 - STEP), about 99.55.
    const StereoFrame held = c.taken ? source(c.taken - 1) : StereoFrame{};
    for (auto [i, g] : c.gains) {
        const StereoFrame s = i < c.taken ? source(i) : held;
        EXPECT_EQ(out[i], (StereoFrame{s.left * g, s.right * g})) << "frame " << i;
    }
    // The first comparison is falling_from + 1 against falling_from, because each check looks one
    // frame back. Held frames share one source value, so a falling output means a falling gain.
    for (size_t i = c.falling_from + 1; i < c.request; ++i)
        EXPECT_LT(out[i].left, out[i - 1].left) << "frame " << i;
    // A fade of 156 frames still ends at a gain of about 0.29, so the held frames must stay above
    // zero to the end of the block.
    for (size_t i = c.falling_from; i < c.request; ++i) EXPECT_GT(out[i].left, 0.0f) << "frame " << i;
    // Frames past the block are never written.
    for (size_t i = c.request; i < out.size(); ++i) EXPECT_EQ(out[i], (StereoFrame{9, 9}));
}

// The suffix is built from the index because GoogleTest allows only letters, digits and
// underscores there, and the case texts contain spaces.
INSTANTIATE_TEST_SUITE_P(Cases, PopFrames, ::testing::ValuesIn(POP_CASES),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Pins the constant to the last float digit: its inverse is about 220.5 frames for a full fade,
// and the expected gains above depend on it.
TEST(AudioPort, FadeStepIsTheSinglePrecisionStep) { EXPECT_EQ(FADE_STEP, 0.0045351475f); }

TEST(AudioPort, SendMidiTakesOneToThreeBytesAndCountsAFullRing) {
    Fixture f;  // a MIDI ring of 4 entries
    const uint8_t msg[4] = {0x90, 60, 100, 0};
    // Lengths 0 and 4 are refused before they reach the ring. They do not count as dropped, since
    // that counter stands for a full ring.
    EXPECT_FALSE(f.p.port.send_midi(1, std::span(msg, 0)));
    EXPECT_FALSE(f.p.port.send_midi(1, std::span(msg, 4)));
    EXPECT_EQ(f.shared->stats.midi_dropped.load(), 0u);
    EXPECT_FALSE(f.p.midi.pop());

    EXPECT_TRUE(f.p.port.send_midi(7, std::span(msg, 1)));
    EXPECT_TRUE(f.p.port.send_midi(8, std::span(msg, 2)));
    EXPECT_TRUE(f.p.port.send_midi(9, std::span(msg, 3)));
    EXPECT_TRUE(f.p.port.send_midi(10, std::span(msg, 3)));
    // Four messages fill the ring, so the fifth is refused and raises midi_dropped to 1.
    EXPECT_FALSE(f.p.port.send_midi(11, std::span(msg, 3)));
    EXPECT_EQ(f.shared->stats.midi_dropped.load(), 1u);

    // Unused bytes must be zero: the one-byte message comes out as 0x90, 0, 0 even though the
    // source array goes on with 60 and 100.
    const TimedMidi expected[] = {
        {7, 1, {0x90, 0, 0}}, {8, 2, {0x90, 60, 0}}, {9, 3, {0x90, 60, 100}}, {10, 3, {0x90, 60, 100}}};
    for (const auto& e : expected) EXPECT_EQ(f.p.midi.pop(), e);
    EXPECT_FALSE(f.p.midi.pop());
}

TEST(AudioPort, PushInputStopsAtAFullRingWithoutCounting) {
    auto shared = std::make_shared<Shared>(0, 0);
    auto p = make_audio_port(5, shared);
    std::vector<StereoFrame> frames;
    for (size_t k = 0; k < 8; ++k) frames.push_back(source(k));
    EXPECT_EQ(p.port.push_input_frames(std::span(frames).first(3)), 3u);
    // Two places are left of five, so the first two of the eight frames go in and the return value
    // tells the caller how many.
    EXPECT_EQ(p.port.push_input_frames(frames), 2u);
    EXPECT_EQ(p.port.push_input_frames(frames), 0u);
    // Unlike a refused MIDI message, input frames that find no room leave every counter at its
    // initial value.
    EXPECT_EQ(shared->stats.copy(), Stats{});
    // The second push began again at source(0), hence 0, 1 after 0, 1, 2.
    const size_t order[] = {0, 1, 2, 0, 1};
    for (size_t k : order) EXPECT_EQ(p.input.pop(), source(k));
}

TEST(AudioPort, FlagsAndLevelsAreTheSharedRecords) {
    auto shared = std::make_shared<Shared>(4'096, 0);
    auto p = make_audio_port(8, shared);
    EXPECT_EQ(p.port.fill_setting(), 4'096u);
    EXPECT_EQ(p.port.target_fill(), 4'096u);
    // The setter writes the requested level, fill_setting. The level in force, target_fill, is a
    // separate record and keeps 4,096 until the shared value itself is changed.
    p.port.set_target_fill(8'192);
    EXPECT_EQ(shared->fill_setting.load(), 8'192u);
    EXPECT_EQ(p.port.target_fill(), 4'096u);
    shared->target_fill = 100;
    EXPECT_EQ(p.port.target_fill(), 100u);
    p.port.set_external_clock(true);
    EXPECT_TRUE(shared->external_clock.load());
    EXPECT_FALSE(p.port.is_ready());
    EXPECT_FALSE(p.port.controllers_assigned());
    shared->ready = true;
    shared->controllers_assigned = true;
    EXPECT_TRUE(p.port.is_ready());
    EXPECT_TRUE(p.port.controllers_assigned());
}

}  // namespace
