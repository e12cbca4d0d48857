#pragma once
// The FILTER page: the current zone's two ZYLA blocks, and its tables: the
// block types, each type's eight parameter specifications (the randomiser
// rolls the block's slots with them), the favourite shortcuts, the filter
// modes and the LFO waves.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "plugin/native_ui.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::page_filter {

inline constexpr std::array<std::string_view, 17> TYPE_NAMES = {
    "Through",         "Overdrive / Dist", "Wave Shape",  "Amp Simulator",  "Speaker Sim",    "Resonator",
    "1st SideBandFlt", "2nd SideBandFlt",  "Comb Filter", "Dual Filter",    "TVF",            "Dynamic TVF",
    "Compressor",      "Limiter",          "Freq Shifter", "Lo-Fi Processor", "KL Filter"};

// One parameter of a type: the block slot (0..15) it edits.
struct ParamSpec {
    std::string_view label;
    uint8_t slot = 0;
    int32_t min = 0, max = 127, default_value = 64;
    bool operator==(const ParamSpec&) const = default;
};

// The eight specifications of `type`; types without their own (0, 2 to 8,
// 14, 15 and any above 16) have "PARAM 1" to "PARAM 8" on slots 0 to 7,
// 0..127, default 64.
const std::array<ParamSpec, 8>& specs(uint8_t type);

// The favourite shortcuts (label, type).
inline constexpr std::array<std::pair<std::string_view, uint8_t>, 7> FAVOURITES = {
    {{"TVF", 10}, {"DUAL", 9}, {"KL", 16}, {"OD/DS", 1}, {"SBF", 6}, {"COMP", 12}, {"LO-FI", 15}}};
inline constexpr std::array<std::string_view, 6> MODES = {"LPF", "BPF", "HPF", "PKG", "LPF2", "LPF3"};
inline constexpr std::array<std::string_view, 8> LFO_WAVES = {"TRI", "SIN", "SAW", "SQR",
                                                              "TRP", "S&H", "RND", "CHS"};

// The response graph's levels (0 at -30 dB, 1 at +18 dB) at the 97 points
// across three decades, for filter mode `mode` (clamped to 0..5), cutoff and
// resonance (clamped to 0..127); and the level where f = 1 (the marker).
struct Curve {
    std::array<float, 97> levels{};
    float marker = 0;
};
Curve curve(int32_t mode, int32_t cutoff, int32_t resonance);

// The FILTER page in the page area: the selected ZYLA block of the current
// zone with its switch, type, response pad or hero rings, parameter rings,
// envelope and LFO. Every edit stores its value in the mirror and emits one
// data-set message.
void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::page_filter
