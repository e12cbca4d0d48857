// The character-generic forms behind unit_path's ANSI and wide functions,
// shared by unit_path.cpp (ANSI) and unit_path_wide.cpp (UTF-16), so that a
// part that keeps its paths in ANSI links no wide call.
#pragma once

#include "windows/mme/device_io.h"
#include "windows/mme/unit_path.h"

namespace mme {
namespace unit_path_forms {

// "\\.\" NAME "00" NUMBER into `path`, cut at its capacity.
template <typename Char>
void FormatPath(Char* path, const Char* device_name, int number) {
    int at = 0;
    auto put = [&](Char c) {
        if (at < kUnitPathChars - 1) {
            path[at++] = c;
        }
    };
    for (const char* c = "\\\\.\\"; *c; ++c) {
        put(static_cast<Char>(*c));
    }
    for (const Char* c = device_name; *c; ++c) {
        put(*c);
    }
    put('0');
    put('0');
    char digits[12];
    int count = 0;
    unsigned magnitude = number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (number < 0) {
        put('-');
    }
    while (count) {
        put(static_cast<Char>(digits[--count]));
    }
    path[at] = 0;
}

inline HANDLE Open(const wchar_t* path) { return device_io::OpenW(path); }
inline HANDLE Open(const char* path) { return device_io::OpenA(path); }

template <typename Char>
int Probe(const Char* path) {
    const HANDLE unit = Open(path);
    if (unit == INVALID_HANDLE_VALUE) {
        return 0;
    }
    device_io::Close(unit);
    return 1;
}

template <typename Char>
BOOL OneShot(const Char* path, DWORD code, void* record, DWORD size) {
    const HANDLE unit = Open(path);
    if (unit == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    DWORD returned = 0;
    const BOOL ok = device_io::Control(unit, code, record, size, record, size, &returned, nullptr);
    device_io::Close(unit);
    return ok;
}

}  // namespace unit_path_forms
}  // namespace mme
