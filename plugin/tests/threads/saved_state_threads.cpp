// The saved state's threads: "kwo-state" refreshing once the engine runs and
// the instrument is quiet, only counting its ticks (and dropping returned
// ports) while the hub is parked, "kwo-flush", and refreshes racing with the
// audio thread's activity.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "engine/audio_port.h"
#include "plugin/hub.h"
#include "plugin/saved_state.h"
#include "plugin/tests/saved_state_fixture.h"
#include "plugin/tests/support.h"

namespace {

namespace state = kwo_plugin::state;
using kwo_plugin::hub::Hub;
using kwo_plugin::hub::Refresh;

// Polls `done` every millisecond for at most 30 s (ThreadSanitizer is slow).
bool wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class SavedThreads : public testing::Test {
  protected:
    void SetUp() override {
        answers = saved_fixture::answers_in(scratch.path());
        auto h = saved_fixture::start_fake(answers);
        ASSERT_TRUE(h);
        std::lock_guard g(hub->slot_lock);
        hub->slot.engine = std::move(*h);
    }
    void TearDown() override { hub->stop(); }

    bool has_text() { return !hub->saved.current_text()->empty(); }
    // Puts a port in the first returned place; true once the hub has dropped it.
    void return_port() {
        auto port = kwo_engine::make_audio_port(64, std::make_shared<kwo_engine::Shared>(64, 1)).port;
        std::lock_guard g(hub->handoff_lock);
        hub->handoff.returned[0] = std::move(port);
    }
    bool port_dropped() {
        std::lock_guard g(hub->handoff_lock);
        return !hub->handoff.returned[0];
    }

    plugin_test::TempDir scratch;
    std::shared_ptr<saved_fixture::Answers> answers;
    std::shared_ptr<Hub> hub = Hub::create();
};

TEST_F(SavedThreads, TheRefresherSavesOnceTheEngineRunsQuietly) {
    Hub::start_refresher(hub);
    EXPECT_TRUE(hub->saved.refresher_started.load());
    ASSERT_TRUE(wait_until([&] { return has_text(); }));
    EXPECT_GE(answers->requests.load(), 1u);
    // Once per hub, however often the instance is activated.
    const size_t threads = hub->helpers.count();
    Hub::start_refresher(hub);
    EXPECT_EQ(hub->helpers.count(), threads);
}

TEST_F(SavedThreads, AParkedHubOnlyDropsPortsAndCountsTicks) {
    hub->parked.store(true);
    return_port();
    Hub::start_refresher(hub);
    ASSERT_TRUE(wait_until([&] { return port_dropped(); }));
    // A second port dropped means the whole tick that dropped the first has passed.
    return_port();
    ASSERT_TRUE(wait_until([&] { return port_dropped(); }));
    EXPECT_EQ(answers->requests.load(), 0u);
    EXPECT_TRUE(hub->saved.dirty.load());

    hub->parked.store(false);
    ASSERT_TRUE(wait_until([&] { return has_text(); }));
}

TEST_F(SavedThreads, SaveSoonRefreshesOnItsOwnThread) {
    hub->saved.mark_dirty();
    Hub::save_soon(hub);
    ASSERT_TRUE(wait_until([&] { return has_text(); }));
    EXPECT_EQ(answers->requests.load(), 1u);
    EXPECT_FALSE(hub->saved.dirty.load());
}

// Refreshes from two threads while the audio thread records notes and a
// host save reads the text.
TEST_F(SavedThreads, RefreshesRaceWithActivity) {
    std::atomic<bool> done{false};
    std::thread audio([&] {
        const uint8_t on[] = {0x90, 60, 100}, off[] = {0x80, 60, 0};
        while (!done.load()) {
            hub->saved.note_midi(on, 3);
            hub->saved.mark_dirty();
            hub->saved.note_midi(off, 3);
            EXPECT_NE(hub->saved.current_text(), nullptr);
            (void)hub->saved.quiet();
        }
    });
    auto refreshes = [&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(hub->run_refresh(state::Clock::now()), Refresh::Ok);
    };
    std::thread a(refreshes), b(refreshes);
    a.join();
    b.join();
    done.store(true);
    audio.join();
    EXPECT_EQ(answers->requests.load(), 6u);
    EXPECT_TRUE(has_text());
}

}  // namespace
