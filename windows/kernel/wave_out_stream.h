// The engine's MME wave-out client: the buffers of the multimedia driver's
// write requests played in arrival order through its two output taps, the
// play clock that times them, and the queue of played requests that the
// timer's tick returns once the play position has passed their end.
#pragma once

#include "windows/kernel/client_stream.h"
#include "windows/kernel/play_clock.h"
#include "windows/kernel/wave_stream.h"

class WaveOutStream final : public WaveStream {
  public:
    // Stamped with the queued total, then queued for the tick.
    void CompleteRequest(PIRP irp) override;
    void Consume(LONG frames) override;
    // Without a request the tap gives nothing; the chain's end is silence
    // (ReadPlay) or leaves the mix as it is (AddPlay).
    LONG ReadPlay(WaveTap* tap, LONG* accumulator, LONG frames) override;
    void AddPlay(WaveTap* tap, LONG* accumulator, LONG frames) override;
    void BytesTaken(LONG bytes) override;

    // Detached, not running, the play clock and the queue empty.
    void Initialize();

    PlayClock Clock;
    CompletionQueue Completions;

  private:
    // The play clock's position after bytes more were played.
    void PositionUpdate(LONG bytes);
    // Mode 1: the position grows by bytes, not beyond queued.
    void Starve(LONG bytes);
};

// The tick's part: while the stream runs, the interpolated play position
// returns every request played up to it (DISPATCH_LEVEL).
void TickWaveOut(WaveOutStream* stream);
