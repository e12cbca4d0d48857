// The release check's threads, also run under ThreadSanitizer: when settle
// starts a check and when it does not, two editors settling at once, the
// record switched off while a check runs, the request a check sends, a
// refused connection, concurrent writes of "update.txt", and the last
// instance to go cancelling the check.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../update_support.h"
#include "plugin/config.h"
#include "plugin/instance.h"
#include "plugin/update.h"

namespace {

using namespace update_test;
using update::Record;

using Answers = UpdateTest;

TEST_F(Answers, TheRequestIsOneGetOfTheReleasePathWithTheUserAgent) {
    const auto server = serve_answer(200, answer("v0.1.10", "https://e.org/r"));
    ASSERT_TRUE(server);
    update::settle(Record{});
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(server->log(),
              (std::vector<std::string>{"connect",
                                        "GET /repos/morrow-sound/kwo/releases/latest KWO-Emulator/0.1.10"}));
    EXPECT_EQ(update::status(), update::Status(update::UpToDate{}));
}

using Settle = UpdateTest;

// Whether settle starts a check, by the age of the last answer. A second
// boundary between the test's clock and settle's would blur 86,399 and
// 86,400 s, so a case is repeated when one falls inside it.
TEST_F(Settle, ACheckIsDueADayAfterTheLastOneOrWhenTheClockWentBack) {
    const auto server = serve_answer(200, answer("v0.1.9", "https://e.org/r"));
    ASSERT_TRUE(server);
    const auto recorded = update::release_from("v0.1.11", "https://e.org/old");
    struct Case {
        int64_t age;  // seconds before now; negative: in the future
        bool due;
    };
    const Case cases[] = {{86'399, false}, {0, false}, {86'400, true},
                          {200'000, true}, {-1, true}, {-86'400, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const uint64_t before = now_seconds();
            update::settle(Record{true, uint64_t(int64_t(before) - c.age), recorded});
            const bool started = update::IN_FLIGHT.load();
            if (started) {
                EXPECT_EQ(update::status(), update::Status(update::Checking{}));
            } else {
                EXPECT_EQ(update::status(), update::status_of(Record{true, 0, recorded}));
            }
            ASSERT_TRUE(wait_idle());
            if (now_seconds() != before && started != c.due) continue;
            EXPECT_EQ(started, c.due);
            break;
        }
    }
}

TEST_F(Settle, ADisabledRecordNeverConnects) {
    const auto server = serve({"--silent"});
    ASSERT_TRUE(server);
    for (const uint64_t checked : {uint64_t(0), now_seconds() + 100'000}) {
        update::settle(Record{false, checked, {}});
        EXPECT_FALSE(update::IN_FLIGHT.load());
        EXPECT_EQ(update::status(), update::Status(update::Disabled{}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server->connections(), 0u);
    EXPECT_FALSE(std::filesystem::exists(record_file()));
}

TEST_F(Settle, WhileACheckRunsTheStatusIsCheckingAndNoSecondOneStarts) {
    const auto server = serve({"--silent"});
    ASSERT_TRUE(server);
    // Two editors settling at once start one check.
    std::barrier both(2);
    std::vector<std::thread> editors;
    for (int k = 0; k < 2; ++k)
        editors.emplace_back([&] {
            both.arrive_and_wait();
            update::settle(Record{});
        });
    for (auto& e : editors) e.join();
    ASSERT_TRUE(update::IN_FLIGHT.load());
    const auto start = Clock::now();
    while (server->connections() == 0 && seconds_since(start) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A later settle, even with a record that is not due, only shows the
    // running check.
    update::set_status(update::NotChecked{});
    update::settle(Record{true, now_seconds(), update::release_from("v0.1.9", "https://e.org/r")});
    EXPECT_EQ(update::status(), update::Status(update::Checking{}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server->connections(), 1u);
    update::shutdown();
    EXPECT_FALSE(update::IN_FLIGHT.load());
    EXPECT_EQ(update::status(), update::Status(update::Failed{}));
}

TEST_F(Settle, ASwitchedOffRecordDuringTheCheckEndsDisabled) {
    const auto server = serve_answer(200, answer("v0.1.11", "https://e.org/r"));
    ASSERT_TRUE(server);
    {
        // The user switches the check off while the request is on its way:
        // the thread reads the record again under the lock and keeps it off.
        std::lock_guard guard(update::FILE_LOCK);
        update::settle(update::read_record());
        update::write_record(Record{false, 0, {}});
    }
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(update::status(), update::Status(update::Disabled{}));
    const Record after = update::read_record();
    EXPECT_FALSE(after.enabled);
    EXPECT_TRUE(after.release) << "the answer is still recorded";
}

using Limits = UpdateTest;

TEST_F(Limits, AClosedPortFailsAtOnce) {
    const auto start = Clock::now();
    update::settle(Record{});
    ASSERT_TRUE(wait_idle());
    const double took = seconds_since(start);
    EXPECT_EQ(update::status(), update::Status(update::Failed{}));
    EXPECT_TRUE(has_warning(warnings(), "the update check failed: ")) << warnings().size();
    EXPECT_LT(took, 1.0) << "a refused connection does not wait for the connection limit";
    std::printf("closed port: failed after %.3f s\n", took);
}

// Two instances of a host: the first to go leaves the check running, the
// last cancels and joins it.
TEST_F(Limits, TheLastInstanceToGoCancelsTheCheck) {
    const auto server = serve({"--silent"});
    ASSERT_TRUE(server);
    ASSERT_EQ(kwo_plugin::INSTANCES.load(), 0u);
    auto first = std::make_unique<kwo_plugin::framework::Instance>();
    auto second = std::make_unique<kwo_plugin::framework::Instance>();
    ASSERT_FALSE(update::STARTED.exchange(true));  // as the first editor frame does
    update::settle(update::read_record());
    ASSERT_TRUE(update::IN_FLIGHT.load());

    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(update::IN_FLIGHT.load());
    EXPECT_TRUE(update::STARTED.load());
    EXPECT_EQ(update::status(), update::Status(update::Checking{}));

    const auto start = Clock::now();
    second.reset();
    const double took = seconds_since(start);
    EXPECT_FALSE(update::IN_FLIGHT.load());
    EXPECT_FALSE(update::STARTED.load());
    EXPECT_EQ(update::status(), update::Status(update::Failed{}));
    EXPECT_LT(took, 1.0) << "the Hub's stop and the cancellation";
    std::printf("last instance dropped in %.3f s\n", took);
}

// Two instances of one process saving at once: each write has a temporary
// file of its own, so every write lands whole and none is left behind.
TEST(UpdateRecord, ConcurrentWritesEachUseTheirOwnTemporary) {
    EXPECT_EQ(kwo_plugin::config::temporary_name("update.txt", 4321, 7), "update.txt.4321.7.tmp");
    plugin_test::SettingsEnv env;
    std::vector<Record> records;
    for (int t = 0; t < 4; ++t)
        records.push_back(Record{t % 2 == 0, uint64_t(1000 + t),
                                 update::release_from("v0.1." + std::to_string(t),
                                                      "https://e.org/" + std::string(5000, char('a' + t)))});
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k) update::write_record(records[t]);
        });
    for (auto& w : writers) w.join();
    const Record last = update::read_record();
    EXPECT_NE(std::find(records.begin(), records.end(), last), records.end());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(env.settings()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"update.txt"});
}

}  // namespace
