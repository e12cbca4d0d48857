#pragma once
// The MD-2 EQ / AMP page: the response graph of the two-band equalizer with
// one handle per band (frequency across, gain up, the wheel over a handle
// changing its Q), the band rings and the amplifier rings.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugin/native_ui/card.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md2::page_eq {

// One band as stored (indices clamped to their lists) and as the graph uses
// it (hertz, Q, decibels).
struct Band {
    uint8_t frequency = 0, q = 0, gain = 0;
    float hz = 0, quality = 0, decibels = 0;
};
// Band b (0 for EQ 1, 1 for EQ 2) of an image.
Band band(std::span<const uint8_t> image, size_t b);

// The graph's x of a frequency (logarithmic, 50 Hz to 20 kHz) and back.
float x_of(float hz);
float hz_at(float x);
inline constexpr size_t CURVE_POINTS = 161;
// The response of both bands over the graph, left to right.
std::array<ui::Vec2, CURVE_POINTS> curve(const Band& a, const Band& b);
// A band's handle: its frequency across, its gain up.
ui::Vec2 handle(const Band& b);
// The index of the table frequency nearest to `hz` on a logarithmic scale;
// ties keep the lower index.
size_t nearest_frequency(float hz);
// The stored gain (0..30) a handle dragged to y gives.
uint8_t gain_at(float y);

// The page in the content rectangle `c`.
void draw(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::card::md2::page_eq
