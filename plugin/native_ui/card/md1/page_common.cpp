/*
 * Lays out the patch-wide settings at fixed positions and turns clicks, drags and ring edits into
 * writes to the patch data. Most controls go through a Param taken from params::patch, while the
 * two on/off switches read and write their byte in the image directly. The split point is picked
 * on a drawn keyboard whose geometry comes from one function, keyboard(), used for both painting
 * and hit testing, so the two can't drift apart. Nothing is kept between draws here; each control
 * reads its value from the card state again.
 */
#include "plugin/native_ui/card/md1/page_common.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "plugin/native_ui/card/md1.h"
#include "plugin/native_ui/card/md1/params.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui::card::md1::page_common {

namespace {

// The mode and split offsets are looked up through params::patch; CHASE_SWITCH and PORTA_SWITCH
// index state.image directly in switch_toggle.
constexpr size_t KEY_MODE = 402, SPLIT = 403, PORTA_MODE = 404, HOLD_MODE = 405, CHASE_MODE = 418,
                 CHASE_SWITCH = 424, PORTA_SWITCH = 425;
constexpr ui::Color WHITE_FILL = ui::Color::hex(0x121212);
constexpr ui::Color BLACK_FILL = ui::Color::hex(0x0A0A0A);

// Input is handled before painting: the pressed key is written first, then the value is read again
// for the highlight and the marker line. The key index itself is the stored value, 0 for the
// leftmost key and 60 for the rightmost.
void split_keyboard(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions) {
    const float cx = content.min.x, cy = content.min.y;
    const ui::Rect area{{cx, cy + 56}, {content.max.x, cy + 100}};
    const Param split = params::patch(SPLIT).param;
    const uint8_t v = read_value(state, split);
    const ui::Response r = ui.interact(area, ui.id("md1_split"), ui::Sense::click_and_drag());
    // Comparing with the stored value keeps a pointer resting on the split key from writing the
    // same byte again.
    if ((r.pressed_on || r.clicked) && r.pointer)
        if (const std::optional<size_t> k = key_at(area, *r.pointer); k && *k != v)
            write_value(state, actions, split, int32_t(*k));
    // Read again after the possible write, so the drawing follows what the state now holds rather
    // than v.
    const uint8_t shown = read_value(state, split);

    const std::array<Key, KEYS> keys = keyboard(area);
    // White keys are painted in the first pass and black keys in the second, because the black
    // ones overlap their neighbours and must end up on top.
    for (const bool black : {false, true})
        for (size_t k = 0; k < KEYS; ++k) {
            if (keys[k].black != black) continue;
            const float radius = black ? 1 : 2;
            const std::array<float, 4> corners{radius, radius, radius, radius};
            const ui::Color fill = k != shown ? (black ? BLACK_FILL : WHITE_FILL)
                                   : black    ? kit::ACCENT
                                              : ui::Color::hex(0xFF5A1F, 89);
            ui.rect_filled(keys[k].rect, fill, corners);
            kit::stroke_inside(ui, keys[k].rect, kit::OUTLINE, 1.0f, corners);
        }
    // shown indexes the 61 keys without a check, so the split parameter must stay within 0 to 60.
    const float mid = keys[shown].rect.center().x;
    ui.line({mid, cy + 50}, {mid, cy + 106}, kit::ACCENT, 2.0f);

    caption(ui, "SPLIT", cx, cy + 44);
    ui.text({cx + 56, cy + 44}, ui::Align::left_center(), split.show.text(shown), kit::mono(ui, 11),
            kit::PRIMARY);
}

void switch_toggle(ui::Ui& ui, std::string_view id, const char* caption, const ui::Rect& rect,
                   CardUiState& state, Actions& actions, size_t offset) {
    // Any non-zero byte counts as on, and an offset past the end of the image as off. A click
    // writes exactly 0 or 1, so a stored 5 becomes 0.
    const bool on = offset < state.image.size() && state.image[offset] != 0;
    if (kit::toggle(ui, id, rect, caption, on)) {
        const uint8_t next = on ? 0 : 1;
        state.set_bytes(actions, offset, std::span(&next, 1));
    }
}

}  // namespace

bool is_black(size_t key) {
    // Key 0 is a C, so the remainder is the semitone within the octave: key 13 gives 1, a black
    // key, and key 60 gives 0, a white one.
    const size_t c = key % 12;
    return c == 1 || c == 3 || c == 6 || c == 8 || c == 10;
}

std::array<Key, KEYS> keyboard(const ui::Rect& area) {
    std::array<Key, KEYS> keys;
    const float w = area.width() / float(WHITE_KEYS);
    const float black_bottom = area.min.y + 0.6f * area.height();
    // Counts the white keys placed so far. A black key doesn't advance it, so white * w is the
    // boundary between its two neighbours: key 1 is centred at 1 * w and spans 0.69 w to 1.31 w.
    size_t white = 0;
    for (size_t k = 0; k < KEYS; ++k) {
        if (is_black(k)) {
            const float boundary = area.min.x + float(white) * w;
            keys[k] = {{{boundary - 0.31f * w, area.min.y}, {boundary + 0.31f * w, black_bottom}}, true};
        } else {
            keys[k] = {{{area.min.x + float(white) * w, area.min.y},
                        {area.min.x + float(white + 1) * w, area.max.y}},
                       false};
            ++white;
        }
    }
    return keys;
}

std::optional<size_t> key_at(const ui::Rect& area, ui::Vec2 p) {
    // Written as a negated range test, so a NaN x is rejected too.
    if (!(p.x >= area.min.x && p.x < area.max.x)) return std::nullopt;
    // A pointer dragged above the keyboard still reaches the black keys, while one below it lands
    // under them and picks white keys.
    const ui::Vec2 q{p.x, std::clamp(p.y, area.min.y, area.max.y)};
    const std::array<Key, KEYS> keys = keyboard(area);
    // Black keys go first because they cover parts of the white ones. With white keys 20 wide and
    // 44 tall, key 1 spans x 13.8 to 26.2 down to y 26.4: the point (15, 10) picks key 1, while
    // (15, 40) falls through to key 0.
    for (size_t k = 0; k < KEYS; ++k)
        if (keys[k].black && q.x >= keys[k].rect.min.x && q.x < keys[k].rect.max.x &&
            q.y >= keys[k].rect.min.y && q.y < keys[k].rect.max.y)
            return k;
    for (size_t k = 0; k < KEYS; ++k)
        if (!keys[k].black && q.x >= keys[k].rect.min.x && q.x < keys[k].rect.max.x) return k;
    // Covers a point that float rounding leaves just past the last white key's edge.
    return std::nullopt;
}

void draw(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions) {
    const float cx = content.min.x, cy = content.min.y, cr = content.max.x;
    caption(ui, "KEY MODE", cx, cy + 8);
    words(ui, "md1_patch_key", state, actions, params::patch(KEY_MODE).param, cx + 84, cy + 8, 8);
    split_keyboard(ui, content, state, actions);
    ring_row(ui, "md1_patch_r1", {{cx, cy + 124}, {cr, cy + 184}}, 1, state, actions,
             params::patch_entries({406, 407, 408, 409, 410, 411, 412}));
    // Offsets 415, 416 and 417 are also the REVERB, VOLUME and BALANCE rings of HOME, so both
    // pages edit the same values.
    ring_row(ui, "md1_patch_r2", {{cx, cy + 196}, {cr, cy + 256}}, 1, state, actions,
             params::patch_entries({416, 417, 415, 414, 413, 419, 420}));
    switch_toggle(ui, "md1_porta_sw", "PORTA", {{cx, cy + 276}, {cx + 72, cy + 296}}, state, actions,
                  PORTA_SWITCH);
    words(ui, "md1_porta_mode", state, actions, params::patch(PORTA_MODE).param, cx + 88, cy + 286, 8);
    caption(ui, "HOLD", cx + 300, cy + 286);
    words(ui, "md1_hold_mode", state, actions, params::patch(HOLD_MODE).param, cx + 348, cy + 286, 8);
    switch_toggle(ui, "md1_chase_sw", "CHASE", {{cx, cy + 318}, {cx + 72, cy + 338}}, state, actions,
                  CHASE_SWITCH);
    words(ui, "md1_chase_mode", state, actions, params::patch(CHASE_MODE).param, cx + 88, cy + 328, 8);
}

}  // namespace kwo_plugin::native_ui::card::md1::page_common
