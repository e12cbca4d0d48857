#pragma once
// The gain parameters' definition: the input and the output gain, in dB.
#include <optional>
#include <string>
#include <string_view>

#include "plugin/params.h"

namespace kwo_plugin::gain {

inline constexpr float MIN_DB = -12.0f;
inline constexpr float MAX_DB = 12.0f;
inline constexpr float SMOOTHING_MS = 20.0f;

// The value with an explicit sign and one decimal ("+3.5", "-12.0"); every
// value that rounds to zero reads "0.0". The unit is not part of it.
std::string level_text(float db);
// Typed text: trimmed, "dB" removed from the end as often as it is there
// (with case: "3 db" is refused), trimmed again, then a decimal number with
// an optional sign ("1e1" is 10). None when that is not a finite number.
std::optional<float> level_from_text(std::string_view text);

// A gain parameter shown as `name`: -12 to +12 dB, linear, default 0, unit
// " dB", smoothed linearly over 20 ms.
framework::FloatParam level_param(std::string id, std::string name);

}  // namespace kwo_plugin::gain
