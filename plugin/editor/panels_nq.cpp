/*
 * Draws one frame of the panel and, in the same pass, turns pointer gestures into hub input.
 * panel() paints the chassis first, then lets the controls read their input and paint over it,
 * with the instrument's screen last. Nothing that changes is kept here: drag remainders, knob
 * levels, the dial's position and the held key live in editor::State, and the textures in the
 * toolkit's temporary storage. The held key is one shared field that key() passes from key to key,
 * and release() clears it together with any touch when the view goes away.
 */
#include "plugin/editor/panels_nq.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "kwo/strfmt.h"
#include "plugin/editor.h"
#include "plugin/skin/gain_knob.h"
#include "plugin/skin/nq_chassis.h"

namespace kwo_plugin::panels::nq {

namespace {

using skin::nq_caps::CAPS;
using skin::nq_chassis::EDIT_KNOBS;
namespace panel_input = kwo_engine::panel;

// These are points and do not change with the image scale. The pixel width of the chassis image is
// worked out in panel() from skin::nq_chassis::PANEL_W instead.
constexpr float PANEL_W = 1560, PANEL_H = 572;
constexpr float CELL_W = float(skin::nq_caps::CELL_W), CELL_H = float(skin::nq_caps::CELL_H);
constexpr float SHEET_H = float(skin::nq_caps::SHEET_H);
constexpr ui::TextureOptions LINEAR{false, true, false};
// Both must match the DEC and INC entries of KEYS, because panel() compares a clicked key's code
// with them to move the dial's dimple. Code 20 between them is UP.
constexpr uint8_t DEC_CODE = 19, INC_CODE = 21;
const ui::Color LABEL = ui::Color{196, 192, 184};

// The index picks the parameter in gain_knobs(), 0 for input and anything else for output, and
// also goes to gain::interact. The id is part of the widget's identity, so the two entries need
// different ones.
struct Gain {
    const char* id;
    skin::nq_chassis::Knob knob;
    uint8_t index;
    const char* label;
};
constexpr Gain GAINS[2] = {
    {"knob_input", skin::nq_chassis::INPUT_KNOB, 0, "INPUT"},
    {"knob_volume", skin::nq_chassis::VOLUME_KNOB, 1, "VOLUME"},
};

ui::FontId proportional(float size) { return {size, ui::Family{}}; }

float degrees_to_radians(float degrees) { return degrees * float(std::numbers::pi) / 180; }

// Cuts a full-height strip of `width` columns starting at `x0`. The source rows can be wider than
// the strip, so it copies row by row, at 4 bytes a pixel. The caller must keep x0 + width within
// the source image.
ui::Image image_of(const skin::assets::Rgba& rgba, uint32_t x0, uint32_t width) {
    ui::Image image;
    image.width = width;
    image.height = rgba.height;
    image.rgba.resize(size_t(width) * rgba.height * 4);
    for (uint32_t y = 0; y < rgba.height; ++y)
        std::copy_n(rgba.pixel(x0, y), size_t(width) * 4, &image.rgba[size_t(y) * width * 4]);
    return image;
}

// A texture kept in the toolkit's temporary storage under `id`, made from
// `make()` the first time.
template <class F>
ui::TextureHandle cached_texture(ui::Ui& ui, ui::Id id, const std::string& name, F&& make) {
    // The type is checked as well as the presence, so a value of another kind under this id counts
    // as a miss and is replaced. On a hit `make` is not called, which is why callers pass a lambda
    // instead of a finished image.
    if (const auto v = ui.temp(id); v && std::holds_alternative<ui::TextureHandle>(*v))
        return std::get<ui::TextureHandle>(*v);
    const ui::TextureHandle t = ui.context().textures().create(name, make(), LINEAR);
    ui.set_temp(id, t);
    return t;
}

// The knob-like gesture of an edit knob or the dial: drag right or up and
// the wheel over it add to `motion`, which a stopped drag drops.
void gather_motion(ui::Ui& ui, const ui::Response& r, float& motion) {
    // Screen y grows downwards, so subtracting it makes an upward drag positive: 3 points right
    // and 5 up add 8.
    if (r.dragged) motion += r.drag_delta.x - r.drag_delta.y;
    if (r.hovered) {
        motion += ui.input().scroll.y;
        // The scroll is consumed here, so that a widget handled later in the frame does not act on
        // the same wheel movement.
        ui.input().scroll = {0, 0};
    }
    // This comes after the additions, so the last frame's movement is dropped too and no remainder
    // leaks into the next drag.
    if (r.drag_stopped) motion = 0;
}

ui::Rect square(float x, float y, float r, float ox, float oy) {
    return {{ox + x - r, oy + y - r}, {ox + x + r, oy + y + r}};
}

// Two points of motion make one step of a level from 0 to 127. The remainder stays in
// state.knob_motion between frames, so slow drags still add up.
void edit_knobs(ui::Ui& ui, editor::State& state, ui::Id panel_id, float ox, float oy) {
    for (size_t i = 0; i < EDIT_KNOBS.size(); ++i) {
        const auto& k = EDIT_KNOBS[i];
        const ui::Response r =
            ui.interact(square(k.x, k.y, k.r, ox, oy),
                        ui::combine(panel_id, kwo::strfmt("nq-encoder/%zu", i)), ui::Sense::click_and_drag());
        float& motion = state.knob_motion[i];
        gather_motion(ui, r, motion);
        // Truncation goes towards zero in both directions. A motion of 5 gives 2 steps and leaves
        // 1; a motion of 200 is held to 64 steps and leaves 72 for the next frame.
        const float steps = std::clamp(std::trunc(motion * 0.5f), -64.0f, 64.0f);
        if (steps != 0) {
            // The motion is spent even when the level is already at its end, so a knob pushed past
            // 127 turns back at once instead of first working off the excess.
            motion -= 2 * steps;
            const auto level = uint8_t(std::clamp(int(state.knob_levels[i]) + int(steps), 0, 127));
            if (level != state.knob_levels[i]) {
                state.knob_levels[i] = level;
                state.hub->panel_input(panel_input::SetKnob{uint8_t(i), level});
            }
        }
        // Maps 0 to -135 degrees and 127 to +135, a sweep of 270 degrees; level 64 lands about 1
        // degree right of the top.
        paint_knob_marks(ui, k.x, k.y, k.r, ox, oy, float(state.knob_levels[i]) * 270 / 127 - 135);
        if (r.hovered)
            ui.tooltip(kwo::strfmt("Edit knob %zu: drag up or right, or scroll up, to turn it up.", i + 1));
    }
}

// Works like an edit knob but sends relative steps and has no end stops. The hit area is given in
// fixed numbers while the dimple is placed from VALUE_DIAL, so moving the dial means changing
// both.
void value_dial(ui::Ui& ui, editor::State& state, ui::Id panel_id, float ox, float oy) {
    const auto& d = skin::nq_chassis::VALUE_DIAL;
    const ui::Rect hit = ui::Rect::from_size({ox + 1081.7856f, oy + 371.4286f}, {57.5714f, 57.5714f});
    const ui::Response r = ui.interact(hit, ui::combine(panel_id, "nq-dial"), ui::Sense::click_and_drag());
    gather_motion(ui, r, state.dial_motion);
    // Eight points make one step: a motion of 20 gives 2 steps and leaves 4. The limit of 16 also
    // keeps the count within the int8_t that TurnDial takes. The wheel over the instrument's
    // screen uses the same remainder and the same numbers.
    const float steps = std::clamp(std::trunc(state.dial_motion * 0.125f), -16.0f, 16.0f);
    if (steps != 0) {
        state.dial_motion -= 8 * steps;
        state.hub->panel_input(panel_input::TurnDial{int8_t(steps)});
        state.dial_position += int32_t(steps);
    }
    if (r.clicked) state.hub->panel_input(panel_input::TapSwitch{ENTER_CODE});
    // Thirty positions of 12 degrees make a full turn. The position may be negative: -1 % 30 is
    // -1, which gives -12 degrees, one place to the left of the top.
    const float a = degrees_to_radians(float(state.dial_position % 30) * 12);
    const ui::Vec2 p{ox + d.x + 17.2714f * std::sin(a), oy + d.y - 17.2714f * std::cos(a)};
    ui.circle_filled({p.x, p.y + 0.6f}, 3.4543f, ui::Color{255, 255, 255, 35});
    ui.circle_filled({p.x, p.y - 0.3f}, 3.4543f, ui::Color{10, 10, 11});
    if (r.hovered)
        ui.tooltip(
            "VALUE dial: drag up or right, or scroll up, to step the patch number up; down or left to step "
            "it "
            "down. Click to press ENTER.");
}

// The edits go through gain::interact and state.gain_edits, not through panel_input, since these
// two knobs stand for plugin parameters and not for controls of the instrument.
void gain_knobs(ui::Ui& ui, editor::State& state, ui::Id panel_id, float ox, float oy) {
    framework::ParamSet& params = state.params->params;
    for (const Gain& g : GAINS) {
        const framework::FloatParam& p = g.index == 0 ? params.input : params.output;
        const float value = p.normalized();
        const float default_value = float(p.to_normalized(p.spec().default_value));
        const ui::Response r = ui.interact(square(g.knob.x, g.knob.y, g.knob.r, ox, oy),
                                           ui::combine(panel_id, g.id), ui::Sense::click_and_drag());
        gain::interact(ui, r, g.index, state.gain_edits, value, default_value);
        // The marks follow gain::shown, not the parameter directly, while the tooltip prints the
        // parameter's own value. A shown value of 0.5 points straight up.
        const float shown = gain::shown(ui, r.id, r, value);
        paint_knob_marks(ui, g.knob.x, g.knob.y, g.knob.r, ox, oy, shown * 270 - 135);
        if (r.hovered) ui.tooltip(std::string(g.label) + " " + p.text_with_unit(p.value()));
    }
}

// SETUP or PANIC: the rounded button, its outline and its word.
void button(ui::Ui& ui, const ui::Rect& rect, bool dark, std::string_view word, ui::Color colour) {
    ui.rect_filled(rect, dark ? ui::Color{30, 31, 34} : ui::Color{46, 48, 53}, {3, 3, 3, 3});
    // Moving the rectangle in by half a point keeps the 1-point outline within the filled area.
    const ui::Rect inside{{rect.min.x + 0.5f, rect.min.y + 0.5f}, {rect.max.x - 0.5f, rect.max.y - 0.5f}};
    ui.rect_stroke(inside, ui::Color{12, 12, 14}, 1, {3, 3, 3, 3});
    ui.text(rect.center(), ui::Align::center(), word, proportional(9.5f), colour);
}

void buttons(ui::Ui& ui, editor::State& state, ui::Id panel_id, float ox, float oy) {
    const ui::Rect setup = ui::Rect::from_size({ox + 10, oy + 150}, {74, 22});
    const ui::Response s = ui.interact(setup, ui::combine(panel_id, "nq-setup"), ui::Sense::clicks());
    // The toggle comes before the drawing, so the button already shows its new shade in the frame
    // of the click.
    if (s.clicked) state.setup_open = !state.setup_open;
    button(ui, setup, state.setup_open, "SETUP", LABEL);
    if (s.hovered) ui.tooltip("SETUP: package, backlight colour and the engine's numbers.");

    const ui::Rect panic = ui::Rect::from_size({ox + 10, oy + 178}, {74, 22});
    const ui::Response p = ui.interact(panic, ui::combine(panel_id, "nq-panic"), ui::Sense::clicks());
    if (p.clicked) state.hub->request_panic();
    button(ui, panic, p.pressed_on, "PANIC", ui::Color{255, 106, 85});
    if (p.hovered) ui.tooltip("PANIC: all notes off, releases every held note.");
}

void status_block(ui::Ui& ui, editor::State& state, const hub::Snapshot& snapshot, float ox, float oy) {
    const auto [word, tone] = editor::status_of(snapshot);
    static constexpr ui::Color LED[4] = {{58, 63, 71}, {224, 154, 42}, {90, 164, 47}, {224, 54, 42}};
    const skin::Readouts r = editor::readouts(state, snapshot, word);
    // The tone comes from editor::status_of: 0 grey, 1 amber, 2 green, 3 red. The mask keeps the
    // index inside the four colours.
    ui.circle_filled({ox + 14, oy + 220}, 3.5f, LED[tone & 3]);
    ui.text({ox + 23, oy + 220}, ui::Align::left_center(), r.status, proportional(9), LABEL);
    const std::pair<const char*, const std::string*> rows[3] = {
        {"SPEED", &r.speed}, {"DROPOUTS", &r.dropouts}, {"LATENCY", &r.latency}};
    float y = 238;
    for (const auto& [label, value] : rows) {
        ui.text({ox + 10, oy + y}, ui::Align::left_center(), label, proportional(8),
                ui::Color{128, 124, 118});
        ui.text({ox + 84, oy + y}, ui::Align{1, 0.5f}, *value, proportional(9), LABEL);
        y += 14;
    }
}

// The key pressed on by the pointer this frame, if a press that began on a
// key is going on and the pointer is over one: a press slides from key to
// key.
bool pointer_down_on(ui::Ui& ui, ui::Id panel_id, const ui::Rect& hit) {
    // The pressed area stays the key where the press began, so it tells whether this is a key
    // press at all, while the pointer position tells which key is down now. A press that began on
    // a knob and wanders over a key therefore does not press it.
    const auto pressed = ui.pressed_area();
    if (!pressed || !ui.input().pointer || !hit.contains(*ui.input().pointer)) return false;
    for (const Key& k : KEYS)
        if (*pressed == ui::combine(panel_id, kwo::strfmt("nq-key/%u", unsigned(k.code)))) return true;
    return false;
}

}  // namespace

// clang-format off
const std::array<Key, 25> KEYS = {{
    {0, 10, "M-DECK (TRANSFRM): the firmware's Transform switch, opens the Ruze Rovodorur screen."},
    {1, 11, "PREVIEW: the preview switch."},
    {2, 12, "KEY PAD (FUNC): toggles the NUMERIC and PALETTE pages."},
    {3, 0, "NUM: a numeric key of the current page."},
    {4, 1, "NUM: a numeric key of the current page."},
    {5, 2, "NUM: a numeric key of the current page."},
    {6, 3, "NUM: a numeric key of the current page."},
    {7, 4, "NUM: a numeric key of the current page."},
    {8, 5, "NUM: a numeric key of the current page."},
    {9, 6, "NUM: a numeric key of the current page."},
    {10, 7, "NUM: a numeric key of the current page."},
    {11, 8, "NUM: a numeric key of the current page."},
    {12, 9, "NUM: a numeric key of the current page."},
    {13, 13, "BANK-: the bank down switch."},
    {14, 14, "BANK+: the bank up switch."},
    {15, 15, "MODE: opens the MODE menu. EXIT closes it."},
    {16, 16, "CTRL (MENU): opens the menu page. Press again, or EXIT, to close it."},
    {17, 17, "EXIT: closes the PATCH List and the menus."},
    {19, 18, "DEC: one step down on the patch number; repeats while held."},
    {20, 19, "UP: the PATCH List cursor; repeats while held."},
    {21, 20, "INC: one step up on the patch number; repeats while held."},
    {22, 21, "SHIFT: the shift switch."},
    {23, 22, "LEFT: the PATCH List column; repeats while held."},
    {24, 23, "DOWN: the PATCH List cursor; repeats while held."},
    {25, 24, "RIGHT: the PATCH List column; repeats while held."},
}};
// clang-format on

uint32_t scale_for(float pixels_per_point) { return pixels_per_point >= 1.5f ? 2 : 1; }

// The vector d points along the angle and n is a quarter turn clockwise from it. At 0 degrees d is
// (0, -1), straight up, and n is (1, 0), to the right. Lengths are fractions of r, so the marks
// scale with the knob.
void paint_knob_marks(ui::Ui& ui, float x, float y, float r, float ox, float oy, float angle) {
    const float t = degrees_to_radians(angle);
    const ui::Vec2 c{ox + x, oy + y};
    const ui::Vec2 d{std::sin(t), -std::cos(t)};
    const ui::Vec2 n{std::cos(t), std::sin(t)};
    auto at = [&](ui::Vec2 base, ui::Vec2 dir, float k) {
        return ui::Vec2{base.x + dir.x * k, base.y + dir.y * k};
    };
    const ui::Vec2 tip = at(c, d, 0.44f * r);
    const ui::Vec2 a = at(c, d, 0.2288f * r);
    const ui::Vec2 wedge[3] = {a, at(tip, n, 0.088f * r), at(tip, n, -0.088f * r)};
    ui.convex_filled(wedge, ui::Color{28, 28, 30});
    // The light line follows the -n edge while the pointer is between up and right, and the +n
    // edge elsewhere. At 0 degrees and at 180 degrees this is the left edge of the wedge.
    const float side = std::sin(t) < 0 || std::cos(t) < 0 ? 1.0f : -1.0f;
    ui.line(a, at(tip, n, side * 0.088f * r), ui::Color{255, 255, 255, 60}, 0.8f);
    ui.line(at(c, d, 0.6f * r), at(c, d, 0.7f * r), ui::Color{235, 235, 228}, 1.6f);
}

// Must be called under the same id scope as panel(), since it works out the "nq-panel" id again.
// The id format must also match the one in pointer_down_on(), or presses are not recognised.
ui::Response key(ui::Ui& ui, editor::State& state, ui::TextureHandle caps, const skin::nq_caps::Cap& cap,
                 float ox, float oy, uint8_t code, std::string_view tooltip) {
    const ui::Id panel_id = ui.id("nq-panel");
    const ui::Rect hit = ui::Rect::from_size({ox + cap.x, oy + cap.y}, {cap.w, cap.h});
    const ui::Response r = ui.interact(hit, ui::combine(panel_id, kwo::strfmt("nq-key/%u", unsigned(code))),
                                       ui::Sense::click_and_drag());
    const bool down = pointer_down_on(ui, panel_id, hit);
    if (down) {
        // Sends only on a change, so holding a key does not repeat its message. A slide to a key
        // handled earlier in the frame finds the old key still held and lets it go first. A slide
        // to a later one finds it already released by the branch below. Either way the old switch
        // goes off before the new one goes on.
        if (state.pressed_key != code) {
            const uint8_t held = state.pressed_key;
            state.pressed_key = NO_KEY;
            if (held != NO_KEY) state.hub->panel_input(panel_input::SetSwitch{held, 0});
            state.pressed_key = code;
            state.hub->panel_input(panel_input::SetSwitch{code, 1});
        }
    } else if (state.pressed_key == code) {
        state.pressed_key = NO_KEY;
        state.hub->panel_input(panel_input::SetSwitch{code, 0});
    }
    // The row is found by comparing caps, so `cap` must equal an entry of CAPS; panel() passes one
    // straight from that table.
    const auto row = uint32_t(std::find(CAPS.begin(), CAPS.end(), cap) - CAPS.begin());
    const ui::Rect sprite =
        ui::Rect::from_size({ox + std::floor(cap.x) - 4, oy + std::floor(cap.y) - 4}, {CELL_W, CELL_H});
    // The sheet holds the raised cap in its left half and the pressed cap in its right half, one
    // row for each entry of CAPS.
    const float u0 = down ? 0.5f : 0.0f;
    ui.texture(caps, sprite, {u0, float(row) * CELL_H / SHEET_H},
               {u0 + 0.5f, float(row + 1) * CELL_H / SHEET_H});
    if (r.hovered) ui.tooltip(tooltip);
    return r;
}

// `area` supplies only the origin; the layout keeps its size in points. Rounding the origin puts
// the chassis on whole points, and the cap sprites, whose offsets are floored, stay aligned with
// it.
void panel(ui::Ui& ui, editor::State& state, const hub::Snapshot& snapshot, const ui::Rect& area) {
    const float ox = std::round(area.min.x), oy = std::round(area.min.y);
    const uint32_t s = scale_for(ui.input().pixels_per_point);
    const ui::Id panel_id = ui.id("nq-panel");
    const std::string scale_name = std::to_string(s);

    // 1. The chassis in two halves (each within the texture sizes every GL
    // driver takes at scale 2).
    const ui::Id cache = ui::combine(panel_id, "nq-cache/" + scale_name);
    // Fetched on first need and shared by both halves, so a frame that finds both textures cached
    // does not ask for the image at all.
    const skin::assets::Rgba* chassis = nullptr;
    auto chassis_image = [&]() -> const skin::assets::Rgba& {
        if (!chassis) chassis = &skin::nq_chassis::image_for(s);
        return *chassis;
    };
    const uint32_t half = skin::nq_chassis::PANEL_W * s / 2;
    const ui::TextureHandle left =
        cached_texture(ui, ui::combine(cache, "left"), "nq-chassis-" + scale_name + "x-0",
                       [&] { return image_of(chassis_image(), 0, half); });
    const ui::TextureHandle right = cached_texture(ui, ui::combine(cache, "right"),
                                                   "nq-chassis-" + scale_name + "x-" + std::to_string(half),
                                                   [&] { return image_of(chassis_image(), half, half); });
    ui.texture(left, ui::Rect::from_size({ox, oy}, {PANEL_W / 2, PANEL_H}));
    ui.texture(right, ui::Rect::from_size({ox + PANEL_W / 2, oy}, {PANEL_W / 2, PANEL_H}));

    // 2. The cap sheet.
    const ui::TextureHandle caps =
        cached_texture(ui, ui::combine(cache, "caps"), "nq-caps-" + scale_name + "x", [&] {
            const skin::assets::Rgba& sheet = skin::nq_caps::image_for(s);
            return image_of(sheet, 0, sheet.width);
        });

    // 3. The keys.
    for (const Key& k : KEYS) {
        const ui::Response r = key(ui, state, caps, CAPS[k.row], ox, oy, k.code, k.tooltip);
        // Only the drawn dimple moves here, because key() has already sent the switch itself.
        if (r.clicked && k.code == DEC_CODE) state.dial_position -= 1;
        if (r.clicked && k.code == INC_CODE) state.dial_position += 1;
    }
    // 4 to 6. The knobs and the dial.
    edit_knobs(ui, state, panel_id, ox, oy);
    value_dial(ui, state, panel_id, ox, oy);
    gain_knobs(ui, state, panel_id, ox, oy);
    // 7 to 9.
    buttons(ui, state, panel_id, ox, oy);
    status_block(ui, state, snapshot, ox, oy);
    // 10. The instrument's screen.
    editor::screen_area(ui, state, snapshot, ui::Rect::from_size({ox + 620, oy + 225}, {320, 240}));
}

void release(editor::State& state) {
    // Clearing the fields afterwards makes a second call send nothing.
    if (state.pressed_key != NO_KEY) state.hub->panel_input(panel_input::SetSwitch{state.pressed_key, 0});
    if (state.touch_down || state.last_touch) state.hub->panel_input(panel_input::Touch{0, 0, 0});
    state.pressed_key = NO_KEY;
    state.touch_down = false;
    state.last_touch.reset();
}

}  // namespace kwo_plugin::panels::nq
