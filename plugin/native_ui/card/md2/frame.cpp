/*
 * Runs one frame of the MD-2 card and supplies the small helpers its pages share. draw puts the
 * header strip on top, lets md2_page pick the page for the content rectangle, and ends with the
 * navigation line, which may store another page. Values come from the card image each frame, and
 * the controls here send an edit only when the value differs from the one read. The stepping
 * helpers wrap or clamp their results, so that a click, drag or wheel step ends within the
 * parameter's range.
 */
#include <algorithm>
#include <cmath>

#include "kwo/strfmt.h"
#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/card/md2/page_carrier.h"
#include "plugin/native_ui/card/md2/page_eq.h"
#include "plugin/native_ui/card/md2/page_fx.h"
#include "plugin/native_ui/card/md2/page_home.h"
#include "plugin/native_ui/card/md2/page_mod.h"
#include "plugin/native_ui/card/md2/params.h"
#include "plugin/native_ui/card/page_patches.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/system_keys.h"

namespace kwo_plugin::native_ui::card::md2 {

namespace {

// The header strip: algorithm stepper, voice mode, tempo, system keys.
void header(ui::Ui& ui, const ui::Rect& area, CardUiState& state, Actions& actions) {
    const float x0 = area.min.x, y0 = area.min.y, x1 = area.max.x;
    const float cx = x0 + 24, hy = y0 + 12;
    ui.line({x0, y0 + 24}, {x1, y0 + 24}, kit::TRACK, 1.0f);

    const Param& algorithm = params::COMMON[0].param;
    const uint8_t a = read_value(state, algorithm);
    const auto [step, right] =
        stepper_item(ui, "md2_algo", "ALGO", params::algorithm_text(a), true, cx, y0, y0 + 24);
    // The twelve algorithms wrap round: from 11 a step of +1 gives 0, and from 0 a step of -1
    // gives 11.
    if (step != 0) write_value(state, actions, algorithm, cycle(a, 0, 11, step));

    const float ww =
        words(ui, "md2_status_mono_poly", state, actions, params::VOICE_MODE, right + 12, hy, 9.0f);

    // The strip is laid out from left to right by measured widths, so the tempo moves when the
    // algorithm text or the voice mode words before it change width.
    const float xb = right + 12 + ww + 12;
    const uint16_t t = params::tempo(state.image);
    const float wb =
        kit::spaced_label(ui, ui::Align::left_center(), "BPM", kit::SECONDARY, xb, hy, 7.5f, 1.0f);
    const std::string text = params::tempo_text(t);
    const ui::FontId font = kit::mono(ui, 9.5f);
    const float xv = xb + wb + 6;
    const float tt = kit::text_width(ui, font, text);
    // The hit area runs from the BPM caption to 2 points past the number, over the full height of
    // the strip, so the caption can be dragged as well.
    const ui::Response r =
        ui.interact({{xb, y0}, {xv + tt + 2, y0 + 24}}, ui.id("md2_tempo"), ui::Sense::click_and_drag());
    uint16_t next = t;
    // A drag takes precedence, so the wheel is read only while the pointer hovers without
    // dragging.
    if (r.dragged)
        next = tempo_dragged(t, r.drag_delta);
    else if (r.hovered)
        next = tempo_stepped(t, scroll_step(ui));
    // The comparison avoids sending an edit on every frame. `text` was made before the edit, so
    // the new tempo is drawn from the next frame on.
    if (next != t) params::set_tempo(state, actions, next);
    ui.text({xv, hy}, ui::Align::left_center(), text, font,
            r.hovered || r.dragged ? kit::ACCENT : kit::PRIMARY);

    system_keys(ui, {area.min, {x1, y0 + 24}}, state.system_keys, actions);
}

std::string patch_label(uint8_t i) { return three_digits(i); }

void patches(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions) {
    const std::optional<size_t> clicked =
        page_patches::patches_page(ui, "md2_patches", c, state, patch_label, state.md2_program);
    if (!clicked) return;
    const uint8_t program = uint8_t(*clicked);
    // The stored program follows the click only if program_change reports success; otherwise the
    // previous one stays selected.
    if (state.program_change(actions, program)) state.md2_program = program;
}

}  // namespace

// The bottom inset of 40 is the height of the navigation line in draw, and the top one leaves 16
// points below the 24-point header. Change them together.
ui::Rect content(const ui::Rect& area) {
    return {{area.min.x + 24, area.min.y + 40}, {area.max.x - 24, area.max.y - 40}};
}

void draw(ui::Ui& ui, const ui::Rect& area, CardUiState& state, Actions& actions) {
    header(ui, area, state, actions);
    const ui::Rect c = content(area);
    switch (state.md2_page) {
        case PATCHES:
            patches(ui, c, state, actions);
            break;
        case CARRIER:
            page_carrier::draw(ui, c, state, actions);
            break;
        case MOD:
            page_mod::draw(ui, c, state, actions);
            break;
        case VOCODER:
            page_mod::draw_vocoder(ui, c, state, actions);
            break;
        case EQ_AMP:
            page_eq::draw(ui, c, state, actions);
            break;
        case FX:
            page_fx::draw(ui, c, state, actions);
            break;
        default:
            page_home::draw(ui, c, state, actions);
            break;
    }
    // The index chosen in the navigation line is stored as md2_page, so PAGE_NAMES must keep the
    // order of the Page enum. The page for this frame is already drawn by then, and the new one
    // appears on the next.
    std::vector<std::string> names(PAGE_NAMES.begin(), PAGE_NAMES.end());
    const ui::Rect nav{{area.min.x, area.max.y - 40}, area.max};
    if (const std::optional<size_t> chosen = kit::nav_line(ui, "md2", nav, names, 24.0f, state.md2_page))
        state.md2_page = unsigned(*chosen);
}

uint8_t byte_at(std::span<const uint8_t> image, size_t offset) {
    return offset < image.size() ? image[offset] : 0;
}

void caption(ui::Ui& ui, std::string_view text, float x, float y) {
    kit::spaced_label(ui, ui::Align::left_center(), text, kit::SECONDARY, x, y, 7.5f, 1.2f);
}

void switch_toggle(ui::Ui& ui, std::string_view id, const ui::Rect& rect, std::string_view text,
                   CardUiState& state, Actions& actions, const Param& param) {
    const bool on = byte_at(state.image, param.offset) != 0;
    if (kit::toggle(ui, id, rect, text, on)) write_value(state, actions, param, on ? 0 : 1);
}

int32_t scroll_step(ui::Ui& ui) { return kit::wheel_step(ui, true); }

// The sum is an int, so the inner cast is what wraps 255 + 1 to 0 and keeps the text at three
// digits.
std::string three_digits(uint8_t n) { return kwo::strfmt("%03u", unsigned(uint8_t(n + 1))); }

int32_t cycle(int32_t c, int32_t lo, int32_t hi, int32_t step) {
    // The 64-bit type keeps the count from overflowing when lo and hi span the whole int32_t
    // range.
    const int64_t n = int64_t(hi) - lo + 1;
    int64_t r = (int64_t(c) - lo + step) % n;
    // The remainder takes the sign of the dividend, so stepping back from lo leaves it negative.
    // For 0 in 0..11 with step -1 it is -1, and adding 12 gives 11.
    if (r < 0) r += n;
    return int32_t(lo + r);
}

uint16_t tempo_dragged(uint16_t tenths, ui::Vec2 delta) {
    // Screen y grows downwards, so it is subtracted to make an upward drag raise the tempo. Moving
    // 3 points right and 1 up gives (3 + 1) * 2 = 8 tenths, or 0.8 BPM. A movement that rounds to
    // 0 returns the tempo as it was.
    const int32_t n = kit::round_i32((delta.x - delta.y) * 2);
    if (n == 0) return tenths;
    return uint16_t(std::clamp<int64_t>(int64_t(tenths) + n, params::TEMPO_MIN, params::TEMPO_MAX));
}

uint16_t tempo_stepped(uint16_t tenths, int32_t step) {
    // One step is 10 tenths, and the sum is made in 64 bits before clamping: 2495 plus one step is
    // 2505, which becomes 2500.
    return uint16_t(
        std::clamp<int64_t>(int64_t(tenths) + 10 * int64_t(step), params::TEMPO_MIN, params::TEMPO_MAX));
}

void ring_grid(ui::Ui& ui, std::string_view prefix, unsigned columns, bool compact, CardUiState& state,
               float x, float y, float width, Actions& actions, std::span<const Labelled> entries) {
    // Zero columns must return here, before the division below.
    if (entries.empty() || columns == 0) return;
    const float cw = width / float(columns);
    const RingSize size = compact ? 1 : 0;
    const float height = RING_CELL_HEIGHT[size];
    for (size_t i = 0; i < entries.size(); ++i) {
        const ui::Rect cell{{x + float(i) * cw, y}, {x + float(i + 1) * cw, y + height}};
        // The prefix is printed with an explicit length because a string_view need not end in a
        // null character. The index keeps the ids within a grid distinct.
        ring(ui, kwo::strfmt("%.*s_%zu", int(prefix.size()), prefix.data(), i), cell, size, entries[i].label,
             state, actions, entries[i].param);
    }
}

ui::Rect hero_word(ui::Ui& ui, std::string_view id, CardUiState& state, Actions& actions, float x, float y,
                   const Param& param) {
    const ui::FontId font = kit::mono(ui, 40);
    const int32_t lo = param.min, hi = param.max;
    const uint8_t c = read_value(state, param);
    const std::string text = param.show.text(c);
    const float w = kit::text_width(ui, font, text);
    const ui::Rect hit{{x - 4, y - 24}, {x + w + 4, y + 24}};
    // The caller's id is combined with a fixed one, so it can't clash with another widget that
    // uses the same text. The hit rectangle is measured from the current text and changes width
    // with the value.
    const ui::Response r = ui.interact(hit, ui::combine(ui.id("md2_hero"), id), ui::Sense::clicks());
    int32_t n = c;
    if (kit::clicked(r))
        n = cycle(read_value(state, param), lo, hi, 1);
    else if (r.hovered)
        if (const int32_t s = scroll_step(ui)) n = cycle(c, lo, hi, s);
    // Nothing is written when the step leads back to the same value, as with a parameter whose min
    // equals its max. The word drawn below is still the old one in this frame.
    if (n != c) write_value(state, actions, param, n);
    ui.text({x, y}, ui::Align::left_center(), text, font, r.hovered ? kit::SECONDARY : kit::PRIMARY);
    return hit;
}

}  // namespace kwo_plugin::native_ui::card::md2
