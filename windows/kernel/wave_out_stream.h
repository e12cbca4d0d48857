// The engine's wave-out client record as far as the streaming timer uses it:
// the running flag, the play clock and the queue of played requests. The wave
// group's requests fill it.
#pragma once

#include "windows/kernel/client_stream.h"
#include "windows/kernel/play_clock.h"

class WaveOutStream : public ClientStream {
  public:
    // Detached, not running, the play clock and the queue empty.
    void Initialize();

    LONG Running;  // read by the tick with TvkdReadUnlocked
    PlayClock Clock;
    CompletionQueue Completions;
};

// The tick's part: while the stream runs, the interpolated play position
// returns every request played up to it (DISPATCH_LEVEL).
void TickWaveOut(WaveOutStream* stream);
