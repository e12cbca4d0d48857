#pragma once
// The MD-1 card's pages: the frame (tone and partial selectors, key mode,
// system keys, navigation line) and HOME, PATCHES, TONE, WG, TVF, TVA and
// COMMON.
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/native_ui/card.h"

namespace kwo_plugin::native_ui::card::md1 {

inline constexpr unsigned PAGE_HOME = 0, PAGE_PATCHES = 1, PAGE_TONE = 2, PAGE_WG = 3, PAGE_TVF = 4,
                          PAGE_TVA = 5, PAGE_COMMON = 6;

// The MD-1 pages in `rect` (the card area); their actions join `actions`.
void draw(ui::Ui& ui, const ui::Rect& rect, CardUiState& state, Actions& actions);

// The tone (0 upper, 1 lower) and partial (0, 1) the header selects; a
// stored value above 1 counts as 1, so that no page addresses another block.
unsigned selected_tone(const CardUiState& state);
unsigned selected_partial(const CardUiState& state);

// A caption as the MD-1 pages letter-space it (size 7.5, spacing 1.2,
// #8A8A8A), left-aligned at x and centred on y.
void caption(ui::Ui& ui, std::string_view text, float x, float y);

// A program as the card numbers it: bank and patch, each 1 to 8 (0 is 11,
// 8 is 21, 63 is 88).
std::string program_label(uint8_t program);

}  // namespace kwo_plugin::native_ui::card::md1
