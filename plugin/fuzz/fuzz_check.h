#pragma once
// A fuzz target's rule: a broken one names itself and aborts, which libFuzzer
// reports as a finding with the input.
#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace plugin_fuzz {

inline void check(bool ok, const char* rule, std::source_location at = std::source_location::current()) {
    if (ok) return;
    std::fprintf(stderr, "plugin fuzz: broken rule at %s:%u: %s\n", at.file_name(), unsigned(at.line()),
                 rule);
    std::abort();
}

}  // namespace plugin_fuzz
