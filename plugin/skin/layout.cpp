/*
 * Looks up a stored skin name in a small table of aliases, several of which lead to the same mode.
 */
#include "plugin/skin/layout.h"

#include <array>
#include <utility>

#include "plugin/config.h"

namespace kwo_plugin::skin::layout {

namespace {

// Folds only A to Z and so doesn't depend on the locale; other bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// clang-format off
constexpr std::array<std::pair<std::string_view, SkinMode>, 5> NAMES{{
    {"hd", SkinMode::Hd},
    {"hd-qforma", SkinMode::Hd},
    {"lcd", SkinMode::Lcd},
    {"original", SkinMode::Lcd},
    {"original-nq", SkinMode::Lcd},
}};
// clang-format on

}  // namespace

std::optional<SkinMode> skin_mode_from_name(std::string_view name) {
    name = config::trim(name);
    // Names must match in full, so "hd-q" finds nothing.
    for (const auto& [known, mode] : NAMES)
        if (equal_ignoring_ascii_case(name, known)) return mode;
    return std::nullopt;
}

}  // namespace kwo_plugin::skin::layout
