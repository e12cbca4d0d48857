// The performance logger's tick, driven with an injected interval, with the
// Linux form (the lines as they always were) and the macOS form over the
// scripted seams.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "plugin/perf.h"
#include "plugin/tests/macos/scripted_threads.h"
#include "plugin/tests/perf_fixture.h"

namespace {

namespace perf = kwo_plugin::perf;
namespace threads = kwo_plugin::threads;
using namespace perf_test;
using namespace threads_test;

TEST_F(PerfTest, ALinuxTickWritesTheQueuedLinesThenTheBlockAndThreadsLines) {
    make_settings();
    auto record = std::make_shared<perf::Perf>();
    perf::Logger logger(log_path(), record, perf::linux_lines());
    perf::note_line("t=1.000 refresh queued");
    ASSERT_TRUE(logger.tick(2.0));
    const auto lines = lines_of(read_file(log_path()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "t=1.000 refresh queued");
    EXPECT_TRUE(std::regex_match(lines[1], BLOCK_LINE)) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("us")) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], THREADS_LINE)) << lines[2];
    // Once the record is gone a tick does nothing.
    record.reset();
    EXPECT_FALSE(logger.tick(2.0));
    EXPECT_EQ(lines_of(read_file(log_path())).size(), 3u);
}

TEST_F(PerfTest, AMacTickAddsTheProcessShareAndTheBusiestThreads) {
    auto m = std::make_unique<ScriptedMach>();
    auto r = std::make_unique<ScriptedRusage>();
    ScriptedMach* mach = m.get();
    r->readings = {threads::RusageReading{1, 0, 0, 0, 10}, threads::RusageReading{1, 100'000, 0, 0, 13},
                   threads::RusageReading{1, 300'000, 0, 0, 13}};
    auto record = std::make_shared<perf::Perf>();
    perf::Logger logger(log_path(), record, perf::macos_lines(std::move(m), std::move(r)));

    // The first tick: no settings folder, so its lines are lost, but it
    // still counts as completed.
    mach->threads = std::vector<ScriptedThread>{thread_of(1, 1'000'000'000, "kwo engine")};
    ASSERT_TRUE(logger.tick(2.0));
    EXPECT_FALSE(fs::exists(log_path()));

    make_settings();
    mach->threads = std::vector<ScriptedThread>{thread_of(1, 1'400'000'000, "kwo engine")};
    ASSERT_TRUE(logger.tick(2.0));
    const auto lines = lines_of(read_file(log_path()));
    ASSERT_EQ(lines.size(), 2u);
    const std::string trailing = " cpu=10% nivcsw=+0";
    ASSERT_TRUE(lines[0].ends_with("us" + trailing)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, lines[0].size() - trailing.size()), BLOCK_LINE)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("t=" + N3 + " threads kwo_engine=20%"))) << lines[1];
}

}  // namespace
