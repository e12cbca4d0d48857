/*
 * Starts and stops the unit's two isochronous streams as clients attach and detach.
 * EngineAttachClient and EngineDetachClient edit the tap lists under DataLock, then post a start
 * or stop when the first tap arrives or the last one goes; HandleStreamingCommand carries these
 * out through StartStreams and StopStreams. Lifecycle commands and resynchronisation use the same
 * pair, with Running remembering across a power-down that the streams are wanted. The send queue
 * at the end separates deciding on a transfer, done under the engine's locks, from handing it to
 * the bus.
 */
#include "windows/kernel/streaming_engine.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/event_lock.h"
#include "windows/kernel/spin_lock.h"

namespace {

// The split StartStreams would compute for 44100 Hz: 44100 / 1000 = 44 and 44100 % 1000 = 100. It
// replaces both values at each start.
constexpr LONG kDefaultFramesPerMillisecond = 44;
constexpr LONG kDefaultRateRemainder = 100;

// Takes the record's taps out of their lists (the data lock held) and marks
// it detached.
void RemoveTaps(StreamingEngine* engine, ClientAttachment* record) {
    for (LONG channel = 0; channel < kTapChannels; ++channel) {
        // AttachCount counts taps, not clients, and falls only when RemoveTap reports a removal,
        // so a tap missing from its list cannot upset the count.
        if (record->Output[channel] && RemoveTap(&engine->OutputTaps[channel], record->Output[channel])) {
            --engine->AttachCount;
        }
        if (record->Input[channel] && RemoveTap(&engine->InputTaps[channel], record->Input[channel])) {
            --engine->AttachCount;
        }
    }
    record->Attached = 0;
}

// The streaming alternate setting, and the pipe's handle in it: 1, or 0 when
// it could not be selected.
BOOLEAN ActivateEndpoint(UsbEndpoint* endpoint) {
    BOOLEAN active = endpoint->Activate() != 0;
    // Refreshed even when the activation failed, so the handle is not left over from the earlier
    // setting.
    endpoint->RefreshHandle();
    return active;
}

// Every transfer of the pipe cancelled and waited for, then the idle setting.
void StopPipe(UsbPipe* pipe) {
    pipe->AbortPipe();
    pipe->Endpoint->Deactivate();
    pipe->Endpoint->RefreshHandle();
}

}  // namespace

void StreamingEngine::Initialize(UsbEndpoint* playback, UsbEndpoint* capture, SettingsLink* config,
                                 TimerResolutionCounter* timerResolution, LONG unitIndex) {
    Config = config;
    Device = nullptr;
    const UsbInterfaceLayout& layout = config->Layout;
    // A pipe the layout lacks is left uninitialised, which is why StartStreams and StopStreams
    // test the same flags before touching one.
    if (layout.HasPlayback) {
        Playback.Initialize(this, playback);
    }
    if (layout.HasCapture) {
        Capture.Initialize(this, capture);
    }
    for (LONG channel = 0; channel < kTapChannels; ++channel) {
        OutputTaps[channel] = nullptr;
        InputTaps[channel] = nullptr;
    }
    RtlZeroMemory(MixAccumulator, sizeof MixAccumulator);
    RtlZeroMemory(SilenceSource, sizeof SilenceSource);
    OutputChannels = kDeviceChannels;
    InputChannels = kDeviceChannels;
    OutputFrameStride = kFrameBytes;
    InputFrameStride = kFrameBytes;
    CurrentStartFrame = 0;
    CommandTarget = this;
    KeInitializeSpinLock(&DataLock);
    AttachCount = 0;
    TimerResolution = timerResolution;
    StreamError = 0;
    WatchdogCount = 0;
    KeInitializeSpinLock(&WatchdogLock);
    FramesPerMillisecond = kDefaultFramesPerMillisecond;
    RtlZeroMemory(InputSilence, sizeof InputSilence);
    RateRemainder = kDefaultRateRemainder;
    RemainderAccumulator = 0;
    RtlZeroMemory(ScratchOutput, sizeof ScratchOutput);
    StartupState = kAligned;
    OutputSeen = 0;
    FirstCaptureFrame = 0;
    FirstPlaybackFrame = 0;
    Worker.Initialize();
    StreamingCommand = 0;
    StreamingResult = 0;
    LifecycleCommand = 0;
    LifecycleResult = 0;
    Running = 0;
    PowerState = kPowered;
    AsioClient.Initialize(this, config, TvkdDriverState().SyncGroup, unitIndex);
    UnitIndex = unitIndex;
    // The fixed clients are handed the engine's own DataLock, initialised above, so their state is
    // guarded together with the tap lists.
    PlaybackPin.Initialize(this, &DataLock, 0);
    RecordingPin.Initialize(this, &DataLock, 1);
    WaveOutClient.Initialize();
    WaveOutClient.Setup(config, &DataLock, TRUE);
    WaveInClient.Initialize(config, &DataLock);
    DirectSound.Initialize(this, &DataLock, config->SampleRate);
    // Created signalled, meaning free: the first waiter passes and the event resets itself,
    // holding back the next one until it is set again.
    KeInitializeEvent(&AttachLock, SynchronizationEvent, TRUE);
    StreamCounted = 0;
    KeInitializeSpinLock(&Sends.Lock);
    Sends.Draining = 0;
    Sends.Head = 0;
    Sends.Count = 0;
}

void StreamingEngine::RequestResynchronisation() {
    KeSetEvent(&Worker.ResynchroniseEvent, IO_NO_INCREMENT, FALSE);
}

void StreamingEngine::TransferError() { AsioClient.TransferError(); }

LONG StreamingEngine::HandleStreamingCommand(LONG code) {
    switch (code) {
        case kStreamStart:
            // A refused start changes neither Running nor StreamCounted.
            if (PowerState != kPowered) {
                return 0;
            }
            ClearWatchdogCount(this);
            // Counted before the outcome is known. A failed start therefore leaves StreamCounted
            // at 1 with Running at 0, and the stop that EngineAttachClient then posts takes the
            // count back.
            StreamStarted(Config);
            StreamCounted = 1;
            TvkdWriteUnlocked(&Running, StartStreams(this));
            return Running;
        case kStreamStop:
            TvkdWriteUnlocked(&Running, 0);
            // Without power the lifecycle handler has already stopped any running streams, so only
            // the bookkeeping is left to settle.
            if (PowerState == kPowered) {
                StopStreams(this);
            }
            if (StreamCounted) {
                StreamCounted = 0;
                StreamStopped(Config);
            }
            return 1;
        case kStreamReset:
            return 1;
        default:
            return 0;
    }
}

LONG StreamingEngine::HandleLifecycleCommand(LONG code) {
    switch (code) {
        case kPowerUp:
            PowerState = kPowered;
            ClearWatchdogCount(this);
            // Streams that cannot start again answer 0, so that the power path
            // powers the engine down instead of leaving it half started.
            if (Running && !StartStreams(this)) {
                // Running stays 1 here, so a later power-up tries the start again.
                return 0;
            }
            return 1;
        case kTerminate:
            // Terminating does the work of a removal unless that was done before, and answers 0
            // either way.
            if (PowerState == kPowerRemoved) {
                return 0;
            }
            HandleLifecycleCommand(kRemoved);
            return 0;
        case kPowerDown:
        case kRemoved:
            PowerState = code == kPowerDown ? kPoweredDown : kPowerRemoved;
            if (Running) {
                StopStreams(this);
            }
            // No stop can reach a removed unit's streams any more: they stop
            // counting now, so that a configuration set later becomes active.
            // A power-down keeps them running for the power-up.
            if (code == kRemoved) {
                TvkdWriteUnlocked(&Running, 0);
                if (StreamCounted) {
                    StreamCounted = 0;
                    StreamStopped(Config);
                }
            }
            ClearWatchdogCount(this);
            return 1;
        default:
            return 0;
    }
}

void StreamingEngine::HandleResynchronisation() {
    // The request is only an event, so the streams may have been stopped or powered down before it
    // is handled; restarting them then would start streams that must stay idle.
    if (PowerState != kPowered || !Running) {
        return;
    }
    StopStreams(this);
    ClearWatchdogCount(this);
    StartStreams(this);
}

LONG StartStreams(StreamingEngine* engine) {
    const UsbInterfaceLayout& layout = engine->Config->Layout;
    LONG rate = engine->Config->SampleRate;
    // Whole frames per millisecond and the rest in thousandths: 48000 gives 48 and 0, while 44100
    // gives 44 and 100, since 44 frames a millisecond alone would fall 100 frames short each
    // second.
    engine->FramesPerMillisecond = rate / 1000;
    engine->RateRemainder = rate % 1000;
    engine->RemainderAccumulator = 0;
    TvkdWriteUnlocked(&engine->StreamError, 0);

    if (!AllocateTransfers(engine)) {
        return 0;
    }
    if (layout.HasCapture && !ActivateEndpoint(engine->Capture.Endpoint)) {
        FreeTransfers(engine);
        return 0;
    }
    if (layout.HasPlayback && !ActivateEndpoint(engine->Playback.Endpoint)) {
        // Capture is already active at this point, so its pipe must go back to idle before the
        // transfers are freed.
        if (layout.HasCapture) {
            StopPipe(&engine->Capture);
        }
        FreeTransfers(engine);
        return 0;
    }
    if (!QueueInitialTransfers(engine, TransfersInFlight(engine))) {
        // Some transfers may already be queued when a later one fails, so this needs the full
        // stop, which cancels them before freeing.
        StopStreams(engine);
        return 0;
    }
    return 1;
}

void StopStreams(StreamingEngine* engine) {
    const UsbInterfaceLayout& layout = engine->Config->Layout;
    if (layout.HasCapture) {
        StopPipe(&engine->Capture);
    }
    if (layout.HasPlayback) {
        StopPipe(&engine->Playback);
    }
    // Must follow both pipe stops: they wait for the outstanding transfers, whose memory would
    // otherwise be freed while still in use.
    FreeTransfers(engine);
    TvkdWriteUnlocked(&engine->StreamError, 0);
}

LONG EngineAttachClient(StreamingEngine* engine, ClientAttachment* record) {
    // Held to the end, so that another client's attach or detach cannot slip its own start or stop
    // between this list change and its posts. The spin lock below covers only the lists, as it
    // must not be held while the worker carries out a command.
    EventLock attach(&engine->AttachLock);
    LONG before;
    {
        SpinLockGuard lock(&engine->DataLock);
        if (record->Attached) {
            return 0;
        }
        // Taken before the taps are added. With two output taps on an idle engine, before is 0 and
        // the count becomes 2, so this call starts the streams; the next client reads 2 and
        // returns without posting.
        before = engine->AttachCount;
        for (LONG channel = 0; channel < kTapChannels; ++channel) {
            if (record->Output[channel]) {
                AppendTap(&engine->OutputTaps[channel], record->Output[channel]);
                ++engine->AttachCount;
            }
        }
        for (LONG channel = 0; channel < kTapChannels; ++channel) {
            if (record->Input[channel]) {
                AppendTap(&engine->InputTaps[channel], record->Input[channel]);
                ++engine->AttachCount;
            }
        }
        record->Attached = 1;
    }
    if (before != 0) {
        return 1;
    }
    AcquireTimerResolution(engine->TimerResolution);
    PostStreamingCommand(engine->CommandTarget, kStreamReset);
    LONG started = PostStreamingCommand(engine->CommandTarget, kStreamStart);
    if (!started) {
        BOOLEAN last = FALSE;
        {
            SpinLockGuard lock(&engine->DataLock);
            // The data lock was given up during the posts, so the record's state is read again.
            if (record->Attached) {
                RemoveTaps(engine, record);
                last = engine->AttachCount == 0;
            }
        }
        if (last) {
            ReleaseTimerResolution(engine->TimerResolution);
            // Posted although the start failed, because the start may already have counted a
            // running stream.
            PostStreamingCommand(engine->CommandTarget, kStreamStop);
        }
    }
    return started;
}

void EngineDetachClient(StreamingEngine* engine, ClientAttachment* record) {
    EventLock attach(&engine->AttachLock);
    BOOLEAN last = FALSE;
    {
        SpinLockGuard lock(&engine->DataLock);
        // A repeated detach ends here, so the timer resolution is not released twice.
        if (!record->Attached) {
            return;
        }
        RemoveTaps(engine, record);
        last = engine->AttachCount == 0;
    }
    if (last) {
        ReleaseTimerResolution(engine->TimerResolution);
        PostStreamingCommand(engine->CommandTarget, kStreamStop);
    }
}

// ---- The send queue

void QueueSend(StreamingEngine* engine, TransferContext* context) {
    // Slots is a ring: with Head 30 and Count 3 the next context goes to slot (30 + 3) % 32 = 1.
    // Nothing is sent until a caller runs DrainSends.
    SendQueue& queue = engine->Sends;
    SpinLockGuard lock(&queue.Lock);
    // Never full: a context is queued at most once while it is taken.
    queue.Slots[(queue.Head + queue.Count) % kSendQueueSlots] = context;
    ++queue.Count;
}

LONG DrainSends(StreamingEngine* engine) {
    SendQueue& queue = engine->Sends;
    LONG refused = 0;
    KIRQL irql;
    KeAcquireSpinLock(&queue.Lock, &irql);
    // Also reached when a transfer completes inside Call below and its completion drains. Leaving
    // is harmless, as the active caller tests Count again after each send and picks up whatever
    // was added.
    if (queue.Draining) {
        KeReleaseSpinLock(&queue.Lock, irql);
        return 0;
    }
    queue.Draining = 1;
    while (queue.Count > 0) {
        TransferContext* context = queue.Slots[queue.Head];
        queue.Head = (queue.Head + 1) % kSendQueueSlots;
        --queue.Count;
        // The entry is already out of the ring, so others may queue while the lock is free.
        KeReleaseSpinLock(&queue.Lock, irql);
        // The context may be completed, freed for reuse and taken again before
        // the call returns: read nothing of it afterwards.
        UsbEndpoint* endpoint = context->Owner->Endpoint;
        if (!endpoint->Call(context->Irp)) {
            // A refused context is only counted, not queued again.
            ++refused;
        }
        KeAcquireSpinLock(&queue.Lock, &irql);
    }
    // Cleared under the same hold of the lock that saw Count at 0, so no context can be queued in
    // between and left without a sender.
    queue.Draining = 0;
    KeReleaseSpinLock(&queue.Lock, irql);
    return refused;
}
