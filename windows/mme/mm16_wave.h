// TVMM6360's wave-out and wave-in devices: the instance messages and the
// opens, the shared ring through which the kernel driver takes the
// application's buffers straight from their memory (or fills them), the
// completions from the service tick and the position from the ring's header.
#pragma once

#include <stdint.h>

#include "windows/kernel/shared_rings.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/mme/mm16_platform.h"

namespace mm16 {

struct MmUnitDevice;
struct StreamRecord;

constexpr uint16_t WODM_CLOSE = 6, WODM_PREPARE = 7, WODM_UNPREPARE = 8, WODM_WRITE = 9, WODM_PAUSE = 10,
                   WODM_RESTART = 11, WODM_RESET = 12, WODM_GETPOS = 13;
constexpr uint16_t WIDM_CLOSE = 53, WIDM_PREPARE = 54, WIDM_UNPREPARE = 55, WIDM_ADDBUFFER = 56, WIDM_START = 57,
                   WIDM_STOP = 58, WIDM_RESET = 59, WIDM_GETPOS = 60;
constexpr uint16_t WOM_OPEN = 0x3BB, WOM_CLOSE = 0x3BC, WOM_DONE = 0x3BD;
constexpr uint16_t WIM_OPEN = 0x3BE, WIM_CLOSE = 0x3BF, WIM_DATA = 0x3C0;
constexpr uint32_t WHDR_DONE = 0x01, WHDR_INQUEUE = 0x10;
constexpr uint32_t WAVERR_BADFORMAT = 32;

#pragma pack(push, 1)
// WAVEHDR as 16-bit code lays it out (far pointers as 32-bit values).
struct WAVEHDR16 {
    uint32_t lpData;
    uint32_t dwBufferLength;
    uint32_t dwBytesRecorded;
    uint32_t dwUser;
    uint32_t dwFlags;
    uint32_t dwLoops;
    uint32_t lpNext;
    uint32_t reserved;  // the driver keeps the buffer's flat address here
};
struct MMTIME16 {
    uint16_t wType;
    uint32_t u;  // the first word of the union
    uint8_t rest[4];
};
#pragma pack(pop)
static_assert(sizeof(WAVEHDR16) == 32, "a 16-bit WAVEHDR has 32 bytes");

struct RingCursor {
    WaveRingBlock* Ring;
    int16_t Ready;  // the state this cursor waits for
    int16_t Index;
};

struct WaveInstance {
    uint32_t Callback;
    uint32_t CallbackData;
    uint16_t Handle;
    uint32_t OpenFlags;  // the high word is the callback type
    uint32_t Slot;       // -1 until opened
    StreamRecord* Stream;
    WaveFormatBlock Format;
    // The header queue: every header written and not yet returned, in order.
    WAVEHDR16* Last;
    WAVEHDR16* First;
    int32_t BytesQueued;
    int32_t BytesCompleted;
    int32_t Headers;
    WaveInstance* Owner;
    int16_t Active;  // 0 while a reset, stop or close takes the queue apart
    // The first queued header not yet handed to the kernel (null: all are).
    WAVEHDR16* Unsubmitted;
    alignas(8) WaveRingBlock Ring;
    RingCursor Writer;
    RingCursor Reader;
    HGLOBAL16 Memory;
    bool Input;
};
static_assert(offsetof(WaveInstance, Ring) % 8 == 0, "the ring block is 8-byte aligned");

uint32_t WaveMessage(MmUnitDevice* device, bool input, uint16_t message, uint32_t instance, uint32_t param1,
                     uint32_t param2);
// The device's wave-out or wave-in service of a tick.
void WaveService(StreamRecord* stream);

}  // namespace mm16
