// The simulated USB bus: a unit's PDO, its control requests, the frame
// schedule of its transfers on the virtual clock, and what it records.
#include "windows/sim/usb/bus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "windows/sim/nt/state.h"
#include "windows/sim/usb/default_unit.h"
#include "windows/sim/usb/descriptors.h"
#include "windows/sim/usb/unit_model.h"
#include "windows/sim/usb/unit_status.h"

namespace winsim {

using usb::AlternateInfo;
using usb::EndpointInfo;

namespace {

// The largest value, so it loses against a real frame in std::min and is not reached by the due
// test in run_due.
constexpr uint64_t kNoFrame = UINT64_MAX;
constexpr ULONG kMaxIsoPackets = 255;  // of a full-speed transfer
using unit_model::kMicro;

// The cast to unsigned makes a negative status print as its bit pattern, so STATUS_UNSUCCESSFUL
// reads 0xC0000001.
std::string hex(LONG value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

NTSTATUS nt_status_of(USBD_STATUS usbd) { return unit_model::NtStatusOf(usbd); }

// A plain pointer wins over an MDL when a URB carries both. Null means that it carries neither,
// which callers accept for transfers of length zero.
UCHAR* buffer_of(PVOID buffer, PMDL mdl) {
    if (buffer) return static_cast<UCHAR*>(buffer);
    return mdl ? static_cast<UCHAR*>(MmGetMdlVirtualAddress(mdl)) : nullptr;
}

// Returns the status from its own argument, because the IRP belongs to its owner again after
// IoCompleteRequest and may already be freed.
NTSTATUS complete_here(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Interrupt pipes run as bulk ones, in the direction of their endpoint.
enum class Kind { Isochronous, BulkOut, BulkIn };

struct OpenPipe {
    USBD_PIPE_HANDLE handle = nullptr;
    EndpointInfo endpoint;
    UCHAR interface_number = 0;
    // The driver's own MaximumTransferSize from when the pipe was opened. Longer bulk transfers
    // are refused.
    ULONG max_transfer = 0;
};

struct PendingTransfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    Kind kind = Kind::Isochronous;
    UCHAR endpoint = 0;
    uint64_t due = kNoFrame;  // the frame it completes at; none for a read waiting for data or one held
    // For an isochronous transfer the frame of its first packet; for a bulk one the frame in which
    // it finished, set at the end.
    uint64_t start = 0;
    ULONG packets = 0;
    // Chosen when the transfer is submitted and applied when it completes, so the transfer still
    // takes its normal time.
    std::optional<TransferFault> fault;
    bool cancelling = false;  // its cancel routine has it
    bool held = false;        // in a stall: unscheduled until cancelled
    // Rises with each queued transfer across all endpoints of the unit, and settles the order of
    // transfers due in the same frame.
    uint64_t order = 0;
    uint64_t number = 0;  // an OUT transfer's submission on its endpoint
    // The number of the IN completion whose routine submitted this transfer; empty when it was
    // submitted elsewhere.
    std::optional<uint64_t> answers;
};

// A finished transfer, completed once the unit's lock is released, with the
// event that tells it (isochronous transfers only).
struct Completion {
    PIRP irp;
    NTSTATUS status;
    std::optional<TransferEvent> event;
    std::optional<BulkEvent> bulk = std::nullopt;
};

// The isochronous IN completions whose routines run on this thread now,
// innermost last: what a submission made inside one answers.
struct RunningCompletion {
    // Used for comparison only, so the bare address is enough.
    const void* unit;
    uint64_t number;
};
// Kept per thread, so a submission made elsewhere at the same moment is not taken for an answer.
// It is a stack because one completion routine can lead to another completion.
thread_local std::vector<RunningCompletion> t_running;

// A frame window of a fault: [first, first + count) on an endpoint.
struct FrameWindow {
    UCHAR endpoint = 0;
    uint64_t first = 0;
    uint64_t count = 0;
    // Subtracts rather than adds, so a window with a huge count cannot overflow. With first 100
    // and count 5, frame 104 is inside and 105 is not.
    bool holds(uint64_t frame) const { return frame >= first && frame - first < count; }
    // Overlap of two half-open ranges. A window of 100 to 104 meets 8 frames from 103, but not
    // those from 105, and not 4 frames from 96.
    bool meets(uint64_t start, uint64_t frames) const {
        return start < first + count && first < start + frames;
    }
};

// The nth submission after the endpoint's pipe next opens is refused.
struct OpenRefusal {
    UCHAR endpoint = 0;
    int nth = 0;
    bool counting = false;  // the pipe opened since the rule was given
    int seen = 0;
};

// A control request's answer: the traffic line is request + " -> status=..."
// [+ " usbd=..."] + extra.
struct Answer {
    // The defaults describe a success, so the code that answers a request changes the statuses
    // only when it refuses.
    ControlKind kind = ControlKind::Other;
    std::string request;
    bool has_usbd = true;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    std::string extra;
};

// Declared early because submit_transfer installs it, while its body needs the complete UnitState.
VOID NTAPI cancel_transfer(PDEVICE_OBJECT DeviceObject, PIRP Irp);

}  // namespace

// ---- A unit's state -----------------------------------------------------------

class UnitState : public ClockClient {
  public:
    // Empty descriptors are replaced by the default unit's, so the rest of the class can rely on
    // both being filled unless a caller gave its own.
    UnitState(UsbBus* bus, UsbUnitOptions options) : bus_(bus), options_(std::move(options)) {
        if (options_.device_descriptor.empty())
            options_.device_descriptor.assign(std::begin(kDefaultUnitDeviceDescriptor),
                                              std::end(kDefaultUnitDeviceDescriptor));
        if (options_.configuration_descriptor.empty())
            options_.configuration_descriptor.assign(std::begin(kDefaultUnitConfigurationDescriptor),
                                                     std::end(kDefaultUnitConfigurationDescriptor));
    }
    // The control thread uses the members of this object, so it is joined before any of them is
    // destroyed.
    ~UnitState() override { stop_thread(); }

    const UsbUnitOptions& options() const { return options_; }

    // ---- ClockClient
    int64_t next_due() override {
        std::lock_guard lock(m);
        uint64_t first = kNoFrame;
        for (const PendingTransfer& p : pending) {
            // A transfer in the hands of its cancel routine is left out. Its frame would otherwise
            // stay the earliest one and the clock would be called for it again and again.
            if (!p.cancelling) first = std::min(first, p.due);
        }
        // No transfer is scheduled: the clock has nothing to wake this unit for.
        if (first == kNoFrame) return INT64_MAX;
        uint64_t offset = bus_->frame_offset();
        // The reverse of frame_at. With an offset of 10, a transfer due at frame 12 is due 2 ms
        // plus the phase after time zero. A frame at or before the offset is due at once.
        return first <= offset ? 0 : static_cast<int64_t>((first - offset) * kMillisecond) + phase();
    }

    // Completes what is due in three steps: pick and sort under the lock, finish data and statuses
    // under the lock, then call the completion routines without it.
    void run_due(int64_t now) override {
        uint64_t frame = frame_at(now);
        std::vector<Completion> done;
        {
            std::lock_guard lock(m);
            // Positions are kept instead of pointers, and nothing is erased from the list until
            // all due transfers have been handled, so they stay valid throughout.
            std::vector<size_t> due;
            for (size_t i = 0; i < pending.size(); i++) {
                if (!pending[i].cancelling && pending[i].due <= frame) due.push_back(i);
            }
            // In their frame's order of submission, unless a direction goes
            // first.
            auto rank = [this](size_t i) {
                // Bit 7 of an endpoint address is its direction, set for IN.
                bool in = (pending[i].endpoint & 0x80) != 0;
                bool later = frame_order == UsbUnit::FrameOrder::OutFirst  ? in
                             : frame_order == UsbUnit::FrameOrder::InFirst ? !in
                                                                           : false;
                // Compares the due frame first, then the favoured direction, then the order of
                // submission. Under OutFirst an IN transfer submitted before an OUT one of the
                // same frame gets later = true and so follows it.
                return std::make_tuple(pending[i].due, later, pending[i].order);
            };
            std::sort(due.begin(), due.end(), [&rank](size_t a, size_t b) { return rank(a) < rank(b); });
            std::vector<bool> finished(pending.size(), false);
            for (size_t i : due) {
                PendingTransfer& p = pending[i];
                if (p.kind == Kind::BulkIn && !p.fault && midi_in.empty()) {
                    p.due = kNoFrame;  // an earlier read took the data
                    continue;
                }
                // A null result means that a cancel has already taken the routine and will
                // complete the IRP. The entry must stay in the list, where cancelled looks for it.
                if (!IoSetCancelRoutine(p.irp, nullptr)) {
                    p.cancelling = true;
                    continue;
                }
                done.push_back(finish_locked(p, frame));
                finished[i] = true;
            }
            // Erases from the back, so the positions still to be visited do not shift.
            for (size_t i = pending.size(); i-- > 0;) {
                if (finished[i]) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            }
            // What is left of the queued data goes to the next waiting read one frame later, so a
            // backlog is handed out read by read.
            wake_reader_locked(frame + 1);
        }
        // Runs without the lock, because a completion routine commonly submits the next transfer
        // and that takes the same mutex, which is not recursive.
        for (const Completion& c : done) deliver(c, false);
    }

    // Completes a finished transfer (raised to DISPATCH_LEVEL if asked), its
    // events told around its completion routine; a submission inside an IN
    // transfer's routine answers it.
    void deliver(const Completion& c, bool raise) {
        if (c.bulk && options_.on_bulk) options_.on_bulk(*c.bulk);
        // Only isochronous IN completions can be answered by a submission, so only they go on the
        // thread's stack.
        bool running = c.event && c.event->in;
        if (c.event) {
            if (options_.on_transfer) options_.on_transfer(*c.event);
            if (running) t_running.push_back({this, c.event->number});
        }
        c.irp->IoStatus.Status = c.status;
        // Stays zero for transfers: the bytes moved are reported in the URB.
        c.irp->IoStatus.Information = 0;
        KIRQL irql = PASSIVE_LEVEL;
        // For callers at a lower level. Completion routines expect DISPATCH_LEVEL, and the earlier
        // level is restored right after.
        if (raise) KeRaiseIrql(DISPATCH_LEVEL, &irql);
        IoCompleteRequest(c.irp, IO_NO_INCREMENT);
        if (raise) KeLowerIrql(irql);
        if (running) t_running.pop_back();
        if (c.event && options_.on_transfer) {
            // Built from the copy in c and not from the IRP or URB, since the completion routine
            // may have freed or resubmitted both.
            TransferEvent after = *c.event;
            after.phase = TransferEvent::Completed;
            options_.on_transfer(after);
        }
    }

    // ---- Requests of the PDO
    NTSTATUS internal_device_control(PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        // This request carries no URB; its buffer and length are in the stack location, hence the
        // null passed on.
        if (code == IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME) return control(irp, nullptr);
        if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) return complete_here(irp, STATUS_INVALID_DEVICE_REQUEST);
        auto urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (!urb) return complete_here(irp, STATUS_INVALID_PARAMETER);
        USHORT function = urb->UrbHeader.Function;
        // Just these two functions take bus frames. The rest is answered as a control request,
        // unknown functions included.
        if (function == URB_FUNCTION_ISOCH_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
            return submit_transfer(irp, urb);
        return control(irp, urb);
    }

    void pnp(PDEVICE_OBJECT pdo, UCHAR minor) {
        {
            std::lock_guard lock(m);
            pdo_ = pdo;
        }
        // A surprise removal is normally followed by a remove. The second go_away then finds no
        // transfers left and changes nothing.
        if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) go_away();
        if (minor == IRP_MN_REMOVE_DEVICE) {
            // Called without the lock, because stop_thread takes it and the thread needs it to
            // finish. Only then is the unit marked removed.
            stop_thread();
            std::lock_guard lock(m);
            removed = true;
            pdo_ = nullptr;
        }
    }

    // Goes away: pending requests complete with the device-gone status, at
    // DISPATCH_LEVEL on this thread.
    void go_away() {
        std::vector<Completion> gone_irps;
        {
            // The lists are emptied under the lock and the IRPs completed after it, so their
            // routines may call into the unit again.
            std::lock_guard lock(m);
            gone_locked(gone_irps);
        }
        for (const Completion& c : gone_irps) deliver(c, true);
    }

    void cancelled(PIRP irp) {
        Completion c;
        {
            // A cancel that arrives while submit_transfer is still queuing the IRP waits here, and
            // finds the entry once the lock is free.
            std::lock_guard lock(m);
            auto it = std::find_if(pending.begin(), pending.end(),
                                   [irp](const PendingTransfer& p) { return p.irp == irp; });
            // Whoever takes the entry out of the list completes the IRP. Without an entry there is
            // nothing to complete here.
            if (it == pending.end()) return;
            c = end_locked(*it, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            pending.erase(it);
        }
        deliver(c, false);
    }

    // Needed only with async_control, where requests are queued instead of being answered on the
    // caller's thread.
    void start_thread() {
        thread_ = std::thread([this] { serve_control(); });
    }

    // Can be called repeatedly and without a running thread: joinable is false in both cases. The
    // flag is set under the lock so the waiting thread cannot miss it between its test and its
    // sleep.
    void stop_thread() {
        {
            std::lock_guard lock(m);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // The frame at an interrupt time: frame N of the unit begins at
    // (N - offset) ms plus the unit's phase.
    int64_t phase() const { return static_cast<int64_t>(options_.frame_phase_us) * 10; }
    // Times before the phase count as zero, so the first frame is the offset itself. With an
    // offset of 10 and a phase of 250 microseconds, 2.25 ms gives frame 12, and any moment earlier
    // still gives frame 11.
    uint64_t frame_at(int64_t now) const {
        int64_t since = now < phase() ? 0 : now - phase();
        return bus_->frame_offset() + static_cast<uint64_t>(since / kMillisecond);
    }
    uint64_t frame_now() const { return frame_at(static_cast<int64_t>(KeQueryInterruptTime())); }

    // Capture: the sample clock at the start of a frame, with the jitter pattern.
    uint64_t clock_at_locked(uint64_t frame) const {
        // A packet's size is the difference of two neighbouring positions, so a shift moves
        // samples between packets without losing any. At 48 a frame, a pattern of 0, 1 gives the
        // positions 0, 49, 96 and so packets of 49 and 47.
        uint64_t position = capture_clock.at(frame);
        if (!jitter.empty()) {
            int shift = jitter[frame % jitter.size()];
            // A negative shift larger than the position stops at zero instead of wrapping round.
            position = shift < 0 && static_cast<uint64_t>(-shift) > position ? 0 : position + shift;
        }
        return position;
    }
    // The clock carries on from the current frame under new settings.
    void reanchor_locked() { capture_clock.reanchor(frame_now()); }

    // Guards the state of the unit. Functions whose names end in _locked expect it held, and so do
    // the helpers they call. It is not recursive, so completion routines run without it.
    mutable std::mutex m;
    int number = 0;
    NTSTATUS plug_status = STATUS_SUCCESS;
    // Set once the PDO is removed. It is separate from gone, which is set as soon as the device
    // stops answering, possibly while the PDO still exists.
    bool removed = false;
    bool gone = false;
    // The configuration.
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
    // The bytes that the parsed alternate settings were read from, kept as long as those settings
    // are in use.
    std::vector<uint8_t> selected;
    std::vector<AlternateInfo> alternates;
    // The selected alternate setting by interface number. An interface without an open setting has
    // no entry.
    std::map<UCHAR, UCHAR> current_alternate;
    std::vector<OpenPipe> pipes;
    // Traffic.
    std::vector<ControlRecord> control_records;
    std::vector<TransferRecord> transfer_records;
    std::vector<PlayedPacket> played;
    std::vector<uint32_t> midi_out;
    std::deque<uint8_t> midi_in;
    // Scheduling and its faults.
    std::vector<PendingTransfer> pending;
    // Start latency for ASAP transfers by endpoint; an endpoint without an entry uses the default.
    std::map<UCHAR, ULONG> latency;
    // Tried in the order given. A rule whose count is used up stays in the list and is skipped.
    std::vector<TransferFault> faults;
    // The capture sample clock.
    unit_model::CaptureClock capture_clock;
    std::vector<int> jitter;
    // Numbers the capture packets over all transfers, and is what a CaptureFault's packet is
    // compared with.
    uint64_t capture_count = 0;
    std::vector<CaptureFault> capture_faults;
    std::map<uint64_t, ULONG> capture_lengths;  // by frame
    std::vector<uint8_t> capture_data;          // whole 6-byte frames, or empty
    uint64_t capture_data_frame = 0;            // the stream's next frame
    // Frame windows and refusals.
    std::vector<FrameWindow> failing_frames;
    std::vector<FrameWindow> stalls;
    std::vector<OpenRefusal> open_refusals;
    UsbUnit::FrameOrder frame_order = UsbUnit::FrameOrder::Submission;
    // Bulk MIDI: OUT transfers held while stalled; both pipes completing
    // inside IoCallDriver.
    bool bulk_out_stall = false;
    // Takes effect for bulk transfers that could complete by themselves. A read without data or a
    // held write is queued even so.
    bool bulk_sync = false;

    // The lock held: the nth control request from now fails.
    void fail_control_request_locked(int nth) { options_.fail_request = control_count_ + nth; }

    PDEVICE_OBJECT pdo() const {
        std::lock_guard lock(m);
        return pdo_;
    }

  private:
    // Whether the request fails is settled when it arrives, so the count refers to the order of
    // arrival and not of service.
    struct Queued {
        PIRP irp;
        PURB urb;
        bool fail;
    };

    // ---- Control requests
    NTSTATUS control(PIRP irp, PURB urb) {
        USHORT function = urb ? urb->UrbHeader.Function : 0xFFFF;
        // These requests may wait on a real stack, so they are checked against PASSIVE_LEVEL, the
        // other URBs against DISPATCH_LEVEL.
        bool passive_only = !urb || function == URB_FUNCTION_SELECT_CONFIGURATION ||
                            function == URB_FUNCTION_SELECT_INTERFACE;
        KIRQL irql = KeGetCurrentIrql();
        if (passive_only && irql != PASSIVE_LEVEL) {
            violation(urb ? "IOCTL_INTERNAL_USB_SUBMIT_URB" : "IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME",
                      "%s above PASSIVE_LEVEL",
                      !urb                                            ? "the controller's name"
                      : function == URB_FUNCTION_SELECT_CONFIGURATION ? "URB_FUNCTION_SELECT_CONFIGURATION"
                                                                      : "URB_FUNCTION_SELECT_INTERFACE");
        }
        if (irql > DISPATCH_LEVEL) violation("IOCTL_INTERNAL_USB_SUBMIT_URB", "above DISPATCH_LEVEL");
        std::vector<Completion> gone_irps, closed;
        NTSTATUS status;
        ULONG_PTR information = 0;
        {
            std::lock_guard lock(m);
            // Counts control requests from 1, the controller's name included. After three of them,
            // fail_control_request(1) stores 4 and so hits the very next one.
            int nth = ++control_count_;
            // The unit goes before this request is answered, so the request itself already gets
            // the device-gone status.
            if (!gone && options_.unplug_at == nth) gone_locked(gone_irps);
            bool fail = options_.fail_request == nth;
            // A gone unit answers on the caller's thread even in asynchronous mode, so nothing is
            // queued after gone_locked has emptied the queue.
            if (options_.async_control && !gone) {
                // Marked before it is queued, because the thread may complete the IRP as soon as
                // it can take it.
                IoMarkIrpPending(irp);
                queue_.push_back({irp, urb, fail});
                cv_.notify_all();
                return STATUS_PENDING;
            }
            status = answer_locked(irp, urb, fail, &information);
            // Selecting an interface or configuration can cancel transfers. They are taken out
            // under the lock and completed below, before the request that closed their pipes.
            closed = std::exchange(closing_, {});
        }
        for (const Completion& c : gone_irps) deliver(c, true);
        for (const Completion& c : closed) deliver(c, true);
        return complete_here(irp, status, information);
    }

    void serve_control() {
        std::unique_lock lock(m);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // After a stop the loop goes on until the queue is empty, so no queued IRP is left
            // without a completion.
            if (queue_.empty()) return;
            Queued q = queue_.front();
            queue_.pop_front();
            ULONG_PTR information = 0;
            NTSTATUS status = answer_locked(q.irp, q.urb, q.fail, &information);
            std::vector<Completion> closed = std::exchange(closing_, {});
            // Completion routines may send the next request from here, which needs the lock.
            lock.unlock();
            for (const Completion& c : closed) deliver(c, true);
            q.irp->IoStatus.Status = status;
            q.irp->IoStatus.Information = information;
            KIRQL irql;
            // Raised because this thread runs at passive level, while a completion from the bus
            // arrives at DISPATCH_LEVEL.
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            IoCompleteRequest(q.irp, IO_NO_INCREMENT);
            KeLowerIrql(irql);
            lock.lock();
        }
    }

    // Marks the unit gone and takes every pending request for completion.
    void gone_locked(std::vector<Completion>& irps) {
        // Set first, because the answers to the queued control requests further down depend on it.
        gone = true;
        std::vector<Completion> transfers;
        for (PendingTransfer& p : pending) {
            if (p.cancelling || !IoSetCancelRoutine(p.irp, nullptr)) {
                p.cancelling = true;  // its cancel routine completes it
                continue;
            }
            transfers.push_back(end_locked(p, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE));
        }
        // Entries that a cancel routine has taken stay behind, so that cancelled can still find
        // and complete them.
        std::erase_if(pending, [](const PendingTransfer& p) { return !p.cancelling; });
        irps.insert(irps.end(), transfers.begin(), transfers.end());
        for (Queued& q : queue_) {
            ULONG_PTR information = 0;
            // With gone set this performs nothing and answers STATUS_DEVICE_NOT_CONNECTED, while
            // the request still gets its record.
            NTSTATUS status = answer_locked(q.irp, q.urb, false, &information);
            irps.push_back({q.irp, status, std::nullopt});
        }
        queue_.clear();
    }

    // A transfer that ends without its frames (cancelled, gone): its URB's
    // status, its record, and its completion with the event.
    Completion end_locked(const PendingTransfer& p, NTSTATUS status, USBD_STATUS usbd) {
        p.urb->UrbHeader.Status = usbd;
        record_transfer_locked(p, status, usbd, false, {}, 0);
        // For an IN transfer this takes the endpoint's next completion number, so a transfer must
        // be ended just once.
        Completion c{p.irp, status, event_locked(p, TransferEvent::Completing, status, usbd, {})};
        if (p.kind != Kind::Isochronous) {
            c.bulk = bulk_done_locked(p, status);
            // The event takes its bytes from the URB's length, which still holds what was asked
            // for. Nothing was moved, so it is set to zero.
            c.bulk->bytes = 0;
        }
        return c;
    }

    NTSTATUS answer_locked(PIRP irp, PURB urb, bool fail, ULONG_PTR* information) {
        // The request is described before it is performed, because performing it overwrites fields
        // of the URB such as the transfer length.
        Answer a = describe(irp, urb);
        // A gone device comes before a planned failure: if both apply, the request reports the
        // device as gone.
        if (gone) {
            a.usbd = USBD_STATUS_DEVICE_GONE;
            a.status = STATUS_DEVICE_NOT_CONNECTED;
        } else if (fail) {
            a.usbd = options_.fail_usbd;
            a.status = options_.fail_status;
        }
        if (gone || fail) {
            if (a.kind == ControlKind::GetDescriptor) {
                urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
                a.extra = " bytes=0";
            } else if (a.kind == ControlKind::SelectInterface) {
                a.extra = " pipes=0";
            } else if (a.kind == ControlKind::FrameNumber) {
                a.extra = " frame=0";
            }
        } else {
            perform_locked(irp, urb, a, information);
        }
        // The URB's status is set for refused and successful requests alike; the controller's name
        // has no URB to set it in.
        if (urb) urb->UrbHeader.Status = a.usbd;
        std::string line = a.request + " -> status=" + hex(a.status);
        if (a.has_usbd) line += " usbd=" + hex(a.usbd);
        control_records.push_back({a.kind, a.status, a.usbd, line + a.extra});
        // Called with the lock held. The callback must therefore not call UsbUnit methods, which
        // take the same lock.
        if (options_.on_control) options_.on_control(control_records.back());
        return a.status;
    }

    // The request part of a control request's traffic line, read within the URB.
    Answer describe(PIRP irp, PURB urb) {
        Answer a;
        char text[160];
        if (!urb) {
            a.kind = ControlKind::ControllerName;
            a.has_usbd = false;
            auto length = static_cast<ULONG>(
                reinterpret_cast<ULONG_PTR>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument2));
            std::snprintf(text, sizeof text, "controller-name length=%u", length);
            a.request = text;
            return a;
        }
        USHORT length = urb->UrbHeader.Length;
        switch (urb->UrbHeader.Function) {
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
                a.kind = ControlKind::GetDescriptor;
                a.extra = " bytes=0";
                const auto& r = urb->UrbControlDescriptorRequest;
                // A URB shorter than its structure is described with zeros, since the fields
                // beyond its Length may not be there to read.
                if (length < sizeof(r)) {
                    a.request = "get-descriptor type=0 index=0 length=0";
                    break;
                }
                std::snprintf(text, sizeof text, "get-descriptor type=%u index=%u length=%u",
                              r.DescriptorType, r.Index, r.TransferBufferLength);
                a.request = text;
                break;
            }
            case URB_FUNCTION_SELECT_CONFIGURATION: {
                a.kind = ControlKind::SelectConfiguration;
                const auto& r = urb->UrbSelectConfiguration;
                if (length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface)) {
                    a.request = "select-configuration interfaces=0";
                } else if (!r.ConfigurationDescriptor) {
                    a.request = "select-configuration none";
                } else {
                    // Counts the entries found, including the null that stands for one that does
                    // not fit.
                    std::snprintf(text, sizeof text, "select-configuration interfaces=%zu",
                                  interface_entries(urb).size());
                    a.request = text;
                }
                break;
            }
            case URB_FUNCTION_SELECT_INTERFACE: {
                a.kind = ControlKind::SelectInterface;
                a.extra = " pipes=0";
                const auto& r = urb->UrbSelectInterface;
                // The interface and alternate numbers lie before Class, so a Length that reaches
                // Class covers both.
                bool readable = length >= offsetof(struct _URB_SELECT_INTERFACE, Interface) +
                                              offsetof(USBD_INTERFACE_INFORMATION, Class);
                std::snprintf(text, sizeof text, "select-interface interface=%u alternate=%u",
                              readable ? r.Interface.InterfaceNumber : 0,
                              readable ? r.Interface.AlternateSetting : 0);
                a.request = text;
                break;
            }
            case URB_FUNCTION_VENDOR_DEVICE: {
                a.kind = ControlKind::Vendor;
                // Its line carries the NT status alone; the USBD status still goes into the record
                // and the URB.
                a.has_usbd = false;
                const auto& r = urb->UrbControlVendorClassRequest;
                if (length < sizeof(r)) {
                    a.request = "vendor request=0 value=0 index=0";
                    break;
                }
                std::snprintf(text, sizeof text, "vendor request=%u value=%u index=%u", r.Request, r.Value,
                              r.Index);
                a.request = text;
                break;
            }
            case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
                a.kind = ControlKind::FrameNumber;
                a.has_usbd = false;  // its line gives the frame instead
                a.request = "frame-number";
                a.extra = " frame=0";
                break;
            default:
                std::snprintf(text, sizeof text, "urb function=0x%04X", urb->UrbHeader.Function);
                a.request = text;
                break;
        }
        return a;
    }

    // Sets both statuses together, so that the NT status stays the one that belongs to the USBD
    // status.
    void refuse(Answer& a, USBD_STATUS usbd) {
        a.usbd = usbd;
        a.status = nt_status_of(usbd);
    }

    void perform_locked(PIRP irp, PURB urb, Answer& a, ULONG_PTR* information) {
        if (!urb) return controller_name(irp, a, information);
        USHORT length = urb->UrbHeader.Length;
        switch (urb->UrbHeader.Function) {
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
                return get_descriptor(urb, a);
            case URB_FUNCTION_SELECT_CONFIGURATION:
                return select_configuration(urb, a);
            case URB_FUNCTION_SELECT_INTERFACE:
                return select_interface(urb, a);
            case URB_FUNCTION_VENDOR_DEVICE: {
                auto& r = urb->UrbControlVendorClassRequest;
                if (length < sizeof(r)) return refuse(a, USBD_STATUS_INVALID_PARAMETER);
                // The unit returns no data, so a vendor read ends successfully with a length of
                // zero.
                if (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN)
                    r.TransferBufferLength = 0;  // no data stage
                return;
            }
            case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
                if (length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER))
                    return refuse(a, USBD_STATUS_INVALID_PARAMETER);
                // The driver sees frame numbers shifted by frame_base. The start frames it gives
                // and receives are shifted by the same amount.
                auto frame = static_cast<ULONG>(frame_now() + options_.frame_base);
                urb->UrbGetCurrentFrameNumber.FrameNumber = frame;
                a.extra = " frame=" + std::to_string(frame);
                return;
            }
            default:
                return refuse(a, USBD_STATUS_INVALID_URB_FUNCTION);
        }
    }

    void controller_name(PIRP irp, Answer& a, ULONG_PTR* information) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto buffer = static_cast<UCHAR*>(stack->Parameters.Others.Argument1);
        auto length = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2));
        // The length word has to fit. Room for fewer characters than the name has is no error.
        if (!buffer || length < sizeof(ULONG)) {
            a.status = STATUS_BUFFER_TOO_SMALL;
            return;
        }
        const std::u16string& name = options_.controller_name;
        // The announced length counts characters and can be overridden by an option. What is
        // copied still follows the real name and the buffer.
        ULONG word = options_.controller_length.value_or(static_cast<ULONG>(name.size()));
        std::memcpy(buffer, &word, sizeof word);
        // Whole characters that fit after the length word: a buffer of 24 bytes takes 10 of them,
        // and with a longer name Information is 24. No terminating null is added.
        size_t characters = std::min<size_t>((length - sizeof(ULONG)) / 2, name.size());
        std::memcpy(buffer + sizeof(ULONG), name.data(), characters * 2);
        *information = sizeof(ULONG) + characters * 2;
    }

    void get_descriptor(PURB urb, Answer& a) {
        auto& r = urb->UrbControlDescriptorRequest;
        if (urb->UrbHeader.Length < sizeof(r)) return refuse(a, USBD_STATUS_INVALID_PARAMETER);
        const std::vector<uint8_t>* source = nullptr;
        if (r.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE && r.Index == 0)
            source = &options_.device_descriptor;
        if (r.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && r.Index == 0)
            source = &options_.configuration_descriptor;
        if (!source) return refuse(a, USBD_STATUS_STALL_PID);  // the unit has no other descriptor
        UCHAR* buffer = buffer_of(r.TransferBuffer, r.TransferBufferMDL);
        // A request for zero bytes needs no buffer and succeeds with zero bytes.
        if (!buffer && r.TransferBufferLength) return refuse(a, USBD_STATUS_INVALID_PARAMETER);
        // A short buffer gets the beginning and no error, so a driver can first read the
        // configuration header and then ask for its total length.
        size_t sent = std::min<size_t>(r.TransferBufferLength, source->size());
        if (sent) std::memcpy(buffer, source->data(), sent);
        r.TransferBufferLength = static_cast<ULONG>(sent);
        a.extra = " bytes=" + std::to_string(sent);
    }

    // The interface entries of a select-configuration URB, each within its
    // Length; an entry that does not fit ends the list with a null.
    static std::vector<PUSBD_INTERFACE_INFORMATION> interface_entries(PURB urb) {
        std::vector<PUSBD_INTERFACE_INFORMATION> out;
        size_t end = urb->UrbHeader.Length;
        for (size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface); offset < end;) {
            auto entry =
                reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(urb) + offset);
            // The first test makes sure that the entry's Length can be read before the others use
            // it. The second ensures that each step moves forward, so an entry with Length 0
            // cannot loop for ever.
            if (offset + GET_USBD_INTERFACE_SIZE(0) > end || entry->Length < GET_USBD_INTERFACE_SIZE(0) ||
                offset + entry->Length > end) {
                out.push_back(nullptr);
                break;
            }
            out.push_back(entry);
            offset += entry->Length;
        }
        return out;
    }

    const AlternateInfo* find_alternate(UCHAR number, UCHAR alternate) const {
        for (const AlternateInfo& a : alternates) {
            if (a.number == number && a.alternate == alternate) return &a;
        }
        return nullptr;
    }

    // An interface's information can hold the alternate setting's pipes.
    USBD_STATUS check_entry(PUSBD_INTERFACE_INFORMATION entry) const {
        // Looks in the current list of alternates, so select_configuration has to install the new
        // list before it asks.
        const AlternateInfo* alternate = find_alternate(entry->InterfaceNumber, entry->AlternateSetting);
        if (!alternate) return USBD_STATUS_INTERFACE_NOT_FOUND;
        if (!alternate->complete())
            return USBD_STATUS_INVALID_PARAMETER;  // endpoints missing from the descriptor
        // The driver sizes the entry. It must have room for a pipe per endpoint, because
        // open_interface_locked writes them without a further check.
        if (entry->Length < GET_USBD_INTERFACE_SIZE(alternate->endpoints.size()))
            return USBD_STATUS_INVALID_PARAMETER;
        return USBD_STATUS_SUCCESS;
    }

    // Handles are unique across units and kernels, so that another unit's
    // handle is foreign rather than stale.
    static USBD_PIPE_HANDLE new_handle() {
        // The addition yields the new value, so the first handle is 0x5010 and none is null. It is
        // atomic because units can open pipes on different threads.
        static std::atomic<uintptr_t> next{0x5000};
        return reinterpret_cast<USBD_PIPE_HANDLE>(next += 0x10);
    }

    // Closes the pipes of an interface (every interface: 0xFFFF); transfers
    // still pending on them end cancelled.
    void close_pipes_locked(unsigned interface_number) {
        // Goes backwards, so that erasing an entry does not shift those still to be visited.
        for (size_t i = pending.size(); i-- > 0;) {
            PendingTransfer& p = pending[i];
            bool affected = false;
            for (const OpenPipe& pipe : pipes) {
                // Transfers carry no interface number, so the open pipe with the same endpoint
                // address tells which interface they belong to.
                affected |= pipe.endpoint.address == p.endpoint &&
                            (interface_number == 0xFFFF || pipe.interface_number == interface_number);
            }
            // A transfer already being cancelled is left to its cancel routine, which completes it
            // later.
            if (!affected || p.cancelling || !IoSetCancelRoutine(p.irp, nullptr)) continue;
            // Inserted at the front because the loop runs backwards, which puts the completions in
            // the order of submission.
            closing_.insert(closing_.begin(), end_locked(p, STATUS_CANCELLED, USBD_STATUS_CANCELED));
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // The pipes are dropped last, since the loop above needs them to find the affected
        // transfers.
        std::erase_if(pipes, [interface_number](const OpenPipe& pipe) {
            return interface_number == 0xFFFF || pipe.interface_number == interface_number;
        });
    }

    // Fills an interface's information and opens its pipes.
    ULONG open_interface_locked(PUSBD_INTERFACE_INFORMATION entry) {
        // check_entry has passed for this entry, so the alternate setting exists and the Pipes
        // array is long enough for it.
        const AlternateInfo* alternate = find_alternate(entry->InterfaceNumber, entry->AlternateSetting);
        const USB_INTERFACE_DESCRIPTOR* d = alternate->descriptor;
        entry->Class = d->bInterfaceClass;
        entry->SubClass = d->bInterfaceSubClass;
        entry->Protocol = d->bInterfaceProtocol;
        entry->InterfaceHandle = new_handle();
        entry->NumberOfPipes = static_cast<ULONG>(alternate->endpoints.size());
        PUSBD_PIPE_INFORMATION information = entry->Pipes;
        for (size_t i = 0; i < alternate->endpoints.size(); i++) {
            const EndpointInfo& endpoint = alternate->endpoints[i];
            PUSBD_PIPE_INFORMATION pipe = &information[i];
            pipe->MaximumPacketSize = endpoint.max_packet;
            pipe->EndpointAddress = endpoint.address;
            pipe->Interval = endpoint.interval;
            pipe->PipeType = endpoint.type();
            pipe->PipeHandle = new_handle();
            // MaximumTransferSize is the one pipe field read here and not written: it is the
            // driver's input and becomes the limit for transfers.
            pipes.push_back({pipe->PipeHandle, endpoint, entry->InterfaceNumber, pipe->MaximumTransferSize});
            for (OpenRefusal& refusal : open_refusals) {
                // A refusal rule starts counting at the first open after it was given. Opening the
                // pipe again does not restart it.
                if (refusal.endpoint == endpoint.address && !refusal.counting) refusal.counting = true;
            }
        }
        current_alternate[entry->InterfaceNumber] = entry->AlternateSetting;
        return entry->NumberOfPipes;
    }

    void select_configuration(PURB urb, Answer& a) {
        auto& r = urb->UrbSelectConfiguration;
        if (urb->UrbHeader.Length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface))
            return refuse(a, USBD_STATUS_INVALID_PARAMETER);
        // A null descriptor deconfigures the unit: all pipes close, and their pending transfers
        // end cancelled.
        if (!r.ConfigurationDescriptor) {
            close_pipes_locked(0xFFFF);
            configuration = nullptr;
            current_alternate.clear();
            return;
        }
        const USB_CONFIGURATION_DESCRIPTOR* cd = r.ConfigurationDescriptor;
        if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
            cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || cd->wTotalLength < cd->bLength)
            return refuse(a, USBD_STATUS_INVALID_PARAMETER);
        // The stack keeps its own copy of the descriptor the driver names.
        auto bytes = reinterpret_cast<const uint8_t*>(cd);
        std::vector<uint8_t> copy(bytes, bytes + cd->wTotalLength);
        std::vector<AlternateInfo> parsed = usb::parse_configuration(copy.data(), copy.size());
        std::vector<PUSBD_INTERFACE_INFORMATION> entries = interface_entries(urb);
        // An empty list, or a null at its end for an entry that does not fit, refuses the whole
        // request before anything has changed.
        if (entries.empty() || !entries.back()) return refuse(a, USBD_STATUS_INVALID_PARAMETER);
        // The new settings are put in place for check_entry to search. If an entry fails, the
        // second swap restores the old ones. No pipe is closed until all entries have passed, so a
        // refused request leaves the old configuration working.
        std::swap(alternates, parsed);
        for (PUSBD_INTERFACE_INFORMATION entry : entries) {
            USBD_STATUS status = check_entry(entry);
            if (!USBD_SUCCESS(status)) {
                std::swap(alternates, parsed);
                return refuse(a, status);
            }
        }
        close_pipes_locked(0xFFFF);
        current_alternate.clear();
        // Moving the vector keeps its buffer where it is, so pointers into the copy remain valid.
        selected = std::move(copy);
        // A new handle for each successful selection makes the previous one stale, and
        // select_interface refuses it.
        configuration = new_handle();
        r.ConfigurationHandle = configuration;
        for (PUSBD_INTERFACE_INFORMATION entry : entries) open_interface_locked(entry);
    }

    void select_interface(PURB urb, Answer& a) {
        auto& r = urb->UrbSelectInterface;
        size_t at = offsetof(struct _URB_SELECT_INTERFACE, Interface);
        // The first comparison makes the entry's own Length readable; the second then checks that
        // the whole entry lies within the URB.
        if (urb->UrbHeader.Length < at + GET_USBD_INTERFACE_SIZE(0) ||
            urb->UrbHeader.Length < at + r.Interface.Length ||
            r.Interface.Length < GET_USBD_INTERFACE_SIZE(0))
            return refuse(a, USBD_STATUS_INVALID_PARAMETER);
        if (!configuration || r.ConfigurationHandle != configuration)
            return refuse(a, USBD_STATUS_INVALID_PARAMETER);
        USBD_STATUS status = check_entry(&r.Interface);
        if (!USBD_SUCCESS(status)) return refuse(a, status);
        // The old pipes are closed only after the new setting has passed its check, and other
        // interfaces keep theirs.
        close_pipes_locked(r.Interface.InterfaceNumber);
        a.extra = " pipes=" + std::to_string(open_interface_locked(&r.Interface));
    }

    // ---- Transfers
    NTSTATUS submit_transfer(PIRP irp, PURB urb) {
        // Decides under the lock between three ends: refused at once, completed at once, or
        // queued. The events and the completion follow after the lock is released.
        require_irql_at_most("IOCTL_INTERNAL_USB_SUBMIT_URB", DISPATCH_LEVEL);
        std::optional<TransferEvent> told;
        std::optional<BulkEvent> submitted;
        std::optional<Completion> at_once;
        {
            std::lock_guard lock(m);
            PendingTransfer p;
            p.irp = irp;
            p.urb = urb;
            // Searches from the innermost completion outwards for one of this unit, since a
            // routine of another unit may be running in between.
            for (auto it = t_running.rbegin(); it != t_running.rend(); ++it) {
                if (it->unit == this) {
                    p.answers = it->number;
                    break;
                }
            }
            USBD_STATUS refusal = validate_locked(p);
            // The checks have run even for a gone unit, because they fill in the kind and endpoint
            // that the record and the event show.
            if (gone) refusal = USBD_STATUS_DEVICE_GONE;
            NTSTATUS refusal_status = nt_status_of(refusal);
            // OUT transfers are numbered at submission, refused ones included, so a refusal leaves
            // a visible place in the sequence. IN transfers get theirs when they end.
            if (p.kind == Kind::Isochronous &&
                !(urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN))
                p.number = numbers_[p.endpoint]++;
            // An IRP cancelled before it came (its Cancel flag set) ends as cancelled.
            bool cancelled = USBD_SUCCESS(refusal) && __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST);
            if (cancelled) {
                refusal = USBD_STATUS_CANCELED;
                refusal_status = STATUS_CANCELLED;
            }
            if (USBD_SUCCESS(refusal)) {
                for (auto it = open_refusals.begin(); it != open_refusals.end(); ++it) {
                    // The count rises only for submissions on the opened endpoint, as the earlier
                    // tests stop the expression. With nth 2 the first submission makes seen 1 and
                    // passes; the second is refused and the rule erased.
                    if (!it->counting || it->endpoint != p.endpoint || ++it->seen < it->nth) continue;
                    open_refusals.erase(it);
                    refusal = USBD_STATUS_DEV_NOT_RESPONDING;
                    refusal_status = STATUS_UNSUCCESSFUL;
                    break;
                }
            }
            if (USBD_SUCCESS(refusal)) {
                for (TransferFault& fault : faults) {
                    // Endpoint 0 in a rule matches any endpoint. The first rule with uses left
                    // applies and the search ends, so one submission uses up one count.
                    if (fault.count <= 0 || (fault.endpoint && fault.endpoint != p.endpoint)) continue;
                    fault.count--;
                    if (fault.refuse) {
                        refusal = fault.usbd;
                        refusal_status = fault.status;
                    } else {
                        // The transfer is queued normally and fails when it completes.
                        p.fault = fault;
                    }
                    break;
                }
            }
            if (USBD_SUCCESS(refusal)) {
                // Comes after the refusals, so a refused transfer takes no place in the frame
                // schedule.
                refusal = schedule_locked(p);
                refusal_status = nt_status_of(refusal);
            }
            if (!USBD_SUCCESS(refusal)) {
                urb->UrbHeader.Status = refusal;
                // A transfer cancelled beforehand is recorded as not refused, because the stack
                // did not turn it down.
                record_transfer_locked(p, refusal_status, refusal, !cancelled, {}, 0);
                at_once = Completion{irp, refusal_status,
                                     event_locked(p, TransferEvent::Refused, refusal_status, refusal, {})};
                if (p.kind != Kind::Isochronous) {
                    at_once->bulk = bulk_done_locked(p, refusal_status);
                    at_once->bulk->bytes = 0;
                }
            } else if (bulk_sync && p.kind != Kind::Isochronous && p.due != kNoFrame) {
                // Completed inside IoCallDriver, with its data.
                submitted = bulk_submitted_locked(p, 1);
                // The transfer is finished without entering the list, so no cancel routine has to
                // be set or taken back.
                NTSTATUS status = finish_bulk_locked(p, frame_now());
                at_once = Completion{irp, status, std::nullopt, bulk_done_locked(p, status)};
            } else {
                IoMarkIrpPending(irp);
                // Set before the cancel routine, which finds the unit through it.
                irp->Tail.Overlay.DriverContext[0] = this;
                p.order = next_order_++;
                pending.push_back(p);
                // Installed after the entry is in the list. A cancel that starts now waits for the
                // lock and then finds its transfer.
                IoSetCancelRoutine(irp, cancel_transfer);
                // A cancel between the first test and the line above found no routine to call, so
                // the flag is tested again. If the routine can still be taken back, the transfer
                // ends here. If not, the cancel routine is already on its way and completes it.
                if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
                    // Cancelled while it was being queued.
                    pending.pop_back();
                    at_once = end_locked(p, STATUS_CANCELLED, USBD_STATUS_CANCELED);
                } else if (p.kind == Kind::Isochronous) {
                    told = event_locked(p, p.held ? TransferEvent::Held : TransferEvent::Submitted,
                                        STATUS_PENDING, USBD_STATUS_PENDING, {});
                } else {
                    submitted = bulk_submitted_locked(p, 0);
                }
            }
        }
        if (submitted && options_.on_bulk) options_.on_bulk(*submitted);
        if (!at_once) {
            if (told && options_.on_transfer) options_.on_transfer(*told);
            return STATUS_PENDING;
        }
        // Completed inside IoCallDriver, on the caller's thread and at its level.
        deliver(*at_once, false);
        // Read from the Completion, because the IRP may no longer exist after deliver.
        return at_once->status;
    }

    // A bulk submission's event; extra counts one not in the pending list.
    BulkEvent bulk_submitted_locked(const PendingTransfer& p, size_t extra) {
        BulkEvent e;
        e.in = p.kind == Kind::BulkIn;
        e.bytes = p.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        // Counts the pending OUT transfers. A transfer already in the list is found by the loop;
        // one that completes at once is not and comes in through extra.
        e.in_flight = extra;
        for (const PendingTransfer& other : pending) e.in_flight += other.kind == Kind::BulkOut;
        return e;
    }

    // An isochronous transfer's event (none for bulk transfers); an IN
    // transfer's number is taken when it ends.
    std::optional<TransferEvent> event_locked(const PendingTransfer& p, TransferEvent::Phase phase,
                                              NTSTATUS status, USBD_STATUS usbd, std::vector<ULONG> lengths) {
        // Bulk transfers have their own event type, so they get none here and take no number.
        if (p.kind != Kind::Isochronous) return std::nullopt;
        auto& r = p.urb->UrbIsochronousTransfer;
        TransferEvent e;
        e.phase = phase;
        e.endpoint = p.endpoint;
        e.in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        bool ends = phase == TransferEvent::Refused || phase == TransferEvent::Completing;
        // Raises the counter when an IN transfer is refused or completes, so that event must be
        // built once per transfer. Before its end an IN transfer shows 0.
        e.number = !e.in ? p.number : ends ? numbers_[p.endpoint]++ : 0;
        // A held or refused transfer has no frames, so its start frame keeps the event's default.
        bool scheduled = phase == TransferEvent::Submitted || (phase == TransferEvent::Completing && !p.held);
        if (scheduled) e.start_frame = static_cast<ULONG>(p.start);
        if (!e.in && p.packets) {
            for (ULONG i = 0; i < p.packets; i++) {
                // A packet ends where the next one begins, and the last at the end of the buffer.
                // The offsets 0, 288 and 576 with a length of 864 give three packets of 288 bytes.
                ULONG end = i + 1 < p.packets ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
                e.packet_lengths.push_back(end - r.IsoPacket[i].Offset);
            }
        } else if (e.in) {
            // A transfer that ended without data passes no lengths and is shown with a zero per
            // packet.
            e.packet_lengths = lengths.empty() ? std::vector<ULONG>(p.packets, 0) : std::move(lengths);
        }
        e.status = status;
        e.usbd = usbd;
        e.answers = p.answers;
        return e;
    }

    const OpenPipe* pipe_of(USBD_PIPE_HANDLE handle) const {
        for (const OpenPipe& pipe : pipes) {
            // A null handle matches no pipe.
            if (pipe.handle == handle && handle) return &pipe;
        }
        return nullptr;
    }

    // What the stack checks of a transfer before it queues it.
    USBD_STATUS validate_locked(PendingTransfer& p) {
        // Fills in kind, endpoint and packet count as it goes. A transfer refused early therefore
        // keeps the defaults for what was not yet known, such as endpoint 0 for a foreign handle.
        PURB urb = p.urb;
        if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            auto& r = urb->UrbIsochronousTransfer;
            p.kind = Kind::Isochronous;
            if (urb->UrbHeader.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket))
                return USBD_STATUS_INVALID_PARAMETER;
            const OpenPipe* pipe = pipe_of(r.PipeHandle);
            if (!pipe || pipe->endpoint.type() != UsbdPipeTypeIsochronous)
                return USBD_STATUS_INVALID_PIPE_HANDLE;
            p.endpoint = pipe->endpoint.address;
            // The flag must agree with the direction of the endpoint; it does not choose one.
            if (((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != pipe->endpoint.in())
                return USBD_STATUS_INVALID_PARAMETER;
            ULONG n = r.NumberOfPackets;
            // The count is limited before it is multiplied, so the size comparison cannot
            // overflow.
            if (n == 0 || n > kMaxIsoPackets ||
                urb->UrbHeader.Length <
                    offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + n * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
                return USBD_STATUS_INVALID_PARAMETER;
            if (r.TransferBufferLength && !buffer_of(r.TransferBuffer, r.TransferBufferMDL))
                return USBD_STATUS_INVALID_PARAMETER;
            PUSBD_ISO_PACKET_DESCRIPTOR packets = r.IsoPacket;
            for (ULONG i = 0; i < n; i++) {
                ULONG begin = packets[i].Offset;
                ULONG end = i + 1 < n ? packets[i + 1].Offset : r.TransferBufferLength;
                // Offsets may not go backwards or leave the buffer. Equal offsets are allowed and
                // make an empty packet.
                if (begin > end || end > r.TransferBufferLength) return USBD_STATUS_INVALID_PARAMETER;
                // The gap to the next offset is what a packet can carry, so it may not exceed what
                // the endpoint takes in a frame.
                if (end - begin > pipe->endpoint.max_packet) return USBD_STATUS_INVALID_PARAMETER;
            }
            p.packets = n;
            return USBD_STATUS_SUCCESS;
        }
        auto& r = urb->UrbBulkOrInterruptTransfer;
        // A bulk URB has no variable part, so its Length must cover the whole structure.
        if (urb->UrbHeader.Length < sizeof(r)) return USBD_STATUS_INVALID_PARAMETER;
        const OpenPipe* pipe = pipe_of(r.PipeHandle);
        if (!pipe ||
            (pipe->endpoint.type() != UsbdPipeTypeBulk && pipe->endpoint.type() != UsbdPipeTypeInterrupt))
            return USBD_STATUS_INVALID_PIPE_HANDLE;
        p.endpoint = pipe->endpoint.address;
        p.kind = pipe->endpoint.in() ? Kind::BulkIn : Kind::BulkOut;
        if (((r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != pipe->endpoint.in())
            return USBD_STATUS_INVALID_PARAMETER;
        if (r.TransferBufferLength > pipe->max_transfer) return USBD_STATUS_INVALID_PARAMETER;
        if (r.TransferBufferLength && !buffer_of(r.TransferBuffer, r.TransferBufferMDL))
            return USBD_STATUS_INVALID_PARAMETER;
        return USBD_STATUS_SUCCESS;
    }

    USBD_STATUS schedule_locked(PendingTransfer& p) {
        uint64_t now = frame_now();
        if (p.kind == Kind::BulkOut) {
            // During a stall the write is accepted but gets no frame. It waits for
            // release_bulk_out, the end of the stall, or a cancel.
            p.held = bulk_out_stall;
            p.due = p.held ? kNoFrame : now + 1;
            return USBD_STATUS_SUCCESS;
        }
        if (p.kind == Kind::BulkIn) {
            // An older read on the same endpoint comes first, so a new one may not take data
            // queued for it.
            bool waiting = false;
            for (const PendingTransfer& other : pending)
                waiting |= other.kind == Kind::BulkIn && other.endpoint == p.endpoint;
            // A read that is to fail needs no data and ends at the next frame. Otherwise it is
            // scheduled when data is there and no other read waits.
            p.due = p.fault || (!midi_in.empty() && !waiting) ? now + 1 : kNoFrame;
            return USBD_STATUS_SUCCESS;
        }
        auto& r = p.urb->UrbIsochronousTransfer;
        for (const FrameWindow& window : stalls) {
            // The frame of submission decides, not the frames that the transfer would have used.
            if (window.endpoint == p.endpoint && window.holds(now)) {
                p.held = true;  // no frames: it waits for its cancel
                p.due = kNoFrame;
                return USBD_STATUS_SUCCESS;
            }
        }
        bool busy = false;
        uint64_t last = 0;
        for (const PendingTransfer& other : pending) {
            if (other.kind != Kind::Isochronous || other.endpoint != p.endpoint || other.cancelling ||
                other.held)
                continue;
            busy = true;
            // The first frame after all that is scheduled on this endpoint, which is where the
            // stream can go on without a gap.
            last = std::max(last, other.start + other.packets);
        }
        // If the last scheduled frame has already passed, the stream has run dry and the endpoint
        // counts as idle.
        busy &= last >= now;
        if (r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
            auto it = latency.find(p.endpoint);
            p.start = unit_model::AsapStart(
                now, busy, last, it == latency.end() ? unit_model::kDefaultStartLatency : it->second);
            // The frame chosen is written back for the driver, in its own numbering with
            // frame_base added.
            r.StartFrame = static_cast<ULONG>(p.start + options_.frame_base);
        } else {
            // A given start frame: in the future, within 1,024 frames, after what is scheduled.
            uint64_t start = (now & ~uint64_t{0xFFFFFFFF}) | static_cast<ULONG>(r.StartFrame - options_.frame_base);
            // The upper half of the 64-bit frame is taken from the current one, since the URB
            // holds 32 bits. At frame 100 the starts 101 to 1123 are accepted; 100 and 1124 are
            // refused, as is a start inside what is already scheduled.
            if (start <= now || start >= now + 1024 || (busy && start < last))
                return USBD_STATUS_BAD_START_FRAME;
            p.start = start;
        }
        // It completes in the frame after its last packet: 8 packets from frame 110 use 110 to 117
        // and are due at 118.
        p.due = p.start + p.packets;
        return USBD_STATUS_SUCCESS;
    }

    // The next read waiting for data gets the data queued, at the frame given.
    void wake_reader_locked(uint64_t frame) {
        if (midi_in.empty()) return;
        for (PendingTransfer& p : pending) {
            if (p.kind != Kind::BulkIn || p.cancelling) continue;
            // A read that already has a frame keeps it. The loop stops at the oldest read either
            // way, so one read at a time is given a frame.
            if (p.due == kNoFrame) p.due = frame;
            return;
        }
    }

    void record_transfer_locked(const PendingTransfer& p, NTSTATUS status, USBD_STATUS usbd, bool refused,
                                std::vector<ULONG> lengths, ULONG length) {
        TransferRecord record;
        record.endpoint = p.endpoint;
        // Taken from the URB's function, which is right even for a transfer refused before its
        // pipe was known.
        record.isochronous = p.urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
        record.refused = refused;
        record.held = p.held;
        record.answers = p.answers;
        record.start_frame = static_cast<ULONG>(p.start);
        record.packet_lengths = std::move(lengths);
        record.length = length;
        record.status = status;
        record.usbd = usbd;
        transfer_records.push_back(std::move(record));
    }

    // Completes a due transfer's data and statuses: its completion.
    Completion finish_locked(PendingTransfer& p, uint64_t frame) {
        PURB urb = p.urb;
        if (p.kind != Kind::Isochronous) {
            NTSTATUS status = finish_bulk_locked(p, frame);
            return {p.irp, status, std::nullopt, bulk_done_locked(p, status)};
        }
        auto& r = urb->UrbIsochronousTransfer;
        for (const FrameWindow& window : failing_frames) {
            // One frame of overlap fails the whole transfer. A fault already chosen at submission
            // has precedence.
            if (window.endpoint == p.endpoint && window.meets(p.start, p.packets) && !p.fault)
                p.fault = TransferFault{p.endpoint, 1, false, USBD_STATUS_ISOCH_REQUEST_FAILED,
                                        STATUS_UNSUCCESSFUL};
        }
        PUSBD_ISO_PACKET_DESCRIPTOR packets = r.IsoPacket;
        UCHAR* buffer = buffer_of(r.TransferBuffer, r.TransferBufferMDL);
        std::vector<ULONG> lengths;
        ULONG failed = 0;
        // The position in the capture stream before the first packet moves it, for the event's
        // source_frame.
        uint64_t source = capture_data_frame;
        for (ULONG i = 0; i < p.packets; i++) {
            ULONG begin = packets[i].Offset;
            ULONG end = i + 1 < p.packets ? packets[i + 1].Offset : r.TransferBufferLength;
            packets[i].Status = USBD_STATUS_SUCCESS;
            // A faulted transfer moves no data: its packets are not played, and an IN transfer
            // does not advance the capture count or stream.
            if (p.fault) {
                packets[i].Status = p.fault->usbd;
                packets[i].Length = 0;
                lengths.push_back(0);
                failed++;
                continue;
            }
            if (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
                capture_packet_locked(p.start + i, buffer + begin, end - begin, &packets[i]);
                failed += !USBD_SUCCESS(packets[i].Status);
                lengths.push_back(packets[i].Length);
            } else {
                // The bytes are copied at completion, so changes the driver made to its buffer
                // after submitting are what is played.
                PlayedPacket played_packet;
                played_packet.endpoint = p.endpoint;
                played_packet.frame = static_cast<ULONG>(p.start + i);
                played_packet.bytes.assign(buffer + begin, buffer + end);
                played.push_back(std::move(played_packet));
                lengths.push_back(end - begin);
            }
        }
        // Some failed packets do not fail the transfer: it ends successfully with the number here.
        // Below, it fails as a whole only by a fault or when all its packets failed.
        r.ErrorCount = failed;
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        NTSTATUS status = STATUS_SUCCESS;
        if (p.fault) {
            usbd = p.fault->usbd;
            status = p.fault->status;
        } else if (failed == p.packets) {
            usbd = USBD_STATUS_ISOCH_REQUEST_FAILED;
            status = STATUS_UNSUCCESSFUL;
        }
        (void)frame;
        urb->UrbHeader.Status = usbd;
        // The record gets a copy of the lengths, because the event takes the vector itself.
        record_transfer_locked(p, status, usbd, false, lengths, 0);
        std::optional<TransferEvent> e =
            event_locked(p, TransferEvent::Completing, status, usbd, std::move(lengths));
        if (e && e->in) e->source_frame = source;
        return {p.irp, status, std::move(e)};
    }

    // One capture packet of the frame: the sample clock's frames since the
    // frame's start, or what its fault makes of it; the samples of the signal
    // at the clock's index, or the next frames of the given stream.
    void capture_packet_locked(uint64_t frame, UCHAR* data, ULONG room, PUSBD_ISO_PACKET_DESCRIPTOR packet) {
        uint64_t first = clock_at_locked(frame), next = clock_at_locked(frame + 1);
        // Jitter can put the next position before this one. The packet is then empty instead of
        // wrapping to a huge count.
        uint64_t frames = next > first ? next - first : 0;
        // Counted before the faults are looked at, so a packet that fails still uses up its
        // number.
        uint64_t sequence = capture_count++;
        packet->Status = USBD_STATUS_SUCCESS;
        for (const CaptureFault& fault : capture_faults) {
            if (fault.packet != sequence) continue;
            // A fault can only shorten a packet: asking for more frames than the clock gives
            // leaves it as it is.
            if (fault.kind == CaptureFault::Short) frames = std::min<uint64_t>(frames, fault.frames);
            if (fault.kind == CaptureFault::Empty) frames = 0;
            // Returns before the stream position moves, so the next packet goes on with the frames
            // this one did not deliver.
            if (fault.kind == CaptureFault::Failed) {
                packet->Status = fault.status;
                packet->Length = 0;
                return;
            }
        }
        // A length given for the frame: the bytes reported, of which the room holds what it holds.
        std::optional<ULONG> reported;
        auto given = capture_lengths.find(frame);
        if (given != capture_lengths.end()) {
            reported = given->second;
            // A length given for the frame replaces the clock's count and what a Short or Empty
            // fault made of it, but not a Failed one. Only whole frames within the room count
            // here.
            frames = std::min<ULONG>(given->second, room) / kUsbFrameBytes;
        }
        // More than fits is cut to whole frames and flagged. With 48 frames of 6 bytes and room
        // for 100, 16 frames or 96 bytes are written.
        if (frames * kUsbFrameBytes > room) {
            frames = room / kUsbFrameBytes;
            packet->Status = USBD_STATUS_BUFFER_OVERRUN;
        }
        ULONG written = static_cast<ULONG>(frames * kUsbFrameBytes);
        // A given length may end inside a frame. With 100 bytes given and enough room, the loop
        // runs 17 times and the last pass copies 4 bytes.
        if (reported) written = std::min(*reported, room);
        uint64_t stream_frames = capture_data.size() / kUsbFrameBytes;
        for (ULONG at = 0; at < written; at += kUsbFrameBytes) {
            uint64_t k = at / kUsbFrameBytes;
            UCHAR sample[kUsbFrameBytes];
            if (stream_frames) {
                // The given stream repeats from its beginning when it runs out.
                std::memcpy(sample,
                            &capture_data[((capture_data_frame + k) % stream_frames) * kUsbFrameBytes],
                            kUsbFrameBytes);
            } else {
                if (options_.capture_ramp) {
                    for (int channel = 0; channel < 2; channel++)
                        unit_model::PutSample(
                            sample + channel * 3,
                            UsbUnit::ramp_sample(options_.capture_ramp, channel, first + k));
                } else {
                    unit_model::CaptureFrame(first + k, sample);
                }
            }
            std::memcpy(data + at, sample, std::min<ULONG>(kUsbFrameBytes, written - at));
        }
        // Moves by whole frames, so a frame that was delivered in part is sent again by the next
        // packet.
        if (stream_frames) capture_data_frame = (capture_data_frame + frames) % stream_frames;
        // A given length is reported as it stands, even where it is larger than the room; the
        // bytes written stay within the room.
        packet->Length = reported ? *reported : static_cast<ULONG>(frames * kUsbFrameBytes);
    }

    BulkEvent bulk_done_locked(const PendingTransfer& p, NTSTATUS status) {
        BulkEvent e;
        e.in = p.kind == Kind::BulkIn;
        e.done = true;
        // Read after the transfer was finished, when the URB's length holds the bytes really
        // moved.
        e.bytes = p.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        e.status = status;
        return e;
    }

    NTSTATUS finish_bulk_locked(PendingTransfer& p, uint64_t frame) {
        auto& r = p.urb->UrbBulkOrInterruptTransfer;
        // Gives the record the frame of completion, as a bulk transfer has no start frame of its
        // own.
        p.start = frame;
        UCHAR* buffer = buffer_of(r.TransferBuffer, r.TransferBufferMDL);
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        NTSTATUS status = STATUS_SUCCESS;
        if (p.fault) {
            usbd = p.fault->usbd;
            status = p.fault->status;
            // A failing transfer moves nothing: queued input stays for the next read, and output
            // is not recorded.
            r.TransferBufferLength = 0;
        } else if (p.kind == Kind::BulkOut) {
            // Four bytes make a word with the first byte lowest. A rest of one to three bytes is
            // left out, so 10 bytes give two words.
            for (ULONG at = 0; at + 4 <= r.TransferBufferLength; at += 4) {
                midi_out.push_back(static_cast<uint32_t>(buffer[at]) | (buffer[at + 1] << 8) |
                                   (buffer[at + 2] << 16) | (static_cast<uint32_t>(buffer[at + 3]) << 24));
            }
        } else {
            ULONG wanted = r.TransferBufferLength;
            // A read takes what is there, up to its length. The rest stays queued in order.
            auto sent = static_cast<ULONG>(std::min<size_t>(wanted, midi_in.size()));
            std::copy(midi_in.begin(), midi_in.begin() + sent, buffer);
            midi_in.erase(midi_in.begin(), midi_in.begin() + sent);
            r.TransferBufferLength = sent;
            // A short read without the flag fails, although its data has been copied and its
            // length set.
            if (sent < wanted && !(r.TransferFlags & USBD_SHORT_TRANSFER_OK)) {
                usbd = USBD_STATUS_ERROR_SHORT_TRANSFER;
                status = STATUS_UNSUCCESSFUL;
            }
        }
        p.urb->UrbHeader.Status = usbd;
        record_transfer_locked(p, status, usbd, false, {}, r.TransferBufferLength);
        return status;
    }

  public:
    // Held OUT transfers: the n oldest complete now, from the caller, at
    // DISPATCH_LEVEL.
    void release_bulk_out(size_t n) {
        std::vector<Completion> done;
        {
            std::lock_guard lock(m);
            // The list is in the order of submission, so the oldest held writes are found first.
            // One that has a frame again belongs to the clock and is skipped.
            for (auto it = pending.begin(); it != pending.end() && done.size() < n;) {
                if (it->kind != Kind::BulkOut || !it->held || it->due != kNoFrame || it->cancelling) {
                    ++it;
                    continue;
                }
                // A cancel got there first. The transfer is left to it and does not count towards
                // n.
                if (!IoSetCancelRoutine(it->irp, nullptr)) {
                    it->cancelling = true;
                    ++it;
                    continue;
                }
                done.push_back(finish_locked(*it, frame_now()));
                it = pending.erase(it);
            }
        }
        for (const Completion& c : done) deliver(c, true);
    }

    // The end of a stall: every held OUT transfer completes at the next frame.
    void end_bulk_out_stall_locked() {
        // New writes are scheduled normally again. Those waiting keep their held flag, which their
        // records still show, and just get a frame.
        bulk_out_stall = false;
        for (PendingTransfer& p : pending) {
            if (p.kind == Kind::BulkOut && p.held && p.due == kNoFrame) p.due = frame_now() + 1;
        }
    }

    // The next n reads fail at the next frame, the one pending now first.
    void fail_bulk_in_locked(int n, USBD_STATUS usbd) {
        TransferFault fault{0, 1, false, usbd, STATUS_UNSUCCESSFUL};
        for (PendingTransfer& p : pending) {
            if (n <= 0) break;
            // A read already failing is passed over, so repeated calls reach different reads.
            if (p.kind != Kind::BulkIn || p.cancelling || p.fault) continue;
            fault.endpoint = p.endpoint;
            p.fault = fault;
            p.due = frame_now() + 1;
            n--;
        }
        if (n <= 0) return;
        // What is left applies to later reads of the first open bulk IN pipe. With n 3 and one
        // read pending, that one fails at the next frame and a rule for 2 more is added. Without
        // such a pipe the rest is dropped.
        for (const OpenPipe& pipe : pipes) {
            if (pipe.endpoint.in() && pipe.endpoint.type() == UsbdPipeTypeBulk) {
                fault.endpoint = pipe.endpoint.address;
                fault.count = n;
                faults.push_back(fault);
                return;
            }
        }
    }

    void queue_midi_in_locked(const std::vector<uint8_t>& bytes) {
        midi_in.insert(midi_in.end(), bytes.begin(), bytes.end());
        // If a read is waiting, it completes at the next frame; otherwise the data stays until one
        // is submitted.
        wake_reader_locked(frame_now() + 1);
    }

  private:
    // A plain pointer, used for the frame offset. The bus stops the units' threads in its
    // destructor, because a unit's state can be held longer by others.
    UsbBus* bus_;
    UsbUnitOptions options_;
    PDEVICE_OBJECT pdo_ = nullptr;
    int control_count_ = 0;
    uint64_t next_order_ = 0;
    std::vector<Completion>
        closing_;  // cancelled by closing their pipes, completed once the lock is released
    std::map<UCHAR, uint64_t> numbers_;  // per endpoint: OUT submissions, IN completions
    std::deque<Queued> queue_;
    bool stopping_ = false;
    std::condition_variable cv_;
    std::thread thread_;
};

namespace {

VOID NTAPI cancel_transfer(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    // The cancel spin lock is given back before the unit's mutex is taken and the IRP completed,
    // as neither may happen while it is held.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    static_cast<UnitState*>(Irp->Tail.Overlay.DriverContext[0])->cancelled(Irp);
}

// The PDO's side of a unit.
class UnitAdapter : public BusUnit {
  public:
    // Shares the state with the bus and the test's UsbUnit handles, so it lives on after the PDO
    // has gone.
    explicit UnitAdapter(std::shared_ptr<UnitState> state) : state_(std::move(state)) {}

    NTSTATUS pnp(PDEVICE_OBJECT pdo, PIRP irp) override {
        // The minor function is read and acted on first, because the stack location may not be
        // touched once the IRP is completed.
        state_->pnp(pdo, IoGetCurrentIrpStackLocation(irp)->MinorFunction);
        return complete_here(irp, STATUS_SUCCESS);
    }

    NTSTATUS internal_device_control(PDEVICE_OBJECT pdo, PIRP irp) override {
        (void)pdo;
        return state_->internal_device_control(irp);
    }

  private:
    std::shared_ptr<UnitState> state_;
};

}  // namespace

// ---- UsbUnit ------------------------------------------------------------------

int UsbUnit::number() const {
    std::lock_guard lock(state_->m);
    return state_->number;
}

NTSTATUS UsbUnit::plug_status() const {
    std::lock_guard lock(state_->m);
    return state_->plug_status;
}

// Tells whether the PDO still exists. A unit can be gone and still plugged until its removal has
// run.
bool UsbUnit::plugged() const {
    std::lock_guard lock(state_->m);
    return !state_->removed;
}

bool UsbUnit::gone() const {
    std::lock_guard lock(state_->m);
    return state_->gone;
}

PDEVICE_OBJECT UsbUnit::pdo() const { return state_->pdo(); }

NTSTATUS UsbUnit::unplug() {
    require_passive("UsbUnit::unplug");
    // Pending transfers end with the device-gone status before the removal reaches the driver. The
    // lock is not held across unplug, since the PnP requests it sends take it.
    state_->go_away();
    return plugged() ? Kernel::current().unplug(number()) : STATUS_INVALID_PARAMETER;
}

bool UsbUnit::configured() const {
    std::lock_guard lock(state_->m);
    return state_->configuration != nullptr;
}

int UsbUnit::alternate(UCHAR interface_number) const {
    std::lock_guard lock(state_->m);
    auto it = state_->current_alternate.find(interface_number);
    // An interface without a selected setting gives -1, which no alternate setting can have.
    return it == state_->current_alternate.end() ? -1 : it->second;
}

USBD_PIPE_HANDLE UsbUnit::pipe(UCHAR endpoint) const {
    std::lock_guard lock(state_->m);
    for (const OpenPipe& pipe : state_->pipes) {
        if (pipe.endpoint.address == endpoint) return pipe.handle;
    }
    return nullptr;
}

size_t UsbUnit::pending(UCHAR endpoint) const {
    std::lock_guard lock(state_->m);
    // Endpoint 0 counts the transfers of all endpoints. Held ones and those being cancelled are
    // included until they complete.
    return static_cast<size_t>(std::count_if(
        state_->pending.begin(), state_->pending.end(),
        [endpoint](const PendingTransfer& p) { return endpoint == 0 || p.endpoint == endpoint; }));
}

std::vector<ControlRecord> UsbUnit::control_traffic() const {
    std::lock_guard lock(state_->m);
    return state_->control_records;
}

std::vector<ControlRecord> UsbUnit::take_control_traffic() {
    std::lock_guard lock(state_->m);
    // The exchange returns the records and leaves an empty list in one step under the lock, so a
    // record made meanwhile is neither lost nor returned twice.
    return std::exchange(state_->control_records, {});
}

std::vector<TransferRecord> UsbUnit::transfers() const {
    std::lock_guard lock(state_->m);
    return state_->transfer_records;
}

std::vector<TransferRecord> UsbUnit::take_transfers() {
    std::lock_guard lock(state_->m);
    return std::exchange(state_->transfer_records, {});
}

void UsbUnit::set_start_latency(UCHAR endpoint, ULONG frames) {
    std::lock_guard lock(state_->m);
    state_->latency[endpoint] = frames;
}

void UsbUnit::set_capture_rate(uint64_t millihertz) {
    std::lock_guard lock(state_->m);
    // The clock is anchored at the current frame first, so frames already past keep the old rate
    // and the sample position does not jump.
    state_->reanchor_locked();
    state_->capture_clock.rate = millihertz;
}

void UsbUnit::set_capture_phase(ULONG millionths) {
    std::lock_guard lock(state_->m);
    state_->reanchor_locked();
    // Reduced to less than one sample, so a phase of 1,250,000 acts like 250,000.
    state_->capture_clock.anchor_fraction = millionths % kMicro;
}

void UsbUnit::set_capture_jitter(std::vector<int> frames) {
    std::lock_guard lock(state_->m);
    state_->jitter = std::move(frames);
}

void UsbUnit::inject_capture(CaptureFault fault) {
    std::lock_guard lock(state_->m);
    state_->capture_faults.push_back(fault);
}

void UsbUnit::set_capture_length(uint64_t frame, ULONG bytes) {
    std::lock_guard lock(state_->m);
    state_->capture_lengths[frame] = bytes;
}

void UsbUnit::set_capture_data(std::vector<uint8_t> frames) {
    std::lock_guard lock(state_->m);
    // Cut down to whole frames of 6 bytes: 20 bytes become 18. An empty result switches back to
    // the generated signal.
    frames.resize(frames.size() / kUsbFrameBytes * kUsbFrameBytes);
    state_->capture_data = std::move(frames);
    state_->capture_data_frame = 0;
}

void UsbUnit::fail_frames(UCHAR endpoint, uint64_t first_frame, uint64_t count) {
    std::lock_guard lock(state_->m);
    state_->failing_frames.push_back({endpoint, first_frame, count});
}

void UsbUnit::stall(UCHAR endpoint, uint64_t first_frame, uint64_t count) {
    std::lock_guard lock(state_->m);
    state_->stalls.push_back({endpoint, first_frame, count});
}

void UsbUnit::set_frame_order(FrameOrder order) {
    std::lock_guard lock(state_->m);
    state_->frame_order = order;
}

void UsbUnit::fail_control_request(int nth) {
    std::lock_guard lock(state_->m);
    state_->fail_control_request_locked(nth);
}

void UsbUnit::refuse_after_open(UCHAR endpoint, int nth) {
    std::lock_guard lock(state_->m);
    // The counters keep their defaults, so the rule waits until the pipe is next opened, even if
    // it is open now.
    state_->open_refusals.push_back({endpoint, nth});
}

uint64_t UsbUnit::capture_packets() const {
    std::lock_guard lock(state_->m);
    return state_->capture_count;
}

int32_t UsbUnit::capture_sample(int channel, uint64_t index) {
    return unit_model::CaptureSample(channel, index);
}

int32_t UsbUnit::ramp_sample(uint32_t step, int channel, uint64_t index) {
    // The modulo keeps the ramp within the positive 24-bit range. With step 3, index 5 gives 15 on
    // channel 0 and 0x7FFFFF - 15 on the other, which falls as the first one rises.
    auto first = static_cast<int32_t>((index * step) % 0x800000);
    return channel == 0 ? first : 0x7FFFFF - first;
}

int32_t PlayedPacket::sample(ULONG frame_index, int channel) const {
    // A stereo frame holds two samples of 3 bytes, so channel 1 begins 3 bytes into it. The caller
    // keeps the index within the packet.
    return unit_model::GetSample(bytes.data() + frame_index * kUsbFrameBytes + channel * 3);
}

std::vector<PlayedPacket> UsbUnit::played() const {
    std::lock_guard lock(state_->m);
    return state_->played;
}

std::vector<PlayedPacket> UsbUnit::scheduled() const {
    std::lock_guard lock(state_->m);
    std::vector<PlayedPacket> packets;
    for (const PendingTransfer& p : state_->pending) {
        // Held transfers have no frames, and cancelled ones will not be played.
        if (p.kind != Kind::Isochronous || p.held || p.cancelling) continue;
        auto& r = p.urb->UrbIsochronousTransfer;
        if (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) continue;
        const UCHAR* buffer = buffer_of(r.TransferBuffer, r.TransferBufferMDL);
        // Copies what the driver's buffers hold now. The driver may still change them before the
        // frame, so the packet played later can differ.
        for (ULONG i = 0; buffer && i < p.packets; i++) {
            ULONG begin = r.IsoPacket[i].Offset;
            ULONG end = i + 1 < p.packets ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
            PlayedPacket packet;
            packet.endpoint = p.endpoint;
            packet.frame = static_cast<ULONG>(p.start + i);
            packet.bytes.assign(buffer + begin, buffer + end);
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

std::vector<PlayedPacket> UsbUnit::take_played() {
    std::lock_guard lock(state_->m);
    return std::exchange(state_->played, {});
}

void UsbUnit::fail_transfers(TransferFault fault) {
    std::lock_guard lock(state_->m);
    state_->faults.push_back(fault);
}

std::vector<uint32_t> UsbUnit::midi_out() const {
    std::lock_guard lock(state_->m);
    return state_->midi_out;
}

std::vector<uint32_t> UsbUnit::take_midi_out() {
    std::lock_guard lock(state_->m);
    return std::exchange(state_->midi_out, {});
}

void UsbUnit::set_midi_out_stall(bool on) {
    std::lock_guard lock(state_->m);
    if (on) {
        state_->bulk_out_stall = true;
    } else {
        // Ending the stall also gives the writes already held a frame; clearing the flag alone
        // would leave them waiting.
        state_->end_bulk_out_stall_locked();
    }
}

void UsbUnit::release_midi_out(size_t count) { state_->release_bulk_out(count); }

void UsbUnit::fail_midi_in(int count, USBD_STATUS usbd) {
    std::lock_guard lock(state_->m);
    state_->fail_bulk_in_locked(count, usbd);
}

void UsbUnit::set_midi_sync(bool on) {
    std::lock_guard lock(state_->m);
    state_->bulk_sync = on;
}

size_t UsbUnit::midi_out_in_flight() const {
    std::lock_guard lock(state_->m);
    size_t n = 0;
    // Held writes count as well, as they remain pending.
    for (const PendingTransfer& p : state_->pending) n += p.kind == Kind::BulkOut;
    return n;
}

void UsbUnit::queue_midi_in(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(state_->m);
    state_->queue_midi_in_locked(bytes);
}

void UsbUnit::queue_midi_in_packets(const std::vector<uint32_t>& packets) {
    std::vector<uint8_t> bytes;
    for (uint32_t packet : packets) {
        // Lowest byte first, as the unit reads written packets back: 0x04030201 is queued as 01 02
        // 03 04.
        for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(packet >> (8 * i)));
    }
    queue_midi_in(bytes);
}

// ---- UsbBus -------------------------------------------------------------------

UsbBus& UsbBus::of(Kernel& kernel) { return kernel.attached<UsbBus>(); }

UsbBus::~UsbBus() {
    // A unit's state can outlive the bus through other holders, but its thread uses the bus and so
    // has to end here.
    for (auto& unit : units_) unit->stop_thread();
}

UsbUnit UsbBus::plug(PDRIVER_OBJECT driver, UsbUnitOptions options) {
    Kernel& kernel = Kernel::current();
    auto state = std::make_shared<UnitState>(this, std::move(options));
    {
        std::lock_guard lock(state->m);
        unit_model::CaptureClock& clock = state->capture_clock;
        // The capture clock starts at the current frame, so a unit plugged later does not begin
        // with a backlog of samples.
        clock.anchor_frame = state->frame_now();
        if (state->options().capture_ramp) {
            // A ramp is counted from time zero instead, so its value depends on the time and not
            // on when the unit was plugged. At a rate of 44,100,000 one elapsed frame gives 44
            // samples and a fraction of 100,000.
            uint64_t elapsed = clock.anchor_frame - frame_offset();
            clock.anchor_sample = elapsed * clock.rate / kMicro;
            clock.anchor_fraction = elapsed * clock.rate % kMicro;
        }
    }
    units_.push_back(state);
    // Clock and control thread are set up before the plug, because the driver's start can already
    // send requests and wait for them to complete.
    kernel.add_clock_client(state);
    if (state->options().async_control) state->start_thread();
    PlugResult result = kernel.plug(driver, std::make_unique<UnitAdapter>(state));
    bool failed;
    {
        std::lock_guard lock(state->m);
        // The number is known only after the plug, so until then, during the driver's start as
        // well, number gives 0.
        state->number = result.unit;
        state->plug_status = result.status;
        failed = !NT_SUCCESS(result.status);
        if (failed) state->removed = true;  // its PDO is gone
    }
    // Outside the lock, since stop_thread takes it. The unit stays in the list of the bus, and its
    // records can still be read.
    if (failed) state->stop_thread();
    return UsbUnit(state);
}

std::vector<UsbUnit> UsbBus::units() const {
    std::vector<UsbUnit> out;
    for (const auto& unit : units_) out.emplace_back(unit);
    return out;
}

int UsbBus::remove_gone() {
    int removed = 0;
    // Works on a copy of the list and unplugs units that are gone but still have their PDO, so
    // calling it again removes nothing twice.
    for (UsbUnit unit : units()) {
        if (unit.gone() && unit.plugged()) {
            Kernel::current().unplug(unit.number());
            removed++;
        }
    }
    return removed;
}

ULONG UsbBus::frame() const {
    // The frame of the bus without any unit's phase. A unit with a phase enters the same frame
    // that much later.
    return static_cast<ULONG>(frame_offset_.load() + KeQueryInterruptTime() / kMillisecond);
}

void UsbBus::set_frame_offset(ULONG offset) { frame_offset_ = offset; }

}  // namespace winsim
