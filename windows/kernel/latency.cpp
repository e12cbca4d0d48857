/*
 * Computes a client stream's delays from the settings, the rates and a constant table.
 * ComputeStreamValues drives the rest: it gets each delay in milliseconds from CaptureDelayMs or
 * PlaybackDelayMs, which add table columns to the time the BufSize keeps in flight, and then
 * scales it to frames or bytes. Sums and products run in 64 bits and are cut to the LONG range at
 * the end.
 */
#include "windows/kernel/latency.h"

// One row: 44,100 Hz; 4,715 us in, -1,000 us out; 3 ms more capture delay.
const LatencyTable kLatencyTable = {{{44100, 4715, -1000, 3, 0, 0, 0}}};

namespace {
constexpr LONGLONG kInt32Max = 0x7FFFFFFF;
constexpr LONGLONG kInt32Min = -kInt32Max - 1;

LONG Saturate(LONGLONG value) {
    return static_cast<LONG>(value > kInt32Max ? kInt32Max : value < kInt32Min ? kInt32Min : value);
}

// (rate x ms + 500) / 1000, which the stream values round with.
LONGLONG PerMs(ULONG rate, LONG ms) { return (static_cast<LONGLONG>(rate) * ms + 500) / 1000; }

// The cap on the factor also keeps the product inside 64 bits: below 2^32 times below 2^31 stays
// under 2^63.
LONG TimesBlockAlign(ULONG blockAlign, LONGLONG perMs) {
    // perMs >= 0: a saturated factor keeps the product saturated.
    LONGLONG factor = perMs > kInt32Max ? kInt32Max : perMs;
    return Saturate(static_cast<LONGLONG>(blockAlign) * factor);
}
}  // namespace

const LONG* LatencyRow(ULONG rate) {
    for (const auto& row : kLatencyTable.Rows) {
        // The rows the initializer leaves out are zero, so a search for 48000 stops with null at
        // the second row.
        if (row[kLatencyRate] == 0) {
            return nullptr;
        }
        if (static_cast<ULONG>(row[kLatencyRate]) == rate) {
            return row;
        }
    }
    return nullptr;
}

LONG LatencyColumn(ULONG rate, LONG column) {
    const LONG* row = LatencyRow(rate);
    return row && column >= 0 && column < kLatencyColumns ? row[column] : 0;
}

LONG AdjustedDelay(LONG on, LONG adjustment, LONGLONG base) {
    // A clear flag gives 0, not the unadjusted base. With it set, a negative adjustment lengthens
    // the delay.
    if (!on) {
        return 0;
    }
    LONGLONG delay = base - adjustment;
    return delay < 0 ? 0 : Saturate(delay);
}

LONG CaptureDelayMs(const DriverConfig& settings, ULONG rate, LONG eightPackets) {
    LONG index = BufSizeIndex(settings.BufSize);
    // Capture counts the extra delays of both directions, not just its own.
    LONGLONG base = static_cast<LONGLONG>(kBufSizeTable.InFlight[index]) * kBufSizeTable.Milliseconds[index] +
                    LatencyColumn(rate, eightPackets ? kLatencyCaptureEightMs : kLatencyCaptureMs) +
                    LatencyColumn(rate, eightPackets ? kLatencyPlaybackEightMs : kLatencyPlaybackMs);
    return AdjustedDelay(settings.RecAdjustOn, settings.RecAdjust, base);
}

LONG PlaybackDelayMs(const DriverConfig& settings, ULONG rate, LONG eightPackets) {
    LONG index = BufSizeIndex(settings.BufSize);
    LONG ms = kBufSizeTable.Milliseconds[index];
    // One transfer's time comes off again, which leaves (InFlight - 1) x ms plus the extra delay.
    LONGLONG base = static_cast<LONGLONG>(kBufSizeTable.InFlight[index]) * ms +
                    LatencyColumn(rate, eightPackets ? kLatencyPlaybackEightMs : kLatencyPlaybackMs) - ms;
    return AdjustedDelay(settings.PlayAdjustOn, settings.PlayAdjust, base);
}

StreamValues ComputeStreamValues(const DriverConfig& settings, ULONG deviceRate, LONG eightPackets,
                                 ULONG formatRate, ULONG blockAlign) {
    StreamValues values;
    values.CaptureDelayMs = CaptureDelayMs(settings, deviceRate, eightPackets);
    // A delay of 3 ms at 44,100 Hz gives (132,300 + 500) / 1000 = 132 frames.
    values.CaptureDelayFrames = Saturate(PerMs(deviceRate, values.CaptureDelayMs));
    values.PlaybackDelayMs = PlaybackDelayMs(settings, formatRate, eightPackets);
    values.PlaybackDelayBytes = TimesBlockAlign(blockAlign, PerMs(formatRate, values.PlaybackDelayMs));
    // At 44,100 Hz a millisecond rounds to 44 frames, so a block align of 4 gives 176 bytes.
    values.BytesPerMs = TimesBlockAlign(blockAlign, PerMs(formatRate, 1));
    values.TransferMs = kBufSizeTable.Milliseconds[BufSizeIndex(settings.BufSize)];
    return values;
}
