// The wave format and position rules that both multimedia drivers share: the
// client's WAVEFORMATEX as the kernel's format block, the rate snapping, the
// format test of an open and a byte position as an MMTIME. Plain C++ with no
// Windows header, so that the Linux tests and the 16-bit driver use it as the
// DLL does.
#pragma once

#include <stdint.h>

#include "windows/kernel/tvkd_ioctl.h"

namespace mme {

// The answers of the format test, as WinMM numbers them.
constexpr uint32_t kMmNoError = 0;
constexpr uint32_t kWaveBadFormat = 32;

// WAVE_FORMAT_QUERY, bit 0 of a wave open's flags.
constexpr uint32_t kWaveFormatQuery = 0x1;

// The MMTIME types the position is given in.
constexpr uint32_t kTimeMs = 0x1;
constexpr uint32_t kTimeSamples = 0x2;
constexpr uint32_t kTimeBytes = 0x4;
constexpr uint32_t kTimeSmpte = 0x8;
constexpr uint32_t kTimeMidi = 0x10;
constexpr uint32_t kTimeTicks = 0x20;

// The sample kind of a PCM format: 1..4 for 8, 16, 24, 32 bits in mono, 5..8
// in stereo; 0 for any other tag or combination.
int32_t WaveSampleKind(uint16_t format_tag, uint16_t bits_per_sample, uint16_t channels);

// The format block from the client's WAVEFORMATEX (its first 16 bytes are
// read): those 16 bytes as they are, the size 18, the sample kind. The block
// align stays the client's own.
WaveFormatBlock BuildWaveFormatBlock(const void* waveformatex);

// A rate near one of the driver's rates as that rate: 186,516..197,484 as
// 192,000, 93,259..98,741 as 96,000, 46,630..49,370 as 48,000, and a rate
// within about 1/35 above or 2/35 below a multiple of 11,025 as that multiple.
uint32_t SnapSampleRate(uint32_t rate);

// kMmNoError when a client may query (open_flags with kWaveFormatQuery) or
// open the format, else kWaveBadFormat. A query needs exactly 44,100 Hz, an
// open a rate that snaps to it; both a sample kind and a block align of
// channels times bits / 8.
uint32_t AcceptWaveFormat(const WaveFormatBlock& format, uint32_t open_flags);

// An MMTIME's type and the first word of its union.
struct MmTimeValue {
    uint32_t type;
    uint32_t value;
};

// The stream position in bytes as the type the client asked for: bytes, else
// samples, else milliseconds (tested as bits, in that order), a value beyond
// 32 bits as 0xFFFFFFFF; any other type gives the value 0. The type stays the
// client's own.
MmTimeValue PositionToMmtime(const WaveFormatBlock& format, uint32_t type, int64_t position);

}  // namespace mme
