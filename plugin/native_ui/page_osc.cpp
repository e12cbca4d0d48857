/*
 * Draws the page for the current zone's two oscillators, its modulator and the patch-wide
 * settings, one frame per call. draw picks the tab: 1 and 2 go to draw_osc, anything else to the
 * MOD layout in draw itself. A synth edit takes one path: the widget reports a new value, the
 * field in state is overwritten, and the dt1 message for that same value goes to state.emit. The
 * rings run on two spec tables that pair with the with_field switches, so tables, enums and
 * switches must agree in order. The waveform pictures are computed from the settings, not from
 * audio.
 */
#include "plugin/native_ui/page_osc.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui::page_osc {

namespace {

using kwo_engine::OscState;
using kwo_engine::synth_address;
using E = Encoder;
using B = Block;

// spec() indexes this table with the Param value, so the rows must stand in enum order. The last
// pair holds the address offsets for oscillator 1 and oscillator 2. Most pairs lie 0x34 apart, but
// the detune and sub rows lie 3 apart and the LFO rows 8, so the second offset can't be computed
// from the first.
constexpr std::array<ParamSpec, PARAM_COUNT> PARAMS = {{
    {"Coarse", "COARSE", -48, 48, 0, E::Biased64, B::Zone, {0x18, 0x4C}},
    {"Fine", "FINE", -50, 50, 0, E::Biased64, B::Zone, {0x19, 0x4D}},
    {"Pitch", "PITCH", -63, 63, 0, E::Biased64, B::Zone, {0x14, 0x48}},
    {"Level", "LEVEL", 0, 127, 127, E::U7, B::Zone, {0x1B, 0x4F}},
    {"Pw", "PW / MOD", -63, 63, 0, E::Biased64, B::Zone, {0x20, 0x54}},
    {"Fat", "FAT", 0, 127, 0, E::U7, B::Zone, {0x24, 0x58}},
    {"Detune", "DETUNE", -63, 63, 0, E::Biased64, B::Zone, {0x7A, 0x7D}},
    {"Impact", "IMPACT", 0, 40, 0, E::U7, B::Zone, {0x1F, 0x53}},
    {"SubLvl", "SUB LVL", 0, 127, 0, E::U7, B::Zone, {0x7C, 0x7F}},
    {"SubOct", "SUB OCT", 0, 3, 0, E::U7, B::Zone, {0x7B, 0x7E}},
    {"Time", "TIME", -63, 63, 0, E::Biased64, B::Zone, {0x34, 0x68}},
    {"Formant", "FORMANT", -63, 63, 0, E::Biased64, B::Zone, {0x39, 0x6D}},
    {"PitchLfo", "PIT LFO", -63, 63, 0, E::Biased64, B::Zone, {0x16, 0x4A}},
    {"PitchEnv", "PIT ENV", -63, 63, 0, E::Biased64, B::Zone, {0x17, 0x4B}},
    {"PwLfo", "PW LFO", -63, 63, 0, E::Biased64, B::Zone, {0x22, 0x56}},
    {"PwEnv", "PW ENV", -63, 63, 0, E::Biased64, B::Zone, {0x23, 0x57}},
    {"TimeLfo", "TIME LFO", -63, 63, 0, E::Biased64, B::Zone, {0x36, 0x6A}},
    {"TimeEnv", "TIME ENV", -63, 63, 0, E::Biased64, B::Zone, {0x37, 0x6B}},
    {"FormantLfo", "FRMT LFO", -63, 63, 0, E::Biased64, B::Zone, {0x3B, 0x6F}},
    {"FormantEnv", "FRMT ENV", -63, 63, 0, E::Biased64, B::Zone, {0x3C, 0x70}},
    {"LfoRate", "RATE", 0, 127, 64, E::Nib2, B::OscLfo, {0x01, 0x09}},
    {"LfoDelay", "DELAY", 0, 127, 0, E::U7, B::OscLfo, {0x04, 0x0C}},
}};

// Rows follow ModParam order, and draw relies on the split: the first three belong to the zone,
// the other six to the whole patch. There is no second oscillator here, so both offsets of a row
// are equal.
constexpr std::array<ParamSpec, MOD_PARAM_COUNT> MOD_PARAMS = {{
    {"OrigLevel", "ORIGINAL LEVEL", 0, 127, 64, E::U7, B::Zone, {0x03, 0x03}},
    {"EnvAttack", "ENV RING ATTACK", 0, 127, 0, E::U7, B::Zone, {0x04, 0x04}},
    {"EnvRelease", "ENV RING RELEASE", 0, 127, 64, E::U7, B::Zone, {0x05, 0x05}},
    {"Octave", "OCTAVE", -3, 3, 0, E::Biased4, B::Common, {0x0F, 0x0F}},
    {"Coarse", "COARSE", -48, 48, 0, E::Biased64, B::Common, {0x0D, 0x0D}},
    {"Fine", "FINE", -50, 50, 0, E::Biased64, B::Common, {0x0E, 0x0E}},
    {"PortaTime", "PORTA TIME", 0, 127, 20, E::U7, B::Common, {0x15, 0x15}},
    {"BendUp", "BEND UP", 0, 48, 2, E::U7, B::Common, {0x1B, 0x1B}},
    {"BendDown", "BEND DOWN", 0, 48, 2, E::U7, B::Common, {0x1C, 0x1C}},
}};

// Masking keeps the index within 0 to 15 whatever state holds, so 17 reads as zone 1. The same
// range keeps the address blocks 0x10 + zone and 0x40 + zone within sixteen values each.
uint8_t zone_of(const NativeUiState& state) { return state.zone & 15; }
// Any non-zero number counts as the second oscillator, so the result can index the two-element
// arrays directly.
uint8_t osc_of(uint8_t o) { return o == 0 ? 0 : 1; }
const OscState& osc(const NativeUiState& state, uint8_t o) {
    return state.synth.zones[zone_of(state)].osc[osc_of(o)];
}
OscState& osc(NativeUiState& state, uint8_t o) { return state.synth.zones[zone_of(state)].osc[osc_of(o)]; }

// Calls f with the field of `p` (int8_t& or uint8_t&).
template <class S, class F>
decltype(auto) with_field(S& s, Param p, F&& f) {
    // The return type is deduced, so f must return the same type for signed and unsigned fields.
    // The readers below return int32_t and the writers return nothing.
    switch (p) {
        case Param::Coarse: return f(s.coarse);
        case Param::Fine: return f(s.fine);
        case Param::Pitch: return f(s.pitch);
        case Param::Level: return f(s.level);
        case Param::Pw: return f(s.pw);
        case Param::Fat: return f(s.fat);
        case Param::Detune: return f(s.detune);
        case Param::Impact: return f(s.impact);
        case Param::SubLvl: return f(s.sub_level);
        case Param::SubOct: return f(s.sub_octave);
        case Param::Time: return f(s.time);
        case Param::Formant: return f(s.formant);
        case Param::PitchLfo: return f(s.pitch_lfo_depth);
        case Param::PitchEnv: return f(s.pitch_env_depth);
        case Param::PwLfo: return f(s.pw_lfo_depth);
        case Param::PwEnv: return f(s.pw_env_depth);
        case Param::TimeLfo: return f(s.time_lfo_depth);
        case Param::TimeEnv: return f(s.time_env_depth);
        case Param::FormantLfo: return f(s.formant_lfo_depth);
        case Param::FormantEnv: return f(s.formant_env_depth);
        case Param::LfoRate: return f(s.lfo.rate);
        // The last enumerator leaves the switch so that the function ends in a return for any p. A
        // value outside the enum then lands on the LFO delay, in line with spec(), which clamps to
        // the last row of the table.
        case Param::LfoDelay: break;
    }
    return f(s.lfo.delay);
}

// The same dispatch for the modulator page. Three parameters live in the zone and six directly in
// the patch state, so editing one of the six affects every zone. `zone` indexes the array
// unchecked and must come from zone_of.
template <class S, class F>
decltype(auto) with_field(S& s, uint8_t zone, ModParam p, F&& f) {
    auto& z = s.zones[zone];
    switch (p) {
        case ModParam::OrigLevel: return f(z.orig_level);
        case ModParam::EnvAttack: return f(z.mod_env_attack);
        case ModParam::EnvRelease: return f(z.mod_env_release);
        case ModParam::Octave: return f(s.octave);
        case ModParam::Coarse: return f(s.coarse);
        case ModParam::Fine: return f(s.fine);
        case ModParam::PortaTime: return f(s.porta_time);
        case ModParam::BendUp: return f(s.bend_up);
        // Falls through to the return below for the same reason as LfoDelay above.
        case ModParam::BendDown: break;
    }
    return f(s.bend_down);
}

// Turns a table row into an address and an encoded value. For example, Coarse of the second
// oscillator in zone 3 uses block 0x13 and offset 0x4C, with the value passed on with a bias of 64
// because it can be negative. Common rows use block 0 and ignore the zone. `v` is not clamped
// here, so it has to lie within the row's range already.
Bytes message(const ParamSpec& sp, uint8_t zone, uint8_t o, int32_t v) {
    const uint8_t block = sp.block == B::Zone     ? uint8_t(0x10 + zone)
                          : sp.block == B::OscLfo ? uint8_t(0x40 + zone)
                                                  : uint8_t(0x00);
    const uint32_t address = synth_address(block, sp.offset[osc_of(o)]);
    switch (sp.encoder) {
        case E::U7: return kwo_engine::dt1_u7(address, v);
        case E::Biased64: return kwo_engine::dt1_biased(address, v, 64);
        case E::Biased4: return kwo_engine::dt1_biased(address, v, 4);
        case E::Nib2: break;
    }
    return kwo_engine::dt1_nib2(address, uint8_t(v));
}

// Hands the row's limits and default to the ring widget, so the range a user can reach is the
// range in the table.
kit::Ring ring_of(const ParamSpec& sp, int32_t value) {
    return {std::string(sp.label), value, sp.min, sp.max, sp.default_value};
}

}  // namespace

// An out-of-range enum value gets the last row instead of reading past the table.
const ParamSpec& spec(Param p) { return PARAMS[std::min<size_t>(size_t(p), PARAM_COUNT - 1)]; }
const ParamSpec& spec(ModParam p) { return MOD_PARAMS[std::min<size_t>(size_t(p), MOD_PARAM_COUNT - 1)]; }

// Widens the field to int32_t so that signed and unsigned fields share one reader.
int32_t value(const NativeUiState& state, uint8_t o, Param p) {
    return with_field(osc(state, o), p, [](const auto& f) { return int32_t(f); });
}
int32_t value(const NativeUiState& state, ModParam p) {
    return with_field(state.synth, zone_of(state), p, [](const auto& f) { return int32_t(f); });
}

// Stores and encodes the same `v`, which keeps the state and the emitted message in step. The cast
// narrows to the field's 8-bit type without a range check, so callers pass values within the
// limits of spec(p). The caller must also emit the returned bytes; nothing is sent here.
Bytes write(NativeUiState& state, uint8_t o, Param p, int32_t v) {
    with_field(osc(state, o), p, [&](auto& f) { f = std::remove_reference_t<decltype(f)>(v); });
    return message(spec(p), zone_of(state), o, v);
}
// The oscillator argument is 0 only to choose an offset, and both offsets of a modulator row are
// the same.
Bytes write(NativeUiState& state, ModParam p, int32_t v) {
    with_field(state.synth, zone_of(state), p, [&](auto& f) { f = std::remove_reference_t<decltype(f)>(v); });
    return message(spec(p), zone_of(state), 0, v);
}

// The key carries the oscillator number, as in "osc2_Coarse", so the two oscillators' rings have
// separate widget identities. `member` is a view with its own length, hence the explicit precision
// in the format.
void ring(ui::Ui& ui, NativeUiState& state, Actions& actions, uint8_t o, Param p, const ui::Rect& rect) {
    const ParamSpec& sp = spec(p);
    const std::string key = kwo::strfmt("osc%d_%.*s", osc_of(o) + 1, int(sp.member.size()), sp.member.data());
    // The ring yields a value only when the user changed it, so an idle frame writes and emits
    // nothing.
    if (const auto v = kit::value_ring(ui, key, rect, kit::RING_MEDIUM, ring_of(sp, value(state, o, p))))
        state.emit(actions, write(state, o, p, *v));
}

// Works as ring does, but with no oscillator in the key, as in "mod_Octave", and with the ring
// size left to the caller, because the zone row uses large rings and the patch row medium ones.
void mod_ring(ui::Ui& ui, NativeUiState& state, Actions& actions, ModParam p, const ui::Rect& rect,
              uint8_t size) {
    const ParamSpec& sp = spec(p);
    const std::string key = kwo::strfmt("mod_%.*s", int(sp.member.size()), sp.member.data());
    if (const auto v = kit::value_ring(ui, key, rect, size, ring_of(sp, value(state, p))))
        state.emit(actions, write(state, p, *v));
}

bool chevron_button(ui::Ui& ui, std::string_view key, const ui::Rect& rect, int8_t dir) {
    const ui::Id id = kit::widget_id(ui, "osc_chev", key);
    const ui::Response r = ui.interact(rect, id, ui::Sense::clicks());
    const ui::Vec2 c = rect.center();
    // The sign of d moves the middle point of the three: for dir -1 it is 2.5 left of the centre
    // and the ends 2.5 right, so the arrow points left.
    const float d = dir < 0 ? 2.5f : -2.5f;
    const std::array<ui::Vec2, 3> points{{{c.x + d, c.y - 5}, {c.x - d, c.y}, {c.x + d, c.y + 5}}};
    ui.path(points, false, r.hovered ? kit::PRIMARY : kit::SECONDARY, 1.2f);
    return r.clicked;
}

// `index` counts attack, decay, sustain, release from 0, the same order draw_osc uses for its
// packed bytes and its rings. Any index other than 1 to 3 writes the attack.
Bytes env_write(NativeUiState& state, uint8_t o, uint8_t index, uint8_t value) {
    kwo_engine::EnvState& e = osc(state, o).pitch_envelope;
    const uint8_t base = osc_of(o) == 0 ? 0x00 : 0x34;
    // Envelope blocks advance by two per zone: zone 3 gives 0x26 and zone 15 gives 0x3E, which
    // stays below the LFO blocks starting at 0x40.
    const uint32_t block = 0x20 + 2 * zone_of(state);
    switch (index) {
        case 1:
            e.decay = value;
            // The times go out as nibble pairs and the sustain as a single 7-bit value, which is
            // why the offsets run 0, 2, 4, 5 and not in even steps.
            return kwo_engine::dt1_nib2(synth_address(uint8_t(block), uint8_t(base + 2)), value);
        case 2:
            e.sustain = value;
            return kwo_engine::dt1_u7(synth_address(uint8_t(block), uint8_t(base + 4)), value);
        case 3:
            e.release = value;
            return kwo_engine::dt1_nib2(synth_address(uint8_t(block), uint8_t(base + 5)), value);
        default:
            e.attack = value;
            return kwo_engine::dt1_nib2(synth_address(uint8_t(block), base), value);
    }
}

// Mixes the bits of a 32-bit integer so that neighbouring inputs give unrelated outputs. The
// arithmetic wraps by design and each step can be undone, so distinct inputs never collide; 0 maps
// to 0. It has no state, so a picture built on it looks the same in every frame.
uint32_t lowbias32(uint32_t u) {
    u ^= u >> 16;
    u *= 0x7FEB352Du;
    u ^= u >> 15;
    u *= 0x846CA68Bu;
    u ^= u >> 16;
    return u;
}

namespace {

// The ways a trace can be drawn. Fewer than the waves, since several waves share one.
enum class Shape : uint8_t { Saw, Pulse, Triangle, Sine, Ramp, SawPulse, Noise, SuperSaw, Feedback, XMod };

struct Wave {
    const char* name;
    Shape shape;
};
// The position in this table is the wave number kept in the state and sent in the message, so
// entries can't be reordered. The HQ and QX entries reuse the plain saw and pulse drawings and
// differ here in name only.
constexpr std::array<Wave, 14> ANALOG_WAVES = {{{"SAW", Shape::Saw},
                                                {"SQUARE", Shape::Pulse},
                                                {"TRIANGLE", Shape::Triangle},
                                                {"SINE", Shape::Sine},
                                                {"RAMP", Shape::Ramp},
                                                {"KOVO", Shape::SawPulse},
                                                {"HQ-SAW", Shape::Saw},
                                                {"HQ-SQUARE", Shape::Pulse},
                                                {"NOISE", Shape::Noise},
                                                {"QX-SAW", Shape::Saw},
                                                {"QX-SQUARE", Shape::Pulse},
                                                {"SUPER-SAW", Shape::SuperSaw},
                                                {"FEEDBACK-OSC", Shape::Feedback},
                                                {"X-MOD-OSC", Shape::XMod}}};
// A wave number beyond the table is shown as the first entry, SAW.
const Wave& analog_wave(uint8_t i) { return ANALOG_WAVES[i < 14 ? i : 0]; }

}  // namespace

std::string_view analog_wave_name(uint8_t wave) { return analog_wave(wave).name; }

// Number 0 means no wave and is answered before the catalogue is searched. Without a catalogue, or
// when it lacks the number, the result is the number itself, so 7 gives "WAVE 007".
std::string pcm_wave_name(const SynthCatalog* catalog, uint16_t n) {
    if (n == 0) return "OFF";
    if (catalog)
        for (const kwo_engine::WaveEntry& e : catalog->waves)
            if (e.number == n) return e.name;
    return kwo::strfmt("WAVE %03d", int(n));
}

namespace {

// Indexed by the LFO wave number from the state; the stepping code in draw_osc wraps at this
// table's length of 8.
constexpr std::array<const char*, 8> LFO_WAVES = {"TRI", "SIN", "SAW", "SQR", "TRP", "S&H", "RND", "CHS"};

constexpr float TAU = 2 * std::numbers::pi_v<float>;

// Dividing in double keeps all 32 bits until the final rounding to float. That rounding can reach
// exactly 1, so the range is 0 to 1 with both ends included.
float hash_unit(uint32_t u) { return float(double(lowbias32(u)) / 4294967296.0); }
float frac(float v) { return v - std::floor(v); }

// One sample of a shape, between -1 and 1. `e` is the position in the cycle from 0 to 1, `pw` the
// part of the cycle a pulse stays high, and `m` the detune step of the super saw. Shapes that
// don't need pw or m ignore them.
float shape_at(Shape shape, float e, float pw, float m) {
    switch (shape) {
        case Shape::Saw: return 2 * e - 1;
        case Shape::Ramp: return 1 - 2 * e;
        case Shape::Sine: return std::sin(TAU * e);
        case Shape::Pulse: return pw > e ? 1.0f : -1.0f;
        // The weights 0.6 and 0.4 add up to 1, so the mix of saw and pulse can't leave the range.
        case Shape::SawPulse: return 0.6f * (2 * e - 1) + (pw > e ? 0.4f : -0.4f);
        case Shape::Triangle: return e < 0.5f ? 4 * e - 1 : 3 - 4 * e;
        // The cycle is cut into 512 steps with one hashed level each. The level depends on the
        // step alone, so the noise stands still between frames and repeats in the second cycle.
        case Shape::Noise: return 2 * hash_unit(uint32_t(std::floor(512 * e))) - 1;
        case Shape::SuperSaw: {
            float sum = 0;
            // Five saws at ratios spread evenly around 1, averaged. With m at 0.016 they run from
            // 0.968 to 1.032, so they start each cycle together and drift apart towards its end.
            for (const float k : {1 - 2 * m, 1 - m, 1.0f, 1 + m, 1 + 2 * m}) sum += 2 * frac(k * e) - 1;
            return sum / 5;
        }
        case Shape::XMod: return std::sin(3 * std::sin(2 * TAU * e) + TAU * e);
        case Shape::Feedback: break;
    }
    return std::sin(2 * std::sin(TAU * e) + TAU * e);
}

// Measured down from the page origin. The centre is the top plus half the height, 92 + 38 = 130,
// and has to be changed along with them.
constexpr float HERO_TOP = 92, HERO_HEIGHT = 76, HERO_CENTRE = 130;

}  // namespace

// The threshold falls between 6 and 7: 6 / 127 is about 0.047 and 7 / 127 about 0.055, so the
// second trace appears from a fat of 7.
bool has_ghost(uint8_t fat) { return float(fat) / 127.0f > 0.05f; }
// At the top value of 127 the second trace is shifted by 0.012 of a cycle, and proportionally less
// below that.
float ghost_phase(uint8_t fat) { return 0.012f * (float(fat) / 127.0f); }

// Samples two cycles of the wave at 297 points, which makes 148 intervals per cycle with the
// second cycle starting exactly on point 148. The result holds levels from -1 to 1; hero scales
// them to the screen.
std::array<float, 297> analog_trace(uint8_t wave, int8_t pw_field, uint8_t fat_field, float phase) {
    // The control's range of -63 to 63 gives a pulse width of 0.15 to 0.85. The clamp matters only
    // for stored values outside that range: -128 would come out negative and is held at 0.08, so a
    // pulse never loses one of its halves.
    const float pw = std::clamp(0.5f + 0.35f * float(pw_field) / 63.0f, 0.08f, 0.92f);
    const float fat = float(fat_field) / 127.0f;
    const float m = 0.004f + 0.012f * fat;
    const Shape shape = analog_wave(wave).shape;
    std::array<float, 297> g{};
    for (size_t i = 0; i < g.size(); ++i) {
        const float t = float(i) / 296.0f;
        // Two cycles over t from 0 to 1, with frac folding the position back into one cycle after
        // the phase is added.
        g[i] = shape_at(shape, frac(2 * t + phase), pw, m);
    }
    return g;
}

// Derives bar heights from the wave number alone, so a number has the same picture in every
// session and needs no catalogue. Three sines give the contour, an envelope gives the attack and
// decay, and a hash roughens each bar.
std::array<float, 148> pcm_bars(uint16_t n) {
    const uint32_t h = uint32_t(n) * 0x9E3779B1u;
    // Each constant picks a separate hashed value for this wave, so the frequencies, phases and
    // decay vary independently of one another.
    const auto R = [h](uint32_t c) { return hash_unit(h + c); };
    const float f1 = TAU * (1 + 6 * R(0x24234424u)), f2 = TAU * (3 + 11 * R(0xAA0F0E8Fu)),
                f3 = TAU * (7 + 17 * R(0x2FFAD8FAu));
    const float p1 = TAU * R(0xB5E6A365u), p2 = TAU * R(0x3BD26DD0u), p3 = TAU * R(0xC1BE383Bu);
    const float q = 0.8f + 1.4f * R(0x47AA02A6u);
    const uint32_t s = h + 0x9E3779B9u;
    std::array<float, 148> a{};
    for (uint32_t k = 0; k < a.size(); ++k) {
        const float t = (float(k) + 0.5f) / 148.0f;
        // Rises over the first fourteenth of the width while the second factor falls towards the
        // end. Bars are sampled at their centres, so t stays below 1 and the base of the power
        // stays positive.
        const float env = std::min(14 * t, 1.0f) * std::pow(1 - t, q);
        // The weights add up to 1, so v can't exceed 1 before the envelope and the jitter reduce
        // it.
        const float v = std::fabs(0.55f * std::sin(f1 * t + p1) + 0.30f * std::sin(f2 * t + p2) +
                                  0.15f * std::sin(f3 * t + p3));
        const float jitter = 0.7f + 0.3f * hash_unit((7919u * k) ^ s);
        // The lower bound of 0.02 leaves a short visible stroke where the sines cross zero or the
        // envelope has faded out.
        a[k] = std::clamp(v * env * jitter, 0.02f, 1.0f);
    }
    return a;
}

namespace {

// Takes an OscState instead of the page state so that draw_osc can pass a copy with another type
// in it.
void hero(ui::Ui& ui, ui::Vec2 origin, float right, const OscState& s) {
    const float x = origin.x, y = origin.y, w = right - x, yc = y + HERO_CENTRE;
    // Dividing by 37 and 5, one less than the counts, places the outer dots exactly on the edges
    // of the picture. They are drawn first so that the wave lies on top.
    for (int i = 0; i < 38; ++i)
        for (int j = 0; j < 6; ++j)
            ui.circle_filled({x + float(i) * w / 37, y + HERO_TOP + float(j) * HERO_HEIGHT / 5}, 0.8f,
                             ui::Color::hex(0x2C2C2C));
    if (s.osc_type == 0) {
        // 0.42 of 76 is about 32 units each way, inside the 38 available above and below the
        // centre. The PCM bars reach 34.2.
        const float amplitude = 0.42f * HERO_HEIGHT;
        const auto trace = [&](float phase, ui::Color color, float width) {
            const std::array<float, 297> g = analog_trace(s.analog_wave, s.pw, s.fat, phase);
            std::array<ui::Vec2, 297> points;
            for (size_t i = 0; i < g.size(); ++i)
                points[i] = {x + float(i) / 296.0f * w, yc - g[i] * amplitude};
            ui.path(points, false, color, width);
        };
        // The faint shifted copy goes down before the main trace, which would otherwise be covered
        // by it.
        if (has_ghost(s.fat)) trace(ghost_phase(s.fat), ui::Color::hex(0x8A8A8A, 110), 1.0f);
        trace(0, kit::PRIMARY, 1.5f);
    } else if (s.osc_type == 1 && s.pcm_wave == 0) {
        ui.line({x, yc}, {right, yc}, kit::PRIMARY, 1.5f);
    } else if (s.osc_type == 1) {
        const std::array<float, 148> a = pcm_bars(s.pcm_wave);
        for (size_t k = 0; k < a.size(); ++k) {
            const float px = x + (float(k) + 0.5f) / 148.0f * w;
            ui.line({px, yc - 34.2f * a[k]}, {px, yc + 34.2f * a[k]}, kit::PRIMARY, 1.2f);
        }
    } else {
        ui.line({x, yc}, {right, yc}, kit::DISABLED, 1.0f);
    }
}

}  // namespace

void draw_hero(ui::Ui& ui, ui::Vec2 origin, float right, const NativeUiState& state, uint8_t o) {
    hero(ui, origin, right, osc(state, o));
}

namespace {

// The external input type shows only the first four entries here and the first two of ROW2_ANALOG.
// Reordering either array therefore changes that layout too.
constexpr std::array<Param, 10> ROW1_ANALOG = {Param::Coarse, Param::Fine,   Param::Pitch,  Param::Level,
                                               Param::Pw,     Param::Fat,    Param::Detune, Param::Impact,
                                               Param::SubLvl, Param::SubOct};
constexpr std::array<Param, 6> ROW1_PCM = {Param::Coarse, Param::Fine, Param::Pitch,
                                           Param::Level,  Param::Time, Param::Formant};
constexpr std::array<Param, 6> ROW2_PCM = {Param::PitchLfo, Param::PitchEnv,   Param::TimeLfo,
                                           Param::TimeEnv,  Param::FormantLfo, Param::FormantEnv};
constexpr std::array<Param, 4> ROW2_ANALOG = {Param::PitchLfo, Param::PitchEnv, Param::PwLfo, Param::PwEnv};

// Address for the controls that have no row in PARAMS: the caller gives the offset for each
// oscillator and this picks one. With `lfo` set, the block is 0x40 + zone instead of 0x10 + zone.
uint32_t osc_address(const NativeUiState& state, uint8_t o, uint8_t osc1, uint8_t osc2, bool lfo = false) {
    return synth_address(uint8_t((lfo ? 0x40 : 0x10) + zone_of(state)), osc_of(o) == 0 ? osc1 : osc2);
}

}  // namespace

void draw_osc(ui::Ui& ui, ui::Vec2 origin, float right, NativeUiState& state, const SynthCatalog* catalog,
              uint8_t o, Actions& actions) {
    const float x = origin.x, y = origin.y, r = right, w = r - x;
    const int n = osc_of(o) + 1;
    // Everything below is drawn for the type read here; a change shows from
    // the next frame.
    const uint8_t type = osc(state, o).osc_type;

    // 1. Type.
    static const std::array<std::string, 3> types{"ANALOG", "PCM", "EXT IN"};
    // The segment has three entries, so a stored type above 2 is shown as the last one.
    if (const auto t = kit::segment(ui, kwo::strfmt("osc%d_type", n), types, std::min<uint8_t>(type, 2), x + 84,
                                    y + 12, 9)) {
        osc(state, o).osc_type = uint8_t(*t);
        state.emit(actions, kwo_engine::dt1_u7(osc_address(state, o, 0x12, 0x46), int32_t(*t)));
    }
    // 2. Switch.
    {
        // Read before the toggle, so the message below tests the old value: if it was on, 0 is
        // sent.
        const bool on = osc(state, o).on;
        if (kit::toggle(ui, kwo::strfmt("osc%d_sw", n), {{r - 64, y + 2}, {r, y + 22}}, kwo::strfmt("OSC %d", n),
                        on)) {
            osc(state, o).on = !on;
            state.emit(actions, kwo_engine::dt1_u7(osc_address(state, o, 0x11, 0x45), on ? 0 : 1));
        }
    }
    // 3. PCM flags.
    if (type == 1) {
        // Joins a flag's field and its two address offsets in one row, so the loop below can draw,
        // flip and send any of the three flags.
        struct FlagRow {
            const char* member;
            const char* label;
            float x0, x1;
            bool OscState::*field;
            uint8_t a1, a2;
        };
        const std::array<FlagRow, 3> flags{{
            {"Robot", "ROBOT VOICE", r - 164, r - 72, &OscState::robot_voice, 0x3E, 0x72},
            {"Tempo", "TEMPO SYNC", r - 256, r - 172, &OscState::tempo_sync, 0x3D, 0x71},
            {"Elasti", "ELASTITONE", r - 348, r - 264, &OscState::elastitone, 0x41, 0x75},
        }};
        for (const FlagRow& f : flags) {
            // A reference into the live state. The flag is flipped first and the message then
            // sends the new value, the reverse of the oscillator switch above.
            bool& field = osc(state, o).*f.field;
            if (kit::toggle(ui, kwo::strfmt("osc%d_%s", n, f.member), {{f.x0, y + 2}, {f.x1, y + 22}}, f.label,
                            field)) {
                field = !field;
                state.emit(actions, kwo_engine::dt1_u7(osc_address(state, o, f.a1, f.a2), field ? 1 : 0));
            }
        }
    }
    // 4. Waveform chooser.
    {
        const OscState& s = osc(state, o);
        std::string name, caption;
        if (type == 0) {
            name = analog_wave(s.analog_wave).name;
            // Wave numbers start at 0 in the state but at 1 on screen, so wave 0 reads "WAVE 01 OF
            // 14".
            caption = kwo::strfmt("WAVE %02d OF %d", int(s.analog_wave) + 1, 14);
        } else if (type == 1) {
            name = pcm_wave_name(catalog, s.pcm_wave);
            caption = kwo::strfmt("WAVE %03d  \xE2\x80\xA2  CLICK TO CHOOSE", int(s.pcm_wave));
        } else {
            name = "EXTERNAL INPUT";
            caption = "LIVE DAW STEREO AUDIO";
        }
        int step = 0;
        if (type != 2) {
            const bool prev =
                chevron_button(ui, kwo::strfmt("osc%d_prev", n), {{x, y + 42}, {x + 16, y + 58}}, -1);
            const bool next =
                chevron_button(ui, kwo::strfmt("osc%d_next", n), {{x + 22, y + 42}, {x + 38, y + 58}}, 1);
            // Stepping forward wins if both buttons report a click in one frame.
            step = next ? 1 : prev ? -1 : 0;
        }
        const ui::Rect chooser{{x + 44, y + 34}, {r, y + 66}};
        const ui::Response cr = ui.interact(chooser, kit::widget_id(ui, "osc_chooser", n == 1 ? "1" : "2"),
                                            ui::Sense::clicks());
        if (type == 1 && cr.clicked) {
            // Emptied before the picker opens, so that text typed for an earlier list doesn't
            // filter this one.
            state.picker_filter.clear();
            state.picker = Picker{2, osc_of(o)};
        }
        // A wheel movement over the name replaces any step from the arrows. The external input has
        // no wave to step, so the wheel is ignored for it.
        if (const int32_t w = kit::wheel_step(ui, type != 2 && cr.hovered)) step = w;
        if (step != 0 && type == 0) {
            // Wraps at both ends. From 0 a step of -1 gives -1 % 14 = -1, then 13 after adding 14.
            // The second remainder is for positive results, which the addition pushes past 13.
            const uint8_t next = uint8_t(((int(s.analog_wave) + step) % 14 + 14) % 14);
            // A wheel step of a whole turn, such as 14, comes back to the same wave and must not
            // send a message.
            if (next != s.analog_wave) {
                osc(state, o).analog_wave = next;
                state.emit(actions, kwo_engine::dt1_u7(osc_address(state, o, 0x1E, 0x52), next));
            }
        } else if (step != 0 && type == 1) {
            // The PCM list stops at its ends instead of wrapping. Stepping down from 0 clamps back
            // to 0, and the check below then sends nothing.
            const uint16_t next = uint16_t(std::clamp(int(s.pcm_wave) + step, 0, 511));
            if (next != s.pcm_wave) {
                osc(state, o).pcm_wave = next;
                state.emit(actions, kwo_engine::dt1_nib4_u16(osc_address(state, o, 0x28, 0x5C), next));
            }
        }
        const auto [fitted, size] = kit::fit_name(ui, name, r - (x + 44), 30, 18);
        ui.text({x + 44, y + 50}, ui::Align::left_center(), fitted, kit::proportional(ui, size),
                type == 1 && cr.hovered ? kit::SECONDARY : kit::PRIMARY);
        kit::spaced_label(ui, ui::Align::left_center(), caption, kit::SECONDARY, x + 44, y + 74, 7.5f, 1.2f);
    }
    // 5. Hero picture, for the type read at the frame's start.
    {
        // A copy, so restoring the earlier type affects only the drawing. The live state keeps the
        // type the user may just have chosen.
        OscState shown = osc(state, o);
        shown.osc_type = type;
        hero(ui, origin, r, shown);
    }
    // 6. Ring row 1.
    std::span<const Param> row1 = type == 0   ? std::span<const Param>(ROW1_ANALOG)
                                  : type == 1 ? std::span<const Param>(ROW1_PCM)
                                              : std::span<const Param>(ROW1_ANALOG).first(4);
    // The cells share the full width, so ten analog rings get narrower cells than six PCM rings or
    // four for the external input.
    for (size_t i = 0; i < row1.size(); ++i) {
        const float cw = w / float(row1.size());
        ring(ui, state, actions, o, row1[i], {{x + float(i) * cw, y + 184}, {x + float(i + 1) * cw, y + 244}});
    }
    // 7. Row 2: the LFO cell, the modulation depths, rate and delay.
    {
        std::span<const Param> mods = type == 0   ? std::span<const Param>(ROW2_ANALOG)
                                      : type == 1 ? std::span<const Param>(ROW2_PCM)
                                                  : std::span<const Param>(ROW2_ANALOG).first(2);
        // Three extra cells: the LFO wave and sync cell in front, then rate and delay behind the
        // depths. The row thus has 7 cells for analog, 9 for PCM and 5 for the external input.
        const float cw = w / float(mods.size() + 3);
        const bool prev = chevron_button(ui, kwo::strfmt("osc%d_lfo_prev", n), {{x, y + 256}, {x + 14, y + 274}}, -1);
        const bool next =
            chevron_button(ui, kwo::strfmt("osc%d_lfo_next", n), {{x + cw - 14, y + 256}, {x + cw, y + 274}}, 1);
        const int step = next ? 1 : prev ? -1 : 0;
        const uint8_t wave = osc(state, o).lfo.wave;
        kit::spaced_label(ui, ui::Align::center(), kwo::strfmt("LFO %s", LFO_WAVES[wave < 8 ? wave : 0]),
                          kit::SECONDARY, x + cw / 2, y + 265, 7.5f, 1.0f);
        if (step != 0) {
            // Wraps over the eight waves: 7 goes on to 0 and 0 goes back to 7. A step here is one
            // place at most, so the result differs from the old wave and needs no check.
            const uint8_t nw = uint8_t(((int(wave) + step) % 8 + 8) % 8);
            osc(state, o).lfo.wave = nw;
            state.emit(actions, kwo_engine::dt1_u7(osc_address(state, o, 0x00, 0x08, true), nw));
        }
        const bool sync = osc(state, o).lfo.key_sync;
        if (kit::toggle(ui, kwo::strfmt("osc%d_sync", n), {{x, y + 282}, {x + cw - 6, y + 300}}, "KEY SYNC", sync)) {
            osc(state, o).lfo.key_sync = !sync;
            state.emit(actions, kwo_engine::dt1_u7(osc_address(state, o, 0x07, 0x0F, true), sync ? 0 : 1));
        }
        std::vector<Param> cells(mods.begin(), mods.end());
        cells.push_back(Param::LfoRate);
        cells.push_back(Param::LfoDelay);
        for (size_t i = 0; i < cells.size(); ++i)
            ring(ui, state, actions, o, cells[i],
                 {{x + float(i + 1) * cw, y + 256}, {x + float(i + 2) * cw, y + 316}});
    }
    // 8. Pitch envelope.
    kit::spaced_label(ui, ui::Align::left_center(), "PITCH ENVELOPE", kit::SECONDARY, x, y + 328, 7.5f, 1.2f);
    {
        const kwo_engine::EnvState e = osc(state, o).pitch_envelope;
        // One byte per stage, attack lowest and release highest, so byte i is the stage that
        // env_write calls index i.
        const uint32_t packed =
            uint32_t(e.attack) | uint32_t(e.decay) << 8 | uint32_t(e.sustain) << 16 | uint32_t(e.release) << 24;
        if (const auto changed =
                kit::env_graph(ui, kwo::strfmt("osc%d_env", n), {{x, y + 340}, {x + 300, y + 384}}, packed))
            for (uint8_t i = 0; i < 4; ++i) {
                // Compares stage by stage and sends only what moved. Dragging a handle that alters
                // two stages emits two messages, and the other two stages stay silent.
                const uint8_t before = uint8_t(packed >> (8 * i)), after = uint8_t(*changed >> (8 * i));
                if (before != after) state.emit(actions, env_write(state, o, i, after));
            }
        // Read again after the graph may have written new values, so the rings show the same
        // envelope in this frame instead of lagging by one.
        const kwo_engine::EnvState now = osc(state, o).pitch_envelope;
        const std::array<uint8_t, 4> values{now.attack, now.decay, now.sustain, now.release};
        static constexpr std::array<const char*, 4> labels{"ATTACK", "DECAY", "SUSTAIN", "RELEASE"};
        // The graph is 300 wide and a gap of 16 follows; the four rings share the rest.
        const float x0 = x + 316, cw = (r - x0) / 4;
        for (uint8_t k = 0; k < 4; ++k) {
            const kit::Ring rg{labels[k], values[k], 0, 127, 64};
            if (const auto v = kit::value_ring(ui, kwo::strfmt("osc%d_env_%d", n, int(k)),
                                               {{x0 + float(k) * cw, y + 328}, {x0 + float(k + 1) * cw, y + 388}},
                                               kit::RING_MEDIUM, rg))
                state.emit(actions, env_write(state, o, k, uint8_t(*v)));
        }
    }
}

void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog,
          Actions& actions) {
    const float left = area.min.x, top = area.min.y, right = area.max.x, w = right - left;
    static const std::array<std::string, 3> tabs{"1", "2", "MOD"};
    // Any selection from 2 up means the MOD tab. The tab is read before the selector runs, so a
    // click changes the page content from the next frame.
    const size_t tab = state.osc_sel < 2 ? state.osc_sel : 2;
    if (const auto t = kit::segment(ui, "osc_sel", tabs, tab, left, top + 12, 9)) state.osc_sel = uint8_t(*t);
    if (tab < 2) {
        // The tabs and the oscillator's type selector share the top row: draw_osc starts its
        // selector 84 units in to leave room for them.
        draw_osc(ui, area.min, right, state, catalog, uint8_t(tab), actions);
        return;
    }
    const uint8_t z = zone_of(state);
    // A reference into the live state, so the edits below take effect at once for later reads in
    // this frame.
    kwo_engine::ZoneState& zone = state.synth.zones[z];
    const auto zone_address = [z](uint8_t offset) { return synth_address(uint8_t(0x10 + z), offset); };

    if (kit::toggle(ui, "mod_sw", {{right - 84, top + 36}, {right, top + 58}}, "MOD ON", zone.mod_on)) {
        zone.mod_on = !zone.mod_on;
        state.emit(actions, kwo_engine::dt1_u7(zone_address(0x01), zone.mod_on ? 1 : 0));
    }
    static const std::array<std::string, 5> modes{"MIX", "RING + ORIG", "FM + ORIG", "ENV RING", "OSC SYNC"};
    // Only the display is limited to the five names; a larger stored value stays as it is until
    // the user picks a mode.
    const size_t mode = std::min<uint8_t>(zone.mod_type, 4);
    // The heading stops 12 units short of the MOD ON switch, which takes up the rightmost 84.
    const auto [heading, size] = kit::fit_name(ui, modes[mode], right - 84 - 12 - left, 34, 18);
    ui.text({left, top + 50}, ui::Align::left_center(), heading, kit::proportional(ui, size), kit::PRIMARY);
    kit::spaced_label(ui, ui::Align::left_center(), "MODULATOR", kit::SECONDARY, left, top + 74, 7.5f, 1.2f);
    if (const auto m = kit::segment(ui, "mod_mode", modes, mode, left, top + 104, 8.5f)) {
        zone.mod_type = uint8_t(*m);
        state.emit(actions, kwo_engine::dt1_u7(zone_address(0x02), int32_t(*m)));
    }
    kit::spaced_label(ui, ui::Align::left_center(), "STRUCTURE", kit::SECONDARY, left, top + 128, 7.5f, 1.2f);
    static const std::array<std::string, 3> structures{"1 SERIES", "2 DUAL", "3 PARALLEL"};
    if (const auto st = kit::segment(ui, "mod_struct", structures, std::min<uint8_t>(zone.structure, 2),
                                     left + 92, top + 128, 8.5f)) {
        zone.structure = uint8_t(*st);
        state.emit(actions, kwo_engine::dt1_u7(zone_address(0x00), int32_t(*st)));
    }
    // Casting 0 to 2 selects the three zone parameters, so this depends on them coming first in
    // ModParam.
    for (uint8_t k = 0; k < 3; ++k)
        mod_ring(ui, state, actions, ModParam(k),
                 {{left + float(k) * w / 3, top + 150}, {left + float(k + 1) * w / 3, top + 230}},
                 kit::RING_LARGE);
    ui.line({left, top + 246}, {right, top + 246}, kit::TRACK, 1.0f);
    kit::spaced_label(ui, ui::Align::left_center(), "PATCH COMMON", kit::SECONDARY, left, top + 258, 7.5f, 1.2f);

    kwo_engine::SynthState& s = state.synth;
    static const std::array<std::string, 2> poly{"MONO", "POLY"};
    if (const auto p = kit::segment(ui, "mod_poly", poly, s.poly ? 1 : 0, left, top + 284, 9)) {
        // Stored as a flag but chosen as an index, with 0 for MONO and 1 for POLY; the message
        // carries the index.
        s.poly = *p != 0;
        state.emit(actions, kwo_engine::dt1_u7(synth_address(0x00, 0x10), int32_t(*p)));
    }
    // Holds a full address and not just an offset, because ARP HOLD sits in block 0x08 while the
    // other two are in block 0x00.
    struct Switch {
        const char* key;
        const char* label;
        float x0;
        bool kwo_engine::SynthState::*field;
        uint32_t address;
    };
    const std::array<Switch, 3> switches{{
        {"com_leg", "LEGATO", 124, &kwo_engine::SynthState::legato, synth_address(0x00, 0x11)},
        {"com_prt", "PORTAMENTO", 242, &kwo_engine::SynthState::portamento, synth_address(0x00, 0x12)},
        {"com_arph", "ARP HOLD", 360, &kwo_engine::SynthState::arp_hold, synth_address(0x08, 0x04)},
    }};
    for (const Switch& sw : switches) {
        bool& field = s.*sw.field;
        if (kit::toggle(ui, sw.key, {{left + sw.x0, top + 274}, {left + sw.x0 + 110, top + 294}}, sw.label,
                        field)) {
            field = !field;
            state.emit(actions, kwo_engine::dt1_u7(sw.address, field ? 1 : 0));
        }
    }
    // Continues where the zone row stopped: 3 + k runs from Octave to BendDown, the six patch-wide
    // rows of MOD_PARAMS. A parameter added to the enum needs both loops and their cell widths
    // adjusted.
    for (uint8_t k = 0; k < 6; ++k)
        mod_ring(ui, state, actions, ModParam(3 + k),
                 {{left + float(k) * w / 6, top + 306}, {left + float(k + 1) * w / 6, top + 366}},
                 kit::RING_MEDIUM);
}

}  // namespace kwo_plugin::native_ui::page_osc
