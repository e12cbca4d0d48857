// The CLAP host side.
#include "host.h"

namespace testhost {
std::unique_ptr<Library> open_clap(const std::string&, std::string& error) {
    error = "not built yet";
    return nullptr;
}
// The format-crossing checks live with the VST3 host side; this one stands
// in until they are linked.
__attribute__((weak)) std::vector<Check> cross_checks() { return {}; }
}  // namespace testhost
