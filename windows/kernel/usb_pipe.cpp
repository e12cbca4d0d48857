/*
 * Runs the driver's asynchronous transfers from fixed pools of contexts, each owning an IRP, a URB
 * and a buffer that are reused from one transfer to the next. A context is claimed, its IRP
 * rebuilt and sent; the shared completion routine then finds the pipe through the context's owner,
 * and the pipe processes the data and gives the context back. PoolLock guards claims and the
 * in-flight count, CompletionLock the isochronous processing and the stop flag; where both are
 * needed, CompletionLock is taken first. Pipes must be initialised before their pools are
 * allocated, and transfers must have ended before the pools are freed.
 */
#include "windows/kernel/usb_pipe.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/kernel_calls.h"
#include "windows/kernel/midi_transport.h"
#include "windows/kernel/pool.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"

namespace {

constexpr UCHAR kVendorRequest = 2;

// What a context holds goes; irp, in use and owner are cleared.
void FreeContext(TransferContext* context) {
    // Each holding is tested on its own, so a context whose allocation stopped halfway can be
    // passed here.
    if (context->Irp) {
        IoFreeIrp(context->Irp);
    }
    if (context->HasUrb()) {
        context->FreeUrb();
    }
    if (context->HasBuffer()) {
        context->FreeBuffer();
    }
    context->Irp = nullptr;
    context->InUse = 0;
    context->Owner = nullptr;
}

// Does not wait for anything: a transfer still in flight would lose its IRP and buffer under the
// lower driver, so the pipe must be idle first.
void FreePool(UsbPipe* pipe) {
    for (LONG i = 0; i < pipe->PoolSize; ++i) {
        FreeContext(pipe->ContextAt(i));
    }
}

// The IRP, then the URB, then the buffer; a failure frees what the context
// already holds.
BOOLEAN AllocateIsoContext(UsbPipe* pipe, IsoTransferContext* context, LONG packets, ULONG bytes) {
    context->Irp = pipe->Endpoint->AllocateIrp(&context->StackSize);
    if (context->Irp && context->AllocateUrb(packets, kDeviceChannels) && context->AllocateBuffer(bytes)) {
        return TRUE;
    }
    FreeContext(context);
    return FALSE;
}

BOOLEAN AllocateBulkContext(UsbPipe* pipe, BulkTransferContext* context) {
    context->Irp = pipe->Endpoint->AllocateIrp(&context->StackSize);
    if (context->Irp && context->AllocateBulkUrb() && context->AllocateBulkBuffer()) {
        return TRUE;
    }
    FreeContext(context);
    return FALSE;
}

// The completion's steps common to the isochronous pipes: the engine's error
// hook for a failed transfer, its processing unless an abort waits, the
// context freed; then the sends it decided leave.
template <typename Process>
NTSTATUS CompleteIsoTransfer(UsbPipe* pipe, PIRP irp, TransferContext* context, Process process) {
    StreamingEngine* engine = pipe->Engine;
    PURB urb = *context->UrbField();
    // The URB and the IRP carry separate statuses, and either can report the failure. A cancelled
    // transfer counts as failed too.
    BOOLEAN failed = !USBD_SUCCESS(urb->UrbHeader.Status) || irp->IoStatus.Status != STATUS_SUCCESS;
    if (failed) {
        engine->TransferError();
    }
    {
        SpinLockGuard lock(&pipe->CompletionLock);
        // The context is released only after processing, so its buffer cannot be claimed and
        // overwritten meanwhile; until then it still counts in InFlight. During an abort the data
        // is dropped, but the release must still happen or AbortPipe would wait forever.
        if (!pipe->Stopping) {
            process(engine, static_cast<IsoTransferContext*>(context), failed);
        }
        pipe->ReleaseContext(context);
    }
    // Placed after the guard's scope, so CompletionLock is not held here. The context may already
    // belong to another transfer and must not be used any more.
    DrainSends(engine);
    // Stops the I/O manager from finishing with the IRP, which belongs to the context and will be
    // sent again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// ---- Transfer contexts

LONG IsoTransferContext::AllocateUrb(LONG packets, LONG channels) {
    // The size covers the URB and one packet descriptor per packet. It is kept because each
    // capture submission clears the URB and states its length from it.
    LONG size = static_cast<LONG>(GET_ISO_URB_SIZE(packets));
    Urb = static_cast<PURB>(AllocateZeroed(static_cast<SIZE_T>(size)));
    if (!Urb) {
        return 0;
    }
    UrbSize = size;
    Packets = packets;
    // Three bytes per channel: two channels would make a 6-byte frame.
    FrameBytes = 3 * channels;
    return 1;
}

LONG IsoTransferContext::AllocateBuffer(ULONG bytes) {
    Data = static_cast<PUCHAR>(AllocateZeroed(bytes));
    DataBytes = Data ? bytes : 0;
    return Data != nullptr;
}

void IsoTransferContext::FreeUrb() {
    FreeBlock(Urb);
    Urb = nullptr;
    UrbSize = 0;
}

void IsoTransferContext::FreeBuffer() {
    FreeBlock(Data);
    Data = nullptr;
    DataBytes = 0;
}

LONG BulkTransferContext::AllocateBulkUrb() {
    Urb = static_cast<PURB>(AllocateZeroed(kBulkUrbBytes));
    return Urb != nullptr;
}

LONG BulkTransferContext::AllocateBulkBuffer() {
    Data = static_cast<PUCHAR>(AllocateZeroed(kBulkBufferBytes));
    return Data != nullptr;
}

void BulkTransferContext::FreeUrb() {
    FreeBlock(Urb);
    Urb = nullptr;
}

void BulkTransferContext::FreeBuffer() {
    FreeBlock(Data);
    Data = nullptr;
}

// ---- Endpoints

LONG UsbEndpoint::Activate() {
    // A failed selection leaves Active at 0. PipeHandle is not updated here; the handles of the
    // new selection are picked up by RefreshHandle.
    Active = SelectInterface(Device, InterfaceIndex, Device->Settings.Layout.StreamingAlternate) ? 1 : 0;
    return Active;
}

void UsbEndpoint::Deactivate() {
    if (Active) {
        SelectInterface(Device, InterfaceIndex, Device->Settings.Layout.IdleAlternate);
        // Cleared whatever the selection answered, so a second call does nothing.
        Active = 0;
    }
}

void UsbEndpoint::RefreshHandle() {
    PUSBD_INTERFACE_INFORMATION information = nullptr;
    if (InterfaceIndex >= 0 && InterfaceIndex < static_cast<LONG>(kMaxInterfaces)) {
        information = Device->Usb.InterfaceInformation[InterfaceIndex];
    }
    // A setting without endpoints has no pipe 0, so the count is checked before the array is read.
    PipeHandle = information && information->NumberOfPipes > 0 ? information->Pipes[0].PipeHandle : nullptr;
}

// STATUS_PENDING is a success code and gives 1. The completion routine also runs for a request the
// lower driver completes with an error, so a 0 does not mean the context is still untouched.
LONG UsbEndpoint::Call(PIRP irp) { return NT_SUCCESS(IoCallDriver(Device->Usb.LowerDevice, irp)) ? 1 : 0; }

PIRP UsbEndpoint::AllocateIrp(LONG* stackSize) {
    CCHAR size = static_cast<CCHAR>(Device->Usb.LowerDevice->StackSize + 1);
    *stackSize = size;
    PIRP irp = IoAllocateIrp(size, FALSE);
    if (irp) {
        IoInitializeIrp(irp, IoSizeOfIrp(size), size);
    }
    return irp;
}

// ---- Pipes

void UsbPipe::Initialize(StreamingEngine* engine, UsbEndpoint* endpoint, TransferContext* pool, LONG poolSize,
                         LONG inFlightLimit) {
    Reserved = 0;
    Stopping = 0;
    KeInitializeEvent(&StopDone, NotificationEvent, FALSE);
    KeInitializeSpinLock(&CompletionLock);
    Engine = engine;
    Endpoint = endpoint;
    InFlight = 0;
    PoolSize = poolSize;
    InFlightLimit = inFlightLimit;
    Pool = pool;
    KeInitializeSpinLock(&PoolLock);
    // Only the in-use marks are reset. IRPs, URBs and buffers stay, which lets
    // AllocateMidiTransfers initialise a pipe again and keep what it has. Pool must be set by now,
    // since ContextAt reads it.
    for (LONG i = 0; i < PoolSize; ++i) {
        ContextAt(i)->InUse = 0;
    }
}

// Pool has the base type but its records are larger derived ones, so plain indexing would land
// inside a record. With 64-byte records, index 2 lies 128 bytes in. Pool must not be null, even
// for index 0.
TransferContext* UsbPipe::ContextAt(LONG index) const {
    // Every context of a pool has the same form: step by its record's size.
    return reinterpret_cast<TransferContext*>(reinterpret_cast<PUCHAR>(Pool) +
                                              static_cast<ULONG_PTR>(index) * Pool->RecordSize());
}

TransferContext* UsbPipe::TakeFreeContext() {
    TransferContext* taken = nullptr;
    {
        SpinLockGuard lock(&PoolLock);
        // The limit can be lower than the pool size: with 4 contexts and a limit of 2, a third
        // claim gets null although two contexts are free.
        if (InFlight < InFlightLimit) {
            for (LONG i = 0; i < PoolSize && !taken; ++i) {
                TransferContext* context = ContextAt(i);
                if (!context->InUse && context->Irp) {
                    context->InUse = 1;
                    InterlockedIncrement(&InFlight);
                    taken = context;
                }
            }
        }
    }
    if (taken) {
        // Done outside the lock because the claim already keeps others away. The owner must be set
        // before the IRP is sent, since TransferComplete reaches the pipe through it.
        taken->Owner = this;
        PrepareTransferIrp(taken);
    }
    return taken;
}

void UsbPipe::ReleaseContext(TransferContext* context) {
    LONG left;
    {
        SpinLockGuard lock(&PoolLock);
        context->InUse = 0;
        // The count left is taken from the decrement itself, so just one release sees 0 and
        // signals a waiting abort. Once the lock is dropped, another caller may claim the context.
        left = InterlockedDecrement(&InFlight);
    }
    if (Stopping && left == 0) {
        KeSetEvent(&StopDone, IO_NO_INCREMENT, FALSE);
    }
}

void UsbPipe::AbortPipe() {
    // Cleared before Stopping is set; clearing it later could erase the signal of the last
    // release.
    KeClearEvent(&StopDone);
    LONG inFlight;
    {
        // Under the completion lock an isochronous completion has either finished, and is no
        // longer counted, or will see Stopping and signal the event. The count read here therefore
        // cannot miss one.
        SpinLockGuard completion(&CompletionLock);
        Stopping = 1;
        SpinLockGuard pool(&PoolLock);
        inFlight = InFlight;
    }
    // With nothing in flight no release would come to set the event, so waiting would never end.
    if (inFlight != 0) {
        // Outside the completion lock: a cancel completes the IRP at once.
        for (LONG i = 0; i < PoolSize; ++i) {
            TransferContext* context = ContextAt(i);
            if (context->InUse && context->Irp) {
                IoCancelIrp(context->Irp);
            }
        }
        KeWaitForSingleObject(&StopDone, Executive, KernelMode, FALSE, nullptr);
    }
    Stopping = 0;
    Reserved = 0;
}

void PlaybackPipe::Initialize(StreamingEngine* engine, UsbEndpoint* endpoint) {
    UsbPipe::Initialize(engine, endpoint, Contexts, kPlaybackPoolSize, kPlaybackInFlightLimit);
}

void CapturePipe::Initialize(StreamingEngine* engine, UsbEndpoint* endpoint) {
    UsbPipe::Initialize(engine, endpoint, Contexts, kCapturePoolSize, kCaptureInFlightLimit);
    PacketStride = 0;
}

void MidiPipe::Initialize(UsbEndpoint* endpoint, LONG poolSize, LONG inFlightLimit) {
    // MIDI has no streaming engine: its completions go to Transport instead.
    UsbPipe::Initialize(nullptr, endpoint, Contexts, poolSize, inFlightLimit);
}

NTSTATUS PlaybackPipe::Complete(PDEVICE_OBJECT, PIRP irp, TransferContext* context) {
    return CompleteIsoTransfer(this, irp, context, ProcessOutputTransfer);
}

NTSTATUS CapturePipe::Complete(PDEVICE_OBJECT, PIRP irp, TransferContext* context) {
    return CompleteIsoTransfer(this, irp, context, ProcessInputTransfer);
}

NTSTATUS MidiPipe::Complete(PDEVICE_OBJECT, PIRP irp, TransferContext* context) {
    return Transport->Complete(irp, context);
}

NTSTATUS NTAPI TransferComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* transfer = static_cast<TransferContext*>(context);
    return transfer->Owner->Complete(device, irp, transfer);
}

void PrepareTransferIrp(TransferContext* context) {
    PIRP irp = context->Irp;
    // Resetting the IRP wipes its stack locations, so the request and the completion routine have
    // to be written again before each send, in this order.
    ReinitTransferIrp(irp, static_cast<CCHAR>(context->StackSize));
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = *context->UrbField();
    // The three TRUE values ask for the call on success, error and cancel. Without the last, a
    // cancelled transfer would never be released and an abort would hang.
    IoSetCompletionRoutine(irp, TransferComplete, context, TRUE, TRUE, TRUE);
}

// ---- Allocation

LONG LargestPacketFrames(LONG rate) {
    // Whole-number arithmetic with headroom for packets above the nominal rate: 44,100 gives 44 *
    // 12 / 10 = 52 frames, 96,000 gives 96 * 11 / 10 = 105. Exactly 50 still takes the larger
    // margin and gives 60.
    LONG perMillisecond = rate / 1000;
    return perMillisecond > 50 ? perMillisecond * 11 / 10 : perMillisecond * 12 / 10;
}

namespace {
LONG ActiveBufSize(const StreamingEngine* engine) {
    SettingsBlock* settings = engine->Config->Settings;
    LONG bufSize;
    {
        SpinLockGuard lock(&settings->Lock);
        bufSize = settings->Active.BufSize;
    }
    // The loaded settings hold an index of the table; never read past it.
    return bufSize < 0 ? 0 : bufSize >= kBufSizeCount ? kBufSizeCount - 1 : bufSize;
}
}  // namespace

LONG TransferMilliseconds(const StreamingEngine* engine) {
    return kBufSizeTable.Milliseconds[ActiveBufSize(engine)];
}

LONG TransfersInFlight(const StreamingEngine* engine) {
    return kBufSizeTable.InFlight[ActiveBufSize(engine)];
}

BOOLEAN AllocateTransfers(StreamingEngine* engine) {
    const UsbInterfaceLayout& layout = engine->Config->Layout;
    LONG largest = LargestPacketFrames(engine->Config->SampleRate);
    // Read once, so both pipes get the same transfer length even if the setting changes meanwhile.
    // One packet per millisecond: at 44,100 and 4 ms a buffer holds 4 * 52 = 208 frames.
    LONG packets = TransferMilliseconds(engine);
    ULONG bytes = static_cast<ULONG>(kFrameBytes * largest * packets);
    if (layout.HasCapture) {
        CapturePipe* capture = &engine->Capture;
        capture->PacketStride = kFrameBytes * largest;
        for (LONG i = 0; i < kCapturePoolSize; ++i) {
            // Contexts must be empty on entry, since an IRP already there would be overwritten
            // without being freed.
            if (!AllocateIsoContext(capture, capture->At(i), packets, bytes)) {
                FreePool(capture);
                return FALSE;
            }
        }
    }
    if (layout.HasPlayback) {
        PlaybackPipe* playback = &engine->Playback;
        for (LONG i = 0; i < kPlaybackPoolSize; ++i) {
            if (!AllocateIsoContext(playback, playback->At(i), packets, bytes)) {
                FreePool(playback);
                // A playback failure also gives up the finished capture pool, so FALSE leaves no
                // transfer memory behind.
                FreePool(&engine->Capture);
                return FALSE;
            }
        }
    }
    return TRUE;
}

void FreeTransfers(StreamingEngine* engine) {
    FreePool(&engine->Capture);
    FreePool(&engine->Playback);
}

BOOLEAN AllocateMidiTransfers(DeviceContext* device) {
    MidiPipe* out = &device->MidiOut.Pipe;
    MidiPipe* in = &device->MidiIn.Pipe;
    // Bulk transfers outstanding at once: two on one processor, one on more;
    // always two in the 98/ME build.
    LONG outLimit = kTvkd98Me || KeNumberProcessors == 1 ? 2 : 1;
    // Initialising resets the in-use marks and the count, so no MIDI transfer may be outstanding
    // here.
    out->Initialize(device->MidiOut.Endpoint, kMidiOutPoolSize, outLimit);
    in->Initialize(device->MidiIn.Endpoint, kMidiInPoolSize, 1);
    BOOLEAN allocated = TRUE;
    for (LONG i = 0; i < kMidiOutPoolSize && allocated; ++i) {
        // A context that already has its IRP is complete and is kept, so a repeated call fills
        // only the gaps.
        allocated = out->Contexts[i].Irp || AllocateBulkContext(out, &out->Contexts[i]);
    }
    for (LONG i = 0; i < kMidiInPoolSize && allocated; ++i) {
        allocated = in->Contexts[i].Irp || AllocateBulkContext(in, &in->Contexts[i]);
    }
    if (!allocated) {
        FreeMidiTransfers(device);
    }
    return allocated;
}

void FreeMidiTransfers(DeviceContext* device) {
    // A pipe without a pool was never initialised, and there are no contexts to walk.
    if (device->MidiOut.Pipe.Pool) {
        FreePool(&device->MidiOut.Pipe);
    }
    if (device->MidiIn.Pipe.Pool) {
        FreePool(&device->MidiIn.Pipe);
    }
}

// ---- Submissions

LONG SubmitCaptureTransfer(StreamingEngine* engine) {
    CapturePipe* pipe = &engine->Capture;
    auto* context = static_cast<IsoTransferContext*>(pipe->TakeFreeContext());
    if (!context) {
        return 0;
    }
    // The stack writes statuses and packet lengths into the URB, so the last transfer's results
    // are cleared before reuse.
    RtlZeroMemory(context->Urb, static_cast<SIZE_T>(context->UrbSize));
    struct _URB_ISOCH_TRANSFER& urb = context->Urb->UrbIsochronousTransfer;
    urb.Hdr.Length = static_cast<USHORT>(context->UrbSize);
    urb.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb.PipeHandle = pipe->Endpoint->PipeHandle;
    urb.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    urb.NumberOfPackets = static_cast<ULONG>(context->Packets);
    PUSBD_ISO_PACKET_DESCRIPTOR packets = urb.IsoPacket;
    for (LONG i = 0; i < context->Packets; ++i) {
        // Each packet gets room for the largest one, so packet 3 at 44,100 starts at frame 156
        // however short the earlier ones were. Readers must step by PacketStride, not by the
        // received lengths.
        packets[i].Offset = static_cast<ULONG>(i * pipe->PacketStride);
    }
    urb.TransferBufferLength = static_cast<ULONG>(context->Packets * pipe->PacketStride);
    urb.TransferBuffer = context->Data;
    QueueSend(engine, context);
    return 1;
}

void SubmitPlaybackTransfer(StreamingEngine* engine, IsoTransferContext* context) {
    // Set at each submission because a new interface selection can change the handle; the rest of
    // the URB must already be filled in.
    context->Urb->UrbIsochronousTransfer.PipeHandle = engine->Playback.Endpoint->PipeHandle;
    QueueSend(engine, context);
}

// ---- Synchronous requests

NTSTATUS SendVendorRequest(DeviceContext* device, USHORT value) {
    auto* urb = static_cast<PURB>(AllocateZeroed(kVendorRequestUrbBytes));
    if (!urb) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb->UrbControlVendorClassRequest;
    request.Hdr.Length = static_cast<USHORT>(kVendorRequestUrbBytes);
    request.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    // No data stage: flags, lengths, buffers and wIndex stay 0.
    request.Request = kVendorRequest;
    request.Value = value;
    NTSTATUS status = SubmitUrbSync(device, urb);
    // SubmitUrbSync has waited for completion, so the stack no longer uses the URB. The wait also
    // means callers must run at PASSIVE_LEVEL.
    FreeBlock(urb);
    return status;
}

ULONG GetCurrentFrameNumber(DeviceContext* device) {
    auto* urb = static_cast<PURB>(AllocateZeroed(kFrameNumberUrbBytes));
    if (!urb) {
        return 0;
    }
    urb->UrbGetCurrentFrameNumber.Hdr.Length = static_cast<USHORT>(kFrameNumberUrbBytes);
    urb->UrbGetCurrentFrameNumber.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    SubmitUrbSync(device, urb);
    // The URB started zeroed, so a failed request that writes no frame number gives 0, the same
    // answer as a failed allocation.
    ULONG frame = urb->UrbGetCurrentFrameNumber.FrameNumber;
    FreeBlock(urb);
    return frame;
}
