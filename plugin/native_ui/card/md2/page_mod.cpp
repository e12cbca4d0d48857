/*
 * Draws two pages: the modulation rings, and the vocoder with an attack and release envelope that
 * can be dragged. The envelope is computed from the two stored bytes as points on a graph from 0
 * to 1, and a dragged handle is converted back by the inverse formulas, which share the same
 * constants. A result is written only when it differs from the value just shown.
 */
#include "plugin/native_ui/card/md2/page_mod.h"

#include <algorithm>
#include <string>

#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/card/md2/params.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui::card::md2::page_mod {

namespace {

// The envelope's constants, in single precision.
constexpr float START = 0.04f, PLATEAU = 0.14f, STAGE = 0.36f, FULL = 100.0f;

// Rounds before clamping, so a handle dragged past either end of its stage gives 0 or 100.
uint8_t stage_value(float v) { return uint8_t(std::clamp(kit::round_i32(v), 0, 100)); }

// A stage's caption and its number after it.
void stage_number(ui::Ui& ui, std::string_view label, uint8_t value, float x, float y) {
    // The label's drawn width places the number 8 units after it.
    const float w = kit::spaced_label(ui, ui::Align::left_center(), label, kit::SECONDARY, x, y, 7.5f, 1.2f);
    ui.text({x + w + 8, y}, ui::Align::left_center(), std::to_string(value), kit::mono(ui, 11), kit::PRIMARY);
}

}  // namespace

Envelope envelope(uint8_t attack, uint8_t release) {
    Envelope e;
    e.attack = std::min<uint8_t>(attack, 100);
    e.release = std::min<uint8_t>(release, 100);
    // Attack 50 puts the peak at 0.04 + 0.18 = 0.22. The constant start keeps the rise from
    // becoming vertical at attack 0.
    e.xa = START + float(e.attack) * STAGE / FULL;
    // With both values at 100, xa is 0.40 and xr is 0.94, so the points stay in order and the
    // release handle remains short of the right edge.
    e.xr = e.xa + PLATEAU + START + float(e.release) * STAGE / FULL;
    e.points = {ui::Vec2{0, 0}, {e.xa, 1}, {e.xa + PLATEAU, 1}, {e.xr, 0}, {1, 0}};
    e.handles = {ui::Vec2{e.xa, 1}, {e.xr, 0}};
    return e;
}

uint8_t attack_at(float x) { return stage_value((x - START) / STAGE * FULL); }

// Release is measured from the end of the plateau, so it needs the current attack position: with
// xa 0.22, x 0.58 leaves 0.18 and gives 50. Changing the attack moves this handle without altering
// the release value.
uint8_t release_at(float x, float xa) { return stage_value((x - xa - PLATEAU - START) / STAGE * FULL); }

void draw(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions) {
    const float cx = c.min.x, cy = c.min.y, cw = c.width() / 3;
    const std::span<const Labelled> m = params::MODULATOR;
    caption(ui, "KEY MODE", cx, cy + 14);
    words(ui, "mod_key", state, actions, params::KEY_MODE, cx + 84, cy + 14, 9.0f);
    for (size_t i = 0; i < 3; ++i) {
        const float xi = cx + float(i) * cw;
        // Each column pairs entry 1 + i above with entry 6 + i below, so the first shows entries 1
        // and 6.
        const Labelled& amount = m[1 + i];
        const Labelled& depth = m[6 + i];
        ring(ui, "mod_big_" + std::to_string(i), {{xi, cy + 48}, {xi + cw, cy + 128}}, 0, amount.label, state,
             actions, amount.param);
        ring(ui, "mod_depth_" + std::to_string(i), {{xi, cy + 152}, {xi + cw, cy + 212}}, 1, depth.label,
             state, actions, depth.param);
    }
    const std::array<Labelled, 2> level = {m[5], m[9]};
    // The count is 3 for two rings, which leaves the last third of the width to the sync switch
    // below.
    ring_grid(ui, "mod_level", 3, false, state, cx, cy + 256, c.width(), actions, level);
    switch_toggle(ui, "mod_sync", {{cx + 2 * cw + 24, cy + 292}, {cx + 2 * cw + 120, cy + 308}}, "TEMPO SYNC",
                  state, actions, m[4].param);
}

void draw_vocoder(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions) {
    const float cx = c.min.x, cy = c.min.y, right = c.max.x;
    const std::span<const Labelled> v = params::VOCODER;
    caption(ui, "FORMANT TYPE", cx, cy + 8);
    hero_word(ui, "voc_formant", state, actions, cx, cy + 40, params::FORMANT_TYPE);
    switch_toggle(ui, "voc_auto_note", {{right - 120, cy + 10}, {right, cy + 26}}, "AUTO NOTE ON", state,
                  actions, v[5].param);

    const Param& attack = v[3].param;
    const Param& release = v[4].param;
    // The bytes go in unclamped; envelope() limits them to 100, and the numbers and comparisons
    // below use its limited copies.
    const Envelope e = envelope(byte_at(state.image, attack.offset), byte_at(state.image, release.offset));
    stage_number(ui, "ATTACK", e.attack, cx, cy + 84);
    stage_number(ui, "RELEASE", e.release, right - 120, cy + 84);
    if (const auto hit =
            kit::line_graph(ui, "voc_env", {{cx, cy + 100}, {right, cy + 256}}, e.points, e.handles)) {
        const auto [k, at] = *hit;
        if (k == 0) {
            if (const uint8_t a = attack_at(at.x); a != e.attack) write_value(state, actions, attack, a);
        } else if (const uint8_t r = release_at(at.x, e.xa); r != e.release) {
            write_value(state, actions, release, r);
        }
    }

    // Entries 3 to 5 are left out because the graph and the switch above already edit them.
    const std::array<Labelled, 7> rings = {v[0], v[1], v[2], v[6], v[7], v[8], v[10]};
    ring_grid(ui, "voc_rings", 7, true, state, cx, cy + 280, c.width(), actions, rings);
}

}  // namespace kwo_plugin::native_ui::card::md2::page_mod
