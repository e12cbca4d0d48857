/*
 * Draws the controls for the common block of the selected tone and turns clicks and drags into
 * edits of the card image. draw finds the base offset of that block and hands it to the structure
 * picker and to one of three sub-pages. Values are read again on each frame, so the only state
 * stored here is the chosen tab in CardUiState. Edits leave through write_value or the shared ring
 * and word widgets, except for the envelope graph, which sends its bytes itself.
 */
#include "plugin/native_ui/card/md1/page_tone.h"

#include <array>
#include <string>
#include <vector>

#include "plugin/native_ui/card/md1.h"
#include "plugin/native_ui/card/md1/page_env.h"
#include "plugin/native_ui/card/md1/params.h"
#include "plugin/native_ui/kit.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card::md1::page_tone {

namespace {

// The stored structure is the column index, while the number drawn below is one higher: a click on
// the column marked 3 writes 2. A click on the current structure writes nothing.
void structure_picker(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions, size_t c) {
    const Param structure = params::at(params::common(params::STRUCTURE), c).param;
    const uint8_t s = read_value(state, structure);
    const float y = content.min.y + 42;
    for (unsigned l = 0; l < params::STRUCTURES.size(); ++l) {
        const ui::Rect area = structure_column(content.min.x, content.max.x, y, l);
        const ui::Response r =
            ui.interact(area, kit::widget_id(ui, "", "md1_struct", l), ui::Sense::clicks());
        const ui::Color color = l == s ? kit::ACCENT : r.hovered ? kit::PRIMARY : kit::SECONDARY;
        const float x = area.center().x;
        const params::Structure& st = params::STRUCTURES[l];
        // Circles of radius 9, centred 16 to either side, leave 14 points between them for the
        // join sign.
        for (const int side : {-1, 1}) {
            const ui::Vec2 at{x + 16 * float(side), y};
            ui.circle_stroke(at, 9, color, 1.0f);
            ui.text(at, ui::Align::center(), std::string(1, side < 0 ? st.partial1 : st.partial2),
                    kit::mono(ui, 8), color);
        }
        ui.text({x, y}, ui::Align::center(), st.ring ? "\xC3\x97" : "+", kit::mono(ui, 11), color);
        ui.text({x, y + 26}, ui::Align::center(), std::to_string(l + 1), kit::mono(ui, 8), color);
        if (kit::clicked(r) && l != s) write_value(state, actions, structure, int32_t(l));
    }
}

// The graph takes the times (offsets 13 to 16) and the levels (18 to 21) as two lists, with the
// start level at 17 passed apart. When it returns new lists, page_env::writes compares against the
// old ones, so `before` must stay unchanged until then. The bases c + 13 and c + 18 must match the
// offsets read here.
void pitch_envelope(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions, size_t c) {
    const float cx = content.min.x, cy = content.min.y, cr = content.max.x;
    // This line runs through the middle of the graph area: (90 + 206) / 2 = 148.
    ui.line({cx, cy + 148}, {cr, cy + 148}, kit::OUTLINE, 1.0f);
    const auto value = [&](size_t o) { return read_value(state, params::at(params::common(o), c).param); };
    page_env::Lists before;
    for (size_t i = 0; i < 4; ++i) before.first.push_back(value(13 + i));
    for (size_t i = 0; i < 4; ++i) before.second.push_back(value(18 + i));
    if (const auto after = page_env::graph(ui, "md1_penv", {{cx, cy + 90}, {cr, cy + 206}}, value(17),
                                           before.first, before.second, 50))
        for (const auto& [offset, byte] : page_env::writes(before, *after, c + 13, c + 18, false))
            state.set_bytes(actions, offset, std::span(&byte, 1));
    ring_row(ui, "md1_penv_row", {{cx, cy + 232}, {cr, cy + 292}}, 1, state, actions,
             params::common_entries(c, {17, 11, 12}));
}

// An LFO takes four successive offsets, wave, rate, delay and sync, from 25 + 4 * l, so LFO 2 (l =
// 1) uses 29 to 32. The last row of rings ends at 84 + 2 * 64 + 60 = 272, above the pitch
// modulation row at 292.
void lfos(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions, size_t c) {
    const float cx = content.min.x, cy = content.min.y, cr = content.max.x;
    for (unsigned l = 0; l < 3; ++l) {
        const float top = cy + 84 + 64 * float(l);
        const std::string n = std::to_string(l);
        caption(ui, "LFO " + std::to_string(l + 1), cx, top + 22);
        const size_t base = 25 + 4 * l;
        const float w = words(ui, "md1_lfo_wave" + n, state, actions,
                              params::at(params::common(base), c).param, cx + 56, top + 22, 8);
        words(ui, "md1_lfo_sync" + n, state, actions, params::at(params::common(base + 3), c).param,
              cx + 56 + w + 20, top + 22, 8);
        ring(ui, "md1_lfo_rate" + n, {{cx + 400, top}, {cx + 472, top + 60}}, 1, "RATE", state, actions,
             params::at(params::common(base + 1), c).param);
        ring(ui, "md1_lfo_delay" + n, {{cx + 480, top}, {cx + 552, top + 60}}, 1, "DELAY", state, actions,
             params::at(params::common(base + 2), c).param);
    }
    ring_row(ui, "md1_pitchmod", {{cx, cy + 292}, {cr, cy + 352}}, 1, state, actions,
             params::common_entries(c, {22, 23, 24}));
}

void eq_chorus(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions, size_t c) {
    const float cx = content.min.x, cy = content.min.y, cr = content.max.x;
    ring_row(ui, "md1_eq", {{cx, cy + 96}, {cr, cy + 156}}, 1, state, actions,
             params::common_entries(c, {37, 38, 39, 40, 41}));
    ring_row(ui, "md1_chorus", {{cx, cy + 200}, {cr, cy + 260}}, 1, state, actions,
             params::common_entries(c, {42, 43, 44, 45}));
}

}  // namespace

unsigned sub_page(unsigned tab) { return tab == 1 || tab == 2 ? tab : 0; }

// With a content from 0 to 700, column 2 is centred at 250 and spans 200 to 300. The divisor 7
// must equal STRUCTURES.size(), the bound of the picker's loop.
ui::Rect structure_column(float cx, float cr, float y, unsigned l) {
    const float w = (cr - cx) / 7;
    const float x = cx + (float(l) + 0.5f) * w;
    return {{x - w / 2, y - 20}, {x + w / 2, y + 20}};
}

void draw(ui::Ui& ui, const ui::Rect& content, CardUiState& state, Actions& actions) {
    const size_t c = params::common_base(selected_tone(state));
    const unsigned tab = sub_page(state.md1_tone_tab);
    // The literal is split because a hex escape takes in as many hex digits as follow, and the C
    // of CHORUS is one.
    const std::array<std::string, 3> tabs{"P-ENV", "LFO",
                                          "EQ\xC2\xB7"
                                          "CHORUS"};
    // `tab` keeps its value from before the click, so a newly chosen sub-page appears on the next
    // frame.
    if (const auto chosen = kit::segment(ui, "md1_tone_sub", tabs, tab, content.min.x, content.min.y + 8, 9))
        state.md1_tone_tab = unsigned(*chosen);
    structure_picker(ui, content, state, actions, c);
    if (tab == 1)
        lfos(ui, content, state, actions, c);
    else if (tab == 2)
        eq_chorus(ui, content, state, actions, c);
    else
        pitch_envelope(ui, content, state, actions, c);
}

}  // namespace kwo_plugin::native_ui::card::md1::page_tone
