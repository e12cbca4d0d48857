// The release check's pure parts: versions, releases, the status a record
// implies, and "update.txt" read, written and refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kwo/log.h"
#include "plugin/config.h"
#include "plugin/update.h"
#include "update_support.h"

namespace {

namespace update = kwo_plugin::update;
using update::Record;
using update::Release;
using update::Version;
using update_test::read_file;
using update_test::write_file;

// One lower-case "v" may come first. Each part must be plain ASCII digits that fit 32 bits:
// 4294967295 is taken and 4294967296 refused, not wrapped. Leading zeros are allowed, so "007" is
// 7, while signs, blanks, suffixes and digits of other scripts are refused.
TEST(UpdateVersion, ParsesExactlyThreeDecimalParts) {
    struct Case {
        const char* text;
        // An empty pair of braces in the table means no version, which is what a refused text
        // gives.
        std::optional<Version> want;
    };
    // clang-format off
    const Case cases[] = {
        {"v1.2.3", Version{1, 2, 3}}, {"1.2.3", Version{1, 2, 3}}, {"v0.1.10", Version{0, 1, 10}},
        {"4294967295.0.007", Version{4294967295u, 0, 7}},
        {"V1.2.3", {}}, {"vv1.2.3", {}}, {"1.2", {}}, {"1.2.3.4", {}}, {"1.2.3-beta", {}}, {"1..3", {}},
        {"0.1.10-rc1", {}}, {"4294967296.0.0", {}}, {"+1.2.3", {}}, {"1.-2.3", {}}, {" 1.2.3", {}},
        {"1.2.3 ", {}}, {"", {}}, {"v", {}}, {"1.2.", {}}, {".1.2", {}}, {"1.2.3.", {}}, {"١.2.3", {}},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(update::parse_version(c.text), c.want) << c.text;
}

TEST(UpdateRelease, NeedsAVersionTagAndAPlainHttpsUrl) {
    struct Case {
        // Strings rather than char pointers, because one url contains a NUL byte.
        std::string tag, url;
        bool usable;
    };
    const Case cases[] = {
        {"v0.1.11", "https://example.org/r/v0.1.11", true},
        {"v0.1.11", "https://", true},  // the shortest url there is
        {"v0.1.11", "https:/", false},
        {"v0.1.11", "http://example.org/r", false},
        {"v0.1.11", "HTTPS://example.org/r", false},
        {"v0.1.11", " https://example.org/r", false},
        {"0.1.10-rc1", "https://example.org/r", false},
        // What would change or cut the record when written as one line, or
        // reach a browser as more than one argument.
        {"v0.1.11", "https://example.org/r\nenabled = false", false},
        {"v0.1.11", "https://example.org/r\rx", false},
        {"v0.1.11", "https://example.org/r#notes", false},
        {"v0.1.11", "https://example.org/a b", false},
        {"v0.1.11", "https://example.org/a\tb", false},
        {"v0.1.11", std::string("https://example.org/a\0b", 23), false},
        {"v0.1.11", "https://example.org/\x7F", false},
        {"v0.1.11", "https://example.org/caf\xC3\xA9", false},
        {"v0.1.11", "https://example.org/~a?b=c&d=%20", true},
    };
    for (const auto& c : cases) {
        const auto release = update::release_from(c.tag, c.url);
        EXPECT_EQ(release.has_value(), c.usable) << c.tag << " " << c.url;
        if (release) {
            // The tag is kept as written, with its "v" if it has one, next to the parsed numbers.
            // Parsing it again is sure to give a value here, since a release exists only for a tag
            // that parses.
            EXPECT_EQ(*release, (Release{c.tag, c.url, *update::parse_version(c.tag)}));
        }
    }
}

TEST(UpdateStatus, FollowsTheRecordAgainstTheRunningVersion) {
    // The time of 5 is long past, yet no expected status depends on it: status_of looks at the
    // switch and the release, and whether a check is due is decided elsewhere.
    const auto with = [](const char* tag) {
        return Record{true, 5, update::release_from(tag, "https://example.org/r")};
    };
    struct Case {
        Record record;
        update::Status want;
    };
    // Disabled wins even over a recorded v9.0.0. Versions compare part by part as numbers, so
    // 0.1.9 is older than the running 0.1.10 although it sorts after it as text, and 0.0.99 is
    // older because the middle part decides first.
    const Case cases[] = {
        {Record{}, update::NotChecked{}},
        {Record{false, 0, {}}, update::Disabled{}},
        {Record{false, 5, update::release_from("v9.0.0", "https://example.org/r")}, update::Disabled{}},
        {with("v0.1.10"), update::UpToDate{}},
        {with("0.1.10"), update::UpToDate{}},
        {with("v0.1.9"), update::UpToDate{}},
        {with("v0.0.99"), update::UpToDate{}},
        {with("v0.1.11"), update::Newer{"v0.1.11", "https://example.org/r", {0, 1, 11}}},
        {with("v0.2.0"), update::Newer{"v0.2.0", "https://example.org/r", {0, 2, 0}}},
        {with("v1.0.0"), update::Newer{"v1.0.0", "https://example.org/r", {1, 0, 0}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::status_of(c.record), c.want) << update::record_text(c.record);
}

TEST(UpdateRecord, HandWrittenFiles) {
    const auto rel = [](const char* tag, const char* url) { return update::release_from(tag, url); };
    struct Case {
        const char* what;
        std::string text;
        Record want;
    };
    // A line that cannot be used is skipped and leaves the value so far, so "yes" keeps the
    // default of enabled and "soon" keeps the earlier 9. Tag and url are paired only after the
    // whole text is read, which lets them come in either order and makes the last of each count.
    // The exception is a byte that is not UTF-8: it discards the whole text, even the good line
    // before it.
    const Case cases[] = {
        {"empty", "", Record{}},
        {"only disabled", "enabled = false\n", Record{false, 0, {}}},
        {"yes is not a value", "enabled = yes\n", Record{}},
        {"case counts", "enabled = False\nEnabled = false\n", Record{}},
        {"any order", "url = https://e.org/x\nchecked = 42\ntag = v0.2.0\nenabled = false\n",
         Record{false, 42, rel("v0.2.0", "https://e.org/x")}},
        {"the last tag and url win",
         "tag = v0.1.1\nurl = https://e.org/1\ntag = v0.1.2\nurl = https://e.org/2\n",
         Record{true, 0, rel("v0.1.2", "https://e.org/2")}},
        {"the last enabled wins", "enabled = false\nenabled = true\n", Record{}},
        {"a tag without a url", "tag = v0.1.2\n", Record{}},
        {"a url without a tag", "url = https://e.org/2\n", Record{}},
        {"a tag that is no version", "tag = latest\nurl = https://e.org/2\n", Record{}},
        {"a plain http url", "tag = v0.1.2\nurl = http://e.org/2\n", Record{}},
        {"checked with a plus", "checked = +1700000000\n", Record{true, 1700000000, {}}},
        {"checked with leading zeros", "checked = 007\n", Record{true, 7, {}}},
        {"checked at the 64-bit limit", "checked = 18446744073709551615\n",
         Record{true, 18446744073709551615ull, {}}},
        {"checked past 64 bits", "checked = 18446744073709551616\n", Record{}},
        {"checked negative", "checked = -5\n", Record{}},
        {"checked with two plus signs", "checked = ++5\n", Record{}},
        {"checked in hex", "checked = 0x10\n", Record{}},
        {"checked with a fraction", "checked = 5.5\n", Record{}},
        {"checked empty", "checked =\n", Record{}},
        {"a bad checked keeps the good one", "checked = 9\nchecked = soon\n", Record{true, 9, {}}},
        {"comments and blanks", "# note\n  enabled\t=  false  # off for now\n\n checked=12#x\n",
         Record{false, 12, {}}},
        {"a comment cuts the url", "tag = v0.2.0\nurl = https://e.org/x#frag\n",
         Record{true, 0, rel("v0.2.0", "https://e.org/x")}},
        {"carriage returns", "enabled = false\r\nchecked = 3\r\n", Record{false, 3, {}}},
        {"no final line feed", "checked = 3", Record{true, 3, {}}},
        {"lines without an equals sign", "enabled false\nchecked\n", Record{}},
        {"other keys", "package = /x\nenabled = false\n", Record{false, 0, {}}},
        {"not UTF-8", "enabled = false\n\xFF\n", Record{}},
    };
    for (const auto& c : cases) EXPECT_EQ(update::record_from(c.text), c.want) << c.what;
}

TEST(UpdateRecord, WritesTheFixedLayoutAndReadsItBack) {
    // Each field differs from the default record, so one that got lost on the way to the file and
    // back would show.
    const Record with_release{false, 1700000000, update::release_from("v0.1.11", "https://e.org/r/v0.1.11")};
    EXPECT_EQ(update::record_text(with_release),
              "# KWO Emulator update check. Deleting this file resets it.\n"
              "enabled = false\n"
              "checked = 1700000000\n"
              "tag = v0.1.11\n"
              "url = https://e.org/r/v0.1.11\n");
    // Without a release the tag and url lines are left out altogether, not written empty.
    EXPECT_EQ(update::record_text(Record{}),
              "# KWO Emulator update check. Deleting this file resets it.\n"
              "enabled = true\n"
              "checked = 0\n");

    // From here on the real file is used. The environment must stand before the first read, since
    // read_record and write_record look for "update.txt" in its settings folder.
    plugin_test::SettingsEnv env;
    EXPECT_EQ(update::read_record(), Record{}) << "no file yet";
    update::write_record(with_release);  // creates the folder
    EXPECT_EQ(update::read_record(), with_release);
    EXPECT_EQ(read_file(env.settings() / "update.txt"), update::record_text(with_release));
    // This text is shorter than the one before, so a tag or url line left over from the first
    // write would be read back and fail the next check.
    update::write_record(Record{});
    EXPECT_EQ(update::read_record(), Record{});
    // Only the record is left: each write's temporary file was renamed.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(env.settings()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"update.txt"});
}

TEST(UpdateRecord, NoSettingsFolderReadsTheDefaultAndWritesNothing) {
    plugin_test::TempDir cwd;
    plugin_test::ScopedEnv env;
    // With both variables unset there is nothing to derive a settings folder from.
    env.set("XDG_DATA_HOME", std::nullopt).set("HOME", std::nullopt);
    const auto old = std::filesystem::current_path();
    // A path built on an empty base would be relative and land in the working directory. Moving to
    // an empty folder makes such a stray file visible below.
    std::filesystem::current_path(cwd.path());
    // Both values differ from the default, so the read that follows would notice if they had been
    // stored anywhere.
    update::write_record(Record{false, 9, {}});
    EXPECT_EQ(update::read_record(), Record{});
    // Restored before the temporary folder is removed, or the tests after this one would run in a
    // directory that is gone. The checks in between are EXPECTs, which do not return early.
    std::filesystem::current_path(old);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(UpdateRecord, AFailedWriteWarnsAndKeepsTheOldFile) {
    std::vector<std::string> warnings;
    kwo::log::set_sink([&](kwo::log::Level level, const char*, const std::string& message) {
        // Levels compare by their order: Warn and those before it are kept, so messages of later
        // levels do not upset the exact counts below.
        if (level <= kwo::log::Level::Warn) warnings.push_back(message);
    });
    // A file where the settings folder's parent should be: the folder cannot
    // be created, whatever the permissions (the tests may run as root).
    plugin_test::TempDir home;
    plugin_test::ScopedEnv env;
    write_file(home / "data", "a file");
    // The settings folder would be "data/KWO Emulator", and a path that leads through a regular
    // file fails with "Not a directory" even for root.
    env.set("XDG_DATA_HOME", (home / "data").string());
    update::write_record(Record{false, 9, {}});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "could not save the update check: Not a directory");

    // The record is a folder: the rename fails, the folder stays, and no
    // temporary file is left.
    warnings.clear();
    // The same process now gets another location, which works because the variable is looked up
    // again for each write.
    env.set("XDG_DATA_HOME", home.path().string());
    // The inner folder keeps "update.txt" from being empty, so its survival shows that nothing
    // cleared the way for the rename.
    std::filesystem::create_directories(home / "KWO Emulator" / "update.txt" / "inside");
    update::write_record(Record{false, 9, {}});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("could not save the update check: ")) << warnings[0];
    EXPECT_TRUE(std::filesystem::exists(home / "KWO Emulator" / "update.txt" / "inside"));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home / "KWO Emulator"))
        ++entries;
    // The one entry is the "update.txt" folder itself; a temporary file left behind would make it
    // two.
    EXPECT_EQ(entries, 1u);
    kwo::log::set_sink({});
}

TEST(UpdateEndpoint, BuildsTheRequestUrl) {
    EXPECT_EQ(update::request_url({}), "https://api.github.com/repos/morrow-sound/kwo/releases/latest");
    // The default endpoint's url shows no port, while 8443 is written after the host. The third
    // field is the CA file and has no place in the url.
    EXPECT_EQ(update::request_url({"127.0.0.1", 8443, ""}),
              "https://127.0.0.1:8443/repos/morrow-sound/kwo/releases/latest");
}

}  // namespace
