// The compiler's warm-up on a booted test OS, through a scripted door: the
// learning run on a copy of the machine, the keys files it reads and writes,
// the order of the compile phase, stop requests and the report line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "engine/warm.h"
#include "os_fixture.h"

namespace {

using namespace engine_os;
using kwo_engine::compiler::Counters;
using kwo_engine::compiler::Entry;
namespace warm = kwo_engine::warm;

// Four distinct entry points, each an address and a key byte. C alone has key 0x31, so a list that
// mixes them shows whether the key survives a trip through a keys file as well as the address.
constexpr Entry A{0x8C001000, 0x30}, B{0x8C001040, 0x30}, C{0x8C002000, 0x31}, D{0x8C003000, 0x30};
// The first part of the names of the keys files in the cache, as in 5e1f-v7-jit-hot64.keys. The
// tests build the names by hand and so pin the naming scheme too.
const std::string HASH = "5e1f";

// The test OS's counts of MIDI bytes and note-ons received.
std::pair<uint32_t, uint32_t> midi_counts(const machine::Machine& m) {
    // Two four-byte counters in the test OS's status area: the bytes received, then the note-ons.
    // A counter that can't be read counts as 0.
    return {m.board.ram_value(testos::STATUS_ADDRESS + 4, 4).value_or(0),
            m.board.ram_value(testos::STATUS_ADDRESS + 8, 4).value_or(0)};
}

// A compiler for the machines it enabled or was told about. A visit installs
// an entry not installed yet; the machines it enabled (the learning run's
// copies) report `fork_keys` as their compiled entries.
class ScriptedDoor final : public kwo_engine::compiler::Door {
  public:
    // The threshold is the one in force at the moment of the visit. A test can therefore tell that
    // the visits ran under 1 although another value was set before and after them.
    struct Visit {
        const machine::Machine* machine;
        Entry entry;
        uint32_t threshold;
    };
    // A copy's cycles and MIDI counts when it was enabled and when asked for its keys.
    struct Copy {
        // Used as an identity: it is compared by address, and the door owns none of the machines
        // it records.
        const machine::Machine* machine = nullptr;
        // The end stays 0 until block_keys is asked about this copy, which is how a test sees that
        // a learning run was abandoned.
        uint64_t start = 0, end = 0;
        std::pair<uint32_t, uint32_t> midi_start, midi_end;
    };

    // Set by the test.
    std::vector<Entry> fork_keys;
    // Makes enable fail after the call is counted but before a copy or a state is recorded.
    bool fail_enable = false;
    // Runs as the last step of a successful enable, so the copy is already in the list but has not
    // yet run any further.
    std::function<void()> on_enable;
    std::function<void(size_t visits)> on_visit;

    // Seen.
    int enable_calls = 0;
    // Filled in by block_keys too, which the door's interface makes const.
    mutable std::vector<Copy> copies;
    // Holds the values as the caller passed them, before the door raises 0 to 1, in call order
    // over all machines.
    std::vector<std::pair<const machine::Machine*, uint32_t>> thresholds;
    std::vector<Visit> visits;

    // Makes a machine present without going through enable, so enable_calls counts learning runs
    // alone. The start counters stand for work done before the warm-up.
    void know(const machine::Machine& m, Counters start = {}) { states_[&m].counters = start; }
    // Keeps visit order and repeats: an entry visited twice is listed twice, although it is
    // installed once.
    std::vector<Entry> visited(const machine::Machine& m) const {
        std::vector<Entry> out;
        for (const Visit& v : visits)
            if (v.machine == &m) out.push_back(v.entry);
        return out;
    }
    std::vector<uint32_t> thresholds_of(const machine::Machine& m) const {
        std::vector<uint32_t> out;
        for (const auto& [at, n] : thresholds)
            if (at == &m) out.push_back(n);
        return out;
    }

    bool present(const machine::Machine& m) const override { return states_.contains(&m); }
    kwo::Status enable(machine::Machine& m) override {
        ++enable_calls;
        if (fail_enable) return kwo::fail("no compiler for the copy");
        // A newly enabled machine starts with zero counters, threshold 1 and nothing installed,
        // even if it was known before.
        states_[&m] = {};
        copies.push_back({&m, m.cycles, 0, midi_counts(m), {}});
        if (on_enable) on_enable();
        return {};
    }
    kwo::Status set_async(machine::Machine&, bool) override { return {}; }
    // The flag goes to the machine itself, while set_async and set_compile_threads are accepted
    // without effect.
    void set_block_timing(machine::Machine& m, bool on) override { m.block_timing = on; }
    void set_compile_threads(machine::Machine&, unsigned) override {}
    // Installing happens within visit_entry, so there is never a queue to wait for.
    uint64_t pending(const machine::Machine&) const override { return 0; }
    std::optional<Counters> counters(const machine::Machine& m) const override {
        auto it = states_.find(&m);
        if (it == states_.end()) return std::nullopt;
        return it->second.counters;
    }
    // The log takes the value as given and the state takes at least 1. An expectation of 1 in the
    // log therefore proves that the caller passed 1, not that the door corrected it.
    void set_hot_after(machine::Machine& m, uint32_t n) override {
        thresholds.push_back({&m, n});
        // The subscript creates a state for an unknown machine, which makes it present from then
        // on.
        states_[&m].threshold = std::max(n, uint32_t{1});
    }
    void visit_entry(machine::Machine& m, Entry e) override {
        // Throws for a machine that was neither enabled, told about nor given a threshold, so a
        // visit to the wrong machine can't pass unnoticed.
        State& s = states_.at(&m);
        visits.push_back({&m, e, s.threshold});
        // A repeat visit is logged but leaves the counters alone. Visiting A, B, A, C, D logs five
        // visits and raises the installed count by four.
        if (std::find(s.installed.begin(), s.installed.end(), e) == s.installed.end()) {
            s.installed.push_back(e);
            ++s.counters.installed;
        }
        // Called after the install with the number of visits so far, so a stop request made here
        // at visit 2 leaves exactly two entries installed.
        if (on_visit) on_visit(visits.size());
    }
    // For a copy, the scripted keys are returned and its cycles and MIDI counts are stamped,
    // because asking for the keys marks the end of the learning run. Other machines report what
    // was installed, in order of first visit.
    std::vector<Entry> block_keys(const machine::Machine& m) const override {
        for (Copy& c : copies) {
            if (c.machine != &m) continue;
            c.end = m.cycles;
            c.midi_end = midi_counts(m);
            return fork_keys;
        }
        return states_.at(&m).installed;
    }

  private:
    // What the door remembers for one machine. The installed list holds no duplicates, since
    // visit_entry searches it before adding.
    struct State {
        Counters counters;
        uint32_t threshold = 1;
        std::vector<Entry> installed;
    };
    std::map<const machine::Machine*, State> states_;
};

// Gives each test its own booted machine, cache directory and stop flag, so no keys file or stop
// request carries over from one test to the next.
class WarmUp : public ::testing::Test {
  protected:
    void SetUp() override {
        NEED_PACKAGE("nq");
        auto booted = testos::boot("nq");
        ASSERT_TRUE(booted) << booted.error().display();
        os = std::move(*booted);
        ASSERT_TRUE(os->run_until_ready());
        ::unsetenv("KWO_WARM_LOG");
    }
    // Clears the variable again even if a test ended early, since the environment is shared by the
    // whole process.
    void TearDown() override { ::unsetenv("KWO_WARM_LOG"); }

    machine::Machine& machine() { return os->machine(); }
    void write(const char* name, const std::vector<Entry>& entries) {
        // A failed ASSERT here returns from this helper only. The test is marked failed but its
        // body carries on.
        ASSERT_TRUE(warm::write_keys(cache / name, entries));
    }
    // The warm-up with KWO_WARM_LOG set to an empty value; what it printed.
    std::string warm_up_logged(kwo_engine::compiler::Door& door, uint32_t hot_after, bool on = true) {
        ::setenv("KWO_WARM_LOG", "", 1);
        // Capturing must start before the warm-up and end before the next capture, as gtest allows
        // one capture of stderr at a time.
        testing::internal::CaptureStderr();
        warm::warm_up(machine(), door, hot_after, on, cache.path(), HASH, stop);
        std::string printed = testing::internal::GetCapturedStderr();
        ::unsetenv("KWO_WARM_LOG");
        return printed;
    }
    // A snapshot of the machine's payload. Taken before and after a warm-up, two equal snapshots
    // show that the machine itself was not changed.
    std::vector<uint8_t> payload() {
        std::vector<uint8_t> bytes;
        machine().payload_into(bytes);
        return bytes;
    }

    std::unique_ptr<testos::TestOs> os;
    testos::TempDir cache;
    // Handed to each warm-up and set from the door's hooks. It stays set until a test clears it.
    std::atomic<bool> stop{false};
};

// The three counts are captured, while the two times are checked for their form only: two decimals
// for the search, three for the handover.
const std::regex REPORT(
    "warm-up: ([0-9]+) entry points \\(([0-9]+) learned, ([0-9]+) queued or compiled\\) found in "
    "[0-9]+\\.[0-9]{2} s, handed over in [0-9]+\\.[0-9]{3} s\n");

// "N entry points (L learned, Q queued or compiled)" of the one report line, or what was printed.
std::string report_counts(const std::string& printed) {
    std::smatch m;
    // The whole text has to match, so a second line or any stray output turns the result into the
    // failure text, which then shows up in the comparison.
    if (!std::regex_match(printed, m, REPORT)) return "not a report: " + printed;
    return m[1].str() + " entry points (" + m[2].str() + " learned, " + m[3].str() + " queued or compiled)";
}

TEST_F(WarmUp, NothingWithoutACompilerOrWithTheWarmUpOff) {
    // The engine's own door, on a machine whose compiler was never enabled.
    ASSERT_FALSE(kwo_engine::compiler::machine_compiler().present(machine()));
    EXPECT_EQ(warm_up_logged(kwo_engine::compiler::machine_compiler(), 1), "");
    EXPECT_TRUE(files_in(cache.path()).empty());

    ScriptedDoor door;
    door.know(machine());
    // A threshold of 0 with the warm-up off: no report, no file and no visit, yet the threshold is
    // still handed to the door, raised to 1.
    EXPECT_EQ(warm_up_logged(door, 0, false), "");
    EXPECT_TRUE(files_in(cache.path()).empty());
    EXPECT_EQ(door.enable_calls, 0);
    EXPECT_TRUE(door.visits.empty());
    EXPECT_EQ(door.thresholds_of(machine()), std::vector<uint32_t>{1}) << "only the threshold is set";
}

TEST_F(WarmUp, LearnsOnACopyOnceThenReadsTheHotFile) {
    ScriptedDoor door;
    door.know(machine());
    // Deliberately not in address order, so the later comparisons show that the file and the
    // visits keep the order the copy reported.
    door.fork_keys = {C, A, B};
    const auto before = payload();
    warm::warm_up(machine(), door, 1, true, cache.path(), HASH, stop);

    ASSERT_EQ(door.copies.size(), 1u);
    const ScriptedDoor::Copy& copy = door.copies[0];
    EXPECT_NE(copy.machine, &machine());
    // Equal only if the copy was enabled at the very point where the engine's machine stands and
    // that machine has not advanced since.
    EXPECT_EQ(copy.start, machine().cycles);
    EXPECT_EQ(copy.end - copy.start, 1'800'000'000u);
    EXPECT_EQ(copy.midi_end.first - copy.midi_start.first, 16u * 26) << "every byte of the script arrived";
    EXPECT_EQ(copy.midi_end.second - copy.midi_start.second, 16u * 4);
    // The copy learns with threshold 64 although the warm-up was given 1. The same 64 appears in
    // the file's name.
    EXPECT_EQ(door.thresholds_of(*copy.machine), std::vector<uint32_t>{64});
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both payloads byte by byte.
    EXPECT_TRUE(payload() == before) << "the engine's machine is left as it was";

    EXPECT_EQ(files_in(cache.path()), std::vector<std::string>{HASH + "-v7-jit-hot64.keys"});
    EXPECT_EQ(warm::read_keys(cache / (HASH + "-v7-jit-hot64.keys")).value(), door.fork_keys);
    EXPECT_EQ(door.visited(machine()), door.fork_keys);
    // Three settings: the configured threshold, 1 for the visits, then the configured one again.
    // With 1 configured they look alike; the test with 100 tells them apart.
    EXPECT_EQ(door.thresholds_of(machine()), (std::vector<uint32_t>{1, 1, 1}));

    // A fresh door over the same cache, so the second start can know the entries from the file
    // alone.
    ScriptedDoor again;
    again.know(machine());
    warm::warm_up(machine(), again, 1, true, cache.path(), HASH, stop);
    EXPECT_EQ(again.enable_calls, 0) << "no second learning run";
    EXPECT_EQ(again.visited(machine()), door.fork_keys);
}

TEST_F(WarmUp, VisitsTheHotEntriesThenTheLearnedOnesNotListed) {
    // A threshold above 64 names its own hot file; the one for 64 is not used.
    write((HASH + "-v7-jit-hot100.keys").c_str(), {A, B, A});
    // If this file were read, D would come first among the visits. It comes last, taken from the
    // learned file.
    write((HASH + "-v7-jit-hot64.keys").c_str(), {D});
    // A and B are already in the hot file and the second C is a repeat, which leaves C and D as
    // the two learned entries.
    write((HASH + "-v7-jit-learned.keys").c_str(), {B, C, D, C, A});
    ScriptedDoor door;
    // Counters that don't start at zero show that the report gives the difference made by the
    // warm-up, not the totals.
    door.know(machine(), Counters{.submitted = 3, .installed = 7});
    const std::string printed = warm_up_logged(door, 100);

    EXPECT_EQ(door.enable_calls, 0);
    // The repeated A of the hot file is visited again, while repeats in the learned file are
    // dropped.
    EXPECT_EQ(door.visited(machine()), (std::vector<Entry>{A, B, A, C, D}));
    for (const auto& v : door.visits) EXPECT_EQ(v.threshold, 1u) << "every entry is hot at its first visit";
    EXPECT_EQ(door.thresholds_of(machine()), (std::vector<uint32_t>{100, 1, 100}));
    // Three hot entries and two learned ones make 5. The second visit to A installs nothing, so 4
    // were queued or compiled.
    EXPECT_EQ(report_counts(printed), "5 entry points (2 learned, 4 queued or compiled)");
}

TEST_F(WarmUp, ABadHotFileCountsAsAbsentAndAFailedCopyLeavesTheLearnedFile) {
    // Twelve bytes are the length of a keys file without a single entry, as a file takes 12 bytes
    // plus 5 for each entry.
    const auto bad = std::vector<uint8_t>{'K', 'W', 'O', 'J', 'I', 'T', '0', '3', 2, 0, 0, 0};
    pkg_gen::write_file(cache / (HASH + "-v7-jit-hot64.keys"), bad);
    write((HASH + "-v7-jit-learned.keys").c_str(), {B, A});
    ScriptedDoor door;
    door.know(machine());
    door.fail_enable = true;
    const std::string printed = warm_up_logged(door, 1);

    EXPECT_EQ(door.enable_calls, 1) << "a learning run was tried";
    EXPECT_EQ(read_bytes(cache / (HASH + "-v7-jit-hot64.keys")), bad) << "nothing learned, nothing written";
    EXPECT_EQ(door.visited(machine()), (std::vector<Entry>{B, A}));
    // Both entries come from the learned file, as neither the hot file nor the copy supplied any.
    EXPECT_EQ(report_counts(printed), "2 entry points (2 learned, 2 queued or compiled)");
}

TEST_F(WarmUp, AStopRequestEndsTheLearningRunOrTheCompilePhase) {
    // A learned file is there from the start, so the absence of visits in the first part is due to
    // the stop and not to a lack of entries.
    write((HASH + "-v7-jit-learned.keys").c_str(), {A, B});
    {
        SCOPED_TRACE("during the learning run");
        ScriptedDoor door;
        door.know(machine());
        door.fork_keys = {C};
        door.on_enable = [&] { stop = true; };
        EXPECT_EQ(warm_up_logged(door, 1), "") << "the warm-up ends without a report";
        // A learning run cut short writes no hot file, so the next start tries again instead of
        // reading a partial list.
        EXPECT_EQ(files_in(cache.path()), std::vector<std::string>{HASH + "-v7-jit-learned.keys"});
        EXPECT_TRUE(door.visits.empty());
        ASSERT_EQ(door.copies.size(), 1u);
        EXPECT_EQ(door.copies[0].end, 0u) << "the copy's keys were never taken";
    }
    {
        SCOPED_TRACE("during the compile phase");
        // The fixture's flag is still set from the first part and would end this warm-up at once.
        stop = false;
        // With a hot file present there is no learning run, so the stop request can only fall into
        // the compile phase.
        write((HASH + "-v7-jit-hot64.keys").c_str(), {C, D, A});
        ScriptedDoor door;
        door.know(machine());
        // A third visit would set the flag back to false, so the two visits found below show that
        // it is checked between one visit and the next.
        door.on_visit = [&](size_t visits) { stop = visits == 2; };
        const std::string printed = warm_up_logged(door, 3);
        EXPECT_EQ(door.visited(machine()), (std::vector<Entry>{C, D}));
        // The configured threshold is restored even when the visits are cut short. Otherwise the
        // machine would go on compiling everything at its first visit.
        EXPECT_EQ(door.thresholds_of(machine()), (std::vector<uint32_t>{3, 1, 3}));
        // The first number is what was found, not what was visited: C, D and A from the hot file
        // plus B from the learned one. Two were visited before the stop.
        EXPECT_EQ(report_counts(printed), "4 entry points (1 learned, 2 queued or compiled)");
    }
}

// ---- on the machine's own compiler

// The machine's compiler, noting the entry points the learning run's copy
// reported (every machine but `engine` is such a copy).
class RecordingDoor final : public kwo_engine::compiler::Door {
  public:
    explicit RecordingDoor(const machine::Machine& e) : engine(&e) {}
    const machine::Machine* engine;
    // Mutable because block_keys is const. Holds the latest list reported for a machine other than
    // the engine.
    mutable std::vector<Entry> copy_keys;
    int enable_calls = 0;

    bool present(const machine::Machine& m) const override { return real.present(m); }
    kwo::Status enable(machine::Machine& m) override {
        // Counts the test's own call as well, so one learning run shows as 2 and none as 1.
        ++enable_calls;
        return real.enable(m);
    }
    kwo::Status set_async(machine::Machine& m, bool on) override { return real.set_async(m, on); }
    void set_block_timing(machine::Machine& m, bool on) override { real.set_block_timing(m, on); }
    void set_compile_threads(machine::Machine& m, unsigned n) override { real.set_compile_threads(m, n); }
    uint64_t pending(const machine::Machine& m) const override { return real.pending(m); }
    std::optional<Counters> counters(const machine::Machine& m) const override { return real.counters(m); }
    void set_hot_after(machine::Machine& m, uint32_t n) override { real.set_hot_after(m, n); }
    void visit_entry(machine::Machine& m, Entry e) override { real.visit_entry(m, e); }
    std::vector<Entry> block_keys(const machine::Machine& m) const override {
        std::vector<Entry> keys = real.block_keys(m);
        // Without this check, asking for the engine's own keys later would overwrite the copy's
        // list.
        if (&m != engine) copy_keys = keys;
        return keys;
    }

  private:
    // Each RecordingDoor forwards to the same compiler object, and only the recorded values are
    // separate.
    kwo_engine::compiler::Door& real = kwo_engine::compiler::machine_compiler();
};

// Drops order and repeats, for comparing lists where only membership matters.
std::set<std::pair<uint32_t, uint8_t>> as_set(const std::vector<Entry>& entries) {
    std::set<std::pair<uint32_t, uint8_t>> out;
    for (const Entry& e : entries) out.insert({e.address, e.key});
    return out;
}

TEST_F(WarmUp, OnTheRealCompilerTheHotFileHoldsWhatTheCopyCompiledAndTheNextStartCompilesIt) {
    RecordingDoor door(machine());
    // The warm-up does nothing on a machine without a compiler, so it has to be enabled first.
    // Asynchronous mode is left off, so entries are compiled during the visits.
    ASSERT_TRUE(door.enable(machine()));  // synchronous
    const auto before = payload();
    warm::warm_up(machine(), door, 1, true, cache.path(), HASH, stop);
    EXPECT_EQ(door.enable_calls, 2) << "one learning run";
    const fs::path hot = cache / (HASH + "-v7-jit-hot64.keys");
    auto stored = warm::read_keys(hot);
    ASSERT_TRUE(stored) << stored.error().display();
    // Guards the comparisons below against passing on an empty or nearly empty list.
    EXPECT_GT(stored->size(), 10u);
    EXPECT_EQ(*stored, door.copy_keys) << "the entries the copy's compiler compiled";
    EXPECT_TRUE(payload() == before) << "the engine's machine did not run";
    // Every entry was compiled at its first visit.
    const auto compiled = door.block_keys(machine());
    EXPECT_EQ(as_set(compiled), as_set(*stored));
    // Compared with the number of distinct entries, so an entry counted twice would show.
    EXPECT_EQ(door.counters(machine())->installed, as_set(*stored).size());

    // The next start reads the file and learns nothing.
    auto next = machine().fork();
    ASSERT_TRUE(next);
    // The fork takes the part of the engine here, and keys reported for it are not recorded as a
    // copy's.
    RecordingDoor again(**next);
    ASSERT_TRUE(again.enable(**next));
    warm::warm_up(**next, again, 1, true, cache.path(), HASH, stop);
    EXPECT_EQ(again.enable_calls, 1) << "no learning run";
    EXPECT_EQ(as_set(again.block_keys(**next)), as_set(*stored));
    // A header of 12 bytes and 5 bytes per entry: ten entries would make 62 bytes. The second
    // start has not lengthened the file.
    EXPECT_EQ(read_bytes(hot).size(), 12 + 5 * stored->size());

    // The learner's last save merges what the machine compiled with the
    // learned file's entries, newest first.
    (**next).run_cycles((**next).cycles + 24'000'000);
    const fs::path learned = warm::learned_path(cache.path(), HASH);
    const Entry old{0x8C7FF000, 0x30};
    ASSERT_TRUE(warm::write_keys(learned, std::vector<Entry>{old, A}));
    warm::Learner learner(learned, std::chrono::steady_clock::now(), 0);
    learner.finish(**next, again);
    // Built the way the merge should come out: what the machine compiled first, then the file's
    // entries it doesn't already hold, in file order. Whether A was compiled by the run doesn't
    // matter, because the search covers both cases.
    std::vector<Entry> expected = again.block_keys(**next);
    for (const Entry& e : {old, A})
        if (std::find(expected.begin(), expected.end(), e) == expected.end()) expected.push_back(e);
    EXPECT_EQ(warm::read_keys(learned).value(), expected);
}

}  // namespace
