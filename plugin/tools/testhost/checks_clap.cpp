// The checks of the CLAP side.
#include "host.h"

namespace testhost {
std::vector<Check> clap_checks() { return {}; }
}  // namespace testhost
