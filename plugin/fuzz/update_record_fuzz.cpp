// "update.txt" from the settings folder. Whatever the text, the record read
// from it holds only a usable release, and writing it reads back the same
// record; the written text is the fixed layout of three or five lines.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "plugin/update.h"

namespace {

namespace update = kwo_plugin::update;
using plugin_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const update::Record record = update::record_from(text);
    if (record.release) {
        const auto again = update::release_from(record.release->tag, record.release->url);
        check(again && *again == *record.release, "a recorded release is usable as it is");
    }
    const std::string written = update::record_text(record);
    const auto lines = std::count(written.begin(), written.end(), '\n');
    check(lines == (record.release ? 5 : 3), "three lines, or five with a release");
    check(update::record_from(written) == record, "the written record reads back the same");
    return 0;
}
