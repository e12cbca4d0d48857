// The compiler's keys files, the learning script and the learner, without a
// machine that runs: the learner's door is scripted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include "engine/warm.h"
#include "kwo/bytes.h"

namespace {

namespace fs = std::filesystem;
using kwo_engine::compiler::Entry;
using namespace kwo_engine::warm;
using Bytes = std::vector<uint8_t>;

// A scratch folder removed with the object.
class TempDir {
  public:
    // mkdtemp replaces the X's in place, so the name has to be a writable array. A failure is
    // recorded with ADD_FAILURE because the ASSERT macros return from their function, which a
    // constructor does not allow.
    TempDir() {
        char name[] = "/tmp/kwo-warm-XXXXXX";
        if (!::mkdtemp(name)) ADD_FAILURE() << std::strerror(errno);
        path_ = name;
    }
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const char* name) const { return path_ / name; }

  private:
    fs::path path_;
};

// The stream is a temporary, so the bytes are flushed and the file closed before the function
// returns and the code under test opens it.
void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// A file that cannot be opened gives the same empty result as an empty one.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A keys file: the magic, `count`, then the records of `entries` (count and
// records need not agree).
Bytes keys_bytes(uint32_t count, const std::vector<Entry>& entries, const char* magic = "KWOJIT03") {
    // Takes eight characters without looking for the end of the string, so `magic` must have at
    // least that many.
    Bytes b(magic, magic + 8);
    b.resize(KEYS_HEADER);
    kwo::put_le32(b.data() + 8, count);
    for (const Entry& e : entries) {
        // Grow first, then take the pointer, since resize may move the buffer. The address fills
        // the first four bytes of the new record and the key its last: entry A becomes 00 00 01 8C
        // 30.
        b.resize(b.size() + KEYS_RECORD);
        kwo::put_le32(b.data() + b.size() - KEYS_RECORD, e.address);
        b.back() = e.key;
    }
    return b;
}
Bytes keys_bytes(const std::vector<Entry>& entries) { return keys_bytes(uint32_t(entries.size()), entries); }

// Sorted because a directory is listed in no defined order, and the callers compare whole lists.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Three addresses under one key; tests that need the key to differ set it themselves.
constexpr Entry A{0x8C010000, 0x30}, B{0x8C010040, 0x30}, C{0x8C0200A2, 0x30};

// ---- read_keys

struct ReadCase {
    const char* name;
    Bytes bytes;
    std::optional<std::vector<Entry>> entries;  // none: refused as a bad file
};

TEST(WarmKeys, ReadTakesExactlyTheWellFormedFiles) {
    // 12 bytes of header, 5 of record and 1 stray: 18 bytes where count 1 calls for 17.
    Bytes one_extra = keys_bytes({A});
    one_extra.push_back(0);
    // Count 2 calls for 22 bytes and the file has 21, so the last record lacks its key.
    Bytes one_short = keys_bytes(2, {A, B});
    one_short.pop_back();
    Bytes eleven = keys_bytes({});
    eleven.pop_back();
    // clang-format off
    const ReadCase cases[] = {
        {"header alone, count 0",      keys_bytes({}),                          std::vector<Entry>{}},
        {"records in file order",      keys_bytes({C, A, C, {C.address, 0x41}}), std::vector<Entry>{C, A, C, {C.address, 0x41}}},
        {"11 bytes",                   eleven,                                  std::nullopt},
        {"empty",                      Bytes{},                                 std::nullopt},
        {"wrong magic",                keys_bytes(0, {}, "KWOJIT02"),           std::nullopt},
        {"one byte past the records",  one_extra,                               std::nullopt},
        {"one byte short",             one_short,                               std::nullopt},
        {"count 0xFFFFFFFF, one record", keys_bytes(0xFFFFFFFF, {A}),           std::nullopt},
        {"count 1, no record",         keys_bytes(1, {}),                       std::nullopt},
    };
    // clang-format on
    TempDir dir;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reuses this name; write_file truncates, so a short case keeps no tail of a
        // longer one before it.
        const fs::path file = dir / "case.keys";
        write_file(file, c.bytes);
        const auto got = read_keys(file);
        if (c.entries) {
            // ASSERT rather than EXPECT, since the next line dereferences the result.
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, *c.entries);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), "bad JIT entry-point cache");
            EXPECT_EQ(read_file(file), c.bytes) << "a refused file is left as it was";
        }
    }
}

// On Linux a folder can be opened for reading and fails with EISDIR at the read, so the two cases
// can meet errors at different steps.
TEST(WarmKeys, ReadGivesTheSystemsTextOfAnIoError) {
    TempDir dir;
    fs::create_directory(dir / "folder.keys");
    const std::pair<fs::path, int> cases[] = {{dir / "missing.keys", ENOENT}, {dir / "folder.keys", EISDIR}};
    for (const auto& [path, err] : cases) {
        const auto got = read_keys(path);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().display(), std::strerror(err));
    }
}

// ---- write_keys

TEST(WarmKeys, WriteLaysRecordsOutLittleEndianAndReadsBack) {
    TempDir dir;
    // The first and last entries are equal: write_keys stores the list as given, and dropping
    // repeats is left to save_learned.
    const std::vector<Entry> entries = {{0x8C001234, 0x31}, {0xA0000000, 0x00}, {0x8C001234, 0x31}};
    ASSERT_TRUE(write_keys(dir / "x.keys", entries));
    // clang-format off
    const Bytes expected = {'K', 'W', 'O', 'J', 'I', 'T', '0', '3', 3, 0, 0, 0,
                            0x34, 0x12, 0x00, 0x8C, 0x31,
                            0x00, 0x00, 0x00, 0xA0, 0x00,
                            0x34, 0x12, 0x00, 0x8C, 0x31};
    // clang-format on
    EXPECT_EQ(read_file(dir / "x.keys"), expected);
    EXPECT_EQ(read_keys(dir / "x.keys").value(), entries);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"x.keys"}) << "no temporary file is left";
}

TEST(WarmKeys, AFailedWriteLeavesNoTemporaryFile) {
    TempDir dir;
    // The rename over a folder fails after the temporary file was written.
    fs::create_directory(dir / "taken.keys");
    // The folder blocks the rename but not the writing of the temporary file beside it, so this
    // reaches the cleanup after a late failure.
    const auto over_folder = write_keys(dir / "taken.keys", std::vector<Entry>{A, B});
    ASSERT_FALSE(over_folder);
    const std::string pid = std::to_string(::getpid());
    // The message must name both ends of the rename. The temporary name is the target's name, the
    // process id, a number and .tmp.
    EXPECT_TRUE(
        std::regex_search(over_folder.error().display(),
                          std::regex("taken\\.keys\\." + pid + "\\.[0-9]+\\.tmp to .*taken\\.keys: ")))
        << over_folder.error().display();
    // The temporary file cannot even be created.
    EXPECT_FALSE(write_keys(dir / "no-folder" / "x.keys", std::vector<Entry>{A}));
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"taken.keys"});
    // Neither the target nor its contents may be touched by the failed rename.
    EXPECT_TRUE(fs::is_empty(dir / "taken.keys"));
}

// ---- save_learned

struct MergeCase {
    const char* name;
    std::optional<Bytes> stored;  // none: no file yet
    std::vector<Entry> given;
    std::vector<Entry> written;
};

// The written order is the given entries, then the stored ones, each at its first occurrence.
// Giving A, B, A over a file of C, B writes A, B, then C; the second A and the stored B are
// dropped.
TEST(WarmKeys, SaveLearnedPutsTheGivenFirstAndKeepsFirstOccurrences) {
    // Same address as A under another key. Both must survive the merge, so an entry's identity is
    // the pair and not the address alone.
    const Entry a_other_key{A.address, 0x01};
    // clang-format off
    const MergeCase cases[] = {
        {"merge over a file",     keys_bytes({C, B}),     {A, B, A},        {A, B, C}},
        {"keys tell entries apart", keys_bytes({a_other_key}), {A},         {A, a_other_key}},
        {"repeats in the file",   keys_bytes({C, C, A}),  {B},              {B, C, A}},
        {"no file yet",           std::nullopt,           {B, B, A},        {B, A}},
        {"a bad file is dropped", Bytes{'K', 'W', 'O'},   {A},              {A}},
        {"nothing new",           keys_bytes({A}),        {},               {A}},
    };
    // clang-format on
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, or the case without a file would find the one written before
        // it.
        TempDir dir;
        const fs::path file = dir / "learned.keys";
        if (c.stored) write_file(file, *c.stored);
        ASSERT_TRUE(save_learned(file, c.given));
        // Comparing raw bytes also checks that the header's count was brought down to the merged
        // length.
        EXPECT_EQ(read_file(file), keys_bytes(c.written));
    }
}

TEST(WarmKeys, SaveLearnedKeepsTheFirst32768) {
    TempDir dir;
    const fs::path file = dir / "learned.keys";
    write_file(file, keys_bytes({{0x8C000000, 0x30}}));
    std::vector<Entry> given;
    // Steps of 2 keep all 40,000 addresses distinct and clear of the stored one, so the cut is due
    // to the limit and not to dropped repeats.
    for (uint32_t i = 0; i < 40000; ++i) given.push_back({0x8C100000 + 2 * i, uint8_t(i & 0x7F)});
    ASSERT_TRUE(save_learned(file, given));
    // 12 bytes of header and 32,768 records of 5 bytes: 12 + 163,840 = 163,852.
    EXPECT_EQ(fs::file_size(file), 163852u);
    given.resize(32768);
    EXPECT_EQ(read_keys(file).value(), given) << "the stored entry is the oldest and goes";
}

// ---- names

TEST(WarmKeys, TheHotFileIsNamedAfterTheLearningThreshold) {
    // Thresholds below 64 share the file of 64; from there on the number itself goes into the
    // name, up to the largest 32-bit value.
    const std::pair<uint32_t, const char*> cases[] = {{0, "h-v7-jit-hot64.keys"},
                                                      {1, "h-v7-jit-hot64.keys"},
                                                      {64, "h-v7-jit-hot64.keys"},
                                                      {65, "h-v7-jit-hot65.keys"},
                                                      {UINT32_MAX, "h-v7-jit-hot4294967295.keys"}};
    for (const auto& [threshold, name] : cases)
        EXPECT_EQ(hot_path("/c", "h", threshold), fs::path("/c") / name);
    EXPECT_EQ(learned_path("/c", "h"), fs::path("/c/h-v7-jit-learned.keys"));
}

// ---- the learning script

TEST(WarmScript, SixteenProgramsOfAChordAndANote) {
    const auto script = learning_script();
    // 16 programs of 9 events. This must hold before the loops below index groups of nine.
    ASSERT_EQ(script.size(), 144u);
    // Equal times are allowed, since the three notes of a chord start and end together.
    for (size_t i = 1; i < script.size(); ++i) EXPECT_LE(script[i - 1].seconds, script[i].seconds) << i;
    // The note climbs by 5 a program and wraps within 48 steps: 48 + (5 * p) % 48, so program 9
    // plays 93 and program 10 plays 50.
    const uint8_t notes[] = {48, 53, 58, 63, 68, 73, 78, 83, 88, 93, 50, 55, 60, 65, 70, 75};
    for (uint8_t p = 0; p < 16; ++p) {
        SCOPED_TRACE(int(p));
        // A group is a program change, three note-ons for the chord, a louder single note over it,
        // the chord's note-offs and the single note's. It ends 0.4 s after its start and the next
        // begins 0.05 s later.
        const Timed* g = &script[9 * p];
        const double t = 0.2 + 0.45 * p;
        const uint8_t n = notes[p];
        // clang-format off
        const Timed expected[] = {
            {t, {0xC0, p}},
            {t + 0.05, {0x90, 0x3C, 0x64}}, {t + 0.05, {0x90, 0x40, 0x64}}, {t + 0.05, {0x90, 0x43, 0x64}},
            {t + 0.15, {0x90, n, 0x7F}},
            {t + 0.35, {0x80, 0x3C, 0x40}}, {t + 0.35, {0x80, 0x40, 0x40}}, {t + 0.35, {0x80, 0x43, 0x40}},
            {t + 0.4, {0x80, n, 0x40}},
        };
        // clang-format on
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(g[k].bytes, expected[k].bytes) << k;
            // The script may add its times up in another order than this test, so the last bits
            // may differ.
            EXPECT_NEAR(g[k].seconds, expected[k].seconds, 1e-12) << k;
        }
    }
    // Program 15 starts at 0.2 + 0.45 * 15 = 6.95 s and its last note-off follows 0.4 s later.
    EXPECT_NEAR(script.back().seconds, 7.35, 1e-12);
}

// ---- the learner

// A compiler whose installed count and keys the test sets.
class CountingDoor final : public kwo_engine::compiler::Door {
  public:
    std::optional<uint64_t> installed = 0;  // none: no compiler
    std::vector<Entry> keys;
    int key_calls = 0;

    // Presence and the counters both hang on `installed`, so resetting it takes the compiler away
    // in both answers at once.
    bool present(const machine::Machine&) const override { return installed.has_value(); }
    kwo::Status enable(machine::Machine&) override { return {}; }
    kwo::Status set_async(machine::Machine&, bool) override { return {}; }
    void set_block_timing(machine::Machine&, bool) override {}
    void set_compile_threads(machine::Machine&, unsigned) override {}
    uint64_t pending(const machine::Machine&) const override { return 0; }
    std::optional<kwo_engine::compiler::Counters> counters(const machine::Machine&) const override {
        if (!installed) return std::nullopt;
        return kwo_engine::compiler::Counters{.installed = *installed};
    }
    void set_hot_after(machine::Machine&, uint32_t) override {}
    void visit_entry(machine::Machine&, Entry) override {}
    std::vector<Entry> block_keys(const machine::Machine&) const override {
        // The interface makes this method const, hence the cast to count the call; it is defined
        // because the fixture's door is not a const object.
        ++const_cast<CountingDoor*>(this)->key_calls;
        return keys;
    }
};

class WarmLearner : public ::testing::Test {
  protected:
    using Clock = std::chrono::steady_clock;
    // Instants are made up rather than read from the clock, so the tests cross whole minutes
    // without sleeping.
    static Clock::time_point at(double seconds) {
        return Clock::time_point{} + std::chrono::hours(1) +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    // Waits for the learner's save thread, leaving the handle in place.
    static void wait(Learner& l) {
        // Checked first because the loop below dereferences the thread.
        ASSERT_TRUE(l.thread);
        while (!l.thread->done->load()) std::this_thread::yield();
    }
    // The compiler now has these entries, of `installed` ever installed.
    void compiled(std::vector<Entry> keys, uint64_t installed) {
        // The count is set apart from the number of keys, so a test can offer keys while the count
        // stands still.
        door.keys = std::move(keys);
        door.installed = installed;
    }
    // A file that is missing or refused reads as an entry no test stores, which tells it apart
    // from a valid file without entries.
    std::vector<Entry> stored() { return read_keys(file).value_or(std::vector<Entry>{{0, 0xFF}}); }

    TempDir dir;
    // Built from `dir`, which must therefore be declared before it.
    fs::path file = dir / "h-v7-jit-learned.keys";
    machine::Machine machine{machine::board::Blank{}};
    CountingDoor door;
};

// The learner starts at count 0. A step that finds nothing new still starts the minute again,
// which is why 119.9 s is too early after the look at 60 s, while exactly 60 s later is enough.
TEST_F(WarmLearner, SavesWhenTheCountMovedAtMostOncePerMinute) {
    Learner l(file, at(0), 0);
    compiled({A}, 0);
    l.step(machine, door, at(60));
    EXPECT_FALSE(l.thread) << "the count has not moved";
    door.installed = 1;
    l.step(machine, door, at(119.9));
    EXPECT_FALSE(l.thread) << "59.9 s since the last check";
    l.step(machine, door, at(120));
    wait(l);
    EXPECT_EQ(stored(), std::vector<Entry>{A});
    EXPECT_EQ(l.last_count, 1u);

    // A new count alone does not lift the limit: the last look was at 120 s, so the next save
    // waits for 180 s.
    compiled({B, A}, 2);
    l.step(machine, door, at(179));
    l.step(machine, door, at(179.999));
    EXPECT_EQ(door.key_calls, 1) << "less than a minute since the save";
    l.step(machine, door, at(180));
    wait(l);
    EXPECT_EQ(stored(), (std::vector<Entry>{B, A}));
    EXPECT_EQ(door.key_calls, 2);

    door.installed.reset();
    l.step(machine, door, at(1000));
    EXPECT_EQ(door.key_calls, 2) << "no compiler";
}

TEST_F(WarmLearner, NoSecondThreadWhileASaveRuns) {
    // The stored file is a pipe: the save's read waits for a writer.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << std::strerror(errno);
    // Opening a pipe to read blocks until a writer opens it, which holds the save thread in place
    // for as long as the test needs.
    Learner l(file, at(0), 0);
    compiled({A}, 1);
    l.step(machine, door, at(60));
    ASSERT_TRUE(l.thread);
    compiled({B}, 2);
    // A minute has passed and the count has moved, so the running save is all that holds this step
    // back.
    l.step(machine, door, at(120));
    EXPECT_EQ(door.key_calls, 1) << "the first save is still running";
    // The count of the skipped step must not be taken over, or B would look saved and the step at
    // 180 s would find nothing to do.
    EXPECT_EQ(l.last_count, 1u);
    EXPECT_FALSE(l.thread->done->load());
    // The open returns once the save reads; the close gives it an empty file.
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    wait(l);
    EXPECT_EQ(stored(), std::vector<Entry>{A}) << "the pipe was no keys file and is replaced";
    // The count is still 2 against the 1 last saved, so B is now put before the stored A.
    l.step(machine, door, at(180));
    wait(l);
    EXPECT_EQ(stored(), (std::vector<Entry>{B, A}));
}

TEST_F(WarmLearner, FinishJoinsAndSavesWhatMovedSinceTheLastSave) {
    // Starts with 5 installed, so an equal count at the end means there is nothing to save.
    Learner l(file, at(0), 5);
    door.installed = 5;
    l.finish(machine, door);
    EXPECT_FALSE(fs::exists(file)) << "nothing new since the start";

    compiled({A}, 6);
    l.step(machine, door, at(60));
    ASSERT_TRUE(l.thread);
    compiled({B}, 7);
    // No instant is passed: the last save does not wait for the minute. The running thread has to
    // be joined first, so that its A is in the file when B is merged over it.
    l.finish(machine, door);
    EXPECT_FALSE(l.thread) << "joined";
    EXPECT_EQ(stored(), (std::vector<Entry>{B, A})) << "the thread's save, then the last one over it";
    // One call from the step and one from the second finish; the first finish asked for no keys.
    EXPECT_EQ(door.key_calls, 2);
}

}  // namespace
