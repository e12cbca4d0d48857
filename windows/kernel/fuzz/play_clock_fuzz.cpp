// The wave-out play clock under any sequence of what moves it: the transfer
// cycle's updates (queued bytes, position, mode, transfer length and rate),
// resets, the clock running on from any start (across the 32-bit millisecond
// wrap), position reads with and without interpolation, requests queued with
// any end stamp and returned once played; and the stream values for any
// settings words, rate and block align. Checks: the reported position never
// decreases between resets, no request completes before the position reached
// its stamp and each one that has is returned, in queue order, and every delay
// and length lies in 0..int32 maximum.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "windows/kernel/fuzz/fuzz_session.h"
#include "windows/kernel/latency.h"
#include "windows/kernel/play_clock.h"
#include "windows/sim/nt/kernel.h"

namespace {

using tvkd_fuzz::check;

constexpr size_t kMaxQueued = 64;
constexpr size_t kBufferSize = 64;

// A request of the wave group: its system buffer with the stamped end.
struct Request {
    PIRP irp;
    LONGLONG end;
    UCHAR buffer[kBufferSize];
};

// The requests' owner: what was queued, and what came back completed.
struct Requests {
    std::deque<Request*> queued;
    std::vector<PIRP> completed;
};

Requests* g_requests = nullptr;  // the running input's (one input at a time)

NTSTATUS NTAPI Pend(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

VOID NTAPI Unload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = Pend;
    }
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID) {
    g_requests->completed.push_back(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the fuzzer frees it
}

// CompletePlayedBuffers at DISPATCH_LEVEL, as the tick calls it; checks what
// came back against the queue.
void complete_played(CompletionQueue* queue, Requests& requests, LONGLONG position) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    CompletePlayedBuffers(queue, position);
    KeLowerIrql(irql);
    for (PIRP irp : requests.completed) {
        check(!requests.queued.empty() && requests.queued.front()->irp == irp,
              "a request completed out of queue order");
        Request* request = requests.queued.front();
        check(request->end <= position, "a request completed before the position reached its stamp");
        check(irp->IoStatus.Status == STATUS_SUCCESS, "a played request did not complete with success");
        requests.queued.pop_front();
        IoFreeIrp(irp);
        delete request;
    }
    requests.completed.clear();
    check(requests.queued.empty() || requests.queued.front()->end > position,
          "a played request stayed in the queue");
}

LONGLONG signed_long(tvkd_fuzz::Input& input) {
    uint64_t low = input.word();
    uint64_t high = input.word();
    return static_cast<LONGLONG>(low | high << 32);
}

void check_stream_values(tvkd_fuzz::Input& input) {
    DriverConfig settings;
    LONG* words = &settings.Option0;
    for (size_t i = 0; i < sizeof settings / sizeof(LONG); ++i) {
        words[i] = static_cast<LONG>(input.word());
    }
    uint8_t flags = input.byte();
    ULONG rate = input.word();
    ULONG blockAlign = input.word() & 0xFFFF;
    ULONG deviceRate = flags & 2 ? input.word() : 44100;
    StreamValues values = ComputeStreamValues(settings, deviceRate, flags & 1, rate, blockAlign);
    for (LONG value : {values.CaptureDelayMs, values.CaptureDelayFrames, values.PlaybackDelayMs,
                       values.PlaybackDelayBytes, values.BytesPerMs, values.TransferMs}) {
        check(value >= 0, "a stream value is negative");
    }
    if (rate == 0 || blockAlign == 0) {
        check(values.PlaybackDelayBytes == 0 && values.BytesPerMs == 0,
              "a rate or block align of 0 gives bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvkd_fuzz::Input input(data, size);
    winsim::Kernel kernel;
    kernel.set_clock_start(static_cast<int64_t>(input.word()) * winsim::kMillisecond);
    PDRIVER_OBJECT driver = kernel.load_driver("PlayClockFuzz", Entry);
    PDEVICE_OBJECT device = nullptr;
    check(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device) == STATUS_SUCCESS,
          "no device for the requests");
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    Requests requests;
    g_requests = &requests;
    PlayClock clock;
    InitializePlayClock(&clock);
    CompletionQueue queue;
    InitializeCompletionQueue(&queue);
    LONGLONG reported = 0;  // the largest position read since the last reset
    LONGLONG lastEnd = 0;

    while (!input.empty()) {
        uint8_t op = input.byte();
        switch (op % 7) {
            case 0: {  // a transfer cycle consumed data
                uint32_t taken = input.word() % 0x10000;
                uint32_t played = input.word() % 0x10000;
                uint8_t shape = input.byte();
                KIRQL irql;
                KeAcquireSpinLock(&clock.PositionLock, &irql);
                clock.Queued += taken;
                clock.Position += played;
                clock.Mode = shape % 3;
                clock.LastCycle = static_cast<LONG>(static_cast<ULONG>(InterruptTimeMs()));
                if (shape & 0x80) {
                    clock.TransferMs = kBufSizeTable.Milliseconds[(shape >> 2) % kBufSizeCount];
                    clock.BytesPerMs = static_cast<LONG>(input.word() % 0x10000);
                }
                KeReleaseSpinLock(&clock.PositionLock, irql);
                break;
            }
            case 1: {  // the stream's reset: the position starts at minus the delay
                LONG delay = static_cast<LONG>(input.word() % 0x100000);
                KIRQL irql;
                KeAcquireSpinLock(&clock.PositionLock, &irql);
                clock.Reported = 0;
                clock.Mode = kPlayStreaming;
                clock.Queued = 0;
                clock.Position = -static_cast<LONGLONG>(delay);
                clock.Delay = delay;
                KeReleaseSpinLock(&clock.PositionLock, irql);
                reported = 0;
                break;
            }
            case 2: {  // time passes: up to about 18 hours a step
                uint32_t ms = input.word();
                kernel.advance_ms(op & 0x80 ? ms % 0x4000000 : ms % 0x10000);
                break;
            }
            case 3: {  // a position read
                LONGLONG value = WaveOutPosition(&clock, op & 0x80 ? TRUE : FALSE);
                check(value >= reported, "the reported position decreased");
                reported = value;
                break;
            }
            case 4: {  // a played request with its end stamped
                if (requests.queued.size() >= kMaxQueued) {
                    break;
                }
                LONGLONG end;
                if (op & 0x80) {
                    end = signed_long(input);
                } else {
                    LONGLONG step = input.word() % 0x10000;
                    end = lastEnd > INT64_MAX - step ? INT64_MAX : lastEnd + step;
                }
                lastEnd = end;
                auto* request = new Request{};
                request->end = end;
                request->irp = IoAllocateIrp(device->StackSize, FALSE);
                check(request->irp != nullptr, "no request");
                PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->irp);
                next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
                IoSetCompletionRoutine(request->irp, Completed, nullptr, TRUE, TRUE, TRUE);
                request->irp->AssociatedIrp.SystemBuffer = request->buffer;
                check(IoCallDriver(device, request->irp) == STATUS_PENDING, "the request did not pend");
                std::memcpy(request->buffer + kStampedEndOffset, &end, sizeof end);
                requests.queued.push_back(request);
                AppendCompletion(&queue, request->irp);
                break;
            }
            case 5: {  // the tick: the interpolated position returns what was played
                LONGLONG position = WaveOutPosition(&clock, TRUE);
                check(position >= reported, "the reported position decreased");
                reported = position;
                complete_played(&queue, requests, position);
                break;
            }
            case 6:
                check_stream_values(input);
                break;
        }
    }

    complete_played(&queue, requests, INT64_MAX);
    check(requests.queued.empty(), "requests stayed queued");
    g_requests = nullptr;
    IoDeleteDevice(device);
    kernel.unload_driver(driver);
    std::vector<std::string> left = kernel.end_checks();
    check(left.empty(), "the kernel's end checks found something left");
    return 0;
}
