/*
 * Plain arithmetic and checks behind the driver's buffers, with no state and no call to Windows.
 * The scaled sizes have the form that the check of a buffer request takes. Block size, aligned
 * base and offset describe one layout and must change together.
 */
#include "windows/asio/asio_rules.h"

namespace asio {

namespace {

// clang-format off
const char* const kNames[2][kChannelsPerUnit] = {
    {"Q-FORMA NQ WAVE OUT L", "Q-FORMA NQ WAVE OUT R"},
    {"Q-FORMA NQ WAVE IN L", "Q-FORMA NQ WAVE IN R"},
};
// clang-format on

}  // namespace

// For c = 100, maximum = 1000 and 3 units the factor is 4, so s = 200, raised to 208, and the
// maximum becomes 10 × 208 = 2080. A unit count outside 1 to kMaxUnits scales as one unit does.
BufferSizes ScaledBufferSizes(int32_t c, int32_t maximum, int units) {
    if (c <= 0) {
        return {0, 0, 0, 0};
    }
    const int32_t factor = units >= 1 && units <= kMaxUnits ? units + 1 : 2;
    int32_t s = factor * c / 2;
    if (s % 16 != 0) {
        s = ((s + 16) / 16) * 16;
    }
    return {s, (maximum / c) * s, s, s};
}

Latencies LatencySums(int32_t buffer_size, int32_t preferred, int32_t kernel_input, int32_t kernel_output) {
    const int32_t b = buffer_size != 0 ? buffer_size : preferred;
    return {b + kernel_input, b + kernel_output};
}

// With units 0 and 2 present, channel 3 becomes 1 after unit 0, passes over unit 1 and lands on
// unit 2 with k = 1.
ChannelPlace FindChannel(const int32_t present[kMaxUnits], int32_t channel) {
    if (channel < 0) {
        return {-1, 0};
    }
    for (int unit = 0; unit < kMaxUnits; ++unit) {
        if (!present[unit]) {
            continue;
        }
        if (channel < kChannelsPerUnit) {
            return {unit, static_cast<int>(channel)};
        }
        channel -= kChannelsPerUnit;
    }
    return {-1, 0};
}

void ChannelName(char name[kChannelNameBytes], bool input, ChannelPlace place) {
    int at = 0;
    for (const char* c = kNames[input ? 1 : 0][place.k & 1]; *c && at < kChannelNameBytes - 1; ++c) {
        name[at++] = *c;
    }
    if (place.unit > 0) {
        const char suffix[] = {' ', '(', static_cast<char>('0' + place.unit + 1), ')'};
        for (char c : suffix) {
            if (at < kChannelNameBytes - 1) {
                name[at++] = c;
            }
        }
    }
    name[at] = 0;
}

// AlignedBase skips at most 63 bytes, which the extra 64 cover: halves of 100 bytes need 800,
// rounded up to 832, so the block takes 896.
uint32_t SharedBlockBytes(uint32_t half_bytes) { return ((8 * half_bytes + 63) / 64) * 64 + 64; }

uintptr_t AlignedBase(uintptr_t block) { return (block + 63) & ~static_cast<uintptr_t>(63); }

uint32_t BufferOffset(bool input, int k, int half, uint32_t half_bytes) {
    return static_cast<uint32_t>((input ? 0 : 4) + 2 * k + half) * half_bytes;
}

int32_t CheckBufferRequest(const BufferInfo* infos, int32_t count, const Callbacks* callbacks, int units,
                           const BufferSizes& sizes, int32_t size) {
    if (infos == nullptr || callbacks == nullptr || count < 1) {
        return kInvalidParameter;
    }
    const int32_t channels = kChannelsPerUnit * units;
    int32_t inputs = 0;
    int32_t outputs = 0;
    for (int32_t i = 0; i < count; ++i) {
        ++(infos[i].is_input ? inputs : outputs);
        if (infos[i].channel_number < 0 || infos[i].channel_number >= channels) {
            return kInvalidParameter;
        }
    }
    if (inputs > channels || outputs > channels) {
        return kInvalidParameter;
    }
    // A granularity of 0, as sizes scaled from nothing have, must be refused before the remainder
    // divides by it.
    if (sizes.granularity <= 0 || size < 0 || size < sizes.minimum || size > sizes.maximum ||
        size % sizes.granularity != 0) {
        return kNoMemory;
    }
    return kOk;
}

}  // namespace asio
