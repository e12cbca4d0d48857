/*
 * Describes the MD-2 card's parameters in constant tables and turns its algorithm, tempo and patch
 * name into text. Small helpers give the table rows their range, default and display. FX_BLOCKS
 * and the single descriptions are copied out of the larger tables by position, so they depend on
 * the row order there and on those tables being defined first. The tempo functions share one
 * format of four nibbles and have to change together.
 */
#include "plugin/native_ui/card/md2/params.h"

#include <algorithm>

#include "kwo/strfmt.h"

namespace kwo_plugin::native_ui::card::md2::params {

namespace {

using S = Show::Signed;
using O = Show::Offset;
using F = Show::Custom;

// A name's position is its stored value, so a list holds one name more than the maximum given to
// describe: two names for 0..1.
constexpr std::array<const char*, 2> PORTA_MODES = {"NORMAL", "LEGATO"};
constexpr std::array<const char*, 2> PORTA_TYPES = {"RATE", "TIME"};
constexpr std::array<const char*, 2> VOICE_MODES = {"MONO", "POLY"};
// The names are not the stored numbers: stored 0 is OFF, and stored 3 is the one named "0".
constexpr std::array<const char*, 4> SUB_OCTAVES = {"OFF", "-2", "-1", "0"};
constexpr std::array<const char*, 2> KEY_MODES = {"NORMAL", "ALWAYS-ON"};

// A centred value shown as v - 64, default 64.
Param centred(size_t offset, uint8_t min = 1, uint8_t max = 127) {
    // The default minimum of 1 makes the shown range symmetric, -63 to +63. The pan rows pass 0
    // instead and so reach -64.
    return describe(offset, max, {S{64}}, 64, min);
}
Param toggle(size_t offset) { return describe(offset, 1); }
// Adapts signed_x10 to the int32_t a custom display receives; the clamp keeps the cast to a byte
// from wrapping.
std::string x10_text(int32_t v) { return signed_x10(uint8_t(std::clamp(v, 0, 255))); }

// `glide` anchors the nine fields from GLIDE to VIBRATO: 400 puts OSC 1's vibrato at 408, and 418
// puts OSC 2's at 426. Level, pan and pitch are passed on their own because the gap before GLIDE
// differs between the two.
OscillatorParams oscillator(size_t level, size_t pan, Param pitch, size_t glide, std::optional<Param> sw,
                            std::optional<Param> fine) {
    // From GLIDE on, both oscillators lay their fields out alike.
    return OscillatorParams{
        .level = describe(level, 127, {}, 100),
        .pan = centred(pan, 0, 127),
        .pitch = pitch,
        .glide = centred(glide),
        .pulse_width = centred(glide + 1),
        .sub = describe(glide + 2, 3, named(SUB_OCTAVES)),
        .sub_level = describe(glide + 3, 127),
        .detune = centred(glide + 4),
        .formant_style = describe(glide + 5, 10, named(FORMANT_STYLES)),
        .formant = centred(glide + 6),
        .formant_kf = describe(glide + 7, 84, {F{x10_text}}, 64, 44),
        .vibrato = centred(glide + 8),
        .osc_switch = sw,
        .fine = fine,
    };
}

}  // namespace

// clang-format off
const std::array<const char*, 11> FORMANT_STYLES = {"FLAT", "OPERA", "CELESTL", "AMEN", "CLASSIC", "GIRLS",
                                                    "CHILDREN", "WIDE", "BLUES", "MANHATTN", "IMPROV"};
const std::array<const char*, 16> FORMANT_TYPES = {"FLAT", "HARD", "MEDIUM", "SOFT", "SPEAK", "FAT", "CLEAR",
                                                   "HUSKY", "CHILD", "MALE1", "MALE2", "STMALE1", "STMALE2",
                                                   "STMALE3", "STFEM1", "STFEM2"};
// Runs parallel to EQ_FREQUENCY_HZ, so a change to one needs the same change in the other: stored
// 13 is "1k" here and 1000 there.
const std::array<const char*, 27> EQ_FREQUENCIES = {"50", "63", "80", "100", "125", "160", "200", "250", "315",
                                                    "400", "500", "630", "800", "1k", "1.25k", "1.6k", "2k",
                                                    "2.5k", "3.15k", "4k", "5k", "6.3k", "8k", "10k", "12.5k",
                                                    "16k", "20k"};
const std::array<float, 27> EQ_FREQUENCY_HZ = {50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630, 800,
                                               1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000,
                                               10000, 12500, 16000, 20000};
// Parallel to Q_VALUES in the same way; the default 2 of both EQ Q rows is "1.0".
const std::array<const char*, 6> Q_NAMES = {"0.5", "0.7", "1.0", "2.0", "4.0", "8.0"};
const std::array<float, 6> Q_VALUES = {0.5f, 0.7f, 1.0f, 2.0f, 4.0f, 8.0f};

// FX_BLOCKS picks rows 4 to 12 by index, so inserting or moving a row here means renumbering
// there. TYPE, LEVEL and REVERB SEND occur more than once, so a label alone does not identify a
// row.
const std::array<Labelled, 13> COMMON = {{
    {"ALGORITHM", describe(0, 11, {F{algorithm_text}})},
    {"MFX", toggle(47)}, {"CHORUS", toggle(48)}, {"REVERB", toggle(49)},
    {"TYPE", describe(50, 41, {O{1}})}, {"LEVEL", describe(51, 127, {}, 100)},
    {"CHORUS SEND", describe(52, 127)}, {"REVERB SEND", describe(53, 127)},
    {"TYPE", describe(182, 8, {O{1}})}, {"LEVEL", describe(183, 127, {}, 100)}, {"REVERB SEND", describe(184, 127)},
    {"TYPE", describe(233, 14, {O{1}})}, {"LEVEL", describe(234, 127, {}, 100)},
}};

const std::array<Labelled, 9> CARRIER = {{
    {"PORTA", toggle(384)},
    {"PORTA MODE", describe(385, 1, named(PORTA_MODES))},
    {"PORTA TYPE", describe(386, 1, named(PORTA_TYPES))},
    {"PORTA TIME", describe(387, 127)},
    {"VOICE MODE", describe(388, 1, named(VOICE_MODES))},
    {"BENDER", describe(390, 48)},
    {"GLIDE TIME", describe(391, 127)},
    {"VIB TYPE", describe(392, 3, {O{1}})},
    {"VIB RATE", describe(393, 127)},
}};

// The EQ gains are stored as 0..30 around 15, which shows as -15 to +15. Rows 5, 6, 8 and 9 are
// copied by index into the EQ descriptions below.
const std::array<Labelled, 17> GROWL_EQ_AMP = {{
    {"GROWL", toggle(428)},
    {"INTENSITY", describe(429, 127)},
    {"SPEED", describe(430, 127)},
    {"INTENSITY MOD", centred(432)},
    {"SPEED MOD", centred(433)},
    {"EQ 1 FREQ", describe(434, 26, named(EQ_FREQUENCIES), 13)},
    {"EQ 1 Q", describe(435, 5, named(Q_NAMES), 2)},
    {"EQ 1 GAIN", describe(436, 30, {S{15}}, 15)},
    {"EQ 2 FREQ", describe(437, 26, named(EQ_FREQUENCIES), 19)},
    {"EQ 2 Q", describe(438, 5, named(Q_NAMES), 2)},
    {"EQ 2 GAIN", describe(439, 30, {S{15}}, 15)},
    {"LEVEL", describe(440, 127, {}, 100)},
    {"VELO", centred(442)},
    {"ATTACK", describe(443, 127)},
    {"ATK VELO", centred(444)},
    {"RELEASE", describe(445, 127)},
    {"PAN", centred(446, 0, 127)},
}};

const std::array<Labelled, 10> MODULATOR = {{
    {"KEY MODE", describe(512, 1, named(KEY_MODES))},
    {"PITCH", centred(514)}, {"TIME", centred(515)}, {"FORMANT", centred(516)},
    {"TEMPO SYNC", toggle(517)},
    {"LEVEL", describe(518, 127, {}, 100)},
    {"PITCH MOD", centred(520)}, {"TIME MOD", centred(522)}, {"FORMANT MOD", centred(524)},
    {"LEVEL MOD", centred(526)},
}};

// UNVOICE DET starts at 1, not 0. Row 9 has to stay FORMANT TYPE, as FORMANT_TYPE copies it by
// index.
const std::array<Labelled, 11> VOCODER = {{
    {"NATURAL LVL", describe(640, 127, {}, 100)},
    {"NAT REVERB", describe(641, 127)},
    {"VOCODER LVL", describe(642, 127, {}, 100)},
    {"ATTACK", describe(646, 100)},
    {"RELEASE", describe(647, 100)},
    {"AUTO NOTE ON", toggle(648)},
    {"HOLD", describe(649, 127)},
    {"UNVOICE DET", describe(650, 50, {}, 25, 1)},
    {"UNVOICE LVL", describe(651, 127)},
    {"FORMANT TYPE", describe(652, 15, named(FORMANT_TYPES))},
    {"TONE", describe(653, 127, {}, 64)},
}};

// With 64 as the centre, OSC 1's pitch covers -4 to +4, OSC 2's pitch -48 to +48 and its fine
// value -50 to +50.
const std::array<OscillatorParams, 2> OSCILLATORS = {{
    oscillator(397, 398, centred(399, 60, 68), 400, std::nullopt, std::nullopt),
    oscillator(413, 414, centred(415, 16, 112), 418, toggle(410), centred(416, 14, 114)),
}};

// The sends are views into COMMON, not copies: rows 6 and 7 for MFX, row 10 for CHORUS, none for
// REVERB.
const std::array<FxBlock, 3> FX_BLOCKS = {{
    {toggle(47), COMMON[4].param, COMMON[5].param, "MFX", std::span(COMMON).subspan(6, 2)},
    {toggle(48), COMMON[8].param, COMMON[9].param, "CHORUS", std::span(COMMON).subspan(10, 1)},
    {toggle(49), COMMON[11].param, COMMON[12].param, "REVERB", {}},
}};
// clang-format on

const Param VOICE_MODE = CARRIER[4].param;
const Param PORTA_MODE = CARRIER[1].param;
const Param PORTA_TYPE = CARRIER[2].param;
const Param KEY_MODE = MODULATOR[0].param;
const Param FORMANT_TYPE = VOCODER[9].param;
const Param EQ1_FREQ = GROWL_EQ_AMP[5].param;
const Param EQ1_Q = GROWL_EQ_AMP[6].param;
const Param EQ2_FREQ = GROWL_EQ_AMP[8].param;
const Param EQ2_Q = GROWL_EQ_AMP[9].param;

// 84 gives 840 - 640 = 200 and so "+200", 64 gives "0" and 44 gives "-200", the minus sign coming
// from the number itself.
std::string signed_x10(uint8_t v) {
    const int32_t c = 10 * int32_t(v) - 640;
    return c > 0 ? kwo::strfmt("+%d", c) : std::to_string(c);
}

std::string algorithm_text(int32_t v) { return kwo::strfmt("%02lld", (long long)v + 1); }

// Each byte adds four bits below the earlier ones: 0, 4, 11, 0 builds 0x04B0 = 1200, which is
// 120.0 BPM. An empty image builds 0 and is clamped up to 200.
uint16_t tempo(std::span<const uint8_t> image) {
    uint32_t t = 0;
    for (size_t i = 0; i < 4; ++i) t = (t << 4) | (TEMPO + i < image.size() ? image[TEMPO + i] & 0xF : 0);
    return uint16_t(std::clamp<uint32_t>(t, TEMPO_MIN, TEMPO_MAX));
}

std::string tempo_text(uint16_t tenths) {
    return kwo::strfmt("%u.%u", unsigned(tenths / 10), unsigned(tenths % 10));
}

// The inverse of tempo for values in its range: 1200 gives 0, 4, 11, 0.
std::array<uint8_t, 4> tempo_bytes(uint16_t t) {
    return {uint8_t((t >> 12) & 0xF), uint8_t((t >> 8) & 0xF), uint8_t((t >> 4) & 0xF), uint8_t(t & 0xF)};
}

void set_tempo(CardUiState& state, Actions& actions, int32_t tenths) {
    // Clamping comes before the comparison, so asking for 3000 while the tempo is already 2500
    // writes nothing.
    const uint16_t t = uint16_t(std::clamp<int32_t>(tenths, TEMPO_MIN, TEMPO_MAX));
    if (t == tempo(state.image)) return;
    const std::array<uint8_t, 4> bytes = tempo_bytes(t);
    state.set_bytes(actions, TEMPO, bytes);
}

std::string patch_name(std::span<const uint8_t> image) {
    std::string name;
    // The check keeps image.size() - PATCH_NAME from wrapping below zero. An image of 5 bytes
    // passes on the 4 it has, one of a single byte or none gives "UNNAMED".
    if (PATCH_NAME < image.size())
        name = kwo_engine::card_sysex::md2_name(
            image.subspan(PATCH_NAME, std::min(PATCH_NAME_LENGTH, image.size() - PATCH_NAME)));
    return name.empty() ? "UNNAMED" : name;
}

}  // namespace kwo_plugin::native_ui::card::md2::params
