// The kit's graphs: a polyline with draggable nodes, and the four-stage
// envelope drawn and edited on it.
#include <algorithm>
#include <cmath>

#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui::kit {

namespace {

// Maps a unit-square point into `rect` with y flipped: {0, 0} lands on the bottom left corner and
// {1, 1} on the top right. Out-of-range coordinates are pinned to the border.
ui::Vec2 to_screen(const ui::Rect& rect, ui::Vec2 p) {
    return {rect.min.x + rect.width() * std::clamp(p.x, 0.0f, 1.0f),
            rect.max.y - rect.height() * std::clamp(p.y, 0.0f, 1.0f)};
}

uint8_t env_byte(uint32_t env, int index) { return uint8_t(env >> (8 * index)); }
// Bytes above 127 count as 127, so a stray high bit cannot push a node past its stage's full
// width.
float stage(uint32_t env, int index) { return float(std::min<uint8_t>(env_byte(env, index), 127)); }

// clamp(round(v), 0, 127) into byte `index` of `env`.
uint32_t with_byte(uint32_t env, int index, float v) {
    // A NaN ends up as 0, since round_i32 turns it into 0 before the clamp.
    const uint32_t b = uint32_t(std::clamp(round_i32(v), 0, 127));
    const int shift = 8 * index;
    // The old byte is cleared before the new one goes in, and the other three keep their bits:
    // 63.6 into byte 2 of 0 gives 0x00400000.
    return (env & ~(0xFFu << shift)) | (b << shift);
}

}  // namespace

// Returns the index of the dragged node and the pointer's place in unit coordinates, the inverse
// of to_screen. Nothing moves here: the caller must turn the result into new nodes and pass them
// in for the next drawing. If several nodes report a drag, the last one wins.
std::optional<std::pair<size_t, ui::Vec2>> line_graph(ui::Ui& ui, std::string_view key, const ui::Rect& rect,
                                                      std::span<const ui::Vec2> points,
                                                      std::span<const ui::Vec2> nodes) {
    std::optional<std::pair<size_t, ui::Vec2>> result;
    // Drag states are kept because the nodes are drawn in a later loop, on top of the grid dots
    // and the line.
    std::vector<bool> dragged(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const ui::Vec2 q = to_screen(rect, nodes[i]);
        const ui::Response r = ui.interact({{q.x - 8, q.y - 8}, {q.x + 8, q.y + 8}},
                                           widget_id(ui, "kit_node", key, i), ui::Sense::drags());
        dragged[i] = r.dragged;
        if (r.dragged && r.pointer)
            result = {i,
                      {std::clamp((r.pointer->x - rect.min.x) / rect.width(), 0.0f, 1.0f),
                       std::clamp((rect.max.y - r.pointer->y) / rect.height(), 0.0f, 1.0f)}};
    }
    for (int c = 1; c <= 7; ++c)
        for (int row = 1; row <= 3; ++row)
            ui.circle_filled(
                {rect.min.x + rect.width() * float(c) / 8, rect.min.y + rect.height() * float(row) / 4}, 0.6f,
                ui::Color::hex(0x2C2C2C));
    if (points.size() >= 2) {
        std::vector<ui::Vec2> mapped;
        mapped.reserve(points.size());
        for (ui::Vec2 p : points) mapped.push_back(to_screen(rect, p));
        ui.path(mapped, false, PRIMARY, 1.5f);
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (dragged[i])
            ui.circle_filled(to_screen(rect, nodes[i]), 3.2f, ACCENT);
        else
            ui.circle_filled(to_screen(rect, nodes[i]), 2.4f, PRIMARY);
    }
    return result;
}

// Stages are laid end to end, so each x builds on the one before and a longer attack shifts
// everything to its right. Byte 2 is a height, not a width. The nodes are polyline points 1, 2 and
// 4; point 3, the end of the plateau, cannot be dragged.
EnvPoints env_points(uint32_t env) {
    const float a = ENV_MIN + stage(env, 0) * ENV_STAGE / 127;
    const float d = a + ENV_MIN + stage(env, 1) * ENV_STAGE / 127;
    const float s = d + ENV_PLATEAU;
    const float r = s + ENV_MIN + stage(env, 3) * ENV_STAGE / 127;
    const float level = stage(env, 2) / 127;
    return {{ui::Vec2{0, 0}, {a, 1}, {d, level}, {s, level}, {r, 0}, {1, 0}},
            {ui::Vec2{a, 1}, {d, level}, {r, 0}}};
}

// Undoes the arithmetic of env_points for one node, so both must change together. Each width is
// measured from the end of the previous stage, as computed from the old bytes.
uint32_t env_drag(uint32_t env, size_t node, float x, float y) {
    const EnvPoints p = env_points(env);
    switch (node) {
        case 0:
            return with_byte(env, 0, (x - ENV_MIN) / ENV_STAGE * 127);
        // This node carries two values: x sets byte 1 and y sets byte 2. The other nodes ignore y.
        case 1: {
            const float a = p.nodes[0].x;
            env = with_byte(env, 1, (x - a - ENV_MIN) / ENV_STAGE * 127);
            return with_byte(env, 2, std::clamp(y, 0.0f, 1.0f) * 127);
        }
        default: {
            const float s = p.polyline[3].x;
            return with_byte(env, 3, (x - s - ENV_MIN) / ENV_STAGE * 127);
        }
    }
}

// A drag can return the same word it was given, when the movement is too small to change a rounded
// byte.
std::optional<uint32_t> env_graph(ui::Ui& ui, std::string_view key, const ui::Rect& rect, uint32_t env) {
    const EnvPoints p = env_points(env);
    const auto hit = line_graph(ui, key, rect, p.polyline, p.nodes);
    if (!hit) return std::nullopt;
    return env_drag(env, hit->first, hit->second.x, hit->second.y);
}

}  // namespace kwo_plugin::native_ui::kit
