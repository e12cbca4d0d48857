#pragma once
// The FX page's effect types: the multi-effect's, the chorus's and the
// reverb's.
#include <array>
#include <cstdint>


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

}  // namespace kwo_plugin::native_ui::page_fx
