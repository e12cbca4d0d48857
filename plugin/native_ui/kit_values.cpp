// The kit's value widgets: the value ring, the randomiser's control row and
// the patch grid.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui::kit {

namespace {

constexpr float PI = std::numbers::pi_v<float>;

// Falls back to `otherwise` when nothing is stored under `id` or when the stored value has another
// type.
float stored_float(ui::Ui& ui, ui::Id id, float otherwise) {
    const std::optional<ui::TempValue> t = ui.temp(id);
    if (t && std::holds_alternative<float>(*t)) return std::get<float>(*t);
    return otherwise;
}

}  // namespace

// Gives at most one step per call, however far the wheel turned. Scroll beyond 0.01 is set to zero
// once used, so that code reading the input later in the frame does not scroll too; movement
// between 0.01 and 0.5 is swallowed without a step.
int32_t wheel_step(ui::Ui& ui, bool hovered) {
    if (!hovered) return 0;
    const float s = ui.input().scroll.y;
    if (std::fabs(s) > 0.01f) ui.input().scroll.y = 0;
    if (std::fabs(s) > 0.5f) return s > 0 ? 1 : -1;
    return 0;
}

// Rounds halves away from zero and saturates, because casting a float outside the int32_t range is
// undefined behaviour.
int32_t round_i32(float x) {
    if (std::isnan(x)) return 0;
    const float r = std::round(x);
    // The bound is 2^31 with >=, as a float cannot hold 2147483647 exactly. The lower limit is
    // exact, so -2^31 itself passes to the cast.
    if (r >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (r < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// With `is_signed`, 5 reads "+5", while 0 and negative values get no added sign.
std::string ring_text(int32_t value, bool is_signed) {
    return kwo::strfmt(is_signed && value > 0 ? "+%d" : "%d", value);
}

std::optional<int32_t> value_ring(ui::Ui& ui, std::string_view key, const ui::Rect& box, uint8_t size,
                                  const Ring& ring) {
    // A range that starts below zero is what makes the ring show plus signs.
    const bool is_signed = ring.min < 0;
    return value_ring_with(ui, key, box, size, ring,
                           [is_signed](int32_t v) { return ring_text(v, is_signed); });
}

// Returns a value only when the input of this frame changes it; the caller stores it. A double
// click restores the default and shuts out drag and wheel for that frame. `ring.min` must not
// exceed `ring.max`, as std::clamp requires.
std::optional<int32_t> value_ring_with(ui::Ui& ui, std::string_view key, const ui::Rect& box, uint8_t size,
                                       const Ring& ring, const std::function<std::string(int32_t)>& format) {
    const float d = size == RING_LARGE ? 64 : size == RING_MEDIUM ? 44 : 20;
    const float r = d / 2;
    const float cx = (box.min.x + box.max.x) / 2, cy = box.min.y + r;
    const ui::Id id = widget_id(ui, "kit_ring", key);
    const ui::Response resp =
        ui.interact({{cx - r, box.min.y}, {cx + r, box.min.y + d}}, id, ui::Sense::click_and_drag());
    // At least 1, so that a ring with min equal to max does not divide by zero when its angle is
    // computed.
    const float range = float(std::max(ring.max - ring.min, 1));
    const auto clamp = [&](int32_t v) { return std::clamp(v, ring.min, ring.max); };

    std::optional<int32_t> changed;
    if (resp.clicked && resp.double_clicked) {
        const int32_t v = clamp(ring.default_value);
        if (v != ring.value) changed = v;
    } else {
        // The drag runs on a float kept under the widget's id. Starting from the rounded value
        // each frame would lose movements smaller than one step.
        if (resp.drag_started) ui.set_temp(id, float(ring.value));
        if (resp.dragged) {
            // 130 pixels of vertical travel cover the whole range, or 520 with shift. Sideways
            // movement counts half, and up raises the value. With a range of 127, dragging up 10
            // pixels adds about 9.77, so 64 becomes 73.77 and is reported as 74.
            const float sensitivity = ui.input().shift ? 520.0f : 130.0f;
            const float stored = stored_float(ui, id, float(ring.value));
            const float t =
                std::clamp(stored + range / sensitivity * (0.5f * resp.drag_delta.x - resp.drag_delta.y),
                           float(ring.min), float(ring.max));
            ui.set_temp(id, t);
            const int32_t v = round_i32(t);
            if (v != ring.value) changed = v;
        }
        // The wheel counts from the value passed in and replaces a drag result of the same frame.
        if (const int32_t step = wheel_step(ui, resp.hovered)) {
            const int32_t v = clamp(ring.value + step);
            if (v != ring.value) changed = v;
        }
    }

    // Drawing uses the changed value at once, so the ring does not lag a frame behind the input.
    const int32_t v = clamp(changed.value_or(ring.value));
    const bool lit = resp.hovered || resp.dragged;
    const float rr = r - 1;
    ui.circle_stroke({cx, cy}, rr, lit ? SECONDARY : OUTLINE, 1.0f);
    // The scale starts at the lower left and sweeps 270 degrees over the top to the lower right; a
    // value in the middle of the range puts the dot at the top.
    const float start = 0.75f * PI;
    const float a = start + 1.5f * PI * std::clamp(float(v - ring.min) / range, 0.0f, 1.0f);
    if (resp.dragged && a - start > 0.02f) {
        // Segments follow the length of the arc: 40 for the full sweep, about 20 for half of it,
        // and never fewer than 2. The arc needs one more point than it has segments.
        const int n = std::max(int(std::ceil((a - start) / (1.5f * PI) * 40)), 2);
        std::vector<ui::Vec2> arc(size_t(n) + 1);
        for (int i = 0; i <= n; ++i) {
            const float t = start + (a - start) * float(i) / float(n);
            arc[size_t(i)] = {cx + rr * std::cos(t), cy + rr * std::sin(t)};
        }
        ui.path(arc, false, ACCENT, 1.5f);
    }
    const ui::Color dot = resp.dragged ? ACCENT : PRIMARY;
    ui.circle_filled({cx + rr * std::cos(a), cy + rr * std::sin(a)}, 2.5f, dot);
    // Small rings show neither value nor name, so `format` is not called for them.
    if (size != RING_SMALL) {
        const float largest = size == RING_LARGE ? 17 : 13;
        const std::string text = format(v);
        const float chars = float(std::max<size_t>(characters(text).size(), 1));
        // Estimates a character as 0.6 of the font size and fits the text into 62% of the
        // diameter. On the large ring four characters give 39.68 / 2.4, about 16.5, while three
        // would allow 22 and are capped at 17. Counting at least one character keeps an empty text
        // from dividing by zero.
        const float fitted = d * 0.62f / (chars * 0.6f);
        const float font_size = std::isnan(fitted) ? largest : std::min(largest, fitted);
        ui.text({cx, cy}, ui::Align::center(), text, mono(ui, font_size), dot);
        spaced_label(ui, ui::Align::center(), ring.name, lit ? PRIMARY : SECONDARY, cx, box.min.y + d + 8,
                     7.5f, 1.2f);
    }
    return changed;
}

// Lays the row out from its right edge `xr`, with the slider taking what the label leaves.
// `amount` is a fraction that is written only on a double click, drag or wheel step. The pair
// returned holds the press of the random button first, then that of UNDO.
std::pair<bool, bool> random_controls(ui::Ui& ui, std::string_view key, float& amount,
                                      const RandomControls& controls, float x, float xr, float y) {
    const ui::Rect undo{{xr - 48, y - 9}, {xr, y + 9}};
    const ui::Rect random{{xr - 166, y - 9}, {xr - 54, y + 9}};
    const float lw = spaced_label(ui, ui::Align::left_center(), "AMOUNT", SECONDARY, x, y, 7.5f, 1.0f);
    const ui::Rect slider{{x + lw + 8, y - 8}, {xr - 178, y + 8}};
    const ui::Id id = ui.id(std::string(key) + "_amount");
    const ui::Response resp = ui.interact(slider, id, ui::Sense::click_and_drag());
    const ui::FontId font = mono(ui, 9.5f);
    // Room for the widest reading, "100%", is set aside so that the track keeps its length while
    // the number changes.
    const float track_right = slider.max.x - text_width(ui, font, "100%") - 8;
    const float tw = track_right - slider.min.x;

    if (resp.clicked && resp.double_clicked) {
        amount = 0.25f;
    } else {
        // The drag is accumulated in percent, not as a fraction, so the stored value, the fallback
        // and the movement must all use that scale.
        if (resp.drag_started) ui.set_temp(id, std::clamp(amount, 0.0f, 1.0f) * 100);
        if (resp.dragged) {
            float p = stored_float(ui, id, std::clamp(amount, 0.0f, 1.0f) * 100);
            // In a very narrow row the track can shrink to nothing; the movement is then dropped,
            // not divided by zero.
            if (tw > 0) p = std::clamp(p + resp.drag_delta.x * 100 / tw, 0.0f, 100.0f);
            ui.set_temp(id, p);
            amount = p / 100;
        }
        // The wheel lands on whole percents: 0.256 is rounded to 26, and one step up gives 0.27. A
        // drag keeps its fractions.
        if (const int32_t step = wheel_step(ui, resp.hovered))
            amount = float(std::clamp(round_i32(std::clamp(amount, 0.0f, 1.0f) * 100) + step, 0, 100)) / 100;
    }

    const float shown = std::clamp(amount, 0.0f, 1.0f);
    ui.rect_filled({{slider.min.x, y - 1}, {track_right, y + 1}}, TRACK);
    ui.rect_filled({{slider.min.x, y - 1}, {slider.min.x + tw * shown, y + 1}}, ACCENT);
    ui.text({slider.max.x, y}, {1, 0.5f}, kwo::strfmt("%d%%", round_i32(shown * 100)), font,
            resp.hovered || resp.dragged ? ACCENT : PRIMARY);
    if (controls.muted)
        spaced_label(ui, ui::Align::left_center(), "MUTED", ACCENT, xr - 166, y - 20, 7.5f, 1.0f);
    const bool rolled =
        outline_button(ui, std::string(key) + "_random", random, controls.label, controls.random_enabled);
    // Drawn after the button, so that the bar lies over its bottom edge. 112 is the button's
    // width, from xr - 166 to xr - 54.
    if (controls.progress)
        ui.rect_filled(
            {{xr - 166, y + 7}, {xr - 166 + 112 * std::clamp(*controls.progress, 0.0f, 1.0f), y + 9}},
            ACCENT);
    const bool undone = outline_button(ui, std::string(key) + "_undo", undo, "UNDO", controls.undo_enabled);
    return {rolled, undone};
}

// Fills four columns row by row, with cells sized so that 64 entries cover `rect`. Entry 5 sits in
// the second column of the second row. Clicks and hovering are reported by index, for unnamed
// entries too.
PatchListResult patch_list(ui::Ui& ui, std::string_view key, const ui::Rect& rect,
                           std::span<const PatchListEntry> entries, std::optional<size_t> selected) {
    PatchListResult result;
    if (entries.empty()) return result;
    const ui::FontId number_font = mono(ui, 11);
    const ui::FontId name_font = proportional(ui, 12);
    const float cw = rect.width() / 4, ch = rect.height() / 16;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ui::Vec2 at{rect.min.x + cw * float(i % 4), rect.min.y + ch * float(i / 4)};
        const ui::Rect cell{at, {at.x + cw, at.y + ch}};
        const ui::Response r = ui.interact(cell, widget_id(ui, "", key, i), ui::Sense::clicks());
        // An empty `selected` equals no index, so no cell is then marked.
        const bool is_selected = selected == i;
        if (r.hovered) {
            ui.rect_filled(cell, ui::Color::hex(0xEDEDED, 10), {2, 2, 2, 2});
            result.hovered = i;
        }
        const float cy = cell.center().y;
        const PatchListEntry& e = entries[i];
        ui.text({cell.min.x, cy}, ui::Align::left_center(), e.number, number_font,
                is_selected ? ACCENT : SECONDARY);
        // The name starts after the measured number, so its room in the cell depends on how wide
        // the number is.
        const float nx = cell.min.x + text_width(ui, number_font, e.number) + 8;
        if (!e.name) {
            ui.text({nx, cy}, ui::Align::left_center(), "\xE2\x80\x94", name_font, DISABLED);
        } else {
            const ui::Color color = is_selected ? ACCENT : r.hovered ? PRIMARY : SECONDARY;
            ui.text({nx, cy}, ui::Align::left_center(),
                    ellipsize(ui, name_font, *e.name, cell.max.x - 12 - nx), name_font, color);
        }
        if (clicked(r)) result.clicked = i;
    }
    return result;
}

}  // namespace kwo_plugin::native_ui::kit
