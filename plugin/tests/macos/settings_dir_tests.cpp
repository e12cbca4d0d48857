// The macOS form of the settings folder: HOME joined with "Library/
// Application Support" and "KWO Emulator", whatever XDG_DATA_HOME says.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "plugin/config.h"
#include "plugin/tests/support.h"

namespace {

namespace fs = std::filesystem;
namespace config = kwo_plugin::config;

using Env = std::optional<std::string>;  // none: unset

// An unset HOME gives none, while an empty one gives a relative path, so the two must not be
// treated alike. Blanks are kept, and a trailing slash is not doubled.
TEST(MacSettingsDir, FollowsHomeAlone) {
    struct Case {
        const char* name;
        Env home, xdg;
        std::optional<std::string> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"HOME a folder",           "/Users/u",  {},       "/Users/u/Library/Application Support/KWO Emulator"},
        {"HOME ending in /",        "/Users/u/", {},       "/Users/u/Library/Application Support/KWO Emulator"},
        {"HOME only /",             "/",         {},       "/Library/Application Support/KWO Emulator"},
        {"HOME empty: relative",    "",          {},       "Library/Application Support/KWO Emulator"},
        {"HOME as it is",           " /h ",      {},       " /h /Library/Application Support/KWO Emulator"},
        {"XDG_DATA_HOME not read",  "/Users/u",  "/data",  "/Users/u/Library/Application Support/KWO Emulator"},
        {"HOME unset",              {},          {},       std::nullopt},
        {"HOME unset, XDG set",     {},          "/data",  std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        plugin_test::ScopedEnv env;
        env.set("HOME", c.home).set("XDG_DATA_HOME", c.xdg);
        const auto got = config::app_support_dir_macos();
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        // native() compares the bytes. Comparing paths would go element by element and let a
        // doubled slash, as from "/Users/u/", pass unnoticed.
        if (got) {
            EXPECT_EQ(got->native(), *c.expected) << c.name;
        }
        // The pure form gives the same from the same text.
        EXPECT_EQ(config::support_dir_under(c.home ? std::optional<std::string_view>(*c.home) : std::nullopt), got)
            << c.name;
    }
}

TEST(MacSettingsDir, KeepsHomeByteForByte) {
    // C3 must be followed by a continuation byte but 28 is a plain parenthesis, and FF occurs
    // nowhere in UTF-8, so a conversion of the text on the way would change it or fail.
    const std::string home = "/Users/\xC3\x28\xFF\x80x";  // not UTF-8
    plugin_test::ScopedEnv env;
    env.set("HOME", home);
    const auto got = config::app_support_dir_macos();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->native(), home + "/Library/Application Support/KWO Emulator");
}

TEST(MacSettingsDir, NamesAFolderThatDoesNotExistAndCreatesNothing) {
    plugin_test::TempDir home;
    plugin_test::ScopedEnv env;
    env.set("HOME", home.path().string());
    const auto got = config::app_support_dir_macos();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, home / "Library/Application Support/KWO Emulator");
    // The folder named above would lie inside this one, so an empty home shows that not even
    // Library was made.
    EXPECT_TRUE(fs::is_empty(home.path()));
}

#if !__APPLE__
// app_support_dir depends on the build, so this form is tested outside Apple builds; the tests
// above call the macOS form by name and run on both. With XDG_DATA_HOME unset the folder falls
// under HOME's .local/share.
TEST(MacSettingsDir, TheLinuxBuildKeepsItsOwnForm) {
    plugin_test::ScopedEnv env;
    env.set("HOME", "/home/u").set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(config::app_support_dir(), fs::path("/home/u/.local/share/KWO Emulator"));
}
#endif

}  // namespace
