// Subcommands of kwo-shell-probe (probe.h): not built yet.
#include <cstdio>

#include "probe.h"

namespace probe {

int base64_encode(const Args&) {
    std::fprintf(stderr, "kwo-shell-probe: not built yet\n");
    return 2;
}
int base64_decode(const Args&) {
    std::fprintf(stderr, "kwo-shell-probe: not built yet\n");
    return 2;
}
int fingerprint(const Args&) {
    std::fprintf(stderr, "kwo-shell-probe: not built yet\n");
    return 2;
}

}  // namespace probe
