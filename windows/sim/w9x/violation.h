// Misuse of the Windows 98 stand-in: "w9x violation in CALL: WHAT" on standard
// error, exit code 3.
#pragma once

#include "kwo/printf_format.h"

namespace winsim {

[[noreturn]] void w9x_violation(const char* call, const char* format, ...) KWO_PRINTF_FORMAT(2, 3);

}  // namespace winsim
