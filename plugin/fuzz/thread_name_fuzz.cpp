// A thread's name buffer as the performance log's sampler reads it (any
// code in the process may name its threads): the text is well-formed UTF-8,
// reading it again changes nothing, and a buffer that is well-formed up to
// its first NUL is taken as it is.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "plugin/config.h"
#include "plugin/fuzz/fuzz_check.h"
#include "plugin/threads.h"

using plugin_fuzz::check;
namespace threads = kwo_plugin::threads;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::array<char, 64> buffer{};
    std::memcpy(buffer.data(), data, size < buffer.size() ? size : buffer.size());
    const std::string text = threads::name_text(buffer);
    check(kwo_plugin::config::valid_utf8(text), "the name is well-formed UTF-8");
    check(text.find('\0') == std::string::npos, "the name has no NUL");
    std::array<char, 64> again{};
    if (text.size() <= again.size()) {
        std::memcpy(again.data(), text.data(), text.size());
        check(threads::name_text(again) == text, "reading the name again changes nothing");
    }
    const std::string_view raw(buffer.data(), size_t(std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin()));
    if (kwo_plugin::config::valid_utf8(raw)) check(text == raw, "a well-formed name is taken as it is");
    return 0;
}
