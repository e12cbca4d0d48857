/*
 * Draws a selector and, beneath it, the sub-page chosen by state.md2_carrier: one of two
 * oscillators or the growl stage. Both oscillators go through the same function, which takes its
 * parameters from the description passed in and its widget ids from a prefix. The portamento and
 * vibrato block follows at a fixed offset whichever sub-page is shown. Widgets get the shared
 * state to read from and the actions to send edits through, so nothing is kept here between draws.
 */
#include "plugin/native_ui/card/md2/page_carrier.h"

#include <string>
#include <vector>

#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui::card::md2::page_carrier {

namespace {

void growl(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions) {
    const float cx = c.min.x, cy = c.min.y;
    const std::span<const Labelled> g = params::GROWL_EQ_AMP;
    caption(ui, "GROWL", cx, cy + 44);
    switch_toggle(ui, "growl_sw", {{cx, cy + 52}, {cx + 88, cy + 72}}, "ON", state, actions, g[0].param);
    // Entry 0 is the switch above, so the rings start at entry 1 and take four. The EQ page uses
    // the same table from entry 5 on, so inserting an entry shifts both pages.
    ring_grid(ui, "growl_r", 4, false, state, cx, cy + 104, c.width(), actions, g.subspan(1, 4));
}

void quiet_block(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions) {
    const float cx = c.min.x, cy = c.min.y;
    const std::span<const Labelled> p = params::CARRIER;
    switch_toggle(ui, "porta_sw", {{cx, cy + 276}, {cx + 64, cy + 292}}, "PORTA", state, actions, p[0].param);
    // The width returned for the first word list places the second one 20 units after it, so
    // longer mode words push the type words right.
    const float wm = words(ui, "porta_mode", state, actions, params::PORTA_MODE, cx + 84, cy + 284, 9.0f);
    words(ui, "porta_type", state, actions, params::PORTA_TYPE, cx + 84 + wm + 20, cy + 284, 9.0f);
    // Picked by position in params::CARRIER: reordering that table would tie these rings to other
    // parameters without a compile error.
    const std::array<Labelled, 5> rings = {p[3], p[5], p[6], p[7], p[8]};
    ring_grid(ui, "quiet_r", 5, true, state, cx, cy + 304, c.width(), actions, rings);
}

}  // namespace

void oscillator(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions,
                const params::OscillatorParams& osc, bool second) {
    const float cx = c.min.x, cy = c.min.y;
    const std::string base = second ? "osc2" : "osc1";
    caption(ui, "FORMANT STYLE", cx, cy + 44);
    hero_word(ui, base + "_style", state, actions, cx, cy + 84, osc.formant_style);
    caption(ui, "SUB", cx + 340, cy + 44);
    words(ui, base + "_sub", state, actions, osc.sub, cx + 340, cy + 84, 11.0f);
    if (osc.osc_switch)
        switch_toggle(ui, "osc2_sw", {{c.max.x - 72, cy + 40}, {c.max.x, cy + 56}}, "ON", state, actions,
                      *osc.osc_switch);
    const std::array<Labelled, 6> first = {{{"FORMANT", osc.formant},
                                            {"FORMANT KF", osc.formant_kf},
                                            {"DETUNE", osc.detune},
                                            {"PW", osc.pulse_width},
                                            {"SUB LEVEL", osc.sub_level},
                                            {"LEVEL", osc.level}}};
    ring_grid(ui, base + "_r1", 6, true, state, cx, cy + 124, c.width(), actions, first);
    // A vector, because FINE is added only for an oscillator that has it. The count passed below
    // stays 6, as in the row above, though this row has four or five rings.
    std::vector<Labelled> row = {{"PAN", osc.pan},
                                 {"GLIDE", osc.glide},
                                 {"VIBRATO", osc.vibrato},
                                 {second ? "COARSE" : "OCTAVE", osc.pitch}};
    if (osc.fine) row.push_back({"FINE", *osc.fine});
    ring_grid(ui, base + "_r2", 6, true, state, cx, cy + 200, c.width(), actions, row);
}

void draw(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions) {
    const unsigned s = state.md2_carrier;
    const std::vector<std::string> names(SUB_PAGES.begin(), SUB_PAGES.end());
    if (const std::optional<size_t> chosen =
            kit::segment(ui, "md2_carrier_sel", names, s, c.min.x, c.min.y + 8, 9.0f))
        state.md2_carrier = unsigned(*chosen);
    // s was read before the selector ran, so a click there shows its new sub-page on the next
    // draw. Any value other than 0 or 1 shows GROWL.
    if (s == 0)
        oscillator(ui, c, state, actions, params::OSCILLATORS[0], false);
    else if (s == 1)
        oscillator(ui, c, state, actions, params::OSCILLATORS[1], true);
    else
        growl(ui, c, state, actions);
    quiet_block(ui, c, state, actions);
}

}  // namespace kwo_plugin::native_ui::card::md2::page_carrier
