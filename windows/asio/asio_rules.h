// The ASIO driver's arithmetic and checks, apart from every Win32 call: the
// buffer sizes scaled for the units that run, the latencies, the channel walk
// over the present units and its names, the layout of each unit's shared
// block and the checks of createBuffers.
#pragma once

#include <stdint.h>

#include "windows/asio/asio_records.h"

namespace asio {

constexpr int kMaxUnits = 4;
constexpr int kChannelsPerUnit = 2;  // inputs, and outputs
constexpr int kChannelNameBytes = 32;

struct BufferSizes {
    int32_t minimum;
    int32_t maximum;
    int32_t preferred;
    int32_t granularity;
};

// The master's sizes (c its minimum, M its maximum) scaled for `units`
// running units: s = f × c / 2 with f = units + 1 (2 for no unit), raised to
// a multiple of 16; minimum = preferred = granularity = s, maximum (M / c) × s.
// A c of 0 or below scales to nothing (all four 0).
BufferSizes ScaledBufferSizes(int32_t c, int32_t maximum, int units);

// Each direction's latency: the buffer size (`buffer_size` when buffers
// exist, else the scaled preferred size) plus the kernel's latency.
struct Latencies {
    int32_t input;
    int32_t output;
};
Latencies LatencySums(int32_t buffer_size, int32_t preferred, int32_t kernel_input, int32_t kernel_output);

// Where a channel number lands: the unit (index 0..3) and its channel k (0
// left, 1 right), walking the present units in index order; unit -1 when the
// number lies outside the present units' channels.
struct ChannelPlace {
    int unit;
    int k;
};
ChannelPlace FindChannel(const int32_t present[kMaxUnits], int32_t channel);

// The channel's name into `name` (32 bytes): "Q-FORMA NQ WAVE IN L" and its
// kin, formatted "%s (%d)" with the unit number for units other than 0.
void ChannelName(char name[kChannelNameBytes], bool input, ChannelPlace place);

// The shared block of one unit for `half_bytes` (frames per half × sample
// bytes): eight halves rounded up to 64 bytes, plus 64 for the alignment.
uint32_t SharedBlockBytes(uint32_t half_bytes);
// The block's first 64-byte-aligned address.
uintptr_t AlignedBase(uintptr_t block);
// The offset of half `half` of channel k's buffer from the aligned base:
// input left, input right, output left, output right, each half 0 then 1.
uint32_t BufferOffset(bool input, int k, int half, uint32_t half_bytes);

// createBuffers' checks for `units` running units (above 0) and the scaled
// sizes: a null info array or callbacks, a count below 1, more inputs or
// outputs than the units have, or a channel number outside them answer
// kInvalidParameter; a size below the minimum, above the maximum or off the
// granularity kNoMemory; kOk otherwise.
int32_t CheckBufferRequest(const BufferInfo* infos, int32_t count, const Callbacks* callbacks, int units,
                           const BufferSizes& sizes, int32_t size);

}  // namespace asio
