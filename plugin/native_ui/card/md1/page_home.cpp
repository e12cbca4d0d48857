/*
 * Shows the current program and patch name, a summary of both tones, the balance crossfader and a
 * row of quick rings. Edits take two routes: parameter values go through write_value, while the
 * partial on/off bits are written as a raw byte with set_bytes. Stepping the program goes through
 * program_change instead and updates md1_program only if that succeeds. Both tones are always
 * drawn, with the tone number passed in explicitly, so the header's selection plays no part here.
 */
#include "plugin/native_ui/card/md1/page_home.h"

#include <algorithm>
#include <array>
#include <string>

#include "plugin/native_ui/card/md1.h"
#include "plugin/native_ui/card/md1/params.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_amp.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md1::page_home {

namespace {

constexpr size_t KEY_MODE = 402, REVERB_TYPE = 414, TONE_BALANCE = 417;

// clang-format off
const std::array<Labelled, 8> RINGS = {{
    {"U CUTOFF", describe(13, 100)}, {"U RESO", describe(14, 30)},
    {"L CUTOFF", describe(205, 100)}, {"L RESO", describe(206, 30)},
    {"CHORUS", describe(173, 100)}, {"REVERB", describe(415, 100)},
    {"BALANCE", describe(417, 100)}, {"VOLUME", describe(416, 100)},
}};
// clang-format on

uint8_t byte_at(const CardUiState& state, size_t offset) {
    // An offset past the end of the image reads as 0, so with a short image both partials of a
    // lane appear switched off.
    return offset < state.image.size() ? state.image[offset] : 0;
}

void value_text(ui::Ui& ui, const std::string& text, float x, float y) {
    ui.text({x, y}, ui::Align::left_center(), text, kit::mono(ui, 11), kit::PRIMARY);
}

// A 26 x 26 click square around `c`.
ui::Rect square(ui::Vec2 c) { return {{c.x - 13, c.y - 13}, {c.x + 13, c.y + 13}}; }

void program_arrows(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions) {
    const float cx = content.min.x, cy = content.min.y;
    // The same code serves both arrows; the sign of step picks the position, the widget id and the
    // direction of the chevron.
    for (const int step : {-1, 1}) {
        const ui::Vec2 c{step < 0 ? cx + 6 : cx + 166, cy + 48};
        const ui::Response r =
            ui.interact(square(c), ui.id(step < 0 ? "md1_prog_prev" : "md1_prog_next"), ui::Sense::clicks());
        kit::draw_chevron(ui, int8_t(step), r.hovered ? kit::PRIMARY : kit::SECONDARY, c.x, c.y, 12);
        if (!kit::clicked(r)) continue;
        const uint8_t next = step_program(state.md1_program, step);
        // draw() has already painted the program number by now, so the new one appears on the next
        // draw.
        if (state.program_change(actions, next)) state.md1_program = next;
    }
}

void crossfader(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions) {
    const float cx = content.min.x, cy = content.min.y, cr = content.max.x;
    caption(ui, "UPPER", cx, cy + 244);
    kit::spaced_label(ui, {1, 0.5f}, "LOWER", kit::SECONDARY, cr, cy + 244, 7.5f, 1.2f);
    const Param balance = params::patch(TONE_BALANCE).param;
    const uint8_t value = read_value(state, balance);
    // The drag area matches the line drawn below, from cx + 96 to cr - 96, so the knob's travel
    // and the sensitive area share their ends.
    const page_amp::DragResult r = page_amp::drag_value(
        ui, "md1_crossfader", {{cx + 96, cy + 234}, {cr - 96, cy + 254}}, value, 0, 100, 50);
    if (r.changed) write_value(state, actions, balance, r.value);
    // While the value changes, the knob uses the new one directly instead of waiting for the state
    // to be read again. The clamp comes before the cast, so an out-of-range result can't wrap.
    const uint8_t shown = uint8_t(std::clamp(r.changed ? r.value : int32_t(value), 0, 100));
    ui.line({cx + 96, cy + 244}, {cr - 96, cy + 244}, kit::OUTLINE, 1.0f);
    ui.circle_filled({crossfader_x(shown, cx + 96, cr - 96), cy + 244}, 4,
                     r.dragged ? kit::ACCENT : kit::PRIMARY);
}

}  // namespace

// In C++ the remainder of a negative number is negative, hence the added 64 and the second
// remainder: 0 with step -1 gives -1, then 63; 63 with step 1 gives 0.
uint8_t step_program(uint8_t program, int step) { return uint8_t(((int(program) + step) % 64 + 64) % 64); }

// Linear from left (0) to right (100), so balance 25 between 100 and 500 lands at 200. Values
// above 100 stop at the right end.
float crossfader_x(uint8_t balance, float left, float right) {
    return left + float(std::min<uint8_t>(balance, 100)) / 100 * (right - left);
}

// Draws one tone's line: name, two partial switches, the sign between them and the chorus number.
// All offsets start from the tone's common block c, and the tone is part of the switches' widget
// ids, which keeps the two lanes apart.
void lane(ui::Ui& ui, CardUiState& state, Actions& actions, unsigned tone, std::string_view caption, float x,
          float y) {
    const size_t c = params::common_base(tone);
    md1::caption(ui, caption, x, y);
    ui.text({x + 96, y}, ui::Align::left_center(), params::tone_name(state.image, tone), kit::mono(ui, 13),
            kit::PRIMARY);
    const uint8_t s = read_value(state, params::at(params::common(params::STRUCTURE), c).param);
    // Indexed without a check, so the table must cover each value read_value can return for the
    // structure parameter.
    const params::Structure& structure = params::STRUCTURES[s];
    // One bit per partial: bit 0 is the left circle, bit 1 the right. The byte is read once before
    // the loop, so a click shows on the next draw.
    const uint8_t d = byte_at(state, c + params::PARTIAL_SWITCH);
    for (unsigned b = 0; b < 2; ++b) {
        const ui::Vec2 at{x + 240 + 56 * float(b), y};
        const ui::Response r = ui.interact(
            square(at), kit::widget_id(ui, "md1_mute", std::to_string(tone), b), ui::Sense::clicks());
        const bool on = (d >> b & 1) != 0;
        ui.circle_stroke(at, 11, r.hovered ? kit::SECONDARY : on ? kit::PRIMARY : kit::OUTLINE, 1.0f);
        ui.text(at, ui::Align::center(), std::string(1, b == 0 ? structure.partial1 : structure.partial2),
                kit::mono(ui, 9), on ? kit::PRIMARY : kit::DISABLED);
        if (kit::clicked(r)) {
            // Flips only the clicked partial's bit and keeps the other low bits, while bit 7 is
            // cleared to leave a 7-bit value: 3 with b = 0 becomes 2.
            const uint8_t next = uint8_t((d & 0x7F) ^ (1u << b));
            state.set_bytes(actions, c + params::PARTIAL_SWITCH, std::span(&next, 1));
        }
    }
    // x + 268 is midway between the circles at x + 240 and x + 296.
    ui.text({x + 268, y}, ui::Align::center(), structure.ring ? "\xC3\x97" : "+", kit::mono(ui, 13),
            kit::SECONDARY);
    md1::caption(ui, "CHORUS", x + 390, y);
    const Param chorus = params::at(params::common(42), c).param;
    // Stored from 0 but shown from 1, as with the reverb number in draw().
    value_text(ui, std::to_string(read_value(state, chorus) + 1), x + 450, y);
}

void draw(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions) {
    const float cx = content.min.x, cy = content.min.y, cr = content.max.x;
    ui.text({cx + 84, cy + 48}, ui::Align::center(), program_label(state.md1_program), kit::mono(ui, 72),
            kit::PRIMARY);
    program_arrows(ui, content, state, actions);

    // The width offered is what remains to the right of the name's start at cx + 200; the size
    // returned must be the one used for drawing, or the fitted name could overrun.
    const auto [name, size] = kit::fit_name(ui, params::patch_name(state.image), cr - cx - 200, 26, 18);
    ui.text({cx + 200, cy + 36}, ui::Align::left_center(), name, kit::proportional(ui, size), kit::PRIMARY);

    caption(ui, "KEY MODE", cx + 200, cy + 74);
    value_text(ui, params::KEY_MODES[read_value(state, params::patch(KEY_MODE).param)], cx + 272, cy + 74);
    caption(ui, "REVERB", cx + 380, cy + 74);
    value_text(ui, std::to_string(read_value(state, params::patch(REVERB_TYPE).param) + 1), cx + 440,
               cy + 74);

    random_row(ui, "md1_home", state, cx + 200, cr, cy + 104);
    lane(ui, state, actions, 0, "UPPER", cx, cy + 144);
    lane(ui, state, actions, 1, "LOWER", cx, cy + 188);
    crossfader(ui, content, state, actions);
    // The rings address fixed offsets for the upper and lower tone, so they keep editing the same
    // values whatever the header selects.
    ring_row(ui, "md1_home", {{cx, cy + 292}, {cr, cy + 352}}, 1, state, actions, RINGS);
}

}  // namespace kwo_plugin::native_ui::card::md1::page_home
