/*
 * Decodes the repeated records of a zone from RAM into plain structs. Each reader adds an offset
 * to the parameter numbers of a record's first copy, fetches through param_value and narrows the
 * result to the field's type and range. The oscillator and ZYLA readers call read_env and read_lfo
 * for their nested records, which sit in separate envelope and LFO blocks.
 */
#include "engine/synth_readers.h"

#include "engine/param_table.h"

namespace kwo_engine {

EnvState read_env(std::span<const uint8_t> ram, uint32_t a, uint32_t e) {
    auto p = [&](uint32_t n) { return param_value(ram, a, n + e); };
    EnvState s;
    s.attack = kind::u8_clamped(p(788), 144);
    s.decay = kind::u8_clamped(p(790), 144);
    s.sustain = kind::u8_clamped(p(792), 127);
    s.release = kind::u8_clamped(p(793), 144);
    return s;
}

// A record spans parameters 958 to 965, so callers move f in steps of 8; f = 8 takes the wave from
// 966.
LfoState read_lfo(std::span<const uint8_t> ram, uint32_t c, uint32_t f) {
    auto p = [&](uint32_t n) { return param_value(ram, c, n + f); };
    LfoState s;
    s.key_sync = kind::flag(p(965));
    s.wave = kind::u8_clamped(p(958), 7);
    s.rate = kind::u8_clamped(p(959), 144);
    s.delay = kind::u8_clamped(p(962), 127);
    return s;
}

// k must be 0 or 1: the two shifts treat any other value as 1, while the envelope and LFO offsets
// scale with k.
OscState read_osc(std::span<const uint8_t> ram, uint32_t zone_block, uint32_t a, uint32_t c, int k) {
    const uint32_t shift = k == 0 ? 0 : 52;
    // For k = 1 the level comes from 686 + 52 = 738 but the detune from 781 + 3 = 784, directly
    // after the first oscillator's three values.
    const uint32_t sub_shift = k == 0 ? 0 : 3;  // detune and the sub-oscillator sit together
    auto p = [&](uint32_t n) { return param_value(ram, zone_block, n + shift); };
    auto sub = [&](uint32_t n) { return param_value(ram, zone_block, n + sub_shift); };
    using namespace kind;
    OscState s;
    s.lfo = read_lfo(ram, c, 8 * k);
    s.pcm_wave = u16_clamped(p(699), 999);
    s.pitch_envelope = read_env(ram, a, 52 * k);
    // Pitch envelopes start at offsets 0 and 52, amp envelopes at 39 and 91, so the second amp
    // attack is parameter 788 + 91 = 879.
    s.amp_envelope = read_env(ram, a, 39 + 52 * k);
    s.on = flag(p(676));
    s.tempo_sync = flag(p(720));
    s.robot_voice = flag(p(721));
    s.elastitone = flag(p(724));
    s.osc_type = u8_clamped(p(677), 2);
    s.pitch = s8_clamped(p(679), -63, 63);
    s.pitch_lfo_depth = s8_clamped(p(681), -63, 63);
    s.pitch_env_depth = s8_clamped(p(682), -63, 63);
    s.coarse = s8_clamped(p(683), -48, 48);
    s.fine = s8_clamped(p(684), -50, 50);
    s.level = u8_clamped(p(686), 127);
    s.param_688 = s8_clamped(p(688), -63, 63);
    s.analog_wave = u8_clamped(p(689), 13);
    s.impact = u8_clamped(p(690), 40);
    s.pw = s8_clamped(p(691), -63, 63);
    s.pw_lfo_depth = s8_clamped(p(693), -63, 63);
    s.pw_env_depth = s8_clamped(p(694), -63, 63);
    s.fat = u8_clamped(p(695), 127);
    s.param_697 = s8_clamped(p(697), -63, 63);
    s.param_698 = s8_clamped(p(698), -63, 63);
    s.detune = s8_clamped(sub(781), -63, 63);
    s.sub_octave = u8_clamped(sub(782), 3);
    s.sub_level = u8_clamped(sub(783), 127);
    s.time = s8_clamped(p(711), -63, 63);
    s.time_lfo_depth = s8_clamped(p(713), -63, 63);
    s.time_env_depth = s8_clamped(p(714), -63, 63);
    s.formant = s8_clamped(p(716), -63, 63);
    s.formant_lfo_depth = s8_clamped(p(718), -63, 63);
    s.formant_env_depth = s8_clamped(p(719), -63, 63);
    s.param_722 = u8_clamped(p(722), 7);
    s.param_723 = u8_clamped(p(723), 7);
    return s;
}

ZylaState read_zyla(std::span<const uint8_t> ram, uint32_t b, uint32_t a, uint32_t env_offset, uint32_t c,
                    uint32_t lfo_offset) {
    ZylaState s;
    s.lfo = read_lfo(ram, c, lfo_offset);
    // The values lie four parameter numbers apart: 1001, 1005 and so on up to 1061.
    for (uint32_t i = 0; i < s.params.size(); ++i) s.params[i] = kind::s16(param_value(ram, b, 1001 + 4 * i));
    s.envelope = read_env(ram, a, env_offset);
    s.on = kind::flag(param_value(ram, b, 999));
    s.kind = kind::u8_clamped(param_value(ram, b, 1000), 16);
    return s;
}

}  // namespace kwo_engine
