// kwo-shell-probe's clock and latency subcommands: what a test of a real
// host compares with, line by line.
#include <gtest/gtest.h>

#include <string>

#include "engine/resample.h"
#include "support.h"

namespace {

using plugin_test::run_probe;

TEST(ShellProbe, ClockPrintsEachBlocksMessagesAndTheExternalFlag) {
    plugin_test::SettingsEnv env;
    // 44.1 kHz, 120 beats per minute, 512-sample blocks.
    const std::string blocks =
        "512 1 120 0\n"       // start at the song start
        "512 1 120 2\n"       // a jump to quarter 2: stop, position 8, continue
        "512 1 - 3\n"         // no tempo: no sync, one stop
        "512 1 nan 3\n"       // a tempo that is not a number: no clock, yet driven by the host
        "reset\n"
        "512 1 120 0 off\n"   // "daw-sync" off
        "512 1 120 0 on\n"    // and on again: a new start
        "512 0 inf 0.0232\n"  // stopped with an infinite tempo
        "1024 0 120 -\n";     // stopped: the clock runs free at the host tempo
    const auto r = run_probe("clock 44100", blocks);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "ext=1 0:FA 0:F8\n"
              "ext=1 0:FC 0:F20800 0:FB 0:F8\n"
              "ext=0 0:FC\n"
              "ext=1\n"
              "reset\n"
              "ext=0\n"
              "ext=1 0:FA 0:F8\n"
              "ext=1 0:FC\n"
              "ext=1 0:F8 918:F8\n");
}

TEST(ShellProbe, ClockRefusesWhatIsNotABlock) {
    plugin_test::SettingsEnv env;
    for (const char* line : {"512 2 120 0\n", "512 1 fast 0\n", "512 1 120\n", "-1 1 120 0\n"}) {
        const auto r = run_probe("clock 44100", line);
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_NE(r.err, "") << line;
    }
    EXPECT_EQ(run_probe("clock").status, 2);
}

TEST(ShellProbe, LatencyAtActivationAndAfterEachBlock) {
    plugin_test::SettingsEnv env;
    auto converter = kwo_engine::HostResampler::create(256, 48'000);
    ASSERT_TRUE(converter);
    const unsigned delay = unsigned(converter->delay_frames());
    struct Case {
        const char* args;
        std::string out;
    };
    const Case cases[] = {
        {"44100 512 normal 512,4096,512", "activate 4096\nblock 512 4096\nblock 4096 4416\nblock 512 4416\n"},
        {"48000 256 lowest 256,64",
         "activate " + std::to_string(1'115 + delay) + "\nblock 256 " + std::to_string(1'115 + delay) +
             "\nblock 64 " + std::to_string(1'115 + delay) + "\n"},
        {"44100 512 ' LOW ' 512", "activate 2048\nblock 512 2048\n"},
        {"44100 512 nonsense 512", "activate 4096\nblock 512 4096\n"},
    };
    for (const Case& c : cases) {
        const auto r = run_probe(std::string("latency ") + c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
    EXPECT_EQ(run_probe("latency 44100 512 normal").status, 2);
}

}  // namespace
