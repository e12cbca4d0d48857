// The ASIO buffer sizes and latencies a host is offered for a rate and a
// BufSize, and the records the requests answer them in.
#pragma once

#include "windows/kernel/platform.h"

// In frames.
struct AsioBufferSizes {
    LONG Minimum;
    LONG Maximum;
    LONG Preferred;
    LONG Granularity;
};
static_assert(sizeof(AsioBufferSizes) == 16, "the buffer sizes record has 16 bytes");

// [0] is not written; the latencies in frames.
struct AsioLatencies {
    LONG Reserved;
    LONG Input;
    LONG Output;
};
static_assert(sizeof(AsioLatencies) == 12, "the latencies record has 12 bytes");

// One transfer's frames rounded down to 16 (plus 16 when the transfer holds
// that many frames at 31/33 of the rate): minimum, preferred and granularity;
// the maximum as many of them as 64 ms hold. A BufSize outside 0..7 counts as
// the nearest end.
AsioBufferSizes BufferSizesFor(LONG rate, LONG bufSize);
// The device's input and output latencies of the rate's latency row (0
// without one), the output plus the transfers in flight.
AsioLatencies LatenciesFor(LONG rate, LONG bufSize);
