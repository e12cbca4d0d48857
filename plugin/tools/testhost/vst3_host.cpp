// The VST3 host side.
#include "host.h"

namespace testhost {
std::unique_ptr<Library> open_vst3(const std::string&, std::string& error) {
    error = "not built yet";
    return nullptr;
}
std::vector<Check> vst3_checks() { return {}; }
}  // namespace testhost
