#pragma once
// The key-cap sprite sheet of the panel skin: every key of the instrument's
// panel at rest and held down, drawn once per process and scale into an
// image with real alpha. Row i of the sheet belongs to entry i of the cap
// table, which the chassis's key wells and the panel view's hit areas also
// use; column 0 is the key at rest, column 1 the key held.
#include <array>
#include <cstdint>
#include <optional>

#include "plugin/skin/assets.h"
#include "plugin/skin/chassis.h"

namespace kwo_plugin::skin::nq_caps {

// A key's hit area in panel units, and whether it is one of the twelve
// key-pad keys (kind 1), which carry an LED window.
struct Cap {
    float x, y, w, h;
    uint8_t kind;
    bool operator==(const Cap&) const = default;
};

// clang-format off
inline constexpr std::array<Cap, 25> CAPS = {{
    {309.2143f, 257.2143f, 40.8571f, 26, 1},
    {361.2143f, 257.2143f, 40.8571f, 26, 1},
    {413.2143f, 257.2143f, 40.8571f, 26, 1},
    {309.2143f, 314.7857f, 40.8571f, 26, 1},
    {361.2143f, 314.7857f, 40.8571f, 26, 1},
    {413.2143f, 314.7857f, 40.8571f, 26, 1},
    {309.2143f, 372.3571f, 40.8571f, 26, 1},
    {361.2143f, 372.3571f, 40.8571f, 26, 1},
    {413.2143f, 372.3571f, 40.8571f, 26, 1},
    {309.2143f, 432.7143f, 40.8571f, 26, 1},
    {308.2857f, 191.2857f, 42.7143f, 27.8571f, 0},
    {360.2857f, 191.2857f, 42.7143f, 27.8571f, 0},
    {412.2857f, 191.2857f, 42.7143f, 27.8571f, 0},
    {361.2143f, 432.7143f, 40.8571f, 26, 1},
    {413.2143f, 432.7143f, 40.8571f, 26, 1},
    {1148.6428f, 360.2857f, 40.8571f, 26, 0},
    {1199.7142f, 360.2857f, 40.8571f, 26, 0},
    {1250.7856f, 360.2857f, 40.8571f, 26, 0},
    {1148.6428f, 416, 40.8571f, 26, 0},
    {1199.7142f, 416, 40.8571f, 26, 0},
    {1250.7856f, 416, 40.8571f, 26, 0},
    {1090.1428f, 475.4286f, 40.8571f, 27.8571f, 0},
    {1147.7142f, 475.4286f, 40.8571f, 27.8571f, 0},
    {1199.7142f, 475.4286f, 40.8571f, 27.8571f, 0},
    {1250.7856f, 475.4286f, 40.8571f, 27.8571f, 0},
}};
// clang-format on

// A cell of the sheet in panel units; the sheet is 2 × 25 cells.
inline constexpr double CELL_W = 52, CELL_H = 38;
inline constexpr uint32_t SHEET_W = 104, SHEET_H = 950;

// The cached sheet of `scale` (1 or 2), rendered on first use; callers of
// the same scale wait for that one rendering.
const assets::Rgba& image_for(uint32_t scale);
// A new sheet of 104 scale × 950 scale pixels.
assets::Rgba render_sheet(uint32_t scale);
// Cap `cap` into row `row` of the sheet, at rest or held.
void draw_cell(chassis::Canvas& canvas, const Cap& cap, uint32_t row, bool held);
// A rounded rectangle (in pixels) filled with a vertical gradient from
// `top` to `bottom`.
void gradient(chassis::Canvas& canvas, const chassis::Clip& rect, const chassis::Paint& top,
              const chassis::Paint& bottom);
// A soft glow of a rounded rectangle (panel units), blurred by `sigma`
// pixels, through the optional clip (pixels).
void blurred(chassis::Canvas& canvas, const chassis::Rect& rect, const chassis::Paint& paint,
             const std::optional<chassis::Clip>& clip, double radius, double sigma, float opacity);

}  // namespace kwo_plugin::skin::nq_caps
