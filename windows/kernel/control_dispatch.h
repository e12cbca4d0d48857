// The private protocol's dispatcher: one descriptor per request code, the
// checks every request passes before its group's handler runs, and the
// handlers' common view of a request.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/tvkd_ioctl.h"

struct DeviceContext;

enum class RequestGroup : UCHAR { Config, Asio, Wave, DirectSound, MidiOut, MidiIn, NoOp };

enum class RecordKind : UCHAR {
    Fixed,      // Size bytes
    ValueText,  // at least 4 bytes; the answer from byte 4, as long as the record
    None,       // the buffer is ignored
    Any,        // the buffer is ignored
    Reserved,   // answers Status without further checks
};

struct RequestDescriptor {
    ULONG Code;
    RequestGroup Group;
    UCHAR Method;  // TVKD_METHOD_NEITHER or TVKD_METHOD_OUT_DIRECT
    RecordKind Kind;
    ULONG Size;       // Fixed: the record's bytes (the input record's for the direct method)
    NTSTATUS Status;  // Reserved: the answer; else the answer to a null record
    BOOLEAN Indexed;  // word [1] is a stream or port index
    BOOLEAN Starts;   // starts something: refused on a removed unit
};

namespace request_table {
constexpr NTSTATUS kNullHandle = STATUS_INVALID_HANDLE;
constexpr NTSTATUS kNullParameter = STATUS_INVALID_PARAMETER;
constexpr UCHAR N = TVKD_METHOD_NEITHER;
constexpr UCHAR OD = TVKD_METHOD_OUT_DIRECT;
using G = RequestGroup;
using K = RecordKind;

constexpr RequestDescriptor Fixed(ULONG code, G group, ULONG size, NTSTATUS null, BOOLEAN indexed,
                                  BOOLEAN starts = FALSE) {
    return {code, group, static_cast<UCHAR>(code & 3), K::Fixed, size, null, indexed, starts};
}
constexpr RequestDescriptor Reserved(ULONG code, G group, NTSTATUS status) {
    return {code, group, static_cast<UCHAR>(code & 3), K::Reserved, 0, status, FALSE, FALSE};
}
constexpr RequestDescriptor Wave(ULONG code, ULONG size, BOOLEAN starts = FALSE) {
    return Fixed(code, G::Wave, size, kNullParameter, TRUE, starts);
}
constexpr RequestDescriptor Ds(ULONG code, ULONG size, BOOLEAN starts = FALSE) {
    return Fixed(code, G::DirectSound, size, kNullParameter, TRUE, starts);
}
constexpr RequestDescriptor Asio(ULONG code, ULONG size, BOOLEAN starts = FALSE) {
    return Fixed(code, G::Asio, size, kNullParameter, FALSE, starts);
}
constexpr RequestDescriptor MidiOut(ULONG code, ULONG size, BOOLEAN starts = FALSE) {
    return Fixed(code, G::MidiOut, size, kNullParameter, TRUE, starts);
}
constexpr RequestDescriptor MidiIn(ULONG code, ULONG size, BOOLEAN starts = FALSE) {
    return Fixed(code, G::MidiIn, size, kNullHandle, TRUE, starts);
}
constexpr RequestDescriptor NoOp(ULONG code) {
    return {code, G::NoOp, static_cast<UCHAR>(code & 3), K::Any, 0, STATUS_SUCCESS, FALSE, FALSE};
}
}  // namespace request_table

// Every code of the protocol, in code order.
inline constexpr RequestDescriptor kRequestTable[] = {
    {TVKD_IOCTL_GET_INF_PATH, RequestGroup::Config, TVKD_METHOD_NEITHER, RecordKind::ValueText,
     kInfPathTextOffset, STATUS_INVALID_HANDLE, FALSE, TRUE},
    request_table::Fixed(TVKD_IOCTL_QUERY_BUSY, RequestGroup::Config, sizeof(BusyReply), STATUS_INVALID_PARAMETER,
                         FALSE),
    request_table::Fixed(TVKD_IOCTL_GET_HOST_CONTROLLER, RequestGroup::Config, sizeof(HostControllerReply),
                         STATUS_INVALID_HANDLE, FALSE, TRUE),
    request_table::Asio(TVKD_IOCTL_GET_SAMPLE_RATE, sizeof(UnitValueReply)),
    request_table::Wave(TVKD_IOCTL_WAVE_OUT_OPEN, sizeof(WaveOpenRequest), TRUE),
    request_table::Wave(TVKD_IOCTL_WAVE_OUT_CLOSE, sizeof(WaveStreamRequest)),
    request_table::Wave(TVKD_IOCTL_WAVE_OUT_RESTART, sizeof(WaveStreamRequest), TRUE),
    request_table::Wave(TVKD_IOCTL_WAVE_OUT_PAUSE, sizeof(WaveStreamRequest)),
    request_table::Wave(TVKD_IOCTL_WAVE_OUT_RESET, sizeof(WaveStreamRequest)),
    request_table::Reserved(TVKD_IOCTL_WAVE_OUT_RESERVED1, RequestGroup::Wave, STATUS_NOT_IMPLEMENTED),
    request_table::Wave(TVKD_IOCTL_WAVE_OUT_GET_POSITION, sizeof(WavePositionRequest)),
    request_table::Reserved(TVKD_IOCTL_WAVE_OUT_RESERVED2, RequestGroup::Wave, STATUS_NOT_IMPLEMENTED),
    request_table::Reserved(TVKD_IOCTL_WAVE_OUT_RESERVED3, RequestGroup::Wave, STATUS_NOT_IMPLEMENTED),
    request_table::Reserved(TVKD_IOCTL_WAVE_OUT_RESERVED4, RequestGroup::Wave, STATUS_NOT_IMPLEMENTED),
    request_table::Wave(TVKD_IOCTL_WAVE_OUT_WRITE, sizeof(WaveBufferRequest), TRUE),
    request_table::Wave(TVKD_IOCTL_WAVE_IN_OPEN, sizeof(WaveOpenRequest), TRUE),
    request_table::Wave(TVKD_IOCTL_WAVE_IN_CLOSE, sizeof(WaveStreamRequest)),
    request_table::Wave(TVKD_IOCTL_WAVE_IN_START, sizeof(WaveStreamRequest), TRUE),
    request_table::Wave(TVKD_IOCTL_WAVE_IN_STOP, sizeof(WaveInStopRequest)),
    request_table::Wave(TVKD_IOCTL_WAVE_IN_RESET, sizeof(WaveStreamRequest)),
    request_table::Wave(TVKD_IOCTL_WAVE_IN_GET_POSITION, sizeof(WavePositionRequest)),
    request_table::Reserved(TVKD_IOCTL_WAVE_IN_RESERVED1, RequestGroup::Wave, STATUS_NOT_IMPLEMENTED),
    request_table::Reserved(TVKD_IOCTL_WAVE_IN_RESERVED2, RequestGroup::Wave, STATUS_NOT_IMPLEMENTED),
    request_table::Reserved(TVKD_IOCTL_WAVE_IN_RESERVED3, RequestGroup::Wave, STATUS_NOT_IMPLEMENTED),
    request_table::Reserved(TVKD_IOCTL_WAVE_IN_RESERVED4, RequestGroup::Wave, STATUS_NOT_IMPLEMENTED),
    request_table::Wave(TVKD_IOCTL_WAVE_IN_ADD_BUFFER, sizeof(WaveBufferRequest), TRUE),
    request_table::Ds(TVKD_IOCTL_DS_OPEN, 12, TRUE),
    request_table::Ds(TVKD_IOCTL_DS_CLOSE, 8),
    request_table::Ds(TVKD_IOCTL_DS_SET_FORMAT, 32),
    request_table::Reserved(TVKD_IOCTL_DS_RESERVED, RequestGroup::DirectSound, STATUS_NOT_IMPLEMENTED),
    request_table::Ds(TVKD_IOCTL_DS_PLAY, 12, TRUE),
    request_table::Ds(TVKD_IOCTL_DS_STOP, 8),
    request_table::Ds(TVKD_IOCTL_DS_CLEAR_FLAG, 8),
    request_table::Ds(TVKD_IOCTL_DS_CREATE_BUFFER, 32),
    request_table::Ds(TVKD_IOCTL_DS_RELEASE_BUFFER, 8),
    request_table::Asio(TVKD_IOCTL_ASIO_START, 16, TRUE),
    request_table::Asio(TVKD_IOCTL_ASIO_STOP, 12),
    {TVKD_IOCTL_ASIO_RELEASE_BUFFER, RequestGroup::Asio, TVKD_METHOD_NEITHER, RecordKind::None, 0,
     STATUS_INVALID_PARAMETER, FALSE, FALSE},
    request_table::Asio(TVKD_IOCTL_ASIO_GET_LATENCIES, 12),
    request_table::Asio(TVKD_IOCTL_ASIO_GET_BUFFER_SIZES, 16),
    request_table::Asio(TVKD_IOCTL_GET_SAMPLE_BYTES, sizeof(UnitValueReply)),
    request_table::Asio(TVKD_IOCTL_ASIO_GET_POSITION, 16),
    request_table::Asio(TVKD_IOCTL_ASIO_MAP_BUFFER, 8, TRUE),
    request_table::Asio(TVKD_IOCTL_VENDOR_REQUEST, 8, TRUE),
    request_table::Reserved(TVKD_IOCTL_ASIO_RESERVED, RequestGroup::Asio, STATUS_INVALID_PARAMETER),
    request_table::Asio(TVKD_IOCTL_ASIO_GET_PENDING_BUFFER_SIZES, 16),
    request_table::Asio(TVKD_IOCTL_ASIO_ATTACH, 24, TRUE),
    request_table::Asio(TVKD_IOCTL_ASIO_DETACH, 24),
    request_table::Asio(TVKD_IOCTL_SYNC_FRAME_CLOCK, 8, TRUE),
    {TVKD_IOCTL_MIDI_OUT_NOP, RequestGroup::MidiOut, TVKD_METHOD_NEITHER, RecordKind::None, 0,
     STATUS_INVALID_PARAMETER, FALSE, FALSE},
    request_table::MidiOut(TVKD_IOCTL_MIDI_OUT_OPEN, 12, TRUE),
    request_table::MidiOut(TVKD_IOCTL_MIDI_OUT_SHORT, 20),
    request_table::MidiOut(TVKD_IOCTL_MIDI_OUT_LONG, 24),
    request_table::MidiOut(TVKD_IOCTL_MIDI_OUT_RESET, 16),
    request_table::MidiOut(TVKD_IOCTL_MIDI_OUT_CLOSE, 8),
    request_table::MidiIn(TVKD_IOCTL_MIDI_IN_OPEN, 20, TRUE),
    request_table::MidiIn(TVKD_IOCTL_MIDI_IN_START, 16),
    request_table::MidiIn(TVKD_IOCTL_MIDI_IN_READ, 1040),
    request_table::MidiIn(TVKD_IOCTL_MIDI_IN_SCAN, 84),
    request_table::MidiIn(TVKD_IOCTL_MIDI_IN_STOP, 16),
    request_table::MidiIn(TVKD_IOCTL_MIDI_IN_CLOSE, 16),
    request_table::Fixed(TVKD_IOCTL_GET_CONFIG, RequestGroup::Config, sizeof(DriverConfigRequest),
                         STATUS_INVALID_HANDLE, FALSE),
    request_table::Fixed(TVKD_IOCTL_SET_CONFIG, RequestGroup::Config, sizeof(DriverConfigRequest),
                         STATUS_INVALID_HANDLE, FALSE),
    request_table::NoOp(TVKD_IOCTL_NOP1),
    request_table::NoOp(TVKD_IOCTL_NOP2),
    request_table::NoOp(TVKD_IOCTL_SET_PARAMETER),
    request_table::NoOp(TVKD_IOCTL_GET_PARAMETERS),
    request_table::NoOp(TVKD_IOCTL_NOP3),
};

constexpr ULONG kRequestCodes = sizeof kRequestTable / sizeof kRequestTable[0];

namespace request_table {
constexpr bool Ascending() {
    for (ULONG i = 1; i < kRequestCodes; ++i) {
        if (kRequestTable[i - 1].Code >= kRequestTable[i].Code) {
            return false;
        }
    }
    return true;
}
constexpr ULONG CountMethod(UCHAR method) {
    ULONG n = 0;
    for (const RequestDescriptor& d : kRequestTable) {
        n += d.Method == method;
    }
    return n;
}
constexpr bool Shaped() {
    for (const RequestDescriptor& d : kRequestTable) {
        ULONG function = (d.Code >> 2) & 0xFFF;
        if ((d.Code >> 16) != 0x22 || ((d.Code >> 14) & 3) != 0 || (d.Code & 3) != d.Method ||
            function < TVKD_IOCTL_FIRST_FUNCTION || function > TVKD_IOCTL_LAST_FUNCTION ||
            d.Size > kLargestRequestRecord) {
            return false;
        }
    }
    return true;
}
}  // namespace request_table

static_assert(kRequestCodes == 68, "the protocol has 68 codes");
static_assert(request_table::Ascending(), "the table is in strictly ascending code order");
static_assert(request_table::CountMethod(TVKD_METHOD_NEITHER) == 65 &&
                  request_table::CountMethod(TVKD_METHOD_OUT_DIRECT) == 3,
              "65 codes use METHOD_NEITHER and 3 METHOD_OUT_DIRECT");
static_assert(request_table::Shaped(),
              "every code has device type 0x22, any access, its method and a function in 0x80D..0x890");

// The descriptor of a code, or null for a code the protocol does not have
// (the whole code is compared: method and access bits included).
const RequestDescriptor* FindRequest(ULONG code);

// A request as a group handler sees it, after the common checks.
struct ControlRequest {
    PIRP Irp;
    const RequestDescriptor* Descriptor;
    PUCHAR Record;  // the unit's copy of a METHOD_NEITHER record, or the system buffer
    ULONG Length;   // the record's bytes there
    // The bytes of the record copied back to the caller after the handler
    // (METHOD_NEITHER only): the whole record unless the handler says less.
    ULONG AnswerOffset;
    ULONG AnswerLength;
    BOOLEAN Pending;  // set by a handler that kept the IRP (marked pending)
};

// The group handlers. Each answers the request's status; one that keeps the
// IRP sets Pending and answers STATUS_PENDING.
NTSTATUS HandleConfigRequest(DeviceContext* device, ControlRequest* request);
NTSTATUS HandleAsioRequest(DeviceContext* device, ControlRequest* request);
NTSTATUS HandleWaveRequest(DeviceContext* device, ControlRequest* request);
NTSTATUS HandleDsRequest(DeviceContext* device, ControlRequest* request);
NTSTATUS HandleMidiOutRequest(DeviceContext* device, ControlRequest* request);
NTSTATUS HandleMidiInRequest(DeviceContext* device, ControlRequest* request);

// Every IRP_MJ_DEVICE_CONTROL of a control device, under the unit's control
// event. Completes the request itself unless its handler kept it.
NTSTATUS ControlDispatch(PDEVICE_OBJECT device, PIRP irp);

// Tests may watch (or hold) each request as it enters ControlDispatch.
using ControlDispatchHook = void (*)(PVOID cookie, DeviceContext* device, PIRP irp);
void SetControlDispatchHook(ControlDispatchHook hook, PVOID cookie);
