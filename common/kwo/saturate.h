#pragma once
// Floating point to an unsigned integer, saturating: negative or not a
// number give 0, anything at or above the type's maximum gives the maximum.
#include <limits>
#include <type_traits>

namespace kwo {

template <class U>
    requires std::is_unsigned_v<U>
constexpr U saturate(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
    return static_cast<U>(v);
}

}  // namespace kwo
