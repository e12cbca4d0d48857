// The Hub across threads: the hand-off while a start is under way, the
// audio thread's try of a busy hand-off, park and re-activation on either
// side of the park delay, stop during a start, engines dropped on "kwo-stop",
// and the helper threads with their signal.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kwo/log.h"
#include "plugin/hub.h"
#include "plugin/state_codec.h"
#include "plugin/tests/hub_fixture.h"

namespace {

using namespace hub_test;
using kwo_plugin::hub::Helpers;
using kwo_plugin::hub::Signal;
using namespace std::chrono_literals;

constexpr CardMode NONE{CardMode::NONE};

// Each test gets a fresh hub whose engine starts go to FakeEngines. Members are destroyed in
// reverse order, so the fixture lets go of the hub before the fakes and the home.
struct HubThreads : ::testing::Test {
    HubThreads() { engines.install(*hub); }
    ~HubThreads() override {
        // A start may still be waiting in hold() when a test ends; it is let go before the hub is
        // stopped.
        engines.release();
        hub->stop();
    }
    bool has_engine() {
        std::lock_guard g(hub->slot_lock);
        return hub->slot.engine.has_value();
    }
    // The pointer only identifies an engine, with null for an empty slot. The lock is gone once it
    // is returned and nothing keeps the engine alive, so compare it and do not dereference it.
    const kwo_engine::Shared* running_engine() {
        std::lock_guard g(hub->slot_lock);
        return hub->slot.engine ? hub->slot.engine->shared().get() : nullptr;
    }
    // Encodes before taking text_lock, so that the lock covers just the swap of the pointer. The
    // string is const: a new text replaces the old one whole instead of changing it under a
    // reader.
    void set_text(const std::vector<uint8_t>& bytes) {
        auto text = std::make_shared<const std::string>(kwo_plugin::state::encode_base64(bytes));
        std::lock_guard g(hub->saved.text_lock);
        hub->saved.text = std::move(text);
    }
    std::optional<std::vector<uint8_t>> pending() {
        std::lock_guard g(hub->saved.pending_lock);
        return hub->saved.pending;
    }
    // Waits until every helper thread's body has returned.
    void wait_helpers_done() {
        // running() falls to 0 when the bodies have returned, though count() may still include
        // their threads. A failed ASSERT here leaves this helper only; the calling test goes on.
        ASSERT_TRUE(wait_until([&] { return hub->helpers.running() == 0; }));
    }

    Home home;
    FakeEngines engines;
    std::shared_ptr<Hub> hub = Hub::create();
};

// ---- the hand-off ----

TEST_F(HubThreads, NewestPortReachesTheAudioThreadWhenOneCameBackDuringAStart) {
    std::optional<AudioPort> port;
    hub->set_package_and_card("/os/pkg", NONE, false);
    ASSERT_TRUE(hub->exchange_audio(port));  // engine 0's port
    hub->set_package_and_card("/os/pkg", NONE, false);  // engine 1's port waits

    engines.hold();
    std::thread start([&] { hub->set_package_and_card("/os/pkg", NONE, false); });
    // The count covers all starts so far: two finished ones and the held one make 3.
    engines.wait_entered(3);  // past the emptying of `returned`
    ASSERT_TRUE(hub->exchange_audio(port));  // takes engine 1's, gives engine 0's back
    // The third start has not published its port yet, so the newest one available is still engine
    // 1's.
    EXPECT_EQ(owner(port), engines.engine(1).get());
    engines.release();
    start.join();

    // One place is still free: engine 2's port gets through at once.
    ASSERT_TRUE(hub->exchange_audio(port));
    EXPECT_EQ(owner(port), engines.engine(2).get());
    EXPECT_EQ(running_engine(), engines.engine(2).get());
    {
        // The two ports came back in the order they were replaced: engine 0's during the held
        // start, engine 1's when engine 2's was taken. Had the third start emptied the places
        // after the first of these, engine 0's would be missing here.
        std::lock_guard g(hub->handoff_lock);
        EXPECT_EQ(owner(hub->handoff.returned[0]), engines.engine(0).get());
        EXPECT_EQ(owner(hub->handoff.returned[1]), engines.engine(1).get());
        EXPECT_FALSE(hub->handoff.fresh);
    }
}

// A port is waiting during the whole test, so the first exchange can fail only because the lock is
// taken. The same call succeeds once the holder is gone.
TEST_F(HubThreads, BusyHandoffIsNotWaitedFor) {
    hub->set_package_and_card("/os/pkg", NONE, false);
    std::mutex held_lock;
    std::condition_variable changed;
    bool holding = false;
    bool done = false;
    std::thread holder([&] {
        // Taken before `holding` is set, so the flag proves that the hand-off is busy. The wait
        // below releases held_lock alone; handoff_lock stays held until `done`.
        std::lock_guard h(hub->handoff_lock);
        std::unique_lock g(held_lock);
        holding = true;
        changed.notify_all();
        changed.wait(g, [&] { return done; });
    });
    {
        std::unique_lock g(held_lock);
        changed.wait(g, [&] { return holding; });
    }
    std::optional<AudioPort> port;
    EXPECT_FALSE(hub->exchange_audio(port));
    EXPECT_FALSE(port);
    {
        std::lock_guard g(held_lock);
        done = true;
        changed.notify_all();
    }
    // Setting `done` is not enough: only the join guarantees that handoff_lock has been released
    // before the next exchange tries it.
    holder.join();
    EXPECT_TRUE(hub->exchange_audio(port));
    EXPECT_EQ(owner(port), engines.engine(0).get());
}

// Audio-thread exchanges against engine starts and the refresher's drops:
// every port the audio thread holds came from a start, and the last one it
// ends with is the newest engine's.
TEST_F(HubThreads, HandoffRacesWithStartsAndDrops) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> exchanges{0};
    // Belongs to the audio thread while that runs; the test reads it only after the join, so it
    // needs no lock.
    std::optional<AudioPort> port;
    std::thread audio([&] {
        while (!stop.load()) {
            if (hub->exchange_audio(port)) ++exchanges;
            std::this_thread::yield();
        }
    });
    // Ports given back fill the two returned places. Emptying them all along keeps room for the
    // audio thread to hand back its old port, also after the last start.
    std::thread dropper([&] {
        while (!stop.load()) {
            hub->drop_returned_ports();
            std::this_thread::sleep_for(100us);
        }
    });
    constexpr size_t STARTS = 20;
    for (size_t i = 0; i < STARTS; ++i) hub->set_package_and_card("/os/pkg", NONE, false);
    // The audio thread must have taken the last port before it is told to stop, or it could end
    // with an older one.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard g(hub->handoff_lock);
        return !hub->handoff.fresh.has_value();
    }));
    stop = true;
    audio.join();
    dropper.join();
    // How many of the 20 ports are taken depends on scheduling, so the count has just a lower
    // bound. The last owner is fixed: engine 19.
    EXPECT_GE(exchanges.load(), 1u);
    EXPECT_EQ(owner(port), engines.engine(STARTS - 1).get());
}

// ---- park ----

TEST_F(HubThreads, ReactivationBeforeTheParkDelayKeepsTheEngine) {
    // Long enough for the re-activation below to come before the delay is over.
    hub->park_delay = 300ms;
    hub->ensure_package_and_card("/os/pkg", NONE);
    const auto* engine = running_engine();
    set_text({1, 2, 3});
    Hub::park(hub);
    hub->ensure_package_and_card("/os/pkg/", NONE);
    // The engine is checked only after the park thread has returned. Earlier, the test would pass
    // even if that thread were still going to drop the engine.
    wait_helpers_done();
    EXPECT_EQ(running_engine(), engine);
    EXPECT_EQ(engines.starts(), 1u);
    EXPECT_FALSE(pending());
    EXPECT_FALSE(hub->parked.load());
}

// Follows a state through a park: from the base64 text into `pending` as bytes, then into the
// config of the next engine, which empties `pending`. The hub stays parked and remembers its
// package in between.
TEST_F(HubThreads, AfterTheParkDelayTheEngineGoesAndItsStateWaits) {
    hub->park_delay = 10ms;
    hub->ensure_package_and_card("/os/pkg", NONE);
    const std::vector<uint8_t> state{0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    set_text(state);
    Hub::park(hub);
    wait_helpers_done();
    EXPECT_FALSE(has_engine());
    EXPECT_EQ(engines.alive(), 0);  // dropped on the park thread, worker joined
    EXPECT_EQ(pending(), std::optional<std::vector<uint8_t>>(state));
    EXPECT_TRUE(hub->parked.load());
    EXPECT_EQ(hub->package(), fs::path("/os/pkg"));

    // Re-activation starts an engine from the parked state.
    hub->ensure_package_and_card("/os/pkg", NONE);
    ASSERT_EQ(engines.starts(), 2u);
    EXPECT_EQ(engines.last_config().saved_state, std::optional<kwo_engine::Bytes>(state));
    EXPECT_TRUE(has_engine());
    EXPECT_FALSE(pending());
    EXPECT_FALSE(hub->parked.load());
}

TEST_F(HubThreads, AParkedEngineWithoutSavedTextLeavesPendingAlone) {
    hub->park_delay = 10ms;
    hub->ensure_package_and_card("/os/pkg", NONE);
    for (const char* text : {"", "not base64!"}) {
        {
            std::lock_guard g(hub->saved.pending_lock);
            // A marker for a state that already waits: a park that cleared or replaced it would
            // show in the comparison below.
            hub->saved.pending = std::vector<uint8_t>{7};
        }
        {
            std::lock_guard g(hub->saved.text_lock);
            hub->saved.text = std::make_shared<const std::string>(text);
        }
        Hub::park(hub);
        wait_helpers_done();
        EXPECT_FALSE(has_engine()) << text;
        EXPECT_EQ(pending(), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{7})) << text;
    }
}

TEST_F(HubThreads, DroppingTheHubWakesAParkThread) {
    // An hour is far beyond the test's run time, so the park thread can end only by being woken.
    hub->park_delay = std::chrono::hours(1);
    hub->ensure_package_and_card("/os/pkg", NONE);
    Hub::park(hub);
    EXPECT_EQ(hub->helpers.running(), 1u);
    hub.reset();  // the destructor stops the hub; the park thread ends at once
    EXPECT_EQ(engines.alive(), 0);
    // The fixture's destructor calls stop() through this pointer, so it must not stay null.
    hub = Hub::create();
}

// ---- stop ----

TEST_F(HubThreads, StopDuringAStartHandsTheNewEngineAway) {
    engines.hold();
    std::thread start([&] { hub->set_package_and_card("/os/pkg", NONE, false); });
    // Makes sure that the stop falls into the start. stop() then has to return while the start is
    // still held, since the release comes after it.
    engines.wait_entered(1);
    hub->stop();
    engines.release();
    start.join();  // the helpers are closed: the engine was dropped on this thread
    EXPECT_EQ(engines.starts(), 1u);
    EXPECT_EQ(engines.alive(), 0);
    EXPECT_FALSE(has_engine());
    std::lock_guard g(hub->handoff_lock);
    EXPECT_FALSE(hub->handoff.fresh);
}

TEST_F(HubThreads, ReplacedEnginesAreDroppedOnTheStopThread) {
    hub->set_package_and_card("/os/pkg", NONE, false);
    hub->set_package_and_card("/os/pkg", NONE, false);
    // The first engine is dropped on another thread, at no fixed time after the second start
    // returns, so its end is polled for.
    ASSERT_TRUE(wait_until([&] { return engines.alive() == 1; }));
    // Only the fixture's record of the first engine is left.
    ASSERT_TRUE(wait_until([&] { return engines.engine(0).use_count() == 2; }));
    EXPECT_EQ(running_engine(), engines.engine(1).get());
}

// ---- helpers and the signal ----

TEST(HubHelpers, ThreadsAreNamedAndReapedAndAnExceptionIsSwallowed) {
    std::vector<std::string> warnings;
    std::mutex warnings_lock;
    // The sink runs on whichever thread logs, here a helper's, hence the lock around the list.
    kwo::log::set_sink([&](kwo::log::Level level, const char* target, const std::string& message) {
        if (level != kwo::log::Level::Warn) return;
        std::lock_guard g(warnings_lock);
        warnings.push_back(std::string(target) + ": " + message);
    });
    Helpers helpers;
    std::string name;
    // Linux allows thread names of 15 bytes and a terminating zero, and refuses longer ones
    // instead of cutting them. This one has 27, so it reaches the system only if it is shortened
    // first.
    ASSERT_TRUE(helpers.spawn("kwo-a-long-name-of-a-thread", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
    }));
    ASSERT_TRUE(wait_until([&] { return helpers.running() == 0; }));
    EXPECT_EQ(helpers.count(), 1u);  // finished, not yet reaped
    ASSERT_TRUE(helpers.spawn("kwo-throws", [] { throw std::runtime_error("boom"); }));
    EXPECT_EQ(helpers.count(), 1u);  // the first was reaped
    // The next spawn reaps finished threads only, so the throwing one must have ended for count()
    // to stay at 1.
    ASSERT_TRUE(wait_until([&] { return helpers.running() == 0; }));
    ASSERT_TRUE(helpers.spawn("kwo-next", [] {}));
    EXPECT_EQ(helpers.count(), 1u);
    helpers.close_and_join();
    // The sink refers to locals of this test, so it is removed before they go, and after the join,
    // when no helper can log any more.
    kwo::log::set_sink({});
    EXPECT_EQ(name, "kwo-a-long-name");  // 15 bytes
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "kwo_plugin::hub: the kwo-throws thread ended with an exception: boom");
}

TEST(HubHelpers, ClosedHelpersDropTheBodyOnTheCallingThread) {
    Helpers helpers;
    helpers.close_and_join();
    EXPECT_TRUE(helpers.signal()->closed());
    // Records the thread it is destroyed on.
    struct Witness {
        explicit Witness(std::thread::id* on) : on(on) {}
        ~Witness() { *on = std::this_thread::get_id(); }
        std::thread::id* on;
    };
    std::thread::id dropped_on;
    bool ran = false;
    // The lambda takes over the only reference, so the Witness dies with the body, on the thread
    // that drops it. A default thread id equals no running thread's, so a body that was never
    // dropped would fail the check too.
    auto witness = std::make_shared<Witness>(&dropped_on);
    EXPECT_FALSE(helpers.spawn("kwo-late", [w = std::move(witness), &ran] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(dropped_on, std::this_thread::get_id());
    EXPECT_EQ(helpers.count(), 0u);
}

TEST(HubHelpers, AHelperThatClosesTheHelpersIsReleased) {
    auto helpers = std::make_shared<Helpers>();
    std::atomic<bool> closed{false};
    // A thread cannot join itself, so close_and_join has to let the calling helper go instead. The
    // captured pointer keeps the Helpers alive while the body runs, and `closed` is set only if
    // the call returns.
    ASSERT_TRUE(helpers->spawn("kwo-closer", [helpers, &closed] {
        helpers->close_and_join();
        closed = true;
    }));
    ASSERT_TRUE(wait_until([&] { return closed.load(); }));
    EXPECT_EQ(helpers->count(), 0u);
}

TEST(HubSignal, SleepEndsByTimeOrByClosing) {
    Signal signal;
    // True means that the time has passed, false that the signal was closed; a sleep of no length
    // counts as passed.
    EXPECT_TRUE(signal.sleep(1ms));
    EXPECT_TRUE(signal.sleep(0ns));
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        EXPECT_FALSE(signal.sleep(std::chrono::hours(1)));
        woke = true;
    });
    // May come before or after the sleeper has begun to wait; the sleep has to return false either
    // way.
    signal.close();
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_TRUE(signal.closed());
    EXPECT_FALSE(signal.sleep(std::chrono::hours(1)));  // at once
    // Added to the current time, this duration would overflow a 64-bit count of nanoseconds; a
    // closed signal has to answer without that mattering.
    EXPECT_FALSE(signal.sleep(std::chrono::nanoseconds::max()));
}

}  // namespace
