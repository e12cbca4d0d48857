#pragma once

// A broken internal invariant: print one fixed line and abort. Never used for
// bad input, which is an Error value.

#include "kwo/printf_format.h"

namespace kwo {

[[noreturn]] void fatal(const char* message);
[[noreturn]] void fatalf(const char* fmt, ...) KWO_PRINTF_FORMAT(1, 2);

}  // namespace kwo
