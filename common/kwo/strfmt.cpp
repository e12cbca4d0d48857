/*
 * Formats in one pass when the text fits a small stack buffer, and otherwise uses that pass's
 * length to size a string exactly and print again.
 */
#include "kwo/strfmt.h"

#include <cstdio>

namespace kwo {

std::string vstrfmt(const char* fmt, va_list ap) {
    va_list copy;
    // Printing uses up an argument list, so the first pass takes a copy and `ap` stays fresh for
    // the second.
    va_copy(copy, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

std::string strfmt(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrfmt(fmt, ap);
    va_end(ap);
    return s;
}

}  // namespace kwo
