// The shared helper itself: frame bookkeeping and the WAV it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "machine/device_time.h"
#include "testos_machine.h"

namespace testos {
namespace {

// A machine with a flash of sleeping code (0xFF words are not run: the
// status block stays empty); enough for the helper's own bookkeeping.
std::unique_ptr<TestOs> idle_machine(Setup setup = {}) {
    std::vector<uint8_t> flash(0x10000, 0x00);
    // 0x001B is SLEEP; 0xAFFD branches back onto it; 0x0009 (NOP) fills the slot.
    const uint16_t code[] = {0x001B, 0xAFFD, 0x0009};
    std::memcpy(flash.data(), code, sizeof code);
    return std::make_unique<TestOs>(
        std::make_unique<machine::Machine>(flash, machine::Model::Nq, std::nullopt), setup);
}

TEST(TestOsHelper, FrameOfNamesTheFrameWhoseIntervalHoldsTheCycle) {
    auto t = idle_machine();
    for (uint64_t k : {1u, 2u, 146u, 147u, 148u, 44100u}) {
        const uint64_t due = machine::frame_due(k);
        EXPECT_EQ(t->frame_of(due), int64_t(k) - 1) << k;
        EXPECT_EQ(t->frame_of(due + 1), int64_t(k)) << k;
        EXPECT_EQ(t->frame_of(machine::frame_due(k - 1) + 1), int64_t(k) - 1) << k;
    }
}

TEST(TestOsHelper, RunsCollectOnePairPerFrameAndApplyEventsAtTheirCycle) {
    auto t = idle_machine();
    std::vector<uint64_t> seen;
    t->at(1'000'000, [&](machine::Machine& m) { seen.push_back(m.cycles); });
    t->midi_at(500'000, {0x90, 0x45, 0x64});
    t->run_to(2'400'000);
    EXPECT_GE(t->cycles(), 2'400'000u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_GE(seen[0], 1'000'000u);
    EXPECT_LT(seen[0], 1'000'100u);
    ASSERT_EQ(t->midi_pushed().size(), 1u);
    EXPECT_LT(t->midi_pushed()[0], 500'100u);
    EXPECT_EQ(t->audio.size(), t->machine().board.dsp.frames);
    EXPECT_FALSE(t->status());
}

TEST(TestOsHelper, WavHoldsFloatPairsScaledBy2ToTheMinus31) {
    auto t = idle_machine();
    t->audio = {{int32_t(1) << 30, -(int32_t(1) << 29)}, {0, INT32_MIN}};
    TempDir dir;
    t->write_wav(dir / "a.wav");
    std::ifstream in(dir / "a.wav", std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(f.size(), 44u + 16u);
    EXPECT_EQ(std::memcmp(f.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(f.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(f[20], 3);  // IEEE float
    EXPECT_EQ(f[22], 2);  // stereo
    float s[4];
    std::memcpy(s, f.data() + 44, 16);
    EXPECT_EQ(s[0], 0.5f);
    EXPECT_EQ(s[1], -0.25f);
    EXPECT_EQ(s[2], 0.0f);
    EXPECT_EQ(s[3], -1.0f);
}

}  // namespace
}  // namespace testos
