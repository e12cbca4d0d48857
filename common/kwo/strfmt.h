#pragma once
// printf-style formatting into std::string (libstdc++ 12 has no <format>).
#include <cstdarg>
#include <string>

namespace kwo {

std::string strfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrfmt(const char* fmt, va_list ap);

}  // namespace kwo
