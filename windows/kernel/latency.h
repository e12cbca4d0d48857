// The latency model: the per-rate table of device latencies and extra delays,
// and the delays of a client stream that follow from the settings.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/settings.h"

// Columns of a latency row.
constexpr LONG kLatencyRate = 0;              // Hz
constexpr LONG kLatencyInputUs = 1;           // the device's input latency
constexpr LONG kLatencyOutputUs = 2;          // its output latency
constexpr LONG kLatencyCaptureMs = 3;         // extra capture delay
constexpr LONG kLatencyPlaybackMs = 4;        // extra playback delay
constexpr LONG kLatencyCaptureEightMs = 5;    // in place of column 3 with eight packets a millisecond
constexpr LONG kLatencyPlaybackEightMs = 6;   // in place of column 4 likewise
constexpr LONG kLatencyColumns = 7;
constexpr LONG kLatencyRows = 10;

// Searched in order; the first row whose rate is 0 ends it.
struct LatencyTable {
    LONG Rows[kLatencyRows][kLatencyColumns];
};
extern const LatencyTable kLatencyTable;

// The row of a rate, or null (rate 0 has none).
const LONG* LatencyRow(ULONG rate);
// One column of the rate's row; 0 when the rate has no row.
LONG LatencyColumn(ULONG rate, LONG column);
inline LONG LatencyInputUs(ULONG rate) { return LatencyColumn(rate, kLatencyInputUs); }
inline LONG LatencyOutputUs(ULONG rate) { return LatencyColumn(rate, kLatencyOutputUs); }
inline LONG LatencyCaptureMs(ULONG rate) { return LatencyColumn(rate, kLatencyCaptureMs); }
inline LONG LatencyPlaybackMs(ULONG rate) { return LatencyColumn(rate, kLatencyPlaybackMs); }
inline LONG LatencyCaptureEightMs(ULONG rate) { return LatencyColumn(rate, kLatencyCaptureEightMs); }
inline LONG LatencyPlaybackEightMs(ULONG rate) { return LatencyColumn(rate, kLatencyPlaybackEightMs); }

// With the flag set, max(base - adjustment, 0); with it clear, 0. Saturates at
// the int32 range.
LONG AdjustedDelay(LONG on, LONG adjustment, LONGLONG base);
// The capture and playback delays in ms for the settings' BufSize and
// adjustments, from the row of the rate (the extra delays of columns 5 and 6
// in place of 3 and 4 with eight packets a millisecond).
LONG CaptureDelayMs(const DriverConfig& settings, ULONG rate, LONG eightPackets);
LONG PlaybackDelayMs(const DriverConfig& settings, ULONG rate, LONG eightPackets);

// A client stream's delays: capture at the device's rate, playback at the
// format's. Every value lies in 0..2^31 - 1; a format rate or block align of 0
// gives 0 for what it multiplies.
struct StreamValues {
    LONG CaptureDelayMs;
    LONG CaptureDelayFrames;  // at the device rate
    LONG PlaybackDelayMs;
    LONG PlaybackDelayBytes;  // at the format's rate
    LONG BytesPerMs;          // block align x ((rate + 500) / 1000)
    LONG TransferMs;          // milliseconds per transfer at the BufSize
};
StreamValues ComputeStreamValues(const DriverConfig& settings, ULONG deviceRate, LONG eightPackets,
                                 ULONG formatRate, ULONG blockAlign);
