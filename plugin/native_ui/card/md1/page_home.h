#pragma once
// The MD-1 HOME page: the program number with its arrows, the patch name,
// key mode and reverb, the randomiser row, the two tone lanes, the tone
// balance crossfader and a row of the most used rings.
#include <cstdint>
#include <string_view>

#include "plugin/native_ui/card.h"

namespace kwo_plugin::native_ui::card::md1::page_home {

// The program `step` (-1 or +1) away from `program`, wrapping over 0..63.
uint8_t step_program(uint8_t program, int step);
// The crossfader knob's x for a balance of 0..100 on the track from left to
// right.
float crossfader_x(uint8_t balance, float left, float right);

// One tone lane at (x, y): caption, tone name, the partial mute buttons
// around the structure's join and the chorus type.
void lane(ui::Ui& ui, CardUiState& state, Actions& actions, unsigned tone, std::string_view caption, float x,
          float y);

// The page in the content rectangle.
void draw(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::card::md1::page_home
