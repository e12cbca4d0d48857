// The performance log's threads: when Perf::start_logger starts "kwo-perf",
// the logger's pass into perf.log while the audio thread records blocks, and
// the engine sampler of "kwo-state" against an engine in a hub's slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "plugin/hub.h"
#include "plugin/perf.h"
#include "plugin/tests/perf_fixture.h"

namespace {

using namespace perf_test;
namespace perf = kwo_plugin::perf;
using kwo_plugin::hub::Hub;
using namespace std::chrono_literals;

// The threads' cases, apart from PerfTest's in the other executable.
using PerfThreads = PerfTest;

// A hub that is stopped at the end of the scope.
struct StoppedAfter {
    std::shared_ptr<Hub> hub = Hub::create();
    // Runs also when a failed ASSERT leaves the test early, so that no helper thread outlives its
    // test.
    ~StoppedAfter() { hub->stop(); }
};

struct PerfEnvCase {
    const char* name;
    std::optional<std::string> value;  // none: unset
    bool starts;
};

// Only the exact text "0" turns the logger off; an empty value, "00" and "0 " do not. Each case
// has its own hub and Perf, because logger_started stays set once a logger was started.
TEST_F(PerfThreads, StartLoggerRunsUnlessKwoPerfLogIsZero) {
    make_settings();
    const PerfEnvCase cases[] = {
        {"unset", std::nullopt, true}, {"0", "0", false},   {"empty", "", true},
        {"1", "1", true},              {"00", "00", true},  {"0 and a space", "0 ", true},
    };
    for (const PerfEnvCase& c : cases) {
        SCOPED_TRACE(c.name);
        plugin_test::ScopedEnv scoped;
        scoped.set("KWO_PERF_LOG", c.value);
        StoppedAfter h;
        auto p = std::make_shared<perf::Perf>();
        perf::Perf::start_logger(p, h.hub->helpers);
        EXPECT_EQ(h.hub->helpers.count(), c.starts ? 1u : 0u);
        EXPECT_EQ(p->logger_started.load(), c.starts);
        // Stopped here and not just at the end of the scope, so that no logger can still write
        // while the file is looked for. The destructor stops the hub a second time.
        h.hub->stop();
        EXPECT_FALSE(fs::exists(log_path()));
    }
}

TEST_F(PerfThreads, StartLoggerNeedsASettingsFolder) {
    // With all three unset there is no place to derive the settings folder from. logger_started
    // then stays false, unlike on closed helpers, where it is set although no thread starts.
    env().set("KWO_PERF_LOG", std::nullopt).set("XDG_DATA_HOME", std::nullopt).set("HOME", std::nullopt);
    StoppedAfter h;
    auto p = std::make_shared<perf::Perf>();
    perf::Perf::start_logger(p, h.hub->helpers);
    EXPECT_EQ(h.hub->helpers.count(), 0u);
    EXPECT_FALSE(p->logger_started.load());
}

TEST_F(PerfThreads, StartLoggerStartsOneLoggerPerPerf) {
    env().set("KWO_PERF_LOG", std::nullopt);
    StoppedAfter h;
    auto p = std::make_shared<perf::Perf>();
    // The second call finds logger_started set and spawns nothing. The flag belongs to the Perf,
    // not to the hub, so the other Perf below adds a second thread to the same helpers.
    perf::Perf::start_logger(p, h.hub->helpers);
    perf::Perf::start_logger(p, h.hub->helpers);
    EXPECT_EQ(h.hub->helpers.count(), 1u);

    // Another instance's Perf gets its own.
    auto other = std::make_shared<perf::Perf>();
    perf::Perf::start_logger(other, h.hub->helpers);
    EXPECT_EQ(h.hub->helpers.count(), 2u);
}

// The flag is set even though the spawn is refused, and it is not taken back. A later call with
// open helpers therefore starts no logger either.
TEST_F(PerfThreads, StartLoggerOnClosedHelpersStartsNoneEver) {
    env().set("KWO_PERF_LOG", std::nullopt);
    auto p = std::make_shared<perf::Perf>();
    {
        StoppedAfter closed;
        closed.hub->helpers.close_and_join();
        perf::Perf::start_logger(p, closed.hub->helpers);
        EXPECT_EQ(closed.hub->helpers.count(), 0u);
        EXPECT_TRUE(p->logger_started.load());
    }
    StoppedAfter open;
    perf::Perf::start_logger(p, open.hub->helpers);
    EXPECT_EQ(open.hub->helpers.count(), 0u);
}

// The gaps are 10, 20 and 30 µs, all different, so that a log line shows which one it reports:
// max_render=30.0us is t3 - t2.
perf::BlockTiming block_now() {
    perf::BlockTiming t;
    t.t0 = perf::Clock::now();
    t.t1 = t.t0 + 10us;
    t.t2 = t.t1 + 20us;
    t.t3 = t.t2 + 30us;
    t.frames = 512;
    t.events = 4;
    return t;
}

TEST_F(PerfThreads, LoggerAppendsItsLinesWithinOnePass) {
    env().set("KWO_PERF_LOG", std::nullopt);
    make_settings();
    StoppedAfter h;
    auto p = std::make_shared<perf::Perf>();
    // The line and one block are there before the logger starts, so its first pass already has
    // both to write.
    perf::note_line("queued before the logger");
    p->record(block_now());
    perf::Perf::start_logger(p, h.hub->helpers);

    // The audio thread goes on recording while the logger takes the counters.
    std::vector<std::string> lines;
    const auto limit = perf::Clock::now() + 5s;
    // Ends as soon as three lines are in the file, or after 5 s, in which case the size check
    // below fails with what was read.
    while (lines.size() < 3 && perf::Clock::now() < limit) {
        p->record(block_now());
        std::this_thread::sleep_for(10ms);
        lines = lines_of(read_file(log_path()));
    }
    h.hub->stop();
    EXPECT_EQ(h.hub->helpers.count(), 0u);  // ended at the close, not after another pass

    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "queued before the logger");
    EXPECT_TRUE(std::regex_match(lines[1], BLOCK_LINE)) << lines[1];
    // Smallest and largest block size; every recorded block has 512 frames, so both ends agree.
    EXPECT_NE(lines[1].find(" block=512..512 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" max_events=4 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" max_render=30.0us"), std::string::npos) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], THREADS_LINE)) << lines[2];
    // The logger took the queued line out of the queue when it wrote it, so nothing is left for a
    // later test.
    EXPECT_TRUE(perf::take_lines().empty());
}

// An engine whose counters and DSP gate the test sets.
struct SampledHub : StoppedAfter {
    SampledHub() {
        // The worker's body is empty, so no engine thread changes the counters and the gate
        // between the test's own settings.
        auto handle = kwo_engine::engine::detail::start_with({}, [](kwo_engine::engine::WorkerStart) {});
        EXPECT_TRUE(handle.has_value());
        shared = handle->shared();
        std::lock_guard g(hub->slot_lock);
        hub->slot.engine.emplace(std::move(*handle));
    }
    // A sample should see the values of one call, so set() comes before sample() on the same
    // thread. Only the gate, a string, is set under its lock.
    void set(uint64_t cycles, uint64_t jit_compiled, const std::string& gate) {
        shared->stats.cycles = cycles;
        shared->stats.jit_compiled = jit_compiled;
        std::lock_guard g(shared->dsp_gate_lock);
        shared->dsp_gate = gate;
    }
    std::optional<kwo_engine::EngineHandle> take_engine() {
        std::lock_guard g(hub->slot_lock);
        // Moving from an optional leaves it engaged with a moved-from handle; the exchange with
        // nullopt really empties the slot, so the sampler finds no engine.
        return std::exchange(hub->slot.engine, std::nullopt);
    }
    void put_engine(std::optional<kwo_engine::EngineHandle> engine) {
        std::lock_guard g(hub->slot_lock);
        hub->slot.engine = std::move(engine);
    }
    // A reference of its own: the counters can still be set while the engine is out of the slot.
    std::shared_ptr<kwo_engine::Shared> shared;
};

// "E" for an engine line, else the gate line's text.
std::vector<std::string> kinds(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (std::regex_match(line, ENGINE_LINE)) {
            // Cuts out the number between "total=" and " underrun"; for "total=2 underrun" that is
            // "2", giving "E total=2". The rest of the line is left out of the comparison.
            out.push_back("E total=" + line.substr(line.find("total=") + 6, line.find(" underrun") - line.find("total=") - 6));
        } else if (std::regex_match(line, GATE_LINE)) {
            // Starts at the space after the first colon: "dsp gate: native" becomes "G native".
            out.push_back("G" + line.substr(line.find(": ") + 1));
        } else {
            // A line of neither form is kept with a question mark, so that it fails the comparison
            // visibly instead of vanishing.
            out.push_back("? " + line);
        }
    }
    return out;
}

using Lines = std::vector<std::string>;

// take_lines empties the queue, so each expectation sees the lines of the latest sample only. The
// total is the jit_compiled value that was set, which tells the samples apart.
TEST_F(PerfThreads, EngineSamplerQueuesEngineLinesFromTheSecondSampleAndGateLinesOnChange) {
    SampledHub h;
    perf::EngineSampler sampler;

    h.set(100, 1, "");
    sampler.sample(*h.hub);
    EXPECT_EQ(kinds(perf::take_lines()), Lines{}) << "the first sample, and an empty gate as before";

    h.set(200, 2, "native");
    sampler.sample(*h.hub);
    EXPECT_EQ(kinds(perf::take_lines()), (Lines{"E total=2", "G native"}));

    h.set(300, 3, "native");
    sampler.sample(*h.hub);
    EXPECT_EQ(kinds(perf::take_lines()), Lines{"E total=3"}) << "an unchanged gate";

    // Drops the previous sample, so the next one is a first sample again and brings no engine
    // line; the one after it does.
    sampler.forget();
    h.set(400, 4, "portable");
    sampler.sample(*h.hub);
    EXPECT_EQ(kinds(perf::take_lines()), Lines{"G portable"}) << "the first sample after a park";
    sampler.sample(*h.hub);
    EXPECT_EQ(kinds(perf::take_lines()), Lines{"E total=4"});

    // Without an engine nothing is queued and the previous sample stays.
    auto engine = h.take_engine();
    sampler.sample(*h.hub);
    EXPECT_EQ(kinds(perf::take_lines()), Lines{});
    h.put_engine(std::move(engine));
    h.set(500, 5, "portable");
    sampler.sample(*h.hub);
    // The engine line comes at once: had the sample without an engine cleared the previous one,
    // this would count as a first sample and queue nothing.
    EXPECT_EQ(kinds(perf::take_lines()), Lines{"E total=5"});
}

TEST_F(PerfThreads, EngineSamplerFirstGateLineCountsFromTheEmptyText) {
    SampledHub h;
    perf::EngineSampler sampler;
    // Even a first sample queues a gate line if the text is not empty. The text has a colon of its
    // own, so the check below compares the whole ending.
    h.set(0, 0, "interpreted: no native code");
    sampler.sample(*h.hub);
    const Lines lines = perf::take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], GATE_LINE)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" dsp gate: interpreted: no native code")) << lines[0];
}

}  // namespace
