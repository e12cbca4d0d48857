// "config.txt": the input is the file's text, optionally followed by a NUL
// byte and a package path to write into it (else a fixed path). The reader's
// value is trimmed, non-empty and free of "#" and line feeds. The writer takes
// exactly the paths it accepts into texts that are UTF-8; what it writes reads
// back as that path, and writing the same path again changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

#include "plugin/config.h"

namespace {

namespace config = kwo_plugin::config;

void check(bool ok, const char* rule, std::source_location at = std::source_location::current()) {
    if (ok) return;
    std::fprintf(stderr, "plugin fuzz: broken rule at %s:%u: %s\n", at.file_name(), unsigned(at.line()),
                 rule);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);
    const std::string_view path = nul == std::string_view::npos ? "/pkg/os.zip" : input.substr(nul + 1);

    const std::string_view trimmed = config::trim(input);
    check(config::trim(trimmed) == trimmed, "trimming twice changes nothing");

    const auto package = config::package_in(text);
    if (package) {
        check(config::valid_utf8(text), "a value only from UTF-8 text");
        check(!package->empty() && config::trim(*package) == *package, "the value is trimmed and not empty");
        check(package->find_first_of("#\n") == std::string::npos, "the value has no comment or line feed");
    }

    const auto written = config::with_package(text, path);
    const bool acceptable = config::check_package_path(path).has_value() && config::valid_utf8(text);
    check(written.has_value() == acceptable, "the writer takes exactly valid paths into UTF-8 texts");
    if (!written) return 0;
    check(config::package_in(*written) == path, "the written path reads back");
    const auto again = config::with_package(*written, path);
    check(again.has_value() && *again == *written, "writing the same path again changes nothing");
    if (text.find(config::PACKAGE_KEY) == std::string_view::npos)
        check(written->starts_with(text), "a text without a package line keeps its bytes in front");
    return 0;
}
