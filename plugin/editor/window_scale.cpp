/*
 * Converts window sizes to a zoom and zooms back to window sizes, both against the skin's base
 * canvas. A drag or double-click in resize_grip picks a zoom, size_at turns it into a size and the
 * record takes the request. apply_zoom then derives the zoom from the size the record holds, not
 * from the one asked for.
 */
#include "plugin/editor/window_scale.h"

#include <algorithm>
#include <cmath>

#include "kwo/saturate.h"

namespace kwo_plugin::window_scale {

std::pair<uint32_t, uint32_t> default_size(bool panel) { return size_at(panel ? 0.6666667f : 1.25f, panel); }

float zoom_for(uint32_t w, uint32_t h, bool panel) {
    const Base b = base(panel);
    const float sx = float(w) / float(b.width), sy = float(h) / float(b.height);
    const double m = (double(sx) + double(sy)) * 0.5;
    // Rounded sides give slightly unequal ratios, so ratios within 2% are averaged: the panel at
    // 1040 × 381 has 0.6667 and 0.6661 and gets about 0.6664. Otherwise the smaller ratio keeps
    // the whole canvas visible, with no upper limit.
    if (std::max(sx, sy) * 0.02f >= std::fabs(sx - sy) && m >= 0.595 && m <= 2.505)
        return std::clamp(float(m), 0.6f, 2.5f);
    float z;
    if (std::isnan(sx))
        z = sy;
    else if (std::isnan(sy))
        z = sx;
    else
        z = std::min(sx, sy);
    if (std::isnan(z)) return 0.1f;
    return std::max(z, 0.1f);
}

bool apply_zoom(float& zoom, framework::EditorState& record, bool panel) {
    const auto [w, h] = record.size();
    const float z = zoom_for(w, h, panel);
    if (std::fabs(zoom - z) > 0.0001f) {
        zoom = z;
        return true;
    }
    return false;
}

std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, bool panel, double scale) {
    if (!std::isfinite(scale) || scale <= 0) scale = 1;
    const Base b = base(panel);
    const double bw = b.width * scale, bh = b.height * scale;
    // The tighter side decides: HD at scale 2 within 1000 × 900 gives 1000 × 750. Below 0.6 the
    // clamp wins and the result exceeds the given size.
    const double z = std::clamp(std::min(double(w) / bw, double(h) / bh), 0.6, 2.5);
    // Floored, so that the size stays within the given one.
    return {uint32_t(std::floor(bw * z + 1e-9)), uint32_t(std::floor(bh * z + 1e-9))};
}

std::pair<uint32_t, uint32_t> size_at(double z, bool panel) {
    const Base b = base(panel);
    return {kwo::saturate<uint32_t>(std::round(b.width * z)),
            kwo::saturate<uint32_t>(std::round(b.height * z))};
}

void resize_grip(ui::Ui& ui, framework::EditorState& record, bool panel, const ui::Rect& central) {
    const ui::Vec2 c = central.max;
    const ui::Rect square{{c.x - 16, c.y - 16}, c};
    const ui::Response r =
        ui.interact(square, ui::combine(ui::ROOT_ID, "kwo-resize-grip"), ui::Sense::click_and_drag());
    std::optional<double> z;
    if (r.clicked && r.double_clicked) {
        z = panel ? 0.6666667f : 1.25f;
    } else if (r.dragged && r.pointer) {
        // The pointer in logical window pixels: points × zoom.
        const ui::Input& in = ui.input();
        const float native = in.native_scale > 0 ? in.native_scale : 1.0f;
        const float f = in.pixels_per_point / native;
        const Base b = base(panel);
        const float rx = r.pointer->x * f / float(b.width), ry = r.pointer->y * f / float(b.height);
        // Both axes count equally: a pointer at (800, 480) on HD gives 1.25 and 1.0, so 1.125 and
        // a request for 720 × 540.
        z = std::clamp((double(rx) + double(ry)) * 0.5, 0.6, 2.5);
    }
    if (z) {
        const auto size = size_at(*z, panel);
        // A pointer held still must not ask again every frame.
        if (size != record.size()) record.request_size(size.first, size.second);
    }
    if (r.hovered) ui.set_cursor(ui::CursorIcon::ResizeNwSe);
    const ui::Color color{255, 255, 255, uint8_t(r.hovered || r.dragged ? 150 : 70)};
    for (const float d : {7.0f, 11.0f, 15.0f}) ui.line({c.x - d, c.y - 3}, {c.x - 3, c.y - d}, color, 1);
}

}  // namespace kwo_plugin::window_scale
