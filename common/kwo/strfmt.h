#pragma once
// printf-style formatting into std::string (libstdc++ 12 has no <format>).
#include <cstdarg>
#include <string>

#include "kwo/printf_format.h"

namespace kwo {

std::string strfmt(const char* fmt, ...) KWO_PRINTF_FORMAT(1, 2);
std::string vstrfmt(const char* fmt, va_list ap);

}  // namespace kwo
