// The ASIO taps' share of a transfer cycle: a group of two units running
// with N = 432 and 4-byte samples, and on the first unit's engine a 16-bit
// stereo port-class render pin next to the ASIO client. One iteration is one
// cycle of F = 133 frames on both engines, as the capture completion runs it
// under each engine's data lock at DISPATCH_LEVEL: every tap's cycle start
// (the ASIO client's alignment under the group lock), the captured frames
// written into the input taps, the output mixed from the output taps (the
// ASIO client first, the pin added) and clamped into the answer's frames,
// and the advance of every tap (the half switch under the group lock with
// the buffer-switch event every 432 frames). No USB transfer is involved.
//
// Argument: the stand-in's checks (1 on, 0 off). Counter: the time per frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"
#include "windows/kernel/sync_group.h"
#include "windows/kernel/tools/sim_session.h"

namespace {

constexpr LONG kFrames = 133;
constexpr LONG kHalf = 432;
constexpr LONG kWidth = 4;

// Both engines' clients in their lists, running, as the requests would leave
// them (without streams: the benchmark is the cycle).
class AsioRig {
  public:
    explicit AsioRig(bool checks) {
        std::vector<std::string> out;
        for (int plug = 1; plug <= 2; ++plug) {
            session_.run("plug", out);
            devices_[plug - 1] = session_.device(plug);
            if (!devices_[plug - 1]) return;
        }
        group_ = TvkdDriverState().SyncGroup;
        KeInitializeEvent(&bufferSwitch_, SynchronizationEvent, FALSE);
        for (int k = 0; k < 2; ++k) {
            StreamingEngine* engine = &devices_[k]->Engine;
            AsioClientStream* client = &engine->AsioClient;
            shared_[k].assign(8 * kHalf * kWidth, 0);
            for (size_t i = 0; i < shared_[k].size(); ++i) shared_[k][i] = static_cast<UCHAR>(i * 29);
            SpinLockGuard lock(&engine->DataLock);
            client->SetRegions(shared_[k].data(), kHalf, kWidth);
            client->Position = kHalf;
            client->FramesPerMillisecond = 44;
            client->Half = 1;
            client->State = kAsioRunning;
            Attach(engine, &client->Attachment);
        }
        group_->Clients[0] = &devices_[0]->Engine.AsioClient;
        group_->Clients[1] = &devices_[1]->Engine.AsioClient;
        group_->BufferSwitchEvent = &bufferSwitch_;
        group_->Armed = group_->Started = 1;
        group_->GroupHalf = 1;

        StreamingEngine* first = &devices_[0]->Engine;
        WaveFormatBlock play = {kWaveFormatPcm, 2, 44100, 176400, 4, 16, 18, 0, 0};
        pinBuffer_.resize(17640);
        for (size_t i = 0; i < pinBuffer_.size(); ++i) pinBuffer_[i] = static_cast<UCHAR>(i * 7);
        PortClassPinClient& pin = first->PlaybackPin;
        pin.SetFormat(&play);
        pin.SetBuffer(pinBuffer_.data(), static_cast<ULONG>(pinBuffer_.size()));
        pin.ResetPositions();
        pin.SetRunning(1);
        {
            SpinLockGuard lock(&first->DataLock);
            Attach(first, &pin.Attachment);
        }
        for (size_t i = 0; i < sizeof capture_; ++i) capture_[i] = static_cast<UCHAR>(i * 11);
        session_.kernel().set_checks(checks);
        ready_ = true;
    }

    bool ready() const { return ready_; }

    // One cycle of F frames on both units.
    void Cycle() {
        for (DeviceContext* device : devices_) {
            StreamingEngine* engine = &device->Engine;
            SpinLockGuard lock(&engine->DataLock);
            engine->CurrentStartFrame += 3;
            ForEachTap(engine, [](RingTap* tap) { tap->CycleStart(); });
            for (LONG channel = 0; channel < 2; ++channel) {
                for (RingTap* tap = engine->InputTaps[channel]; tap; tap = tap->Next) {
                    tap->Write(capture_ + channel * 3, kFrames, 6);
                }
            }
            for (LONG channel = 0; channel < 2; ++channel) {
                LONG* mix = engine->MixAccumulator;
                bool read = false;
                for (RingTap* tap = engine->OutputTaps[channel]; tap; tap = tap->Next) {
                    if (read) {
                        tap->Add(mix, kFrames);
                    } else {
                        read = tap->Read(mix, kFrames) != 0;
                    }
                }
                UCHAR* at = answer_ + channel * 3;
                for (LONG k = 0; k < kFrames; ++k, at += 6) {
                    LONG v = mix[k] > 0x7FFFFF ? 0x7FFFFF : mix[k] < -0x800000 ? -0x800000 : mix[k];
                    at[0] = static_cast<UCHAR>(v);
                    at[1] = static_cast<UCHAR>(v >> 8);
                    at[2] = static_cast<UCHAR>(v >> 16);
                }
            }
            ForEachTap(engine, [](RingTap* tap) { tap->Advance(kFrames); });
        }
    }

    bool switched() { return KeReadStateEvent(&bufferSwitch_) != 0; }

    std::vector<std::string> Finish() {
        session_.kernel().set_checks(true);
        if (ready_) {
            group_->BufferSwitchEvent = nullptr;
            group_->Armed = group_->Started = 0;
            for (int k = 0; k < 2; ++k) {
                StreamingEngine* engine = &devices_[k]->Engine;
                group_->Clients[k] = nullptr;
                SpinLockGuard lock(&engine->DataLock);
                for (LONG channel = 0; channel < kTapChannels; ++channel) {
                    engine->OutputTaps[channel] = nullptr;
                    engine->InputTaps[channel] = nullptr;
                }
                engine->AttachCount = 0;
                engine->AsioClient.Attachment.Attached = 0;
                engine->PlaybackPin.Attachment.Attached = 0;
                engine->AsioClient.State = kAsioIdle;
                engine->AsioClient.SetRegions(nullptr, 0, kWidth);
            }
            devices_[0]->Engine.PlaybackPin.SetRunning(0);
            devices_[0]->Engine.PlaybackPin.SetBuffer(nullptr, 0);
            // The pin's service, queued by its notifications.
            session_.kernel().run_dpcs();
        }
        return session_.finish();
    }

  private:
    static void Attach(StreamingEngine* engine, ClientAttachment* record) {
        for (LONG channel = 0; channel < kTapChannels; ++channel) {
            if (record->Output[channel]) AppendTap(&engine->OutputTaps[channel], record->Output[channel]);
            if (record->Input[channel]) AppendTap(&engine->InputTaps[channel], record->Input[channel]);
        }
        record->Attached = 1;
    }
    template <class F>
    static void ForEachTap(StreamingEngine* engine, F f) {
        for (LONG channel = 0; channel < 2; ++channel) {
            for (RingTap* tap = engine->OutputTaps[channel]; tap; tap = tap->Next) f(tap);
        }
        for (LONG channel = 0; channel < 2; ++channel) {
            for (RingTap* tap = engine->InputTaps[channel]; tap; tap = tap->Next) f(tap);
        }
    }

    tvkd_sim::Session session_{1};
    DeviceContext* devices_[2] = {};
    UnitSyncGroup* group_ = nullptr;
    KEVENT bufferSwitch_;
    std::vector<UCHAR> shared_[2];
    std::vector<UCHAR> pinBuffer_;
    UCHAR capture_[kFrames * 6];
    UCHAR answer_[kFrames * 6];
    bool ready_ = false;
};

void BM_AsioCycle(benchmark::State& state) {
    bool checks = state.range(0) != 0;
    AsioRig rig(checks);
    if (!rig.ready()) {
        rig.Finish();
        state.SkipWithError("the units did not start");
        return;
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (auto _ : state) {
        rig.Cycle();
    }
    KeLowerIrql(irql);
    // 133 frames a cycle cross a half of 432 within four cycles.
    bool switched = state.iterations() < 4 || rig.switched();
    std::vector<std::string> end = rig.Finish();
    if (!switched) state.SkipWithError("the group never switched its buffer halves");
    if (end != std::vector<std::string>{"end ok"})
        state.SkipWithError(("the session ended with " + end.front()).c_str());
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string("two units, F = 133, W = 4, one render pin") + (checks ? ", checks on" : ", checks off"));
}

BENCHMARK(BM_AsioCycle)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
