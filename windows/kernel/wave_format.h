// The checks a client's wave format passes before a stream takes it.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/tvkd_ioctl.h"

// 1 when the kernel can run a stream of the format: 1 or 2 channels, a block
// align that is a whole number of samples of 1 to 4 bytes per channel, and a
// rate above 0. The tag, the bits and the sample kind are not used and stay
// unchecked.
BOOLEAN IsUsableWaveFormat(const WaveFormatBlock* format);
