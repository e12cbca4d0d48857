// kwo-shell-probe SUBCOMMAND ARGS...: see probe.h. An unknown subcommand
// prints the list and exits 2.
#include <cstdio>
#include <cstring>

#include "probe.h"

namespace {

// Pairs a word of the command line with the function that serves it. The table below feeds both
// the dispatch and the printed list, so a new subcommand needs one row there.
struct Subcommand {
    const char* name;
    int (*run)(const probe::Args&);
};

// clang-format off
const Subcommand SUBCOMMANDS[] = {
    {"settings-dir", probe::settings_dir},   {"config-package", probe::config_package},
    {"config-write", probe::config_write},   {"base64-encode", probe::base64_encode},
    {"base64-decode", probe::base64_decode}, {"fingerprint", probe::fingerprint},
    {"clock", probe::clock},                 {"latency", probe::latency},
    {"state", probe::state},
};
// clang-format on

}  // namespace

int main(int argc, char** argv) {
    // The arguments handed on start at argv + 2, so that range is formed only when argc is at
    // least 2; with argc 2 it is empty. The subcommand's return value becomes the exit code.
    if (argc >= 2)
        for (const Subcommand& s : SUBCOMMANDS)
            if (std::strcmp(argv[1], s.name) == 0) return s.run(probe::Args(argv + 2, argv + argc));
    std::fprintf(stderr, "usage: kwo-shell-probe SUBCOMMAND ARGS...\nsubcommands:");
    for (const Subcommand& s : SUBCOMMANDS) std::fprintf(stderr, " %s", s.name);
    std::fprintf(stderr, "\n");
    return 2;
}
