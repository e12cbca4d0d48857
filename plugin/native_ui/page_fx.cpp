/*
 * Draws the MFX, chorus and reverb columns and carries out their edits. A constant table describes
 * the columns, so one routine draws all three from a snapshot of the mirror. Changes to switch,
 * type, level, sends and parameters go through `apply`, which updates the mirror and emits one
 * message; the page's widgets do not write these values themselves. Parameters share one numbering
 * of 32 slots, which `slot` maps to the three arrays of the mirror.
 */
#include "plugin/native_ui/page_fx.h"

#include <algorithm>
#include <span>
#include <string>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_amp.h"

namespace kwo_plugin::native_ui::page_fx {

namespace {

using kwo_engine::synth_address;

// `field` is handed to `apply` unchanged and also selects the value to show.
struct Send {
    const char* label;
    uint8_t field;
};
// The label and place of one parameter ring.
struct Param {
    const char* label;
    uint8_t slot;  // into the 32 effect slots
};
// `name` goes into the widget keys and must differ between columns. The spans do not own their
// data, so they have to point to static arrays. An empty send is drawn as a dash.
struct Column {
    const char* name;
    const char* title;
    std::span<const char* const> types;
    int32_t level_default;
    std::array<std::optional<Send>, 2> sends;
    std::span<const Param> params;
};

// clang-format off
constexpr Param MFX_PARAMS[] = {{"PARAM 1", 0}, {"PARAM 2", 1}, {"PARAM 3", 2}, {"PARAM 4", 3}, {"PARAM 5", 4},
                                {"PARAM 6", 5}};
// Chorus slots begin at 16, so these are entries 0 to 3 of the chorus array.
constexpr Param CHORUS_PARAMS[] = {{"PARAM 1", 16}, {"PARAM 2", 17}, {"PARAM 3", 18}, {"PARAM 4", 19}};
// Reverb slots begin at 24, so these are entries 0 to 4 of the reverb array.
constexpr Param REVERB_PARAMS[] = {{"TIME", 24}, {"HF DAMP", 25}, {"PRE DLY", 26}, {"TONE", 27}, {"PARAM 5", 28}};
// clang-format on

const std::array<Column, 3> COLUMNS = {
    Column{"mfx", "MFX", MFX_TYPES, 127, {Send{"CHO SEND", SEND_A}, Send{"REV SEND", SEND_B}}, MFX_PARAMS},
    Column{"cho", "CHORUS", CHORUS_TYPES, 64, {Send{"REV SEND", SEND_B}, std::nullopt}, CHORUS_PARAMS},
    Column{"rev", "REVERB", REVERB_TYPES, 64, {std::nullopt, std::nullopt}, REVERB_PARAMS},
};

// The block of each effect and the offsets of its parameters' first slot.
constexpr uint8_t BLOCK[3] = {0x02, 0x04, 0x06};
// Parameter k lies at the base plus 4k, so the sixth MFX parameter is at 0x04 + 20 = 0x18.
constexpr uint8_t PARAM_BASE[3] = {0x04, 0x03, 0x02};

// A copy of one effect's values; a send the effect does not have is empty.
struct Values {
    bool on;
    uint8_t type, level;
    std::optional<uint8_t> send_a, send_b;
};

// Any effect other than MFX and chorus is read as reverb.
Values values_of(const SynthState& s, uint8_t effect) {
    switch (effect) {
        case MFX:
            return {s.mfx_on, s.mfx_type, s.mfx_level, s.mfx_chorus_send, s.mfx_reverb_send};
        case CHORUS:
            return {s.chorus_on, s.chorus_type, s.chorus_level, std::nullopt, s.chorus_reverb_send};
        default:
            return {s.reverb_on, s.reverb_type, s.reverb_level, std::nullopt, std::nullopt};
    }
}

// Returns a reference into the mirror, for reading and writing. Slots 0 to 15 are MFX, 16 to 23
// chorus and the rest reverb, where the mask wraps: 24 and 32 both give entry 0.
int16_t& slot(SynthState& s, uint8_t k) {
    if (k < 16) return s.mfx_params[k];
    if (k < 24) return s.chorus_params[k - 16];
    return s.reverb_params[(k - 24) & 7];
}

// A filled triangle pointing right (1) or left (-1) centred on (x, y).
void arrow(ui::Ui& ui, int direction, float x, float y, ui::Color color) {
    // Multiplying the x offsets by the direction mirrors the triangle; its tip is 2.75 points from
    // the centre and its base 2.25.
    const float d = float(direction);
    const std::array<ui::Vec2, 3> p{
        ui::Vec2{x + 2.75f * d, y}, {x - 2.25f * d, y - 3.25f}, {x - 2.25f * d, y + 3.25f}};
    ui.convex_filled(p, color);
}

// Draws column `c` at `x`, `cw` wide. The number serves as table index and as the effect number
// for `apply`, so the table order must match the effect numbers.
void column(ui::Ui& ui, const ui::Rect& area, uint8_t c, float x, float cw, NativeUiState& state,
            Actions& actions) {
    const Column& col = COLUMNS[c];
    const float top = area.min.y;
    // A copy from the start of the pass; edits below do not change it, which is why type and level
    // are read again before they are shown.
    const Values v = values_of(state.synth, c);
    const std::string name = col.name;
    kit::spaced_label(ui, ui::Align::left_center(), col.title, kit::SECONDARY, x, top + 10, 8, 1.6f);
    if (kit::toggle(ui, kwo::strfmt("fx_%s_sw", col.name), {{x + cw - 88, top}, {x + cw, top + 20}},
                    v.on ? "ON" : "OFF", v.on))
        apply(state, actions, c, SWITCH, 0, v.on ? 0 : 1);

    // The type: arrows step it, the name opens the effect picker (MFX only).
    const int32_t n = int32_t(col.types.size());
    // Limits a stored type beyond the list to its last entry, so that stepping starts inside the
    // list.
    const int32_t t = std::min<int32_t>(v.type, n - 1);
    // The arrow ids are derived from the column's name, which keeps the same arrow in different
    // columns apart.
    const ui::Id base = ui.id(name);
    for (int direction : {-1, 1}) {
        const float ax = direction < 0 ? x + 8 : x + cw - 8;
        const ui::Response r =
            ui.interact({{ax - 10, top + 30}, {ax + 10, top + 58}},
                        ui::combine(base, direction < 0 ? "prev" : "next"), ui::Sense::clicks());
        arrow(ui, direction, ax, top + 44, r.hovered ? kit::PRIMARY : kit::SECONDARY);
        // Steps with wrap-around. With five types, back from 0 gives 4 and forward from 4 gives 0.
        if (kit::clicked(r))
            apply(state, actions, c, TYPE, 0, direction < 0 ? (t == 0 ? n : t) - 1 : (t + 1) % n);
    }
    const ui::Response rn = ui.interact({{x + 20, top + 30}, {x + cw - 20, top + 58}},
                                        ui::combine(ui.id("fx_name"), name), ui::Sense::clicks());
    // Read again so that an arrow click shows in this pass. A type outside the list is shown as
    // "Off" instead of indexing past its end.
    const uint8_t shown_type = values_of(state.synth, c).type;
    const char* type_name = shown_type < col.types.size() ? col.types[shown_type] : "Off";
    const auto [fitted, size] = kit::fit_name(ui, type_name, cw - 40, 20, 18);
    ui.text({x + cw / 2, top + 44}, ui::Align::center(), fitted, kit::proportional(ui, size),
            rn.hovered ? kit::SECONDARY : kit::PRIMARY);
    if (c == MFX && kit::clicked(rn)) {
        // Clears the previous filter text, so the picker opens unfiltered.
        state.picker_filter.clear();
        state.picker = Picker{3, 0};
    }

    const auto [level_changed, level] =
        page_amp::big_value(ui, kwo::strfmt("fx_%s_lvl", col.name), "LEVEL", v.level, x, top + 68, cw, 64, 0,
                            127, col.level_default);
    if (level_changed) apply(state, actions, c, LEVEL, 0, level);
    // Read again so that the bar follows a drag at once. It is limited to 127 to stay within the
    // column: level 64 in a width of 254 fills 128 points.
    const uint8_t shown_level = values_of(state.synth, c).level;
    ui.rect_filled({{x, top + 150}, {x + cw, top + 152}}, kit::OUTLINE);
    ui.rect_filled({{x, top + 150}, {x + float(std::min<uint8_t>(shown_level, 127)) * cw / 127, top + 152}},
                   kit::PRIMARY);

    kit::spaced_label(ui, ui::Align::left_center(), "SENDS", kit::SECONDARY, x, top + 168, 7.5f, 1.2f);
    for (size_t s = 0; s < 2; ++s) {
        const ui::Rect box{{x + float(s) * cw / 3, top + 180}, {x + float(s + 1) * cw / 3, top + 240}};
        // Draws a placeholder circle and skips the ring, so the optional is not read when empty.
        if (!col.sends[s]) {
            const ui::Vec2 centre{box.center().x, top + 202};
            ui.circle_stroke(centre, 21, kit::TRACK, 1.0f);
            ui.text(centre, ui::Align::center(), "\xE2\x80\x94", kit::mono(ui, 13), kit::DISABLED);
            continue;
        }
        const Send& send = *col.sends[s];
        // The column table lists only sends that `values_of` fills for that effect, so the
        // fallback of 0 merely guards the optional.
        const uint8_t value = (send.field == SEND_A ? v.send_a : v.send_b).value_or(0);
        const kit::Ring ring{send.label, value, 0, 127, 0};
        if (const auto next =
                kit::value_ring(ui, kwo::strfmt("fx_%s_send%zu", col.name, s), box, kit::RING_MEDIUM, ring))
            apply(state, actions, c, send.field, 0, *next);
    }

    kit::spaced_label(ui, ui::Align::left_center(), "PARAMS", kit::SECONDARY, x, top + 256, 7.5f, 1.2f);
    for (size_t k = 0; k < col.params.size(); ++k) {
        const Param& p = col.params[k];
        // Three rings to a row: k = 4 is the middle one of the second row, 64 points further down.
        const float bx = x + float(k % 3) * cw / 3, by = top + 268 + 64 * float(k / 3);
        // Takes the shared slot number, while `apply` below expects the index within the effect:
        // reverb slot 26 is sent as index 2.
        const kit::Ring ring{p.label, slot(state.synth, p.slot), 0, 127, 64};
        if (const auto next = kit::value_ring(ui, kwo::strfmt("fx_%s_p%zu", col.name, k),
                                              {{bx, by}, {bx + cw / 3, by + 60}}, kit::RING_MEDIUM, ring))
            apply(state, actions, c, PARAM, uint8_t(p.slot - (c == MFX ? 0 : c == CHORUS ? 16 : 24)), *next);
    }
}

}  // namespace

// Stores one effect value in the mirror and emits its message. An unknown effect or field, or a
// send the effect lacks, returns without changing or sending anything.
void apply(NativeUiState& state, Actions& actions, uint8_t effect, uint8_t field, uint8_t index,
           int32_t value) {
    // Must come before the lookups, since the effect number indexes three-entry tables.
    if (effect > REVERB) return;
    SynthState& s = state.synth;
    const uint8_t block = BLOCK[effect];
    switch (field) {
        case SWITCH: {
            const bool on = value != 0;
            (effect == MFX ? s.mfx_on : effect == CHORUS ? s.chorus_on : s.reverb_on) = on;
            // The switches sit together in block 0x00, one offset per effect from 0x1D, not in the
            // effect's own block.
            state.emit(actions, kwo_engine::dt1_u7(synth_address(0x00, uint8_t(0x1D + effect)), on ? 1 : 0));
            return;
        }
        case TYPE:
            (effect == MFX ? s.mfx_type : effect == CHORUS ? s.chorus_type : s.reverb_type) = uint8_t(value);
            state.emit(actions, kwo_engine::dt1_u7(synth_address(block, 0x00), value));
            return;
        case LEVEL:
            (effect == MFX      ? s.mfx_level
             : effect == CHORUS ? s.chorus_level
                                : s.reverb_level) = uint8_t(value);
            state.emit(actions, kwo_engine::dt1_u7(synth_address(block, 0x01), value));
            return;
        case SEND_A:
            // The send to the chorus exists for MFX alone.
            if (effect != MFX) return;
            s.mfx_chorus_send = uint8_t(value);
            state.emit(actions, kwo_engine::dt1_u7(synth_address(block, 0x02), value));
            return;
        case SEND_B:
            if (effect == REVERB) return;
            (effect == MFX ? s.mfx_reverb_send : s.chorus_reverb_send) = uint8_t(value);
            // MFX has its chorus send at 0x02, which moves this one to 0x03; for the chorus it is
            // the first send and lies at 0x02.
            state.emit(actions, kwo_engine::dt1_u7(synth_address(block, effect == MFX ? 0x03 : 0x02), value));
            return;
        case PARAM: {
            // Limits the index to the effect's own array, 16 entries for MFX and 8 for the others,
            // so a large index cannot reach another effect's slots.
            const uint8_t k = effect == MFX ? index & 15 : index & 7;
            // Adds the effect's first slot to get the shared number; the clamp keeps the value
            // from wrapping in the cast to 16 bits.
            slot(s, uint8_t(k + (effect == MFX      ? 0
                                 : effect == CHORUS ? 16
                                                    : 24))) = int16_t(std::clamp(value, -32768, 32767));
            // Addressed by the index within the effect: chorus parameter 3 is at 0x03 + 12 = 0x0F.
            state.emit(actions, kwo_engine::dt1_nib4_biased(
                                    synth_address(block, uint8_t(PARAM_BASE[effect] + 4 * k)), value));
            return;
        }
        default:
            return;
    }
}

void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, Actions& actions) {
    // Takes off two gaps of 16 points: a width of 632 gives columns of 200, starting at 0, 216 and
    // 432.
    const float cw = (area.width() - 32) / 3;
    for (uint8_t c = 0; c < 3; ++c) {
        const float x = area.min.x + float(c) * (cw + 16);
        // The divider runs down the middle of the gap, so the first column has none.
        if (c > 0) ui.line({x - 8, area.min.y}, {x - 8, area.max.y}, kit::TRACK, 1.0f);
        column(ui, area, c, x, cw, state, actions);
    }
}

}  // namespace kwo_plugin::native_ui::page_fx
