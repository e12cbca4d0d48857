// Records the kernel shares with the package's other parts, byte for byte as
// they cross, beyond the request records of tvkd_ioctl.h: the DirectSound
// block that the 98/ME DirectSound driver hands over, and the 32-bit flat
// addresses inside them.
#pragma once

#include <stddef.h>

#include "windows/kernel/platform.h"
#include "windows/kernel/tvkd_ioctl.h"

// A 32-bit flat address as the kernel dereferences it. The 98/ME multimedia
// path hands over its shared memory (the DirectSound buffer, the wave rings)
// by such addresses, which in both images are plain linear addresses; the
// Linux build's tests give the kernel memory below 4 GiB for them.
inline PUCHAR FlatPointer(ULONG address) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(address)); }

// The page of locked system memory through which the 98/ME DirectSound driver
// and the kernel share one sound buffer, 4,096 bytes. Each side writes only its
// own fields; the play position and the playing flag are read by the other
// side without a lock, as single aligned 32-bit words (TvkdReadUnlocked and
// TvkdWriteUnlocked here).
struct DsSharedBlock {
    WaveFormatBlock Format;        // 0: the sound buffer's format (kernel)
    LONG WriteLead;                // 24: bytes (kernel)
    ULONG BufferAddress;           // 28: flat address of the sound buffer, 0 for none (DirectSound driver)
    ULONG BufferSize;              // 32: bytes (DirectSound driver)
    LONG BufferFrames;             // 36: size / block align (kernel)
    LONG PlayPosition;             // 40: bytes within the buffer (both)
    LONG Playing;                  // 44: 1 between play and stop (kernel)
    LONG Looping;                  // 48: the last play request's flag (kernel)
    LONG DriverLockState;          // 52: (DirectSound driver)
    UCHAR DriverLockRegions[16];   // 56: (DirectSound driver)
    WaveFormatBlock ClientFormat;  // 72: the kernel's copy of the client's format
    LONG ClientRate;               // 96
    LONG DeviceRate;               // 100
    LONG RatePhase;                // 104: the rate conversion's phase, cleared by stop
    UCHAR KernelPart[68];          // 108: the rest of the kernel's part (delays, the audio record)
    UCHAR Unused[3920];            // 176
};
static_assert(sizeof(DsSharedBlock) == 4096, "the DirectSound block is one page");
static_assert(offsetof(DsSharedBlock, BufferAddress) == 28 && offsetof(DsSharedBlock, BufferSize) == 32 &&
                  offsetof(DsSharedBlock, PlayPosition) == 40 && offsetof(DsSharedBlock, Playing) == 44 &&
                  offsetof(DsSharedBlock, Looping) == 48 && offsetof(DsSharedBlock, ClientFormat) == 72 &&
                  offsetof(DsSharedBlock, RatePhase) == 104,
              "the DirectSound block's stream state at bytes 28, 32, 40, 44, 48 and 104");
