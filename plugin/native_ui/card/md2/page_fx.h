#pragma once
// The MD-2 FX page: the three effect blocks side by side (MFX, CHORUS,
// REVERB), each with its type number and arrows, switch, level and sends.
#include <cstdint>

#include "plugin/native_ui/card.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md2::page_fx {

// The page in the content rectangle `c`; its separators run down to
// `c.max.y`.
void draw(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::card::md2::page_fx
