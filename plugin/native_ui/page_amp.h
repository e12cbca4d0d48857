#pragma once
// The synth pages' numeric value fields (an invisible drag field, a small
// readout, a large value), the envelope well, and the writes of the amp
// section: each stores a value in the page state's mirror and builds its
// data-set message; the caller hands the message to `NativeUiState::emit`.
#include <cstdint>
#include <string_view>
#include <utility>

#include "plugin/native_ui.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::page_amp {

struct DragResult {
    bool changed = false;
    int32_t value = 0;  // the value passed in unless changed
    bool dragged = false;
    bool hovered = false;
};

// An integer field over `rect`: a drag moves it by the range per 130 points
// (520 with Shift; up or right raises it, sideways counts half), the wheel
// one step a notch, a double-click restores the default. Draws nothing.
DragResult drag_value(ui::Ui& ui, std::string_view key, const ui::Rect& rect, int32_t value, int32_t min,
                      int32_t max, int32_t default_value);
// A label with a 15-point number under it at (x, y); "+" before positive
// values when `is_signed`. (changed, value) as `drag_value`.
std::pair<bool, int32_t> readout(ui::Ui& ui, std::string_view key, std::string_view label, int32_t value,
                                 float x, float y, int32_t min, int32_t max, int32_t default_value,
                                 bool is_signed);
// A label with a number of `size` points under it, `width` wide.
std::pair<bool, int32_t> big_value(ui::Ui& ui, std::string_view key, std::string_view label, int32_t value,
                                   float x, float y, float width, float size, int32_t min, int32_t max,
                                   int32_t default_value);

// Envelope kinds: the two ZYLA blocks' envelopes and the amp envelope; any
// other value counts as the second ZYLA block's.
enum EnvKind : uint8_t { ENV_ZYLA_1 = 0, ENV_ZYLA_2 = 1, ENV_AMP = 2 };

// The current zone's envelope `kind` as an editable graph; every value the
// user changed is written and emitted, in stage order.
void env_well(ui::Ui& ui, std::string_view key, const ui::Rect& rect, NativeUiState& state, Actions& actions,
              uint8_t kind);
// Stores stage `index` (0 attack, 1 decay, 2 sustain, 3 release; others
// count as attack) of the current zone's envelope `kind`; its message.
Bytes write_env(NativeUiState& state, uint8_t kind, uint8_t index, uint8_t value);

// The current zone's amp level, pan and LFO level depth (-63..63).
Bytes level_write(NativeUiState& state, int32_t value);
Bytes pan_write(NativeUiState& state, int32_t value);
Bytes lvl_lfo_write(NativeUiState& state, int32_t value);

// The AMP page in the page area: the current zone's TVA switch, envelope,
// level, pan, effect sends and LFO.
void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::page_amp
