#pragma once
// The MD-1 COMMON page: key mode and split point on a drawn keyboard, the
// tone shifts and tunings, bender, portamento, reverb, output, hold and
// chase of the patch.
#include <array>
#include <cstddef>
#include <optional>

#include "plugin/native_ui/card.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md1::page_common {

// The split keyboard: 61 keys, key k plays note 36 + k (C2 to C7); 36 white
// keys side by side, the black keys 0.62 of a white key wide and 0.6 of the
// height tall, centred on the boundary of their white keys.
inline constexpr size_t KEYS = 61;
inline constexpr size_t WHITE_KEYS = 36;
struct Key {
    ui::Rect rect;
    bool black = false;
};
bool is_black(size_t key);
std::array<Key, KEYS> keyboard(const ui::Rect& area);
// The key under `p`: its height clamped into the keyboard first, then the
// black keys by their rectangles, then the white keys by x alone; none left
// or right of the keyboard.
std::optional<size_t> key_at(const ui::Rect& area, ui::Vec2 p);

void draw(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::card::md1::page_common
