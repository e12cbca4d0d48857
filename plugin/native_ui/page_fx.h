#pragma once
// The FX page: the multi-effect, chorus and reverb side by side, and the one
// write path for their values.
#include <array>
#include <cstdint>

#include "plugin/native_ui.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::page_fx {

// clang-format off
inline constexpr std::array<const char*, 42> MFX_TYPES = {
    "Thru", "Parametric EQ", "Graphic EQ", "Resonant Filter", "Isolator & Flt", "Distortion / OD",
    "Amp Simulator", "Auto Wah", "Humanizer", "Dynamic Proc", "Tape Echo Sim", "Stereo Delay",
    "Multi Tap Delay", "Reverse Delay", "Vocal Echo", "Band Pass Delay", "AnalogDly->Cho", "Digital Chorus",
    "Space Chorus", "Hexa Chorus", "Analog Flanger", "KAST Flanger", "Step Flanger", "Analog Phaser",
    "Digital Phaser", "Rotary", "Tremolo/AutoPan", "Stereo PitchShf", "OD/DS->Cho/Flg", "OD/DS->Delay",
    "Cho/Flg->Delay", "Enh->Cho/Flg", "Enh->Delay", "Vocal Multi", "Guitar Multi", "Bass Multi",
    "EP Multi", "Keyboard Multi", "Phonograph", "Radio Tuning", "Bit Rate Conv", "Pseudo Stereo"};
inline constexpr std::array<const char*, 9> CHORUS_TYPES = {
    "Off", "Chorus 1", "Chorus 2", "Chorus 3", "Chorus 4", "Feedback Chorus", "Flanger", "Short Delay",
    "Fbk Short Delay"};
inline constexpr std::array<const char*, 10> REVERB_TYPES = {
    "Room 1", "Room 2", "Room 3", "Hall 1", "Hall 2", "Hall 3", "Garage", "Plate", "Non-Linear", "Delay"};
// clang-format on

enum Effect : uint8_t { MFX = 0, CHORUS = 1, REVERB = 2 };
enum Field : uint8_t { SWITCH = 0, TYPE = 1, LEVEL = 2, SEND_A = 3, SEND_B = 4, PARAM = 5 };

// Stores `value` in the effect's field (parameter `index` for PARAM; a
// switch as value != 0) and emits its message. A field the effect lacks
// stores and sends nothing.
void apply(NativeUiState& state, Actions& actions, uint8_t effect, uint8_t field, uint8_t index,
           int32_t value);

// The page in the page area.
void draw(ui::Ui& ui, const ui::Rect& area, NativeUiState& state, Actions& actions);

}  // namespace kwo_plugin::native_ui::page_fx
