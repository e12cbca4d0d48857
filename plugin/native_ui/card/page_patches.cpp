/*
 * Draws the patch list and the header above it, and returns the patch clicked in this frame.
 * patches_page draws the list first, because the row under the pointer that it reports decides
 * what header puts in the name and status lines. Names come from the card state and may still be
 * arriving, so both list and header cope with unknown ones.
 */
#include "plugin/native_ui/card/page_patches.h"

#include <vector>

#include "plugin/native_ui/kit.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::page_patches {

namespace {

constexpr const char* EM_DASH = "\xE2\x80\x94";
constexpr size_t PATCHES = 64;

}  // namespace

bool names_loading(const CardUiState& state) { return !state.names || !state.names->is_complete(); }

std::optional<std::string> known_name(const CardUiState& state, size_t i) {
    // An index past either the 64 patches or the names held so far gives none, so a partly read
    // list is fine to ask.
    if (!state.names || i >= PATCHES || i >= state.names->names.size()) return std::nullopt;
    return state.names->names[i];
}

Header header(const CardUiState& state, const LabelFn& label, uint8_t current,
              std::optional<size_t> hovered) {
    Header h;
    const size_t shown = hovered.value_or(current);
    // Only an unknown name becomes the dash; a known but empty name stays empty.
    h.name = known_name(state, shown).value_or(EM_DASH);
    if (hovered) {
        // A row index that does not fit the label's byte falls back to 0 instead of wrapping.
        h.status =
            "PATCH " + label(*hovered >= 256 ? 0 : uint8_t(*hovered)) + "  \xE2\x80\xA2  CLICK TO LOAD";
    } else if (names_loading(state)) {
        h.status = "READING NAMES FROM THE CARD\xE2\x80\xA6";
    } else {
        h.status = "LOADED " + label(current) + "  \xE2\x80\xA2  " + std::to_string(PATCHES) + " PATCHES";
    }
    return h;
}

std::optional<uint8_t> patches_page(ui::Ui& ui, std::string_view id, const ui::Rect& content,
                                    const CardUiState& state, const LabelFn& label, uint8_t current) {
    std::vector<kit::PatchListEntry> rows(PATCHES);
    for (size_t i = 0; i < PATCHES; ++i) rows[i] = {label(uint8_t(i)), known_name(state, i)};
    // The 64 units left free at the top hold the name, centred at 22, and the status line, centred
    // at 44.
    const ui::Rect list{{content.min.x, content.min.y + 64}, {content.max.x, content.max.y - 14}};
    const kit::PatchListResult r =
        kit::patch_list(ui, std::string(id) + "_list", list, rows, size_t(current));

    const Header h = header(state, label, current, r.hovered);
    const auto [text, size] = kit::fit_name(ui, h.name, content.width(), 26, 16);
    ui.text({content.min.x, content.min.y + 22}, ui::Align::left_center(), text, kit::proportional(ui, size),
            kit::PRIMARY);
    kit::spaced_label(ui, ui::Align::left_center(), h.status, kit::SECONDARY, content.min.x,
                      content.min.y + 44, 7.5f, 1.2f);
    if (r.clicked && *r.clicked < 256) return uint8_t(*r.clicked);
    return std::nullopt;
}

}  // namespace kwo_plugin::native_ui::card::page_patches
