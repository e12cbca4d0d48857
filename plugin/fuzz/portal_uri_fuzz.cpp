// The addresses the desktop portal's file dialog answers with, as the
// dialog service turns them into paths. A path is found only in a "file://"
// address, is absolute and holds no NUL byte; percent-encoding the path's
// bytes again gives an address that reads back as the same path.
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/editor/file_dialog.h"
#include "plugin/fuzz/fuzz_check.h"

using plugin_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    const auto path = kwo_plugin::editor::path_from_uri(uri);
    if (!path) return 0;
    const std::string& bytes = path->native();
    std::string scheme(uri.substr(0, 7));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    check(scheme == "file://", "a path only from a file address");
    check(!bytes.empty() && bytes.front() == '/', "the path is absolute");
    check(bytes.find('\0') == std::string::npos, "the path holds no NUL byte");
    std::string again = "file://";
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        if (c == '/' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            again.push_back(char(c));
        } else {
            again.push_back('%');
            again.push_back(HEX[c >> 4]);
            again.push_back(HEX[c & 15]);
        }
    }
    const auto back = kwo_plugin::editor::path_from_uri(again);
    check(back && back->native() == bytes, "the path encoded again reads back the same");
    return 0;
}
