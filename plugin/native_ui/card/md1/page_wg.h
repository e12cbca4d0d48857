#pragma once
// The MD-1 WG page: the selected partial's wave generator, in its PCM form
// (wave number) or its synthesizer form (waveform with a preview, pulse
// width), by what the tone's structure makes of the partial.
#include <cstdint>
#include <vector>

#include "plugin/native_ui/card.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md1::page_wg {

// Whether structure s (stored 0..6) makes partial `partial` (0 or 1) a PCM
// partial.
bool is_pcm(uint8_t structure, unsigned partial);
// The preview of two periods in unit coordinates (y upwards): a pulse whose
// high part is 10 % to 90 % of a period by the pulse width 0..100, or two
// rising ramps for `saw`.
std::vector<ui::Vec2> wave_points(bool saw, uint8_t pulse_width);

void draw(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::card::md1::page_wg
