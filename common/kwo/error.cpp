/*
 * Builds errors from printf-style formats and joins their context into one line of text.
 */
#include "kwo/error.h"

#include <cstdarg>

namespace kwo {

std::string Error::display() const {
    std::string out;
    // context_ grows innermost first, so it is walked backwards.
    for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    out += message_;
    return out;
}

std::unexpected<Error> fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Error e(vstrfmt(fmt, ap));
    va_end(ap);
    return std::unexpected<Error>(std::move(e));
}

std::unexpected<Error> fail_with(Error e, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // e is this function's own copy, given back with the added level.
    e.add_context(vstrfmt(fmt, ap));
    va_end(ap);
    return std::unexpected<Error>(std::move(e));
}

}  // namespace kwo
