#pragma once
// The MD-1 envelope graph (times and levels in the unit square, corners
// dragged back into stored values) and the TVF and TVA pages built on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/native_ui/card.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md1::page_env {

// The least width of a segment.
inline constexpr float MIN_SEGMENT = 0.03f;

using Lists = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;  // times, levels

// The polyline: the start level at x = 0, then one corner (handle) per
// segment, each segment at least 0.03 wide and the rest of the width shared
// by the times, so that n segments at `max_time` fill it.
std::vector<ui::Vec2> points(uint8_t start, std::span<const uint8_t> times, std::span<const uint8_t> levels,
                             uint8_t max_time);
// The lists after handle i was dragged to (x, y): its time from where its
// segment starts, its level from y; the other elements unchanged.
Lists drag(std::span<const uint8_t> times, std::span<const uint8_t> levels, uint8_t max_time, size_t i,
           float x, float y);
// The graph in `rect`; the new lists while a handle is dragged.
std::optional<Lists> graph(ui::Ui& ui, std::string_view id, const ui::Rect& rect, uint8_t start,
                           std::span<const uint8_t> times, std::span<const uint8_t> levels, uint8_t max_time);

// The bytes an edit of the graph writes, as (offset, value): each time and
// level that differs from what the graph was given, times from
// `time_offset` and levels from `level_offset` on. With `end_switch` the
// last level is an on/off byte: 1 above 49, else 0, written only when that
// differs from the given level's state.
std::vector<std::pair<size_t, uint8_t>> writes(const Lists& before, const Lists& after, size_t time_offset,
                                               size_t level_offset, bool end_switch);

// The TVF page (`tva` false) or the TVA page of the selected partial.
void draw(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions, bool tva);

}  // namespace kwo_plugin::native_ui::card::md1::page_env
