/*
 * Turns a rate and a BufSize's transfer time into frame counts, using 64-bit integer arithmetic.
 */
#include "windows/kernel/asio_sizes.h"

#include "windows/kernel/latency.h"
#include "windows/kernel/settings.h"

AsioBufferSizes BufferSizesFor(LONG rate, LONG bufSize) {
    LONGLONG ms = kBufSizeTable.Milliseconds[BufSizeIndex(bufSize)];
    LONGLONG r = rate;
    // At 44100 and 3 ms, 145 * 3 = 435 rounds down to 432; 136 * 3 = 408 is below that, so nothing
    // is added.
    LONGLONG c = 16 * ((ms * ((r * 33) / 10000)) / 16);
    if (ms * ((r * 31) / 10000) >= c) {
        c += 16;
    }
    LONG frames = static_cast<LONG>(c);
    // Dividing first keeps the maximum a whole multiple of the granularity: 21 * 432 = 9072.
    return {frames, static_cast<LONG>((64 / ms) * c), frames, frames};
}

AsioLatencies LatenciesFor(LONG rate, LONG bufSize) {
    LONG index = BufSizeIndex(bufSize);
    LONGLONG ms = kBufSizeTable.Milliseconds[index];
    LONGLONG inFlight = kBufSizeTable.InFlight[index];
    LONGLONG r = rate;
    ULONG row = rate > 0 ? static_cast<ULONG>(rate) : 0;
    LONGLONG input = LONGLONG(LatencyInputUs(row)) * (r / 100) / 10000;
    // Adding 500 rounds the in-flight frames to nearest; the table's microseconds truncate.
    LONGLONG output = LONGLONG(LatencyOutputUs(row)) * (r / 100) / 10000 + (r * inFlight * ms + 500) / 1000;
    return {0, static_cast<LONG>(input), static_cast<LONG>(output)};
}
