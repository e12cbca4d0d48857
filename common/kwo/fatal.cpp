/*
 * Ends the process with one line on standard error, after formatting it when arguments are given.
 */
#include "kwo/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kwo/strfmt.h"

namespace kwo {

void fatal(const char* message) {
    std::fprintf(stderr, "KWO Emulator: internal error: %s\n", message);
    // abort() need not flush streams.
    std::fflush(stderr);
    std::abort();
}

void fatalf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrfmt(fmt, ap);
    va_end(ap);
    fatal(s.c_str());
}

}  // namespace kwo
