// The private device-control protocol of a unit's ControlDevice, as every part
// of the package sends and answers it: the request codes and the records of
// the requests. Codes are CTL_CODE values: device type 0x22
// (FILE_DEVICE_UNKNOWN) in bits 16-31, any access (0) in bits 14-15, the
// function number 0x80D..0x890 in bits 2-13 and the transfer method in bits
// 0-1. Records are little-endian 32-bit words, [0] a result word where the
// request reports one, [1] a stream or port index whose only valid value is 0.
//
// Plain C++ with fixed-width types and nothing of a kernel header, so that the
// user-mode parts (the multimedia driver, the ASIO driver, the settings
// program) include this file as the kernel does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TVKD_IOCTL_CODE(function, method) ((0x22u << 16) | ((function) << 2) | (method))
#define TVKD_METHOD_OUT_DIRECT 2u
#define TVKD_METHOD_NEITHER 3u
#define TVKD_IOCTL_NEITHER(function) TVKD_IOCTL_CODE(function, TVKD_METHOD_NEITHER)
#define TVKD_IOCTL_OUT_DIRECT(function) TVKD_IOCTL_CODE(function, TVKD_METHOD_OUT_DIRECT)

// The unit as a whole.
#define TVKD_IOCTL_GET_INF_PATH TVKD_IOCTL_NEITHER(0x80Du)
#define TVKD_IOCTL_QUERY_BUSY TVKD_IOCTL_NEITHER(0x80Eu)
#define TVKD_IOCTL_GET_HOST_CONTROLLER TVKD_IOCTL_NEITHER(0x80Fu)
#define TVKD_IOCTL_GET_SAMPLE_RATE TVKD_IOCTL_NEITHER(0x814u)
// The MME wave-out stream.
#define TVKD_IOCTL_WAVE_OUT_OPEN TVKD_IOCTL_NEITHER(0x815u)
#define TVKD_IOCTL_WAVE_OUT_CLOSE TVKD_IOCTL_NEITHER(0x816u)
#define TVKD_IOCTL_WAVE_OUT_RESTART TVKD_IOCTL_NEITHER(0x819u)
#define TVKD_IOCTL_WAVE_OUT_PAUSE TVKD_IOCTL_NEITHER(0x81Au)
#define TVKD_IOCTL_WAVE_OUT_RESET TVKD_IOCTL_NEITHER(0x81Bu)
#define TVKD_IOCTL_WAVE_OUT_RESERVED1 TVKD_IOCTL_NEITHER(0x81Cu)
#define TVKD_IOCTL_WAVE_OUT_GET_POSITION TVKD_IOCTL_NEITHER(0x81Du)
#define TVKD_IOCTL_WAVE_OUT_RESERVED2 TVKD_IOCTL_NEITHER(0x81Eu)
#define TVKD_IOCTL_WAVE_OUT_RESERVED3 TVKD_IOCTL_NEITHER(0x81Fu)
#define TVKD_IOCTL_WAVE_OUT_RESERVED4 TVKD_IOCTL_NEITHER(0x820u)
#define TVKD_IOCTL_WAVE_OUT_WRITE TVKD_IOCTL_OUT_DIRECT(0x822u)
// The MME wave-in stream.
#define TVKD_IOCTL_WAVE_IN_OPEN TVKD_IOCTL_NEITHER(0x829u)
#define TVKD_IOCTL_WAVE_IN_CLOSE TVKD_IOCTL_NEITHER(0x82Au)
#define TVKD_IOCTL_WAVE_IN_START TVKD_IOCTL_NEITHER(0x82Du)
#define TVKD_IOCTL_WAVE_IN_STOP TVKD_IOCTL_NEITHER(0x82Eu)
#define TVKD_IOCTL_WAVE_IN_RESET TVKD_IOCTL_NEITHER(0x82Fu)
#define TVKD_IOCTL_WAVE_IN_GET_POSITION TVKD_IOCTL_NEITHER(0x830u)
#define TVKD_IOCTL_WAVE_IN_RESERVED1 TVKD_IOCTL_NEITHER(0x831u)
#define TVKD_IOCTL_WAVE_IN_RESERVED2 TVKD_IOCTL_NEITHER(0x832u)
#define TVKD_IOCTL_WAVE_IN_RESERVED3 TVKD_IOCTL_NEITHER(0x833u)
#define TVKD_IOCTL_WAVE_IN_RESERVED4 TVKD_IOCTL_NEITHER(0x834u)
#define TVKD_IOCTL_WAVE_IN_ADD_BUFFER TVKD_IOCTL_OUT_DIRECT(0x836u)
// DirectSound.
#define TVKD_IOCTL_DS_OPEN TVKD_IOCTL_NEITHER(0x83Du)
#define TVKD_IOCTL_DS_CLOSE TVKD_IOCTL_NEITHER(0x83Eu)
#define TVKD_IOCTL_DS_SET_FORMAT TVKD_IOCTL_NEITHER(0x83Fu)
#define TVKD_IOCTL_DS_RESERVED TVKD_IOCTL_NEITHER(0x840u)
#define TVKD_IOCTL_DS_PLAY TVKD_IOCTL_NEITHER(0x841u)
#define TVKD_IOCTL_DS_STOP TVKD_IOCTL_NEITHER(0x842u)
#define TVKD_IOCTL_DS_CLEAR_FLAG TVKD_IOCTL_NEITHER(0x843u)
#define TVKD_IOCTL_DS_CREATE_BUFFER TVKD_IOCTL_NEITHER(0x844u)
#define TVKD_IOCTL_DS_RELEASE_BUFFER TVKD_IOCTL_NEITHER(0x845u)
// ASIO.
#define TVKD_IOCTL_ASIO_START TVKD_IOCTL_NEITHER(0x847u)
#define TVKD_IOCTL_ASIO_STOP TVKD_IOCTL_NEITHER(0x848u)
#define TVKD_IOCTL_ASIO_RELEASE_BUFFER TVKD_IOCTL_NEITHER(0x849u)
#define TVKD_IOCTL_ASIO_GET_LATENCIES TVKD_IOCTL_NEITHER(0x84Au)
#define TVKD_IOCTL_ASIO_GET_BUFFER_SIZES TVKD_IOCTL_NEITHER(0x84Cu)
#define TVKD_IOCTL_GET_SAMPLE_BYTES TVKD_IOCTL_NEITHER(0x84Eu)
#define TVKD_IOCTL_ASIO_GET_POSITION TVKD_IOCTL_NEITHER(0x84Fu)
#define TVKD_IOCTL_ASIO_MAP_BUFFER TVKD_IOCTL_OUT_DIRECT(0x850u)
#define TVKD_IOCTL_VENDOR_REQUEST TVKD_IOCTL_NEITHER(0x851u)
#define TVKD_IOCTL_ASIO_RESERVED TVKD_IOCTL_NEITHER(0x852u)
#define TVKD_IOCTL_ASIO_GET_PENDING_BUFFER_SIZES TVKD_IOCTL_NEITHER(0x853u)
#define TVKD_IOCTL_ASIO_ATTACH TVKD_IOCTL_NEITHER(0x854u)
#define TVKD_IOCTL_ASIO_DETACH TVKD_IOCTL_NEITHER(0x855u)
#define TVKD_IOCTL_SYNC_FRAME_CLOCK TVKD_IOCTL_NEITHER(0x856u)
// MIDI out.
#define TVKD_IOCTL_MIDI_OUT_NOP TVKD_IOCTL_NEITHER(0x85Au)
#define TVKD_IOCTL_MIDI_OUT_OPEN TVKD_IOCTL_NEITHER(0x85Bu)
#define TVKD_IOCTL_MIDI_OUT_SHORT TVKD_IOCTL_NEITHER(0x85Cu)
#define TVKD_IOCTL_MIDI_OUT_LONG TVKD_IOCTL_NEITHER(0x85Du)
#define TVKD_IOCTL_MIDI_OUT_RESET TVKD_IOCTL_NEITHER(0x85Eu)
#define TVKD_IOCTL_MIDI_OUT_CLOSE TVKD_IOCTL_NEITHER(0x85Fu)
// MIDI in.
#define TVKD_IOCTL_MIDI_IN_OPEN TVKD_IOCTL_NEITHER(0x865u)
#define TVKD_IOCTL_MIDI_IN_START TVKD_IOCTL_NEITHER(0x866u)
#define TVKD_IOCTL_MIDI_IN_READ TVKD_IOCTL_NEITHER(0x867u)
#define TVKD_IOCTL_MIDI_IN_SCAN TVKD_IOCTL_NEITHER(0x868u)
#define TVKD_IOCTL_MIDI_IN_STOP TVKD_IOCTL_NEITHER(0x869u)
#define TVKD_IOCTL_MIDI_IN_CLOSE TVKD_IOCTL_NEITHER(0x86Au)
// The driver configuration.
#define TVKD_IOCTL_GET_CONFIG TVKD_IOCTL_NEITHER(0x87Au)
#define TVKD_IOCTL_SET_CONFIG TVKD_IOCTL_NEITHER(0x87Bu)
// The five no-op codes: success, the buffer neither read nor written.
#define TVKD_IOCTL_NOP1 TVKD_IOCTL_NEITHER(0x88Cu)
#define TVKD_IOCTL_NOP2 TVKD_IOCTL_NEITHER(0x88Du)
#define TVKD_IOCTL_SET_PARAMETER TVKD_IOCTL_NEITHER(0x88Eu)
#define TVKD_IOCTL_GET_PARAMETERS TVKD_IOCTL_NEITHER(0x88Fu)
#define TVKD_IOCTL_NOP3 TVKD_IOCTL_NEITHER(0x890u)

#define TVKD_IOCTL_FIRST_FUNCTION 0x80Du
#define TVKD_IOCTL_LAST_FUNCTION 0x890u

// ---- Records ----------------------------------------------------------------

// A client's sample format, 24 bytes.
struct WaveFormatBlock {
    uint16_t FormatTag;  // 1: PCM
    uint16_t Channels;
    uint32_t SamplesPerSecond;
    uint32_t AverageBytesPerSecond;
    uint16_t BlockAlign;  // bytes per frame
    uint16_t BitsPerSample;
    uint16_t Size;  // 18 from every sender; not used
    uint16_t Reserved;
    int32_t SampleKind;  // see below
};
static_assert(sizeof(WaveFormatBlock) == 24, "a wave format block has 24 bytes");
static_assert(offsetof(WaveFormatBlock, SamplesPerSecond) == 4 && offsetof(WaveFormatBlock, BlockAlign) == 12 &&
                  offsetof(WaveFormatBlock, SampleKind) == 20,
              "the rate at byte 4, block align at byte 12, the sample kind at byte 20");

// Sample kinds: 0 not PCM or not listed; 1..4 8-, 16-, 24-, 32-bit mono;
// 5..8 the same widths in stereo.
constexpr int32_t kSampleKindNone = 0;
constexpr int32_t kSampleKind16BitStereo = 6;

constexpr uint16_t kWaveFormatPcm = 1;

// The kernel's default format: PCM, stereo, 44,100 Hz, 16 bits.
constexpr WaveFormatBlock kDefaultWaveFormat = {kWaveFormatPcm,        2, 44100, 176400, 4, 16, 18, 0,
                                                kSampleKind16BitStereo};

// TVKD_IOCTL_WAVE_OUT_OPEN and TVKD_IOCTL_WAVE_IN_OPEN.
struct WaveOpenRequest {
    int32_t Result;  // out: non-zero when the stream was attached, 0 when refused
    int32_t Stream;  // 0
    WaveFormatBlock Format;
    uint32_t RingAddress;  // the sender's buffer ring on Windows 98/ME; unused otherwise
};
static_assert(sizeof(WaveOpenRequest) == 36, "a wave open request has 36 bytes");

// The run-control requests of both streams (close, restart, pause, reset,
// start).
struct WaveStreamRequest {
    int32_t Reserved;  // 0
    int32_t Stream;    // 0
};
static_assert(sizeof(WaveStreamRequest) == 8, "a wave stream request has 8 bytes");

// TVKD_IOCTL_WAVE_OUT_GET_POSITION and TVKD_IOCTL_WAVE_IN_GET_POSITION.
struct WavePositionRequest {
    int32_t Reserved;
    int32_t Stream;
    uint32_t PositionLow;  // out: the position in bytes
    uint32_t PositionHigh;
};
static_assert(sizeof(WavePositionRequest) == 16, "a wave position request has 16 bytes");

// TVKD_IOCTL_WAVE_IN_STOP.
struct WaveInStopRequest {
    int32_t Reserved;
    int32_t Stream;
    uint32_t Token;     // out: the client-header token of the buffer recording stopped in
    int32_t BytesDone;  // out: the bytes recorded into it
};
static_assert(sizeof(WaveInStopRequest) == 16, "a wave-in stop request has 16 bytes");

// The input record of TVKD_IOCTL_WAVE_OUT_WRITE and TVKD_IOCTL_WAVE_IN_ADD_BUFFER;
// the output buffer is the client's sample memory.
struct WaveBufferRequest {
    int32_t Reserved;
    int32_t Stream;
    uint8_t ClientHeader[32];  // the client's WAVEHDR; its buffer length at byte 4 (byte 12 here)
    uint32_t Token;            // the client header's address in the sender; never dereferenced
    uint32_t KernelScratch[3]; // sent as 0; the kernel's own copy keeps its values here
};
static_assert(sizeof(WaveBufferRequest) == 56, "a wave buffer request has 56 bytes");
static_assert(offsetof(WaveBufferRequest, ClientHeader) + 4 == 12 && offsetof(WaveBufferRequest, Token) == 40,
              "the buffer length at byte 12, the token at byte 40");

// The driver configuration, eight words in this order.
struct DriverConfig {
    int32_t Option0;       // carried and compared as a boolean
    int32_t BufSize;       // 0..7; persisted as "BufSize2"
    int32_t Option2;       // ASIO sample width: non-zero 4 bytes, 0 2 bytes
    int32_t PlayAdjustOn;  // the playback adjustment's (enabled, value) pair
    int32_t PlayAdjust;
    int32_t RecAdjustOn;  // the recording adjustment's pair
    int32_t RecAdjust;
    int32_t MidiInLite;  // alternate setting of the MIDI interface at start; persisted
};

// TVKD_IOCTL_GET_CONFIG and TVKD_IOCTL_SET_CONFIG.
struct DriverConfigRequest {
    DriverConfig Config;
    int32_t Result;  // written by the driver
};
static_assert(sizeof(DriverConfigRequest) == 36, "a configuration request has 36 bytes");

// TVKD_IOCTL_GET_HOST_CONTROLLER.
constexpr uint32_t kHostControllerNameBytes = 2048;
struct HostControllerReply {
    int32_t Reserved;   // sent as 0, not written
    int32_t NameBytes;  // out: length of the name in bytes
    uint16_t Name[kHostControllerNameBytes / 2];  // out: UTF-16, not terminated
};
static_assert(sizeof(HostControllerReply) == 2056, "the host controller's reply has 2,056 bytes");

// TVKD_IOCTL_QUERY_BUSY.
struct BusyReply {
    int32_t Busy;  // out: 1 busy, 0 idle
};
static_assert(sizeof(BusyReply) == 4, "the busy reply has 4 bytes");

// TVKD_IOCTL_GET_INF_PATH: bytes 0..3 are not written; the value's data follows.
constexpr uint32_t kInfPathTextOffset = 4;

// TVKD_IOCTL_GET_SAMPLE_RATE and TVKD_IOCTL_GET_SAMPLE_BYTES.
struct UnitValueReply {
    int32_t Reserved;
    int32_t Value;  // out
};
static_assert(sizeof(UnitValueReply) == 8, "a unit value reply has 8 bytes");

// The largest record of the protocol.
constexpr uint32_t kLargestRequestRecord = sizeof(HostControllerReply);
