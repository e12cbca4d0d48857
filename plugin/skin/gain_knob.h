#pragma once
// The gain knobs: how a knob's hit area turns a drag, the scroll wheel and a
// double-click into host gestures on its gain parameter, and which value the
// knob shows meanwhile. A knob never sets the parameter: it appends
// ControllerEdit steps that the editor hands to the host after the frame.
//
// Per knob, in the toolkit's temporary storage under ids derived from the
// knob's id: the drag value (the gesture's own running value, so that a
// lagging parameter does not pull the knob back) and the wheel memo (the
// value and input time of the last wheel step).
#include <cstdint>
#include <utility>
#include <vector>

#include "plugin/params.h"
#include "plugin/ui.h"

namespace kwo_plugin::gain {

// Points of drag travel over the whole range.
inline constexpr float DRAG_POINTS = 200;
// Wheel steps within this time build on each other.
inline constexpr double WHEEL_SECONDS = 0.5;

// One frame of the knob whose hit area answered `response` (clicks and
// drags): appends the steps of parameter `index` to `edits`. `value` is the
// parameter's normalised value, `default_value` its normalised default.
void interact(ui::Ui& ui, const ui::Response& response, uint8_t index, std::vector<ControllerEdit>& edits,
              float value, float default_value);
// The normalised value the knob shows this frame.
float shown(ui::Ui& ui, ui::Id knob, const ui::Response& response, float value);
// Whether a wheel gesture of the knob still runs, and its memo's value.
std::pair<bool, float> wheel_running(ui::Ui& ui, ui::Id knob);

}  // namespace kwo_plugin::gain
