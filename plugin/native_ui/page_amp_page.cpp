// The AMP page: the current zone's TVA switch, envelope, level, pan,
// effect sends and LFO.
#include <algorithm>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_amp.h"

namespace kwo_plugin::native_ui::page_amp {

namespace {

using kwo_engine::EnvState;
using kwo_engine::synth_address;
using kwo_engine::ZoneState;

}  // namespace

// Runs top to bottom once per pass: a control is drawn from the mirror's value, and when it
// reports a change the new value is stored and a message emitted before the next control is drawn.
// `zone` refers into `state.synth`, so later controls already see earlier writes.
void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, Actions& actions) {
    const float left = area.min.x, top = area.min.y, right = area.max.x, w = area.width();
    // The mask keeps the index within 16 zones and the block numbers built from it within
    // 0x10..0x1F and 0x40..0x4F.
    const uint8_t z = uint8_t(state.zone & 15);
    ZoneState& zone = state.synth.zones[z];
    const auto address = [](int block, uint8_t offset) { return synth_address(uint8_t(block), offset); };
    const auto send = [&](Bytes message) { state.emit(actions, std::move(message)); };

    {
        // Taken before the click is handled, so the label, the stored value and the message all
        // derive from the same old state.
        const bool on = zone.tva_on;
        if (kit::toggle(ui, "amp_tva", {{left, top}, {left + 88, top + 20}}, on ? "TVA ON" : "TVA OFF", on)) {
            zone.tva_on = !on;
            send(kwo_engine::dt1_u7(address(0x10 + z, 0x06), on ? 0 : 1));
        }
    }
    kit::spaced_label(ui, ui::Align::left_center(), "TVA ENVELOPE", kit::SECONDARY, left + 104, top + 10, 8,
                      1.6f);
    // The well writes and emits its own edits. Drawing it first lets the four numbers below show a
    // drag in the same pass.
    env_well(ui, "amp_env", {{left, top + 32}, {right, top + 160}}, state, actions, ENV_AMP);

    static constexpr const char* STAGES[] = {"ATTACK", "DECAY", "SUSTAIN", "RELEASE"};
    for (uint8_t k = 0; k < 4; ++k) {
        // Read again for each stage. The order of `values` and `STAGES` must match the index
        // `write_env` takes: 0 attack to 3 release.
        const EnvState& e = zone.tva_envelope;
        const uint8_t values[] = {e.attack, e.decay, e.sustain, e.release};
        // Four equal columns with a 16-point gap: at a width of 400 they start at 0, 100, 200 and
        // 300 and are 84 wide.
        const auto [changed, v] = big_value(ui, kwo::strfmt("amp_env_%u", unsigned(k)), STAGES[k], values[k],
                                            left + float(k) * w / 4, top + 176, w / 4 - 16, 56, 0, 127, 0);
        if (changed) send(write_env(state, ENV_AMP, k, uint8_t(v)));
    }

    struct RingRow {
        const char* key;
        const char* label;
        uint8_t size;
        int32_t default_value;
    };
    // The row order is tied to `fields` and to the index tests in the loop below; reordering one
    // means changing all of them.
    static constexpr RingRow RINGS[] = {{"amp_level", "LEVEL", kit::RING_LARGE, 127},
                                        {"amp_pan", "PAN", kit::RING_LARGE, 64},
                                        {"amp_mfx", "MFX SEND", kit::RING_MEDIUM, 127},
                                        {"amp_cho", "CHO SEND", kit::RING_MEDIUM, 64},
                                        {"amp_rev", "REV SEND", kit::RING_MEDIUM, 64}};
    for (size_t i = 0; i < 5; ++i) {
        uint8_t* fields[] = {&zone.level, &zone.pan, &zone.mfx_send, &zone.chorus_send, &zone.reverb_send};
        const RingRow& row = RINGS[i];
        // Medium rings start ten points lower than large ones, in boxes of the same height.
        const float y = row.size == kit::RING_LARGE ? 256 : 266;
        const ui::Rect box{{left + float(i) * w / 5, top + y}, {left + float(i + 1) * w / 5, top + y + 80}};
        const kit::Ring ring{row.label, *fields[i], 0, 127, row.default_value};
        const std::optional<int32_t> next = kit::value_ring(ui, row.key, box, row.size, ring);
        if (!next) continue;
        // Level and pan go through their write functions, which store the value themselves; the
        // three sends are stored here.
        if (i == 0) {
            send(level_write(state, *next));
        } else if (i == 1) {
            send(pan_write(state, *next));
        } else {
            *fields[i] = uint8_t(*next);
            // The sends lie on consecutive offsets: i = 2, 3, 4 gives 0x0D, 0x0E, 0x0F.
            send(kwo_engine::dt1_u7(address(0x10 + z, uint8_t(0x0D + (i - 2))), *next));
        }
    }

    ui.line({left, top + 348}, {right, top + 348}, kit::TRACK, 1.0f);
    kit::spaced_label(ui, ui::Align::left_center(), "TVA LFO", kit::SECONDARY, left, top + 360, 7.5f, 1.2f);
    // This LFO starts at offset 0x20 of block 0x40 + zone, after the two ZYLA LFOs that the FILTER
    // page writes at 0x10 and 0x18.
    kwo_engine::LfoState& lfo = zone.lfo;
    {
        const std::vector<std::string> waves(kwo_engine::LFO_WAVE_NAMES.begin(),
                                             kwo_engine::LFO_WAVE_NAMES.end());
        // A stored wave above 7 is shown as index 7, but the mirror keeps it until the user picks
        // another.
        if (const auto wave =
                kit::segment(ui, "amp_lfo_wave", waves, std::min<uint8_t>(lfo.wave, 7), left, top + 378, 8)) {
            lfo.wave = uint8_t(*wave);
            send(kwo_engine::dt1_u7(address(0x40 + z, 0x20), lfo.wave));
        }
    }
    if (const auto [changed, v] =
            readout(ui, "amp_lfo_rate", "RATE", lfo.rate, left + 300, top + 360, 0, 127, 64, false);
        changed) {
        lfo.rate = uint8_t(v);
        send(kwo_engine::dt1_nib2(address(0x40 + z, 0x21), lfo.rate));
    }
    if (const auto [changed, v] =
            readout(ui, "amp_lfo_delay", "DELAY", lfo.delay, left + 372, top + 360, 0, 127, 0, false);
        changed) {
        lfo.delay = uint8_t(v);
        send(kwo_engine::dt1_u7(address(0x40 + z, 0x24), lfo.delay));
    }
    // The depth belongs to the zone, not to `lfo`, and is signed; `lvl_lfo_write` stores it.
    if (const auto [changed, v] = readout(ui, "amp_lfo_depth", "LVL DEPTH", zone.lfo_level_depth, left + 444,
                                          top + 360, -63, 63, 0, true);
        changed)
        send(lvl_lfo_write(state, v));
    if (kit::toggle(ui, "amp_lfo_sync", {{right - 72, top + 368}, {right, top + 388}}, "KEY SYNC",
                    lfo.key_sync)) {
        // Flipped before sending, so the message carries the new state.
        lfo.key_sync = !lfo.key_sync;
        send(kwo_engine::dt1_u7(address(0x40 + z, 0x27), lfo.key_sync ? 1 : 0));
    }
}

}  // namespace kwo_plugin::native_ui::page_amp
