// The unit's streaming engine: its two isochronous pipes, the per-channel
// lists of client taps, the device-side buffers, the fixed client streams and
// the worker thread that starts and stops the streams. Clients only attach
// their taps: the first attachment starts both streams, the last detachment
// stops them. The transfer cycle itself runs in the pipes' completions.
#pragma once

#include "windows/kernel/asio_client.h"
#include "windows/kernel/client_stream.h"
#include "windows/kernel/direct_sound_client.h"
#include "windows/kernel/platform.h"
#include "windows/kernel/port_class_pin.h"
#include "windows/kernel/ring_tap.h"
#include "windows/kernel/timer_resolution.h"
#include "windows/kernel/usb_pipe.h"
#include "windows/kernel/wave_in_stream.h"
#include "windows/kernel/wave_out_stream.h"
#include "windows/kernel/worker_thread.h"

struct DeviceContext;
struct SettingsLink;
struct UnitSyncGroup;

// Streaming commands.
constexpr LONG kStreamStart = 0;
constexpr LONG kStreamStop = 1;
constexpr LONG kStreamReset = 2;
// Lifecycle commands.
constexpr LONG kPowerUp = 0;
constexpr LONG kPowerDown = 1;
constexpr LONG kRemoved = 2;
constexpr LONG kTerminate = 3;
// Power states.
constexpr LONG kPowered = 0;
constexpr LONG kPoweredDown = 1;
constexpr LONG kPowerRemoved = 2;

// Start-up states of the cycle.
constexpr LONG kAligned = 0;
constexpr LONG kAwaitingCapture = 1;
constexpr LONG kCaptureSeen = 2;

// One channel of the largest output transfer, in samples.
constexpr LONG kMixSamples = 23040;
// 128 silent frames: the substitute for a short capture packet.
constexpr ULONG kInputSilenceBytes = 768;
// Timer ticks with the stream error set before the streams are restarted.
constexpr LONG kWatchdogTicks = 100;

// The transfers the cycle has decided to send, in the order it decided them.
// Every send leaves from here once no lock of the engine's is held, so that a
// transfer the bus completes inside IoCallDriver finds none held; one caller
// drains at a time, so that two completions never reorder the sends. Every
// context of both pipes fits at once.
constexpr LONG kSendQueueSlots = 32;
static_assert(kSendQueueSlots >= kPlaybackPoolSize + kCapturePoolSize, "the send queue holds every context");
struct SendQueue {
    KSPIN_LOCK Lock;
    LONG Draining;  // a caller is sending
    LONG Head;
    LONG Count;
    TransferContext* Slots[kSendQueueSlots];
};

class StreamingEngine {
  public:
    // Sets the worker's resynchronise event.
    virtual void RequestResynchronisation();
    // A pipe's completion when a transfer failed: sends the unit's ASIO client
    // back to re-alignment.
    virtual void TransferError();
    virtual LONG HandleStreamingCommand(LONG code);
    virtual LONG HandleLifecycleCommand(LONG code);
    virtual void HandleResynchronisation();

    // Construction at the unit's start: the pipes the device has, the counts
    // and strides, empty tap lists and silent buffers, the locks, the worker's
    // events (its thread is not started) and the client streams with their
    // taps.
    void Initialize(UsbEndpoint* playback, UsbEndpoint* capture, SettingsLink* config,
                    TimerResolutionCounter* timerResolution, LONG unitIndex);

    SettingsLink* Config;
    DeviceContext* Device;
    PlaybackPipe Playback;
    CapturePipe Capture;
    RingTap* OutputTaps[kTapChannels];
    RingTap* InputTaps[kTapChannels];
    LONG MixAccumulator[kMixSamples];
    LONG SilenceSource[kMixSamples];
    LONG OutputChannels;
    LONG InputChannels;
    LONG OutputFrameStride;
    LONG InputFrameStride;
    LONG CurrentStartFrame;
    StreamingEngine* CommandTarget;
    KSPIN_LOCK DataLock;  // the tap lists, the attach count, the clients' running flags and formats
    LONG AttachCount;
    TimerResolutionCounter* TimerResolution;
    LONG StreamError;  // read and written with TvkdReadUnlocked and TvkdWriteUnlocked
    LONG WatchdogCount;
    KSPIN_LOCK WatchdogLock;
    LONG FramesPerMillisecond;
    UCHAR InputSilence[kInputSilenceBytes];
    LONG RateRemainder;
    LONG RemainderAccumulator;
    LONG ScratchOutput[kMixSamples];  // the output's bytes when the device has no playback pipe
    LONG StartupState;
    LONG OutputSeen;
    LONG FirstCaptureFrame;
    LONG FirstPlaybackFrame;
    WorkerThread Worker;
    LONG StreamingCommand;
    LONG StreamingResult;
    LONG LifecycleCommand;
    LONG LifecycleResult;
    LONG Running;  // read by others with TvkdReadUnlocked
    LONG PowerState;
    AsioClientStream AsioClient;
    LONG UnitIndex;
    PortClassPinClient PlaybackPin;
    PortClassPinClient RecordingPin;
    WaveOutStream WaveOutClient;
    WaveInStream WaveInClient;
    DirectSoundClient DirectSound;

    // A synchronization event used as a lock: held by an attachment and a
    // detachment from their list change through their posts.
    KEVENT AttachLock;
    // 1 from a start that counted a running stream to the stop that uncounts it.
    LONG StreamCounted;
    SendQueue Sends;
};

// Attaches a client's taps (the data lock is taken here): 0 when the record
// is attached already; 1 when other taps were attached; else the result of
// starting the streams, the client detached again when that failed.
// PASSIVE_LEVEL, not the worker thread.
LONG EngineAttachClient(StreamingEngine* engine, ClientAttachment* record);
// Takes an attached client's taps out; the last one stops the streams.
void EngineDetachClient(StreamingEngine* engine, ClientAttachment* record);

// The worker's: allocate, activate and queue the initial transfers (1), or
// leave everything stopped (0); stop both streams and free their transfers,
// harmless on stopped streams.
LONG StartStreams(StreamingEngine* engine);
void StopStreams(StreamingEngine* engine);

// The transfer cycle. Queues I capture transfers and silent playback
// transfers (one direction only: its own): 0 at the first failure.
LONG QueueInitialTransfers(StreamingEngine* engine, LONG inFlight);
// The capture and playback completions' processing.
void ProcessInputTransfer(StreamingEngine* engine, IsoTransferContext* context, BOOLEAN failed);
void ProcessOutputTransfer(StreamingEngine* engine, IsoTransferContext* context, BOOLEAN failed);
// The frames of a completed capture transfer, handed to the input taps or
// only counted; a packet below half a millisecond's frames counts as a
// millisecond of silence.
LONG DeliverCapture(StreamingEngine* engine, IsoTransferContext* context);
LONG CountCaptureFrames(StreamingEngine* engine, IsoTransferContext* context);
// Playback transfers, under the data lock: the output taps' mix of F frames,
// silence of F frames, and the start-up's shorter silent transfer over P
// packets. 1 when a context was free and the transfer is queued.
LONG BuildOutputTransfer(StreamingEngine* engine, LONG frames);
LONG SendSilenceTransfer(StreamingEngine* engine, LONG frames);
LONG SendAlignmentTransfer(StreamingEngine* engine, LONG frames, LONG packets);
// Per timer tick: with running streams, taps attached and the stream error
// set, the 100th tick in a row requests a resynchronisation.
void StreamWatchdog(StreamingEngine* engine, LONG running);
void ClearWatchdogCount(StreamingEngine* engine);

// The send queue: a context whose IRP is prepared goes in under the engine's
// locks; the drain sends every queued IRP with none held. The drain answers
// how many of its own sends the bus refused (0 when another caller drains).
void QueueSend(StreamingEngine* engine, TransferContext* context);
LONG DrainSends(StreamingEngine* engine);
