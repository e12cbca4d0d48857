#pragma once
// The editor's skins, and the names under which the "skin" setting stores
// them.
#include <optional>
#include <string_view>

namespace kwo_plugin::skin::layout {

enum class SkinMode {
    Hd,   // the HD editor
    Lcd,  // the original panel with its LCD
};

// The skin a stored name means: trimmed, ASCII letters compared without case;
// "hd" and "hd-qforma" give Hd, "lcd", "original" and "original-nq" give
// Lcd. None for the empty text and any other name.
std::optional<SkinMode> skin_mode_from_name(std::string_view name);

}  // namespace kwo_plugin::skin::layout
