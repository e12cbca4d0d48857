#pragma once

// printf-style checking of a function's format and arguments. mingw-w64's
// C++ library selects its C99 stdio (%zu, %lld), which GCC calls gnu_printf
// there; its plain printf means the Microsoft runtime's formats.
#if defined(__MINGW32__) && !defined(__clang__)
#define KWO_PRINTF_FORMAT(format_index, first_argument) \
    __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define KWO_PRINTF_FORMAT(format_index, first_argument) \
    __attribute__((format(printf, format_index, first_argument)))
#endif
