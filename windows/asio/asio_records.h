// The records and values of the ASIO driver interface as hosts pass them, and
// the ASIO request records of a unit's ControlDevice as the driver sends
// them. Plain C++ with fixed-width types and no Win32 header, so that the
// rules and their Linux tests read the same declarations as the DLL.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace asio {

// ---- Values of the interface -------------------------------------------------

constexpr int32_t kTrue = 1;
constexpr int32_t kFalse = 0;

// Results.
constexpr int32_t kOk = 0;
constexpr int32_t kNotPresent = -1000;
constexpr int32_t kHwMalfunction = -999;
constexpr int32_t kInvalidParameter = -998;
constexpr int32_t kInvalidMode = -997;
constexpr int32_t kSpNotAdvancing = -996;
constexpr int32_t kNoClock = -995;
constexpr int32_t kNoMemory = -994;

// Sample types: 16- and 32-bit little-endian integers.
constexpr int32_t kSampleInt16Lsb = 16;
constexpr int32_t kSampleInt32Lsb = 18;

// Message selectors: "is this selector supported" (asked with the selector as
// value) and the request to reset the driver.
constexpr int32_t kSelectorSupported = 1;
constexpr int32_t kResetRequest = 3;

// ---- Records of the interface -------------------------------------------------

struct ClockSource {
    int32_t index;
    int32_t associated_channel;
    int32_t associated_group;
    int32_t is_current;  // boolean
    char name[32];
};
static_assert(sizeof(ClockSource) == 48, "a clock source record has 48 bytes");

struct ChannelInfo {
    int32_t channel;   // in
    int32_t is_input;  // in
    int32_t is_active;
    int32_t channel_group;
    int32_t type;
    char name[32];
};
static_assert(sizeof(ChannelInfo) == 52, "a channel info record has 52 bytes");

struct BufferInfo {
    int32_t is_input;        // in
    int32_t channel_number;  // in
    void* buffers[2];        // out
};
static_assert(sizeof(void*) != 4 || sizeof(BufferInfo) == 16, "a buffer info record has 16 bytes");

// The host's callbacks, plain C functions.
struct Callbacks {
    void (*buffer_switch)(int32_t index, int32_t direct);
    void (*sample_rate_did_change)(double rate);
    int32_t (*asio_message)(int32_t selector, int32_t value, void* message, double* optional);
    void* (*buffer_switch_time_info)(void* parameters, int32_t index, int32_t direct);
};
static_assert(sizeof(void*) != 4 || sizeof(Callbacks) == 16, "the callbacks record has 16 bytes");

// A 64-bit count as two words, the high one first.
struct Samples {
    uint32_t high;
    uint32_t low;
};
struct TimeStamp {
    uint32_t high;
    uint32_t low;
};
static_assert(sizeof(Samples) == 8 && sizeof(TimeStamp) == 8, "positions and time stamps have 8 bytes");

// ---- ASIO requests of a unit ---------------------------------------------------

// TVKD_IOCTL_ASIO_ATTACH and TVKD_IOCTL_ASIO_DETACH: events cross as handles
// and come back as the kernel's tokens, which the detach hands back.
struct AttachRecord {
    int32_t reserved;             // 0
    int32_t carries_reset_event;  // 1 on the master only
    uint32_t reset_event;         // handle
    uint32_t reset_token;         // out of attach, in to detach
    uint32_t unit_event;          // handle
    uint32_t unit_token;          // out of attach, in to detach
};
static_assert(sizeof(AttachRecord) == 24, "an attach record has 24 bytes");

// TVKD_IOCTL_ASIO_START: [3] 0 attaches the unit's client, non-zero arms the
// group with [1] as its buffer-switch event.
struct StartRecord {
    int32_t reserved;
    uint32_t switch_event;
    int32_t reserved2;
    int32_t arm;
};
static_assert(sizeof(StartRecord) == 16, "a start record has 16 bytes");

// TVKD_IOCTL_ASIO_STOP: [1] 0 detaches the unit's client, non-zero disarms.
struct StopRecord {
    int32_t reserved;
    int32_t disarm;
    int32_t reserved2;
};
static_assert(sizeof(StopRecord) == 12, "a stop record has 12 bytes");

// TVKD_IOCTL_ASIO_GET_POSITION.
struct PositionRecord {
    int32_t reserved;
    uint32_t now;          // in: the caller's clock in ms
    uint32_t switch_time;  // out: the last switch on the caller's clock
    int32_t half;          // out: 0 or 1
};
static_assert(sizeof(PositionRecord) == 16, "a position record has 16 bytes");

// TVKD_IOCTL_ASIO_GET_BUFFER_SIZES, in frames.
struct SizesRecord {
    int32_t minimum;
    int32_t maximum;
    int32_t preferred;
    int32_t granularity;
};
static_assert(sizeof(SizesRecord) == 16, "a sizes record has 16 bytes");

// TVKD_IOCTL_ASIO_GET_LATENCIES, in frames.
struct LatenciesRecord {
    int32_t reserved;
    int32_t input;
    int32_t output;
};
static_assert(sizeof(LatenciesRecord) == 12, "a latencies record has 12 bytes");

// TVKD_IOCTL_GET_SAMPLE_RATE, TVKD_IOCTL_GET_SAMPLE_BYTES and
// TVKD_IOCTL_SYNC_FRAME_CLOCK: [1] the value.
struct ValueRecord {
    int32_t reserved;
    int32_t value;
};
static_assert(sizeof(ValueRecord) == 8, "a value record has 8 bytes");

// The input of TVKD_IOCTL_ASIO_MAP_BUFFER; the output is the shared block.
struct MapRecord {
    int32_t reserved;
    int32_t frames;  // per buffer half
};
static_assert(sizeof(MapRecord) == 8, "a map record has 8 bytes");

}  // namespace asio
