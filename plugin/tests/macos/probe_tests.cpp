// kwo-macos-probe's four subcommands and their output formats.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "plugin/tests/perf_fixture.h"
#include "plugin/tests/support.h"

namespace {

namespace fs = std::filesystem;

// A status of -1 means no exit code was obtained, which keeps it apart from the codes 0, 1 and 2
// the tests expect.
struct ProbeRun {
    int status = -1;
    std::string out;
};

// kwo-macos-probe with `args` (shell words) under `env` (a prefix for env(1)),
// `in` on its standard input.
ProbeRun probe(const std::string& env, const std::string& args, const std::string& in = {}) {
    plugin_test::TempDir dir;
    // The temporary stream closes at the end of this statement, so the input is on disk before the
    // shell opens it.
    std::ofstream(dir / "in", std::ios::binary) << in;
    // env and args stay unquoted so the shell can split and expand them; only the paths are
    // quoted, and a single quote inside one would break the command.
    const std::string line = "env " + env + " '" + std::string(KWO_MACOS_PROBE_EXE) + "' " + args + " <'" +
                             (dir / "in").string() + "' >'" + (dir / "out").string() + "' 2>/dev/null";
    const int raw = std::system(line.c_str());
    std::ostringstream out;
    // An empty output file sets the fail bit on out, but str() still returns an empty string.
    out << std::ifstream(dir / "out", std::ios::binary).rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out.str()};
}

TEST(MacosProbe, SettingsDirPrintsTheFoldersBytesOrExitsOne) {
    struct Case {
        const char* env;
        int status;
        std::string out;
    };
    // HOME alone decides the folder: XDG_DATA_HOME changes nothing, even when HOME is unset. The
    // shell's printf makes the byte 0xFF, which is not valid UTF-8 and must come out unchanged.
    const Case cases[] = {
        {"HOME=/Users/u XDG_DATA_HOME=/data", 0, "/Users/u/Library/Application Support/KWO Emulator\n"},
        {"HOME=$(printf '/U/\\377')", 0, "/U/\xFF/Library/Application Support/KWO Emulator\n"},
        {"-u HOME XDG_DATA_HOME=/data", 1, ""},
    };
    for (const Case& c : cases) {
        const ProbeRun r = probe(c.env, "settings-dir");
        EXPECT_EQ(r.status, c.status) << c.env;
        EXPECT_EQ(r.out, c.out) << c.env;
    }
}

TEST(MacosProbe, SamplerRunsTheScriptTickByTick) {
    const std::string script =
        "start 1,0,0,0,10\n"
        "tick 2 1,100000,0,0,13\n"
        "thread 1 0 500000 0 0 h:6b776f2d656e67696e65\n"
        "thread-fail basic\n"
        "end\n"
        "tick 2 1,300000,0,0,14\n"
        "thread 1 1 500000 0 0 h:6b776f2d656e67696e65\n"
        "thread 2 0 200000 0 0 -\n"
        "thread 3 0 0 0 0 !\n"
        "thread-fail id\n"
        "end\n"
        "tick 2 fail\n"
        "threads-fail\n"
        "end\n"
        "tick 2 1,500000,0,0,20\n"
        "thread 1 1 900000 0 0 h:6b776f20656e67696e65\n"
        "end\n";
    const ProbeRun r = probe("", "sampler", script);
    EXPECT_EQ(r.status, 0);
    // Shares are differences over the interval: 100000 us in 2 s is 5%, and thread 1 going from
    // 0.5 s to 1.5 s is 50%. The first thread list has nothing to compare with and prints a dash,
    // while thread 2, new in the second list, counts from zero. After the failed reading the main
    // part stays empty for one more tick, since a difference needs two readings.
    EXPECT_EQ(r.out,
              "main| cpu=5% nivcsw=+3|\nthreads| -|\nports|2|8\n"
              "main| cpu=10% nivcsw=+1|\nthreads| kwo-engine=50% tid2=10%|\nports|4|16\n"
              "main||\nthreads| -|\nports|0|0\n"
              // The failed list's interval runs on: 400 ms over 4 s.
              "main||\nthreads| kwo_engine=10%|\nports|1|4\n");
    // In turn: a tick before any start, an unreadable start, a thread line with too few fields,
    // and a tick without its end.
    for (const char* bad : {"tick 2 fail\nend\n", "start x\n", "start fail\ntick 2 fail\nthread 1 2\nend\n",
                            "start fail\ntick 2 fail\n"})
        EXPECT_EQ(probe("", "sampler", bad).status, 2) << bad;
}

TEST(MacosProbe, PerfLogRunsTheLoggerWithThisBuildsLines) {
    plugin_test::TempDir dir;
    const ProbeRun r = probe("", "perf-log '" + dir.path().string() + "' 2.3");
    EXPECT_EQ(r.status, 0);
    const auto lines = perf_test::lines_of(perf_test::read_file(dir / "perf.log"));
    // One block line and one threads line are the output of a single tick.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], perf_test::BLOCK_LINE)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], perf_test::THREADS_LINE)) << lines[1];
}

TEST(MacosProbe, QosRecordsTheEngineAndTheRefresher) {
    const ProbeRun r = probe("", "qos");
    EXPECT_EQ(r.status, 0);
    // The whole text is compared, so the order of the two lines counts too.
    EXPECT_EQ(r.out, "kwo-engine 0x21 0\nkwo-state 0x11 0\n");
}

}  // namespace
