#pragma once
// The system keys strip that stays on screen in every page mode (the IN and
// OUT gain knobs, LCD, SETUP and PANIC), and two small widgets of the page
// frame's status strip: a stepper (label, value, DEC and INC arrows) and a
// switch text. They read only what the caller passes and report what the
// user does as actions or results; they keep no state of their own.
#include <cstdint>
#include <string_view>
#include <utility>

#include "plugin/native_ui.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui {

// The status dot's colour of an engine tone.
ui::Color status_color(uint8_t tone);

// Draws the strip in `strip` (its right end; the rest is not used) and
// appends what the user did to `actions`.
void system_keys(ui::Ui& ui, const ui::Rect& strip, const EngineInfo& info, Actions& actions);

// The step (-1, 0 or +1) of this frame and the right edge of the INC area.
std::pair<int32_t, float> stepper_item(ui::Ui& ui, std::string_view id, std::string_view label,
                                       std::string_view value, bool highlighted, float x, float top,
                                       float bottom);

// Whether the switch was clicked this frame, and the right edge of its label.
std::pair<bool, float> status_switch(ui::Ui& ui, std::string_view id, std::string_view label, bool on,
                                     ui::Vec2 at);

}  // namespace kwo_plugin::native_ui
