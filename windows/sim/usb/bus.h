// The simulated USB bus and its units, for tests of a USB client driver over
// the simulated kernel. A unit is plugged with its descriptors; its PDO
// answers IRP_MJ_PNP and, on IRP_MJ_INTERNAL_DEVICE_CONTROL, the URBs of
// IOCTL_INTERNAL_USB_SUBMIT_URB and IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME:
//
// - control requests (descriptors, configuration and interface selection,
//   vendor requests, the frame number, the controller's name) complete inside
//   IoCallDriver, or from the bus's own thread at DISPATCH_LEVEL when the unit
//   is plugged with async_control;
// - transfers are scheduled on the bus's 1 ms frames, which follow the virtual
//   clock (Kernel::advance), and complete at DISPATCH_LEVEL on the thread that
//   advances it once their frames have passed; while pending they can be
//   cancelled (STATUS_CANCELLED, USBD_STATUS_CANCELED);
// - what the real stack refuses (a stale or foreign pipe handle, a packet
//   longer than its endpoint's, offsets outside the buffer, a URB shorter than
//   its function's) is completed at once with a USBD error and
//   STATUS_INVALID_PARAMETER.
//
// Capture packets carry the unit's own sample clock and a known signal (or a
// given stream of samples, and given lengths); what playback packets carry,
// the MIDI OUT packets and every request are recorded. Faults come on demand:
// failing frames, stalls that hold submissions until their cancel, refusals.
// Each isochronous transfer's events, and which capture completion a
// submission was made from, are told to tools as they happen.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/sim/nt/kernel.h"
#include "windows/sim/usb/unit_model.h"
#include "windows/sim/usb/usb.h"

namespace winsim {

class UnitState;

// Bytes of one frame of the unit's audio format: two channels of 24 bits.
constexpr ULONG kUsbFrameBytes = unit_model::kFrameBytes;

enum class ControlKind {
    GetDescriptor,
    SelectConfiguration,
    SelectInterface,
    ControllerName,
    Vendor,
    FrameNumber,
    Other
};

// One control request and its answer. line is the traffic line:
//   get-descriptor type=T index=I length=L -> status=0x... usbd=0x... bytes=N
//   select-configuration interfaces=N -> status=0x... usbd=0x...
//   select-configuration none -> status=0x... usbd=0x...
//   select-interface interface=I alternate=A -> status=0x... usbd=0x... pipes=N
//   controller-name length=L -> status=0x...
//   vendor request=R value=V index=X -> status=0x...
//   frame-number -> status=0x... frame=N
//   urb function=0x.... -> status=0x... usbd=0x...
struct ControlRecord {
    ControlKind kind = ControlKind::Other;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    std::string line;
};

// One transfer as it ended: completed, cancelled or refused at submission.
struct TransferRecord {
    UCHAR endpoint = 0;
    bool isochronous = false;
    bool refused = false;               // completed inside IoCallDriver
    bool held = false;                  // stayed unscheduled (a stall) until it ended
    ULONG start_frame = 0;              // isochronous; bulk: the frame it completed in
    std::vector<ULONG> packet_lengths;  // isochronous: OUT as given, IN as received
    ULONG length = 0;                   // bulk: the bytes moved
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    // The number of the isochronous IN completion whose routine was running
    // on the submitting thread when the transfer reached the bus (what it
    // answers); none for a submission made outside one (from a thread).
    std::optional<uint64_t> answers;
};

// What the bus does with an isochronous transfer, as it happens, for tools
// that print a scenario's events.
struct TransferEvent {
    enum Phase {
        Submitted,   // accepted and scheduled
        Held,        // accepted into a stall: unscheduled until cancelled
        Refused,     // completed inside IoCallDriver: refused, or cancelled before it arrived
        Completing,  // about to complete (its completion routine runs next)
        Completed,   // its completion routine has returned
    };
    Phase phase = Submitted;
    UCHAR endpoint = 0;
    bool in = false;
    // OUT: its submission on the endpoint, counted from 0. IN: its completion
    // on the endpoint (refusals included), counted from 0; from Refused or
    // Completing on.
    uint64_t number = 0;
    std::optional<ULONG> start_frame;   // none when refused or held
    std::vector<ULONG> packet_lengths;  // OUT as given; IN as received (0 each when it failed)
    NTSTATUS status = STATUS_SUCCESS;   // Refused, Completing, Completed
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    std::optional<uint64_t> answers;  // as TransferRecord's
    // IN, Completing: the frame of the given capture stream its first packet
    // carries (0 without one).
    uint64_t source_frame = 0;
};

// A bulk transfer's submission (accepted, held or completed inside
// IoCallDriver) or completion, for tools that trace the MIDI pipes.
struct BulkEvent {
    bool in = false;
    bool done = false;
    ULONG bytes = 0;       // submitted, or moved when done
    size_t in_flight = 0;  // OUT submissions: the OUT transfers the unit holds, this one included
    NTSTATUS status = STATUS_SUCCESS;
};

struct UsbUnitOptions {
    // As the unit reports them; the default unit's table unless given.
    std::vector<uint8_t> device_descriptor;
    std::vector<uint8_t> configuration_descriptor;
    // The host controller's name, and the length word the bus reports (in
    // UTF-16 characters) when it should differ from the name's.
    std::u16string controller_name = u"\\Device\\USBFDO-0";
    std::optional<ULONG> controller_length;
    // The unit goes away at, or fails, its K-th control request (from 1; 0
    // never). A failure answers these statuses.
    int unplug_at = 0;
    int fail_request = 0;
    USBD_STATUS fail_usbd = USBD_STATUS_STALL_PID;
    NTSTATUS fail_status = STATUS_UNSUCCESSFUL;
    // Control requests return STATUS_PENDING and complete from the bus's thread.
    bool async_control = false;
    // The unit's frames begin this many microseconds (0..999) after each whole
    // millisecond of the virtual clock; its first frame runs from time 0.
    uint32_t frame_phase_us = 0;
    // The unit's own host controller counts its frames from this number: the
    // driver sees (in the current frame number and the transfers' start
    // frames) the bus's frame plus the base.
    uint32_t frame_base = 0;
    // Non-zero: the capture signal is a ramp of this step whose sample clock
    // counts from virtual time 0 (whatever the plug time), so that units of
    // one rate carry the same values at the same time: frame k carries
    // channel 0 = (k x step) mod 2^23 and channel 1 = 0x7FFFFF - that.
    uint32_t capture_ramp = 0;
    // Called with each control request's record as the unit answers it, on
    // the answering thread, before the request completes (so the driver's
    // state is as it was when it sent it). The unit's lock is held: it must
    // not call the unit.
    std::function<void(const ControlRecord&)> on_control;
    // Called with every isochronous transfer's events, on the thread that
    // causes them, without the unit's lock.
    std::function<void(const TransferEvent&)> on_transfer;
    // Called with every bulk transfer's events, on the thread that causes
    // them, without the unit's lock (a completion's before its routine runs).
    std::function<void(const BulkEvent&)> on_bulk;
};

// One playback packet as the unit took it in its frame.
struct PlayedPacket {
    UCHAR endpoint = 0;
    ULONG frame = 0;
    std::vector<uint8_t> bytes;

    ULONG frames() const { return static_cast<ULONG>(bytes.size() / kUsbFrameBytes); }
    // The signed 24-bit sample of a channel (0 or 1) in one of its frames.
    int32_t sample(ULONG frame_index, int channel) const;
};

// What becomes of one capture packet, counted from 0 over the unit's capture
// packets.
struct CaptureFault {
    enum Kind { Short, Empty, Failed };
    uint64_t packet = 0;
    Kind kind = Short;
    ULONG frames = 0;                               // Short: the frames it carries
    USBD_STATUS status = USBD_STATUS_ISO_TD_ERROR;  // Failed: the packet's status
};

// The next transfers on an endpoint (0: any) that fail: completed in their
// time with the statuses, or refused inside IoCallDriver.
struct TransferFault {
    UCHAR endpoint = 0;
    int count = 1;
    bool refuse = false;
    USBD_STATUS usbd = USBD_STATUS_DEV_NOT_RESPONDING;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
};

// A unit on the bus: a handle on its state, which stays readable after its
// removal.
class UsbUnit {
  public:
    explicit UsbUnit(std::shared_ptr<UnitState> state) : state_(std::move(state)) {}

    int number() const;            // the kernel's unit number
    NTSTATUS plug_status() const;  // of its start
    bool plugged() const;          // not yet removed by Plug and Play
    bool gone() const;             // went away (unplugged, or at its unplug_at request)
    PDEVICE_OBJECT pdo() const;    // null once removed
    // Goes away now: every pending request completes with USBD_STATUS_DEVICE_GONE
    // and STATUS_DEVICE_NOT_CONNECTED, every later one is refused so; then the
    // Plug and Play removal runs: its status, as Kernel::unplug answers it
    // (STATUS_INVALID_PARAMETER once the unit was removed). At PASSIVE_LEVEL.
    NTSTATUS unplug();

    // The configuration the driver selected.
    bool configured() const;
    int alternate(UCHAR interface_number) const;  // -1 while not selected
    USBD_PIPE_HANDLE pipe(UCHAR endpoint) const;  // the open pipe's handle, or null
    size_t pending(UCHAR endpoint = 0) const;     // transfers pending on it (0: on any)

    // Traffic: control requests in order (since the last take), and transfers.
    std::vector<ControlRecord> control_traffic() const;
    std::vector<ControlRecord> take_control_traffic();
    std::vector<TransferRecord> transfers() const;
    std::vector<TransferRecord> take_transfers();

    // Isochronous scheduling: with nothing scheduled on the pipe, an ASAP
    // transfer starts at the current frame plus this latency (2 unless set).
    void set_start_latency(UCHAR endpoint, ULONG frames);

    // The capture sample clock: rate in millihertz (44,100,000 unless set) and
    // phase in millionths of a frame, both from the current frame on; a
    // jitter pattern of frame shifts of the packet boundaries, by frame number
    // modulo its length (a pattern that sums to 0 keeps the rate).
    void set_capture_rate(uint64_t millihertz);
    void set_capture_phase(ULONG millionths);
    void set_capture_jitter(std::vector<int> frames);
    void inject_capture(CaptureFault fault);
    // The capture packet of a frame reports this many bytes received (beyond
    // its room too, as outside input may), carrying as many of its frames as
    // the bytes and the room hold.
    void set_capture_length(uint64_t frame, ULONG bytes);
    // The captured samples: 6-byte frames of this stream, used in a loop; the
    // stream moves on by the frames each packet carries (a shortened packet
    // carries the first frames it would have carried). Empty: the signal of
    // capture_sample again.
    void set_capture_data(std::vector<uint8_t> frames);
    uint64_t capture_packets() const;  // produced so far
    // The capture signal: channel's signed 24-bit sample at the clock's index.
    static int32_t capture_sample(int channel, uint64_t index);
    // The options' ramp of the step: channel's sample at the clock's index.
    static int32_t ramp_sample(uint32_t step, int channel, uint64_t index);

    std::vector<PlayedPacket> played() const;
    std::vector<PlayedPacket> take_played();
    // The packets of the isochronous OUT transfers accepted and scheduled but
    // not played yet, as their buffers hold them now, each with its frame.
    std::vector<PlayedPacket> scheduled() const;

    void fail_transfers(TransferFault fault);
    // Isochronous transfers on the endpoint that hold any of these frames
    // complete in their time with a USBD error.
    void fail_frames(UCHAR endpoint, uint64_t first_frame, uint64_t count);
    // Isochronous submissions on the endpoint made during these frames stay
    // unscheduled until they are cancelled (or the unit goes away).
    void stall(UCHAR endpoint, uint64_t first_frame, uint64_t count);
    // The nth control request from now (counted from 1) fails as the options'
    // fail_request does; it replaces a failure asked for before.
    void fail_control_request(int nth);
    // From the next time the endpoint's pipe opens, its nth submission
    // (counted from 1) is refused inside IoCallDriver.
    void refuse_after_open(UCHAR endpoint, int nth);
    // Transfers that end in the same frame complete in their order of
    // submission (the default), or every OUT transfer before the IN ones, or
    // every IN transfer before the OUT ones.
    enum class FrameOrder { Submission, OutFirst, InFirst };
    void set_frame_order(FrameOrder order);

    // Bulk MIDI: every OUT transfer as 4-byte packets (little-endian words);
    // bytes the unit sends on its IN endpoint, to the pending reads.
    std::vector<uint32_t> midi_out() const;
    std::vector<uint32_t> take_midi_out();
    void queue_midi_in(const std::vector<uint8_t>& bytes);
    // While stalled, OUT transfers are accepted and held; the end of the stall
    // completes the held ones at the next frame. release_midi_out completes
    // the oldest held ones now, in order, on the caller's thread.
    void set_midi_out_stall(bool on);
    void release_midi_out(size_t count);
    // The next reads (the pending one first) complete at the next frame with
    // this USBD error, carrying no bytes; queued bytes stay queued.
    void fail_midi_in(int count, USBD_STATUS usbd = USBD_STATUS_DEV_NOT_RESPONDING);
    // Both bulk pipes complete inside IoCallDriver: an OUT transfer at once,
    // a read when bytes are queued (or it fails).
    void set_midi_sync(bool on);
    // OUT transfers the unit holds now (held ones included).
    size_t midi_out_in_flight() const;
    void queue_midi_in_packets(const std::vector<uint32_t>& packets);

  private:
    std::shared_ptr<UnitState> state_;
};

// The bus of a simulated kernel (made on first use, gone with the kernel).
class UsbBus {
  public:
    static UsbBus& of(Kernel& kernel);
    ~UsbBus();

    // A new unit: its PDO, the driver's AddDevice and start (Kernel::plug).
    UsbUnit plug(PDRIVER_OBJECT driver, UsbUnitOptions options = {});
    std::vector<UsbUnit> units() const;
    // The Plug and Play removal of every unit that went away while still
    // plugged, as the system runs it once a start has returned. Counts them.
    int remove_gone();

    // The frame number: offset + interrupt time / 1 ms.
    ULONG frame() const;
    void set_frame_offset(ULONG offset);
    uint64_t frame_offset() const { return frame_offset_.load(); }

  private:
    std::vector<std::shared_ptr<UnitState>> units_;
    std::atomic<uint64_t> frame_offset_{0};
};

}  // namespace winsim
