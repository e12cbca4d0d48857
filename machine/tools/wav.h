#pragma once
// The board's audio output as a WAV file: each frame's stereo pair of 32-bit
// samples scaled by 2^-31, as 44,100 Hz stereo 32-bit IEEE float.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kwo/error.h"

namespace machine::wav {

inline constexpr uint32_t SAMPLE_RATE = 44100;

std::vector<uint8_t> float_wav(const std::pair<int32_t, int32_t>* pairs, size_t count);
kwo::Status write_float_wav(const std::string& path, const std::pair<int32_t, int32_t>* pairs, size_t count);

}  // namespace machine::wav
