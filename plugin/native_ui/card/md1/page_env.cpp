/*
 * Converts between stored envelope bytes and a polyline in the unit square, and draws the two
 * pages that edit such an envelope. On each draw the bytes become two lists, points() turns them
 * into corners, a dragged corner goes back through drag(), and writes() reduces the result to the
 * bytes that changed. points() and drag() must use the same segment widths, or a corner would jump
 * away from the pointer. The pages differ only in a table of offsets and in their large values.
 */
#include "plugin/native_ui/card/md1/page_env.h"

#include <algorithm>
#include <cmath>

#include "plugin/native_ui/card/md1.h"
#include "plugin/native_ui/card/md1/params.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_amp.h"

namespace kwo_plugin::native_ui::card::md1::page_env {

namespace {

// The width each time's share of a segment counts for.
float share(size_t n) { return (1 - MIN_SEGMENT * float(n)) / float(n); }

// With five segments h is (1 - 0.15) / 5 = 0.17, so time 50 of 100 gives 0.085 + 0.03 = 0.115 and
// time 100 gives 0.2, five of which fill the width. A max_time of 0 returns early to avoid
// dividing by zero.
float segment_width(uint8_t time, uint8_t max_time, float h) {
    if (max_time == 0) return MIN_SEGMENT;
    return float(std::min(time, max_time)) * h / float(max_time) + MIN_SEGMENT;
}

// Clamps before narrowing to a byte; a negative result would otherwise wrap to a large value.
uint8_t rounded(float v, uint8_t max) { return uint8_t(std::clamp(kit::round_i32(v), 0, int32_t(max))); }

// Where a page finds its data inside a partial block. Five times lie in a row from `times`, four
// levels in a row from `levels`, and the byte after those levels is the on/off switch drawn as the
// fifth level.
struct Layout {
    size_t times, levels;  // first offsets within the partial block
    size_t rows[2][5];     // ring rows' partial offsets
    size_t row_sizes[2];
};
// clang-format off
constexpr Layout TVF{22, 27, {{15, 16, 17, 18, 19}, {20, 21, 32, 33, 34}}, {5, 5}};
// The second row has three entries; the array's remaining places are zero, and row_sizes keeps
// them from being read as offset 0.
constexpr Layout TVA{39, 44, {{36, 37, 38, 49, 50}, {51, 52, 53}}, {5, 3}};
// clang-format on

}  // namespace

std::vector<ui::Vec2> points(uint8_t start, std::span<const uint8_t> times, std::span<const uint8_t> levels,
                             uint8_t max_time) {
    // The shorter list sets the number of segments; with none, only the start point is returned.
    // Levels above 100 are drawn as 100.
    const size_t n = std::min(times.size(), levels.size());
    std::vector<ui::Vec2> out;
    out.reserve(n + 1);
    out.push_back({0, float(std::min<uint8_t>(start, 100)) / 100});
    const float h = share(n);
    float x = 0;
    for (size_t i = 0; i < n; ++i) {
        x += segment_width(times[i], max_time, h);
        out.push_back({x, float(std::min<uint8_t>(levels[i], 100)) / 100});
    }
    return out;
}

// Inverts segment_width for one corner. With five times of 50 and max_time 100, dragging corner 1
// to x 0.3 starts from s = 0.115, and (0.3 - 0.115 - 0.03) / 0.17 * 100 is about 91. Later corners
// shift along with it, since their positions add up from the left.
Lists drag(std::span<const uint8_t> times, std::span<const uint8_t> levels, uint8_t max_time, size_t i,
           float x, float y) {
    Lists out{{times.begin(), times.end()}, {levels.begin(), levels.end()}};
    const size_t n = std::min(times.size(), levels.size());
    if (i >= n) return out;
    const float h = share(n);
    float s = 0;
    for (size_t k = 0; k < i; ++k) s += segment_width(times[k], max_time, h);
    // A pointer closer to the segment start than MIN_SEGMENT gives a negative time, which
    // rounded() turns into 0.
    out.first[i] = max_time == 0 ? 0 : rounded((x - s - MIN_SEGMENT) / h * float(max_time), max_time);
    out.second[i] = rounded(y * 100, 100);
    return out;
}

std::optional<Lists> graph(ui::Ui& ui, std::string_view id, const ui::Rect& rect, uint8_t start,
                           std::span<const uint8_t> times, std::span<const uint8_t> levels,
                           uint8_t max_time) {
    const std::vector<ui::Vec2> p = points(start, times, levels, max_time);
    // The start point is left out of the handles, so a handle's index equals the index of its
    // segment, as drag() expects.
    const auto hit = kit::line_graph(ui, id, rect, p, std::span(p).subspan(1));
    if (!hit) return std::nullopt;
    return drag(times, levels, max_time, hit->first, hit->second.x, hit->second.y);
}

std::vector<std::pair<size_t, uint8_t>> writes(const Lists& before, const Lists& after, size_t time_offset,
                                               size_t level_offset, bool end_switch) {
    std::vector<std::pair<size_t, uint8_t>> out;
    for (size_t i = 0; i < before.first.size() && i < after.first.size(); ++i)
        if (after.first[i] != before.first[i]) out.emplace_back(time_offset + i, after.first[i] & 0x7F);
    const size_t n = std::min(before.second.size(), after.second.size());
    for (size_t i = 0; i < n; ++i) {
        const uint8_t was = before.second[i], now = after.second[i];
        // The switch is compared by state, not by value: going from 100 to 70 stays on and writes
        // nothing, while 100 to 30 writes 0.
        if (end_switch && i + 1 == n) {
            const bool on = now > 49;
            if (on != (was > 49)) out.emplace_back(level_offset + i, on ? 1 : 0);
        } else if (now != was) {
            out.emplace_back(level_offset + i, now & 0x7F);
        }
    }
    return out;
}

void draw(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions, bool tva) {
    const float cx = content.min.x, cy = content.min.y, cr = content.max.x;
    const Layout& layout = tva ? TVA : TVF;
    const size_t p = params::partial_base(selected_tone(state), selected_partial(state));
    const auto value = [&](size_t offset) {
        return read_value(state, params::at(params::partial(offset), p).param);
    };

    Lists before;
    for (size_t i = 0; i < 5; ++i) before.first.push_back(value(layout.times + i));
    for (size_t i = 0; i < 4; ++i) before.second.push_back(value(layout.levels + i));
    const size_t end = p + layout.levels + 4;
    // The switch enters the graph as level 100 or 0, so on the next draw its corner snaps to the
    // top or bottom wherever it was dragged.
    before.second.push_back(end < state.image.size() && state.image[end] != 0 ? 100 : 0);
    if (const std::optional<Lists> after =
            graph(ui, "md1_env", {{cx, cy}, {cr, cy + 140}}, 0, before.first, before.second, 100))
        for (const auto& [offset, byte] : writes(before, *after, p + layout.times, p + layout.levels, true))
            state.set_bytes(actions, offset, std::span(&byte, 1));

    // One large draggable value, limited to 0 up to the parameter's own maximum and written back
    // only when it changed.
    const auto big = [&](const char* id, const char* caption, size_t offset, float x, float width) {
        const Param param = params::at(params::partial(offset), p).param;
        const auto [changed, v] = page_amp::big_value(ui, id, caption, read_value(state, param), x, cy + 164,
                                                      width, 56, 0, param.max, 0);
        if (changed) write_value(state, actions, param, v);
    };
    if (tva) {
        big("md1_tva_lvl", "LEVEL", 35, cx, 200);
    } else {
        big("md1_tvf_cut", "CUTOFF", 13, cx, 200);
        big("md1_tvf_res", "RESO", 14, cx + 220, 160);
    }

    for (size_t row = 0; row < 2; ++row) {
        std::vector<Labelled> entries;
        for (size_t i = 0; i < layout.row_sizes[row]; ++i)
            entries.push_back(params::at(params::partial(layout.rows[row][i]), p));
        const float top = cy + (row == 0 ? 262 : 326);
        ring_row(ui, "md1_env_row" + std::to_string(row), {{cx, top}, {cr, top + 60}}, 1, state, actions,
                 entries);
    }
}

}  // namespace kwo_plugin::native_ui::card::md1::page_env
