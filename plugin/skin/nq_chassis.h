#pragma once
// The instrument's front panel as one picture drawn by the program: body
// with grain, trim bands, slots and rails, the screen bezel, the key wells,
// knobs at rest, jacks, sockets, switches, LEDs, the power rocker and the
// printed legends. The panel view lays the moving parts over it at the same
// coordinates (panel units; one unit is one pixel at scale 1).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "plugin/skin/assets.h"
#include "plugin/skin/chassis.h"

struct FT_FaceRec_;

namespace kwo_plugin::skin::nq_chassis {

inline constexpr uint32_t PANEL_W = 1560, PANEL_H = 572;

// A knob's centre and radius.
struct Knob {
    float x, y, r;
};

// The eight edit knobs, 1 to 8.
// clang-format off
inline constexpr std::array<Knob, 8> EDIT_KNOBS = {{
    {1103.1428f, 113.2857f, 31.5714f}, {1183.9286f, 113.2857f, 31.5714f},
    {1265.6428f, 113.2857f, 31.5714f}, {1346.4286f, 113.2857f, 31.5714f},
    {1103.1428f, 182.9286f, 31.5714f}, {1183.9286f, 182.9286f, 31.5714f},
    {1265.6428f, 182.9286f, 31.5714f}, {1346.4286f, 182.9286f, 31.5714f},
}};
// clang-format on
inline constexpr Knob INPUT_KNOB{328.7143f, 111.4286f, 30.6429f};
inline constexpr Knob VOLUME_KNOB{432.7143f, 111.4286f, 30.6429f};
inline constexpr Knob VALUE_DIAL{1110.5714f, 400.2143f, 28.7857f};

// The cached image of `scale` (1 or 2), rendered on first use; callers of
// the same scale wait for that one rendering and get the same image.
const assets::Rgba& image_for(uint32_t scale);
// A new image of (1560 scale) × (572 scale) pixels, alpha 255.
assets::Rgba render(uint32_t scale);

// One rotary knob with its scale ring.
void knob(chassis::Canvas& canvas, const Knob& k);
// One rubber-gripped knob with `ridges` ridges round its rim.
void rubber_knob(chassis::Canvas& canvas, const Knob& k, uint32_t ridges);
// One legend of `face`, centred on x and vertically centred on y, `size`
// panel units high.
void label(chassis::Canvas& canvas, FT_FaceRec_* face, std::string_view text, const chassis::Paint& paint,
           double x, double y, double size);

}  // namespace kwo_plugin::skin::nq_chassis
