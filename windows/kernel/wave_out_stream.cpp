#include "windows/kernel/wave_out_stream.h"

void WaveOutStream::Initialize() {
    Attachment.Clear();
    Running = 0;
    InitializePlayClock(&Clock);
    InitializeCompletionQueue(&Completions);
}

void TickWaveOut(WaveOutStream* stream) {
    if (!TvkdReadUnlocked(&stream->Running)) {
        return;
    }
    // Interpolated: the queued total alone would return buffers as soon as
    // they are sent.
    LONGLONG position = WaveOutPosition(&stream->Clock, TRUE);
    CompletePlayedBuffers(&stream->Completions, position);
}
