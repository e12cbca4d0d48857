/*
 * Draws the modulation matrix as eight rows, with a strip of live controllers beneath them. Matrix
 * edits change state.synth and go out as messages, while controller moves leave no mark on the
 * synth state and go out as Begin, Set and End gestures. A gesture spans several frames, so the
 * value in hand is kept in the toolkit's temporary storage, whose presence also tells that a
 * gesture is open. Clicking a source or destination only opens state.picker for that cell;
 * sections turns a label table into the grouped, filtered list of choices.
 */
#include "plugin/native_ui/page_matrix.h"

#include <algorithm>
#include <array>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/picker.h"

namespace kwo_plugin::native_ui::page_matrix {

namespace {

using kwo_engine::synth_address;
using matrix_labels::Group;

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
// Canvas::fit measures with this size and spacing and matrix_rows draws with them. Both must use
// the same pair, or captions that were found to fit would overrun.
constexpr float CAPTION_SIZE = 8.96f, CAPTION_SPACING = 1.28f;

// Two stored values mean no source, 0 and 32. Such a row is dimmed, destinations included, and
// left out of the in-use count.
bool is_off(uint8_t source) { return source == 0 || source == 32; }

// Begin and End carry no value of their own and keep the default 0; only Set passes one.
ControllerEdit edit(uint8_t kind, uint8_t param, float value = 0) { return {kind, param, value}; }
void gesture(Actions& actions, ControllerEdit e) { actions.push_back(NativeAction::ControllerGesture{e}); }

// The entry a stored byte names, or none above the table.
const Label* label_of(std::span<const Label> table, uint8_t index) {
    // The result points into the table, and callers must handle null, which the rows show as "?".
    return index < table.size() ? &table[index] : nullptr;
}

std::string formatted(int32_t v, bool is_signed) { return kit::ring_text(v, is_signed); }

void matrix_rows(const Canvas& canvas, NativeUiState& state, Actions& actions) {
    ui::Ui& ui = canvas.ui();
    const float left = canvas.page().min.x, top = canvas.page().min.y;
    const ui::Align lc = ui::Align::left_center();
    // A mutable reference, because the sense rings below write straight into the slots.
    auto& matrix = state.synth.matrix;

    kit::spaced_label(ui, lc, "MATRIX", kit::PRIMARY, left - 0.96f, top + 13.504f, 25.6f, 3.84f);
    const auto used = std::count_if(matrix.begin(), matrix.end(), [](const auto& m) { return !is_off(m.source); });
    kit::spaced_label(ui, lc, kwo::strfmt("%d OF 8 IN USE", int(used)), kit::SECONDARY, left + 0.32f,
                      top + 36.3136f, 10.24f, 1.92f);
    const float heads_y = top + 60.224f;
    kit::spaced_label(ui, lc, "SOURCE", kit::DISABLED, left + 33.6f, heads_y, 9.6f, 1.92f);
    kit::spaced_label(ui, lc, "DESTINATION 1 \xC2\xB7 SENS", kit::DISABLED, left + 157.76f, heads_y, 9.6f, 1.92f);
    kit::spaced_label(ui, lc, "DESTINATION 2 \xC2\xB7 SENS", kit::DISABLED, left + 375.36f, heads_y, 9.6f, 1.92f);
    for (int k = 0; k < 8; ++k) {
        // The 30.72 step is the 48-unit row pitch used below times 0.64, which keeps the rules in
        // line with the rows.
        const float y = top + 70.08f + 30.72f * float(k);
        ui.line({left + 0.32f, y}, {left + 591.68f, y}, kit::TRACK, 1.0f);
    }

    const ui::FontId number_font = kit::mono(ui, 16.64f), sense_font = kit::mono(ui, 10.88f);
    for (uint8_t c = 0; c < 8; ++c) {
        kwo_engine::MatrixSlot& m = matrix[c];
        const bool off = is_off(m.source);
        const float Y = 196 + 48 * float(c), yc = canvas.y(Y);
        // A cell covers 44 of the 48 units between rows, so neighbouring click areas stay 4 units
        // apart and do not overlap.
        const float cell_top = canvas.y(Y - 22), cell_bottom = canvas.y(Y + 22);

        ui.text({left + 0.32f, yc}, lc, kwo::strfmt("%d", c + 1), number_font, off ? kit::DISABLED : kit::PRIMARY);

        // The row number is mixed into the id, otherwise the eight source cells would share one
        // widget.
        const ui::Response src = ui.interact({{left + 29.76f, cell_top}, {left + 152.64f, cell_bottom}},
                                             ui::combine(ui.id("mx_source"), kwo::strfmt("%d", c)),
                                             ui::Sense::clicks());
        const Label* source = label_of(matrix_labels::sources(), m.source);
        kit::spaced_label(ui, lc, source ? source->name : "?",
                          off ? kit::DISABLED : src.hovered ? kit::ACCENT : kit::PRIMARY, left + 33.6f,
                          canvas.y(Y - 9.84f), 12.16f, 1.28f);
        kit::spaced_label(ui, lc, canvas.fit(source ? source->caption : "", 186), off ? kit::DISABLED : kit::SECONDARY,
                          left + 33.6f, canvas.y(Y + 9.96f), CAPTION_SIZE, CAPTION_SPACING);
        if (kit::clicked(src)) {
            // The old search text is cleared so that the picker opens on the full list. The first
            // Picker field tells the cells apart: 4 is the source, 0 and 1 are the two
            // destinations, and the second is the row.
            state.picker_filter.clear();
            state.picker = Picker{4, c};
        }

        for (uint8_t d = 0; d < 2; ++d) {
            const float X = d == 0 ? 300 : 640, x = canvas.x(X);
            // A reference to the chosen depth, so the assignment below changes the slot itself.
            int8_t& sense = d == 0 ? m.depth_1 : m.depth_2;
            const kit::Ring ring{"", sense, -63, 63, 0};
            if (const auto v = kit::value_ring_with(ui, kwo::strfmt("mx_sense%d_%d", d, c),
                                                    {{x - 10, yc - 10}, {x + 10, yc + 10}}, kit::RING_SMALL, ring,
                                                    [](int32_t v) { return formatted(v, true); })) {
                // Limited to -63..63 before it is narrowed to int8_t and sent.
                const int32_t s = std::clamp(*v, -63, 63);
                sense = int8_t(s);
                // A slot spans five addresses and its two depths lie two apart. Row 2, second
                // destination, gives 0x4C + 10 + 2 = 0x58.
                state.emit(actions, kwo_engine::dt1_biased(synth_address(0x00, uint8_t(0x4C + 5 * c + 2 * d)), s, 64));
            }
            // Read after the ring has run, so a change shows in the same frame. A sense of 0 is
            // dimmed because it has no effect to show.
            ui.text({canvas.x(X + 24), yc}, lc, formatted(sense, true), sense_font,
                    off || sense == 0 ? kit::DISABLED : kit::PRIMARY);

            const uint8_t dest = d == 0 ? m.destination_1 : m.destination_2;
            // Destination 0 means none and dims its own half of the row, whereas an off source
            // dims both halves.
            const bool dest_off = off || dest == 0;
            const ui::Response r = ui.interact({{canvas.x(X + 74), cell_top}, {canvas.x(X + 316), cell_bottom}},
                                               ui.id(kwo::strfmt("mx_dest%d_%d", d, c)), ui::Sense::clicks());
            const Label* label = label_of(matrix_labels::destinations(), dest);
            const float name_x = canvas.x(X + 80);
            kit::spaced_label(ui, lc, label ? label->name : "?",
                              dest_off ? kit::DISABLED : r.hovered ? kit::ACCENT : kit::PRIMARY, name_x,
                              canvas.y(Y - 9.12f), 10.88f, 0.64f);
            kit::spaced_label(ui, lc, canvas.fit(label ? label->caption : "", 236),
                              dest_off ? kit::DISABLED : kit::SECONDARY, name_x, canvas.y(Y + 9.96f), CAPTION_SIZE,
                              CAPTION_SPACING);
            if (kit::clicked(r)) {
                state.picker_filter.clear();
                state.picker = Picker{d, c};
            }
        }
    }
}

// A controller ring: the held value while the user changes it, and the
// gestures its changes make.
void controller_ring(ui::Ui& ui, const Canvas& canvas, NativeUiState& state, Actions& actions,
                     std::string_view name, uint8_t param, float X) {
    const float top = canvas.page().min.y, x = canvas.x(X);
    const ui::Id held_id = ui::combine(ui.id("mx_ctl"), name);
    std::optional<uint8_t> held;
    // Nothing stored, or a value of another type, counts as not held. The clamp keeps the
    // conversion to a byte in range.
    if (const auto t = ui.temp(held_id); t && std::holds_alternative<float>(*t))
        held = uint8_t(std::clamp(std::get<float>(*t), 0.0f, 127.0f));
    // During a gesture the user's own value is shown, not the one in state.info, so the ring does
    // not depend on how soon that catches up.
    uint8_t shown = held ? *held : state.info.controllers[param];

    const kit::Ring ring{"", shown, 0, 127, 0};
    const auto v = kit::value_ring_with(ui, kwo::strfmt("mx_ctl_%.*s", int(name.size()), name.data()),
                                        {{x - 10, top + 350}, {x + 10, top + 370}}, kit::RING_SMALL, ring,
                                        [](int32_t v) { return formatted(v, false); });
    const bool down = ui.input().down[0];
    if (v) {
        const uint8_t value = uint8_t(std::clamp(*v, 0, 127));
        // Begin goes out only when nothing is held yet, so a drag over many frames sends it once,
        // followed by a Set for each change.
        if (!held) gesture(actions, edit(ControllerEdit::Begin, param));
        // Gestures carry 0..1 instead of the 0..127 on show: 127 becomes 1 and 64 about 0.504.
        gesture(actions, edit(ControllerEdit::Set, param, float(value) / 127.0f));
        shown = value;
        // With the button down the gesture stays open and the value is stored for the next frame.
        // A change made without the button, such as by the wheel, sends Begin, Set and End in one
        // go, since no release will follow to close it.
        if (down) {
            ui.set_temp(held_id, float(value));
        } else {
            gesture(actions, edit(ControllerEdit::End, param));
            ui.drop_temp(held_id);
        }
    } else if (held && !down) {
        gesture(actions, edit(ControllerEdit::End, param));
        ui.drop_temp(held_id);
    }

    const float label_x = canvas.x(X + 26);
    kit::spaced_label(ui, ui::Align::left_center(), name, kit::SECONDARY, label_x, top + 353.984f, 9.6f, 1.28f);
    kit::spaced_label(ui, ui::Align::left_center(), kwo::strfmt("%d", shown), shown != 0 ? kit::PRIMARY : kit::DISABLED,
                      label_x, top + 366.963f, 10.88f, 0);
}

// The PAD X / PAD Y pad: a press holds a pair and sends it every frame, a
// release springs back to the centre unless the patch holds the pad.
void pad(ui::Ui& ui, const Canvas& canvas, NativeUiState& state, Actions& actions) {
    const float left = canvas.page().min.x, top = canvas.page().min.y;
    // These parameter numbers lie between C1 and C2, which are 0 and 1, and BEAM, which is 4.
    constexpr uint8_t PAD_X = 2, PAD_Y = 3;
    const ui::Rect rect{{left + 436.8f, top + 327.36f}, {left + 505.92f, top + 396.48f}};
    const ui::Id id = ui.id("mx_pad");
    const ui::Response r = ui.interact(rect, id, ui::Sense::click_and_drag());
    const float w = rect.width(), h = rect.height();

    std::optional<std::pair<uint8_t, uint8_t>> held;
    // The pair of float and double is just a type the temporary store can hold. Both halves are
    // whole numbers from 0 to 127, so turning them back into bytes loses nothing.
    if (const auto t = ui.temp(id); t && std::holds_alternative<std::pair<float, double>>(*t)) {
        const auto [hx, hy] = std::get<std::pair<float, double>>(*t);
        held = {uint8_t(hx), uint8_t(hy)};
    }
    if (r.pressed_on) {
        // A press without a pointer position sends nothing and leaves an open gesture as it is.
        if (r.pointer) {
            // The clamp lets a drag run outside the pad and stay at its edge. A point a quarter of
            // the way along gives 0.25 * 127 = 31.75, rounded to 32.
            const auto unit = [](float v) { return uint8_t(kit::round_i32(std::clamp(v, 0.0f, 1.0f) * 127)); };
            // Y is measured upward from the lower edge, because screen coordinates grow downward.
            const uint8_t vx = unit((r.pointer->x - rect.min.x) / w), vy = unit((rect.max.y - r.pointer->y) / h);
            // Both axes open together on the first frame of the press, ahead of their first Set.
            if (!held) {
                gesture(actions, edit(ControllerEdit::Begin, PAD_X));
                gesture(actions, edit(ControllerEdit::Begin, PAD_Y));
            }
            gesture(actions, edit(ControllerEdit::Set, PAD_X, float(vx) / 127.0f));
            gesture(actions, edit(ControllerEdit::Set, PAD_Y, float(vy) / 127.0f));
            held = {vx, vy};
            ui.set_temp(id, std::pair<float, double>(vx, vy));
        }
    } else if (held) {
        // The return to 64 must come before the End messages, so that it still belongs to the
        // gesture. With the flag set the last position stays.
        if (!state.synth.param_1069) {
            gesture(actions, edit(ControllerEdit::Set, PAD_X, 64.0f / 127.0f));
            gesture(actions, edit(ControllerEdit::Set, PAD_Y, 64.0f / 127.0f));
        }
        gesture(actions, edit(ControllerEdit::End, PAD_X));
        gesture(actions, edit(ControllerEdit::End, PAD_Y));
        ui.drop_temp(id);
        // With the pair dropped, the drawing below goes back to the values in state.info within
        // this same frame.
        held.reset();
    }
    const auto [sx, sy] = held.value_or(std::pair{state.info.controllers[PAD_X], state.info.controllers[PAD_Y]});

    ui.rect_filled(rect, ui::Color::hex(0x121212));
    kit::stroke_inside(ui, rect, kit::TRACK, 1.0f);
    const ui::Color centre_line = ui::Color::hex(0x2A2A2A, 170), position = ui::Color::hex(0xFF5A1F, 90);
    const ui::Vec2 c = rect.center();
    ui.line({c.x, rect.min.y}, {c.x, rect.max.y}, centre_line, 1.0f);
    ui.line({rect.min.x, c.y}, {rect.max.x, c.y}, centre_line, 1.0f);
    // The position uses the full 0..127 scale, so a value of 64 lands slightly past the centre
    // line: 69.12 * 64 / 127 is about 34.83 against 34.56.
    const float px = rect.min.x + w * float(sx) / 127, py = rect.max.y - h * float(sy) / 127;
    ui.line({px, rect.min.y}, {px, rect.max.y}, position, 1.0f);
    ui.line({rect.min.x, py}, {rect.max.x, py}, position, 1.0f);
    ui.circle_filled({px, py}, 3.84f, kit::ACCENT);

    const float tx = left + 517.44f;
    const ui::Align lc = ui::Align::left_center();
    kit::spaced_label(ui, lc, "PAD", kit::SECONDARY, tx, top + 335.424f, 9.6f, 1.28f);
    kit::spaced_label(ui, lc, kwo::strfmt("X %d", sx), kit::PRIMARY, tx, top + 351.603f, 10.88f, 0);
    kit::spaced_label(ui, lc, kwo::strfmt("Y %d", sy), kit::PRIMARY, tx, top + 366.963f, 10.88f, 0);
}

void controllers(const Canvas& canvas, NativeUiState& state, Actions& actions) {
    ui::Ui& ui = canvas.ui();
    const float left = canvas.page().min.x, top = canvas.page().min.y;
    const ui::Align lc = ui::Align::left_center();
    ui.line({left + 0.32f, top + 319.68f}, {left + 591.68f, top + 319.68f}, kit::TRACK, 1.0f);
    kit::spaced_label(ui, lc, "CONTROLLERS", kit::PRIMARY, left + 0.32f, top + 346.7136f, 10.24f, 1.92f);
    kit::spaced_label(ui, lc, "HOST PARAMETERS", kit::DISABLED, left + 0.32f, top + 361.2544f, 8.96f, 1.28f);
    // The number after the name is the controller parameter, the last one the ring's place across
    // the canvas. Names must differ, as widget and held-value ids are built from them.
    controller_ring(ui, canvas, state, actions, "C1", 0, 300);
    controller_ring(ui, canvas, state, actions, "C2", 1, 430);
    controller_ring(ui, canvas, state, actions, "BEAM", 4, 560);
    pad(ui, canvas, state, actions);
}

}  // namespace

// Joins name and caption with a dot, or gives the name alone when there is no caption, so no
// separator is left hanging.
std::string source_caption(const Label& label) {
    if (label.caption.empty()) return std::string(label.name);
    return std::string(label.name) + " \xC2\xB7 " + std::string(label.caption);
}

// Prefers the caption and falls back to the name, unlike source_caption, which shows both.
std::string dest_caption(const Label& label) {
    return std::string(label.caption.empty() ? label.name : label.caption);
}

// Groups appear in the order of groups, and labels inside them in table order. The query must
// already be in lower case, since only the label texts are lowered before the search; an empty
// query keeps everything.
std::vector<Section> sections(std::span<const Label> labels, std::span<const matrix_labels::SectionSpec> groups,
                              std::string_view query, Caption caption) {
    std::vector<Section> out;
    for (const matrix_labels::SectionSpec& g : groups) {
        Section s;
        // For the Off group only entry 0 is looked at, so later entries of that group are not
        // offered. The minimum also covers an empty table.
        const size_t end = g.group == Group::Off ? std::min<size_t>(labels.size(), 1) : labels.size();
        for (size_t i = 0; i < end; ++i) {
            if (labels[i].group != g.group) continue;
            std::string text = caption(labels[i]);
            // The name is searched as well as the shown text, because a destination's text may
            // leave its name out.
            if (!query.empty() && picker::ascii_lower(text).find(query) == std::string::npos &&
                picker::ascii_lower(labels[i].name).find(query) == std::string::npos)
                continue;
            // The item keeps its index in the full table, not its place in the filtered list, so a
            // choice means the same with or without a search.
            s.items.emplace_back(uint16_t(i), std::move(text));
        }
        // A group with no match is dropped whole, so no title stands over an empty list.
        if (s.items.empty()) continue;
        if (g.group != Group::Off) s.title = g.title;
        out.push_back(std::move(s));
    }
    return out;
}

// The width comes in canvas units and is scaled by 0.64 to match the font size: 186 becomes
// 119.04. Text that fits comes back unchanged, and a width too small even for the ellipsis still
// yields the ellipsis.
std::string Canvas::fit(std::string_view text, float width) const {
    const ui::FontId font = kit::mono(ui_, CAPTION_SIZE);
    const float available = 0.64f * width;
    const auto spaced = [&](std::string_view t) {
        const size_t n = kit::characters(t).size();
        return kit::text_width(ui_, font, t) + CAPTION_SPACING * float(n > 0 ? n - 1 : 0);
    };
    if (spaced(text) <= available) return std::string(text);
    std::vector<std::string_view> chars = kit::characters(text);
    size_t bytes = text.size();
    while (!chars.empty()) {
        // The byte length shrinks by whole characters, so the cut never falls inside a multi-byte
        // one. For a three-byte character at the end, bytes drops by 3.
        bytes -= chars.back().size();
        chars.pop_back();
        std::string t(text.substr(0, bytes));
        t += ELLIPSIS;
        if (spaced(t) <= available) return t;
    }
    return std::string(ELLIPSIS);
}

void draw(ui::Ui& ui, const ui::Rect& page, NativeUiState& state, Actions& actions) {
    const Canvas canvas(ui, page);
    // The controllers get the lowest 80 of the page and the matrix the rest. Both parts place
    // their content from the top of the page, so the clips keep either from drawing into the
    // other.
    const float split = page.max.y - 80;
    {
        // The inner block ends this clip before the lower one starts; without it the two would be
        // active together.
        const ui::ClipScope upper(ui, {page.min, {page.max.x, split}});
        matrix_rows(canvas, state, actions);
    }
    const ui::ClipScope lower(ui, {{page.min.x, split}, page.max});
    controllers(canvas, state, actions);
}

}  // namespace kwo_plugin::native_ui::page_matrix
