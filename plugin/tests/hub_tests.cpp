// The Hub on one thread at a time: package path equality, the fill of a
// buffer mode, the Config an engine start gets, the start errors, the card
// selector and re-activation rules with their counters, the audio-port
// hand-off over ports made without an engine, the accessors without an
// engine, and the editor's output mute.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "plugin/hub.h"
#include "plugin/state_codec.h"
#include "plugin/tests/hub_fixture.h"

namespace {

using namespace hub_test;
using kwo_plugin::hub::buffer_frames;
using kwo_plugin::hub::NO_SETTINGS_FOLDER;
using kwo_plugin::hub::same_package;

// These wrap the bare names in CardMode objects, so the tests can pass them to the Hub and compare
// them with the slot's card fields directly.
constexpr CardMode NONE{CardMode::NONE};
constexpr CardMode MD1{CardMode::MD1};
constexpr CardMode MD2{CardMode::MD2};

// A hub whose starts build fake engines, in a settings folder of its own.
struct HubTest : ::testing::Test {
    // The fakes go in before a test body runs, so even the first start of a test builds a fake
    // engine.
    HubTest() { engines.install(*hub); }
    // Stopping in the destructor body ends engines and helper threads while engines and home still
    // exist. Some tests have already called stop(), so a repeated call has to be accepted.
    ~HubTest() override { hub->stop(); }

    // Plants bytes as if a saved state were waiting for the next start, without going through the
    // state loader.
    void set_pending(std::vector<uint8_t> bytes) {
        std::lock_guard g(hub->saved.pending_lock);
        hub->saved.pending = std::move(bytes);
    }
    // Returns a copy made under the lock. An empty optional means nothing waits, which differs
    // from a present but empty vector.
    std::optional<std::vector<uint8_t>> pending() {
        std::lock_guard g(hub->saved.pending_lock);
        return hub->saved.pending;
    }
    // The fingerprint of the bytes the last start dealt with, or nothing if that start found none
    // pending.
    std::optional<uint64_t> applied() {
        std::lock_guard g(hub->saved.applied_lock);
        return hub->saved.applied;
    }
    // Takes slot_lock itself, so a test that already holds that lock reads hub->slot directly
    // instead of calling this.
    bool has_engine() {
        std::lock_guard g(hub->slot_lock);
        return hub->slot.engine.has_value();
    }

    // Declaration order matters: home and engines are built before the Hub and destroyed after it,
    // so the settings folder and the fakes outlive the fixture's own reference to the Hub.
    Home home;
    FakeEngines engines;
    std::shared_ptr<Hub> hub = Hub::create();
};

// ---- package paths ----

struct PathCase {
    const char* a;
    const char* b;
    bool same;
};

// Equality is decided on the text's components alone, without asking the file system: none of
// these paths has to exist, and ".." is not resolved against its parent.
TEST(HubPaths, SamePackageComparesComponents) {
    // clang-format off
    const PathCase cases[] = {
        {"/os/pkg.zip",      "/os/pkg.zip",       true},
        {"/os/pkg",          "/os/pkg/",          true},   // trailing separator
        {"/os/pkg",          "/os/pkg/.",         true},   // trailing dot
        {"/os//pkg",         "/os/pkg",           true},   // repeated separator
        {"/os/./pkg",        "/os/pkg",           true},   // inner dot
        {"//os/pkg",         "/os/pkg",           true},
        {"/./os",            "/os",               true},   // a dot after the root is not leading
        {"./pkg",            "pkg",               false},  // a leading dot counts
        {"./pkg",            ".//pkg/",           true},
        {".",                "./",                true},
        {"/os/../pkg",       "/pkg",              false},  // ".." is a component
        {"/os/a/../pkg",     "/os/a/../pkg/",     true},
        {"/os/pkg",          "os/pkg",            false},  // rooted and relative
        {"/os/pkg",          "/os/Pkg",           false},  // case counts
        {"/os/pkg.zip",      "/os/pkg",           false},
        {"/os/pkg",          "/os/pkg/x",         false},
        {"",                 "",                  true},
        {"",                 ".",                 false},
        {"/",                "//",                true},
        {"/",                "",                  false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each pair is tried in both orders, because a comparison that walks one path and forgets
        // the rest of the other would pass in one direction only, as with "/os/pkg" and
        // "/os/pkg/x".
        EXPECT_EQ(same_package(c.a, c.b), c.same) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(same_package(c.b, c.a), c.same) << '"' << c.b << "\" vs \"" << c.a << '"';
    }
}

// ---- what a start gets ----

TEST(HubFill, BufferFramesOfEachMode) {
    // Modes 0, 1 and 2 halve the frames step by step. The numbers tried outside that range, 3, 7
    // and 255, fall back to the count of mode 0.
    EXPECT_EQ(buffer_frames(0), 4'096u);
    EXPECT_EQ(buffer_frames(1), 2'048u);
    EXPECT_EQ(buffer_frames(2), 1'024u);
    EXPECT_EQ(buffer_frames(3), 4'096u);
    EXPECT_EQ(buffer_frames(7), 4'096u);
    EXPECT_EQ(buffer_frames(255), 4'096u);
}

// The fill is a maximum, not a sum: mode 2 gives 1,024 frames, so a lead of 1,025 wins by one,
// while mode 7 gives 4,096 and a lead of 4,095 loses by one.
TEST_F(HubTest, FillIsTheLargerOfTheLeadAndTheBufferFrames) {
    struct Case {
        uint8_t mode;
        uint64_t lead;
        uint64_t fill;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0,      4'096}, {1, 0,     2'048}, {2, 0,     1'024},
        {7, 0,      4'096}, {7, 5'000, 5'000}, {7, 4'095, 4'096},
        {2, 1'025,  1'025}, {1, 2'048, 2'048}, {0, 44'100, 44'100},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Mode and lead have to be stored before the start, since the fill is worked out then and
        // handed over in the Config.
        hub->buffer_mode = c.mode;
        hub->lead_frames = c.lead;
        // This call starts an engine even when package and card are the ones already running,
        // which is why last_config() belongs to the current case.
        hub->set_package_and_card("/os/pkg", NONE, false);
        EXPECT_EQ(engines.last_config().fill, c.fill) << "mode " << int(c.mode) << " lead " << c.lead;
    }
}

TEST_F(HubTest, ConfigCarriesPackageCardCacheAndPendingBytes) {
    const std::vector<uint8_t> bytes{1, 2, 3, 4, 5};
    set_pending(bytes);
    hub->set_package_and_card("/os/pkg.zip", MD2, false);
    ASSERT_EQ(engines.starts(), 1u);
    // The table's values are the Config's defaults; the hub sets only these.
    Config expected;
    expected.package = "/os/pkg.zip";
    // The cache folder is derived from the settings folder, so home decides where it lies.
    expected.cache_dir = home.settings() / "cache";
    expected.saved_state = bytes;
    // The test leaves mode and lead as a new Hub has them, and the larger of the two values is
    // then 4,096.
    expected.fill = 4'096;
    expected.card = MD2;
    // The tuple holds references into the Config, so it may not be kept beyond the expression that
    // made it. A field added to Config is compared only once it is listed here too.
    const auto fields = [](const Config& c) {
        return std::tie(c.package, c.cache_dir, c.saved_state, c.boot_cycles, c.irl_period, c.fill, c.preroll_frames,
                        c.chunk_cycles, c.fill_limit, c.hot_after, c.jit, c.idle_skip, c.dsp_portable, c.warm,
                        c.jit_async, c.block_timing, c.vram_offset, c.stride, c.width, c.height, c.card);
    };
    EXPECT_TRUE(fields(engines.config(0)) == fields(expected));

    // The start took the bytes and recorded their fingerprint.
    EXPECT_FALSE(pending());
    // The fingerprint is that of the very bytes handed over, which lets later code tell whether a
    // state has already been applied.
    EXPECT_EQ(applied(), kwo_plugin::state::fingerprint(bytes));
    const auto snap = hub->snapshot();
    EXPECT_EQ(snap.package, fs::path("/os/pkg.zip"));
    EXPECT_FALSE(snap.error);
    EXPECT_TRUE(snap.status);
    EXPECT_TRUE(snap.stats);
    std::lock_guard g(hub->slot_lock);
    EXPECT_EQ(hub->slot.card, MD2);
    // card is what was asked for and running_card is what the engine was started with. They agree
    // after a start, but recording a card alone can move the first without the second.
    EXPECT_EQ(hub->slot.running_card, MD2);
}

// With the last argument true the engine starts without a saved state, yet the waiting bytes count
// as dealt with: they are removed and their fingerprint is kept.
TEST_F(HubTest, FreshStartDiscardsPendingBytesButRecordsTheirFingerprint) {
    const std::vector<uint8_t> bytes{9, 8, 7};
    set_pending(bytes);
    hub->set_package_and_card("/os/pkg", NONE, true);
    EXPECT_FALSE(engines.last_config().saved_state);
    EXPECT_FALSE(pending());
    EXPECT_EQ(applied(), kwo_plugin::state::fingerprint(bytes));

    // Nothing pending: the next start records no fingerprint.
    hub->set_package_and_card("/os/pkg", NONE, false);
    // With no bytes pending the start clears the old fingerprint instead of leaving it, so
    // applied() describes the latest start and not an earlier one.
    EXPECT_FALSE(engines.last_config().saved_state);
    EXPECT_FALSE(applied());
}

// The Hub keeps each wish itself. It copies them into an engine it starts and also passes a change
// on to one that runs, so the order of wish and start makes no difference.
TEST_F(HubTest, WishesStoredBeforeAStartReachTheNewEngine) {
    hub->set_framebuffer_wanted(true);
    hub->set_hd_wanted(false);
    hub->set_package_and_card("/os/pkg", NONE, false);
    EXPECT_TRUE(engines.engine(0)->framebuffer_enabled.load());
    EXPECT_FALSE(engines.engine(0)->hd_enabled.load());
    // And a running engine gets a changed wish at once.
    hub->set_hd_wanted(true);
    hub->set_framebuffer_wanted(false);
    EXPECT_TRUE(engines.engine(0)->hd_enabled.load());
    EXPECT_FALSE(engines.engine(0)->framebuffer_enabled.load());
}

// ---- start errors ----

TEST_F(HubTest, NoSettingsFolderLeavesNoEngineAndDropsPendingBytes) {
    // The Hub was created while the homes existed, so this shows that the settings folder is
    // looked up at the start and not at creation.
    home.remove_all_homes();
    set_pending({1, 2, 3});
    hub->set_package_and_card("/os/pkg", NONE, false);
    // The start gives up before it reaches the starter, so the fakes see no attempt at all. A
    // failed thread start, by contrast, is counted by them.
    EXPECT_EQ(engines.starts(), 0u);
    // The bytes are gone although no engine received them, so a later start cannot pick up a state
    // meant for this one.
    EXPECT_FALSE(pending());
    const auto snap = hub->snapshot();
    EXPECT_EQ(snap.error, std::optional<std::string>(NO_SETTINGS_FOLDER));
    // The package is recorded despite the error, so the snapshot can name what failed to start.
    EXPECT_EQ(snap.package, fs::path("/os/pkg"));
    EXPECT_FALSE(snap.status);
    EXPECT_FALSE(snap.stats);
    EXPECT_FALSE(has_engine());
}

TEST_F(HubTest, FailedThreadStartIsReportedAndTheNextStartClearsIt) {
    engines.fail_starts(true);
    hub->set_package_and_card("/os/pkg", NONE, false);
    auto snap = hub->snapshot();
    // The text after the colon is the system's own message for the error, so this expectation
    // depends on the wording of the C library.
    EXPECT_EQ(snap.error,
              std::optional<std::string>("could not start the engine thread: Resource temporarily unavailable"));
    EXPECT_FALSE(snap.status);
    EXPECT_FALSE(has_engine());

    engines.fail_starts(false);
    // The package and card match the ones recorded, but ensure also needs a running engine to do
    // nothing. The earlier failure left none, so this is a retry.
    hub->ensure_package_and_card("/os/pkg", NONE);  // no engine: starts again
    snap = hub->snapshot();
    EXPECT_FALSE(snap.error);
    EXPECT_TRUE(snap.status);
    EXPECT_TRUE(has_engine());
}

// ---- re-activation, the card selector and the counters ----

TEST_F(HubTest, EnsureKeepsTheEngineForTheSamePackageAndCard) {
    hub->ensure_package_and_card("/os/pkg", MD1);
    ASSERT_EQ(engines.starts(), 1u);
    EXPECT_EQ(hub->engine_starts.load(), 1u);
    // The generation goes up once for the ensure call and once more for the engine start it
    // caused.
    EXPECT_EQ(hub->generation.load(), 2u);  // the ensure and the start

    // These spellings have the same components as the running package, so each ensure keeps the
    // engine and adds one to the generation instead of two.
    for (const char* same : {"/os/pkg", "/os/pkg/", "/os/pkg/.", "/os//pkg", "/os/./pkg/"}) {
        const uint64_t before = hub->generation.load();
        hub->ensure_package_and_card(same, MD1);
        EXPECT_EQ(engines.starts(), 1u) << same;
        EXPECT_EQ(hub->generation.load(), before + 1) << same;
    }
    EXPECT_EQ(hub->engine_starts.load(), 1u);

    struct Case {
        const char* package;
        CardMode card;
    };
    // Each entry differs from the one before it in a single respect: first the card, then the
    // package, then rooted against relative. Reordering them could make an entry match the running
    // engine.
    const Case others[] = {{"/os/pkg", MD2}, {"/os/other", MD2}, {"os/other", MD2}};
    for (const auto& c : others) {
        const size_t before = engines.starts();
        hub->ensure_package_and_card(c.package, c.card);
        EXPECT_EQ(engines.starts(), before + 1) << c.package;
        // The new engine gets the path as the caller wrote it. The component comparison only
        // decides whether to start.
        EXPECT_EQ(engines.last_config().package, fs::path(c.package));
        EXPECT_EQ(engines.last_config().card, c.card);
    }
    EXPECT_EQ(hub->engine_starts.load(), 4u);
    // The first ensure and its start give 2, the five repeated ensures give 5, and the three
    // changed ones give 2 each, so the total is 13.
    EXPECT_EQ(hub->generation.load(), 1u + 1u + 5u + 3u * 2u);
    EXPECT_FALSE(hub->parked.load());
}

// A failed attempt counts as a start in both counters, so the failure and the retry together give
// 2.
TEST_F(HubTest, EnsureStartsWhenNoEngineRuns) {
    engines.fail_starts(true);
    hub->set_package_and_card("/os/pkg", NONE, false);
    engines.fail_starts(false);
    hub->ensure_package_and_card("/os/pkg", NONE);
    EXPECT_EQ(engines.starts(), 2u);
    EXPECT_EQ(hub->engine_starts.load(), 2u);
}

// With no package there is nothing to start, but the card is kept in the slot.
TEST_F(HubTest, SetCardWithoutAPackageOnlyRecordsIt) {
    hub->set_card(MD2);
    EXPECT_EQ(engines.starts(), 0u);
    EXPECT_EQ(hub->engine_starts.load(), 0u);
    std::lock_guard g(hub->slot_lock);
    EXPECT_EQ(hub->slot.card, MD2);
    EXPECT_FALSE(hub->slot.package);
}

TEST_F(HubTest, SetCardRestartsFreshOnlyForAnotherCard) {
    hub->set_package_and_card("/os/pkg", MD1, false);
    ASSERT_EQ(engines.starts(), 1u);

    // Asking for the running card must not restart, or choosing the same entry again would lose
    // the state of the machine.
    hub->set_card(MD1);  // the card that runs: nothing
    EXPECT_EQ(engines.starts(), 1u);

    // The bytes are planted to show that a change of card starts fresh: they are neither handed to
    // the new engine nor left for a later one.
    set_pending({4, 5, 6});
    hub->set_card(NONE);  // another card: a fresh start for the same package
    ASSERT_EQ(engines.starts(), 2u);
    EXPECT_EQ(engines.last_config().package, fs::path("/os/pkg"));
    EXPECT_EQ(engines.last_config().card, NONE);
    EXPECT_FALSE(engines.last_config().saved_state);
    EXPECT_FALSE(pending());
    EXPECT_EQ(hub->engine_starts.load(), 2u);
}

// The failed start still recorded package and card. set_card therefore has to look for an engine
// as well as compare cards, or choosing the same card could never recover from the failure.
TEST_F(HubTest, SetCardStartsWhenThePackageIsKnownButNoEngineRuns) {
    engines.fail_starts(true);
    hub->set_package_and_card("/os/pkg", MD1, false);
    engines.fail_starts(false);
    hub->set_card(MD1);  // the same card, but no engine
    EXPECT_EQ(engines.starts(), 2u);
    EXPECT_TRUE(has_engine());
}

TEST_F(HubTest, ParkCountsAGenerationAndStopEndsEverything) {
    // An hour is far longer than the test, so the park delay cannot run out and end the engine
    // before ensure takes it back.
    hub->park_delay = std::chrono::hours(1);
    hub->set_package_and_card("/os/pkg", NONE, false);
    const uint64_t before = hub->generation.load();
    Hub::park(hub);
    EXPECT_TRUE(hub->parked.load());
    EXPECT_EQ(hub->generation.load(), before + 1);
    // An ensure during the delay clears the parked flag and keeps the engine, so the fakes still
    // count one start.
    hub->ensure_package_and_card("/os/pkg", NONE);
    EXPECT_FALSE(hub->parked.load());
    EXPECT_EQ(engines.starts(), 1u);

    hub->stop();  // wakes the park thread and ends the engine
    // No helper is left after stop() although the park delay had most of its hour to go, so stop()
    // does not wait the delay out.
    EXPECT_EQ(hub->helpers.count(), 0u);
    EXPECT_FALSE(has_engine());
    EXPECT_EQ(engines.alive(), 0);

    // Nothing starts or counts afterwards.
    const uint64_t generation = hub->generation.load();
    hub->set_package_and_card("/os/pkg", NONE, false);
    Hub::park(hub);
    hub->ensure_package_and_card("/os/other", NONE);
    EXPECT_EQ(engines.starts(), 1u);
    EXPECT_EQ(hub->engine_starts.load(), 1u);
    EXPECT_FALSE(has_engine());
    // On a stopped Hub neither the start nor the park adds to the generation, while ensure counts
    // its own call before it finds that nothing may start.
    EXPECT_EQ(hub->generation.load(), generation + 1);  // only the ensure's own count
    // The helper list refuses new threads once stopped and reports this by returning false, so no
    // thread can appear after stop() has finished.
    EXPECT_FALSE(hub->helpers.spawn("kwo-test", [] {}));
}

// ---- the audio-port hand-off ----

struct HandoffTest : HubTest {
    // Puts `port` into a place of the hand-off; returns its owner.
    const kwo_engine::Shared* put(std::optional<AudioPort>& place) {
        place = loose_port();
        return owner(place);
    }
    // Gives null for an empty place, which the tests use to tell a free place from a taken one.
    const kwo_engine::Shared* returned(size_t i) {
        std::lock_guard g(hub->handoff_lock);
        return owner(hub->handoff.returned[i]);
    }
    const kwo_engine::Shared* fresh() {
        std::lock_guard g(hub->handoff_lock);
        return owner(hub->handoff.fresh);
    }
};

// Without a fresh port the call returns false and leaves the caller's optional as it was, whether
// it holds a port or not.
TEST_F(HandoffTest, NothingFreshChangesNothing) {
    std::optional<AudioPort> port = loose_port();
    const auto* mine = owner(port);
    EXPECT_FALSE(hub->exchange_audio(port));
    EXPECT_EQ(owner(port), mine);
    std::optional<AudioPort> none;
    EXPECT_FALSE(hub->exchange_audio(none));
    EXPECT_FALSE(none);
}

// An exchange needs a place for the port the caller gives up. With both places taken nothing
// moves: the caller keeps its port and the fresh one waits for a later call.
TEST_F(HandoffTest, FreshWaitsWhileBothReturnedPlacesAreTaken) {
    const auto* newest = put(hub->handoff.fresh);
    const auto* r0 = put(hub->handoff.returned[0]);
    const auto* r1 = put(hub->handoff.returned[1]);
    std::optional<AudioPort> port = loose_port();
    const auto* mine = owner(port);

    EXPECT_FALSE(hub->exchange_audio(port));
    EXPECT_EQ(owner(port), mine);
    EXPECT_EQ(fresh(), newest);
    EXPECT_EQ(returned(0), r0);
    EXPECT_EQ(returned(1), r1);

    // Emptying the returned places is all that was missing, so the same call now succeeds. The old
    // port goes into place 0, the first free one.
    hub->drop_returned_ports();
    EXPECT_EQ(returned(0), nullptr);
    EXPECT_EQ(returned(1), nullptr);
    EXPECT_TRUE(hub->exchange_audio(port));
    EXPECT_EQ(owner(port), newest);
    EXPECT_EQ(fresh(), nullptr);
    EXPECT_EQ(returned(0), mine);
    EXPECT_EQ(returned(1), nullptr);
}

TEST_F(HandoffTest, OneFreePlaceIsEnough) {
    // The two rounds block place 0 and then place 1, so the old port has to land in the other
    // place each time.
    for (size_t taken : {0u, 1u}) {
        // Clears the ports the previous round left in the returned places. The fresh place needs
        // no clearing, because the exchange has emptied it.
        hub->drop_returned_ports();
        const auto* newest = put(hub->handoff.fresh);
        const auto* other = put(hub->handoff.returned[taken]);
        std::optional<AudioPort> port = loose_port();
        const auto* mine = owner(port);
        EXPECT_TRUE(hub->exchange_audio(port)) << taken;
        EXPECT_EQ(owner(port), newest);
        EXPECT_EQ(returned(taken), other);
        EXPECT_EQ(returned(1 - taken), mine);
    }
}

// This is a caller's first exchange: it takes the running engine's port and has nothing to give
// back, so no returned place is used up.
TEST_F(HandoffTest, ACallerWithoutAPortLeavesReturnedEmpty) {
    hub->set_package_and_card("/os/pkg", NONE, false);
    std::optional<AudioPort> port;
    ASSERT_TRUE(hub->exchange_audio(port));
    EXPECT_EQ(owner(port), engines.engine(0).get());
    EXPECT_EQ(returned(0), nullptr);
    EXPECT_EQ(returned(1), nullptr);
}

TEST_F(HandoffTest, AnEngineStartEmptiesReturnedAndDropsAnUntakenPort) {
    put(hub->handoff.returned[0]);
    put(hub->handoff.returned[1]);
    // The shared pointer the lambda returns dies at the end of this statement, leaving the port as
    // the owner the Hub has to let go. An expired weak pointer then proves that the port was
    // destroyed and not just moved elsewhere.
    const std::weak_ptr<kwo_engine::Shared> untaken = [&] {
        hub->handoff.fresh = loose_port();
        return hub->handoff.fresh->shared();
    }();
    hub->set_package_and_card("/os/pkg", NONE, false);
    EXPECT_EQ(returned(0), nullptr);
    EXPECT_EQ(returned(1), nullptr);
    EXPECT_EQ(fresh(), engines.engine(0).get());
    EXPECT_TRUE(untaken.expired());

    // Each start's port replaces the one before; the caller ends with the newest.
    std::optional<AudioPort> port;
    ASSERT_TRUE(hub->exchange_audio(port));
    // The caller now holds the port of engine 0 while that of engine 1 waits as fresh. The next
    // exchange swaps them, so engine 0's port shows up in returned place 0.
    hub->set_package_and_card("/os/pkg", MD1, false);
    ASSERT_TRUE(hub->exchange_audio(port));
    EXPECT_EQ(owner(port), engines.engine(1).get());
    EXPECT_EQ(returned(0), engines.engine(0).get());
    hub->set_package_and_card("/os/pkg", MD2, false);
    // Engine starts clear the returned places too, so a caller that exchanges after each start
    // finds room without a separate drop_returned_ports().
    EXPECT_EQ(returned(0), nullptr);
    ASSERT_TRUE(hub->exchange_audio(port));
    EXPECT_EQ(owner(port), engines.engine(2).get());
}

TEST_F(HandoffTest, StopDropsEveryWaitingPort) {
    hub->set_package_and_card("/os/pkg", NONE, false);
    // Together with the fresh port of the start above, which nobody took, this gives stop() one
    // port of each kind to drop.
    put(hub->handoff.returned[1]);
    hub->stop();
    EXPECT_EQ(fresh(), nullptr);
    EXPECT_EQ(returned(0), nullptr);
    EXPECT_EQ(returned(1), nullptr);
}

// ---- accessors ----

TEST_F(HubTest, AccessorsWithoutAnEngineGiveNeutralValues) {
    EXPECT_FALSE(hub->card_image(0));
    EXPECT_FALSE(hub->framebuffer());
    EXPECT_FALSE(hub->panel_input(kwo_engine::panel::TapSwitch{3}));
    EXPECT_FALSE(hub->synth_state(0));
    EXPECT_FALSE(hub->load_patches({}));
    EXPECT_EQ(hub->sysex_queued(), 0u);
    EXPECT_FALSE(hub->send_midi_raw({0x90, 60, 100}));
    EXPECT_FALSE(hub->synth_catalog());
    EXPECT_FALSE(hub->send_sysex_file({{0xF0, 0xF7}}));
    EXPECT_FALSE(hub->take_patch_load());
    EXPECT_FALSE(hub->card_patch_names(0));
    EXPECT_FALSE(hub->cancel_sysex_file());
    EXPECT_EQ(hub->sysex_file_remaining(), 0u);
    EXPECT_FALSE(hub->package());
    const auto snap = hub->snapshot();
    EXPECT_FALSE(snap.package || snap.error || snap.status || snap.stats);
}

TEST_F(HubTest, EditorInputCountsEvenWithoutAnEngine) {
    using Send = std::function<bool(Hub&)>;
    const std::pair<const char*, Send> inputs[] = {
        {"panel", [](Hub& h) { return h.panel_input(kwo_engine::panel::TurnDial{1}); }},
        {"patches", [](Hub& h) { return h.load_patches({}); }},
        {"midi", [](Hub& h) { return h.send_midi_raw({0xC0, 1}); }},
        {"sysex file", [](Hub& h) { return h.send_sysex_file({{0xF0, 0xF7}}); }},
    };
    // Each input gets a Hub of its own, since the flags set by one input would otherwise satisfy
    // the checks of the next.
    for (const auto& [name, send] : inputs) {
        auto fresh = Hub::create();
        fresh->saved.dirty = false;
        // The input reaches no engine and reports false, but it is still recorded as a change and
        // as recent input.
        EXPECT_FALSE(send(*fresh)) << name;
        EXPECT_TRUE(fresh->saved.dirty.load()) << name;
        EXPECT_TRUE(fresh->saved.input_since_start.load()) << name;
        // The guard is declared after the Hub and so is released before it, while the lock still
        // exists.
        std::lock_guard g(fresh->saved.last_input_lock);
        EXPECT_TRUE(fresh->saved.last_input) << name;
    }
}

TEST_F(HubTest, AccessorsReachTheRunningEngine) {
    hub->set_package_and_card("/os/pkg", NONE, false);
    EXPECT_TRUE(hub->panel_input(kwo_engine::panel::TapSwitch{3}));
    EXPECT_TRUE(hub->send_midi_raw({0x90, 60, 100}));
    EXPECT_TRUE(hub->send_sysex_file({{0xF0, 0xF7}}));
    EXPECT_TRUE(hub->cancel_sysex_file());
    EXPECT_TRUE(hub->load_patches({}));
    EXPECT_EQ(hub->package(), fs::path("/os/pkg"));
    // The synthetic worker publishes no picture: the engine's own answer.
    hub->set_framebuffer_wanted(true);
    const auto picture = hub->framebuffer();
    ASSERT_TRUE(picture);
    // One element per pixel, 320 by 240, which makes 76,800.
    EXPECT_EQ(picture->size(), 320u * 240u);
}

// The flag is about the engine now running, so input given before the start must not carry over to
// it.
TEST_F(HubTest, InstallingAnEngineClearsInputSinceStart) {
    hub->saved.input_since_start = true;
    hub->set_package_and_card("/os/pkg", NONE, false);
    EXPECT_FALSE(hub->saved.input_since_start.load());
}

// ---- the output mute ----

TEST_F(HubTest, OutputMuteWindow) {
    // Times are in nanoseconds since the Hub started, so S is a second and MS a millisecond.
    constexpr uint64_t S = 1'000'000'000;
    constexpr uint64_t MS = 1'000'000;
    constexpr uint64_t MAX = UINT64_MAX;
    // Hold opens or extends the window, Renew moves the start of an open window to now and keeps
    // its end, and End moves the end to now.
    enum Op { Hold, Renew, End };
    struct Step {
        Op op;
        uint64_t now;
        uint64_t since, until;  // the window afterwards
        bool silent;            // the output-silent flag afterwards
    };
    // The window runs from since up to but not including until. A hold asks for now plus 500 ms,
    // never shortens the window and never ends it later than 30 s after since. With since at 1 s,
    // a hold at 30.8 s would reach 31.3 s and is cut to 31 s. A hold at exactly 31 s finds the
    // window closed and opens a new one up to 31.5 s.
    struct Case {
        const char* name;
        uint64_t since, until;  // the window before the first step
        std::vector<Step> steps;
    };
    // clang-format off
    const Case cases[] = {
        {"a hold opens a window of half a second and clears the silent flag", 0, 0,
         {{Hold, 10 * S, 10 * S, 10 * S + 500 * MS, false}}},
        {"two holds 0.2 s apart end 0.5 s after the second", 0, 0,
         {{Hold, 1 * S, 1 * S, 1 * S + 500 * MS, false},
          {Hold, 1 * S + 200 * MS, 1 * S, 1 * S + 700 * MS, false}}},
        {"a longer window stays as it is", 2 * S, 7 * S,
         {{Hold, 3 * S, 2 * S, 7 * S, true}}},
        {"holding keeps the start, so the window ends 30 s after it", 1 * S, 30 * S + 600 * MS,
         {{Hold, 30 * S + 400 * MS, 1 * S, 30 * S + 900 * MS, true},
          {Hold, 30 * S + 800 * MS, 1 * S, 31 * S, true},
          {Hold, 30 * S + 999 * MS, 1 * S, 31 * S, true},
          {Hold, 31 * S, 31 * S, 31 * S + 500 * MS, false}}},
        {"after the capped end a hold opens a new window", 1 * S, 31 * S,
         {{Hold, 31 * S, 31 * S, 31 * S + 500 * MS, false}}},
        {"renewing an open window restarts its limit", 1 * S, 31 * S,
         {{Renew, 30 * S, 30 * S, 31 * S, true},
          {Hold, 30 * S + 900 * MS, 30 * S, 31 * S + 400 * MS, true}}},
        {"renewing a closed window does nothing", 1 * S, 2 * S,
         {{Renew, 2 * S, 1 * S, 2 * S, true}}},
        {"ending closes the window now", 1 * S, 9 * S,
         {{End, 3 * S, 1 * S, 3 * S, true}}},
        {"ending with no window open moves its end only", 1 * S, 2 * S,
         {{End, 5 * S, 1 * S, 5 * S, true}}},
        {"sums saturate at the largest u64", 0, 0,
         {{Hold, MAX - 100, MAX - 100, MAX, false},
          {Hold, MAX, MAX, MAX, false}}},
        {"a window open at the largest time keeps its end", MAX - 2 * S, MAX,
         {{Hold, MAX - S, MAX - 2 * S, MAX, true},
          {Renew, MAX - 1, MAX - 1, MAX, true}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub->mute_since = c.since;
        hub->mute_until = c.until;
        // Starting from true makes the flag tell two cases apart: a hold that opens a window
        // clears it, while one that only extends an open window leaves it set.
        hub->output_silent = true;
        // The steps of a case build on each other, so each one starts from the window the step
        // before it left.
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            switch (step.op) {
                case Hold: hub->hold_mute_at(step.now); break;
                case Renew: hub->renew_mute_at(step.now); break;
                case End: hub->end_mute_at(step.now); break;
            }
            EXPECT_EQ(hub->mute_since.load(), step.since);
            EXPECT_EQ(hub->mute_until.load(), step.until);
            EXPECT_EQ(hub->output_silent.load(), step.silent);
        }
    }

    // The clock-reading forms use the time since the Hub started.
    hub->mute_until = 0;
    // The two clock readings enclose the hold, so the start can be checked without knowing the
    // exact time the Hub used.
    const uint64_t before = hub->since_started();
    hub->hold_mute();
    const uint64_t after = hub->since_started();
    EXPECT_GE(hub->mute_since.load(), before);
    EXPECT_LE(hub->mute_since.load(), after);
    // The end is exactly half a second after the stored start, which shows that both come from one
    // clock reading.
    EXPECT_EQ(hub->mute_until.load(), hub->mute_since.load() + 500 * MS);
    hub->end_mute();
    EXPECT_GE(hub->mute_until.load(), after);
}

}  // namespace
