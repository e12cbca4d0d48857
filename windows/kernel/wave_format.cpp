/*
 * Derives the sample width from the block align and the channel count, so 6 bytes over 2 channels
 * gives 3 and passes.
 */
#include "windows/kernel/wave_format.h"

BOOLEAN IsUsableWaveFormat(const WaveFormatBlock* format) {
    ULONG channels = format->Channels;
    ULONG blockAlign = format->BlockAlign;
    if (channels != 1 && channels != 2) {
        return FALSE;
    }
    if (blockAlign == 0 || blockAlign % channels != 0) {
        return FALSE;
    }
    ULONG width = blockAlign / channels;
    return width >= 1 && width <= 4 && format->SamplesPerSecond != 0;
}
