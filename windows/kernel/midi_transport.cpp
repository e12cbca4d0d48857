/*
 * Carries MIDI packets between the driver's requests and USB bulk transfers. Outgoing packets wait
 * in a ring; a kick starts the pump when the pipe is idle, and each good completion frees its
 * context and pumps again. The in direction keeps one read in flight and hands its packets to the
 * port. The transport's spin lock guards ring, flags and owners, and is let go around sending and
 * waiting. An error halts pumping until enough timer ticks have passed or a stop clears it. A
 * transport must be initialized before any other call.
 */
#include "windows/kernel/midi_transport.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/spin_lock.h"

namespace {

// Set by tests before the driver loads.
MidiTransportHook Hook;
PVOID HookCookie;

void Notify(MidiTransport* transport, MidiTransportEvent event) {
    if (Hook) {
        Hook(HookCookie, transport, event);
    }
}

void InitializeCommon(MidiTransport* transport, UsbEndpoint* endpoint, DeviceContext* device) {
    transport->Error = 0;
    transport->ErrorTicks = 0;
    transport->Pumping = 0;
    transport->PumpAgain = 0;
    // A notification event stays set until StopTransfers clears it, so a pumper that leaves before
    // the stop reaches its wait is still noticed.
    KeInitializeEvent(&transport->PumpDone, NotificationEvent, FALSE);
    transport->Endpoint = endpoint;
    transport->Device = device;
    transport->Pipe.Transport = transport;
    KeInitializeSpinLock(transport->Lock());
}

// A bulk URB over the context's buffer on the transport's pipe.
void FillBulkUrb(MidiTransport* transport, TransferContext* context, ULONG flags, ULONG length) {
    PURB urb = *context->UrbField();
    // The URB is reused, and the bus driver writes status and actual length into it, so every
    // field is set afresh for each transfer.
    RtlZeroMemory(urb, kBulkUrbBytes);
    struct _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb->UrbBulkOrInterruptTransfer;
    bulk.Hdr.Length = static_cast<USHORT>(kBulkUrbBytes);
    bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.PipeHandle = transport->Endpoint->PipeHandle;
    bulk.TransferFlags = flags;
    bulk.TransferBufferLength = length;
    bulk.TransferBuffer = context->Buffer();
}

BOOLEAN TransferFailed(PIRP irp, TransferContext* context) {
    PURB urb = *context->UrbField();
    const struct _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb->UrbBulkOrInterruptTransfer;
    return !USBD_SUCCESS(urb->UrbHeader.Status) || !NT_SUCCESS(irp->IoStatus.Status) || !bulk.TransferBuffer;
}

// The end of a completion, the lock held: the context free, an error
// recorded unless a stop waits; answers whether to pump again.
BOOLEAN EndTransfer(MidiTransport* transport, TransferContext* context, BOOLEAN failed) {
    // Cancelled transfers fail too, so failures during a stop don't count. A second failure leaves
    // the tick count alone, so it can't put off the retry.
    if (failed && !transport->Pipe.Stopping && !transport->Error) {
        transport->Error = 1;
        transport->ErrorTicks = 0;
    }
    transport->Pipe.ReleaseContext(context);
    return !transport->Pipe.Stopping && !transport->Error;
}

// With Write at slot 2 and Read three slots before the end, the difference is negative and adding
// the ring size gives 5. Equal pointers mean an empty ring.
LONG RingUsed(const MidiOutTransport* transport) {
    LONG used = static_cast<LONG>(transport->Write - transport->Read);
    return used < 0 ? used + kMidiOutRingPackets : used;
}

// Counts the one slot that must stay empty too, so n packets fit only when this is at least n + 1.
LONG RingFree(const MidiOutTransport* transport) { return kMidiOutRingPackets - RingUsed(transport); }

// Each Put takes the transport's lock, so the parser must not run on this sink with the lock held.
class RingSink final : public MidiPacketSink {
  public:
    explicit RingSink(MidiOutTransport* transport) : transport_(transport) {}
    void Put(unsigned int packet) override { PutPacket(transport_, packet); }

  private:
    MidiOutTransport* transport_;
};

// The stop's work: stopping, cancels, the waits, error 0.
void StopTransfers(MidiTransport* transport);

}  // namespace

void InitializeMidiOutTransport(MidiOutTransport* transport, UsbEndpoint* endpoint, DeviceContext* device) {
    InitializeCommon(transport, endpoint, device);
    transport->RingEnd = transport->Ring + kMidiOutRingPackets;
    transport->Write = transport->Ring;
    transport->Read = transport->Ring;
    MidiOutPort& port = transport->Port;
    port.OpenCount = 0;
    port.Cable = kMidiPortCable[0];
    port.Transport = transport;
    for (PFILE_OBJECT& owner : port.Owners) {
        owner = nullptr;
    }
}

void InitializeMidiInTransport(MidiInTransport* transport, UsbEndpoint* endpoint, DeviceContext* device) {
    InitializeCommon(transport, endpoint, device);
    MidiInPort& port = transport->Port;
    port.First = nullptr;
    port.OpenCount = 0;
    port.Index = kMidiCablePort[0];
    port.Transport = transport;
    port.NextId = 0;
    for (LONG i = 0; i < kMidiPortOpens; ++i) {
        port.Owners[i] = nullptr;
        port.Clients[i] = nullptr;
    }
}

// ---- Pumps

namespace {
// One pumper at a time; with idleOnly, nothing happens while a transfer is in
// flight (its completion pumps), read under the lock as every other access.
void Pump(MidiTransport* transport, BOOLEAN idleOnly) {
    KIRQL irql;
    KeAcquireSpinLock(transport->Lock(), &irql);
    if (idleOnly && transport->Pipe.InFlight > 0) {
        KeReleaseSpinLock(transport->Lock(), irql);
        return;
    }
    // The second pumper leaves a note and returns instead of waiting. This also ends the recursion
    // when a transfer completes inside Call and its completion pumps.
    if (transport->Pumping) {
        transport->PumpAgain = 1;
        KeReleaseSpinLock(transport->Lock(), irql);
        return;
    }
    transport->Pumping = 1;
    do {
        // Cleared under the lock before looking for work, so a note left while the lock is
        // released brings another round.
        transport->PumpAgain = 0;
        while (TransferContext* context = transport->NextTransfer()) {
            // A completion takes this lock and may run before Call returns, so holding it here
            // would deadlock.
            KeReleaseSpinLock(transport->Lock(), irql);
            // A refusal has completed the transfer by now, error recorded:
            // the next step finds nothing to send.
            transport->Endpoint->Call(context->Irp);
            KeAcquireSpinLock(transport->Lock(), &irql);
        }
    } while (transport->PumpAgain);
    transport->Pumping = 0;
    // Pumping is cleared and the event set in one hold of the lock, so a stop sees either no
    // pumper or one that will still signal.
    if (transport->Pipe.Stopping) {
        KeSetEvent(&transport->PumpDone, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(transport->Lock(), irql);
}
}  // namespace

void PumpMidiTransport(MidiTransport* transport) { Pump(transport, FALSE); }

void SetMidiTransportHook(MidiTransportHook hook, PVOID cookie) {
    Hook = hook;
    HookCookie = cookie;
}

// For the in direction this sends the first read; later ones follow from completions. For the out
// direction it sends what is already queued.
void StartMidiTransport(MidiTransport* transport) {
    Notify(transport, MidiTransportEvent::Start);
    PumpMidiTransport(transport);
}

void KickMidiOut(MidiOutTransport* transport) { Pump(transport, TRUE); }

// Runs with the lock held by the pump. Packets leave the ring here, before the transfer is sent,
// and are not put back if it fails.
TransferContext* MidiOutTransport::NextTransfer() {
    if (Error || Pipe.Stopping) {
        return nullptr;
    }
    LONG queued = RingUsed(this);
    // While the pipe is busy, packets gather into transfers of 8.
    if (queued == 0 || (Pipe.InFlight > 0 && queued < kMidiPacketsPerTransfer)) {
        return nullptr;
    }
    TransferContext* context = Pipe.TakeFreeContext();
    if (!context) {
        return nullptr;
    }
    // With 20 packets queued and contexts free, two transfers take 8 each, and the last 4 wait
    // until nothing is in flight.
    LONG n = queued < kMidiPacketsPerTransfer ? queued : kMidiPacketsPerTransfer;
    PUCHAR buffer = context->Buffer();
    for (LONG i = 0; i < n; ++i) {
        ULONG packet = *Read;
        // Written byte by byte, so the low byte with cable and code index goes first on the wire.
        buffer[4 * i] = static_cast<UCHAR>(packet);
        buffer[4 * i + 1] = static_cast<UCHAR>(packet >> 8);
        buffer[4 * i + 2] = static_cast<UCHAR>(packet >> 16);
        buffer[4 * i + 3] = static_cast<UCHAR>(packet >> 24);
        if (++Read == RingEnd) {
            Read = Ring;
        }
    }
    FillBulkUrb(this, context, 0, static_cast<ULONG>(4 * n));
    return context;
}

TransferContext* MidiInTransport::NextTransfer() {
    // A single read at a time keeps incoming packets in order.
    if (Error || Pipe.Stopping || Pipe.InFlight > 0) {
        return nullptr;
    }
    TransferContext* context = Pipe.TakeFreeContext();
    if (context) {
        // The short-transfer flag lets the unit answer with fewer bytes than asked without an
        // error.
        FillBulkUrb(this, context, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, kMidiInReadBytes);
    }
    return context;
}

NTSTATUS MidiOutTransport::Complete(PIRP irp, TransferContext* context) {
    PURB urb = *context->UrbField();
    // NextTransfer sends at least one packet, so a length of zero means nothing went out and
    // counts as a failure.
    BOOLEAN failed =
        TransferFailed(irp, context) || urb->UrbBulkOrInterruptTransfer.TransferBufferLength == 0;
    BOOLEAN pump;
    {
        SpinLockGuard lock(Lock());
        pump = EndTransfer(this, context, failed);
    }
    if (pump) {
        PumpMidiTransport(this);
    }
    // Keeps the I/O manager from finishing the IRP, which belongs to the context and is used
    // again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS MidiInTransport::Complete(PIRP irp, TransferContext* context) {
    PURB urb = *context->UrbField();
    BOOLEAN failed = TransferFailed(irp, context);
    BOOLEAN pump;
    {
        SpinLockGuard lock(Lock());
        if (!failed) {
            ULONG length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            if (length > kMidiInReadBytes) {
                length = kMidiInReadBytes;  // never past the buffer, whatever the bus says
            }
            const UCHAR* bytes = context->Buffer();
            // Only whole packets are read: of 10 bytes the first 8 make two packets and the last 2
            // are left out.
            for (ULONG at = 0; at + 4 <= length; at += 4) {
                ULONG packet = static_cast<ULONG>(bytes[at]) | static_cast<ULONG>(bytes[at + 1]) << 8 |
                               static_cast<ULONG>(bytes[at + 2]) << 16 |
                               static_cast<ULONG>(bytes[at + 3]) << 24;
                ULONG codeIndex = packet & 0x0F;
                // Code indexes 0 and 1 carry no message for the port; an all-zero word is skipped
                // here as well.
                if (codeIndex <= 1) {
                    continue;
                }
                // The unit has one port: every cable reaches it.
                LONG cable = static_cast<LONG>((packet >> 4) & 0x0F);
                LONG port = kMidiCablePort[cable >= 1 ? 0 : cable];
                if (port == Port.Index) {
                    // Called with the transport's lock held, so the delivery must not take it
                    // again.
                    DeliverMidiIn(&Port, packet);
                }
            }
        }
        // The context is released only now, because the packets above are read from its buffer.
        pump = EndTransfer(this, context, failed);
    }
    if (pump) {
        PumpMidiTransport(this);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- Stop and retry

void StopMidiTransport(MidiTransport* transport) {
    Notify(transport, MidiTransportEvent::Stop);
    StopTransfers(transport);
}

// Unlike StopMidiTransport this does not notify the hook, and with nothing in flight it leaves a
// recorded error standing.
void CancelMidiTransfers(MidiTransport* transport) {
    LONG inFlight;
    {
        SpinLockGuard lock(transport->Lock());
        inFlight = transport->Pipe.InFlight;
    }
    if (inFlight != 0) {
        StopTransfers(transport);
    }
}

namespace {
// Waits without a time limit, so it must be called below DISPATCH_LEVEL and without the lock.
void StopTransfers(MidiTransport* transport) {
    MidiPipe& pipe = transport->Pipe;
    // Both events are cleared before Stopping is set. Clearing them later could wipe out a signal
    // already given, and the wait below would not end.
    KeClearEvent(&pipe.StopDone);
    KeClearEvent(&transport->PumpDone);
    // The transfers in flight, seen under the lock; cancelled outside it, as a
    // cancel may complete the transfer at once. An IRP already completed
    // when its cancel comes is not cancelled by it.
    PIRP inFlight[kMidiOutPoolSize] = {};
    LONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(transport->Lock(), &irql);
    pipe.Stopping = 1;
    for (LONG i = 0; i < pipe.PoolSize && i < kMidiOutPoolSize; ++i) {
        TransferContext* context = pipe.ContextAt(i);
        if (context->InUse && context->Irp) {
            inFlight[count++] = context->Irp;
        }
    }
    // Read in the same hold of the lock that sets Stopping. From then on NextTransfer hands out
    // nothing, so no transfer can join after this look.
    BOOLEAN wait = pipe.InFlight != 0;
    KeReleaseSpinLock(transport->Lock(), irql);
    for (LONG i = 0; i < count; ++i) {
        IoCancelIrp(inFlight[i]);
    }
    if (wait) {
        KeWaitForSingleObject(&pipe.StopDone, Executive, KernelMode, FALSE, nullptr);
    }
    // A pumper that sent a transfer may still be on its way out.
    KeAcquireSpinLock(transport->Lock(), &irql);
    LONG pumping = transport->Pumping;
    KeReleaseSpinLock(transport->Lock(), irql);
    if (pumping) {
        KeWaitForSingleObject(&transport->PumpDone, Executive, KernelMode, FALSE, nullptr);
    }
    KeAcquireSpinLock(transport->Lock(), &irql);
    // Cleared only after both waits, as a completion or pumper still running could otherwise send
    // anew. Nothing is pumped here, so the in direction stays quiet until it is started again.
    pipe.Stopping = 0;
    transport->Error = 0;
    transport->ErrorTicks = 0;
    KeReleaseSpinLock(transport->Lock(), irql);
}

}  // namespace

namespace {
// Forgets only queued packets; those already copied into a transfer still go out.
void ResetRing(MidiOutTransport* transport) {
    SpinLockGuard lock(transport->Lock());
    transport->Write = transport->Ring;
    transport->Read = transport->Ring;
}
}  // namespace

void EmptyMidiOutRing(MidiOutTransport* transport) {
    Notify(transport, MidiTransportEvent::EmptyOutRing);
    ResetRing(transport);
}

namespace {
BOOLEAN TickTransport(MidiTransport* transport) {
    SpinLockGuard lock(transport->Lock());
    // The tick is counted only while an error stands and no stop is under way, because the earlier
    // tests end the expression. If kMidiRetryTicks were 3, two ticks would answer FALSE and the
    // third TRUE.
    if (!transport->Error || transport->Pipe.Stopping || ++transport->ErrorTicks < kMidiRetryTicks) {
        return FALSE;
    }
    transport->Error = 0;
    transport->ErrorTicks = 0;
    return TRUE;
}
}  // namespace

void TickMidiTransports(DeviceContext* device) {
    // The out pool stands for both transports here: without it neither is touched.
    if (TvkdReadUnlocked(&device->DeviceState) != kDeviceRunning || !device->MidiOut.Pipe.Pool) {
        return;
    }
    MidiTransport* transports[] = {&device->MidiOut, &device->MidiIn};
    for (MidiTransport* transport : transports) {
        // The lock is free again when TickTransport returns, as the pump takes it itself.
        if (TickTransport(transport)) {
            PumpMidiTransport(transport);
        }
    }
}

// ---- The MIDI-out port

LONG MidiOutQueued(MidiOutTransport* transport) {
    SpinLockGuard lock(transport->Lock());
    return RingUsed(transport);
}

BOOLEAN HasRingRoom(MidiOutTransport* transport) {
    SpinLockGuard lock(transport->Lock());
    // More than 4 free means at least four packets fit. A short message needs two at most: the end
    // of an open system-exclusive message and the message itself.
    return RingFree(transport) > 4;
}

void PutPacket(MidiOutTransport* transport, ULONG packet) {
    SpinLockGuard lock(transport->Lock());
    // Write may never catch up with Read, since equal pointers would make a full ring look empty.
    ULONG* next = transport->Write + 1 == transport->RingEnd ? transport->Ring : transport->Write + 1;
    if (next == transport->Read) {
        return;  // full: the room checks keep this from happening
    }
    *transport->Write = packet;
    transport->Write = next;
}

void FlushOrDrop(MidiOutTransport* transport) {
    // With the device not running the queue is thrown away, so old packets don't go out once it
    // runs again.
    if (TvkdReadUnlocked(&transport->Device->DeviceState) != kDeviceRunning) {
        ResetRing(transport);
        return;
    }
    if (MidiOutQueued(transport) > 0) {
        KickMidiOut(transport);
    }
}

LONG OpenMidiOut(MidiOutTransport* transport, PFILE_OBJECT owner) {
    MidiOutPort& port = transport->Port;
    {
        SpinLockGuard lock(transport->Lock());
        if (port.OpenCount >= kMidiPortOpens) {
            return 0;
        }
        // One file object may hold several opens, each with its own slot and its own hold on the
        // timer resolution, taken after the lock is released.
        port.Owners[port.OpenCount++] = owner;
    }
    AcquireTimerResolution(&transport->Device->TimerResolution);
    return 1;
}

namespace {
// Removes one open of the owner under the lock: whether it had one.
BOOLEAN RemoveMidiOutOwner(MidiOutPort& port, PFILE_OBJECT owner) {
    for (LONG i = 0; i < port.OpenCount; ++i) {
        if (port.Owners[i] == owner) {
            // The last owner fills the gap, so the slots below OpenCount stay in use without
            // holes: removing A from A, B, C leaves C, B.
            port.Owners[i] = port.Owners[port.OpenCount - 1];
            port.Owners[--port.OpenCount] = nullptr;
            return TRUE;
        }
    }
    return FALSE;
}
}  // namespace

void CloseMidiOut(MidiOutTransport* transport, PFILE_OBJECT owner) {
    BOOLEAN released;
    {
        SpinLockGuard lock(transport->Lock());
        released = RemoveMidiOutOwner(transport->Port, owner);
    }
    // A close without a matching open must not release the timer resolution, or another open would
    // lose its hold.
    if (released) {
        ReleaseTimerResolution(&transport->Device->TimerResolution);
    }
}

// Removes every open of the owner, one at a time, so that each timer release happens outside the
// lock.
void ReleaseMidiOutOwner(MidiOutTransport* transport, PFILE_OBJECT owner) {
    for (;;) {
        BOOLEAN released;
        {
            SpinLockGuard lock(transport->Lock());
            released = RemoveMidiOutOwner(transport->Port, owner);
        }
        if (!released) {
            return;
        }
        ReleaseTimerResolution(&transport->Device->TimerResolution);
    }
}

void CloseAllMidiOut(MidiOutTransport* transport) {
    MidiOutPort& port = transport->Port;
    for (;;) {
        {
            SpinLockGuard lock(transport->Lock());
            if (port.OpenCount == 0) {
                return;
            }
            port.Owners[--port.OpenCount] = nullptr;
        }
        ReleaseTimerResolution(&transport->Device->TimerResolution);
    }
}

LONG MidiOutOpenCount(MidiOutTransport* transport) {
    SpinLockGuard lock(transport->Lock());
    return transport->Port.OpenCount;
}

LONG MidiOutShort(MidiOutTransport* transport, ULONG* state, ULONG message) {
    // Checked before the message is parsed, so an answer of 1 leaves the sender's state untouched.
    if (!HasRingRoom(transport)) {
        return 1;
    }
    MidiParserState parser = MidiStateFromWord(*state);
    RingSink sink(transport);
    MidiOutShortMessage(&parser, message, transport->Port.Cable, &sink);
    *state = MidiStateToWord(parser);
    return 0;
}

namespace {
// Put has no bound of its own: the caller's limits must keep the batch within its buffer. One byte
// can give two packets, as F6 inside a system-exclusive message does.
class BatchSink final : public MidiPacketSink {
  public:
    explicit BatchSink(ULONG* batch) : batch_(batch) {}
    void Put(unsigned int packet) override { batch_[count_++] = packet; }
    LONG count() const { return count_; }

  private:
    ULONG* batch_;
    LONG count_ = 0;
};
}  // namespace

// Returns how many bytes were parsed, which may be fewer than count. Packets are built in the
// transport's batch without the lock and then copied to the ring in one hold, so two calls must
// not overlap on one transport.
ULONG MidiOutBytes(MidiOutTransport* transport, ULONG* state, const UCHAR* bytes, ULONG count) {
    MidiParserState parser = MidiStateFromWord(*state);
    ULONG taken = 0;
    BOOLEAN room = TRUE;
    while (taken < count && room) {
        // The room as it is now: only requests add packets, so it can only
        // grow until this batch goes in.
        LONG free;
        {
            SpinLockGuard lock(transport->Lock());
            free = RingFree(transport);
        }
        BatchSink batch(transport->Batch);
        // Comparing the remainder instead of the sum keeps taken + kMidiBatchBytes from
        // overflowing.
        ULONG end = count - taken < kMidiBatchBytes ? count : taken + kMidiBatchBytes;
        // Packets already in the batch count as used. With 6 free, parsing stops after two
        // packets; room is then false, which also ends the outer loop once this batch is copied.
        while (taken < end && (room = free - batch.count() > 4)) {
            ParseMidiByte(&parser, bytes[taken], transport->Port.Cable, &batch);
            ++taken;
        }
        SpinLockGuard lock(transport->Lock());
        // No check for a full ring is needed: the room was counted before parsing, and the pump
        // can only have added to it since.
        for (LONG i = 0; i < batch.count(); ++i) {
            *transport->Write = transport->Batch[i];
            if (++transport->Write == transport->RingEnd) {
                transport->Write = transport->Ring;
            }
        }
    }
    *state = MidiStateToWord(parser);
    return taken;
}

LONG MidiOutReset(MidiOutTransport* transport, ULONG* state) {
    {
        SpinLockGuard lock(transport->Lock());
        // 16 channels with two packets each make 32, and one slot must stay empty.
        if (RingFree(transport) < 33) {
            return 1;
        }
    }
    ULONG cable = static_cast<ULONG>(transport->Port.Cable) << 4;
    for (ULONG channel = 0; channel < 16; ++channel) {
        // On cable 0 the first channel gives 0x0040B00B and 0x007BB00B: controllers 64 and 123,
        // both with value 0.
        ULONG control = (cable | 11) | (0xB0 + channel) << 8;
        PutPacket(transport, control | 64u << 16);
        PutPacket(transport, control | 123u << 16);
    }
    MidiParserState parser = MidiStateFromWord(*state);
    // An open system-exclusive message is dropped without an F7 packet, and the next message must
    // bring its own status.
    parser.Status = 0;
    parser.Count = 0;
    *state = MidiStateToWord(parser);
    return 0;
}
