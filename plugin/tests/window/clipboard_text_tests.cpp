// Another program's clipboard bytes as the text a single-line field takes:
// malformed UTF-8, line breaks, control characters and the length limit.
#include <gtest/gtest.h>

#include <string>

#include "plugin/window.h"

namespace {

using kwo_plugin::window::CLIPBOARD_MAX;
using kwo_plugin::window::pasted_text;

const std::string FFFD = "\xEF\xBF\xBD";

TEST(PastedText, Table) {
    struct Case {
        std::string in, out;
    };
    // clang-format off
    const Case cases[] = {
        {"", ""},
        {"Grand piano 2", "Grand piano 2"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € and an emoji
        {"a\nb\r\nc\rd\te", "a b c d e"},                   // one blank per line break or tab
        {std::string("a\0b\x01\x1B\x7F", 6) + "\xC2\x85" + "c", "abc"},  // C0, DEL and C1 (U+0085) dropped
        {"\xFF" "a", FFFD + "a"},
        {"\xC0\xAF", FFFD + FFFD},                          // an overlong '/'
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},               // a surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},    // above U+10FFFF
        {"x\xE2\x82", "x" + FFFD + FFFD},                   // cut short at the end
        {"\xE2\x82" "a", FFFD + FFFD + "a"},                // cut short before a character
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(pasted_text(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(PastedText, IsCutToTheLimitBetweenCharacters) {
    const std::string full(CLIPBOARD_MAX, 'a');
    EXPECT_EQ(pasted_text(full + "b"), full);
    // A two-byte character that would end one byte past the limit is left out.
    EXPECT_EQ(pasted_text(full.substr(1) + "\xC3\xA9"), full.substr(1));
    // Replacements count at their own length.
    EXPECT_EQ(pasted_text(full.substr(2) + "\xFF"), full.substr(2));
}

}  // namespace
