#pragma once
// The OSC page: one oscillator of the current zone (type, switch, PCM flags,
// waveform chooser, hero picture, value rings, LFO and pitch envelope), the
// value rings of the modulator and patch-common view, and the page's tab
// frame. Every edit stores its value in the page state's mirror and emits
// one data-set message.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/native_ui.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::page_osc {

// The oscillator parameters the value rings edit, in table order.
enum class Param : uint8_t {
    Coarse, Fine, Pitch, Level, Pw, Fat, Detune, Impact, SubLvl, SubOct, Time, Formant,
    PitchLfo, PitchEnv, PwLfo, PwEnv, TimeLfo, TimeEnv, FormantLfo, FormantEnv, LfoRate, LfoDelay,
};
inline constexpr size_t PARAM_COUNT = 22;

// The modulator (first three, fields of the zone) and patch-common rings.
enum class ModParam : uint8_t {
    OrigLevel, EnvAttack, EnvRelease, Octave, Coarse, Fine, PortaTime, BendUp, BendDown,
};
inline constexpr size_t MOD_PARAM_COUNT = 9;

// How a value becomes the message's data.
enum class Encoder : uint8_t { U7, Biased64, Biased4, Nib2 };
// Which block the address lies in: 10+z, 40+z or the patch-common 00.
enum class Block : uint8_t { Zone, OscLfo, Common };

struct ParamSpec {
    std::string_view member;  // the name used in widget keys
    std::string_view label;
    int32_t min, max, default_value;
    Encoder encoder;
    Block block;
    std::array<uint8_t, 2> offset;  // OSC 1, OSC 2 (the same for ModParam)
    bool bipolar() const { return min < 0; }
};

const ParamSpec& spec(Param p);
const ParamSpec& spec(ModParam p);

// The value of `p` of oscillator `o` (0 or 1; others count as 1) of the
// current zone, signed fields read as signed.
int32_t value(const NativeUiState& state, uint8_t o, Param p);
int32_t value(const NativeUiState& state, ModParam p);
// Stores `v` in the field and builds the parameter's message.
Bytes write(NativeUiState& state, uint8_t o, Param p, int32_t v);
Bytes write(NativeUiState& state, ModParam p, int32_t v);

// One ring for parameter `p` of oscillator `o` (size medium).
void ring(ui::Ui& ui, NativeUiState& state, Actions& actions, uint8_t o, Param p, const ui::Rect& rect);
// One modulator or patch-common ring of `size` (kit::RingSize).
void mod_ring(ui::Ui& ui, NativeUiState& state, Actions& actions, ModParam p, const ui::Rect& rect,
              uint8_t size);

// The name of analog waveform `wave` (the first one's for a number without
// one).
std::string_view analog_wave_name(uint8_t wave);
// The name of PCM wave `n`: "OFF" for 0, else the catalog's name, else
// "WAVE 012".
std::string pcm_wave_name(const SynthCatalog* catalog, uint16_t n);

// A small open chevron, right for dir 1, left for any negative dir; whether
// it was clicked.
bool chevron_button(ui::Ui& ui, std::string_view key, const ui::Rect& rect, int8_t dir);

// Stores pitch-envelope value `index` (0 attack, 1 decay, 2 sustain,
// 3 release; others count as attack) of oscillator `o`; its message.
Bytes env_write(NativeUiState& state, uint8_t o, uint8_t index, uint8_t value);

// The hero picture's traces, as the page draws them (for tools and tests).
// g over the 297 points of the main trace, for analog waveform `wave`.
std::array<float, 297> analog_trace(uint8_t wave, int8_t pw, uint8_t fat, float phase);
// Whether the ghost trace is drawn for `fat`, and its phase.
bool has_ghost(uint8_t fat);
float ghost_phase(uint8_t fat);
// The 148 bar amplitudes of PCM wave `n` (> 0).
std::array<float, 148> pcm_bars(uint16_t n);
// The 32-bit integer hash the pictures use.
uint32_t lowbias32(uint32_t u);

// The whole body of oscillator `o` with its top-left corner at `origin`.
void draw_osc(ui::Ui& ui, ui::Vec2 origin, float right, NativeUiState& state, const SynthCatalog* catalog,
              uint8_t o, Actions& actions);
// The hero picture of oscillator `o` (part of `draw_osc`).
void draw_hero(ui::Ui& ui, ui::Vec2 origin, float right, const NativeUiState& state, uint8_t o);

// The OSC page in the page area: the tabs, the chosen oscillator or the
// modulator and patch-common view.
void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, const SynthCatalog* catalog,
          Actions& actions);

}  // namespace kwo_plugin::native_ui::page_osc
