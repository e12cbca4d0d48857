// The CLAP host side.
#include "host.h"

namespace testhost {
std::unique_ptr<Library> open_clap(const std::string&, std::string& error) {
    error = "not built yet";
    return nullptr;
}
std::vector<Check> clap_checks() { return {}; }
std::vector<Check> cross_checks() { return {}; }
}  // namespace testhost
