/*
 * Stateless integer arithmetic on wave formats and stream positions. The client's format is first
 * copied into a block and classified; the acceptance test relies on that sample kind, and position
 * conversion on the block's align and rate.
 */
#include "windows/mme/wave_rules.h"

#include <string.h>

namespace mme {

int32_t WaveSampleKind(uint16_t format_tag, uint16_t bits_per_sample, uint16_t channels) {
    if (format_tag != kWaveFormatPcm || (channels != 1 && channels != 2)) {
        return kSampleKindNone;
    }
    int32_t width = 0;
    switch (bits_per_sample) {
    case 8: width = 1; break;
    case 16: width = 2; break;
    case 24: width = 3; break;
    case 32: width = 4; break;
    default: return kSampleKindNone;
    }
    return channels == 1 ? width : width + 4;
}

WaveFormatBlock BuildWaveFormatBlock(const void* waveformatex) {
    const auto* bytes = static_cast<const uint8_t*>(waveformatex);
    WaveFormatBlock block;
    memset(&block, 0, sizeof block);
    // Tag to bits per sample: the first 16 bytes, in the same order.
    memcpy(&block, bytes, 16);
    block.Size = 18;
    block.Reserved = 0;
    block.SampleKind = WaveSampleKind(block.FormatTag, block.BitsPerSample, block.Channels);
    return block;
}

uint32_t SnapSampleRate(uint32_t rate) {
    // The fixed ranges go first, since the rounding below would turn 192,000 into 187,425.
    if (rate >= 186516 && rate <= 197484) {
        return 192000;
    }
    if (rate >= 93259 && rate <= 98741) {
        return 96000;
    }
    if (rate >= 46630 && rate <= 49370) {
        return 48000;
    }
    // The highest multiple of 11,025 up to rate + d is taken unless it lies below rate - d, which
    // a remainder above 2d shows. For 43,000, d is 1,228, s 44,228 and the remainder 128, giving
    // 44,100; 45,400 leaves 2,597 against 2,594 and stays.
    const uint32_t d = rate / 35;
    const uint32_t s = rate + d;
    if (s % 11025 > 2 * d) {
        return rate;
    }
    return s / 11025 * 11025;
}

uint32_t AcceptWaveFormat(const WaveFormatBlock& format, uint32_t open_flags) {
    if (format.SampleKind == kSampleKindNone) {
        return kWaveBadFormat;
    }
    if (format.BlockAlign != format.Channels * format.BitsPerSample / 8) {
        return kWaveBadFormat;
    }
    const uint32_t rate = format.SamplesPerSecond;
    const bool ok = (open_flags & kWaveFormatQuery) ? rate == 44100 : SnapSampleRate(rate) == 44100;
    return ok ? kMmNoError : kWaveBadFormat;
}

namespace {

// A negative value saturates at the top too, not at 0.
uint32_t Clamp32(int64_t value) {
    return value < 0 || value > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

MmTimeValue PositionToMmtime(const WaveFormatBlock& format, uint32_t type, int64_t position) {
    const int64_t align = format.BlockAlign;
    if (type & kTimeBytes) {
        return {type, Clamp32(position)};
    }
    if (type & kTimeSamples) {
        return {type, align == 0 ? 0 : Clamp32(position / align)};
    }
    if (type & kTimeMs) {
        const int64_t rate = format.SamplesPerSecond;
        // (no accepted format has the rate 0)
        if (align == 0 || rate == 0) {
            return {type, 0};
        }
        // Multiplying before dividing by the rate keeps the milliseconds: 17,640 bytes of align 4
        // at 44,100 Hz are 4,410 samples, so 100.
        return {type, Clamp32(position / align * 1000 / rate)};
    }
    return {type, 0};
}

}  // namespace mme
