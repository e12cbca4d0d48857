// The test bus (test material only): wine has no USB unit, so a bus driver of
// ours plays the units. Wine's Plug and Play manager starts it as a
// root-enumerated device (ROOT\TVKDTESTBUS, installed from tvkdbus.inf); its
// child devices carry the unit's USB hardware id, which wine matches to the
// function driver's INF, loading the driver into this driver host. Its control
// device \Device\TvkdTestBus, link \DosDevices\TvkdTestBus, plugs, unplugs
// and scripts units for a test program (test_bus_protocol.h).
//
// Each unit's PDO answers the URBs of the unit as the Linux bus does, from the
// same descriptors and the same model of its streaming (unit_model.h):
// descriptors, configuration and interface selection, vendor requests with
// success, the frame number, the host controller's name; isochronous IN and
// OUT transfers scheduled on 1 ms frames (ASAP only, the driver's form) and
// completed by a 1 ms timer once their frames have passed, capture packets of
// the unit's sample clock (44 or 45 frames at 44.1 kHz) carrying its signal;
// bulk MIDI both ways; cancellation, an abort of a pipe, and a surprise
// removal. What it plays, receives and sends is logged for read-back.
#include "windows/kernel/platform.h"
#include "windows/kernel/wine/test_bus_protocol.h"
#include "windows/sim/usb/default_unit.h"
#include "windows/sim/usb/unit_model.h"
#include "windows/sim/usb/unit_status.h"

namespace {

constexpr ULONG kMaxPlugs = 16;
constexpr ULONG kMaxTransfers = 64;         // pending on one unit
constexpr ULONG kEndpointSlots = 32;        // by endpoint number, IN ones from 16
constexpr ULONG kPlayedBytes = 1u << 18;    // of the playback stream kept for read-back
constexpr ULONG kPacketEntries = 1u << 13;  // isochronous packets kept
constexpr ULONG kMidiEntries = 1024;        // MIDI OUT packets kept
constexpr ULONG kMidiInBytes = 1024;        // queued for the unit to send
constexpr ULONGLONG kNoFrame = ~0ULL;
constexpr ULONG kMaxIsoPackets = 255;  // of a full-speed transfer

const WCHAR kDeviceName[] = L"\\Device\\TvkdTestBus";
const WCHAR kLinkName[] = L"\\DosDevices\\TvkdTestBus";
const WCHAR kControllerName[] = L"TvkdTestBus\\HostController0";

constexpr LONGLONG kPnpTimeout = -30 * 10000000LL;  // 30 s, relative

enum DeviceKind : ULONG { kControlDevice = 'suBT', kBusFunction = 'nFBT', kUnitDevice = 'tnUT' };
enum TransferKind : UCHAR { kIsochronous, kBulkOut, kBulkIn };

struct ControlExtension {
    ULONG Kind;
};

struct BusFunctionExtension {
    ULONG Kind;
    PDEVICE_OBJECT Lower;  // the root's device below ours
    PDEVICE_OBJECT Pdo;
};

// A transfer the unit holds until its frames have passed (or, a read, until
// it has data).
struct Transfer {
    PIRP Irp;
    PURB Urb;
    ULONGLONG Start;  // isochronous: its first frame
    ULONGLONG Due;    // the frame it completes at; kNoFrame: a read waiting for data
    ULONGLONG Order;  // of submission
    ULONG Packets;
    UCHAR Used;
    UCHAR Kind;
    UCHAR Endpoint;
    UCHAR Cancelling;  // its cancel routine has it
    UCHAR Fail;        // completes with FailUsbd
    USBD_STATUS FailUsbd;
};

struct OpenPipe {
    USBD_PIPE_HANDLE Handle;  // null: not open
    UCHAR Interface;
    UCHAR Type;
    USHORT MaxPacket;
};

struct UnitExtension {
    ULONG Kind;
    ULONG Plug;
    UCHAR Configured;
    UCHAR Reported;  // in the bus's relations
    UCHAR Gone;      // a surprise unplug: every request refused
    KEVENT Started;  // the unit has seen IRP_MN_START_DEVICE
    NTSTATUS StartStatus;
    KEVENT Removed;         // ... and IRP_MN_REMOVE_DEVICE, after its unplug
    volatile LONG Serving;  // runs of the bus's timer on the unit now

    KSPIN_LOCK Lock;  // everything below
    OpenPipe Pipes[kEndpointSlots];
    Transfer Pending[kMaxTransfers];
    ULONGLONG NextOrder;
    ULONG IsoPending[kEndpointSlots];
    ULONGLONG ScheduledEnd[kEndpointSlots];  // the frame after the last one scheduled
    // Faults on demand.
    BusFault Fault;
    BusShortCapture ShortCapture;
    // The capture sample clock.
    unit_model::CaptureClock Clock;
    ULONG CapturePackets;
    ULONGLONG CaptureSent;  // frames of the capture signal sent so far
    // MIDI the unit sends, a ring.
    UCHAR MidiIn[kMidiInBytes];
    ULONG MidiInHead;
    ULONG MidiInCount;
    // Logs for read-back, rings in non-paged pool.
    UCHAR* Played;
    ULONGLONG PlayedTotal;
    ULONG PlayedPackets;
    BusPacket* Packets;
    ULONGLONG PacketTotal;
    BusMidiWord* MidiOut;
    ULONGLONG MidiOutTotal;
    ULONG FailedTransfers;
    ULONG Cancelled;
    ULONG MostLate;
    ULONG VendorRequests;
    ULONG VendorValue;
};

// The bus's state: plain data, set up as the driver and its device start.
struct TestBus {
    PDRIVER_OBJECT Driver;
    PDEVICE_OBJECT Function;           // the bus's own device, once added
    KSPIN_LOCK Lock;                   // Units, Served
    PDEVICE_OBJECT Units[kMaxPlugs];   // by plug number - 1, while plugged
    PDEVICE_OBJECT Served[kMaxPlugs];  // ... until their PDO goes, for the timer
    ULONG Plugs;                       // plugs so far
    volatile LONG RelationQueries;     // of the bus's relations, so far
    KTIMER Timer;                      // every millisecond: the frames that passed
    KDPC TimerDpc;
    volatile LONG TimerRunning;  // wine may run a periodic timer's DPCs at once
    volatile LONG TimerRuns;
};
TestBus Bus;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class UnitLock {
  public:
    explicit UnitLock(UnitExtension* unit) : unit_(unit) { KeAcquireSpinLock(&unit->Lock, &irql_); }
    ~UnitLock() { KeReleaseSpinLock(&unit_->Lock, irql_); }
    UnitLock(const UnitLock&) = delete;
    UnitLock& operator=(const UnitLock&) = delete;

  private:
    UnitExtension* unit_;
    KIRQL irql_;
};

// ---- Time: the bus's frames ----

// The interrupt time in 100 ns units. The x86-64 image reads it inline; wine's
// exported KeQueryInterruptTime, which the i686 image calls, counts
// milliseconds, so i686 takes the performance counter's time instead.
ULONGLONG InterruptTime() {
#ifdef _WIN64
    return KeQueryInterruptTime();
#else
    LARGE_INTEGER frequency;
    LARGE_INTEGER count = KeQueryPerformanceCounter(&frequency);
    ULONGLONG ticks = static_cast<ULONGLONG>(count.QuadPart);
    ULONGLONG rate = static_cast<ULONGLONG>(frequency.QuadPart);
    return ticks / rate * 10000000ULL + ticks % rate * 10000000ULL / rate;
#endif
}

// Frame N runs from N ms of interrupt time.
ULONGLONG FrameNow() { return InterruptTime() / 10000; }

ULONG SlotOf(UCHAR endpoint) { return (endpoint & 0x0F) | ((endpoint & 0x80) ? 16 : 0); }

// ---- The unit: control requests answered from the default unit's descriptors ----

const UCHAR* FindInterface(ULONG number, ULONG alternate) {
    const UCHAR* at = kDefaultUnitConfigurationDescriptor;
    const UCHAR* end = at + sizeof kDefaultUnitConfigurationDescriptor;
    for (; at + 2 <= end && at[0] >= 2; at += at[0]) {
        if (at[1] == USB_INTERFACE_DESCRIPTOR_TYPE && at[0] >= 9 && at[2] == number && at[3] == alternate) {
            return at;
        }
    }
    return nullptr;
}

// Fills the information of one interface's selection from its descriptor and
// the endpoint descriptors that follow it, and opens its pipes (closing the
// interface's others). The unit's lock held.
USBD_STATUS FillInterface(UnitExtension* unit, PUSBD_INTERFACE_INFORMATION information, ULONG room) {
    const UCHAR* descriptor = FindInterface(information->InterfaceNumber, information->AlternateSetting);
    if (!descriptor) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    ULONG endpoints = descriptor[4];
    if (room < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + endpoints * sizeof(USBD_PIPE_INFORMATION)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    for (OpenPipe& pipe : unit->Pipes) {
        if (pipe.Handle && pipe.Interface == information->InterfaceNumber) {
            pipe.Handle = nullptr;
        }
    }
    information->Class = descriptor[5];
    information->SubClass = descriptor[6];
    information->Protocol = descriptor[7];
    information->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(
        static_cast<ULONG_PTR>(0x10000 * unit->Plug + 0x100 * information->InterfaceNumber + 0x10));
    information->NumberOfPipes = endpoints;
    const UCHAR* end = kDefaultUnitConfigurationDescriptor + sizeof kDefaultUnitConfigurationDescriptor;
    const UCHAR* at = descriptor + descriptor[0];
    for (ULONG pipe = 0; pipe < endpoints && at + 2 <= end && at[0] >= 2; at += at[0]) {
        if (at[1] != USB_ENDPOINT_DESCRIPTOR_TYPE || at[0] < 7) {
            continue;
        }
        USBD_PIPE_INFORMATION& info = information->Pipes[pipe];
        info.EndpointAddress = at[2];
        info.PipeType = static_cast<USBD_PIPE_TYPE>(at[3] & 3);
        info.MaximumPacketSize = static_cast<USHORT>(at[4] | (at[5] << 8));
        info.Interval = at[6];
        info.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(
            static_cast<ULONG_PTR>(0x10000 * unit->Plug + 0x100 * information->InterfaceNumber +
                                   0x10 * information->AlternateSetting + pipe + 1));
        if (info.MaximumTransferSize == 0 || info.MaximumTransferSize > USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE) {
            info.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        OpenPipe& open = unit->Pipes[SlotOf(info.EndpointAddress)];
        open.Handle = info.PipeHandle;
        open.Interface = information->InterfaceNumber;
        open.Type = static_cast<UCHAR>(info.PipeType);
        open.MaxPacket = info.MaximumPacketSize;
        ++pipe;
    }
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS GetDescriptor(struct _URB_CONTROL_DESCRIPTOR_REQUEST* request) {
    const UCHAR* bytes;
    ULONG length;
    switch (request->DescriptorType) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            bytes = kDefaultUnitDeviceDescriptor;
            length = sizeof kDefaultUnitDeviceDescriptor;
            break;
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            bytes = kDefaultUnitConfigurationDescriptor;
            length = sizeof kDefaultUnitConfigurationDescriptor;
            break;
        default:
            request->TransferBufferLength = 0;
            return USBD_STATUS_STALL_PID;
    }
    if (length > request->TransferBufferLength) {
        length = request->TransferBufferLength;
    }
    RtlCopyMemory(request->TransferBuffer, bytes, length);
    request->TransferBufferLength = length;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS SelectConfiguration(UnitExtension* unit, struct _URB_SELECT_CONFIGURATION* request) {
    UnitLock lock(unit);
    if (!request->ConfigurationDescriptor) {
        unit->Configured = 0;
        for (OpenPipe& pipe : unit->Pipes) {
            pipe.Handle = nullptr;
        }
        request->ConfigurationHandle = nullptr;
        return USBD_STATUS_SUCCESS;
    }
    // The interface list follows the header, one entry per interface.
    auto* at = reinterpret_cast<UCHAR*>(&request->Interface);
    UCHAR* end = reinterpret_cast<UCHAR*>(request) + request->Hdr.Length;
    for (ULONG i = 0; i < request->ConfigurationDescriptor->bNumInterfaces; ++i) {
        auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        if (at + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) > end || information->Length == 0 ||
            at + information->Length > end) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        USBD_STATUS status = FillInterface(unit, information, information->Length);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        at += information->Length;
    }
    unit->Configured = 1;
    request->ConfigurationHandle =
        reinterpret_cast<USBD_CONFIGURATION_HANDLE>(static_cast<ULONG_PTR>(0x10000 * unit->Plug + 1));
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS SelectInterface(UnitExtension* unit, struct _URB_SELECT_INTERFACE* request) {
    UnitLock lock(unit);
    if (!unit->Configured) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    ULONG room = request->Hdr.Length - FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
    return FillInterface(unit, &request->Interface, room);
}

// The name's length in characters, then as much of the name as the buffer holds.
NTSTATUS GetControllerName(PVOID buffer, ULONG length) {
    constexpr ULONG characters = sizeof kControllerName / sizeof(WCHAR) - 1;
    if (!buffer || length < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *static_cast<ULONG*>(buffer) = characters;
    ULONG bytes = characters * sizeof(WCHAR);
    if (bytes > length - sizeof(ULONG)) {
        bytes = length - sizeof(ULONG);
    }
    RtlCopyMemory(static_cast<UCHAR*>(buffer) + sizeof(ULONG), kControllerName, bytes);
    return STATUS_SUCCESS;
}

// ---- The unit: transfers on its frames ----

UCHAR* BufferOf(PVOID buffer, PMDL mdl) {
    if (buffer) {
        return static_cast<UCHAR*>(buffer);
    }
    return mdl ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)) : nullptr;
}

void LogPacket(UnitExtension* unit, ULONGLONG frame, UCHAR endpoint, ULONG bytes, bool failed) {
    BusPacket& entry = unit->Packets[unit->PacketTotal++ % kPacketEntries];
    entry.Frame = static_cast<uint32_t>(frame);
    entry.Endpoint = endpoint;
    entry.Failed = failed ? 1 : 0;
    entry.Bytes = static_cast<uint16_t>(bytes);
}

void LogPlayed(UnitExtension* unit, const UCHAR* bytes, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        unit->Played[unit->PlayedTotal++ % kPlayedBytes] = bytes[i];
    }
}

// One capture packet of the frame: the sample clock's frames since the
// frame's start (fewer under a short-capture fault, no more than its room
// holds), carrying the capture signal's next frames: the signal moves on by
// what the packets carry, so that frames no transfer asked for (a late
// resubmission under a busy host) lose no sample of it.
void CapturePacket(UnitExtension* unit, ULONGLONG frame, UCHAR* data, ULONG room,
                   PUSBD_ISO_PACKET_DESCRIPTOR packet) {
    ULONGLONG first = unit->CaptureSent;
    ULONGLONG frames = unit->Clock.frames_in(frame);
    ++unit->CapturePackets;
    packet->Status = USBD_STATUS_SUCCESS;
    if (unit->ShortCapture.Count > 0) {
        --unit->ShortCapture.Count;
        if (frames > unit->ShortCapture.Frames) {
            frames = unit->ShortCapture.Frames;
        }
    }
    if (frames * unit_model::kFrameBytes > room) {
        frames = room / unit_model::kFrameBytes;
        packet->Status = USBD_STATUS_BUFFER_OVERRUN;
    }
    for (ULONGLONG k = 0; k < frames; ++k) {
        uint8_t bytes[unit_model::kFrameBytes];
        unit_model::CaptureFrame(first + k, bytes);
        RtlCopyMemory(data + k * unit_model::kFrameBytes, bytes, sizeof bytes);
    }
    unit->CaptureSent += frames;
    packet->Length = static_cast<ULONG>(frames * unit_model::kFrameBytes);
}

// A due isochronous transfer's packets: captured or played, or failed as its
// fault says. Its status.
NTSTATUS FinishIsochronous(UnitExtension* unit, Transfer& t) {
    auto& r = t.Urb->UrbIsochronousTransfer;
    UCHAR* buffer = BufferOf(r.TransferBuffer, r.TransferBufferMDL);
    bool in = (t.Endpoint & 0x80) != 0;
    ULONG failed = 0;
    for (ULONG i = 0; i < t.Packets; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& packet = r.IsoPacket[i];
        ULONG begin = packet.Offset;
        ULONG end = i + 1 < t.Packets ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
        ULONGLONG frame = t.Start + i;
        if (t.Fail) {
            packet.Status = t.FailUsbd;
            packet.Length = 0;
            ++failed;
            LogPacket(unit, frame, t.Endpoint, 0, true);
            continue;
        }
        if (in) {
            CapturePacket(unit, frame, buffer + begin, end - begin, &packet);
            failed += !USBD_SUCCESS(packet.Status);
            LogPacket(unit, frame, t.Endpoint, packet.Length, !USBD_SUCCESS(packet.Status));
        } else {
            packet.Status = USBD_STATUS_SUCCESS;
            LogPlayed(unit, buffer + begin, end - begin);
            ++unit->PlayedPackets;
            LogPacket(unit, frame, t.Endpoint, end - begin, false);
        }
    }
    r.ErrorCount = failed;
    USBD_STATUS usbd = t.Fail                ? t.FailUsbd
                       : failed == t.Packets ? USBD_STATUS_ISOCH_REQUEST_FAILED
                                             : USBD_STATUS_SUCCESS;
    r.Hdr.Status = usbd;
    return unit_model::NtStatusOf(usbd);
}

// A due bulk transfer: the MIDI OUT packets logged, or the bytes queued for
// the unit to send read (short, unless the transfer allows it, is an error).
NTSTATUS FinishBulk(UnitExtension* unit, Transfer& t, ULONGLONG frame) {
    auto& r = t.Urb->UrbBulkOrInterruptTransfer;
    UCHAR* buffer = BufferOf(r.TransferBuffer, r.TransferBufferMDL);
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    if (t.Fail) {
        usbd = t.FailUsbd;
        r.TransferBufferLength = 0;
    } else if (t.Kind == kBulkOut) {
        for (ULONG at = 0; at + 4 <= r.TransferBufferLength; at += 4) {
            BusMidiWord& entry = unit->MidiOut[unit->MidiOutTotal++ % kMidiEntries];
            entry.Word = static_cast<uint32_t>(buffer[at]) | (buffer[at + 1] << 8) | (buffer[at + 2] << 16) |
                         (static_cast<uint32_t>(buffer[at + 3]) << 24);
            entry.Frame = static_cast<uint32_t>(frame);
        }
    } else {
        ULONG wanted = r.TransferBufferLength;
        ULONG sent = wanted < unit->MidiInCount ? wanted : unit->MidiInCount;
        for (ULONG i = 0; i < sent; ++i) {
            buffer[i] = unit->MidiIn[(unit->MidiInHead + i) % kMidiInBytes];
        }
        unit->MidiInHead = (unit->MidiInHead + sent) % kMidiInBytes;
        unit->MidiInCount -= sent;
        r.TransferBufferLength = sent;
        if (sent < wanted && !(r.TransferFlags & USBD_SHORT_TRANSFER_OK)) {
            usbd = USBD_STATUS_ERROR_SHORT_TRANSFER;
        }
    }
    r.Hdr.Status = usbd;
    return unit_model::NtStatusOf(usbd);
}

// Frees a pending transfer's slot, the unit's lock held.
void Release(UnitExtension* unit, Transfer& t) {
    if (t.Kind == kIsochronous) {
        --unit->IsoPending[SlotOf(t.Endpoint)];
    }
    t.Used = 0;
}

// The first read waiting for data gets the bytes queued, at the frame given.
void WakeReader(UnitExtension* unit, ULONGLONG frame) {
    if (!unit->MidiInCount) {
        return;
    }
    Transfer* first = nullptr;
    for (Transfer& t : unit->Pending) {
        if (t.Used && t.Kind == kBulkIn && !t.Cancelling && (!first || t.Order < first->Order)) {
            first = &t;
        }
    }
    if (first && first->Due == kNoFrame) {
        first->Due = frame;
    }
}

struct Finished {
    PIRP Irp;
    NTSTATUS Status;
};

// Completes what was taken, outside the unit's lock: completion routines
// submit again.
void CompleteAll(const Finished* finished, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        finished[i].Irp->IoStatus.Information = 0;
        Complete(finished[i].Irp, finished[i].Status);
    }
}

// Takes every pending transfer the matching rule picks for completion with
// the status (the cancelled ones stay with their cancel routines). The lock
// held.
template <class Picks>
ULONG TakeAll(UnitExtension* unit, Picks picks, USBD_STATUS usbd, Finished (&out)[kMaxTransfers]) {
    ULONG count = 0;
    for (Transfer& t : unit->Pending) {
        if (!t.Used || t.Cancelling || !picks(t)) {
            continue;
        }
        if (!IoSetCancelRoutine(t.Irp, nullptr)) {
            t.Cancelling = 1;
            continue;
        }
        t.Urb->UrbHeader.Status = usbd;
        out[count++] = {t.Irp, unit_model::NtStatusOf(usbd)};
        Release(unit, t);
    }
    return count;
}

// The unit's transfers whose frames have passed, in their frame's order of
// submission.
void RunFrames(UnitExtension* unit, ULONGLONG frame) {
    Finished finished[kMaxTransfers];
    ULONG count = 0;
    {
        UnitLock lock(unit);
        for (;;) {
            Transfer* next = nullptr;
            for (Transfer& t : unit->Pending) {
                if (!t.Used || t.Cancelling || t.Due > frame) {
                    continue;
                }
                if (!next || t.Due < next->Due || (t.Due == next->Due && t.Order < next->Order)) {
                    next = &t;
                }
            }
            if (!next) {
                break;
            }
            if (next->Kind == kBulkIn && !next->Fail && !unit->MidiInCount) {
                next->Due = kNoFrame;  // an earlier read took the data
                continue;
            }
            if (!IoSetCancelRoutine(next->Irp, nullptr)) {
                next->Cancelling = 1;
                continue;
            }
            if (next->Due != kNoFrame && frame - next->Due > unit->MostLate) {
                unit->MostLate = static_cast<ULONG>(frame - next->Due);
            }
            NTSTATUS status =
                next->Kind == kIsochronous ? FinishIsochronous(unit, *next) : FinishBulk(unit, *next, frame);
            if (!NT_SUCCESS(status) && next->Fail) {
                ++unit->FailedTransfers;
            }
            finished[count++] = {next->Irp, status};
            Release(unit, *next);
        }
        WakeReader(unit, frame + 1);
    }
    CompleteAll(finished, count);
}

VOID NTAPI CancelTransfer(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* unit = static_cast<UnitExtension*>(irp->Tail.Overlay.DriverContext[0]);
    PURB urb = nullptr;
    {
        UnitLock lock(unit);
        for (Transfer& t : unit->Pending) {
            if (t.Used && t.Irp == irp) {
                urb = t.Urb;
                ++unit->Cancelled;
                Release(unit, t);
                break;
            }
        }
    }
    if (urb) {
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        Complete(irp, STATUS_CANCELLED);
    }
}

// What the stack checks of a transfer before it queues it; the transfer's
// kind, endpoint and packets filled in. The lock held.
USBD_STATUS Validate(UnitExtension* unit, PURB urb, Transfer* t) {
    const OpenPipe* pipe = nullptr;
    USBD_PIPE_HANDLE handle = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER
                                  ? urb->UrbIsochronousTransfer.PipeHandle
                                  : urb->UrbBulkOrInterruptTransfer.PipeHandle;
    for (ULONG slot = 0; slot < kEndpointSlots && handle; ++slot) {
        if (unit->Pipes[slot].Handle == handle) {
            pipe = &unit->Pipes[slot];
            t->Endpoint = static_cast<UCHAR>((slot & 0x0F) | (slot >= 16 ? 0x80 : 0));
        }
    }
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        auto& r = urb->UrbIsochronousTransfer;
        t->Kind = kIsochronous;
        if (urb->UrbHeader.Length < FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket)) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        if (!pipe || pipe->Type != UsbdPipeTypeIsochronous) {
            return USBD_STATUS_INVALID_PIPE_HANDLE;
        }
        if (((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != ((t->Endpoint & 0x80) != 0) ||
            !(r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP)) {
            return USBD_STATUS_INVALID_PARAMETER;  // (the driver schedules ASAP only)
        }
        ULONG n = r.NumberOfPackets;
        if (n == 0 || n > kMaxIsoPackets ||
            urb->UrbHeader.Length < FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket) +
                                        n * sizeof(USBD_ISO_PACKET_DESCRIPTOR)) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        if (r.TransferBufferLength && !BufferOf(r.TransferBuffer, r.TransferBufferMDL)) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        for (ULONG i = 0; i < n; ++i) {
            ULONG begin = r.IsoPacket[i].Offset;
            ULONG end = i + 1 < n ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
            if (begin > end || end > r.TransferBufferLength || end - begin > pipe->MaxPacket) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
        }
        t->Packets = n;
        return USBD_STATUS_SUCCESS;
    }
    auto& r = urb->UrbBulkOrInterruptTransfer;
    if (urb->UrbHeader.Length < sizeof r) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    if (!pipe || (pipe->Type != UsbdPipeTypeBulk && pipe->Type != UsbdPipeTypeInterrupt)) {
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    }
    t->Kind = (t->Endpoint & 0x80) ? kBulkIn : kBulkOut;
    if (((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != (t->Kind == kBulkIn)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    if (r.TransferBufferLength && !BufferOf(r.TransferBuffer, r.TransferBufferMDL)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    return USBD_STATUS_SUCCESS;
}

// Schedules a valid transfer: an isochronous one ASAP on its frames, an OUT
// one at the next frame, a read at the next frame when data waits for it.
void Schedule(UnitExtension* unit, Transfer* t, ULONGLONG now) {
    if (t->Kind == kBulkOut) {
        t->Due = now + 1;
        return;
    }
    if (t->Kind == kBulkIn) {
        bool waiting = false;
        for (const Transfer& other : unit->Pending) {
            waiting |= other.Used && other.Kind == kBulkIn;
        }
        t->Due = t->Fail || (unit->MidiInCount && !waiting) ? now + 1 : kNoFrame;
        return;
    }
    ULONG slot = SlotOf(t->Endpoint);
    t->Start = unit_model::AsapStart(now, unit->IsoPending[slot] != 0, unit->ScheduledEnd[slot],
                                     unit_model::kDefaultStartLatency);
    t->Urb->UrbIsochronousTransfer.StartFrame = static_cast<ULONG>(t->Start);
    t->Due = t->Start + t->Packets;
    unit->ScheduledEnd[slot] = t->Due;
    ++unit->IsoPending[slot];
}

// A transfer at IoCallDriver: refused at once, or pending on the unit's frames.
NTSTATUS SubmitTransfer(UnitExtension* unit, PIRP irp, PURB urb) {
    USBD_STATUS refusal;
    {
        UnitLock lock(unit);
        Transfer t = {};
        t.Irp = irp;
        t.Urb = urb;
        refusal = unit->Gone ? USBD_STATUS_DEVICE_GONE : Validate(unit, urb, &t);
        BusFault& fault = unit->Fault;
        if (USBD_SUCCESS(refusal) && fault.Count > 0 && (!fault.Endpoint || fault.Endpoint == t.Endpoint)) {
            --fault.Count;
            if (fault.Refuse) {
                refusal = fault.Usbd;
                ++unit->FailedTransfers;
            } else {
                t.Fail = 1;
                t.FailUsbd = fault.Usbd;
            }
        }
        Transfer* slot = nullptr;
        for (Transfer& free : unit->Pending) {
            if (!free.Used) {
                slot = &free;
                break;
            }
        }
        if (USBD_SUCCESS(refusal) && !slot) {
            refusal = USBD_STATUS_INSUFFICIENT_RESOURCES;
        }
        if (USBD_SUCCESS(refusal)) {
            Schedule(unit, &t, FrameNow());
            t.Used = 1;
            t.Order = unit->NextOrder++;
            *slot = t;
            IoMarkIrpPending(irp);
            irp->Tail.Overlay.DriverContext[0] = unit;
            IoSetCancelRoutine(irp, CancelTransfer);
            if (!irp->Cancel || !IoSetCancelRoutine(irp, nullptr)) {
                return STATUS_PENDING;
            }
            // Cancelled while it was being queued.
            Release(unit, *slot);
            refusal = USBD_STATUS_CANCELED;
            ++unit->Cancelled;
        }
    }
    urb->UrbHeader.Status = refusal;
    NTSTATUS status = unit_model::NtStatusOf(refusal);
    Complete(irp, status);
    return refusal == USBD_STATUS_CANCELED ? STATUS_PENDING : status;
}

// Every transfer pending on the pipe ends as cancelled.
USBD_STATUS AbortPipe(UnitExtension* unit, USBD_PIPE_HANDLE handle) {
    Finished finished[kMaxTransfers];
    ULONG count;
    {
        UnitLock lock(unit);
        UCHAR endpoint = 0;
        bool found = false;
        for (ULONG slot = 0; slot < kEndpointSlots && handle; ++slot) {
            if (unit->Pipes[slot].Handle == handle) {
                endpoint = static_cast<UCHAR>((slot & 0x0F) | (slot >= 16 ? 0x80 : 0));
                found = true;
            }
        }
        if (!found) {
            return USBD_STATUS_INVALID_PIPE_HANDLE;
        }
        count = TakeAll(
            unit, [endpoint](const Transfer& t) { return t.Endpoint == endpoint; }, USBD_STATUS_CANCELED,
            finished);
        unit->Cancelled += count;
    }
    CompleteAll(finished, count);
    return USBD_STATUS_SUCCESS;
}

// The unit goes away: every pending transfer completes as gone, every later
// request is refused so.
void GoAway(UnitExtension* unit) {
    Finished finished[kMaxTransfers];
    ULONG count;
    {
        UnitLock lock(unit);
        unit->Gone = 1;
        count = TakeAll(
            unit, [](const Transfer&) { return true; }, USBD_STATUS_DEVICE_GONE, finished);
    }
    CompleteAll(finished, count);
}

NTSTATUS SubmitUrb(UnitExtension* unit, PIRP irp, PURB urb) {
    USHORT function = urb->UrbHeader.Function;
    if (function == URB_FUNCTION_ISOCH_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        return SubmitTransfer(unit, irp, urb);
    }
    USBD_STATUS status;
    if (unit->Gone) {
        status = USBD_STATUS_DEVICE_GONE;
    } else {
        switch (function) {
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
                status = GetDescriptor(&urb->UrbControlDescriptorRequest);
                break;
            case URB_FUNCTION_SELECT_CONFIGURATION:
                status = SelectConfiguration(unit, &urb->UrbSelectConfiguration);
                break;
            case URB_FUNCTION_SELECT_INTERFACE:
                status = SelectInterface(unit, &urb->UrbSelectInterface);
                break;
            case URB_FUNCTION_VENDOR_DEVICE: {
                const auto& request = urb->UrbControlVendorClassRequest;
                UnitLock lock(unit);
                ++unit->VendorRequests;
                unit->VendorValue = request.Value | (static_cast<ULONG>(request.Request) << 16);
                status = USBD_STATUS_SUCCESS;
                break;
            }
            case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
                urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(FrameNow());
                status = USBD_STATUS_SUCCESS;
                break;
            case URB_FUNCTION_ABORT_PIPE:
                status = AbortPipe(unit, urb->UrbPipeRequest.PipeHandle);
                break;
            default:
                status = USBD_STATUS_INVALID_URB_FUNCTION;
        }
    }
    urb->UrbHeader.Status = status;
    return Complete(irp, unit_model::NtStatusOf(status));
}

NTSTATUS UnitInternalControl(UnitExtension* unit, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB: {
            auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
            return urb ? SubmitUrb(unit, irp, urb) : Complete(irp, STATUS_INVALID_PARAMETER);
        }
        case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME:
            return Complete(irp, GetControllerName(stack->Parameters.Others.Argument1,
                                                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(
                                                       stack->Parameters.Others.Argument2))));
        default:
            return Complete(irp, STATUS_NOT_SUPPORTED);
    }
}

// ---- The bus's timer ----

// Every millisecond: each served unit's frames that have passed. A unit is
// held (Serving) while its frames run, so that its removal waits for them.
VOID NTAPI TimerTick(PKDPC, PVOID, PVOID, PVOID) {
    if (InterlockedCompareExchange(&Bus.TimerRunning, 1, 0) != 0) {
        return;  // the run before is still going
    }
    InterlockedIncrement(&Bus.TimerRuns);
    ULONGLONG frame = FrameNow();
    for (ULONG i = 0; i < kMaxPlugs; ++i) {
        UnitExtension* unit = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&Bus.Lock, &irql);
        if (Bus.Served[i]) {
            unit = static_cast<UnitExtension*>(Bus.Served[i]->DeviceExtension);
            InterlockedIncrement(&unit->Serving);
        }
        KeReleaseSpinLock(&Bus.Lock, irql);
        if (unit) {
            RunFrames(unit, frame);
            InterlockedDecrement(&unit->Serving);
        }
    }
    InterlockedExchange(&Bus.TimerRunning, 0);
}

// The timer no longer reaches the unit (at its removal, at PASSIVE_LEVEL).
void StopServing(PDEVICE_OBJECT pdo) {
    auto* unit = static_cast<UnitExtension*>(pdo->DeviceExtension);
    KIRQL irql;
    KeAcquireSpinLock(&Bus.Lock, &irql);
    for (PDEVICE_OBJECT& served : Bus.Served) {
        if (served == pdo) {
            served = nullptr;
        }
    }
    KeReleaseSpinLock(&Bus.Lock, irql);
    LARGE_INTEGER pause;
    pause.QuadPart = -10000;  // 1 ms
    while (InterlockedCompareExchange(&unit->Serving, 0, 0) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
}

// ---- The unit's Plug and Play requests, as a bus driver answers them ----

// A copy of text in paged pool, as the Plug and Play manager frees it.
PWCHAR PoolText(const WCHAR* text, ULONG characters) {
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, characters * sizeof(WCHAR), 'sBvT'));
    if (copy) {
        RtlCopyMemory(copy, text, characters * sizeof(WCHAR));
    }
    return copy;
}

// Appends value as four upper-case hexadecimal digits.
WCHAR* PutHex(WCHAR* at, ULONG value) {
    for (int shift = 12; shift >= 0; shift -= 4) {
        ULONG digit = (value >> shift) & 0xF;
        *at++ = static_cast<WCHAR>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    }
    return at;
}

WCHAR* PutText(WCHAR* at, const WCHAR* text) {
    while (*text) {
        *at++ = *text++;
    }
    return at;
}

// The unit's identifiers: the device id USB\VID_vvvv&PID_pppp (twice, ending a
// list, for the hardware ids), the instance id as the plug number's four
// digits, no compatible id.
NTSTATUS QueryId(UnitExtension* unit, BUS_QUERY_ID_TYPE type, ULONG_PTR* information) {
    WCHAR text[64];
    WCHAR* at = text;
    const UCHAR* device = kDefaultUnitDeviceDescriptor;
    switch (type) {
        case BusQueryDeviceID:
        case BusQueryHardwareIDs:
            at = PutText(at, L"USB\\VID_");
            at = PutHex(at, device[8] | (device[9] << 8));
            at = PutText(at, L"&PID_");
            at = PutHex(at, device[10] | (device[11] << 8));
            *at++ = 0;
            if (type == BusQueryHardwareIDs) {
                *at++ = 0;
            }
            break;
        case BusQueryInstanceID:
            at = PutHex(at, unit->Plug);
            *at++ = 0;
            break;
        case BusQueryCompatibleIDs:
            *at++ = 0;
            *at++ = 0;
            break;
        default:
            return STATUS_NOT_SUPPORTED;
    }
    PWCHAR copy = PoolText(text, static_cast<ULONG>(at - text));
    if (!copy) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *information = reinterpret_cast<ULONG_PTR>(copy);
    return STATUS_SUCCESS;
}

// A relations list of the given devices, each referenced, in paged pool.
NTSTATUS Relations(PDEVICE_OBJECT* devices, ULONG count, ULONG_PTR* information) {
    ULONG bytes = FIELD_OFFSET(DEVICE_RELATIONS, Objects) + (count ? count : 1) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, 'sBvT'));
    if (!relations) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    relations->Count = count;
    for (ULONG i = 0; i < count; ++i) {
        ObReferenceObject(devices[i]);
        relations->Objects[i] = devices[i];
    }
    *information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

void FreeLogs(UnitExtension* unit);

NTSTATUS UnitPnp(PDEVICE_OBJECT device, UnitExtension* unit, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR information = irp->IoStatus.Information;
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            status = STATUS_SUCCESS;
            unit->StartStatus = status;
            KeSetEvent(&unit->Started, IO_NO_INCREMENT, FALSE);
            break;
        case IRP_MN_QUERY_ID:
            status = QueryId(unit, stack->Parameters.QueryId.IdType, &information);
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
            capabilities->Removable = TRUE;
            capabilities->SurpriseRemovalOK = TRUE;
            capabilities->UniqueID = FALSE;
            capabilities->Address = unit->Plug;
            capabilities->UINumber = unit->Plug;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                status = Relations(&device, 1, &information);
            }
            break;
        case IRP_MN_SURPRISE_REMOVAL:
            GoAway(unit);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            // The function driver has left: nothing of it stays pending.
            GoAway(unit);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            // A unit still reported stays until the bus stops reporting it.
            if (!unit->Reported) {
                StopServing(device);
                FreeLogs(unit);
                KeSetEvent(&unit->Removed, IO_NO_INCREMENT, FALSE);
                IoDeleteDevice(device);
            }
            return STATUS_SUCCESS;
        default:
            break;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---- Plugging ----

void FreeLogs(UnitExtension* unit) {
    if (unit->Played) {
        ExFreePoolWithTag(unit->Played, 'sBvT');
    }
    if (unit->Packets) {
        ExFreePoolWithTag(unit->Packets, 'sBvT');
    }
    if (unit->MidiOut) {
        ExFreePoolWithTag(unit->MidiOut, 'sBvT');
    }
    unit->Played = nullptr;
    unit->Packets = nullptr;
    unit->MidiOut = nullptr;
}

bool AllocateLogs(UnitExtension* unit) {
    unit->Played = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kPlayedBytes, 'sBvT'));
    unit->Packets = static_cast<BusPacket*>(
        ExAllocatePoolWithTag(NonPagedPool, kPacketEntries * sizeof(BusPacket), 'sBvT'));
    unit->MidiOut = static_cast<BusMidiWord*>(
        ExAllocatePoolWithTag(NonPagedPool, kMidiEntries * sizeof(BusMidiWord), 'sBvT'));
    if (unit->Played && unit->Packets && unit->MidiOut) {
        return true;
    }
    FreeLogs(unit);
    return false;
}

// The plugged units, for the bus's relations.
ULONG PluggedUnits(PDEVICE_OBJECT (&units)[kMaxPlugs]) {
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Bus.Lock, &irql);
    for (PDEVICE_OBJECT unit : Bus.Units) {
        if (unit) {
            units[count++] = unit;
        }
    }
    KeReleaseSpinLock(&Bus.Lock, irql);
    return count;
}

// Waits for an event with the Plug and Play time-out.
bool WaitFor(PKEVENT event) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kPnpTimeout;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// Returns once the Plug and Play manager has done all it was asked before:
// wine runs its work in order on a thread of its own, so the relations query
// that a new invalidation brings comes after it (a unit's whole start or
// removal). STATUS_IO_TIMEOUT when that query does not come within 30 s.
NTSTATUS PnpBarrier(BusFunctionExtension* bus) {
    LONG before = InterlockedCompareExchange(&Bus.RelationQueries, 0, 0);
    IoInvalidateDeviceRelations(bus->Pdo, BusRelations);
    LARGE_INTEGER pause;
    pause.QuadPart = -10000;  // 1 ms
    for (ULONG waited = 0; InterlockedCompareExchange(&Bus.RelationQueries, 0, 0) == before; ++waited) {
        if (waited == 30000) {
            return STATUS_IO_TIMEOUT;
        }
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Plug(ULONG* number, NTSTATUS* startStatus) {
    auto* bus = Bus.Function ? static_cast<BusFunctionExtension*>(Bus.Function->DeviceExtension) : nullptr;
    if (!bus || Bus.Plugs >= kMaxPlugs) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDEVICE_OBJECT pdo;
    NTSTATUS status = IoCreateDevice(Bus.Driver, sizeof(UnitExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG plug = ++Bus.Plugs;
    auto* unit = static_cast<UnitExtension*>(pdo->DeviceExtension);
    RtlZeroMemory(unit, sizeof *unit);
    if (!AllocateLogs(unit)) {
        IoDeleteDevice(pdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    unit->Kind = kUnitDevice;
    unit->Plug = plug;
    unit->Reported = 1;
    KeInitializeSpinLock(&unit->Lock);
    // The sample clock runs from the frame of the plug.
    unit->Clock = unit_model::CaptureClock{};
    unit->Clock.anchor_frame = FrameNow();
    unit->StartStatus = STATUS_IO_TIMEOUT;
    KeInitializeEvent(&unit->Started, NotificationEvent, FALSE);
    KeInitializeEvent(&unit->Removed, NotificationEvent, FALSE);
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    KIRQL irql;
    KeAcquireSpinLock(&Bus.Lock, &irql);
    Bus.Units[plug - 1] = pdo;
    Bus.Served[plug - 1] = pdo;
    KeReleaseSpinLock(&Bus.Lock, irql);

    IoInvalidateDeviceRelations(bus->Pdo, BusRelations);
    WaitFor(&unit->Started);
    *number = plug;
    *startStatus = unit->StartStatus;
    if (NT_SUCCESS(unit->StartStatus)) {
        *startStatus = PnpBarrier(bus);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Unplug(ULONG number, bool surprise) {
    auto* bus = static_cast<BusFunctionExtension*>(Bus.Function->DeviceExtension);
    PDEVICE_OBJECT pdo = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&Bus.Lock, &irql);
    if (number >= 1 && number <= kMaxPlugs) {
        pdo = Bus.Units[number - 1];
        Bus.Units[number - 1] = nullptr;
    }
    KeReleaseSpinLock(&Bus.Lock, irql);
    if (!pdo) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* unit = static_cast<UnitExtension*>(pdo->DeviceExtension);
    if (surprise) {
        GoAway(unit);
    }
    unit->Reported = 0;
    IoInvalidateDeviceRelations(bus->Pdo, BusRelations);
    return WaitFor(&unit->Removed) ? PnpBarrier(bus) : STATUS_IO_TIMEOUT;
}

// The unit of a plug number still served, held against its removal; null
// when there is none.
UnitExtension* HoldUnit(ULONG number) {
    UnitExtension* unit = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&Bus.Lock, &irql);
    if (number >= 1 && number <= kMaxPlugs && Bus.Served[number - 1]) {
        unit = static_cast<UnitExtension*>(Bus.Served[number - 1]->DeviceExtension);
        InterlockedIncrement(&unit->Serving);
    }
    KeReleaseSpinLock(&Bus.Lock, irql);
    return unit;
}

// Copies a ring log's entries from the query's index on into the output
// after its reply header: the number of bytes written.
ULONG ReadLog(const BusLogQuery& query, UCHAR* output, ULONG room, const UCHAR* ring, ULONG entries,
              ULONG entryBytes, ULONGLONG total) {
    BusLogReply reply = {};
    reply.Total = total;
    ULONGLONG first = total > entries ? total - entries : 0;
    reply.First = query.Index > first ? query.Index : first;
    if (reply.First > total) {
        reply.First = total;
    }
    ULONGLONG count = total - reply.First;
    ULONG fits = (room - sizeof reply) / entryBytes;
    reply.Count = static_cast<uint32_t>(count < fits ? count : fits);
    for (ULONG i = 0; i < reply.Count; ++i) {
        RtlCopyMemory(output + sizeof reply + i * entryBytes, ring + (reply.First + i) % entries * entryBytes,
                      entryBytes);
    }
    RtlCopyMemory(output, &reply, sizeof reply);
    return sizeof reply + reply.Count * entryBytes;
}

// A scripting request on a unit: its status, and the output's length.
NTSTATUS ScriptUnit(UnitExtension* unit, ULONG code, UCHAR* buffer, ULONG input, ULONG output,
                    ULONG_PTR* information) {
    switch (code) {
        case kBusMidiIn: {
            const auto* request = reinterpret_cast<const BusMidiIn*>(buffer);
            if (input < FIELD_OFFSET(BusMidiIn, Bytes) || request->Count > kBusMaxMidiIn ||
                input < FIELD_OFFSET(BusMidiIn, Bytes) + request->Count) {
                return STATUS_INVALID_PARAMETER;
            }
            UnitLock lock(unit);
            if (unit->MidiInCount + request->Count > kMidiInBytes) {
                return STATUS_BUFFER_OVERFLOW;
            }
            for (ULONG i = 0; i < request->Count; ++i) {
                unit->MidiIn[(unit->MidiInHead + unit->MidiInCount++) % kMidiInBytes] = request->Bytes[i];
            }
            WakeReader(unit, FrameNow() + 1);
            return STATUS_SUCCESS;
        }
        case kBusFault: {
            if (input < sizeof(BusFault)) {
                return STATUS_INVALID_PARAMETER;
            }
            UnitLock lock(unit);
            RtlCopyMemory(&unit->Fault, buffer, sizeof(BusFault));
            return STATUS_SUCCESS;
        }
        case kBusShortCapture: {
            if (input < sizeof(BusShortCapture)) {
                return STATUS_INVALID_PARAMETER;
            }
            UnitLock lock(unit);
            RtlCopyMemory(&unit->ShortCapture, buffer, sizeof(BusShortCapture));
            return STATUS_SUCCESS;
        }
        case kBusUnitState: {
            if (output < sizeof(BusUnitState)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            BusUnitState state = {};
            {
                UnitLock lock(unit);
                state.Frame = static_cast<uint32_t>(FrameNow());
                state.Gone = unit->Gone;
                state.Configured = unit->Configured;
                for (const Transfer& t : unit->Pending) {
                    if (t.Used) {
                        ++(t.Kind == kIsochronous ? state.PendingIso : state.PendingBulk);
                    }
                }
                state.CapturePackets = unit->CapturePackets;
                state.PlayedPackets = unit->PlayedPackets;
                state.FailedTransfers = unit->FailedTransfers;
                state.Cancelled = unit->Cancelled;
                state.MidiInQueued = unit->MidiInCount;
                state.MostLate = unit->MostLate;
                state.TimerRuns = static_cast<uint32_t>(Bus.TimerRuns);
                state.VendorRequests = unit->VendorRequests;
                state.VendorValue = unit->VendorValue;
                state.CaptureIndex = static_cast<uint32_t>(unit->CaptureSent);
            }
            RtlCopyMemory(buffer, &state, sizeof state);
            *information = sizeof state;
            return STATUS_SUCCESS;
        }
        case kBusPlayed:
        case kBusPackets:
        case kBusMidiOut: {
            if (input < sizeof(BusLogQuery) || output < sizeof(BusLogReply)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            BusLogQuery query;
            RtlCopyMemory(&query, buffer, sizeof query);
            UnitLock lock(unit);
            if (code == kBusPlayed) {
                *information =
                    ReadLog(query, buffer, output, unit->Played, kPlayedBytes, 1, unit->PlayedTotal);
            } else if (code == kBusPackets) {
                *information = ReadLog(query, buffer, output, reinterpret_cast<const UCHAR*>(unit->Packets),
                                       kPacketEntries, sizeof(BusPacket), unit->PacketTotal);
            } else {
                *information = ReadLog(query, buffer, output, reinterpret_cast<const UCHAR*>(unit->MidiOut),
                                       kMidiEntries, sizeof(BusMidiWord), unit->MidiOutTotal);
            }
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS BusControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = stack->Parameters.DeviceIoControl;
    auto* buffer = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    ULONG code = parameters.IoControlCode;
    switch (code) {
        case kBusPlug: {
            if (parameters.OutputBufferLength < 2 * sizeof(ULONG)) {
                return Complete(irp, STATUS_INVALID_PARAMETER);
            }
            ULONG number = 0;
            NTSTATUS started = STATUS_UNSUCCESSFUL;
            NTSTATUS status = Plug(&number, &started);
            buffer[0] = number;
            buffer[1] = static_cast<ULONG>(started);
            return Complete(irp, status, NT_SUCCESS(status) ? 2 * sizeof(ULONG) : 0);
        }
        case kBusUnplug:
        case kBusSurpriseUnplug: {
            if (parameters.InputBufferLength < sizeof(ULONG) ||
                parameters.OutputBufferLength < sizeof(ULONG)) {
                return Complete(irp, STATUS_INVALID_PARAMETER);
            }
            buffer[0] = static_cast<ULONG>(Unplug(buffer[0], code == kBusSurpriseUnplug));
            return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
        }
        case kBusMidiIn:
        case kBusFault:
        case kBusShortCapture:
        case kBusUnitState:
        case kBusPlayed:
        case kBusPackets:
        case kBusMidiOut: {
            if (parameters.InputBufferLength < sizeof(ULONG)) {
                return Complete(irp, STATUS_INVALID_PARAMETER);
            }
            UnitExtension* unit = HoldUnit(buffer[0]);
            if (!unit) {
                return Complete(irp, STATUS_INVALID_PARAMETER);
            }
            ULONG_PTR information = 0;
            NTSTATUS status =
                ScriptUnit(unit, code, reinterpret_cast<UCHAR*>(buffer), parameters.InputBufferLength,
                           parameters.OutputBufferLength, &information);
            InterlockedDecrement(&unit->Serving);
            return Complete(irp, status, information);
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---- The bus driver ----

NTSTATUS NTAPI SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The bus's own device: started below first; its relations are the plugged
// units; everything else goes down to the root's device.
NTSTATUS BusFunctionPnp(BusFunctionExtension* bus, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
            if (IoCallDriver(bus->Lower, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            }
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
                InterlockedIncrement(&Bus.RelationQueries);
                PDEVICE_OBJECT units[kMaxPlugs];
                ULONG count = PluggedUnits(units);
                ULONG_PTR information = 0;
                NTSTATUS status = Relations(units, count, &information);
                if (!NT_SUCCESS(status)) {
                    return Complete(irp, status);
                }
                irp->IoStatus.Status = STATUS_SUCCESS;
                irp->IoStatus.Information = information;
            }
            break;
        case IRP_MN_REMOVE_DEVICE: {
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(bus->Lower, irp);
            IoDetachDevice(bus->Lower);
            PDEVICE_OBJECT device = Bus.Function;
            Bus.Function = nullptr;
            IoDeleteDevice(device);
            return status;
        }
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->Lower, irp);
}

NTSTATUS NTAPI BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
    ULONG kind = device->DeviceExtension ? *static_cast<ULONG*>(device->DeviceExtension) : 0;
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    switch (kind) {
        case kControlDevice:
            switch (major) {
                case IRP_MJ_CREATE:
                case IRP_MJ_CLOSE:
                case IRP_MJ_CLEANUP:
                    return Complete(irp, STATUS_SUCCESS);
                case IRP_MJ_DEVICE_CONTROL:
                    return BusControl(irp);
                default:
                    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
            }
        case kBusFunction: {
            auto* bus = static_cast<BusFunctionExtension*>(device->DeviceExtension);
            if (major == IRP_MJ_PNP) {
                return BusFunctionPnp(bus, irp);
            }
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(bus->Lower, irp);
        }
        case kUnitDevice: {
            auto* unit = static_cast<UnitExtension*>(device->DeviceExtension);
            switch (major) {
                case IRP_MJ_INTERNAL_DEVICE_CONTROL:
                    return UnitInternalControl(unit, irp);
                case IRP_MJ_PNP:
                    return UnitPnp(device, unit, irp);
                case IRP_MJ_POWER: {
                    NTSTATUS status = irp->IoStatus.Status;
                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                    return status;
                }
                default:
                    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
            }
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS NTAPI BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    if (Bus.Function) {
        return STATUS_DEVICE_ALREADY_ATTACHED;  // one test bus
    }
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(BusFunctionExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* bus = static_cast<BusFunctionExtension*>(device->DeviceExtension);
    bus->Kind = kBusFunction;
    bus->Pdo = pdo;
    bus->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (!bus->Lower) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    Bus.Function = device;
    return STATUS_SUCCESS;
}

VOID NTAPI BusUnload(PDRIVER_OBJECT driver) {
    KeCancelTimer(&Bus.Timer);
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, kLinkName);
    IoDeleteSymbolicLink(&linkName);
    // The control device is the last one left.
    while (driver->DeviceObject) {
        IoDeleteDevice(driver->DeviceObject);
    }
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        driver->MajorFunction[i] = BusDispatch;
    }
    driver->DriverExtension->AddDevice = BusAddDevice;
    driver->DriverUnload = BusUnload;
    KeInitializeSpinLock(&Bus.Lock);
    Bus.Driver = driver;
    KeInitializeTimerEx(&Bus.Timer, NotificationTimer);
    KeInitializeDpc(&Bus.TimerDpc, TimerTick, nullptr);
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, kDeviceName);
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(ControlExtension), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static_cast<ControlExtension*>(device->DeviceExtension)->Kind = kControlDevice;
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, kLinkName);
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    LARGE_INTEGER due;
    due.QuadPart = -10000;  // 1 ms
    KeSetTimerEx(&Bus.Timer, due, 1, &Bus.TimerDpc);
    return STATUS_SUCCESS;
}
