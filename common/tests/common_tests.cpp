/*
 * Checks error context chains, formatting and log filtering. parse and load form a two-level call
 * chain in which the outer level adds its context to the inner failure. The log test changes the
 * logger's sink and level, and sets both again before it ends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kwo/error.h"
#include "kwo/log.h"
#include "kwo/strfmt.h"

namespace {

kwo::Result<int> parse(int v) {
    if (v < 0) return kwo::fail("negative value %d", v);
    return v * 2;
}

kwo::Result<int> load(int v) {
    auto r = parse(v);
    if (!r) return kwo::fail_with(r.error(), "loading %s", "a.rom");
    return *r + 1;
}

TEST(Error, ContextChainDisplaysOutermostFirst) {
    EXPECT_EQ(*load(2), 5);
    auto bad = load(-3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "negative value -3");
    EXPECT_EQ(bad.error().display(), "loading a.rom: negative value -3");
    auto outer = kwo::fail_with(bad.error(), "starting engine");
    EXPECT_EQ(outer.error().display(), "starting engine: loading a.rom: negative value -3");
}

// The 1002 characters exceed the 256-byte stack buffer in vstrfmt, so this takes the second
// formatting pass.
TEST(StrFmt, LongOutputIsNotTruncated) {
    std::string big(1000, 'x');
    EXPECT_EQ(kwo::strfmt("<%s>", big.c_str()).size(), 1002u);
    EXPECT_EQ(kwo::strfmt("%08X", 0xBEEFu), "0000BEEF");
}

TEST(Log, DefaultsToWarningsAndErrors) {
    std::vector<std::string> seen;
    kwo::log::set_sink([&](kwo::log::Level, const char* target, const std::string& m) {
        seen.push_back(std::string(target) + "|" + m);
    });
    KWO_INFO("sh4::cpu", "hidden %d", 1);
    KWO_WARN("sh4::cpu", "shown %d", 2);
    kwo::log::set_level(kwo::log::Level::Info);
    KWO_INFO("machine::board", "now shown");
    kwo::log::set_level(kwo::log::Level::Warn);
    // The sink holds a reference to `seen`, so it must be replaced before that vector goes out of
    // scope.
    kwo::log::set_sink({});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "sh4::cpu|shown 2");
    EXPECT_EQ(seen[1], "machine::board|now shown");
}

}  // namespace
