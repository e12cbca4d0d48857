#pragma once
// The MD-2 MOD page (key mode, the three modulation amounts with their
// depths, the modulator level and its depth, tempo sync) and VOCODER page
// (formant type, auto note, the attack and release envelope, the levels).
#include <array>
#include <cstdint>

#include "plugin/native_ui/card.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md2::page_mod {

// The vocoder envelope in graph units (x 0..1 left to right, y 0..1 bottom
// to top): attack and release clamped to 100, five points and two handles
// (the end of the attack, the end of the release).
struct Envelope {
    uint8_t attack = 0, release = 0;
    float xa = 0, xr = 0;
    std::array<ui::Vec2, 5> points;
    std::array<ui::Vec2, 2> handles;
};
Envelope envelope(uint8_t attack, uint8_t release);
// The attack a drag of the attack handle to x gives (0..100).
uint8_t attack_at(float x);
// The release a drag of the release handle to x gives, with the attack's end
// at xa (0..100).
uint8_t release_at(float x, float xa);

// The MOD page in the content rectangle `c`.
void draw(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions);
// The VOCODER page in the content rectangle `c`.
void draw_vocoder(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::card::md2::page_mod
