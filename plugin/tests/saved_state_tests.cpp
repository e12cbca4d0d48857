// The saved state: the quiet rule, the held-note record, the stored text,
// one refresh against fake engines (skipped, ok, failed, and kept back after
// a restore the engine could not use), the restore of a project's state and
// its note.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kwo/log.h"
#include "machine/delta.h"
#include "plugin/hub.h"
#include "plugin/perf.h"
#include "plugin/saved_state.h"
#include "plugin/state_codec.h"
#include "plugin/tests/saved_state_fixture.h"
#include "plugin/tests/support.h"

namespace {

namespace state = kwo_plugin::state;
using namespace std::chrono_literals;
using kwo_engine::CardMode;
using kwo_engine::RestoreReport;
using kwo_plugin::hub::Hub;
using kwo_plugin::hub::Refresh;
using saved_fixture::Bytes;
namespace fs = std::filesystem;

// ---- the quiet rule

// A case's ages before `now`; absent means never.
struct QuietCase {
    const char* name;
    // The age of the oldest unsaved change. It may be negative: the last case places dirty_since
    // five seconds after now.
    std::chrono::nanoseconds dirty_for;
    std::optional<std::chrono::nanoseconds> input, refresh, program, note;
    bool held;
    bool refresh_now;
};

// The cases put an age exactly on its limit and one nanosecond below it, so a limit that excludes
// its own value fails here. The later cases show which limit overrides the others: after 300 s of
// being dirty a refresh is due even with a held note and events at age zero, while one nanosecond
// less still waits.
TEST(QuietRule, EachLimitIsInclusive) {
    constexpr auto J = 1ns;  // just below a limit
    const auto no = std::nullopt;
    // clang-format off
    const QuietCase cases[] = {
        {"nothing since",             1s,        no,       no,        no,       no,      false, true},
        {"input 2 s ago",             1s,        2s,       no,        no,       no,      false, true},
        {"input just under 2 s",      1s,        2s - J,   no,        no,       no,      false, false},
        {"refresh 30 s ago",          1s,        no,       30s,       no,       no,      false, true},
        {"refresh just under 30 s",   1s,        no,       30s - J,   no,       no,      false, false},
        {"program 10 s ago",          1s,        no,       no,        10s,      no,      false, true},
        {"program just under 10 s",   1s,        no,       no,        10s - J,  no,      false, false},
        {"note on 5 s ago",           1s,        no,       no,        no,       5s,      false, true},
        {"note on just under 5 s",    1s,        no,       no,        no,       5s - J,  false, false},
        {"a note held",               1s,        no,       no,        no,       no,      true,  false},
        {"all quiet together",        1s,        3s,       31s,       11s,      6s,      false, true},
        {"held, dirty 300 s",         300s,      no,       no,        no,       no,      true,  true},
        {"held, just under 300 s",    300s - J,  no,       no,        no,       no,      true,  false},
        {"busy, dirty 300 s",         300s,      0s,       0s,        0s,       0s,      true,  true},
        {"dirty since later than now", -5s,      no,       no,        no,       no,      true,  false},
    };
    // clang-format on
    const state::Instant now = state::epoch() + 1000s;
    const uint64_t at = state::stamp(now);
    // Event stamps are kept one higher than the clock stamp, which leaves 0 to mean never. For 10
    // s ago this gives 1'000'000'000'000 - 10'000'000'000 + 1 = 990'000'000'001.
    auto event = [&](std::optional<std::chrono::nanoseconds> ago) -> uint64_t {
        return ago ? at - uint64_t(ago->count()) + 1 : 0;
    };
    auto instant = [&](std::optional<std::chrono::nanoseconds> ago) -> std::optional<state::Instant> {
        if (!ago) return std::nullopt;
        return now - *ago;
    };
    for (const QuietCase& c : cases) {
        state::Quiet q;
        // For -5s the cast wraps and the unsigned subtraction wraps back, giving at +
        // 5'000'000'000. An unsigned age taken from that without a check for a future stamp would
        // be huge and pass the 300 s limit, but the case expects no refresh.
        q.dirty_since = at - uint64_t(c.dirty_for.count());
        q.last_input = instant(c.input);
        q.last_refresh = instant(c.refresh);
        q.last_program_change = event(c.program);
        q.last_note_on = event(c.note);
        q.any_held = c.held;
        EXPECT_EQ(state::should_refresh(now, q), c.refresh_now) << c.name;
    }
}

TEST(QuietRule, StampsCountFromTheEpochAndSaturate) {
    EXPECT_EQ(state::stamp(state::epoch()), 0u);
    EXPECT_EQ(state::stamp(state::epoch() - 1s), 0u);
    EXPECT_EQ(state::stamp(state::epoch() + 3s), 3'000'000'000u);
}

// ---- activity

struct Note {
    uint8_t channel, note;
    bool operator==(const Note&) const = default;
};

// Walks the bit record, in which a channel's notes are spread over 64-bit words, one bit a note:
// note 100 is bit 36 of word 1. The result is in ascending channel and note order, so the expected
// lists must be sorted the same way to compare equal.
std::vector<Note> held_notes(const state::SavedState& s) {
    std::vector<Note> out;
    for (uint8_t ch = 0; ch < 16; ++ch)
        for (unsigned n = 0; n < 128; ++n)
            if (s.held[ch][n / 64].load() >> (n % 64) & 1) out.push_back({ch, uint8_t(n)});
    return out;
}

struct MidiCase {
    const char* name;
    std::vector<Note> before;
    // Raw MIDI bytes. The low four bits of the status byte are the channel counted from 0, so 0xB1
    // addresses the channel that musicians call 2, stored here as 1.
    std::vector<uint8_t> message;
    std::vector<Note> after;
    // Whether the message must stamp last_note_on. Cases that leave out both flags expect both
    // stamps to stay 0.
    bool note_on = false;
    bool program = false;
};

TEST(NoteMidi, HeldNotesAndEventStamps) {
    const std::vector<Note> three = {{0, 1}, {0, 100}, {1, 5}};
    // clang-format off
    const std::vector<MidiCase> cases = {
        {"note on",                   {},         {0x90, 60, 100}, {{0, 60}},            true},
        {"note on, top note",         {},         {0x9F, 127, 1},  {{15, 127}},          true},
        {"note on, second word",      {},         {0x9F, 64, 1},   {{15, 64}},           true},
        {"note on, velocity 0",       {{0, 60}},  {0x90, 60, 0},   {}},
        {"note on, two bytes",        {},         {0x90, 60},      {}},
        {"note off",                  {{0, 60}},  {0x80, 60, 64},  {}},
        {"note off, two bytes",       {{0, 60}},  {0x80, 60},      {{0, 60}}},
        {"note off, other channel",   {{0, 60}},  {0x81, 60, 0},   {{0, 60}}},
        {"all sound off",             three,      {0xB0, 120, 0},  {{1, 5}}},
        {"all notes off, channel 2",  three,      {0xB1, 123, 0},  {{0, 1}, {0, 100}}},
        {"reset all controllers",     three,      {0xB0, 121, 0},  three},
        {"all notes off, two bytes",  three,      {0xB0, 123},     three},
        {"program change",            {},         {0xC3, 5},       {},                   false, true},
        {"program change, one byte",  {},         {0xC3},          {},                   false, true},
        {"program change, 3 bytes",   {},         {0xCF, 5, 0},    {},                   false, true},
        {"data bytes alone",          {{0, 60}},  {0x3C, 0x40},    {{0, 60}}},
        {"no bytes",                  {{0, 60}},  {},              {{0, 60}}},
    };
    // clang-format on
    for (const MidiCase& c : cases) {
        state::SavedState s;
        // Sets the bits directly rather than through note_midi, which would stamp last_note_on and
        // spoil the check that a message without a note-on leaves it at 0.
        for (Note n : c.before) s.held[n.channel][n.note / 64].fetch_or(uint64_t{1} << (n.note % 64));
        const uint64_t before = state::now_stamp();
        s.note_midi(c.message.data(), c.message.size());
        const uint64_t after = state::now_stamp();
        EXPECT_EQ(held_notes(s), c.after) << c.name;
        EXPECT_EQ(s.any_held(), !c.after.empty()) << c.name;
        for (auto [stamp, set] :
             {std::pair{s.last_note_on.load(), c.note_on}, {s.last_program_change.load(), c.program}}) {
            if (!set) {
                EXPECT_EQ(stamp, 0u) << c.name;
                continue;
            }
            // Both bounds are raised by one because event stamps are stored as the clock stamp
            // plus one, which keeps an event at the epoch itself apart from the 0 that means
            // never.
            EXPECT_GE(stamp, before + 1) << c.name;
            EXPECT_LE(stamp, after + 1) << c.name;
        }
    }
}

TEST(NoteMidi, ClearHeldEmptiesEveryChannel) {
    state::SavedState s;
    for (uint8_t ch : {0, 7, 15}) {
        // Notes 0, 56 and 120, so both words of the record are touched. The velocity is 1 because
        // a note-on with velocity 0 counts as a release.
        const uint8_t on[] = {uint8_t(0x90 | ch), uint8_t(ch * 8), 1};
        s.note_midi(on, 3);
    }
    ASSERT_TRUE(s.any_held());
    s.clear_held();
    EXPECT_FALSE(s.any_held());
}

TEST(Dirty, AnAlreadyDirtyStateKeepsItsOlderStamp) {
    state::SavedState s;
    const uint64_t before = state::now_stamp();
    s.mark_dirty();
    EXPECT_TRUE(s.dirty.load());
    EXPECT_GE(s.dirty_since.load(), before);
    // Puts in an old stamp, then marks again. It must stay, because the 300 s limit counts from
    // the first unsaved change; moving the stamp on every edit would let steady editing put off a
    // refresh without end.
    s.dirty_since.store(5);
    s.mark_dirty();
    EXPECT_EQ(s.dirty_since.load(), 5u);
}

TEST(Dirty, EditorInputIsRecorded) {
    state::SavedState s;
    const auto before = state::Clock::now();
    s.note_input();
    const state::Quiet q = s.quiet();
    ASSERT_TRUE(q.last_input);
    EXPECT_GE(*q.last_input, before);
    EXPECT_TRUE(s.dirty.load());
    EXPECT_TRUE(s.input_since_start.load());
}

// ---- the stored text

TEST(StoredText, IsPaddedBase64AndReadersKeepTheirCopy) {
    state::SavedState s;
    // Before the first store the text is empty but present, so a reader may dereference the
    // pointer without a check.
    EXPECT_EQ(*s.current_text(), "");
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
    for (const auto& [plain, text] : cases) {
        const Bytes bytes(plain.begin(), plain.end());
        s.store(bytes);
        EXPECT_EQ(*s.current_text(), text) << plain;
    }
    const Bytes a = {1, 2, 3};
    s.store(a);
    // Takes a reader's copy before the next store. That store must put a new string in place
    // rather than write into the old one, or held would change under its reader; it still reads
    // AQID, the text of 1, 2, 3.
    auto held = s.current_text();
    s.store(Bytes{4, 5, 6});
    EXPECT_EQ(*held, "AQID");
    EXPECT_EQ(*s.current_text(), "BAUG");
}

// ---- refreshes

const std::regex OK_LINE(
    R"(t=\d+\.\d{3} refresh ok wall=\d+\.\dms encode=\d+\.\dms wait=\d+\.\dms delta=\d+\.\dms payload=0\.0MB )"
    R"(delta=\d+\.\dKB minflt=\+\d+ majflt=\+\d+ peak_rss=\+\d+\.\dMB)");
// The stage times and sizes of a failed refresh are literal zeros in the pattern, while the wall
// time and the memory figures are still measured and may take other values.
const std::regex FAILED_LINE(
    R"(t=\d+\.\d{3} refresh failed wall=\d+\.\dms encode=0\.0ms wait=0\.0ms delta=0\.0ms payload=0\.0MB )"
    R"(delta=0\.0KB minflt=\+\d+ majflt=\+\d+ peak_rss=\+\d+\.\dMB)");

// A hub, a boot snapshot and what its fake engines capture, the queued
// performance lines and the warnings.
class RefreshTest : public testing::Test {
  protected:
    void SetUp() override {
        answers = saved_fixture::answers_in(scratch.path());
        // Empties the queue of performance lines, which is not tied to a hub, so that lines left
        // by an earlier test are not counted in this one.
        perf_lines();
        // The sink captures this, so TearDown must remove it before the fixture goes. It keeps
        // warnings only, under a lock because messages may come from threads other than the
        // test's.
        kwo::log::set_sink([this](kwo::log::Level level, const char*, const std::string& message) {
            std::lock_guard g(warnings_lock);
            if (level == kwo::log::Level::Warn) warnings.push_back(message);
        });
    }
    void TearDown() override {
        kwo::log::set_sink({});
        hub->stop();
    }

    void install(kwo_engine::Status status, RestoreReport report = {}) {
        auto h = saved_fixture::start_fake(answers, std::move(status), std::move(report));
        ASSERT_TRUE(h);
        std::lock_guard g(hub->slot_lock);
        hub->slot.engine = std::move(*h);
    }
    std::optional<state::Instant> last_refresh() {
        std::lock_guard g(hub->saved.last_refresh_lock);
        return hub->saved.last_refresh;
    }
    // The refresh lines queued since the last call.
    static std::vector<std::string> perf_lines() {
        std::vector<std::string> refresh;
        for (std::string& line : kwo_plugin::perf::take_lines())
            if (line.find(" refresh ") != std::string::npos) refresh.push_back(std::move(line));
        return refresh;
    }
    // The skipped outcome: nothing asked or queued, dirty again from now.
    void expect_skipped() {
        // Cleared first, so that finding it set afterwards proves run_refresh set it. A skipped
        // refresh has to leave the state dirty, or the unsaved change would be forgotten.
        hub->saved.dirty.store(false);
        const uint64_t before = state::now_stamp();
        EXPECT_EQ(hub->run_refresh(state::Clock::now()), Refresh::Skipped);
        EXPECT_TRUE(hub->saved.dirty.load());
        EXPECT_GE(hub->saved.dirty_since.load(), before);
        EXPECT_FALSE(last_refresh());
        // The zero count and the empty text hold only while these answers have served no request
        // and nothing has been stored, so this helper belongs before a successful refresh.
        EXPECT_EQ(answers->requests.load(), 0u);
        EXPECT_TRUE(perf_lines().empty());
        EXPECT_EQ(*hub->saved.current_text(), "");
    }

    plugin_test::TempDir scratch;
    std::shared_ptr<saved_fixture::Answers> answers;
    std::shared_ptr<Hub> hub = Hub::create();
    std::mutex warnings_lock;
    std::vector<std::string> warnings;
};

TEST_F(RefreshTest, WithoutAnEngineIsSkipped) { expect_skipped(); }

TEST_F(RefreshTest, AnEngineNotYetRunningIsSkipped) {
    for (kwo_engine::Status status :
         {kwo_engine::Status{kwo_engine::Starting{}}, kwo_engine::Status{kwo_engine::Booting{40.0f}},
          kwo_engine::Status{kwo_engine::Loading{}}, kwo_engine::Status{kwo_engine::Failed{"no package"}}}) {
        install(status);
        expect_skipped();
    }
}

TEST_F(RefreshTest, OkStoresTheDeltaAndQueuesItsLine) {
    install(kwo_engine::Running{});
    hub->saved.mark_dirty();
    const state::Instant now = state::Clock::now() - 1s;  // the caller's instant, not the clock's
    ASSERT_EQ(hub->run_refresh(now), Refresh::Ok);
    EXPECT_FALSE(hub->saved.dirty.load());
    EXPECT_EQ(last_refresh(), now);
    EXPECT_EQ(answers->requests.load(), 1u);

    auto delta = state::decode_base64(*hub->saved.current_text());
    ASSERT_TRUE(delta);
    auto header = machine::delta::inspect(*delta);
    ASSERT_TRUE(header) << header.error().display();
    EXPECT_EQ(header->package, saved_fixture::TAG);
    // The header gives the length of the whole captured payload, 3 * 4096 = 12,288 bytes, not that
    // of the delta, although only the middle page differs from the boot snapshot.
    EXPECT_EQ(header->payload_len, answers->payload.size());

    const auto lines = perf_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], OK_LINE)) << lines[0];
    EXPECT_TRUE(warnings.empty());
}

TEST_F(RefreshTest, FailedKeepsTheTextAndStaysDirty) {
    // Set before install starts the worker, because answer is a plain bool that the worker's
    // thread reads.
    answers->answer = false;
    install(kwo_engine::Running{});
    hub->saved.store(Bytes{1, 2, 3});
    const state::Instant now = state::Clock::now();
    // The worker takes the request and lets it go with its reply end unused. The requester reports
    // that as a stopped engine, which is where the text of the warning below comes from.
    ASSERT_EQ(hub->run_refresh(now), Refresh::Failed);
    EXPECT_EQ(*hub->saved.current_text(), "AQID");
    EXPECT_TRUE(hub->saved.dirty.load());
    // A failed attempt is recorded as well, so the 30 s limit between refreshes also spaces out
    // the retries.
    EXPECT_EQ(last_refresh(), now);
    EXPECT_EQ(warnings,
              std::vector<std::string>{"no fresh state (the engine stopped); the last one is kept"});
    const auto lines = perf_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], FAILED_LINE)) << lines[0];
}

// After a restore the engine could not use, the project's state is kept until
// the user plays or edits: a refresh would replace it with the fresh machine.
TEST_F(RefreshTest, AFailedRestoreKeepsTheProjectStateUntilInput) {
    install(kwo_engine::Running{}, {RestoreReport::Failed, "the saved state is for a different package"});
    expect_skipped();
    hub->saved.note_input();
    EXPECT_EQ(hub->run_refresh(state::Clock::now()), Refresh::Ok);
    EXPECT_EQ(answers->requests.load(), 1u);
}

TEST_F(RefreshTest, ARestoredEngineRefreshesWithoutInput) {
    install(kwo_engine::Running{}, {RestoreReport::Restored, ""});
    EXPECT_EQ(hub->run_refresh(state::Clock::now()), Refresh::Ok);
}

// ---- restore

// A hub whose engines are fakes, with a settings folder to start them in;
// the Configs the starter was given are kept.
class RestoreTest : public testing::Test {
  protected:
    void SetUp() override {
        answers = saved_fixture::answers_in(settings.data_home.path());
        hub->set_starter([this](kwo_engine::engine::Config config) {
            configs.push_back(config);
            return kwo_engine::engine::detail::start_with(std::move(config),
                                                          saved_fixture::fake_body(answers));
        });
    }
    void TearDown() override { hub->stop(); }

    // An engine in the slot for `package` and `card`, started from `from`.
    void install(const fs::path& package, CardMode card, std::optional<Bytes> from) {
        auto h = saved_fixture::start_fake(answers);
        ASSERT_TRUE(h);
        {
            // slot_lock is released at the end of this block, before applied_lock is taken, so the
            // two are not held together.
            std::lock_guard g(hub->slot_lock);
            hub->slot.engine = std::move(*h);
            hub->slot.package = package;
            hub->slot.card = card;
            hub->slot.running_card = card;
        }
        std::lock_guard g(hub->saved.applied_lock);
        // Only a fingerprint of the starting state is kept. Offering bytes with the same
        // fingerprint restarts nothing, while other bytes bring a new start.
        if (from) hub->saved.applied = state::fingerprint(*from);
    }
    std::optional<Bytes> pending() {
        std::lock_guard g(hub->saved.pending_lock);
        return hub->saved.pending;
    }

    plugin_test::SettingsEnv settings;
    std::shared_ptr<saved_fixture::Answers> answers;
    std::shared_ptr<Hub> hub = Hub::create();
    std::vector<kwo_engine::engine::Config> configs;
    const Bytes project = {0x10, 0x20, 0x30, 0x40};
};

TEST_F(RestoreTest, WithoutAnEngineTheBytesWaitForTheNextStart) {
    // The text is replaced at once, so a project saved now gets its own state back, while the
    // bytes stay pending for an engine that does not exist yet.
    hub->offer_restore(project);
    EXPECT_EQ(*hub->saved.current_text(), "ECAwQA==");
    EXPECT_EQ(pending(), project);
    EXPECT_EQ(hub->engine_starts.load(), 0u);
    EXPECT_TRUE(configs.empty());
}

TEST_F(RestoreTest, TheStateTheEngineStartedFromRestartsNothing) {
    install("/os/a.zip", CardMode{CardMode::MD1}, project);
    hub->offer_restore(project);
    EXPECT_EQ(*hub->saved.current_text(), "ECAwQA==");
    EXPECT_EQ(pending(), project);
    EXPECT_EQ(hub->engine_starts.load(), 0u);
    EXPECT_TRUE(configs.empty());
}

TEST_F(RestoreTest, NewBytesRestartTheEngineWithThem) {
    struct Case {
        const char* name;
        std::optional<fs::path> given;
        fs::path started;
    };
    const Case cases[] = {
        {"the slot's package", std::nullopt, "/os/a.zip"},
        {"the package the fields chose", fs::path("/os/b.zip"), "/os/b.zip"},
    };
    for (const Case& c : cases) {
        configs.clear();
        // Sets applied to the fingerprint of other bytes, so that project counts as new in each
        // round.
        install("/os/a.zip", CardMode{CardMode::MD2}, Bytes{9, 9});
        const uint64_t starts = hub->engine_starts.load();
        hub->offer_restore(project, c.given);
        EXPECT_EQ(hub->engine_starts.load(), starts + 1) << c.name;
        ASSERT_EQ(configs.size(), 1u) << c.name;
        EXPECT_EQ(configs[0].package, c.started) << c.name;
        EXPECT_EQ(configs[0].card, CardMode{CardMode::MD2}) << c.name;
        EXPECT_EQ(configs[0].saved_state, project) << c.name;
        // The start takes the pending bytes with it, so a later start does not find them waiting a
        // second time.
        EXPECT_EQ(pending(), std::nullopt) << c.name;
    }
}

TEST_F(RestoreTest, AnEmptyStateLeavesThePendingBytes) {
    hub->offer_restore(project);
    // An empty state carries nothing to restore. Treating it as a new state would wipe both the
    // pending bytes and the text that the first offer set.
    hub->offer_restore({});
    EXPECT_EQ(pending(), project);
    EXPECT_EQ(*hub->saved.current_text(), "ECAwQA==");
}

TEST_F(RestoreTest, TheNoteNamesAFailedRestoreOfARunningEngine) {
    struct Case {
        kwo_engine::Status status;
        RestoreReport report;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {kwo_engine::Running{},
         {RestoreReport::Failed, "the saved state is for a different package"},
         "Saved state not used: the saved state is for a different package. Started fresh."},
        {kwo_engine::Running{}, {RestoreReport::Restored, ""}, std::nullopt},
        {kwo_engine::Running{}, {RestoreReport::None, ""}, std::nullopt},
        {kwo_engine::Loading{}, {RestoreReport::Failed, "saved state: damaged"}, std::nullopt},
    };
    EXPECT_EQ(hub->restore_note(), std::nullopt);  // no engine
    for (const Case& c : cases) {
        // start_fake sets the report before the status, so once the engine shows Running its
        // report is already in place. The Loading case carries a Failed report and still expects
        // no note, as that engine has not started yet.
        auto h = saved_fixture::start_fake(answers, c.status, c.report);
        ASSERT_TRUE(h);
        {
            std::lock_guard g(hub->slot_lock);
            hub->slot.engine = std::move(*h);
        }
        EXPECT_EQ(hub->restore_note(), c.note) << c.report.message;
    }
}

// ---- save soon

TEST(SaveSoon, ACleanOrStoppedStateStartsNoThread) {
    // save_soon must decline for two separate reasons: first the state is clean, then it is dirty
    // but the hub has stopped. mark_dirty comes before stop so that a clean state cannot account
    // for the second result.
    auto hub = Hub::create();
    Hub::save_soon(hub);
    EXPECT_EQ(hub->helpers.count(), 0u);
    hub->saved.mark_dirty();
    hub->stop();
    Hub::save_soon(hub);
    EXPECT_EQ(hub->helpers.count(), 0u);
}

}  // namespace
