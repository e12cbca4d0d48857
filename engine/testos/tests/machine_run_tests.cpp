// machine-run on the test OS: timed MIDI in, the audio out as a WAV file that
// measure.py reads; and the helper's own WAV through measure.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "testos_machine.h"

namespace testos {
namespace {

double cents(double f, double ref) { return 1200.0 * std::log2(f / ref); }

TEST(TestOsMachineRun, ANoteAtATimedCycleSoundsAtItsPitchInTheWav) {
#ifndef KWO_MACHINE_RUN_EXE
    GTEST_SKIP() << "machine-run is not built";
#else
    if (!have_package("nq")) GTEST_SKIP() << "the standard packages were not built";
    if (python().empty()) GTEST_SKIP() << "no python3 with numpy";
    TempDir dir;
    const fs::path wav = dir / "a.wav";
    const std::string cmd = std::string(KWO_MACHINE_RUN_EXE) + " --nq --idle-skip --nand " +
                            pkg_gen::quote(nand_file("nq").string()) + " --midi-at 48000000:904564 --wav " +
                            pkg_gen::quote(wav.string()) + " --cycles 240000000 " +
                            pkg_gen::quote(flash_file("nq").string()) + " >/dev/null";
    ASSERT_EQ(pkg_gen::run(cmd), 0) << cmd;
    auto info = run_measure({"info", wav.string()});
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(json_number(*info, "frames"), 44100.0);
    // The note from 0.2 s on; its pitch over the last 0.6 s.
    auto f = run_measure({"fundamental", wav.string(), "--start", "0.4"});
    ASSERT_TRUE(f) << f.error().display();
    auto hz = json_number(*f, "frequency");
    ASSERT_TRUE(hz) << *f;
    EXPECT_LT(std::abs(cents(*hz, 440.0)), 0.1) << *hz;
    auto on = run_measure({"onset", wav.string()});
    ASSERT_TRUE(on) << on.error().display();
    auto frame = json_number(*on, "frame");
    ASSERT_TRUE(frame) << *on;
    EXPECT_GE(*frame, 48'000'000.0 * 44100 / 240'000'000 - 1);
#endif
}

TEST(TestOsMeasure, ReadsTheHelpersWavAsWritten) {
    if (python().empty()) GTEST_SKIP() << "no python3 with numpy";
    std::vector<uint8_t> flash(0x10000, 0);
    TestOs t(std::make_unique<machine::Machine>(flash, machine::Model::Base, std::nullopt));
    // Half a second of a 1 kHz sine at -6 dBFS on the left, its inverse on the right.
    for (int i = 0; i < 22050; ++i) {
        const int32_t v = int32_t(std::lround(std::sin(2 * M_PI * 1000.0 * i / 44100.0) * 0x40000000));
        t.audio.emplace_back(v, -v);
    }
    TempDir dir;
    t.write_wav(dir / "s.wav");
    auto f = run_measure({"fundamental", (dir / "s.wav").string(), "--channel", "right"});
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_LT(std::abs(cents(json_number(*f, "frequency").value_or(0), 1000.0)), 0.01) << *f;
    EXPECT_NEAR(json_number(*f, "amplitude").value_or(0), 0.5, 1e-6);
    auto level = run_measure({"level", (dir / "s.wav").string()});
    ASSERT_TRUE(level) << level.error().display();
    EXPECT_NEAR(json_number(*level, "peak").value_or(0), 0.5, 1e-4);  // the crest falls between samples
    EXPECT_NEAR(json_number(*level, "lr_max_diff").value_or(0), 1.0, 2e-4);
    // Too short for a fundamental: an error, not a number.
    EXPECT_FALSE(run_measure({"fundamental", (dir / "s.wav").string(), "--duration", "0.25"}));
}

}  // namespace
}  // namespace testos
