// One turn of the isochronous transfer cycle on a unit's engine: a capture
// transfer completes, its frames reach a 24-bit recording pin, the answer is
// mixed from a 16-bit stereo playback pin and a DirectSound client, clamped
// and sent, the capture transfer goes out again, and the answer's own
// completion comes back. The bus below the driver is a sink that holds every
// transfer it is sent until the benchmark completes it, at DISPATCH_LEVEL, as
// the host controller's DPC would; everything else is the driver's, under its
// real locks, on the simulated kernel with its checks on or off.
//
// Arguments: BufSize (4: 3 ms, 133 frames a transfer; 7: 10 ms, 441 frames),
// then the stand-in's checks (1 on, 0 off). Counters: frames a cycle, and the
// time per frame.
//
// BM_EngineTick: one tick of the unit's streaming timer at DISPATCH_LEVEL, as
// its DPC runs it: the wave-out stream's position read under its lock, one of
// the 8 requests queued completed outside the queue's lock, and the watchdog
// with the streams running; then the completed request goes back to the upper
// driver's device and is queued again behind the others, as the wave group
// would queue the next one (included in the time). Argument: the checks.
//
// kernel_wave_cycle: the same cycle of 133 frames (BufSize 4) with the MME
// streams as the clients: a 16-bit stereo wave-out stream over 1,000-byte
// buffers (250 frames), so that a cycle's read crosses from one buffer into
// the next every other cycle, and a 24-bit stereo wave-in stream over
// 6,000-byte buffers. A played buffer goes back to the end of the wave-out
// queue and a filled one, returned to its sender, is sent again (both
// included in the time). Argument: the checks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "windows/kernel/device_context.h"
#include "windows/kernel/engine_timer.h"
#include "windows/kernel/play_clock.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"
#include "windows/kernel/tools/sim_session.h"
#include "windows/kernel/wave_stream.h"
#include "windows/sim/nt/low_memory.h"

namespace {

// The transfers the sink holds, by direction, oldest first.
struct Sink {
    static constexpr int kSlots = 64;
    struct Queue {
        PIRP irps[kSlots] = {};
        int head = 0;
        int count = 0;
        void push(PIRP irp) {
            irps[(head + count) % kSlots] = irp;
            ++count;
        }
        PIRP pop() {
            if (count == 0) return nullptr;
            PIRP irp = irps[head];
            head = (head + 1) % kSlots;
            --count;
            return irp;
        }
    };
    Queue capture;
    Queue playback;
};

NTSTATUS NTAPI SinkDispatch(PDEVICE_OBJECT device, PIRP irp) {
    Sink* sink = *static_cast<Sink**>(device->DeviceExtension);
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    IoMarkIrpPending(irp);
    if (urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
        sink->capture.push(irp);
    } else {
        sink->playback.push(irp);
    }
    return STATUS_PENDING;
}

VOID NTAPI SinkUnload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI SinkEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = SinkDispatch;
    driver->DriverUnload = SinkUnload;
    return STATUS_SUCCESS;
}

// The upper driver's device of the wave requests: each one sent stays
// pending; its completion routine takes it back.
NTSTATUS NTAPI PendDispatch(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

NTSTATUS NTAPI PendEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = PendDispatch;
    driver->DriverUnload = SinkUnload;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI TakeBack(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

WaveFormatBlock Stereo(int bits) {
    USHORT blockAlign = static_cast<USHORT>(bits / 4);
    return {kWaveFormatPcm, 2, 44100, 44100u * blockAlign, blockAlign, static_cast<USHORT>(bits), 18, 0, 0};
}

// A unit of the simulated driver whose engine streams into the sink, with the
// three clients attached and running, and the cycle aligned.
class CycleRig {
  public:
    // The wave rig's buffers.
    static constexpr int kWaveBuffers = 4;
    static constexpr ULONG kWaveOutBytes = 1000;
    static constexpr ULONG kWaveInBytes = 6000;

    CycleRig(LONG bufSize, bool checks, bool wave = false) : session_(1), wave_(wave) {
        winsim::Kernel& kernel = session_.kernel();
        std::vector<std::string> out;
        session_.run("plug", out);
        device_ = session_.device(1);
        if (!device_) return;
        engine_ = &device_->Engine;
        {
            SpinLockGuard lock(&device_->Settings.Settings->Lock);
            device_->Settings.Settings->Active.BufSize = bufSize;
        }
        packets_ = kBufSizeTable.Milliseconds[bufSize];

        // The sink in place of the bus, below the driver's function device.
        sinkDriver_ = kernel.load_driver("TvkdCycleSink", SinkEntry);
        IoCreateDevice(sinkDriver_, sizeof(Sink*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &sinkDevice_);
        *static_cast<Sink**>(sinkDevice_->DeviceExtension) = &sink_;
        sinkDevice_->Flags &= ~DO_DEVICE_INITIALIZING;
        bus_ = device_->Usb.LowerDevice;
        device_->Usb.LowerDevice = sinkDevice_;
        if (!AllocateTransfers(engine_)) return;

        if (wave_) {
            if (!StartWaveStreams()) return;
        } else {
            StartPinsAndDirectSound();
        }
        {
            // Attached as the engine attaches them, without its start (the
            // streams are the sink's).
            SpinLockGuard lock(&engine_->DataLock);
            engine_->AttachCount = ListTaps(1, [](RingTap** head, RingTap* tap) { AppendTap(head, tap); });
            engine_->StartupState = kAligned;
            engine_->OutputSeen = 1;
        }
        TvkdWriteUnlocked(&engine_->StreamError, 0);
        kernel.set_checks(checks);
        ready_ = SubmitCaptureTransfer(engine_) && DrainSends(engine_) == 0 && sink_.capture.count == 1;
    }

    // Stops the cycle, takes the sink away and ends the session: the session's
    // end lines ("end ok" when its end checks found nothing).
    ~CycleRig() {
        if (device_) TakeDown();
    }

    std::vector<std::string> Finish() {
        if (device_) TakeDown();
        device_ = nullptr;
        return session_.finish();
    }

    bool ready() const { return ready_; }
    LONG frames() const { return packets_ * 44 + 1; }

    // One capture completion of T packets (44 frames each, the last 45) and
    // the completion of the playback transfer that answers it; at DISPATCH_LEVEL.
    bool Cycle() {
        PIRP capture = sink_.capture.pop();
        if (!capture) return false;
        struct _URB_ISOCH_TRANSFER& urb = TransferUrb(capture);
        for (ULONG i = 0; i < urb.NumberOfPackets; ++i) {
            urb.IsoPacket[i].Length = (i + 1 == urb.NumberOfPackets ? 45 : 44) * 6;
            urb.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        }
        urb.StartFrame = frame_;
        frame_ += urb.NumberOfPackets;
        Complete(capture, STATUS_SUCCESS);
        PIRP answer = sink_.playback.pop();
        if (!answer) return false;
        // The answer carries exactly the captured frames.
        bool whole = TransferUrb(answer).TransferBufferLength == static_cast<ULONG>(6 * frames());
        Complete(answer, STATUS_SUCCESS);
        return whole && sink_.capture.count == 1;
    }

    // A 100 ms playback pin, a DirectSound buffer in low memory and a 100 ms
    // recording pin, each running.
    void StartPinsAndDirectSound() {
        WaveFormatBlock play = Stereo(16), record = Stereo(24);
        playBuffer_.resize(17640);
        recordBuffer_.resize(26448);
        for (size_t i = 0; i < playBuffer_.size(); ++i) playBuffer_[i] = static_cast<UCHAR>(i * 7);
        PortClassPinClient& playPin = engine_->PlaybackPin;
        playPin.SetFormat(&play);
        playPin.SetBuffer(playBuffer_.data(), static_cast<ULONG>(playBuffer_.size()));
        playPin.ResetPositions();
        playPin.SetRunning(1);
        PortClassPinClient& recordPin = engine_->RecordingPin;
        recordPin.SetFormat(&record);
        recordPin.SetBuffer(recordBuffer_.data(), static_cast<ULONG>(recordBuffer_.size()));
        recordPin.ResetPositions();
        recordPin.SetRunning(1);
        soundBuffer_ = std::make_unique<winsim::LowMemory>(14400);
        for (size_t i = 0; i < 14400; ++i) soundBuffer_->data()[i] = static_cast<uint8_t>(i * 13);
        block_ = std::make_unique<DsSharedBlock>();
        block_->BufferAddress = soundBuffer_->address();
        block_->BufferSize = 14400;
        block_->Looping = 1;
        block_->Playing = 1;
        DirectSoundClient& ds = engine_->DirectSound;
        ds.SetFormat(&play, 44100);
        ds.SetBlock(block_.get());
        ds.SetTapWindows();
        ds.Start();
    }

    // The two wave streams in their formats, running, each with its buffers
    // queued as sent requests of the upper driver's device.
    bool StartWaveStreams() {
        winsim::Kernel& kernel = session_.kernel();
        upperDriver_ = kernel.load_driver("TvkdWaveUpper", PendEntry);
        IoCreateDevice(upperDriver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper_);
        upper_->Flags &= ~DO_DEVICE_INITIALIZING;
        WaveStream* streams[2] = {&engine_->WaveOutClient, &engine_->WaveInClient};
        WaveFormatBlock formats[2] = {Stereo(16), Stereo(24)};
        for (int i = 0; i < 2; ++i) {
            WaveStream* stream = streams[i];
            SpinLockGuard lock(&engine_->DataLock);
            stream->Format = formats[i];
            stream->Codec = CodecForWidth(SampleWidthOf(formats[i].BlockAlign, formats[i].Channels));
            stream->GetFormat(&stream->Window);
            for (WaveTap& tap : stream->Taps) stream->GetFormat(&tap.Window);
            TvkdWriteUnlocked(&stream->Running, 1);
        }
        for (int i = 0; i < kWaveBuffers; ++i) {
            WaveRequest& out = waveOut_[i];
            out.memory.resize(kWaveOutBytes);
            for (size_t k = 0; k < out.memory.size(); ++k) out.memory[k] = static_cast<UCHAR>(k * 7 + i);
            out.irp = IoAllocateIrp(upper_->StackSize, FALSE);
            SendWave(&out, &engine_->WaveOutClient);
            WaveRequest& in = waveIn_[i];
            in.memory.resize(kWaveInBytes);
            in.irp = IoAllocateIrp(upper_->StackSize, FALSE);
            SendWave(&in, &engine_->WaveInClient);
        }
        return true;
    }

  public:
    // After a cycle: the played wave-out buffers back to the end of the queue,
    // the filled wave-in ones sent again.
    void RecycleWave() {
        WaveOutStream* out = &engine_->WaveOutClient;
        for (;;) {
            PIRP played;
            {
                SpinLockGuard lock(&out->Completions.Lock);
                played = out->Completions.Head;
                if (played) UnlinkRequest(&out->Completions.Head, &out->Completions.Tail, played);
            }
            if (!played) break;
            out->AppendPending(played);
            ++wavePlayed_;
        }
        for (WaveRequest& in : waveIn_) {
            if (in.returned) {
                SendWave(&in, &engine_->WaveInClient);
                ++waveFilled_;
            }
        }
    }
    // The buffers played and filled so far.
    long long wavePlayed() const { return wavePlayed_; }
    long long waveFilled() const { return waveFilled_; }

  private:
    struct WaveRequest {
        PIRP irp = nullptr;
        UCHAR record[sizeof(WaveBufferRequest)] = {};
        std::vector<UCHAR> memory;
        bool returned = false;
    };

    static NTSTATUS NTAPI WaveBack(PDEVICE_OBJECT, PIRP, PVOID context) {
        static_cast<WaveRequest*>(context)->returned = true;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    void SendWave(WaveRequest* request, WaveStream* stream) {
        request->returned = false;
        IoReuseIrp(request->irp, STATUS_PENDING);
        IoGetNextIrpStackLocation(request->irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(request->irp, WaveBack, request, TRUE, TRUE, TRUE);
        request->irp->AssociatedIrp.SystemBuffer = request->record;
        IoCallDriver(upper_, request->irp);
        SetRequestMemory(request->irp, request->memory.data(), static_cast<ULONG>(request->memory.size()));
        stream->AppendPending(request->irp);
    }

    // Every wave request out of the streams and back; the streams stopped.
    void StopWaveStreams() {
        for (WaveStream* stream : {static_cast<WaveStream*>(&engine_->WaveOutClient),
                                   static_cast<WaveStream*>(&engine_->WaveInClient)}) {
            SpinLockGuard lock(&engine_->DataLock);
            TvkdWriteUnlocked(&stream->Running, 0);
            while (stream->TakeHead()) {
            }
            stream->Current = nullptr;
            stream->WindowOver(nullptr);
        }
        WaveOutStream* out = &engine_->WaveOutClient;
        out->Completions.Head = out->Completions.Tail = nullptr;
        for (WaveRequest* set : {waveOut_, waveIn_}) {
            for (int i = 0; i < kWaveBuffers; ++i) {
                if (!set[i].returned) {
                    set[i].irp->IoStatus.Status = STATUS_CANCELLED;
                    IoCompleteRequest(set[i].irp, IO_NO_INCREMENT);
                }
                IoFreeIrp(set[i].irp);
            }
        }
        IoDeleteDevice(upper_);
        session_.kernel().unload_driver(upperDriver_);
    }

    void TakeDown() {
        // The transfers still held come back cancelled; the cycle stops.
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        while (PIRP irp = sink_.capture.pop()) Complete(irp, STATUS_CANCELLED);
        while (PIRP irp = sink_.playback.pop()) Complete(irp, STATUS_CANCELLED);
        KeLowerIrql(irql);
        session_.kernel().set_checks(true);
        {
            SpinLockGuard lock(&engine_->DataLock);
            ListTaps(0, [](RingTap** head, RingTap* tap) { RemoveTap(head, tap); });
            engine_->AttachCount = 0;
        }
        if (wave_) {
            StopWaveStreams();
        } else {
            engine_->DirectSound.Stop();
            engine_->DirectSound.SetBlock(nullptr);
        }
        FreeTransfers(engine_);
        TvkdWriteUnlocked(&engine_->StreamError, 0);
        device_->Usb.LowerDevice = bus_;
        IoDeleteDevice(sinkDevice_);
        session_.kernel().unload_driver(sinkDriver_);
    }

    // Every tap of the three clients with its channel's list head, each record
    // marked attached or not; the count of taps.
    template <class Change>
    LONG ListTaps(LONG attached, Change change) {
        LONG taps = 0;
        ClientAttachment* pins[] = {&engine_->PlaybackPin.Attachment, &engine_->DirectSound.Attachment,
                                    &engine_->RecordingPin.Attachment};
        ClientAttachment* waves[] = {&engine_->WaveOutClient.Attachment, &engine_->WaveInClient.Attachment,
                                     nullptr};
        for (ClientAttachment* record : wave_ ? waves : pins) {
            if (!record) continue;
            for (LONG channel = 0; channel < kTapChannels; ++channel) {
                if (record->Output[channel])
                    change(&engine_->OutputTaps[channel], record->Output[channel]), ++taps;
                if (record->Input[channel])
                    change(&engine_->InputTaps[channel], record->Input[channel]), ++taps;
            }
            record->Attached = attached;
        }
        return taps;
    }

    static struct _URB_ISOCH_TRANSFER& TransferUrb(PIRP irp) {
        // The sink holds the IRP at its own stack location, which names the URB.
        return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)
            ->UrbIsochronousTransfer;
    }

    static void Complete(PIRP irp, NTSTATUS status) {
        struct _URB_ISOCH_TRANSFER& urb = TransferUrb(irp);
        urb.Hdr.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_CANCELED;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    tvkd_sim::Session session_;
    DeviceContext* device_ = nullptr;
    StreamingEngine* engine_ = nullptr;
    PDRIVER_OBJECT sinkDriver_ = nullptr;
    PDEVICE_OBJECT sinkDevice_ = nullptr;
    PDEVICE_OBJECT bus_ = nullptr;
    Sink sink_;
    LONG packets_ = 0;
    ULONG frame_ = 1000;
    bool ready_ = false;
    std::vector<UCHAR> playBuffer_;
    std::vector<UCHAR> recordBuffer_;
    std::unique_ptr<winsim::LowMemory> soundBuffer_;
    std::unique_ptr<DsSharedBlock> block_;
    bool wave_ = false;
    PDRIVER_OBJECT upperDriver_ = nullptr;
    PDEVICE_OBJECT upper_ = nullptr;
    WaveRequest waveOut_[kWaveBuffers];
    WaveRequest waveIn_[kWaveBuffers];
    long long wavePlayed_ = 0;
    long long waveFilled_ = 0;
};

// The timed cycles at DISPATCH_LEVEL, the rig's end and the counters; with
// the wave streams, their buffers moved on after each cycle.
void RunCycles(benchmark::State& state, CycleRig& rig, bool wave, const std::string& label) {
    if (!rig.ready()) {
        rig.Finish();
        state.SkipWithError("the unit's engine did not start on the sink");
        return;
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    bool ok = true;
    for (auto _ : state) {
        ok = rig.Cycle() && ok;
        if (wave) rig.RecycleWave();
    }
    KeLowerIrql(irql);
    if (wave) {
        // 133 frames a cycle: a 250-frame buffer played about every other
        // cycle, a 1,000-frame one filled about every eighth.
        auto cycles = static_cast<long long>(state.iterations());
        ok = ok && rig.wavePlayed() >= cycles * 133 / 250 - 2 && rig.waveFilled() >= cycles * 133 / 1000 - 2;
    }
    std::vector<std::string> end = rig.Finish();
    if (!ok)
        state.SkipWithError("a cycle did not answer its capture transfer or did not move the wave buffers");
    if (end != std::vector<std::string>{"end ok"})
        state.SkipWithError(("the session ended with " + end.front()).c_str());
    state.counters["frames"] = static_cast<double>(rig.frames());
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(rig.frames()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(label);
}

void BM_KernelCycle(benchmark::State& state) {
    auto bufSize = static_cast<LONG>(state.range(0));
    bool checks = state.range(1) != 0;
    CycleRig rig(bufSize, checks);
    RunCycles(state, rig, false,
              std::string("BufSize ") + std::to_string(bufSize) + (checks ? ", checks on" : ", checks off"));
}

void BM_EngineTick(benchmark::State& state) {
    constexpr int kQueued = 8;
    constexpr LONGLONG kStep = 176 * 3;  // one request's bytes
    bool checks = state.range(0) != 0;
    tvkd_sim::Session session(1);
    winsim::Kernel& kernel = session.kernel();
    std::vector<std::string> out;
    session.run("plug", out);
    DeviceContext* device = session.device(1);
    if (!device) {
        state.SkipWithError("the unit did not start");
        return;
    }
    StopTimer(device);  // the benchmark's ticks are the only ones
    PDRIVER_OBJECT upperDriver = kernel.load_driver("TvkdTickUpper", PendEntry);
    PDEVICE_OBJECT upper = nullptr;
    IoCreateDevice(upperDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper);
    upper->Flags &= ~DO_DEVICE_INITIALIZING;

    StreamingEngine* engine = &device->Engine;
    WaveOutStream* stream = &engine->WaveOutClient;
    PlayClock* clock = &stream->Clock;
    clock->TransferMs = 3;
    clock->BytesPerMs = 176;
    clock->LastCycle = static_cast<LONG>(InterruptTimeMs()) - 10;  // the transfer played: the position itself
    clock->Queued = kStep * 1000;
    struct Request {
        PIRP irp;
        UCHAR buffer[64];
    };
    std::vector<Request> requests(kQueued);
    LONGLONG stamp = 0;
    auto send = [&](Request& request) {
        IoReuseIrp(request.irp, STATUS_PENDING);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request.irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(request.irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
        request.irp->AssociatedIrp.SystemBuffer = request.buffer;
        IoCallDriver(upper, request.irp);
        stamp += kStep;
        std::memcpy(request.buffer + kStampedEndOffset, &stamp, sizeof stamp);
        AppendCompletion(&stream->Completions, request.irp);
    };
    for (Request& request : requests) {
        request.irp = IoAllocateIrp(upper->StackSize, FALSE);
        send(request);
    }
    TvkdWriteUnlocked(&stream->Running, 1);
    TvkdWriteUnlocked(&engine->Running, 1);
    TvkdWriteUnlocked(&engine->AttachCount, 1);
    kernel.set_checks(checks);

    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    size_t next = 0;
    bool ok = true;
    for (auto _ : state) {
        clock->Position += kStep;  // as the last cycle moved it
        EngineTick(device);
        Request& done = requests[next];
        ok = ok && stream->Completions.Head != done.irp;
        send(done);
        next = (next + 1) % kQueued;
    }
    KeLowerIrql(irql);
    kernel.set_checks(true);

    // Every request back, the stream as the unit's start left it.
    clock->Position = stamp;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    TickWaveOut(stream);
    KeLowerIrql(irql);
    for (Request& request : requests) IoFreeIrp(request.irp);
    TvkdWriteUnlocked(&stream->Running, 0);
    TvkdWriteUnlocked(&engine->Running, 0);
    TvkdWriteUnlocked(&engine->AttachCount, 0);
    IoDeleteDevice(upper);
    kernel.unload_driver(upperDriver);
    std::vector<std::string> end = session.finish();
    if (!ok) state.SkipWithError("a tick did not return the request played");
    if (end.empty() || end.back() != "end ok")
        state.SkipWithError(
            ("the session ended with " + (end.empty() ? std::string("nothing") : end.front())).c_str());
    state.SetLabel(checks ? "checks on" : "checks off");
}

void BM_KernelWaveCycle(benchmark::State& state) {
    bool checks = state.range(0) != 0;
    CycleRig rig(4, checks, true);
    RunCycles(state, rig, true, checks ? "checks on" : "checks off");
}

BENCHMARK(BM_KernelWaveCycle)
    ->Name("kernel_wave_cycle")
    ->ArgNames({"checks"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_EngineTick)->ArgNames({"checks"})->Arg(1)->Arg(0)->Unit(benchmark::kNanosecond);

BENCHMARK(BM_KernelCycle)
    ->ArgNames({"bufsize", "checks"})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Args({7, 1})
    ->Args({7, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
