#pragma once
// Events of a frame in which both cores are inhibited: the zero writes and
// register clears its two programs make, recorded once and replayed.
#include <cstdint>

namespace zoa_dsp::interp {

// Effect codes of an InhibitEvent.
namespace effect {
inline constexpr uint8_t kGramZero = 0;    // gram[core pos + parameter] = 0
inline constexpr uint8_t kMulZero = 1;     // mul[parameter] = 0
inline constexpr uint8_t kDintZero = 2;    // the core's dint = 0
inline constexpr uint8_t kIrqZero = 3;     // the core's irq1 = 0
inline constexpr uint8_t kOffsetZero = 4;  // ERAM vo = 0
inline constexpr uint8_t kMboxZero = 5;    // mbox = 0
inline constexpr uint8_t kWriteZero = 6;   // ERAM wl = 0
}  // namespace effect

struct InhibitEvent {
    uint16_t clock;
    uint8_t core;
    uint8_t parameter;
    uint8_t effect;
    bool operator==(const InhibitEvent&) const = default;
};

}  // namespace zoa_dsp::interp
