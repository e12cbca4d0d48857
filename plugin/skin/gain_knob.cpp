/*
 * Turns one frame's response of a knob into Begin, Set and End steps, while temporary storage
 * carries the gesture's own value from frame to frame. Drags spread their steps over several
 * frames; wheel steps and double-clicks append a whole gesture at once. The display reads the same
 * stored values, so it follows the gesture and not the parameter.
 */
#include "plugin/skin/gain_knob.h"

#include <algorithm>
#include <cmath>

namespace kwo_plugin::gain {

namespace {

ui::Id drag_key(ui::Id knob) { return ui::combine(knob, "gain_drag"); }
ui::Id wheel_key(ui::Id knob) { return ui::combine(knob, "gain_wheel"); }

std::optional<float> drag_value(ui::Ui& ui, ui::Id knob) {
    const auto v = ui.temp(drag_key(knob));
    // A missing entry or one of another type counts as no value, so callers fall back to the
    // parameter.
    if (v && std::holds_alternative<float>(*v)) return std::get<float>(*v);
    return std::nullopt;
}

std::optional<std::pair<float, double>> wheel_memo(ui::Ui& ui, ui::Id knob) {
    const auto v = ui.temp(wheel_key(knob));
    if (v && std::holds_alternative<std::pair<float, double>>(*v))
        return std::get<std::pair<float, double>>(*v);
    return std::nullopt;
}

void triple(std::vector<ControllerEdit>& edits, uint8_t index, float value) {
    edits.push_back({ControllerEdit::Begin, index, 0});
    edits.push_back({ControllerEdit::Set, index, value});
    edits.push_back({ControllerEdit::End, index, 0});
}

}  // namespace

std::pair<bool, float> wheel_running(ui::Ui& ui, ui::Id knob) {
    const auto memo = wheel_memo(ui, knob);
    if (!memo) return {false, 0};
    // The memo is not removed when it expires, so its value counts only while the flag is true.
    return {ui.input().time - memo->second < WHEEL_SECONDS, memo->first};
}

float shown(ui::Ui& ui, ui::Id knob, const ui::Response& response, float value) {
    if (response.dragged) return drag_value(ui, knob).value_or(value);
    const auto [running, memo] = wheel_running(ui, knob);
    return running ? memo : value;
}

void interact(ui::Ui& ui, const ui::Response& r, uint8_t index, std::vector<ControllerEdit>& edits,
              float value, float default_value) {
    const ui::Id knob = r.id;
    // The three checks stand in gesture order, so a drag that starts and stops in one frame still
    // yields Begin, Set, End.
    if (r.drag_started) {
        ui.set_temp(drag_key(knob), value);
        edits.push_back({ControllerEdit::Begin, index, 0});
    }
    if (r.dragged) {
        const float base = drag_value(ui, knob).value_or(value);
        // Right and up both raise the value: from 0.5, a move of 10 right and 10 up adds 20 / 200
        // and gives 0.6.
        const float next = std::clamp(base + (r.drag_delta.x - r.drag_delta.y) / DRAG_POINTS, 0.0f, 1.0f);
        ui.set_temp(drag_key(knob), next);
        edits.push_back({ControllerEdit::Set, index, next});
    }
    if (r.drag_stopped) edits.push_back({ControllerEdit::End, index, 0});
    if (r.clicked && r.double_clicked) {
        // Otherwise a wheel memo still running would hide the default just set.
        ui.drop_temp(wheel_key(knob));
        triple(edits, index, default_value);
        return;
    }
    if (!r.hovered || r.dragged) return;
    float& dy = ui.input().scroll.y;
    if (!(std::fabs(dy) > 0.01f)) return;
    const float amount = dy;
    // Uses up the scroll, so later readers of this frame's input don't act on it as well.
    dy = 0;
    const auto [running, memo] = wheel_running(ui, knob);
    const float base = running ? memo : value;
    const float next = std::clamp(base + amount * 0.125f / DRAG_POINTS, 0.0f, 1.0f);
    // Storing the time anew extends the run, so steady scrolling keeps building on the memo.
    ui.set_temp(wheel_key(knob), std::pair{next, ui.input().time});
    triple(edits, index, next);
}

}  // namespace kwo_plugin::gain
