#pragma once
// The HOME page: the current patch's number, name and category with the
// patch steppers, the randomiser's row (roll and undo), the signal path of
// the current zone whose nodes lead to the pages that edit them, and eight
// quick-edit rings.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "plugin/native_ui.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::page_home {

// What a quick-edit ring of a ZYLA block edits: its label, the block
// parameter (0..15) and the ring's default.
struct ZylaSlot {
    std::string_view label;
    uint8_t param = 0;
    int32_t default_value = 64;
    bool operator==(const ZylaSlot&) const = default;
};
// The two quick-edit slots of block type `type`.
const std::array<ZylaSlot, 2>& zyla_slots(uint8_t type);

// A clickable round node of the signal path with its label; whether it was
// clicked this frame. `colour` overrides the ring, the dot and the label.
bool path_node(ui::Ui& ui, std::string_view key, std::string_view label, ui::Align label_anchor,
               ui::Vec2 centre, ui::Vec2 label_pos, bool selected, const ui::Rect& rect,
               std::optional<ui::Color> colour);
// `text` in upper case, shortened by characters with "…" to fit
// `max_width` ("…" alone when nothing fits).
void module_caption(ui::Ui& ui, ui::Align anchor, std::string_view text, bool active, float x, float y,
                    float max_width);
// The accent with an alpha that swings between 89 and 255 at 1.5 Hz on the
// toolkit's input time.
ui::Color pulse(const ui::Ui& ui);

// The page in the page area.
void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog,
          Actions& actions);

}  // namespace kwo_plugin::native_ui::page_home
