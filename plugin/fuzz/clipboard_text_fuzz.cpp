// Another program's clipboard bytes, as the editor window takes them for a
// text field: the text is within the limit, has no control characters and
// no malformed UTF-8 (taking it again changes nothing), and printable ASCII
// is taken as it is.
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/fuzz/fuzz_check.h"
#include "plugin/window.h"

using plugin_fuzz::check;
namespace window = kwo_plugin::window;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = window::pasted_text(bytes);
    check(text.size() <= window::CLIPBOARD_MAX, "the text is within the limit");
    for (const char c : text) check(uint8_t(c) >= 0x20 && uint8_t(c) != 0x7F, "no C0 control character or DEL");
    check(window::pasted_text(text) == text, "taking the text again changes nothing");
    bool printable = size <= window::CLIPBOARD_MAX;
    for (const char c : bytes) printable = printable && uint8_t(c) >= 0x20 && uint8_t(c) < 0x7F;
    if (printable) check(text == bytes, "printable ASCII within the limit is taken as it is");
    return 0;
}
