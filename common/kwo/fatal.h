#pragma once
// A broken internal invariant: print one fixed line and abort. Never used for
// bad input, which is an Error value.

namespace kwo {

[[noreturn]] void fatal(const char* message);
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kwo
