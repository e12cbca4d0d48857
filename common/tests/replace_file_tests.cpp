/*
 * Exercises writing a file by way of a numbered temporary beside it, against real files in a
 * folder made for each test. The first tests pin how temporary names are spelled and that one
 * counter numbers them. The others call replace_file with text, bytes or a fill callback, then
 * read the target back and list the folder, so a leftover temporary shows up as an extra name. The
 * failure cases also compare the error text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kwo/replace_file.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for the length of one test and removes it with its contents, also when an
// ASSERT returns early.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen characters over the six X's in place, so the pattern has to be
        // a mutable string and is the folder's real name only after the call.
        std::string pattern = (fs::temp_directory_path() / "kwo-replace-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        // The overload taking an error_code reports a failed removal there instead of throwing,
        // which in a destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(std::string_view name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so a read
    // on the next line sees the whole text.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory iterator gives entries in no set order; sorting lets tests compare against a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The counter's number in a temporary name "{stem}.{pid}.{n}{tail}".
uint64_t number_of(const std::string& name, const std::string& stem) {
    // Skips the stem, a dot, the process id and another dot. For "config.txt.4711.12.tmp" that is
    // 10 + 1 + 4 + 1 = 16, leaving "12.tmp", and stoull stops at the dot and gives 12.
    const size_t at = stem.size() + 1 + std::to_string(::getpid()).size() + 1;
    return std::stoull(name.substr(at));
}

TEST(TemporaryName, SpellsStemProcessNumberAndTail) {
    struct Case {
        const char* stem;
        long pid;
        uint64_t n;
        const char* tail;
        const char* name;
    };
    // The last case holds the largest uint64_t, so a number narrowed or printed as signed would
    // fail.
    const Case cases[] = {
        {"config.txt", 123, 4, ".tmp", "config.txt.123.4.tmp"},
        {"abc-v7", 4711, 0, ".snap.tmp", "abc-v7.4711.0.snap.tmp"},
        {"x", 1, 18446744073709551615u, ".tmp", "x.1.18446744073709551615.tmp"},
    };
    for (const Case& c : cases) EXPECT_EQ(kwo::temporary_name(c.stem, c.pid, c.n, c.tail), c.name) << c.name;
}

TEST(TemporaryName, PathIsBesideTheTargetAndNamedAfterIt) {
    const fs::path dir = "/some/folder";
    const std::string pid = std::to_string(::getpid());
    const fs::path plain = kwo::temporary_path(dir / "taken.keys");
    EXPECT_EQ(plain.parent_path(), dir);
    EXPECT_TRUE(plain.filename().string().starts_with("taken.keys." + pid + ".")) << plain;
    EXPECT_TRUE(plain.filename().string().ends_with(".tmp")) << plain;

    // With extension_last the target's own extension moves behind the numbers: abc-v7.snap gives
    // abc-v7.{pid}.{n}.snap.tmp, where the default form above keeps taken.keys whole in front of
    // them.
    const fs::path last = kwo::temporary_path(dir / "abc-v7.snap", {.extension_last = true});
    EXPECT_EQ(last.parent_path(), dir);
    EXPECT_TRUE(last.filename().string().starts_with("abc-v7." + pid + ".")) << last;
    EXPECT_TRUE(last.filename().string().ends_with(".snap.tmp")) << last;
    EXPECT_GT(number_of(last.filename().string(), "abc-v7"),
              number_of(plain.filename().string(), "taken.keys"))
        << "one counter numbers every writer's temporaries";
}

TEST(TemporaryName, TwoWritersInOneProcessGetDistinctNames) {
    const fs::path target = "/f/config.txt";
    constexpr int WRITERS = 4, EACH = 200;
    // Each thread appends only to its own inner vector, and the outer one is sized before the
    // threads start, so no lock is needed.
    std::vector<std::vector<std::string>> seen(WRITERS);
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < EACH; ++i) seen[w].push_back(kwo::temporary_path(target).string());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (const auto& s : seen) names.insert(s.begin(), s.end());
    // The set drops duplicates, so one name given out twice would leave fewer than 4 * 200 = 800.
    EXPECT_EQ(names.size(), size_t(WRITERS * EACH));
}

TEST(ReplaceFile, WritesANewFileAndReplacesAnOldOne) {
    TempDir dir;
    ASSERT_TRUE(kwo::replace_file(dir / "a.txt", std::string_view("first")));
    EXPECT_EQ(read_file(dir / "a.txt"), "first");
    // The zero byte would cut short a write that treats the data as a C string, and the line-end
    // bytes would show a text-mode conversion.
    const std::vector<uint8_t> bytes = {0x00, 0xFF, 0x0A, 0x0D};
    ASSERT_TRUE(kwo::replace_file(dir / "a.txt", bytes));
    // The length is passed because the literal starts with a zero byte; without it the expected
    // string would be empty.
    EXPECT_EQ(read_file(dir / "a.txt"), std::string("\x00\xFF\n\r", 4));
    ASSERT_TRUE(kwo::replace_file(dir / "a.txt", std::string_view()));
    EXPECT_EQ(read_file(dir / "a.txt"), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.txt"}) << "no temporary file is left";
}

TEST(ReplaceFile, FillWritesTheTemporaryThatIsRenamedIntoPlace) {
    TempDir dir;
    write_file(dir / "abc-v7.snap", "old");
    fs::path used;
    auto ok = kwo::replace_file(dir / "abc-v7.snap",
                                [&](const fs::path& tmp) -> kwo::Status {
                                    used = tmp;
                                    // EXPECT and not ASSERT: a failing ASSERT returns without a
                                    // value, which does not compile in a lambda that returns a
                                    // Status.
                                    EXPECT_TRUE(fs::exists(tmp))
                                        << "the temporary file is created before the fill";
                                    write_file(tmp, "new");
                                    return {};
                                },
                                {.extension_last = true});
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_TRUE(used.filename().string().ends_with(".snap.tmp")) << used;
    EXPECT_EQ(read_file(dir / "abc-v7.snap"), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"abc-v7.snap"});
}

// Every failure leaves the old file as it was and no temporary file behind.
TEST(ReplaceFile, FailuresKeepTheOldFileAndLeaveNoTemporary) {
    TempDir dir;
    write_file(dir / "kept.txt", "old");

    // The fill fails after writing part of the file.
    fs::path tmp;
    auto filled = kwo::replace_file(dir / "kept.txt", [&](const fs::path& t) -> kwo::Status {
        tmp = t;
        write_file(t, "par");
        return kwo::fail("disk full");
    });
    ASSERT_FALSE(filled);
    // The message is built from the step, the path handed to the fill and the fill's own text.
    EXPECT_EQ(filled.error().display(), "writing " + tmp.string() + ": disk full");
    EXPECT_EQ(read_file(dir / "kept.txt"), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.txt"});

    // The rename fails: a non-empty folder stands at the target.
    fs::create_directories(dir / "folder.txt" / "inside");
    auto renamed = kwo::replace_file(dir / "folder.txt", std::string_view("text"));
    ASSERT_FALSE(renamed);
    // The number in the temporary name is not known here, so only the part up to the dot after the
    // target's name is compared.
    EXPECT_TRUE(renamed.error().display().starts_with("renaming " + (dir / "folder.txt.").string()))
        << renamed.error().display();
    // The folder inside must survive too, which shows that the target was not cleared to make room
    // for the rename.
    EXPECT_TRUE(fs::is_directory(dir / "folder.txt" / "inside"));

    // The same, with the moved file named for the message.
    auto named = kwo::replace_file(dir / "folder.txt", [](const fs::path&) -> kwo::Status { return {}; },
                                   {.renamed = "snapshot"});
    ASSERT_FALSE(named);
    EXPECT_TRUE(
        named.error().display().starts_with("renaming snapshot to " + (dir / "folder.txt").string() + ": "))
        << named.error().display();

    // The temporary file cannot be created: its folder is missing.
    auto missing = kwo::replace_file(dir / "none" / "x.txt", std::string_view("text"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("writing " + (dir / "none" / "x.txt.").string()))
        << missing.error().display();
    EXPECT_TRUE(missing.error().display().ends_with(": No such file or directory"))
        << missing.error().display();

    // Checked once for the three cases above: neither failed rename left its temporary, and the
    // absent folder "none" was not created on the way.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.txt", "kept.txt"}));
}

// A file already standing at the temporary name (a writer of another process
// with the same id, or one that crashed) is neither overwritten nor removed.
TEST(ReplaceFile, AnotherWritersTemporaryIsLeftAlone) {
    TempDir dir;
    const fs::path target = dir / "config.txt";
    write_file(target, "old");
    // Taking a name uses up one number, so the replace_file below gets the next: if the probe
    // holds 7, the file placed in its way is numbered 8. This relies on nothing else in the
    // process taking a name in between.
    const std::string probe = kwo::temporary_path(target).filename().string();
    const std::string next =
        kwo::temporary_name("config.txt", long(::getpid()), number_of(probe, "config.txt") + 1);
    write_file(dir / next, "theirs");
    auto ok = kwo::replace_file(target, std::string_view("mine"));
    ASSERT_FALSE(ok);
    // The whole message is compared, which also proves that the name predicted above is the one
    // replace_file tried.
    EXPECT_EQ(ok.error().display(), "writing " + (dir / next).string() + ": File exists");
    EXPECT_EQ(read_file(dir / next), "theirs");
    EXPECT_EQ(read_file(target), "old");
}

// Writers of one process replacing one file at once: each write succeeds with
// a whole file and no temporary file is left.
TEST(ReplaceFile, ConcurrentWritersEachReplaceTheWholeFile) {
    TempDir dir;
    const fs::path target = dir / "shared.txt";
    constexpr int WRITERS = 4, EACH = 25;
    std::vector<std::string> texts;
    // Each writer has its own letter, 20000 times over, so a mixed or shortened file equals none
    // of the four texts.
    for (int w = 0; w < WRITERS; ++w) texts.push_back(std::string(20000, char('a' + w)));
    // Counted across the threads and checked once after they are joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < EACH; ++i)
                if (!kwo::replace_file(target, std::string_view(texts[w]))) failures.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Which writer renames last is left to the scheduler, so any one of the four whole texts is
    // accepted.
    EXPECT_NE(std::find(texts.begin(), texts.end(), read_file(target)), texts.end());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.txt"});
}

}  // namespace
