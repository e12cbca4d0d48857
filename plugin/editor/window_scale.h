#pragma once
// The editor's zoom and its resize grip. The content is laid out on a fixed
// canvas per skin (640 × 480 for the HD skin, 1560 × 572 for the panel) and
// scaled as a whole to the window: the zoom follows from the window's
// logical size alone, so the window glue computes it before each frame
// starts and no frame is laid out at an old zoom. The grip in the bottom-right
// corner only asks for a new window size; the zoom follows once the host
// has resized the window.
#include <cstdint>
#include <utility>

#include "plugin/kwo_params.h"
#include "plugin/ui.h"

namespace kwo_plugin::window_scale {

struct Base {
    uint32_t width, height;
};
constexpr Base base(bool panel) { return panel ? Base{1560, 572} : Base{640, 480}; }
// The size a double-click on the grip asks for.
std::pair<uint32_t, uint32_t> default_size(bool panel);

// The zoom of a window of logical size w × h.
float zoom_for(uint32_t w, uint32_t h, bool panel);
// Writes the zoom of the record's size into `zoom` unless it is within
// 0.0001 already; returns whether it wrote.
bool apply_zoom(float& zoom, framework::EditorState& record, bool panel);

// The largest size of the base's aspect within w × h (physical pixels at
// `scale`), from 0.6 to 2.5 × the base.
std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, bool panel, double scale);

// The size the grip asks for at zoom `z`: the base × z, each side rounded
// (halves away from zero) and saturated to u32.
std::pair<uint32_t, uint32_t> size_at(double z, bool panel);

// The grip at the bottom-right corner of `central` (the central area's full
// rectangle): drawn last, over everything else; may request a new size.
void resize_grip(ui::Ui& ui, framework::EditorState& record, bool panel, const ui::Rect& central);

}  // namespace kwo_plugin::window_scale
