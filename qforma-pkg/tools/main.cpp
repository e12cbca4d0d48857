// kwo-pkg-info PATH: what the package reader finds in an OS package.
#include <cstdio>

#include "info.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kwo-pkg-info PATH\n");
        return 2;
    }
    const qforma_pkg::info::Report rep = qforma_pkg::info::describe(argv[1]);
    std::fputs(rep.out.c_str(), stdout);
    if (!rep.err.empty()) std::fprintf(stderr, "%s\n", rep.err.c_str());
    return rep.status;
}
