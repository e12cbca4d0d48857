// The thread-class requests of the hub's refreshers, recorded through the
// backend seam, and the Linux build's threads left at the class they were
// started with.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/compiler.h"
#include "engine/qos.h"
#include "engine/tests/macos/qos_recorder.h"
#include "plugin/hub.h"
#include "plugin/tests/hub_fixture.h"
#include "plugin/tests/saved_state_fixture.h"
#include "plugin/tests/support.h"

namespace {

namespace fs = std::filesystem;
using kwo_plugin::hub::Hub;
using qos_test::QosCall;
using qos_test::QosRecorder;

using hub_test::wait_until;

// A hub with a fake engine that answers state requests, dirty, so that a
// refresher that found it would refresh.
std::shared_ptr<Hub> hub_with_engine(const std::shared_ptr<saved_fixture::Answers>& answers) {
    auto hub = Hub::create();
    auto h = saved_fixture::start_fake(answers);
    if (!h) return nullptr;
    {
        std::lock_guard g(hub->slot_lock);
        hub->slot.engine = std::move(*h);
    }
    hub->saved.mark_dirty();
    return hub;
}

TEST(QosHubThreads, ARefresherAsksForUtilityBeforeItFindsItsHubGone) {
    struct Case {
        const char* thread;
        void (*start)(const std::shared_ptr<Hub>&);
    };
    const Case cases[] = {{"kwo-state", &Hub::start_refresher}, {"kwo-flush", &Hub::save_soon}};
    for (const Case& c : cases) {
        plugin_test::TempDir scratch;
        auto answers = saved_fixture::answers_in(scratch.path());
        QosRecorder recorder;
        recorder.hold();
        auto hub = hub_with_engine(answers);
        ASSERT_TRUE(hub);
        const std::weak_ptr<Hub> weak = hub;
        c.start(hub);
        // The thread stands at its first step, the request, ...
        ASSERT_TRUE(recorder.wait_for(1)) << c.thread;
        // ... while the hub goes on another thread (dropping it joins the
        // helpers, so it waits for the thread to end).
        std::thread dropper([hub = std::move(hub)]() mutable { hub.reset(); });
        ASSERT_TRUE(wait_until([&] { return weak.expired(); }));
        recorder.release();
        dropper.join();
        EXPECT_EQ(recorder.calls(), std::vector<QosCall>{qos_test::utility(c.thread)}) << c.thread;
        EXPECT_EQ(answers->requests.load(), 0u) << c.thread;  // no refresh
    }
}

TEST(QosHubThreads, AFlushOfALiveHubAsksOnceAndRefreshes) {
    plugin_test::TempDir scratch;
    auto answers = saved_fixture::answers_in(scratch.path());
    auto hub = hub_with_engine(answers);
    ASSERT_TRUE(hub);
    QosRecorder recorder;
    Hub::save_soon(hub);
    ASSERT_TRUE(wait_until([&] { return hub->helpers.running() == 0 && answers->requests.load() == 1; }));
    hub->stop();
    // The refresh's delta thread asks too.
    EXPECT_EQ(recorder.calls(),
              (std::vector<QosCall>{qos_test::utility("kwo-flush"), qos_test::utility("kwo-delta")}));
}

#if __linux__
// The scheduling policy and nice value of thread `tid` of this process
// (fields 41 and 19 of its stat line), or none when it is gone.
std::optional<std::pair<long, long>> policy_and_nice(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(paren + 1));
    std::vector<std::string> f;  // f[0] is field 3
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 39) return std::nullopt;
    return std::pair{std::stol(f[41 - 3]), std::stol(f[19 - 3])};
}

TEST(QosHubThreads, WithTheLinuxDefaultNoThreadChangesItsClass) {
    plugin_test::SettingsEnv settings;
    plugin_test::TempDir scratch;
    // The package is a FIFO: the engine worker, past its first step, waits
    // in the package hash until the test opens the other end.
    const fs::path fifo = scratch / "os.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto hub = Hub::create();
    hub->set_package_and_card(fifo, {}, true);
    Hub::start_refresher(hub);
    hub->saved.mark_dirty();
    Hub::save_soon(hub);
    // Compile workers of a machine of the test's own.
    machine::Machine m(std::vector<uint8_t>(1u << 20, 0xFF), machine::Model::Base, std::nullopt);
    auto& door = kwo_engine::compiler::machine_compiler();
    ASSERT_TRUE(door.enable(m));
    ASSERT_TRUE(door.set_async(m, true));

    const auto self = policy_and_nice(std::to_string(::gettid()));
    ASSERT_TRUE(self);
    // The threads name themselves once they run, which on a busy machine may
    // be a while after they were started: wait until every one has its name.
    const char* const expected_names[] = {"kwo-engine", "kwo-state", "sh4-jit-compile"};
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::pair<long, long>>> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        names.clear();
        seen.clear();
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            const std::string tid = task.path().filename().string();
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            const auto got = policy_and_nice(tid);
            if (!got) continue;  // ended meanwhile
            names.push_back(name);
            seen.emplace_back(name, *got);
        }
        const bool all = std::all_of(std::begin(expected_names), std::end(expected_names), [&](const char* n) {
            return std::find(names.begin(), names.end(), n) != names.end();
        });
        if (all || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const auto& [name, got] : seen) EXPECT_EQ(got, *self) << name;
    for (const char* expected : expected_names)
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;

    // The worker reads the FIFO as an empty package, as often as it opens
    // it, and fails; then everything ends.
    std::atomic<bool> failed{false};
    std::thread feeder([&] {
        while (!failed.load()) {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(wait_until([&] {
        const auto status = hub->snapshot().status;
        return status && std::holds_alternative<kwo_engine::Failed>(*status);
    }));
    failed.store(true);
    feeder.join();
    ASSERT_TRUE(door.set_async(m, false));
    hub->stop();
}
#endif

}  // namespace
