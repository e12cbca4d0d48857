// Subcommands of kwo-shell-probe (probe.h): not built yet.
#include <cstdio>

#include "probe.h"

namespace probe {

int settings_dir(const Args&) {
    std::fprintf(stderr, "kwo-shell-probe: not built yet\n");
    return 2;
}
int config_package(const Args&) {
    std::fprintf(stderr, "kwo-shell-probe: not built yet\n");
    return 2;
}
int config_write(const Args&) {
    std::fprintf(stderr, "kwo-shell-probe: not built yet\n");
    return 2;
}

}  // namespace probe
