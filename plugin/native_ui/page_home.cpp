/*
 * Draws the home page anew on each call from one NativeUiState: a header at the top, the current
 * zone's signal path in the middle and a row of rings at the bottom. Drawing and input are one
 * pass, so a widget reports its click or new value in the call that draws it. Patch steps and ring
 * edits go out through Actions, while node clicks only change which page and sub-selection the
 * state names. Random and undo hand a target SynthState to random_run::start, and the progress of
 * that run then drives the header's label and the pulsing nodes.
 */
#include "plugin/native_ui/page_home.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_filter.h"
#include "plugin/native_ui/page_fx.h"
#include "plugin/native_ui/page_osc.h"
#include "plugin/native_ui/random.h"

namespace kwo_plugin::native_ui::page_home {

namespace {

using kwo_engine::synth_address;

// Opaque fill, so a node hides the path line that signal_path has drawn beneath it.
constexpr ui::Color NODE_FILL = ui::Color::hex(0x0A0A0A);

// ASCII letters upper-cased; every other byte as it is.
std::string upper(std::string_view text) {
    // Working on single bytes is enough for UTF-8 text, because the bytes of a multi-byte
    // character lie outside 'a' to 'z' and pass through unchanged.
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// clang-format off
constexpr std::array<ZylaSlot, 2> GENERIC_SLOTS{{{"PARAM 1", 0, 64}, {"PARAM 2", 1, 64}}};
// An entry is label, index into the block's params, then ring default. The index also sets the
// message address in quick_edits, so a wrong one edits another parameter on both sides.
constexpr std::array<ZylaSlot, 2> DRIVE_SLOTS{{{"DRIVE", 0, 40}, {"TONE", 1, 64}}};
// The two rings need not be neighbours in the block: these edit parameters 1 and 5.
constexpr std::array<ZylaSlot, 2> DUAL_SLOTS{{{"FILTER 1", 1, 64}, {"FILTER 2", 5, 64}}};
constexpr std::array<ZylaSlot, 2> TVF_SLOTS{{{"CUTOFF", 4, 64}, {"RESO", 1, 0}}};
constexpr std::array<ZylaSlot, 2> DYNAMICS_SLOTS{{{"ATTACK", 0, 20}, {"SUSTAIN", 1, 64}}};
constexpr std::array<ZylaSlot, 2> KL_SLOTS{{{"CUTOFF", 0, 64}, {"RESO", 1, 20}}};
// clang-format on

bool young_select(const NativeUiState& state) {
    // True while a patch selection has been pending for less than SELECT_WAIT. roll and undo both
    // refuse during that time, and the header greys their buttons with the same test.
    return state.pending_select && state.clock->now() - state.pending_select->second < SELECT_WAIT;
}

// The random button: rolls the mirror into a new target and starts its run,
// unless the guards forbid it.
void roll(NativeUiState& state, const SynthCatalog* catalog) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch has a negative count, which would wrap when made unsigned, so it
    // seeds with 0.
    const uint64_t seed =
        since_epoch.count() < 0
            ? 0
            : uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    // A running roll does not block a new one, but a running undo does.
    if (!state.synced || young_select(state) || (state.run && state.run->is_undo)) return;
    SynthState rolled = random::roll_patch(state.synth, seed, state.random_amount, catalog);
    // Stays empty for a fresh roll. A roll during a run passes on the engine state that the
    // earlier run was carrying.
    std::optional<SynthState> engine_state;
    if (!state.run) {
        // A roll that changes nothing on the table starts no run and leaves the older undo
        // snapshot in place.
        if (random::same_on_table(state.synth, rolled)) return;
        // The snapshot is taken only when no run is active. Rolling three times in a row during
        // one run therefore still undoes to the patch as it was before the first roll.
        state.undo = UndoSnapshot{state.synth.patch_number, state.synth};
    } else {
        engine_state = std::move(state.run->engine_state);
    }
    random_run::start(state, std::move(rolled), false, std::move(engine_state));
}

// UNDO: a run back to the snapshot, which it takes.
void undo(NativeUiState& state) {
    // Undo waits for a run to finish, unlike roll, which may replace one.
    if (state.run || young_select(state) || !state.undo) return;
    // A snapshot of another patch must not be written over the current one, and one equal to the
    // mirror has nothing to restore. Both cases return before the reset below, so the snapshot is
    // kept.
    if (state.undo->patch != state.synth.patch_number ||
        random::same_on_undo_table(state.synth, state.undo->state))
        return;
    // The state is moved out before the reset destroys its holder. With the snapshot gone, a
    // second undo does nothing until a new roll takes another.
    SynthState target = std::move(state.undo->state);
    state.undo.reset();
    random_run::start(state, std::move(target), true);
}

// The header: number with its steppers, name, category; the wheel over the
// number or the name steps the patch.
void header(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog,
            Actions& actions) {
    const float x0 = area.min.x, y0 = area.min.y, x1 = area.max.x;
    // Zero-based, 0 to 511 by the masks below, and shown one higher: patch 0 reads "001".
    const uint16_t patch = state.synth.patch_number;
    const std::string number = kwo::strfmt("%03u", unsigned(patch) + 1);
    const ui::FontId number_font = kit::mono(ui, 96);
    // The width of the number places the right-hand stepper, so that arrow moves with the digits.
    const float tw = kit::text_width(ui, number_font, number);
    const ui::Response number_area =
        ui.interact({{x0 + 40, y0 + 8}, {x0 + 40 + tw, y0 + 112}}, ui.id("home_number"), ui::Sense::hover());

    // Draws a chevron and reports its click. The sign of d turns it: with 3 the middle point lies
    // left of the outer two and it points left, with -3 it points right.
    const auto stepper = [&](std::string_view id, const ui::Rect& rect, float d) {
        const ui::Response r = ui.interact(rect, ui.id(id), ui::Sense::clicks());
        const ui::Vec2 c = rect.center();
        const std::array<ui::Vec2, 3> points{{{c.x + d, c.y - 6}, {c.x - d, c.y}, {c.x + d, c.y + 6}}};
        ui.path(points, false, r.hovered ? kit::PRIMARY : kit::SECONDARY, 1.2f);
        return kit::clicked(r);
    };
    // The subtraction is done in int, so patch 0 gives -1, and the mask turns that into 511. Going
    // up, 511 + 1 is 512 and wraps to 0.
    if (stepper("home_prev", {{x0, y0 + 36}, {x0 + 32, y0 + 84}}, 3))
        state.select_patch(actions, uint16_t((patch - 1) & 511), catalog);
    if (stepper("home_next", {{x0 + 48 + tw, y0 + 36}, {x0 + 80 + tw, y0 + 84}}, -3))
        state.select_patch(actions, uint16_t((patch + 1) & 511), catalog);
    ui.text({x0 + 40, y0 + 60}, ui::Align::left_center(), number, number_font, kit::PRIMARY);

    // This click area must be registered before the random controls, which overlap its lower edge
    // and have to lie on top of it.
    const ui::Response name_area =
        ui.interact({{x0 + 272, y0 + 24}, {x1, y0 + 92}}, ui.id("home_name"), ui::Sense::clicks());
    const std::string name = state.synth.name.empty() ? std::string("Init Patch") : state.synth.name;
    const auto [fitted, size] = kit::fit_name(ui, name, x1 - (x0 + 272), 28, 18);
    ui.text({x0 + 272, y0 + 40}, ui::Align::left_center(), fitted, kit::proportional(ui, size),
            name_area.hovered ? kit::SECONDARY : kit::PRIMARY);
    kit::spaced_label(ui, ui::Align::left_center(), upper(kwo_engine::category_name(state.synth.category)),
                      kit::SECONDARY, x0 + 272, y0 + 72, 8, 1.6f);

    // The randomiser's row, over the name area's lower edge (the topmost
    // widget takes the pointer); its buttons act at once.
    const std::optional<RunProgress> p = state.progress();
    std::string label = "RANDOM";
    // An undo run is tested first, so its label shows no zone or percentage.
    if (p && p->undoing) {
        label = "UNDOING\xE2\x80\xA6";
    } else if (p) {
        // The fraction is clamped before scaling, so the label stays within 0 to 100; 0.25 reads
        // "25%".
        const int32_t q = kit::round_i32(std::clamp(p->fraction, 0.0f, 1.0f) * 100);
        // The zone in progress counts from 0 and is shown from 01.
        label = p->current ? kwo::strfmt("ROLLING Z%02d \xC2\xB7 %d%%", int(*p->current) + 1, int(q))
                           : kwo::strfmt("ROLLING \xC2\xB7 %d%%", int(q));
    }
    kit::RandomControls controls;
    controls.progress = p ? std::optional<float>(p->fraction) : std::nullopt;
    controls.label = label;
    controls.muted = p && p->mute_settled;
    // These flags only cover part of the guards. roll and undo check again for themselves, so a
    // click on an enabled button can still end without a run, for example when the snapshot equals
    // the mirror.
    controls.random_enabled = state.synced && !young_select(state);
    controls.undo_enabled = !state.run && !young_select(state) && state.undo && state.undo->patch == patch;
    const auto [rolled, undone] =
        kit::random_controls(ui, "home", state.random_amount, controls, x0 + 272, x1, y0 + 92);
    if (rolled) roll(state, catalog);
    if (undone) undo(state);

    // Leaving for another page drops the open picker, which belongs to the page it was opened on.
    if (kit::clicked(name_area)) {
        state.page = 1;
        state.picker.reset();
    }
    // Adding 511 under the mask is a step down that never goes negative: 3 + 511 is 514, which
    // masks to 2, and 0 becomes 511.
    if (const int32_t w = kit::wheel_step(ui, number_area.hovered || name_area.hovered))
        state.select_patch(actions, uint16_t(w > 0 ? (patch + 1) & 511 : (patch + 511) & 511), catalog);
}

// The caption of an oscillator.
std::string osc_caption(const kwo_engine::OscState& osc, const SynthCatalog* catalog) {
    // Type 0 names an analog wave and type 1 a PCM wave looked up in the catalog; any other value
    // reads as the external input.
    if (osc.osc_type == 0) return std::string(page_osc::analog_wave_name(osc.analog_wave));
    if (osc.osc_type == 1) return page_osc::pcm_wave_name(catalog, osc.pcm_wave);
    return "EXT IN";
}

// Joins the names of the effects that are switched on, in the order multi-effect, chorus, reverb.
// With mfx_type 18, the chorus off and reverb_type 3 the result is "Space Chorus · Hall 1". A type
// past its table falls back to a general word instead of reading out of bounds.
std::string fx_caption(const kwo_engine::SynthState& s) {
    std::vector<std::string> on;
    if (s.mfx_on)
        on.push_back(s.mfx_type < page_fx::MFX_TYPES.size() ? page_fx::MFX_TYPES[s.mfx_type] : "MFX");
    if (s.chorus_on)
        on.push_back(s.chorus_type < page_fx::CHORUS_TYPES.size() ? page_fx::CHORUS_TYPES[s.chorus_type]
                                                                  : "CHORUS");
    if (s.reverb_on)
        on.push_back(s.reverb_type < page_fx::REVERB_TYPES.size() ? page_fx::REVERB_TYPES[s.reverb_type]
                                                                  : "REVERB");
    if (on.empty()) return "OFF";
    std::string out = on[0];
    for (size_t i = 1; i < on.size(); ++i) out += " \xC2\xB7 " + on[i];
    return out;
}

// A type past the end of the name table reads as "THROUGH".
std::string_view zyla_type_name(uint8_t type) {
    return type < page_filter::TYPE_NAMES.size() ? page_filter::TYPE_NAMES[type] : "THROUGH";
}

// The signal path of the current zone and its navigation.
void signal_path(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog) {
    const float x0 = area.min.x, x1 = area.max.x, y1 = area.max.y;
    // Six columns: the first holds both oscillators one above the other, the other five hold one
    // module apiece. The path sits 30 above the middle to leave room for the rings below.
    const float col = area.width() / 6, yc = (area.min.y + y1) / 2 - 30;
    ui.line({x0 + 0.5f * col, yc}, {x0 + 5.5f * col, yc}, kit::TRACK, 1.0f);

    // Empty means the usual colours. During a run the zone's modules pulse while a zone is named
    // as current; with none named, the FX node pulses instead, but only strictly between start and
    // end.
    std::optional<ui::Color> modules, fx;
    if (const std::optional<RunProgress> p = state.progress()) {
        if (p->current)
            modules = pulse(ui);
        else if (p->fraction > 0 && p->fraction < 1)
            fx = pulse(ui);
    }
    const kwo_engine::SynthState& s = state.synth;
    // The mask keeps the index within 0 to 15 whatever the state holds.
    const kwo_engine::ZoneState& zone = s.zones[state.zone & 15];

    enum class Go : uint8_t { None, Osc1, Osc2, Mod, Zyla1, Zyla2, Amp, Fx };
    // Clicks are only noted while drawing and acted on after the last node, so the page changes in
    // one place.
    Go go = Go::None;
    for (uint8_t o = 0; o < 2; ++o) {
        const float cx = x0 + 0.5f * col, ly = o == 0 ? yc - 26 : yc + 26;
        const bool on = zone.osc[o].on;
        // The hit rectangle takes in the label and caption as well as the circle, so the words can
        // be clicked too.
        if (path_node(ui, o == 0 ? "osc1" : "osc2", o == 0 ? "OSC 1" : "OSC 2", ui::Align::left_center(),
                      {cx, ly}, {cx + 24, ly - 6}, on, {{cx - 14, ly - 14}, {cx + 90, ly + 16}}, modules))
            go = o == 0 ? Go::Osc1 : Go::Osc2;
        module_caption(ui, ui::Align::left_center(), osc_caption(zone.osc[o], catalog), on, cx + 24, ly + 9,
                       col - 30);
    }
    struct Module {
        const char* key;
        const char* label;
        bool on;
        std::string caption;
        Go go;
    };
    const std::array<Module, 5> nodes{{
        {"mod", "MOD", zone.mod_on,
         zone.mod_type < kwo_engine::MOD_TYPE_NAMES.size() ? kwo_engine::MOD_TYPE_NAMES[zone.mod_type]
                                                           : "MOD",
         Go::Mod},
        {"zyla1", "ZYLA 1", zone.zyla[0].on, std::string(zyla_type_name(zone.zyla[0].kind)), Go::Zyla1},
        {"zyla2", "ZYLA 2", zone.zyla[1].on, std::string(zyla_type_name(zone.zyla[1].kind)), Go::Zyla2},
        {"amp", "AMP", zone.tva_on, "TVA", Go::Amp},
        {"fx", "FX", s.mfx_on || s.chorus_on || s.reverb_on, fx_caption(s), Go::Fx},
    }};
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Module& m = nodes[i];
        // Module centres run from 1.5 to 5.5 columns, so the last one sits on the end of the path
        // line.
        const float cx = x0 + (1.5f + float(i)) * col;
        if (path_node(ui, m.key, m.label, ui::Align::center(), {cx, yc}, {cx, yc + 25}, m.on,
                      {{cx - 40, yc - 16}, {cx + 40, yc + 50}}, m.go == Go::Fx ? fx : modules))
            go = m.go;
        module_caption(ui, ui::Align::center(), m.caption, m.on, cx, yc + 39, col - 8);
    }
    switch (go) {
        case Go::None:
            break;
        case Go::Osc1:
        case Go::Osc2:
        case Go::Mod:
            state.page = 2;
            // The modulator shares page 2 with the oscillators and is its third selection, 2.
            state.osc_sel = go == Go::Osc1 ? 0 : go == Go::Osc2 ? 1 : 2;
            break;
        case Go::Zyla1:
        case Go::Zyla2:
            state.page = 3;
            state.filter_sel = go == Go::Zyla1 ? 0 : 1;
            break;
        case Go::Amp:
            state.page = 4;
            break;
        case Go::Fx:
            state.page = 5;
            break;
    }
    // Only a real navigation closes the picker; a frame without a click leaves it open.
    if (go != Go::None) state.picker.reset();
    ui.line({x0, y1 - 132}, {x1, y1 - 132}, kit::TRACK, 1.0f);
}

// The eight quick-edit rings.
void quick_edits(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, Actions& actions) {
    const float x0 = area.min.x, y1 = area.max.y, cw = area.width() / 8;
    const uint8_t z = state.zone & 15;
    // Rings 0 to 3 are two per oscillator and 4 to 7 two per ZYLA block. Ring 5 gives b = 0 and k
    // % 2 = 1, the second slot of the first block.
    for (uint8_t k = 0; k < 8; ++k) {
        const ui::Rect rect{{x0 + float(k) * cw, y1 - 96}, {x0 + float(k + 1) * cw, y1 - 16}};
        const std::string key = kwo::strfmt("home_e%d", int(k) + 1);
        const char* owner = "";
        if (k < 4) {
            const uint8_t o = k / 2;
            owner = o == 0 ? "OSC 1" : "OSC 2";
            // PCM oscillators get Time and Formant where other types get Pw and Fat, so changing
            // the oscillator type changes what the same ring edits.
            const bool pcm = state.synth.zones[z].osc[o].osc_type == 1;
            const page_osc::Param p = k % 2 == 0 ? (pcm ? page_osc::Param::Time : page_osc::Param::Pw)
                                                 : (pcm ? page_osc::Param::Formant : page_osc::Param::Fat);
            const page_osc::ParamSpec& sp = page_osc::spec(p);
            const kit::Ring ring{std::string(sp.label), page_osc::value(state, o, p), sp.min, sp.max,
                                 sp.default_value};
            // The ring yields a value only when the user has changed it, so an idle frame emits
            // nothing.
            if (const auto v = kit::value_ring(ui, key, rect, kit::RING_LARGE, ring))
                state.emit(actions, page_osc::write(state, o, p, *v));
        } else {
            const uint8_t b = (k - 4) / 2;
            owner = b == 0 ? "ZYLA 1" : "ZYLA 2";
            kwo_engine::ZylaState& zyla = state.synth.zones[z].zyla[b];
            // Looked up anew from the block's kind, so the label, range target and default follow
            // a type change at once.
            const ZylaSlot& slot = zyla_slots(zyla.kind)[k % 2];
            const kit::Ring ring{std::string(slot.label), zyla.params[slot.param], 0, 127,
                                 slot.default_value};
            if (const auto v = kit::value_ring(ui, key, rect, kit::RING_LARGE, ring)) {
                // The mirror is updated along with the message, so the next frame draws the new
                // value instead of the old one.
                zyla.params[slot.param] = int16_t(*v);
                // Block and zone choose the upper byte and the parameter the lower, four addresses
                // apart. Block 1, zone 2, parameter 5 gives 0x50 + 16 + 2 = 0x62 and 0x02 + 20 =
                // 0x16.
                const uint32_t address =
                    synth_address(uint8_t(0x50 + 16 * b + z), uint8_t(0x02 + 4 * slot.param));
                state.emit(actions, kwo_engine::dt1_nib4_biased(address, *v));
            }
        }
        kit::spaced_label(ui, ui::Align::center(), kwo::strfmt("E%d %s", int(k) + 1, owner), kit::SECONDARY,
                          x0 + (float(k) + 0.5f) * cw, y1 - 110, 7.5f, 1.0f);
    }
}

}  // namespace

// Returns a reference to a constant table, so it stays valid for the whole program. Kinds without
// a case of their own share the generic pair for parameters 0 and 1.
const std::array<ZylaSlot, 2>& zyla_slots(uint8_t type) {
    switch (type) {
        case 1:
            return DRIVE_SLOTS;
        case 9:
            return DUAL_SLOTS;
        case 10:
        case 11:
            return TVF_SLOTS;
        case 12:
        case 13:
            return DYNAMICS_SLOTS;
        case 16:
            return KL_SLOTS;
        default:
            return GENERIC_SLOTS;
    }
}

// The key must be unique among the nodes, since the widget id is built from it. A given colour
// wins over selection, and selection over hover, so hovering shows only on an unselected node that
// is not pulsing.
bool path_node(ui::Ui& ui, std::string_view key, std::string_view label, ui::Align label_anchor,
               ui::Vec2 centre, ui::Vec2 label_pos, bool selected, const ui::Rect& rect,
               std::optional<ui::Color> colour) {
    const ui::Response r = ui.interact(rect, kit::widget_id(ui, "home_path", key), ui::Sense::clicks());
    ui.circle_filled(centre, 13, NODE_FILL);
    const ui::Color ring = colour      ? *colour
                           : selected  ? kit::PRIMARY
                           : r.hovered ? kit::SECONDARY
                                       : kit::OUTLINE;
    ui.circle_stroke(centre, 13, ring, 1.0f);
    if (selected || colour) ui.circle_filled(centre, 3, colour ? *colour : kit::PRIMARY);
    // Same order of precedence as the ring, but an idle label uses the disabled colour where the
    // ring uses the outline.
    const ui::Color text = colour      ? *colour
                           : selected  ? kit::PRIMARY
                           : r.hovered ? kit::SECONDARY
                                       : kit::DISABLED;
    kit::spaced_label(ui, label_anchor, label, text, label_pos.x, label_pos.y, 8, 1.4f);
    return kit::clicked(r);
}

// Measures the upper-cased text, since capitals may differ in width, then drops characters from
// the end until the rest fits together with the ellipsis. The size 7 and spacing 0.6 used for
// measuring must match those of the final label, or the fit is wrong.
void module_caption(ui::Ui& ui, ui::Align anchor, std::string_view text, bool active, float x, float y,
                    float max_width) {
    const std::string t = upper(text);
    const ui::FontId font = kit::mono(ui, 7);
    const auto width = [&](std::span<const std::string_view> chars, bool ellipsis) {
        float w = 0;
        for (std::string_view c : chars) w += kit::text_width(ui, font, c);
        size_t n = chars.size();
        if (ellipsis) {
            w += kit::text_width(ui, font, "\xE2\x80\xA6");
            ++n;
        }
        // Spacing lies between characters only: five characters that are 4 wide take 20 + 4 * 0.6
        // = 22.4. The test for 0 keeps the unsigned n from wrapping.
        return w + 0.6f * float(n == 0 ? 0 : n - 1);
    };
    const std::vector<std::string_view> chars = kit::characters(t);
    std::string shown = "\xE2\x80\xA6";
    if (width(chars, false) <= max_width) {
        shown = t;
    } else {
        // Tries the longest prefix first, from one character short of the full text down to none.
        // The decrement inside the condition lets the unsigned counter reach 0 and still stop.
        for (size_t m = chars.size(); m-- > 0;) {
            if (width(std::span(chars).first(m), true) <= max_width) {
                shown.clear();
                for (size_t i = 0; i < m; ++i) shown += chars[i];
                shown += "\xE2\x80\xA6";
                break;
            }
        }
    }
    kit::spaced_label(ui, anchor, shown, active ? kit::SECONDARY : kit::DISABLED, x, y, 7, 0.6f);
}

ui::Color pulse(const ui::Ui& ui) {
    const double t = ui.input().time;
    // The sine is brought to 0..1, then squeezed into 0.35..1. At time 0 that gives 0.675 * 255,
    // an alpha of 172; a sixth of a second later it peaks at 255.
    const double a = ((std::sin(2 * std::numbers::pi * 1.5 * t) * 0.5 + 0.5) * 0.65 + 0.35) * 255;
    ui::Color c = kit::ACCENT;
    c.a = uint8_t(std::clamp(a, 0.0, 255.0));
    return c;
}

// The three parts get the same full area and share it by convention: the header measures from the
// top, the rings from the bottom, and the path from the middle.
void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog,
          Actions& actions) {
    header(ui, area, state, catalog, actions);
    signal_path(ui, area, state, catalog);
    quick_edits(ui, area, state, actions);
}

}  // namespace kwo_plugin::native_ui::page_home
