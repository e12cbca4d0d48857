#pragma once
// What the plug-in declares to hosts, the same in both formats. The CLAP id
// and the VST3 class id are stored in hosts' projects: never change them.
#include <array>
#include <cstdint>

namespace kwo_plugin::identity {

inline constexpr const char* NAME = "KWO Emulator";
inline constexpr const char* VENDOR = "KWO Emulator contributors";
inline constexpr const char* VERSION = "0.1.10";
inline constexpr const char* URL = "";
inline constexpr const char* EMAIL = "";
inline constexpr const char* DESCRIPTION =
    "Runs the user's own Q-Forma NQ OS package in an emulator. No Tavrel firmware or data is included.";
inline constexpr const char* CLAP_ID = "org.kwo-emulator.kwo-emulator";
// CLAP features, in this order.
inline constexpr std::array<const char*, 3> CLAP_FEATURES = {"instrument", "synthesizer", "stereo"};
// The 16 ASCII bytes of "KWOEmulatorNQ001".
inline constexpr char VST3_CLASS_ID[17] = "KWOEmulatorNQ001";
inline constexpr const char* VST3_SUBCATEGORIES = "Instrument|Synth";

}  // namespace kwo_plugin::identity
