#pragma once
// The MD-1 TONE page: the selected tone's structure picker and its three
// sub-pages, the pitch envelope (P-ENV), the LFOs with the pitch modulation
// depths (LFO), and the equaliser and chorus (EQ·CHORUS).
#include "plugin/native_ui/card.h"

namespace kwo_plugin::native_ui::card::md1::page_tone {

// The sub-page a stored tab shows: 1 LFO, 2 EQ·CHORUS, anything else P-ENV (0).
unsigned sub_page(unsigned tab);
// Column l (0..6) of the structure picker over the content from cx to cr:
// its click area, centred on the picker row at y.
ui::Rect structure_column(float cx, float cr, float y, unsigned l);

void draw(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::card::md1::page_tone
