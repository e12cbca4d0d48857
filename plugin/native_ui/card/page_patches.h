#pragma once
// The PATCHES page both cards share: the card's 64 patches by number and
// name, a header naming the patch under the pointer (else the current one)
// and a status line; a click on a patch reports it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/native_ui/card.h"

namespace kwo_plugin::native_ui::card::page_patches {

// A program's number as a card shows it.
using LabelFn = std::function<std::string(uint8_t)>;

// Whether the names are still being read: none yet, or not all 64 known.
bool names_loading(const CardUiState& state);
// The name of patch i when known, else none (also beyond the list).
std::optional<std::string> known_name(const CardUiState& state, size_t i);

// The header's name and the status line under it, for the row under the
// pointer (if any) and the current program.
struct Header {
    std::string name;
    std::string status;
};
Header header(const CardUiState& state, const LabelFn& label, uint8_t current, std::optional<size_t> hovered);

// The page in the content rectangle; the clicked patch, if any.
std::optional<uint8_t> patches_page(ui::Ui& ui, std::string_view id, const ui::Rect& content,
                                    const CardUiState& state, const LabelFn& label, uint8_t current);

}  // namespace kwo_plugin::native_ui::card::page_patches
