// The unit's USB pipes: each a fixed pool of transfer contexts (an IRP, a URB
// and a data buffer, built once and reused for every submission), the
// completion its IRPs lead to, and an abort that cancels every transfer in
// flight and waits for the last completion. The streaming engine's two
// isochronous pipes are built at every stream start, the MIDI bulk pipes once
// at the unit's start. Two synchronous requests of the unit live here too.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/usb_config.h"

class StreamingEngine;
class UsbPipe;
class MidiTransport;
struct DeviceContext;

// The device's frames: two channels of signed 24-bit samples.
constexpr LONG kDeviceChannels = 2;
constexpr LONG kFrameBytes = 3 * kDeviceChannels;

constexpr LONG kPlaybackPoolSize = 16;
constexpr LONG kPlaybackInFlightLimit = 16;
constexpr LONG kCapturePoolSize = 10;
constexpr LONG kCaptureInFlightLimit = 8;
constexpr LONG kMidiOutPoolSize = 2;
constexpr LONG kMidiInPoolSize = 1;

constexpr ULONG kBulkUrbBytes = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
constexpr ULONG kBulkBufferBytes = 32;
constexpr ULONG kVendorRequestUrbBytes = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
constexpr ULONG kFrameNumberUrbBytes = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);

// The sizes of the 32-bit image's structures (the DDK's).
static_assert(!kTvkdDdk32 || (GET_ISO_URB_SIZE(0) == 96 && GET_ISO_URB_SIZE(3) == 132),
              "an isochronous URB has 96 + 12 x packets bytes");
static_assert(!kTvkdDdk32 || (sizeof(IRP) == 112 && sizeof(IO_STACK_LOCATION) == 36),
              "an IRP has 112 + 36 x its stack size bytes");
static_assert(!kTvkdDdk32 || kBulkUrbBytes == 72, "a bulk-transfer URB has 72 bytes");
static_assert(!kTvkdDdk32 || kVendorRequestUrbBytes == 80, "a vendor-request URB has 80 bytes");
static_assert(!kTvkdDdk32 || kFrameNumberUrbBytes == 20, "a frame-number URB has 20 bytes");

// One slot of a pipe's pool. The isochronous form implements the slots of a
// URB for a packet count and a buffer of a byte count; the bulk form those of
// its fixed URB and buffer; the other slot of each pair answers 0 and does
// nothing.
class TransferContext {
  public:
    virtual LONG AllocateUrb(LONG packets, LONG channels) = 0;
    virtual LONG AllocateBulkUrb() = 0;
    virtual LONG AllocateBuffer(ULONG bytes) = 0;
    virtual LONG AllocateBulkBuffer() = 0;
    virtual void FreeUrb() = 0;
    virtual void FreeBuffer() = 0;
    virtual LONG HasUrb() = 0;
    virtual LONG HasBuffer() = 0;
    virtual PURB* UrbField() = 0;
    virtual PUCHAR Buffer() = 0;
    // The size of the record, by which a pool is stepped through.
    virtual ULONG RecordSize() = 0;

    LONG InUse;  // taken or in flight
    UsbPipe* Owner;
    LONG StackSize;  // the lower device's stack size plus 1
    PIRP Irp;

  protected:
    ~TransferContext() = default;
};

// What both forms answer alike from their URB and buffer fields.
template <class Form>
class TransferContextForm : public TransferContext {
  public:
    LONG HasUrb() override { return Self()->Urb != nullptr; }
    LONG HasBuffer() override { return Self()->Data != nullptr; }
    PURB* UrbField() override { return &Self()->Urb; }
    PUCHAR Buffer() override { return Self()->Data; }
    ULONG RecordSize() override { return sizeof(Form); }

  protected:
    ~TransferContextForm() = default;

  private:
    Form* Self() { return static_cast<Form*>(this); }
};

class IsoTransferContext final : public TransferContextForm<IsoTransferContext> {
  public:
    LONG AllocateUrb(LONG packets, LONG channels) override;
    LONG AllocateBulkUrb() override { return 0; }
    LONG AllocateBuffer(ULONG bytes) override;
    LONG AllocateBulkBuffer() override { return 0; }
    void FreeUrb() override;
    void FreeBuffer() override;

    PURB Urb;
    LONG UrbSize;     // GET_ISO_URB_SIZE(Packets)
    LONG Packets;     // per transfer: its milliseconds
    LONG FrameBytes;  // 3 x channels
    PUCHAR Data;
    ULONG DataBytes;
};

class BulkTransferContext final : public TransferContextForm<BulkTransferContext> {
  public:
    LONG AllocateUrb(LONG, LONG) override { return 0; }
    LONG AllocateBulkUrb() override;
    LONG AllocateBuffer(ULONG) override { return 0; }
    LONG AllocateBulkBuffer() override;
    void FreeUrb() override;
    void FreeBuffer() override;

    PURB Urb;     // kBulkUrbBytes
    PUCHAR Data;  // kBulkBufferBytes
};

class UsbPipe {
  public:
    // The completion method the pool's IRPs lead to (through TransferComplete).
    virtual NTSTATUS Complete(PDEVICE_OBJECT device, PIRP irp, TransferContext* context) = 0;

    // The pipe of an endpoint over its pool: nothing in flight, every context
    // free, the locks and the event ready.
    void Initialize(StreamingEngine* engine, UsbEndpoint* endpoint, TransferContext* pool, LONG poolSize,
                    LONG inFlightLimit);
    TransferContext* ContextAt(LONG index) const;
    // The first free context in pool order, taken and counted in flight with
    // its IRP prepared; null when none is free or the in-flight limit is
    // reached.
    TransferContext* TakeFreeContext();
    // The end of a completion: the context free again, the abort told when it
    // was the last in flight. The caller holds the completion lock.
    void ReleaseContext(TransferContext* context);
    // Cancels every transfer in flight and waits for the last completion
    // (PASSIVE_LEVEL). Completions that end during it are not processed.
    void AbortPipe();

    LONG Reserved;
    LONG Stopping;
    KEVENT StopDone;  // notification
    KSPIN_LOCK CompletionLock;
    StreamingEngine* Engine;
    UsbEndpoint* Endpoint;
    LONG InFlight;  // interlocked
    LONG PoolSize;
    LONG InFlightLimit;
    TransferContext* Pool;
    KSPIN_LOCK PoolLock;

  protected:
    ~UsbPipe() = default;
};

// Host to device.
class PlaybackPipe final : public UsbPipe {
  public:
    NTSTATUS Complete(PDEVICE_OBJECT device, PIRP irp, TransferContext* context) override;
    void Initialize(StreamingEngine* engine, UsbEndpoint* endpoint);
    IsoTransferContext* At(LONG index) { return &Contexts[index]; }

    IsoTransferContext Contexts[kPlaybackPoolSize];
};

// Device to host; every packet has room for the largest frame count.
class CapturePipe final : public UsbPipe {
  public:
    NTSTATUS Complete(PDEVICE_OBJECT device, PIRP irp, TransferContext* context) override;
    void Initialize(StreamingEngine* engine, UsbEndpoint* endpoint);
    IsoTransferContext* At(LONG index) { return &Contexts[index]; }

    LONG PacketStride;  // 6 x the largest frame count of a packet
    IsoTransferContext Contexts[kCapturePoolSize];
};

// A MIDI direction's bulk contexts. What is sent and read on them is the MIDI
// transport's, whose completion each finished transfer reaches.
class MidiPipe final : public UsbPipe {
  public:
    NTSTATUS Complete(PDEVICE_OBJECT device, PIRP irp, TransferContext* context) override;
    void Initialize(UsbEndpoint* endpoint, LONG poolSize, LONG inFlightLimit);

    BulkTransferContext Contexts[kMidiOutPoolSize];
    MidiTransport* Transport;
};

// The largest frame count of one packet at a rate: (rate / 1000) x 12 / 10,
// or x 11 / 10 above 50 frames a millisecond.
LONG LargestPacketFrames(LONG rate);
// The transfer length and the transfers in flight at the active BufSize.
LONG TransferMilliseconds(const StreamingEngine* engine);
LONG TransfersInFlight(const StreamingEngine* engine);

// Every context of the pipes the unit has: an IRP, a URB for T packets and a
// buffer of 6 x M x T bytes. 1; 0 with nothing allocated (a playback failure
// also frees the capture contexts).
BOOLEAN AllocateTransfers(StreamingEngine* engine);
// Frees what the contexts of both pipes hold; harmless when they hold nothing.
void FreeTransfers(StreamingEngine* engine);

// The MIDI pipes' bulk contexts (two for output, one for input), at the unit's
// start; a start again keeps the contexts that exist: 1; 0 with all three
// freed.
BOOLEAN AllocateMidiTransfers(DeviceContext* device);
void FreeMidiTransfers(DeviceContext* device);

// Makes the context's IRP ready for a submission: reinitialised
// (ReinitTransferIrp), then the next stack location an internal URB request
// with the context's URB, TransferComplete as its completion routine.
void PrepareTransferIrp(TransferContext* context);
// The IoCompletion routine of every context: the owner pipe's completion
// method. Answers STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS NTAPI TransferComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// Takes a capture context and fills its URB (IN, as soon as possible, packet
// i at i x the stride), to be sent by the engine's send queue: 1, or 0 when no
// context was free.
LONG SubmitCaptureTransfer(StreamingEngine* engine);
// Names the playback pipe in the filled URB and queues the context.
void SubmitPlaybackTransfer(StreamingEngine* engine, IsoTransferContext* context);

// A vendor request to the device (request 2, wValue the value, wIndex 0, no
// data stage), sent synchronously: its status; STATUS_INSUFFICIENT_RESOURCES
// and nothing sent when its URB cannot be allocated.
NTSTATUS SendVendorRequest(DeviceContext* device, USHORT value);
// The bus's current 1 ms frame number; 0 when the URB cannot be allocated.
ULONG GetCurrentFrameNumber(DeviceContext* device);
