// The native pages' frame: the status strip with the system keys, the
// random run's progress cells, the current page's body, the picker layer and
// the navigation line.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kwo/strfmt.h"
#include "plugin/native_ui.h"
#include "plugin/native_ui/card.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_amp.h"
#include "plugin/native_ui/page_filter.h"
#include "plugin/native_ui/page_fx.h"
#include "plugin/native_ui/page_home.h"
#include "plugin/native_ui/page_matrix.h"
#include "plugin/native_ui/page_osc.h"
#include "plugin/native_ui/page_patches.h"
#include "plugin/native_ui/picker.h"
#include "plugin/native_ui/system_keys.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui {

namespace {

using kwo_engine::synth_address;

constexpr ui::Color BACKGROUND = ui::Color::hex(0x0A0A0A);

// d truncated toward zero into an i32, saturating; NaN gives 0.
int32_t truncate_i32(float d) {
    // The range checks must come before the cast, because converting NaN or an out-of-range float
    // to an integer is undefined. NaN needs its own test, since it fails both comparisons below.
    if (std::isnan(d)) return 0;
    const float t = std::trunc(d);
    // 2147483648 is exact as a float while the largest int32 is not, so the upper test uses >=.
    // The lower limit is itself a valid int32, hence the plain <.
    if (t >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (t < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return int32_t(t);
}

// Takes the tempo in tenths of a BPM and limits it to 20.0 to 250.0. The comparison follows the
// clamp, so dragging on against a limit emits no further messages. The 64-bit parameter lets
// callers add a saturated int32 step without overflow.
void set_tempo(NativeUiState& state, Actions& actions, int64_t tempo) {
    const uint16_t t = uint16_t(std::clamp<int64_t>(tempo, 200, 2500));
    if (t == state.synth.tempo) return;
    state.synth.tempo = t;
    state.emit(actions, kwo_engine::dt1_nib4_u16(synth_address(0x00, 0x17), t));
}

// The tempo field from x; its right edge.
float tempo_field(ui::Ui& ui, NativeUiState& state, Actions& actions, float x, float top, float bottom) {
    const float cy = (top + bottom) / 2;
    const float lw =
        kit::spaced_label(ui, ui::Align::left_center(), "BPM", kit::SECONDARY, x, cy, 7.5f, 1.0f);
    const ui::FontId font = kit::mono(ui, 9.5f);
    // This text sets the hit area and the returned right edge. The value is formatted again for
    // drawing, so an edit shows in the same frame, while the layout follows its new width one
    // frame later.
    const std::string shown = kwo::strfmt("%.1f", double(state.synth.tempo) / 10);
    const float tx = x + lw + 6;
    const float tw = kit::text_width(ui, font, shown);
    const ui::Id id = ui.id("status_bpm");
    const ui::Response r = ui.interact({{x, top}, {tx + tw + 2, bottom}}, id, ui::Sense::click_and_drag());
    // Clears the fraction left by an earlier drag, which would otherwise leak into this one.
    if (r.drag_started) ui.set_temp(id, 0.0f);
    if (r.dragged) {
        float carried = 0;
        if (const auto t = ui.temp(id); t && std::holds_alternative<float>(*t)) carried = std::get<float>(*t);
        // A point of travel to the right or upwards is worth two tenths, and the fraction is
        // carried between frames so slow drags still count. Two frames of 0.3 points each give
        // 0.6, which changes nothing, then 1.2, which adds one tenth and carries 0.2.
        const float d = (r.drag_delta.x - r.drag_delta.y) * 2 + carried;
        const int32_t n = truncate_i32(d);
        ui.set_temp(id, d - float(n));
        if (n != 0) set_tempo(state, actions, int64_t(state.synth.tempo) + n);
    } else if (const int32_t w = kit::wheel_step(ui, r.hovered)) {
        // A wheel step is a whole BPM: 1200 becomes 1210, shown as 121.0.
        set_tempo(state, actions, int64_t(state.synth.tempo) + 10 * w);
    }
    const bool lit = r.hovered || r.dragged;
    ui.text({tx, cy}, ui::Align::left_center(), kwo::strfmt("%.1f", double(state.synth.tempo) / 10), font,
            lit ? kit::ACCENT : kit::PRIMARY);
    return tx + tw;
}

// Lays the items out from left to right, each starting 9 points after the right edge of the one
// before, so the blocks depend on their order. Edits to synth values change `state.synth` first
// and then emit the matching message, which keeps the local copy in step with what is sent.
void status_strip(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, Actions& actions) {
    const float top = area.min.y, bottom = area.min.y + 24, cy = area.min.y + 12;
    SynthState& s = state.synth;
    const uint8_t z = state.zone & 15;
    float x = area.min.x + 24;

    {
        const auto [step, right] = stepper_item(ui, "status_zone", "ZONE",
                                                kwo::strfmt("Z%02u", unsigned(z) + 1), true, x, top, bottom);
        // The mask wraps both ways: zone 0 with step -1 gives 15, and zone 15 with step 1 gives 0.
        // The zone stays fixed while a run exists. No message is emitted here, as the zone just
        // selects what the pages edit.
        if (step != 0 && !state.run) state.zone = uint8_t((int32_t(z) + step) & 15);
        x = right + 9;
    }
    {
        // Read again because the stepper above may have changed the zone. Using `z` here would
        // show and edit the structure of the zone just left.
        const uint8_t zone = state.zone & 15;
        const float lw =
            kit::spaced_label(ui, ui::Align::left_center(), "STRUCT", kit::SECONDARY, x, cy, 7.5f, 1.0f);
        x += lw + 6;
        const std::vector<std::string> labels{"1", "2", "3"};
        if (const auto chosen =
                kit::segment(ui, "status_struct", labels, s.zones[zone].structure, x, cy, 9)) {
            s.zones[zone].structure = uint8_t(*chosen);
            state.emit(actions,
                       kwo_engine::dt1_u7(synth_address(uint8_t(0x10 + zone), 0x00), int32_t(*chosen)));
        }
        x += kit::segment_width(ui, labels, 9) + 9;
    }
    {
        const std::vector<std::string> labels{"MONO", "POLY"};
        if (const auto chosen = kit::segment(ui, "status_mp", labels, s.poly ? 1 : 0, x, cy, 9)) {
            s.poly = *chosen != 0;
            state.emit(actions, kwo_engine::dt1_u7(synth_address(0x00, 0x10), s.poly ? 1 : 0));
        }
        x += kit::segment_width(ui, labels, 9) + 9;
    }
    x = tempo_field(ui, state, actions, x, top, bottom) + 9;
    {
        const auto [step, right] =
            stepper_item(ui, "status_oct", "OCT", kwo::strfmt("%+d", int(s.octave)), false, x, top, bottom);
        if (step != 0) {
            // Wraps within the seven octaves -3 to 3. From 3, a step of 1 gives 7 % 7 - 3 = -3.
            // From -3, a step of -1 gives -1 % 7 = -1, and the added 7 turns that into 6, so the
            // result is 3. Without the addition the negative remainder would leave the range.
            const int32_t shifted = ((int32_t(s.octave) + 3 + step) % 7 + 7) % 7 - 3;
            s.octave = int8_t(shifted);
            state.emit(actions, kwo_engine::dt1_biased(synth_address(0x00, 0x0F), shifted, 4));
        }
        x = right + 9;
    }
    {
        const auto [clicked, right] = status_switch(ui, "status_arp", "ARP", s.arp_on, {x, cy});
        if (clicked) {
            s.arp_on = !s.arp_on;
            state.emit(actions, kwo_engine::dt1_u7(synth_address(0x08, 0x03), s.arp_on ? 1 : 0));
        }
        x = right + 9;
    }
    {
        const auto [clicked, right] = status_switch(ui, "status_porta", "PORTA", s.portamento, {x, cy});
        if (clicked) {
            s.portamento = !s.portamento;
            state.emit(actions, kwo_engine::dt1_u7(synth_address(0x00, 0x12), s.portamento ? 1 : 0));
        }
    }
}

}  // namespace

// Turns the pending flags into actions and clears them, so that a request goes out once. When both
// are set, EndMute comes before RenewMute.
void take_mute_actions(bool& end_mute_pending, bool& renew_mute_pending, Actions& actions) {
    if (end_mute_pending) {
        end_mute_pending = false;
        actions.push_back(NativeAction::EndMute{});
    }
    if (renew_mute_pending) {
        renew_mute_pending = false;
        actions.push_back(NativeAction::RenewMute{});
    }
}

// Runs one frame and returns its actions in the order they arose. Besides painting, it moves the
// random run on, so a run makes progress here just as often as frames are drawn.
Actions draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog) {
    Actions actions;
    // Comes before the run's step, so mute requests left from earlier precede the messages this
    // step adds.
    take_mute_actions(state.end_mute_pending, state.renew_mute_pending, actions);
    random_run::advance(state, state.clock->now(), actions);

    // Stays in force until the function returns, so the picker layer and navigation line are
    // clipped too.
    const ui::ClipScope clip(ui, area);
    ui.rect_filled(area, BACKGROUND);
    ui.line({area.min.x, area.min.y + 24}, {area.max.x, area.min.y + 24}, kit::TRACK, 1.0f);
    const ui::Rect strip{area.min, {area.max.x, area.min.y + 24}};
    const ui::Rect nav{{area.min.x, area.max.y - 40}, area.max};
    const ui::Rect page{{area.min.x + 24, area.min.y + 40}, {area.max.x - 24, area.max.y - 40}};

    // Drawn before the page body, so a zone or tempo changed in the strip is already in the state
    // the page reads this frame.
    status_strip(ui, area, state, actions);
    system_keys(ui, strip, state.info, actions);

    // One cell for each of the 16 zones, 4 points wide at a pitch of 6, so the row spans 94
    // points.
    if (const std::optional<RunProgress> p = state.progress()) {
        for (size_t i = 0; i < 16; ++i) {
            const float x = page.min.x + 6 * float(i);
            ui.rect_filled({{x, strip.max.y + 5}, {x + 4, strip.max.y + 7}},
                           p->zones_done[i] ? kit::ACCENT : kit::TRACK);
        }
        // The run advances in `draw`, so it needs another frame at once; without this request it
        // could stall until some input caused a repaint.
        ui.request_repaint_after(Instant(0));
    }

    switch (state.page) {
        case 0:
            page_home::draw(ui, page, state, catalog, actions);
            break;
        case 1:
            page_patches::draw(ui, page, state, catalog, actions);
            break;
        case 2:
            page_osc::draw(ui, page, state, catalog, actions);
            break;
        case 3:
            page_filter::draw(ui, page, state, actions);
            break;
        case 4:
            page_amp::draw(ui, page, state, actions);
            break;
        case 5:
            page_fx::draw(ui, page, state, actions);
            break;
        case 6:
            page_matrix::draw(ui, page, state, actions);
            break;
        default:
            break;  // no page has that number
    }

    // Must follow the page body so that the picker is painted over it.
    picker::picker_layer(ui, area, state, catalog, actions);

    const std::array<std::string, 7> pages{"HOME", "PATCHES", "OSC", "FILTER", "AMP", "FX", "MATRIX"};
    // The page body is already drawn by now, so a new page appears in the next frame. An open
    // picker belongs to the page being left and is dropped with the change.
    if (const auto chosen = kit::nav_line(ui, "nav_page", nav, pages, 24, state.page)) {
        state.page = uint8_t(*chosen);
        state.picker.reset();
    }
    return actions;
}

}  // namespace kwo_plugin::native_ui
