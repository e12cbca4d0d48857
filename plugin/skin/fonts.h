#pragma once
// The font files compiled into the plug-in (the build embeds them from the
// Debian font packages and the npm package geist; see plugin/fonts/README.md).
#include <cstdint>
#include <span>

namespace kwo_plugin::skin::fonts {

std::span<const uint8_t> jetbrains_mono();
std::span<const uint8_t> roboto_condensed();
std::span<const uint8_t> roboto_condensed_bold();
std::span<const uint8_t> geist();
std::span<const uint8_t> geist_mono();

}  // namespace kwo_plugin::skin::fonts
