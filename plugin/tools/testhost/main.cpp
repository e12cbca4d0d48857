// kwo-testhost SUBCOMMAND ...: the subcommands come with the host sides.
#include <cstdio>

#include "host.h"

namespace testhost {
const char* name(Format format) { return format == Format::Clap ? "clap" : "vst3"; }
}  // namespace testhost

int main() {
    std::fprintf(stderr, "usage: kwo-testhost check|render|state|latency ...\n");
    return 2;
}
