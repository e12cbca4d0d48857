#pragma once
// The MD-2 CARRIER page: a selector of three sub-pages (the two carrier
// oscillators and the growl stage) over the portamento and vibrato block
// that every voice shares.
#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/md2/params.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md2::page_carrier {

inline constexpr std::array<const char*, 3> SUB_PAGES = {"OSC 1", "OSC 2", "GROWL"};

// One oscillator's sub-page in the content rectangle `c`; `second` for
// OSC 2 (its switch, FINE and the "osc2" ids).
void oscillator(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions,
                const params::OscillatorParams& osc, bool second);

// The page in the content rectangle `c`.
void draw(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::card::md2::page_carrier
