// The release check's answer body: the JSON of the latest release. A release
// taken from it is what release_from makes of its tag and url, its url is one
// line of printable ASCII without "#", and recorded in "update.txt" it reads
// back the same.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "plugin/update.h"

namespace {

namespace update = kwo_plugin::update;
using plugin_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto release = update::release_in_answer(body);
    if (!release) return 0;
    check(update::release_from(release->tag, release->url) == release, "the release is release_from's");
    check(release->url.starts_with("https://"), "the url is https");
    for (const char c : release->url) check(c > 0x20 && c < 0x7F && c != '#', "the url is printable ASCII");
    const update::Record record{true, 1, release};
    check(update::record_from(update::record_text(record)) == record, "the recorded release reads back");
    return 0;
}
