// The settings folder from the environment, "config.txt" read and rewritten,
// the white space trim and the UTF-8 check behind them, and the probe's
// settings-dir, config-package and config-write run as a subprocess.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/config.h"

// POSIX leaves it to the program to declare this variable. run_probe() copies the child's
// environment from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace config = kwo_plugin::config;

using Env = std::optional<std::string>;  // none: unset

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
  public:
    // mkdtemp() replaces the six X in place, so it needs a writable buffer, and `path_` is taken
    // from that buffer after the call. ADD_FAILURE is used because the ASSERT macros return from
    // the function, which a constructor does not allow.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kwo-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test program. The folder goes with everything in it.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Sets a variable for the scope of one case and puts back what was there.
class EnvScope {
  public:
    // The old value is copied into a string before the variable changes, since the pointer from
    // getenv() may not outlive a setenv(). If the variable was unset, `old_` stays none and the
    // destructor unsets it again.
    EnvScope(const char* name, const Env& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~EnvScope() { set(old_); }
    // A copy would put the old value back a second time, perhaps in the middle of another scope,
    // so copying is ruled out.
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

  private:
    // None removes the variable, while an empty string leaves it set but empty. The folder lookup
    // is tested with both. The environment belongs to the whole process, so no other thread may
    // use it meanwhile.
    void set(const Env& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Only the pointer is kept, so the name must outlive the scope; the callers pass string
    // literals.
    const char* name_;
    Env old_;
};

// Binary mode keeps CR LF as it is, which the line ending tests rely on. A file that cannot be
// opened gives an empty string, so a test that must tell missing from empty has to check for the
// file itself.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An existing file is replaced whole. The stream is a temporary, closed at the end of the
// statement, so the text is on file when the function returns. The folder must already exist.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    // The order of a directory_iterator is unspecified, hence the sort below. Leftover temporary
    // files would show up in this list, and the write tests use it for that.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A text in, the text expected out.
struct TextCase {
    const char* name;
    std::string input, expected;
};

// ---------------------------------------------------------------------------
// The settings folder.

struct DirCase {
    const char* name;
    // {} means the variable is unset, "" that it is set but empty.
    Env xdg, home;
    std::optional<fs::path> expected;
};

// XDG_DATA_HOME counts only when it is absolute; otherwise HOME with ".local/share" is used, and
// without a usable HOME there is no folder. Values are not trimmed, so " /d " begins with a space,
// is relative and gives way to HOME, whose own trailing space is kept.
TEST(ConfigDir, FollowsTheEnvironment) {
    // clang-format off
    const DirCase cases[] = {
        {"absolute XDG_DATA_HOME",    "/data", "/home/u", "/data/KWO Emulator"},
        {"XDG_DATA_HOME without HOME", "/data", {},       "/data/KWO Emulator"},
        {"XDG_DATA_HOME unset",       {},      "/home/u", "/home/u/.local/share/KWO Emulator"},
        {"XDG_DATA_HOME empty",       "",      "/home/u", "/home/u/.local/share/KWO Emulator"},
        {"XDG_DATA_HOME relative",    "data",  "/home/u", "/home/u/.local/share/KWO Emulator"},
        {"values used as they are",   " /d ",  "/h ",     "/h /.local/share/KWO Emulator"},
        {"both unset",                {},      {},        std::nullopt},
        {"relative XDG, no HOME",     "data",  {},        std::nullopt},
        {"empty HOME",                {},      "",        std::nullopt},
    };
    // clang-format on
    for (const DirCase& c : cases) {
        // Both variables are set for every case, even to none, so the result does not depend on
        // the user's environment. The scopes end with each pass of the loop.
        EnvScope xdg("XDG_DATA_HOME", c.xdg);
        EnvScope home("HOME", c.home);
        EXPECT_EQ(config::app_support_dir(), c.expected) << c.name;
    }
}

// HOME can stay as it is here because an absolute XDG_DATA_HOME comes first. The lookup names a
// folder that does not exist yet and must leave it that way.
TEST(ConfigDir, LookingUpCreatesNothing) {
    TempDir tmp;
    EnvScope xdg("XDG_DATA_HOME", tmp.path().string());
    ASSERT_EQ(config::app_support_dir(), tmp.path() / "KWO Emulator");
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

// ---------------------------------------------------------------------------
// UTF-8 and white space.

TEST(ConfigText, Utf8IsStrict) {
    // The cases sit on the borders of what UTF-8 allows: the characters on both sides of the
    // surrogates and the last one, U+10FFFF, pass, while the nearest forms beyond them fail. An
    // overlong form spells a character in more bytes than it needs and is refused even though it
    // could be decoded.
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // clang-format off
    const Case cases[] = {
        {"ASCII",                 "package = /a",       true},
        {"two to four bytes",     "\xC3\xA9\xE3\x80\x80\xF0\x9F\x8E\xB9", true},
        {"U+10FFFF",              "\xF4\x8F\xBF\xBF",   true},
        {"U+D7FF and U+E000",     "\xED\x9F\xBF\xEE\x80\x80", true},
        {"lone continuation",     "\x80",               false},
        {"overlong two bytes",    "\xC0\xAF",           false},
        {"overlong C1",           "\xC1\xBF",           false},
        {"overlong three bytes",  "\xE0\x80\xAF",       false},
        {"overlong four bytes",   "\xF0\x8F\xBF\xBF",   false},
        {"surrogate",             "\xED\xA0\x80",       false},
        {"above U+10FFFF",        "\xF4\x90\x80\x80",   false},
        {"F5 lead",               "\xF5\x80\x80\x80",   false},
        {"cut short",             "a\xE3\x80",          false},
        {"bad continuation",      "\xE3\x80\x41",       false},
        {"FF",                    "\xFF",               false},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(config::valid_utf8(c.bytes), c.valid) << c.name;
}

// White space is taken off as whole characters, so a broken byte at the end stops the trim and
// stays, though a plain space behind it still goes. The input need not be valid UTF-8. One literal
// is split before its "c" because a hex escape would swallow that letter as another digit.
TEST(ConfigText, TrimTakesUnicodeWhiteSpace) {
    // clang-format off
    const TextCase cases[] = {
        {"ASCII controls and space", "\t\n\v\f\r /a \t",                    "/a"},
        {"U+0085 and U+00A0",        "\xC2\x85\xC2\xA0/a\xC2\xA0",          "/a"},
        {"U+1680 and U+2000..200A",  "\xE1\x9A\x80\xE2\x80\x80/a\xE2\x80\x8A", "/a"},
        {"U+2028 U+2029 U+202F",     "\xE2\x80\xA8\xE2\x80\xA9/a\xE2\x80\xAF", "/a"},
        {"U+205F and U+3000",        "\xE2\x81\x9F/a\xE3\x80\x80",          "/a"},
        {"inner white space kept",   " /a b\xE3\x80\x80" "c ",              "/a b\xE3\x80\x80" "c"},
        {"U+200B is not white space", "\xE2\x80\x8B/a\xE2\x80\x8B",         "\xE2\x80\x8B/a\xE2\x80\x8B"},
        {"U+FEFF is not white space", "\xEF\xBB\xBF/a",                     "\xEF\xBB\xBF/a"},
        {"all white space",          " \xE3\x80\x80\t",                      ""},
        {"a broken tail stops it",   " /a\x80 ",                             "/a\x80"},
        {"a space after a lead byte", "/a\xE3 ",                             "/a\xE3"},
    };
    // clang-format on
    for (const TextCase& c : cases) EXPECT_EQ(config::trim(c.input), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// Reading "package".

TEST(ConfigRead, PackageOfText) {
    // A line is cut at "#", split at its first "=" and trimmed on both sides. The key must be
    // exactly "package", and the first value that is not empty wins. One invalid byte anywhere
    // makes the whole text count as having none. A lone CR ends no line, so in the last case
    // everything belongs to the key "x".
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"the first non-empty line wins", "# the OS package\npackage=\npackage = /a # note\npackage = /b\n", "/a"},
        {"capital P ignored",       "Package = /x\npackage = /y\n",     "/y"},
        {"only capital P",          "PACKAGE = /x\n",                   std::nullopt},
        {"value with =",            "package = /a=b\n",                 "/a=b"},
        {"key before the first =",  "package=/a==b=\n",                 "/a==b="},
        {"not UTF-8",               "package = /a\nnote = \xFF\n",      std::nullopt},
        {"CR LF endings",           "# c\r\npackage = /a\r\n",          "/a"},
        {"no final ending",         "package = /a",                     "/a"},
        {"U+00A0 around the value", "package =\xC2\xA0/a b\xC2\xA0\n",  "/a b"},
        {"U+3000 around the key",   "\xE3\x80\x80package\xE3\x80\x80= /a\n", "/a"},
        {"comment only line",       "#package = /a\n",                  std::nullopt},
        {"line without =",          "package /a\npackage = /b\n",       "/b"},
        {"other keys",              "skin = x\npackages = /a\n",        std::nullopt},
        {"empty text",              "",                                 std::nullopt},
        {"comment hides the value", "package = # /a\npackage = /b\n",   "/b"},
        {"UTF-8 in the value",      "package = /h\xC3\xA9/os.zip\n",    "/h\xC3\xA9/os.zip"},
        {"lone CR is no line end",  "x = 1\rpackage = /a\n",            std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(config::package_in(c.text), c.expected) << c.name;
}

// A missing file, a broken text and a folder under the file's name all give the same answer, no
// package, and no error reaches the caller.
TEST(ConfigRead, FileInFolder) {
    TempDir tmp;
    EXPECT_EQ(config::read_package(tmp.path()), std::nullopt) << "missing file";
    write_file(tmp.path() / "config.txt", "package = /pkg/os.zip\n");
    EXPECT_EQ(config::read_package(tmp.path()), "/pkg/os.zip");
    write_file(tmp.path() / "config.txt", "package = /pkg/\xC0\xAF.zip\n");
    EXPECT_EQ(config::read_package(tmp.path()), std::nullopt) << "not UTF-8";
    // The file has to go first, as a folder cannot be created under a name already taken. Linux
    // can open a folder for reading and fail only at the read, so checking the open alone would
    // not be enough.
    fs::remove(tmp.path() / "config.txt");
    fs::create_directory(tmp.path() / "config.txt");
    EXPECT_EQ(config::read_package(tmp.path()), std::nullopt) << "a folder in its place";
}

// ---------------------------------------------------------------------------
// Writing "package".

TEST(ConfigWrite, NewText) {
    // clang-format off
    const TextCase cases[] = {
        {"empty",                  "",                             "package = /new\n"},
        {"CR LF kept on the new line", "# c\r\nskin = x\r\n",      "# c\r\nskin = x\r\npackage = /new\r\n"},
        {"CR LF anywhere",         "a = 1\nb = 2\r\n",             "a = 1\nb = 2\r\npackage = /new\r\n"},
        {"replaced in place",      "a = 1\npackage = /old # x\nb = 2\n", "a = 1\npackage = /new\nb = 2\n"},
        {"only the first of two",  "package = /a\npackage = /b\n", "package = /new\npackage = /b\n"},
        {"replaced keeps its ending", "a = 1\r\npackage = /a\nb\r\n", "a = 1\r\npackage = /new\nb\r\n"},
        {"an empty value counts",  "package =\npackage = /b\n",    "package = /new\npackage = /b\n"},
        {"last line without ending", "a = 1",                      "a = 1\npackage = /new\n"},
        {"replaced last line without ending", "a = 1\npackage = /a", "a = 1\npackage = /new"},
        {"CR LF file without final ending", "a = 1\r\nb = 2",      "a = 1\r\nb = 2\r\npackage = /new\r\n"},
        {"capital P is kept",      "Package = /a\n",               "Package = /a\npackage = /new\n"},
        {"commented line is kept", "# package = /a\n",             "# package = /a\npackage = /new\n"},
        {"blank lines kept",       "\n\n",                         "\n\npackage = /new\n"},
    };
    // clang-format on
    for (const TextCase& c : cases) {
        // The first line with the key is replaced, even one with an empty value; without such a
        // line one is added at the end. The reader takes the first value it finds, so changing a
        // later line would leave the old package in force. A new line gets CR LF if the text has
        // one anywhere, and an unfinished last line is ended first. A replaced line keeps its own
        // ending but loses its comment.
        auto text = config::with_package(c.input, "/new");
        // Stops before the result is used, since on an error there is no text to compare.
        ASSERT_TRUE(text) << c.name << ": " << text.error().display();
        EXPECT_EQ(*text, c.expected) << c.name;
        // Reads the text back, so that writer and reader agree on what the line means.
        EXPECT_EQ(config::package_in(*text), "/new") << c.name;
    }
}

// Paths that would not read back as they are, and a file that would lose
// what the user wrote: refused, and the file stays as it was.
TEST(ConfigWrite, RefusalsLeaveTheFile) {
    struct Case {
        const char* name;
        // The path with the NUL is built with its length, 4, because a string made from the bare
        // literal would end at the NUL and hold just "/p".
        std::string old_text, path, message;
    };
    // The CR LF endings and the comment would reveal a rewrite that changed anything besides the
    // package line.
    const std::string old_text = "# mine\r\npackage = /old\r\n";
    // clang-format off
    const Case cases[] = {
        {"#",                 old_text, "/pkg/#1.zip",    "the package path contains \"#\", which config.txt would read as the start of a comment"},
        {"line feed",         old_text, "/pkg\n/os.zip",  "the package path contains a line break"},
        {"carriage return",   old_text, "/pkg\r",         "the package path contains a line break"},
        {"leading space",     old_text, " /pkg",          "the package path begins or ends with white space"},
        {"trailing U+3000",   old_text, "/pkg\xE3\x80\x80", "the package path begins or ends with white space"},
        {"trailing tab",      old_text, "/pkg\t",         "the package path begins or ends with white space"},
        {"empty",             old_text, "",               "the package path is empty"},
        {"not UTF-8",         old_text, "/pkg/\xFF",      "the package path is not valid UTF-8"},
        {"NUL",               old_text, std::string("/p\0k", 4), "the package path contains a NUL character"},
        {"file not UTF-8",    "note = \xFF\npackage = /old\n", "/new",
         "config.txt is not UTF-8 text; it is left as it is (mend or remove it first)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The text function and the file function must refuse with the same message. A trailing CR
        // is reported as a line break although it is white space too, so the line break is looked
        // for first.
        auto text = config::with_package(c.old_text, c.path);
        ASSERT_FALSE(text) << c.name;
        EXPECT_EQ(text.error().display(), c.message) << c.name;

        // A new folder for each case, so that no file from an earlier one can hide a change.
        TempDir tmp;
        write_file(tmp.path() / "config.txt", c.old_text);
        auto written = config::write_package(tmp.path(), c.path);
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().display(), c.message) << c.name;
        // Refusing is not enough: the bytes must be the old ones, and the next check makes sure
        // that no temporary file stays behind.
        EXPECT_EQ(read_file(tmp.path() / "config.txt"), c.old_text) << c.name;
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.txt"}) << c.name;
    }
}

TEST(ConfigWrite, PathsWithInnerSpacesAndUnicodeAreWritten) {
    // Each of these must read back unchanged. The reader splits at the first "=", which is the one
    // after the key, so further ones in the path do no harm, and white space is trimmed only at
    // the ends. The path need not be absolute.
    for (const std::string path : {"/home/u/My Packages/os 1.zip", "/p\xE3\x80\x80q", "C:=x", "/a=b"}) {
        auto text = config::with_package("", path);
        ASSERT_TRUE(text) << path;
        EXPECT_EQ(config::package_in(*text), path);
    }
}

TEST(ConfigWrite, FileReplacedWithNoTemporaryLeft) {
    TempDir tmp;
    // Two levels are missing below the temporary folder, so the first write has to create both as
    // well as the file.
    const fs::path dir = tmp.path() / "deep" / "KWO Emulator";
    ASSERT_TRUE(config::write_package(dir, "/a.zip"));
    EXPECT_EQ(read_file(dir / "config.txt"), "package = /a.zip\n") << "missing folder and file";
    // Puts a file with a second setting in place, so the next write has something to keep.
    write_file(dir / "config.txt", "skin = x\r\npackage = /a.zip\r\n");
    ASSERT_TRUE(config::write_package(dir, "/b.zip"));
    EXPECT_EQ(read_file(dir / "config.txt"), "skin = x\r\npackage = /b.zip\r\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.txt"});
    EXPECT_EQ(config::read_package(dir), "/b.zip");
}

TEST(ConfigWrite, FailuresLeaveNoTemporary) {
    TempDir tmp;
    // The rename fails: a non-empty folder stands where "config.txt" goes.
    const fs::path dir = tmp.path() / "settings";
    // The inner folder keeps "config.txt" from being empty, so nothing can quietly take its place.
    fs::create_directories(dir / "config.txt" / "inside");
    // write_config_text() is called directly because write_package() reads the old file first and
    // would fail there, as the end of this test shows, before it came to the rename.
    auto renamed = config::write_config_text(dir, "package = /a\n");
    ASSERT_FALSE(renamed);
    // The message proves that the write got as far as the rename, so a temporary file had been
    // made; the next check shows that it was removed again.
    EXPECT_NE(renamed.error().display().find("renaming "), std::string::npos) << renamed.error().display();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.txt"});
    EXPECT_TRUE(fs::is_directory(dir / "config.txt" / "inside"));

    // The folder cannot be created: a file stands in its way.
    write_file(tmp.path() / "file", "mine");
    // A plain file stands where a parent folder is needed, so creating the folder fails before
    // anything is written.
    auto created = config::write_package(tmp.path() / "file" / "KWO Emulator", "/a");
    ASSERT_FALSE(created);
    EXPECT_EQ(read_file(tmp.path() / "file"), "mine");

    // "config.txt" cannot be read: refused rather than counted as empty.
    auto unread = config::write_package(dir, "/a");
    // If an unreadable file were taken for an empty one, a new text with just the package line
    // would replace all the user's settings.
    ASSERT_FALSE(unread);
    EXPECT_NE(unread.error().display().find("reading "), std::string::npos) << unread.error().display();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.txt"});
}

// Two instances of one process writing at once: each write has a temporary
// file of its own, so every write succeeds with a whole file and none is left.
TEST(ConfigWrite, ConcurrentWritesEachUseTheirOwnTemporary) {
    // Both numbers go into the name, so writes that differ in either of them never share a
    // temporary file.
    EXPECT_EQ(config::temporary_name(123, 4), "config.txt.123.4.tmp");
    TempDir tmp;
    std::vector<std::thread> writers;
    // Atomic because all the writer threads count in it. It is compared once, after they have
    // ended.
    std::atomic<int> failures{0};
    std::vector<std::string> texts;
    // Each text is over 20,000 bytes of a single letter, so a file that is cut short or mixed from
    // two writers equals none of the four.
    for (int t = 0; t < 4; ++t) texts.push_back("package = /" + std::string(20000, char('a' + t)) + "\n");
    // `t` is captured by value, since the loop changes it while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // away.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                if (!config::write_config_text(tmp.path(), texts[t])) ++failures;
        });
    // The joins must come before the checks; until then a temporary file may rightly exist.
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // Which thread writes last is open, so any of the four whole texts is right.
    EXPECT_NE(std::find(texts.begin(), texts.end(), read_file(tmp.path() / "config.txt")), texts.end());
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.txt"});
}

// ---------------------------------------------------------------------------
// The probe's subcommands.

struct ProbeRun {
    // Stays -1 when the probe could not be started or did not end by exiting, for instance through
    // a signal. No case expects that value.
    int status = -1;
    std::string out, err;
};

// The path is a macro set by the build.
fs::path probe_path() { return KWO_SHELL_PROBE_EXE; }

// Runs the probe with `args` in this environment with XDG_DATA_HOME and HOME
// replaced.
ProbeRun run_probe(const std::vector<std::string>& args, const Env& xdg, const Env& home,
                   const fs::path& scratch) {
    // The child's environment is built as a list of its own, so this process's variables stay
    // untouched and no EnvScope is needed.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v = *e;
        // The "=" belongs to the comparison, so that a variable whose name merely begins with HOME
        // is passed on. Both variables are always dropped here, and one given as none is therefore
        // really unset in the child.
        if (!v.starts_with("XDG_DATA_HOME=") && !v.starts_with("HOME=")) env.emplace_back(v);
    }
    if (xdg) env.push_back("XDG_DATA_HOME=" + *xdg);
    if (home) env.push_back("HOME=" + *home);
    // By convention the first argument is the program's own path.
    std::vector<std::string> argv{probe_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // posix_spawn() wants arrays of char pointers that end with a null pointer. The pointers lead
    // into the strings of `v`, so the vector must not change or go away before the call; that is
    // why `argv` and `env` are complete by now.
    const auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (std::string& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    auto argp = pointers(argv);
    auto envp = pointers(env);
    // Files rather than pipes: the child can write any amount without waiting for a reader. They
    // lie in the scratch folder beside the settings folder, so they do not count among its names.
    const fs::path out = scratch / "probe.out", err = scratch / "probe.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these as its standard output and standard error; the descriptors of this
    // process are not touched.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ProbeRun r;
    pid_t pid;
    // The error is the return value, not errno. The program is started by its path, without a
    // search through PATH.
    const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    // Released whether or not the start succeeded, hence before the early return.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;
    int status = 0;
    // The exit code is read only after a normal exit, since WEXITSTATUS means nothing for a child
    // ended by a signal.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    // Read after the wait, when the child can no longer be writing.
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

TEST(ConfigProbe, Subcommands) {
    ASSERT_TRUE(fs::exists(probe_path()))
        << "kwo-shell-probe is not built beside the tests: " << probe_path();
    // Exit status 0 means done, 1 that there is no folder or package or that the write was
    // refused, and 2 a wrong call. Where a write is refused or the call is wrong, the file before
    // and after must be the same.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool with_xdg;                        // XDG_DATA_HOME is the scratch folder, else unset
        Env home;                             // HOME
        std::optional<std::string> old_text;  // config.txt before (none: missing)
        int status;
        std::string out;                      // {dir} stands for the settings folder
        std::optional<std::string> new_text;  // config.txt after (none: missing)
        const char* err;                      // a part of standard error, or ""
    };
    const std::string mine = "# mine\npackage = /old\n";
    // clang-format off
    const Case cases[] = {
        {"settings-dir",               {"settings-dir"},   true,  {}, {}, 0, "{dir}\n", {}, ""},
        {"settings-dir from HOME",     {"settings-dir"},   false, "/home/u", {}, 0, "/home/u/.local/share/KWO Emulator\n", {}, ""},
        {"settings-dir without one",   {"settings-dir"},   false, {}, {}, 1, "", {}, "no settings folder"},
        {"settings-dir with an argument", {"settings-dir", "x"}, true, {}, {}, 2, "", {}, "usage"},
        {"config-package",             {"config-package"}, true,  {}, mine, 0, "/old\n", mine, ""},
        {"config-package, no file",    {"config-package"}, true,  {}, {}, 1, "", {}, "no package in"},
        {"config-package, no value",   {"config-package"}, true,  {}, "package =\n", 1, "", "package =\n", "no package in"},
        {"config-package, no folder",  {"config-package"}, false, {}, {}, 1, "", {}, "no settings folder"},
        {"config-write into a file",   {"config-write", "/new os.zip"}, true, {}, mine, 0, "", "# mine\npackage = /new os.zip\n", ""},
        {"config-write, no file",      {"config-write", "/new"}, true, {}, {}, 0, "", "package = /new\n", ""},
        {"config-write refuses #",     {"config-write", "/a#b"}, true, {}, mine, 1, "", mine, "contains \"#\""},
        {"config-write refuses a space", {"config-write", "/a "}, true, {}, mine, 1, "", mine, "white space"},
        {"config-write, no folder",    {"config-write", "/new"}, false, {}, {}, 1, "", {}, "no settings folder"},
        {"config-write without a path", {"config-write"},  true,  {}, mine, 2, "", mine, "usage"},
    };
    // clang-format on
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path dir = tmp.path() / "KWO Emulator";
        // The settings folder is made only when there is an old file. The other cases start
        // without it, so config-write has to create it, and the commands that only read must
        // manage without.
        if (c.old_text) {
            fs::create_directories(dir);
            write_file(dir / "config.txt", *c.old_text);
        }
        // Env() leaves XDG_DATA_HOME unset, which differs from an empty value.
        const ProbeRun r =
            run_probe(c.args, c.with_xdg ? Env(tmp.path().string()) : Env(), c.home, tmp.path());
        std::string out = c.out;
        // The folder's name is known only at run time, so it is put in here; 5 is the length of
        // "{dir}". The cases that expect other output hold no such mark.
        if (const size_t at = out.find("{dir}"); at != std::string::npos) out.replace(at, 5, dir.string());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, out) << c.name;
        // An empty string is found in any text, so cases with "" do not check standard error; it
        // is then only shown on failure.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        if (c.new_text) {
            EXPECT_EQ(read_file(dir / "config.txt"), *c.new_text) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(dir / "config.txt")) << c.name;
        }
        // The folder may rightly be missing after a command that writes nothing. If it is there,
        // it holds "config.txt" alone or nothing, so a temporary file left by the probe fails the
        // case.
        if (fs::exists(dir)) {
            EXPECT_EQ(names_in(dir).size(), c.new_text ? 1u : 0u) << c.name;
        }
    }
}

}  // namespace
