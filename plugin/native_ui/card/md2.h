#pragma once
// The MD-2 card's pages.
#include "plugin/native_ui/card.h"

namespace kwo_plugin::native_ui::card::md2 {

// The MD-2 pages in `rect` (the card area); their actions join `actions`.
void draw(ui::Ui& ui, const ui::Rect& rect, CardUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::card::md2
