// Saving and restoring the running instrument on the test OS: the round
// trip, the restore reports, the save failures, the shared boot payload.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <system_error>
#include <thread>

#include "engine/cache.h"
#include "engine/state.h"
#include "engine/synth_dt1.h"
#include "machine/delta.h"
#include "machine/tools/wav.h"
#include "os_fixture.h"

namespace {

using namespace engine_os;
using kwo_engine::Bytes;
using kwo_engine::CardMode;
using kwo_engine::RestoreReport;
using kwo_engine::Running;
using kwo_engine::StereoFrame;
using std::chrono::milliseconds;

// The plug-in's timeout, for the round trip; other saves only make bytes and
// wait longer, since loading the boot payload takes seconds under the
// sanitizers.
constexpr auto HOST_TIMEOUT = std::chrono::nanoseconds(1'500'000'000);
constexpr auto SAVE_TIMEOUT = std::chrono::seconds(60);
// Linear amplitude with full scale at 1.0: 10^(-100 / 20) = 1e-5.
constexpr double MINUS_100_DBFS = 1e-5;

// An engine started from a copy of the warmed cache, running. `before_start`
// may change the cache folder first.
struct Started {
    // Declared before the handle, so it is destroyed after it: the engine is gone before its cache
    // folder is.
    testos::TempDir dir;
    std::optional<EngineHandle> handle;

    // ASSERT_* cannot be used in a constructor, so a failed start only records a failure and
    // leaves `handle` empty. Callers test `handle` before they go on.
    explicit Started(const char* package, CardMode card = {}, std::optional<std::vector<uint8_t>> saved = {},
                     bool warm = true, const std::function<void(const fs::path&)>& before_start = {}) {
        if (warm) {
            EXPECT_TRUE(copy_warm_cache(dir.path()));
        }
        // Runs after the copy and before the start, so that what it removes or spoils in the
        // folder is what the worker finds.
        if (before_start) before_start(dir.path());
        auto config = config_for(testos::package_zip(package), dir.path(), card);
        config.saved_state = std::move(saved);
        auto h = kwo_engine::Engine::start(config);
        EXPECT_TRUE(h);
        if (!h) return;
        handle.emplace(std::move(*h));
        auto s = wait_started(*handle);
        EXPECT_TRUE(std::holds_alternative<Running>(s)) << describe(s);
    }
    // Neither operator checks the optional: both need a start that succeeded.
    EngineHandle& operator*() { return *handle; }
    EngineHandle* operator->() { return &*handle; }
    // The path depends on the card as well as on the package, so pass the card the engine was
    // started with.
    fs::path snapshot(const char* package, CardMode card = {}) const {
        return kwo_engine::cache::snapshot_path_for(dir.path(), hash_of(testos::package_zip(package)), card);
    }
};

// Blocks until the delta is made, the request fails or the timeout runs out; a failure comes back
// as its text.
std::expected<kwo_engine::StateDelta, std::string> save(EngineHandle& h,
                                                        std::chrono::nanoseconds timeout = SAVE_TIMEOUT) {
    return h.state_requester().request_timed(timeout);
}

// The saved bytes of a running engine of `package`.
std::vector<uint8_t> saved_state_of(const char* package, CardMode card = {}) {
    Started a(package, card);
    if (!a.handle) return {};
    auto saved = save(*a);
    // gtest evaluates the streamed part only when the check fails, which is the only time
    // `error()` may be called. On failure the function returns an empty vector, which callers must
    // check for.
    EXPECT_TRUE(saved) << saved.error();
    return saved ? saved->delta : std::vector<uint8_t>{};
}

TEST(State, RoundTripOnBase) {
    NEED_PACKAGE("base");
    Started a("base");
    ASSERT_TRUE(a.handle);
    auto saved = save(*a);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->delta_len, saved->delta.size());
    EXPECT_GT(saved->payload_len, saved->delta_len);
    auto header = machine::delta::inspect(saved->delta);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->package, hash_of(testos::package_zip("base")));
    EXPECT_EQ(header->snapshot_version, 7u);

    // The second engine has its own copy of the warmed cache, so it holds the same boot snapshot
    // that the delta was encoded against. A delta carries only the difference and is of no use
    // without that base.
    Started b("base", {}, saved->delta);
    ASSERT_TRUE(b.handle);
    EXPECT_EQ(b->restore_report().kind, RestoreReport::Restored) << b->restore_report().message;
    EXPECT_TRUE(std::get<Running>(b->status()).from_snapshot);
}

// The buffer primed at start-up goes round: captured into, encoded from and
// given back, so that steady saves allocate no payload buffer.
TEST(State, SavesReuseTheBufferPrimedAtStartUp) {
    NEED_PACKAGE("base");
    Started a("base");
    ASSERT_TRUE(a.handle);
    // Pointer and capacity together identify the buffer: a reallocated or replaced one would
    // differ in at least one of them. While the buffer is out with a save the result is {nullptr,
    // 0}. The lock is held until the pair has been built.
    auto spare = [&] {
        kwo_engine::Shared& shared = *a->shared();
        std::lock_guard g(shared.spare_payload_lock);
        const auto& b = shared.spare_payload;
        return b ? std::pair{b->data(), b->capacity()} : std::pair<const uint8_t*, size_t>{nullptr, 0};
    };
    const auto primed = spare();
    ASSERT_NE(primed.first, nullptr);
    // The second pass shows that the buffer given back by the first save is fit to be captured
    // into again.
    for (int i = 0; i < 2; ++i) {
        auto saved = save(*a);
        ASSERT_TRUE(saved) << saved.error();
        // n + n / 64 + 1 MiB for the payload at start-up, of about this size.
        EXPECT_GE(primed.second, saved->payload_len + saved->payload_len / 64);
        // There is no waiting here: the buffer has to be back by the time the save returns.
        EXPECT_EQ(spare(), primed);
    }
}

// ---- the round trip on NQ: notes, a patch edit, a note held while saving

constexpr uint8_t HELD_NOTE = 60;
constexpr uint8_t A4 = 69;
constexpr int8_t COARSE = 12;  // A4 then sounds at 880 Hz
// Twelve characters written from offset 0, so they end before offset 13, which `coarse_dt1`
// writes.
const std::string EDITED_NAME = "SAVED STATE!";

Bytes name_dt1(const std::string& name) {
    const std::vector<uint8_t> chars(name.begin(), name.end());
    return kwo_engine::sysex_dt1(kwo_engine::synth_address(0x00, 0), chars);
}
Bytes coarse_dt1(int8_t semitones) {
    // The bias of 64 keeps a signed value within the seven bits of a SysEx data byte: 12 semitones
    // go out as 76.
    return kwo_engine::dt1_biased(kwo_engine::synth_address(0x00, 13), semitones, 64);
}

// The largest absolute sample of either channel in [from, to), cut off at the end of `frames`. An
// empty range gives 0, which would pass for silence, so pull the frames and assert that before
// checking for a low peak.
double peak(const std::vector<StereoFrame>& frames, uint64_t from, uint64_t to) {
    double p = 0;
    for (uint64_t i = from; i < std::min<uint64_t>(to, frames.size()); ++i)
        p = std::max({p, std::fabs(double(frames[i].left)), std::fabs(double(frames[i].right))});
    return p;
}

// A stamp the worker has not produced yet.
uint64_t soon(Host& host) { return host.port().popped() + host.available() + 200; }

// False as long as no state is published, so it can be polled while an edit is still on its way to
// the worker.
bool published(const EngineHandle& h, const std::string& name, int8_t coarse) {
    auto s = h.synth_state(0);
    return s && s->first.name == name && s->first.coarse == coarse;
}

// The fundamental measure.py finds in frames [from, from + count); none
// without python.
std::optional<double> fundamental(const std::vector<StereoFrame>& frames, size_t from, size_t count) {
    // A missing python only leaves the pitch unchecked, whereas the failures below are recorded as
    // test failures. Both return nullopt, so callers simply skip the comparison.
    if (testos::python().empty()) return std::nullopt;
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (size_t i = from; i < std::min(frames.size(), from + count); ++i)
        pairs.emplace_back(int32_t(std::lround(double(frames[i].left) * 0x1p31)),
                           int32_t(std::lround(double(frames[i].right) * 0x1p31)));
    testos::TempDir dir;
    const fs::path wav = dir / "tone.wav";
    if (auto ok = machine::wav::write_float_wav(wav.string(), pairs.data(), pairs.size()); !ok) {
        ADD_FAILURE() << ok.error().display();
        return std::nullopt;
    }
    auto out = testos::run_measure({"fundamental", wav.string()});
    if (!out) {
        ADD_FAILURE() << out.error().display();
        return std::nullopt;
    }
    return testos::json_number(*out, "frequency");
}

// The delta read by the independent Python reader: its header, tag and base
// checksum, and the payload its records rebuild.
void expect_reader_agrees(const fs::path& snapshot, std::span<const uint8_t> delta, const std::string& tag) {
    auto base = kwo_engine::state::base_with_crc(snapshot);
    ASSERT_TRUE(base) << base.error().display();
    // The C++ side rebuilds the payload first, and the reader then gets that result along with the
    // delta, so two separate implementations have to agree. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    auto rebuilt = machine::delta::apply(*base->first, delta, tag);
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    testos::TempDir dir;
    pkg_gen::write_file(dir / "base", *base->first);
    pkg_gen::write_file(dir / "delta", delta);
    pkg_gen::write_file(dir / "new", *rebuilt);
    const fs::path reader = KWO_SNAPSHOT_READER;
    const std::string command =
        "python3 " + pkg_gen::quote(reader.string()) + " " + pkg_gen::quote(snapshot.string()) + " " +
        pkg_gen::quote((dir / "base").string()) + " " + pkg_gen::quote((dir / "base").string()) + " " +
        pkg_gen::quote((dir / "delta").string()) + " " + pkg_gen::quote((dir / "new").string()) + " " + tag;
    // Zero means that the shell ran the reader and the reader accepted everything; any other
    // status, a missing python3 included, fails the check.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// A restored engine: the edit is there, the held note is not, A4 sounds an
// octave up.
void expect_restored_edit(EngineHandle& h) {
    // The whole report is compared, so a restore that succeeds but carries a message fails too.
    EXPECT_EQ(h.restore_report(), (RestoreReport{RestoreReport::Restored, {}}));
    EXPECT_TRUE(std::get<Running>(h.status()).from_snapshot);
    EXPECT_TRUE(published(h, EDITED_NAME, COARSE));

    Host host(h);
    ASSERT_TRUE(host.pull_to(44'100));
    // The first All Notes Off (channel 1) is through the serial line within
    // about 1 ms: from then on the held note is silent.
    EXPECT_LT(peak(host.frames, 100, 44'100), MINUS_100_DBFS);

    // Stamps serve directly as indexes into `host.frames`, so the ranges below are counted from
    // the note-on.
    const uint64_t on = soon(host);
    ASSERT_TRUE(host.port().send_midi(on, Bytes{0x90, A4, 100}));
    ASSERT_TRUE(host.pull_to(on + 44'100));
    EXPECT_GT(peak(host.frames, on + 100, on + 44'100), 0.2);
    // The measurement starts 0.1 s after the note-on, past the attack, and covers 0.5 s, which
    // ends at on + 26,460, inside the 44,100 frames pulled. The tolerance of 0.1 cent is about
    // 0.05 Hz at 880 Hz; without the edit A4 would be 1200 cents too low.
    if (auto f = fundamental(host.frames, on + 4410, 22'050)) {
        EXPECT_LE(std::fabs(1200 * std::log2(*f / 880.0)), 0.1) << *f << " Hz";
    }
}

TEST(State, RoundTripOnNqKeepsTheEditAndSilencesTheHeldNote) {
    NEED_PACKAGE("nq");
    const std::string hash = hash_of(testos::package_zip("nq"));
    // Outlives the block below, so that the first engine is gone before another one restores its
    // state.
    kwo_engine::StateDelta saved;
    {
        Started a("nq");
        ASSERT_TRUE(a.handle);
        a->set_framebuffer_enabled(true);
        Host host(*a);
        ASSERT_TRUE(host.wait_full());
        // Three finished notes give the saved state some playing history. Each is released after
        // 0.1 s and followed by another 0.1 s before the next one starts.
        for (uint8_t n : {64, 67, 72}) {
            const uint64_t t = soon(host);
            ASSERT_TRUE(host.port().send_midi(t, Bytes{0x90, n, 100}));
            ASSERT_TRUE(host.port().send_midi(t + 4410, Bytes{0x80, n, 64}));
            ASSERT_TRUE(host.pull_to(t + 8820));
        }
        ASSERT_TRUE(a->send_midi_raw(name_dt1(EDITED_NAME)));
        ASSERT_TRUE(a->send_midi_raw(coarse_dt1(COARSE)));
        // The edits carry no stamp, so the test polls for them. It has to keep pulling audio
        // meanwhile, because the worker rests once the ring is full.
        ASSERT_TRUE(host.play_until([&] { return published(*a, EDITED_NAME, COARSE); }));

        const uint64_t held = soon(host);
        ASSERT_TRUE(host.port().send_midi(held, Bytes{0x90, HELD_NOTE, 100}));
        ASSERT_TRUE(host.pull_to(held + 4410));
        // Measured 50 to 100 ms after the note-on, just before the save. Unless the note is heard
        // here, the silence checked after the restore would prove nothing.
        ASSERT_GT(peak(host.frames, held + 2205, held + 4410), 0.2);

        // BASE loaded, as for every save after the host's first.
        ASSERT_TRUE(kwo_engine::state::base_with_crc(a.snapshot("nq")));
        // The one save held to the plug-in's 1.5 s, which is why BASE is loaded beforehand.
        auto got = save(*a, HOST_TIMEOUT);
        ASSERT_TRUE(got) << got.error();
        saved = std::move(*got);
        EXPECT_EQ(saved.delta_len, saved.delta.size());
        EXPECT_GT(saved.payload_len, saved.delta_len);
        EXPECT_GT(saved.encode_time.count(), 0);
        EXPECT_GT(saved.wait_time.count(), 0);
        EXPECT_GT(saved.delta_time.count(), 0);
        auto header = machine::delta::inspect(saved.delta);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->package, hash);
        EXPECT_EQ(header->snapshot_version, 7u);
        EXPECT_EQ(header->payload_len, saved.payload_len);
        expect_reader_agrees(a.snapshot("nq"), saved.delta, hash);

        // Without the All Notes Off the held note would go on sounding.
        auto base = kwo_engine::state::base_with_crc(a.snapshot("nq"));
        ASSERT_TRUE(base);
        // Applies the delta straight to a machine, without the engine's restore path. The note
        // still sounds, so it is part of the saved payload and the silence in a restored engine
        // comes from the restore.
        auto m = machine::Machine::from_delta(*base->first, saved.delta, hash);
        ASSERT_TRUE(m) << m.error().display();
        testos::TestOs t(std::move(*m));
        t.run_for(testos::CYCLES_PER_SECOND / 10);
        double p = 0;
        for (size_t i = 100; i < t.audio.size(); ++i)
            p = std::max(p, std::fabs(double(t.audio[i].first) * 0x1p-31));
        EXPECT_GT(p, 0.2);
    }

    struct Case {
        const char* what;
        bool snapshot_missing;  // the worker boots and writes it before restoring
    };
    // With the snapshot missing, the delta fits only if the fresh boot reproduces the payload it
    // was encoded against, so this case also checks that booting is repeatable. `from_snapshot` is
    // expected to be true in both cases.
    for (const Case c : {Case{"the snapshot cached", false}, Case{"the snapshot missing", true}}) {
        SCOPED_TRACE(c.what);
        fs::path snapshot;
        // The callback runs inside the constructor and is the first place where the new folder's
        // path is known, so it also hands the snapshot path out through the captured variable.
        Started b("nq", {}, saved.delta, true, [&](const fs::path& dir) {
            snapshot = kwo_engine::cache::snapshot_path_for(dir, hash, {});
            if (c.snapshot_missing) fs::remove(snapshot);
        });
        ASSERT_TRUE(b.handle);
        EXPECT_TRUE(fs::is_regular_file(snapshot));
        expect_restored_edit(*b);
    }
}

// ---- restore reports: a bad saved state is reported, and the engine starts as without it

TEST(State, RestoreReportsABadSavedStateAndStartsNormally) {
    NEED_PACKAGE("nq");
    NEED_PACKAGE("base");
    const std::vector<uint8_t> base_state = saved_state_of("base");
    ASSERT_FALSE(base_state.empty());
    // Same package as the engine that will get it, but another card and so another boot snapshot:
    // it passes the package check and is refused for its base. The "base" state given to an nq
    // engine differs in both, and the report names the package, so that check comes first.
    const std::vector<uint8_t> md1_state = saved_state_of("nq", CardMode{CardMode::MD1});
    ASSERT_FALSE(md1_state.empty());
    const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 's', 't', 'a', 't', 'e'};
    // The expected text is taken from `inspect` itself, so the test does not repeat its wording.
    auto garbage_error = machine::delta::inspect(garbage);
    ASSERT_FALSE(garbage_error);
    std::vector<uint8_t> version6 = base_state;
    // Byte 12 lies in the header's snapshot version and turns 7 into 6; the other bytes stay
    // valid, so the version is the only reason to refuse it.
    version6[12] = 6;

    std::string truncated_error;
    // Halves the copied snapshot and records the error that reading it gives, for use in the
    // expected report.
    auto truncate_snapshot = [&](const fs::path& dir) {
        const fs::path snap =
            kwo_engine::cache::snapshot_path_for(dir, hash_of(testos::package_zip("base")), {});
        auto bytes = read_bytes(snap);
        bytes.resize(bytes.size() / 2);
        pkg_gen::write_file(snap, bytes);
        auto read = machine::delta::snapshot_payload(snap.string());
        truncated_error = read ? std::string("(the truncated snapshot reads)") : read.error().display();
    };

    struct Case {
        const char* what;
        const char* package;
        // A reference, so the vectors above must outlive the table; each `Started` gets its own
        // copy.
        const std::vector<uint8_t>& saved;
        // A function and not a string, because `truncated_error` is filled in only when
        // `before_start` runs. It must be called after the engine has started.
        std::function<std::string()> text;
        std::function<void(const fs::path&)> before_start;
        bool from_snapshot;  // false: the spoilt snapshot is booted afresh
    };
    // clang-format off
    const Case cases[] = {
        {"garbage", "base", garbage, [&] { return "saved state: " + garbage_error.error().display(); }, {}, true},
        {"another package's state", "nq", base_state,
         [] { return std::string("the saved state is for a different package"); }, {}, true},
        {"snapshot version 6", "base", version6,
         [] { return std::string("the saved state is for emulator snapshot version 6, this build uses 7"); }, {},
         true},
        {"a state of MD-1 mode without the card", "nq", md1_state,
         [] { return std::string("the saved state was made against a different boot snapshot"); }, {}, true},
        {"a snapshot that cannot be read", "base", base_state,
         [&] { return "reading the cached boot snapshot: " + truncated_error; }, truncate_snapshot, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Started e(c.package, {}, c.saved, true, c.before_start);
        ASSERT_TRUE(e.handle);
        EXPECT_EQ(e->restore_report(), (RestoreReport{RestoreReport::Failed, c.text()}));
        EXPECT_EQ(std::get<Running>(e->status()).from_snapshot, c.from_snapshot);
        EXPECT_TRUE(save(*e)) << "the engine runs as if started without the saved state";
    }
}

// ---- save failures

TEST(State, ASaveWhileTheWorkerBootsTimesOutAndALaterSaveWorks) {
    NEED_PACKAGE("base");
    // An empty folder, not the warmed copy: with a cached snapshot the worker would not have to
    // boot.
    testos::TempDir dir;
    auto config = config_for(testos::package_zip("base"), dir.path());
    config.boot_cycles = 6'000'000'000;  // seconds of wall time
    auto h = kwo_engine::Engine::start(config);
    ASSERT_TRUE(h);
    // Waits until the boot is under way, so that the request below is sure to meet a worker that
    // cannot answer it.
    auto s = wait_for(
        *h, [](const kwo_engine::Status& s) { return std::holds_alternative<kwo_engine::Booting>(s); });
    ASSERT_TRUE(std::holds_alternative<kwo_engine::Booting>(s)) << describe(s);

    auto early = h->state_requester().request_timed(milliseconds(200));
    // Checked before the result: had the boot ended within the 200 ms, the request could have been
    // answered and the case would not have been tested.
    ASSERT_TRUE(std::holds_alternative<kwo_engine::Booting>(h->status()))
        << "the boot ended within the timeout";
    EXPECT_EQ(early, std::unexpected(std::string("the engine did not pause in time")));

    // The first pass of the play loop captures for the abandoned request.
    s = wait_started(*h);
    ASSERT_TRUE(std::holds_alternative<Running>(s)) << describe(s);
    auto later = save(*h);
    EXPECT_TRUE(later) << later.error();
    // A further save shows that the abandoned request left nothing behind that only the first save
    // after it would clear up.
    EXPECT_TRUE(save(*h));
}

TEST(State, SaveFailures) {
    NEED_PACKAGE("base");
    struct Case {
        const char* what;
        // Sets up its own scenario and returns the result of the last save. The lambdas return a
        // value, so they use EXPECT_*, as ASSERT_* needs a void function.
        std::function<std::expected<kwo_engine::StateDelta, std::string>()> save;
        std::string text;
    };
    const Case cases[] = {
        {"after the handle's drop",
         [] {
             Started a("base");
             auto requester = a->state_requester();
             // The requester outlives the handle and must answer with an error instead of waiting
             // for a worker that is gone.
             a.handle.reset();
             return requester.request_timed(SAVE_TIMEOUT);
         },
         "the engine has stopped"},
        {"a worker that drops the request unanswered",
         [] {
             testos::TempDir dir;
             // Replaces the worker with a function that takes one request and returns without a
             // reply. The request was accepted here, hence "the engine stopped" and not the "has
             // stopped" of a request made after the drop.
             auto h = kwo_engine::engine::detail::start_with(
                 config_for(testos::package_zip("base"), dir.path()),
                 [](kwo_engine::engine::WorkerStart start) { (void)start.requests.recv(); });
             if (!h) return std::expected<kwo_engine::StateDelta, std::string>(std::unexpected("no start"));
             return save(*h);
         },
         "the engine stopped"},
        {"the snapshot file removed while BASE holds it",
         [] {
             Started a("base");
             auto first = save(*a);
             EXPECT_TRUE(first) << first.error();
             const auto held = kwo_engine::state::cached_base();
             EXPECT_TRUE(held && held->path == a.snapshot("base"));
             fs::remove(a.snapshot("base"));
             // Fails although the payload is still in memory: a save looks at the snapshot file
             // each time before it relies on BASE.
             auto second = save(*a);
             const auto after = kwo_engine::state::cached_base();
             // Compares the pointers, not the bytes: BASE must hold the same payload object,
             // neither dropped nor loaded again.
             EXPECT_TRUE(held && after && after->payload == held->payload) << "BASE is left as it was";
             return second;
         },
         "reading the cached boot snapshot: " +
             std::make_error_code(std::errc::no_such_file_or_directory).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = c.save();
        EXPECT_EQ(got, std::unexpected(c.text));
    }
}

// ---- a switch tapped just before a save

constexpr uint8_t SWITCH = 5;

// A switch's lamp on the published frame (screen.c: 8 x 8 at x = 8 + 12 i, y = 184).
uint32_t lamp(const std::vector<uint32_t>& frame, unsigned i) { return frame[187 * 320 + 8 + 12 * i + 3]; }

// Counts the panel messages the OS has received, as recorded in a saved state. Failures give 0; if
// both calls in the test fail, 0 is compared with 0 + 2 and the test still fails.
uint32_t panel_messages(const std::vector<uint8_t>& saved, const fs::path& snapshot,
                        const std::string& hash) {
    auto base = kwo_engine::state::base_with_crc(snapshot);
    if (!base) return 0;
    auto m = machine::Machine::from_delta(*base->first, saved, hash);
    if (!m) return 0;
    testos::TestOs t(std::move(*m), testos::Setup{.engine_setup = false});
    auto s = t.status();
    return s ? s->panel_messages : 0;
}

// The panel's release of a tapped switch is not part of the payload: the
// capture waits for it, also while the engine rests at a full ring.
TEST(State, ASaveRightAfterATapWaitsForTheSwitchRelease) {
    NEED_PACKAGE("nq");
    const std::string hash = hash_of(testos::package_zip("nq"));
    std::vector<uint8_t> before, after;
    {
        Started a("nq");
        ASSERT_TRUE(a.handle);
        Host host(*a);
        // From here on nobody pulls audio, so the ring stays full and the worker rests. The save
        // after the tap has to run the machine on by itself until the release has gone through.
        ASSERT_TRUE(host.wait_full());
        auto untouched = save(*a);
        ASSERT_TRUE(untouched) << untouched.error();
        before = untouched->delta;
        ASSERT_TRUE(a->send_panel_input(kwo_engine::panel::TapSwitch{SWITCH}));
        auto tapped = save(*a);
        ASSERT_TRUE(tapped) << tapped.error();
        after = tapped->delta;
        // The OS heard the press and the release before the capture.
        EXPECT_EQ(panel_messages(after, a.snapshot("nq"), hash),
                  panel_messages(before, a.snapshot("nq"), hash) + 2);
    }
    Started b("nq", {}, after);
    ASSERT_TRUE(b.handle);
    ASSERT_EQ(b->restore_report().kind, RestoreReport::Restored);
    b->set_framebuffer_enabled(true);
    auto frame = b->framebuffer();
    ASSERT_TRUE(frame);
    // Switch 5 is sampled at x = 8 + 60 + 3 = 71, y = 187. Its neighbour at x = 83 was never
    // tapped and serves as the reference for a released switch.
    EXPECT_EQ(lamp(*frame, SWITCH), lamp(*frame, SWITCH + 1)) << "the lamp shows the switch released";
    // On a blank frame the two lamps would be equal as well, so the pixel must also be lit.
    EXPECT_NE(lamp(*frame, SWITCH), 0u);
}

}  // namespace
