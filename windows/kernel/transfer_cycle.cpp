// The isochronous transfer cycle, run in the pipes' completions at
// DISPATCH_LEVEL: every completed capture transfer goes to the input taps and
// is answered by one playback transfer of exactly its frames, mixed from the
// output taps. A start-up phase puts the playback stream one transfer behind
// the capture stream; a device without capture paces its playback by
// arithmetic. What is sent leaves through the send queue once the locks are
// released.
#include "windows/kernel/device_context.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"

namespace {

constexpr LONG kSampleMax = 0x7FFFFF;
constexpr LONG kSampleMin = -0x800000;

void SetStreamError(StreamingEngine* engine) { TvkdWriteUnlocked(&engine->StreamError, 1); }

BOOLEAN StreamErrorSet(StreamingEngine* engine) { return TvkdReadUnlocked(&engine->StreamError) != 0; }

void CycleStartAll(StreamingEngine* engine) {
    for (LONG channel = 0; channel < engine->OutputChannels; ++channel) {
        for (RingTap* tap = engine->OutputTaps[channel]; tap; tap = tap->Next) {
            tap->CycleStart();
        }
    }
    for (LONG channel = 0; channel < engine->InputChannels; ++channel) {
        for (RingTap* tap = engine->InputTaps[channel]; tap; tap = tap->Next) {
            tap->CycleStart();
        }
    }
}

void AdvanceAll(StreamingEngine* engine, LONG frames) {
    for (LONG channel = 0; channel < engine->OutputChannels; ++channel) {
        for (RingTap* tap = engine->OutputTaps[channel]; tap; tap = tap->Next) {
            tap->Advance(frames);
        }
    }
    for (LONG channel = 0; channel < engine->InputChannels; ++channel) {
        for (RingTap* tap = engine->InputTaps[channel]; tap; tap = tap->Next) {
            tap->Advance(frames);
        }
    }
}

// Frames a packet carries, within its room; below half a millisecond's frames
// it counts as a millisecond of silence (0 frames returned).
LONG PacketFrames(const StreamingEngine* engine, const USBD_ISO_PACKET_DESCRIPTOR& packet, LONG stride) {
    ULONG received = packet.Length < static_cast<ULONG>(stride) ? packet.Length : static_cast<ULONG>(stride);
    auto frames = static_cast<LONG>(received / kFrameBytes);
    return frames < engine->FramesPerMillisecond / 2 ? 0 : frames;
}

// The packets of a completed capture transfer: the context's own count (the
// URB's, as the bus left it, is not trusted).
LONG CapturePackets(const IsoTransferContext* context) { return context->Packets; }

// The frames of a completed capture transfer's packets, each handed to the
// input taps when asked: a short packet as a millisecond of silence.
LONG WalkCapture(StreamingEngine* engine, IsoTransferContext* context, BOOLEAN deliver) {
    const struct _URB_ISOCH_TRANSFER& urb = context->Urb->UrbIsochronousTransfer;
    LONG stride = engine->Capture.PacketStride;
    LONG total = 0;
    for (LONG i = 0; i < CapturePackets(context); ++i) {
        LONG frames = PacketFrames(engine, urb.IsoPacket[i], stride);
        const UCHAR* source = context->Data + i * stride;
        if (!frames) {
            frames = engine->FramesPerMillisecond;
            source = engine->InputSilence;
        }
        for (LONG channel = 0; deliver && channel < engine->InputChannels && channel < kDeviceChannels;
             ++channel) {
            for (RingTap* tap = engine->InputTaps[channel]; tap; tap = tap->Next) {
                tap->Write(source + channel * 3, frames, engine->InputFrameStride);
            }
        }
        total += frames;
    }
    return total;
}

// Clamps a channel's samples and packs their low three bytes into every
// frame of the transfer's buffer.
void PackChannel(PUCHAR buffer, LONG channel, const LONG* samples, LONG frames) {
    PUCHAR at = buffer + channel * 3;
    for (LONG k = 0; k < frames; ++k, at += kFrameBytes) {
        LONG value = samples[k];
        value = value > kSampleMax ? kSampleMax : value < kSampleMin ? kSampleMin : value;
        auto bits = static_cast<ULONG>(value);
        at[0] = static_cast<UCHAR>(bits);
        at[1] = static_cast<UCHAR>(bits >> 8);
        at[2] = static_cast<UCHAR>(bits >> 16);
    }
}

// One channel's mix: the first tap that reads overwrites the accumulator, the
// later ones add; none reading leaves zeros.
const LONG* MixChannel(StreamingEngine* engine, LONG channel, LONG frames) {
    LONG* accumulator = engine->MixAccumulator;
    BOOLEAN read = FALSE;
    for (RingTap* tap = engine->OutputTaps[channel]; tap; tap = tap->Next) {
        if (read) {
            tap->Add(accumulator, frames);
        } else {
            read = tap->Read(accumulator, frames) != 0;
        }
    }
    if (!read) {
        RtlZeroMemory(accumulator, static_cast<SIZE_T>(frames) * sizeof(LONG));
    }
    return accumulator;
}

// The frames a playback context's buffer (and the accumulator) holds.
LONG FramesHeld(const IsoTransferContext* context) {
    auto frames = static_cast<LONG>(context->DataBytes / kFrameBytes);
    return frames < kMixSamples ? frames : kMixSamples;
}

// A playback transfer of frames over packets: its URB zeroed and filled, the
// samples mixed from the taps or silent, and queued. 1 when a context was free.
LONG QueuePlayback(StreamingEngine* engine, LONG frames, LONG packets, BOOLEAN mix) {
    auto* context = static_cast<IsoTransferContext*>(engine->Playback.TakeFreeContext());
    if (!context) {
        return 0;
    }
    if (frames > FramesHeld(context)) {
        frames = FramesHeld(context);
    }
    if (packets > context->Packets) {
        packets = context->Packets;
    }
    if (packets < 1) {
        packets = 1;
    }
    RtlZeroMemory(context->Urb, static_cast<SIZE_T>(context->UrbSize));
    struct _URB_ISOCH_TRANSFER& urb = context->Urb->UrbIsochronousTransfer;
    urb.Hdr.Length = static_cast<USHORT>(context->UrbSize);
    urb.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb.NumberOfPackets = static_cast<ULONG>(packets);
    urb.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
    for (LONG channel = 0; channel < engine->OutputChannels && channel < kDeviceChannels; ++channel) {
        const LONG* samples = mix ? MixChannel(engine, channel, frames) : engine->SilenceSource;
        PackChannel(context->Data, channel, samples, frames);
    }
    // Packet i: bytes 6 x floor(i x F / P) to 6 x floor((i + 1) x F / P).
    PUSBD_ISO_PACKET_DESCRIPTOR descriptors = urb.IsoPacket;
    for (LONG i = 0; i < packets; ++i) {
        LONG begin = static_cast<LONG>(static_cast<LONGLONG>(i) * frames / packets);
        LONG end = static_cast<LONG>(static_cast<LONGLONG>(i + 1) * frames / packets);
        descriptors[i].Offset = static_cast<ULONG>(kFrameBytes * begin);
        descriptors[i].Length = static_cast<ULONG>(kFrameBytes * (end - begin));
    }
    urb.TransferBuffer = context->Data;
    urb.TransferBufferLength = static_cast<ULONG>(kFrameBytes * frames);
    SubmitPlaybackTransfer(engine, context);
    return 1;
}

// Without a playback pipe the output is mixed into the scratch area, so that
// the output clients keep moving.
void MixIntoScratch(StreamingEngine* engine, LONG frames) {
    auto* scratch = reinterpret_cast<PUCHAR>(engine->ScratchOutput);
    LONG held = static_cast<LONG>(sizeof engine->ScratchOutput / kFrameBytes);
    if (frames > held) {
        frames = held;
    }
    for (LONG channel = 0; channel < engine->OutputChannels && channel < kDeviceChannels; ++channel) {
        PackChannel(scratch, channel, MixChannel(engine, channel, frames), frames);
    }
}

// A playback transfer of a whole transfer's packets, mixed or silent; without
// a playback pipe the mix goes to the scratch area and silence nowhere.
LONG OutputTransfer(StreamingEngine* engine, LONG frames, BOOLEAN mix) {
    if (!engine->Config->Layout.HasPlayback) {
        if (mix) {
            MixIntoScratch(engine, frames);
        }
        return 1;
    }
    return QueuePlayback(engine, frames, engine->Playback.At(0)->Packets, mix);
}

// Resubmits a capture transfer; none free stops the cycle as a failed
// transfer does.
LONG Resubmit(StreamingEngine* engine) {
    if (SubmitCaptureTransfer(engine)) {
        return 1;
    }
    SetStreamError(engine);
    return 0;
}

// The start-up's decision for a capture completion (the data lock held): 1
// when the transfer is processed as in the steady state.
BOOLEAN StartupStep(StreamingEngine* engine, IsoTransferContext* context) {
    const struct _URB_ISOCH_TRANSFER& urb = context->Urb->UrbIsochronousTransfer;
    if (engine->StartupState == kAwaitingCapture) {
        engine->StartupState = kCaptureSeen;
        engine->FirstCaptureFrame = static_cast<LONG>(urb.StartFrame);
    }
    if (!engine->OutputSeen) {
        if (!SendSilenceTransfer(engine, CountCaptureFrames(engine, context))) {
            SetStreamError(engine);
            return FALSE;
        }
        Resubmit(engine);
        return FALSE;
    }
    LONG transfer = context->Packets;
    LONG distance = engine->FirstPlaybackFrame - engine->FirstCaptureFrame;
    // A distance of 0, or a playback stream ahead of capture: aligned as it is.
    if (distance <= 0) {
        engine->StartupState = kAligned;
        return TRUE;
    }
    if (!Resubmit(engine)) {
        return FALSE;
    }
    if (transfer < distance) {
        engine->FirstPlaybackFrame -= transfer;
        return FALSE;
    }
    engine->StartupState = kAligned;
    if (distance != transfer) {
        LONG packets = transfer - distance;
        if (engine->Config->EightPacketsPerMillisecond) {
            packets *= 8;
        }
        if (!SendAlignmentTransfer(engine, CountCaptureFrames(engine, context), packets)) {
            SetStreamError(engine);
        }
    }
    return FALSE;
}

}  // namespace

LONG QueueInitialTransfers(StreamingEngine* engine, LONG inFlight) {
    const UsbInterfaceLayout& layout = engine->Config->Layout;
    BOOLEAN capture = layout.HasCapture != 0, playback = layout.HasPlayback != 0;
    {
        SpinLockGuard lock(&engine->DataLock);
        engine->StartupState = layout.SingleDirection || !capture || !playback ? kAligned : kAwaitingCapture;
        engine->OutputSeen = 0;
    }
    LONG transfer = TransferMilliseconds(engine);
    LONG frames = static_cast<LONG>(static_cast<LONGLONG>(transfer) * engine->Config->SampleRate / 1000);
    for (LONG i = 0; i < inFlight; ++i) {
        if (capture && (!SubmitCaptureTransfer(engine) || DrainSends(engine) != 0)) {
            return 0;
        }
        if (playback) {
            LONG queued;
            {
                SpinLockGuard lock(&engine->DataLock);
                queued = SendSilenceTransfer(engine, frames);
            }
            if (!queued || DrainSends(engine) != 0) {
                return 0;
            }
        }
    }
    return 1;
}

LONG CountCaptureFrames(StreamingEngine* engine, IsoTransferContext* context) {
    return WalkCapture(engine, context, FALSE);
}

LONG DeliverCapture(StreamingEngine* engine, IsoTransferContext* context) {
    return WalkCapture(engine, context, TRUE);
}

LONG BuildOutputTransfer(StreamingEngine* engine, LONG frames) {
    return OutputTransfer(engine, frames, TRUE);
}

LONG SendSilenceTransfer(StreamingEngine* engine, LONG frames) {
    return OutputTransfer(engine, frames, FALSE);
}

LONG SendAlignmentTransfer(StreamingEngine* engine, LONG frames, LONG packets) {
    if (!engine->Config->Layout.HasPlayback) {
        return 1;
    }
    LONG transfer = engine->Playback.At(0)->Packets;
    if (packets > transfer) {
        packets = transfer;
    }
    LONG carried = transfer > 0 ? static_cast<LONG>(static_cast<LONGLONG>(frames) * packets / transfer) : 0;
    return QueuePlayback(engine, carried, packets, FALSE);
}

void ProcessInputTransfer(StreamingEngine* engine, IsoTransferContext* context, BOOLEAN failed) {
    if (failed) {
        SetStreamError(engine);
    }
    if (StreamErrorSet(engine)) {
        return;
    }
    ClearWatchdogCount(engine);
    {
        SpinLockGuard lock(&engine->DataLock);
        if (engine->StartupState != kAligned && !StartupStep(engine, context)) {
            return;
        }
        engine->CurrentStartFrame = static_cast<LONG>(context->Urb->UrbIsochronousTransfer.StartFrame);
        CycleStartAll(engine);
        LONG frames = DeliverCapture(engine, context);
        if (!BuildOutputTransfer(engine, frames)) {
            // The answer cannot go: the cycle stops as after a failed transfer.
            SetStreamError(engine);
            return;
        }
        AdvanceAll(engine, frames);
    }
    if (StreamErrorSet(engine)) {
        return;
    }
    Resubmit(engine);
}

void ProcessOutputTransfer(StreamingEngine* engine, IsoTransferContext* context, BOOLEAN failed) {
    if (failed) {
        SetStreamError(engine);
    }
    const struct _URB_ISOCH_TRANSFER& urb = context->Urb->UrbIsochronousTransfer;
    if (engine->Config->Layout.HasCapture) {
        SpinLockGuard lock(&engine->DataLock);
        if (!engine->OutputSeen) {
            engine->OutputSeen = 1;
            engine->FirstPlaybackFrame = static_cast<LONG>(urb.StartFrame);
        }
        return;
    }
    // Paced by arithmetic: per packet a millisecond's frames, one more
    // whenever the rate's remainder has summed past 999.
    if (StreamErrorSet(engine)) {
        return;
    }
    BOOLEAN built;
    {
        SpinLockGuard lock(&engine->DataLock);
        engine->CurrentStartFrame = static_cast<LONG>(urb.StartFrame);
        CycleStartAll(engine);
        LONG perMillisecond = engine->FramesPerMillisecond;
        LONG frames = 0;
        for (LONG i = 0; i < context->Packets; ++i) {
            engine->RemainderAccumulator += engine->RateRemainder;
            LONG count = perMillisecond;
            if (engine->RemainderAccumulator > 999) {
                engine->RemainderAccumulator -= 1000;
                ++count;
            }
            for (LONG channel = 0; channel < engine->InputChannels && channel < kDeviceChannels; ++channel) {
                for (RingTap* tap = engine->InputTaps[channel]; tap; tap = tap->Next) {
                    tap->Write(engine->InputSilence + channel * 3, perMillisecond, engine->InputFrameStride);
                }
            }
            frames += count;
        }
        built = BuildOutputTransfer(engine, frames) != 0;
        if (built) {
            AdvanceAll(engine, frames);
        } else {
            SetStreamError(engine);
        }
    }
    if (built) {
        ClearWatchdogCount(engine);
    }
}

void ClearWatchdogCount(StreamingEngine* engine) {
    SpinLockGuard lock(&engine->WatchdogLock);
    engine->WatchdogCount = 0;
}

void StreamWatchdog(StreamingEngine* engine, LONG running) {
    SpinLockGuard lock(&engine->WatchdogLock);
    if (running && TvkdReadUnlocked(&engine->AttachCount) > 0 && StreamErrorSet(engine)) {
        if (++engine->WatchdogCount == kWatchdogTicks) {
            engine->RequestResynchronisation();
        }
    } else {
        engine->WatchdogCount = 0;
    }
}
