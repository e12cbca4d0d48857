#pragma once
// The interactive front panel of the "Original panel (LCD)" skin: the drawn
// chassis under everything, key-cap sprites on its 25 keys, the eight edit
// knobs, the VALUE dial and the two gain knobs, SETUP and PANIC, the status
// block and the instrument's screen. Every key press, knob turn and dial
// step becomes a PanelInput sent through the Hub; nothing here waits for an
// answer. Positions are points relative to the panel's origin, 1560 × 572
// in all.
#include <array>
#include <cstdint>
#include <string_view>

#include "plugin/editor/state.h"
#include "plugin/skin/nq_caps.h"
#include "plugin/ui.h"

namespace kwo_plugin::panels::nq {

inline constexpr uint8_t NO_KEY = 255;
inline constexpr uint8_t ENTER_CODE = 18;

// A key: its panel switch code, its row in the cap table, its tooltip.
struct Key {
    uint8_t code;
    uint8_t row;
    const char* tooltip;
};
// The 25 keys in code order (code 18, ENTER, is the VALUE dial's click).
extern const std::array<Key, 25> KEYS;

// Which cached images a frame uses: 2 from 1.5 pixels per point up, else 1
// (also when the value is not a number).
uint32_t scale_for(float pixels_per_point);

// The panel for one frame in `area` (the editor frame's child area).
void panel(ui::Ui& ui, editor::State& state, const hub::Snapshot& snapshot, const ui::Rect& area);

// One key over the cap texture; its response, for the caller's look at its
// click.
ui::Response key(ui::Ui& ui, editor::State& state, ui::TextureHandle caps, const skin::nq_caps::Cap& cap,
                 float ox, float oy, uint8_t code, std::string_view tooltip);

// A knob's pointer and tick at `angle` degrees (0 at 12 o'clock,
// clockwise) over the chassis image.
void paint_knob_marks(ui::Ui& ui, float x, float y, float r, float ox, float oy, float angle);

// What the view holds on when its window closes: the switch of a held key
// is sent off and a touch in progress lifted, so that the instrument does
// not keep them until the editor opens again.
void release(editor::State& state);

}  // namespace kwo_plugin::panels::nq
