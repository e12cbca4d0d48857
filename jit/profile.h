#pragma once
// The compiler's profile: how often compiled code ran, how its runs ended,
// which guest operations it executed, which of them went through the
// interpreter, and a listing of the hottest entries.
#include <string>

namespace sh4_jit {
class Jit;
}

namespace sh4_jit::profile {

// The profile's lines, each ending in a line feed. The dropped compiler
// writes them to standard error when SH4_JIT_PROFILE is set.
std::string report(const Jit& jit);

}  // namespace sh4_jit::profile
