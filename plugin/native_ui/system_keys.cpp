/*
 * Draws a right-aligned strip of knobs and keys plus two inline widgets, and turns pointer input
 * on them into queued actions or return values. system_keys lays everything out by fixed offsets
 * from the strip's right edge, runs gain_key for each knob, then registers the key areas before
 * painting, because the hover colours come from those responses. Nothing is carried out here: gain
 * edits are appended first, then key clicks. stepper_item and status_switch append no actions;
 * they return the result together with an x coordinate from which a caller can place the next
 * item.
 */
#include "plugin/native_ui/system_keys.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/skin/gain_knob.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui {

namespace {

using kit::ACCENT;
using kit::OUTLINE;
using kit::PRIMARY;
using kit::SECONDARY;
constexpr ui::Color HOVER_FILL = ui::Color::hex(0x1A1A1A);

// `index` both selects the entry of info.levels and goes to gain::interact, so the two must number
// the gains alike. `width` covers label and knob together.
struct GainKey {
    const char* id;
    const char* label;
    float width;
    uint8_t index;
};
// clang-format off
constexpr GainKey GAIN_KEYS[] = {
    {"key_in", "IN", 24, 0},
    {"key_out", "OUT", 28, 1},
};
// clang-format on

constexpr const char* LCD_HINT =
    "LCD: the firmware's own screen, for System, Sampling, Patch Write and Disk.";
constexpr const char* SETUP_HINT = "SETUP: package, backlight colour and the engine's numbers.";
constexpr const char* PANIC_HINT = "PANIC: all notes off, releases every held note.";

// The point at `degrees` clockwise from 12 o'clock.
ui::Vec2 polar(ui::Vec2 c, float r, float degrees) {
    // Screen y grows downwards, hence the minus before the cosine: 0 degrees gives (c.x, c.y - r)
    // and 90 degrees gives (c.x + r, c.y).
    const float a = degrees * std::numbers::pi_v<float> / 180;
    return {c.x + r * std::sin(a), c.y - r * std::cos(a)};
}

// Maps `p` from 0..1 to -135..135 degrees, which leaves the gap at the bottom; 0.5 points straight
// up.
void knob(ui::Ui& ui, ui::Vec2 c, float p) {
    std::vector<ui::Vec2> track, arc;
    const float v = p * 270 - 135;
    for (int k = 0; k <= 24; ++k) {
        track.push_back(polar(c, 6, -135 + 11.25f * float(k)));
        // The arc starts at 12 o'clock, not at the track's left end, so it shows the distance from
        // the middle: p = 0.75 gives v = 67.5 and an arc to the right, p = 0.5 an arc of no
        // length.
        arc.push_back(polar(c, 6, v * float(k) / 24));
    }
    ui.path(track, false, OUTLINE, 1.0f);
    ui.path(arc, false, ACCENT, 1.5f);
    ui.line(c, polar(c, 5, v), PRIMARY, 1.0f);
}

// `level` is only read. Each edit leaves as its own GainGesture, in the order gain::interact
// produced them, which keeps a gesture's begin, set and end steps in sequence.
void gain_key(ui::Ui& ui, const GainKey& key, const Level& level, float x, float t, float b, float cy,
              Actions& actions) {
    const ui::Response r =
        ui.interact({{x, t}, {x + key.width, b}}, ui.id(key.id), ui::Sense::click_and_drag());
    std::vector<ControllerEdit> edits;
    gain::interact(ui, r, key.index, edits, level.value, level.default_value);
    for (const ControllerEdit& e : edits) actions.push_back(NativeAction::GainGesture{e});
    const float p = gain::shown(ui, r.id, r, level.value);
    ui.text({x, cy}, ui::Align::left_center(), key.label, kit::mono(ui, 7.5f),
            r.hovered || r.dragged ? ACCENT : SECONDARY);
    knob(ui, {x + key.width - 6, cy}, p);
    // The two escaped bytes are a middle dot in UTF-8. The space after them must stay: a hex
    // escape takes every hex digit that follows, so it would swallow the "d" of "drag".
    if (r.hovered)
        ui.tooltip(kwo::strfmt("%s %s \xC2\xB7 drag or scroll, double-click for 0 dB", key.label,
                               level.text.c_str()));
}

// Eight teeth stand 45 degrees apart on the ring. The centre dot takes its colour from `tone`
// alone, so hovering does not hide the engine's status.
void gear(ui::Ui& ui, ui::Vec2 c, ui::Color color, uint8_t tone) {
    ui.circle_stroke(c, 3.6f, color, 1.1f);
    for (int k = 0; k < 8; ++k)
        ui.line(polar(c, 3.6f, 45.0f * float(k)), polar(c, 5.6f, 45.0f * float(k)), color, 1.6f);
    ui.circle_filled(c, 1.5f, status_color(tone));
}

}  // namespace

// Tones from 3 upwards share the red of the default case.
ui::Color status_color(uint8_t tone) {
    switch (tone) {
        case 0:
            return kit::DISABLED;
        case 1:
            return ACCENT;
        case 2:
            return PRIMARY;
        default:
            return ui::Color::hex(0xE0362A);
    }
}

void system_keys(ui::Ui& ui, const ui::Rect& strip, const EngineInfo& info, Actions& actions) {
    const float cy = (strip.min.y + strip.max.y) / 2, t = cy - 8, b = cy + 8, r = strip.max.x;
    // The IN knob spans r - 175 to r - 151 and OUT r - 145 to r - 117, which leaves 9 units before
    // the LCD key at r - 108. A wider key or another table entry needs a new start offset.
    float x = r - 175;
    for (const GainKey& key : GAIN_KEYS) {
        gain_key(ui, key, info.levels[key.index], x, t, b, cy, actions);
        x += key.width + 6;
    }

    // Neighbouring keys share an edge, and the dividers below repeat those x values, so the
    // numbers must change together.
    const ui::Rect lcd{{r - 108, t}, {r - 74, b}}, setup{{r - 74, t}, {r - 49, b}},
        panic{{r - 49, t}, {r - 24, b}};
    const ui::Response rl = ui.interact(lcd, ui.id("key_lcd"), ui::Sense::clicks());
    const ui::Response rs = ui.interact(setup, ui.id("key_setup"), ui::Sense::clicks());
    const ui::Response rp = ui.interact(panic, ui.id("key_panic"), ui::Sense::clicks());
    // The fill is inset by one unit and painted before the frame, dividers and symbols, which
    // therefore stay visible on top of it.
    for (const ui::Response* k : {&rl, &rs, &rp})
        if (k->hovered)
            ui.rect_filled({{k->rect.min.x + 1, k->rect.min.y + 1}, {k->rect.max.x - 1, k->rect.max.y - 1}},
                           HOVER_FILL, {1, 1, 1, 1});
    ui.rect_stroke({{r - 108, t}, {r - 24, b}}, OUTLINE, 1.0f, {2, 2, 2, 2});
    ui.line({r - 74, t + 3}, {r - 74, b - 3}, OUTLINE, 1.0f);
    ui.line({r - 49, t + 3}, {r - 49, b - 3}, OUTLINE, 1.0f);

    ui.text(lcd.center(), ui::Align::center(), "LCD", kit::mono(ui, 7.5f), rl.hovered ? ACCENT : SECONDARY);
    gear(ui, setup.center(), rs.hovered ? ACCENT : SECONDARY, info.tone);
    if (info.update) ui.circle_filled({r - 52, t + 3}, 2.2f, ACCENT);
    const ui::Color pc = rp.hovered ? ACCENT : SECONDARY;
    const ui::Vec2 pm = panic.center();
    ui.circle_stroke(pm, 5.2f, pc, 1.1f);
    ui.rect_filled({{pm.x - 2, pm.y - 2}, {pm.x + 2, pm.y + 2}}, pc);

    if (kit::clicked(rl)) actions.push_back(NativeAction::ShowLcd{});
    if (kit::clicked(rs)) actions.push_back(NativeAction::ToggleSetup{});
    if (kit::clicked(rp)) actions.push_back(NativeAction::Panic{});

    if (rl.hovered) ui.tooltip(LCD_HINT);
    if (rs.hovered) {
        std::string hint = info.line.empty() ? std::string(SETUP_HINT)
                                             : kwo::strfmt("%s\n%s", SETUP_HINT, info.line.c_str());
        // The new text is complete before it replaces `hint`, whose buffer the call is still
        // reading.
        if (info.update)
            hint = kwo::strfmt("%s\nUpdate %s is available: open SETUP.", hint.c_str(), info.update->c_str());
        ui.tooltip(hint);
    }
    if (rp.hovered) ui.tooltip(PANIC_HINT);
}

std::pair<int32_t, float> stepper_item(ui::Ui& ui, std::string_view id, std::string_view label,
                                       std::string_view value, bool highlighted, float x, float top,
                                       float bottom) {
    const float cy = (top + bottom) / 2;
    const float lw = kit::spaced_label(ui, ui::Align::left_center(), label, SECONDARY, x, cy, 7.5f, 1.0f);
    const ui::FontId font = kit::mono(ui, 9.5f);
    const float vw = kit::text_width(ui, font, value);
    // With x = 100, a label 40 wide and a value 20 wide, DEC spans 146 to 155, the value starts at
    // 158 and INC spans 181 to 190. INC and the returned edge move whenever the value's width
    // changes.
    const float value_x = x + lw + 18;
    const ui::Rect dec{{x + lw + 6, top}, {x + lw + 15, bottom}};
    const float inc_left = value_x + vw + 3;
    const ui::Rect inc{{inc_left, top}, {inc_left + 9, bottom}};
    // The three areas derive their ids from this one, so each stepper needs an `id` of its own.
    const ui::Id base = ui.id(id);
    // The area goes first so that the arrows lie in front of it.
    const ui::Response ra = ui.interact({dec.min, inc.max}, ui::combine(base, "area"), ui::Sense::hover());
    const ui::Response rd = ui.interact(dec, ui::combine(base, "dec"), ui::Sense::clicks());
    const ui::Response ri = ui.interact(inc, ui::combine(base, "inc"), ui::Sense::clicks());
    ui.text({value_x, cy}, ui::Align::left_center(), value, font, highlighted ? ACCENT : PRIMARY);
    const float dm = dec.center().x, im = inc.center().x;
    const std::array<ui::Vec2, 3> left{
        ui::Vec2{dm - 1.925f, cy}, {dm + 1.575f, cy - 2.275f}, {dm + 1.575f, cy + 2.275f}};
    const std::array<ui::Vec2, 3> right{
        ui::Vec2{im + 1.925f, cy}, {im - 1.575f, cy - 2.275f}, {im - 1.575f, cy + 2.275f}};
    ui.convex_filled(left, rd.hovered ? PRIMARY : SECONDARY);
    ui.convex_filled(right, ri.hovered ? PRIMARY : SECONDARY);

    int32_t step = 0;
    if (kit::clicked(rd)) {
        step = -1;
    } else if (kit::clicked(ri)) {
        step = 1;
    } else {
        // The wheel counts only in a frame without an arrow click. All three responses are tested
        // because the arrows lie in front of the area and can take the hover from it.
        step = kit::wheel_step(ui, ra.hovered || rd.hovered || ri.hovered);
    }
    return {step, inc.max.x};
}

std::pair<bool, float> status_switch(ui::Ui& ui, std::string_view id, std::string_view label, bool on,
                                     ui::Vec2 at) {
    // segment_width takes a span of std::string, so the label is copied into a named string that
    // outlives the call.
    const std::string text(label);
    const float w = kit::segment_width(ui, std::span<const std::string>(&text, 1), 9);
    // The click area reaches 4 units past the label on both sides, but the returned edge leaves
    // that margin out; switches placed less than 8 units apart would overlap.
    const ui::Response r =
        ui.interact({{at.x - 4, at.y - 9}, {at.x + w + 4, at.y + 9}}, ui.id(id), ui::Sense::clicks());
    // `on` is tested before hover, so a switch that is on keeps its colour under the pointer. The
    // caller has to flip the state itself.
    const ui::Color color = on ? ACCENT : r.hovered ? PRIMARY : SECONDARY;
    kit::spaced_label(ui, ui::Align::left_center(), label, color, at.x, at.y, 9, 1.0f);
    return {kit::clicked(r), at.x + w};
}

}  // namespace kwo_plugin::native_ui
