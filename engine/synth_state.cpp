/*
 * Takes a snapshot of the current patch from the emulated RAM and compares such snapshots.
 * read_from_machine checks the OS signature, then decodes the common, effect and arpeggio
 * parameters itself and leaves each zone to read_zone, which combines its own fields with the
 * envelope, LFO, oscillator and ZYLA readers. The parameter image is read from the same RAM span
 * and attached last. Comparison takes the image and the decoded fields together.
 */
#include "engine/synth_state.h"

#include <algorithm>

namespace kwo_engine {

const char* category_name(uint8_t category) {
    return category < CATEGORY_NAMES.size() ? CATEGORY_NAMES[category] : "Patch";
}

namespace {

// Only the end is trimmed, so inner and leading spaces stay; a name of nothing but spaces becomes
// empty.
void trim_trailing_spaces(std::string& s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
}

ZoneState read_zone(std::span<const uint8_t> ram, int z) {
    using namespace kind;
    const uint32_t b = zone_base(z), a = zone_env_base(z), c = zone_lfo_base(z);
    auto p = [&](uint32_t n) { return param_value(ram, b, n); };
    ZoneState s;
    s.structure = u8_clamped(p(659), 2);
    s.mod_on = flag(p(660));
    s.mod_type = u8_clamped(p(661), 4);
    s.orig_level = u8_clamped(p(662), 127);
    s.mod_env_attack = u8_clamped(p(663), 127);
    s.mod_env_release = u8_clamped(p(664), 127);
    s.tva_on = flag(p(665));
    s.level = u8_clamped(p(666), 127);
    s.lfo_level_depth = s8_clamped(p(668), -63, 63);
    s.pan = u8_clamped(p(669), 127);
    s.param_671 = s8_clamped(p(671), -63, 63);
    s.mfx_send = u8_clamped(p(672), 127);
    s.chorus_send = u8_clamped(p(673), 127);
    s.reverb_send = u8_clamped(p(674), 127);
    s.tva_envelope = read_env(ram, a, 156);
    s.lfo = read_lfo(ram, c, 32);
    s.osc[0] = read_osc(ram, b, a, c, 0);
    s.osc[1] = read_osc(ram, b, a, c, 1);
    // The sections share the zone's envelope and LFO blocks with the oscillators, which use
    // envelope offsets 0 to 91 and LFO offsets 0 and 8. The zone's own amplifier envelope and LFO
    // follow at 156 and 32.
    s.zyla[0] = read_zyla(ram, zyla_base(z, 0), a, 104, c, 16);
    s.zyla[1] = read_zyla(ram, zyla_base(z, 1), a, 130, c, 24);
    return s;
}

}  // namespace

std::optional<SynthState> SynthState::read_from_machine(const MachineMemory& machine) {
    // Must come before any decoding, because the fixed base addresses and parameter numbers below
    // hold only for the supported OS.
    if (!os_signature_matches(machine)) return std::nullopt;
    const std::span<const uint8_t> ram = machine.area2_ram();
    using namespace kind;
    auto common = [&](uint32_t n) { return param_value(ram, PATCH_COMMON_BASE, n); };

    SynthState s;
    // Bank 2 and number 44 give 2 * 128 + 44 = 300, the reverse of midi_select_patch. The limits 3
    // and 127 keep the result within 511.
    s.patch_number = static_cast<uint16_t>((u8_clamped(param_value(ram, SYSTEM_BASE, 1), 3) << 7) |
                                           u8_clamped(param_value(ram, SYSTEM_BASE, 2), 127));
    s.name.reserve(12);
    for (uint32_t c = 0; c < 12; ++c) s.name.push_back(character(common(259 + c)));
    trim_trailing_spaces(s.name);

    // Effect parameters are four numbers apart, as in the ZYLA sections: 379, 383 up to 439 here.
    // The common values further down are consecutive.
    for (uint32_t i = 0; i < s.mfx_params.size(); ++i)
        s.mfx_params[i] = s16(param_value(ram, MFX_BASE, 379 + 4 * i));
    for (uint32_t i = 0; i < s.chorus_params.size(); ++i)
        s.chorus_params[i] = s16(param_value(ram, CHORUS_BASE, 511 + 4 * i));
    for (uint32_t i = 0; i < s.reverb_params.size(); ++i)
        s.reverb_params[i] = s16(param_value(ram, REVERB_BASE, 562 + 4 * i));
    for (uint32_t i = 0; i < s.common_values.size(); ++i)
        s.common_values[i] = u8_clamped(common(292 + i), 127);

    for (int z = 0; z < ZONES; ++z) s.zones[z] = read_zone(ram, z);

    auto tempo = common(282);
    // An unreadable tempo becomes 200, the lowest valid value, rather than the 0 other fields fall
    // back to. A stored 1200 means 120.0 beats per minute.
    s.tempo = tempo ? static_cast<uint16_t>(std::clamp<int32_t>(*tempo, 200, 2500)) : 200;
    s.category = u8_clamped(common(271), 15);
    s.coarse = s8_clamped(common(272), -48, 48);
    s.fine = s8_clamped(common(273), -50, 50);
    s.octave = s8_clamped(common(274), -3, 3);
    s.poly = positive(common(275));
    s.legato = flag(common(276));
    s.portamento = flag(common(277));
    s.porta_time = u8_clamped(common(280), 127);
    s.bend_up = u8_clamped(common(286), 48);
    s.bend_down = u8_clamped(common(287), 48);
    s.mfx_on = flag(common(288));
    s.chorus_on = flag(common(289));
    s.reverb_on = flag(common(290));
    s.mfx_type = u8_clamped(param_value(ram, MFX_BASE, 375), 41);
    s.mfx_level = u8_clamped(param_value(ram, MFX_BASE, 376), 127);
    s.mfx_chorus_send = u8_clamped(param_value(ram, MFX_BASE, 377), 127);
    s.mfx_reverb_send = u8_clamped(param_value(ram, MFX_BASE, 378), 127);
    s.chorus_type = u8_clamped(param_value(ram, CHORUS_BASE, 508), 8);
    s.chorus_level = u8_clamped(param_value(ram, CHORUS_BASE, 509), 127);
    s.chorus_reverb_send = u8_clamped(param_value(ram, CHORUS_BASE, 510), 127);
    s.reverb_type = u8_clamped(param_value(ram, REVERB_BASE, 560), 9);
    s.reverb_level = u8_clamped(param_value(ram, REVERB_BASE, 561), 127);
    s.param_1069 = flag(param_value(ram, ARP_BASE, 1069));
    s.arp_on = flag(param_value(ram, ARP_BASE, 1070));
    s.arp_hold = flag(param_value(ram, ARP_BASE, 1071));

    for (uint32_t i = 0; i < s.matrix.size(); ++i) {
        // Each slot takes five consecutive parameters: slot 0 covers 333 to 337, slot 7 covers 368
        // to 372.
        const uint32_t n = 333 + 5 * i;
        MatrixSlot& m = s.matrix[i];
        m.source = u8_clamped(common(n), 127);
        m.destination_1 = u8_clamped(common(n + 1), 127);
        m.depth_1 = s8_clamped(common(n + 2), -63, 63);
        m.destination_2 = u8_clamped(common(n + 3), 127);
        m.depth_2 = s8_clamped(common(n + 4), -63, 63);
    }

    s.sysex = std::make_shared<const SysexImage>(SysexImage::read(ram));
    // A fresh read has no generation of its own, and operator== compares that number too; use
    // same_params to ask whether the patch itself differs.
    s.generation = 0;
    return s;
}

bool SynthState::same_params(const SynthState& a, const SynthState& b) {
    // Copies sharing one image match by pointer without comparing its content. Two null images are
    // equal; a null and a non-null one are not, and the null is never dereferenced.
    bool images_equal = a.sysex == b.sysex || (a.sysex && b.sysex && *a.sysex == *b.sysex);
    if (!images_equal) return false;
    // The casts select the field-by-field comparison of SynthParams. Comparing a and b directly
    // would call SynthState's operator==, which calls this function again without end.
    return static_cast<const SynthParams&>(a) == static_cast<const SynthParams&>(b);
}

}  // namespace kwo_engine
