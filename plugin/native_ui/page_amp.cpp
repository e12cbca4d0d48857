/*
 * Provides value fields that are dragged or scrolled, an editor for a zone's envelopes, and the
 * functions that write a zone's settings. The fields only report a new number. The write functions
 * store it in the mirror of the current zone and return the matching MIDI message, which must then
 * be passed to emit. The envelope editor does both steps itself.
 */
#include "plugin/native_ui/page_amp.h"

#include <algorithm>
#include <cmath>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui::page_amp {

namespace {

using kwo_engine::EnvState;
using kwo_engine::synth_address;
using kwo_engine::ZoneState;

// The mask keeps the index within 0 to 15 for the zone array and the addresses.
uint8_t zone_of(const NativeUiState& state) { return state.zone & 15; }
ZoneState& zone(NativeUiState& state) { return state.synth.zones[zone_of(state)]; }

// Returns a reference into the mirror, so assigning through it changes the state. Any kind other
// than ENV_ZYLA_1 and ENV_AMP means the second zyla envelope.
EnvState& envelope(NativeUiState& state, uint8_t kind) {
    ZoneState& z = zone(state);
    if (kind == ENV_ZYLA_1) return z.zyla[0].envelope;
    if (kind == ENV_AMP) return z.tva_envelope;
    return z.zyla[1].envelope;
}

ui::Color value_color(const DragResult& r) {
    return r.dragged ? kit::ACCENT : r.hovered ? kit::SECONDARY : kit::PRIMARY;
}

}  // namespace

// Works like the kit's rings, on a plain rectangle. `value` in the result is the input when
// nothing changed, so callers can read it either way.
DragResult drag_value(ui::Ui& ui, std::string_view key, const ui::Rect& rect, int32_t value, int32_t min,
                      int32_t max, int32_t default_value) {
    const ui::Id id = kit::widget_id(ui, "drag_value", key);
    const ui::Response r = ui.interact(rect, id, ui::Sense::click_and_drag());
    DragResult out{false, value, r.dragged, r.hovered};
    if (r.clicked && r.double_clicked) {
        out.value = std::clamp(default_value, min, max);
        out.changed = out.value != value;
        return out;
    }
    if (r.drag_started) ui.set_temp(id, float(value));
    if (r.dragged) {
        // Subtracting as floats avoids integer overflow for very wide ranges, and the minimum of 1
        // keeps a field with equal limits from having no span.
        const float span = std::max(float(max) - float(min), 1.0f);
        const float divisor = ui.input().shift ? 520.0f : 130.0f;
        float acc = float(value);
        if (const auto t = ui.temp(id); t && std::holds_alternative<float>(*t)) acc = std::get<float>(*t);
        // The unrounded position is stored between frames so that slow drags add up. With limits 0
        // and 127 and shift held, 52 pixels upwards add 12.7, taking 64 to 76.7, which is reported
        // as 77.
        const float moved = acc + (r.drag_delta.x * 0.5f - r.drag_delta.y) * span / divisor;
        const float next = std::clamp(moved, float(min), float(max));
        ui.set_temp(id, next);
        const int32_t v = kit::round_i32(next);
        if (v != value) out = {true, v, r.dragged, r.hovered};
    }
    // Steps from the value passed in, so a wheel step that changes it replaces the drag result of
    // this frame.
    if (const int32_t w = kit::wheel_step(ui, r.hovered)) {
        const int32_t n = std::clamp(value + w, min, max);
        if (n != value) {
            out.value = n;
            out.changed = true;
        }
    }
    return out;
}

std::pair<bool, int32_t> readout(ui::Ui& ui, std::string_view key, std::string_view label, int32_t value,
                                 float x, float y, int32_t min, int32_t max, int32_t default_value,
                                 bool is_signed) {
    kit::spaced_label(ui, ui::Align::left_center(), label, kit::SECONDARY, x, y, 7.5f, 1.2f);
    const DragResult r = drag_value(ui, key, {{x, y + 7}, {x + 64, y + 31}}, value, min, max, default_value);
    // Shows the new number in the same frame, before the caller has stored it.
    const int32_t v = r.changed ? r.value : value;
    ui.text({x, y + 19}, ui::Align::left_center(), kit::ring_text(v, is_signed), kit::mono(ui, 15),
            value_color(r));
    return {r.changed, r.value};
}

std::pair<bool, int32_t> big_value(ui::Ui& ui, std::string_view key, std::string_view label, int32_t value,
                                   float x, float y, float width, float size, int32_t min, int32_t max,
                                   int32_t default_value) {
    kit::spaced_label(ui, ui::Align::left_center(), label, kit::SECONDARY, x, y, 7.5f, 1.2f);
    // The centre and the drag area grow with the font: at size 40 the number is centred at y + 34
    // and the area runs from y + 8 to y + 54.
    const float cy = y + 12 + 0.55f * size;
    const DragResult r =
        drag_value(ui, key, {{x, y + 8}, {x + width, cy + 0.5f * size}}, value, min, max, default_value);
    const int32_t v = r.changed ? r.value : value;
    ui.text({x, cy}, ui::Align::left_center(), kwo::strfmt("%d", v), kit::mono(ui, size), value_color(r));
    return {r.changed, r.value};
}

void env_well(ui::Ui& ui, std::string_view key, const ui::Rect& rect, NativeUiState& state, Actions& actions,
              uint8_t kind) {
    // A copy, since write_env changes the mirror inside the loop below.
    const EnvState e = envelope(state, kind);
    const uint32_t packed =
        uint32_t(e.attack) | uint32_t(e.decay) << 8 | uint32_t(e.sustain) << 16 | uint32_t(e.release) << 24;
    const std::optional<uint32_t> next = kit::env_graph(ui, key, rect, packed);
    if (!next) return;
    for (uint8_t i = 0; i < 4; ++i) {
        const uint8_t old_byte = uint8_t(packed >> (8 * i)), new_byte = uint8_t(*next >> (8 * i));
        // Sends only the bytes that differ. Dragging the middle node can change decay and sustain
        // together and then sends two messages; a drag that changes no byte sends none.
        if (old_byte != new_byte) state.emit(actions, write_env(state, kind, i, new_byte));
    }
}

// Updates the mirror and returns the message without sending it. Sustain is written as a single
// 7-bit value, the other stages as two nibbles, which is why the offsets run 0, 2, 4, 5. An index
// outside 1 to 3 writes the attack.
Bytes write_env(NativeUiState& state, uint8_t kind, uint8_t index, uint8_t value) {
    EnvState& e = envelope(state, kind);
    const uint32_t base = kind == ENV_ZYLA_1 ? 104 : kind == ENV_AMP ? 156 : 130;
    uint32_t offset = base;
    switch (index) {
        case 1:
            e.decay = value;
            offset = base + 2;
            break;
        case 2:
            e.sustain = value;
            offset = base + 4;
            break;
        case 3:
            e.release = value;
            offset = base + 5;
            break;
        default:
            e.attack = value;
            break;
    }
    // Address bytes hold 7 bits, so an offset of 128 or more carries into the upper one, and each
    // zone takes two of those. For zone 3 the amp release is at 156 + 5 = 161, which gives 0x27
    // and 0x21.
    const uint32_t address =
        synth_address(uint8_t(0x20 + 2 * zone_of(state) + offset / 128), uint8_t(offset % 128));
    return index == 2 ? kwo_engine::dt1_u7(address, value) : kwo_engine::dt1_nib2(address, value);
}

// The value is narrowed without a clamp, so the caller has to keep it in range. Zone 5 is
// addressed as 0x15, 0x07.
Bytes level_write(NativeUiState& state, int32_t value) {
    zone(state).level = uint8_t(value);
    return kwo_engine::dt1_u7(synth_address(uint8_t(0x10 + zone_of(state)), 0x07), value);
}

Bytes pan_write(NativeUiState& state, int32_t value) {
    zone(state).pan = uint8_t(value);
    return kwo_engine::dt1_u7(synth_address(uint8_t(0x10 + zone_of(state)), 0x0A), value);
}

// The depth is signed: the mirror keeps it as it is, and the message is built with a bias of 64.
Bytes lvl_lfo_write(NativeUiState& state, int32_t value) {
    zone(state).lfo_level_depth = int8_t(value);
    return kwo_engine::dt1_biased(synth_address(uint8_t(0x10 + zone_of(state)), 0x09), value, 64);
}

}  // namespace kwo_plugin::native_ui::page_amp
