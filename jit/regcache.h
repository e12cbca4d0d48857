#pragma once
// The guest-register cache of one emission. For now: the record of which
// guest registers an emission read and wrote.
#include <cstdint>
#include <string>

namespace sh4_jit::regcache {

// Masks over the guest register numbers 0 to 50 (see jit/footprint.h).
struct Touch {
    uint64_t read = 0;   // registers the emission read
    uint64_t wrote = 0;  // registers it wrote

    // "Touch { read: 5, wrote: 1 }", both masks in decimal.
    std::string debug() const;
    constexpr bool operator==(const Touch&) const = default;
};

}  // namespace sh4_jit::regcache
