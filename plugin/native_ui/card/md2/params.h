#pragma once
// The MD-2 card's memory as its pages read and write it: four sections
// (common, carrier, modulator, vocoder), every parameter a page touches, the
// value-name lists with the EQ's numeric tables, the tempo and the patch name.
// Offsets are image offsets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "plugin/native_ui/card.h"

namespace kwo_plugin::native_ui::card::md2::params {

inline constexpr size_t ALGORITHM = 0;
inline constexpr size_t PATCH_NAME = 1;
inline constexpr size_t PATCH_NAME_LENGTH = 12;
inline constexpr size_t TEMPO = 13;
inline constexpr uint16_t TEMPO_MIN = 200;
inline constexpr uint16_t TEMPO_MAX = 2500;

// Value-name lists, in stored-value order.
extern const std::array<const char*, 11> FORMANT_STYLES;
extern const std::array<const char*, 16> FORMANT_TYPES;
extern const std::array<const char*, 27> EQ_FREQUENCIES;
extern const std::array<float, 27> EQ_FREQUENCY_HZ;
extern const std::array<const char*, 6> Q_NAMES;
extern const std::array<float, 6> Q_VALUES;

// The algorithm ("01" to "12") and the common section's effect parameters.
extern const std::array<Labelled, 13> COMMON;
// The carrier section's common part (portamento, voice mode, bender, vibrato).
extern const std::array<Labelled, 9> CARRIER;
// Growl, equalizer and amplifier.
extern const std::array<Labelled, 17> GROWL_EQ_AMP;
extern const std::array<Labelled, 10> MODULATOR;
extern const std::array<Labelled, 11> VOCODER;

// One carrier oscillator. `pitch` is OCTAVE for OSC 1 and COARSE for OSC 2;
// the switch and FINE exist for OSC 2 only.
struct OscillatorParams {
    Param level, pan, pitch, glide, pulse_width, sub, sub_level, detune, formant_style, formant, formant_kf,
        vibrato;
    std::optional<Param> osc_switch;
    std::optional<Param> fine;
};
extern const std::array<OscillatorParams, 2> OSCILLATORS;

// One effect block: MFX, CHORUS, REVERB in that order.
struct FxBlock {
    Param switch_param;
    Param type;
    Param level;
    const char* label;
    std::span<const Labelled> sends;
};
extern const std::array<FxBlock, 3> FX_BLOCKS;

// Single descriptions.
extern const Param VOICE_MODE, PORTA_MODE, PORTA_TYPE, KEY_MODE, FORMANT_TYPE;
extern const Param EQ1_FREQ, EQ1_Q, EQ2_FREQ, EQ2_Q;

// FORMANT KF: (v - 64) x 10, with "+" before a positive result.
std::string signed_x10(uint8_t v);
// The algorithm as two digits, "01" to "12".
std::string algorithm_text(int32_t v);

// The tempo in tenths of BPM: the low nibbles of bytes 13 to 16 (13 most
// significant), clamped to 200..2500; missing bytes read 0.
uint16_t tempo(std::span<const uint8_t> image);
// "120.0".
std::string tempo_text(uint16_t tenths);
// The four bytes of a tempo.
std::array<uint8_t, 4> tempo_bytes(uint16_t tenths);
// Writes a new tempo (clamped to 200..2500) in one set_bytes, unless it equals
// the tempo shown.
void set_tempo(CardUiState& state, Actions& actions, int32_t tenths);

// The patch name of bytes 1 to 12, "UNNAMED" when it decodes to nothing.
std::string patch_name(std::span<const uint8_t> image);

}  // namespace kwo_plugin::native_ui::card::md2::params
