// What the wave-out and wave-in devices share: the instance's fields, the
// worker's queue of headers linked through their own lpNext (each header's
// reserved field holding its OVERLAPPED block), the open and the close.
#pragma once

#include <windows.h>

#include <mmsystem.h>
#include <mmddk.h>

#include <new>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/mme/callback.h"
#include "windows/mme/command_worker.h"
#include "windows/mme/device_io.h"
#include "windows/mme/driver_entry.h"
#include "windows/mme/wave_rules.h"

namespace mme {

// The commands both kinds number alike.
enum WaveCommand : LONG { kWavePosition = 1, kWaveQueue = 2, kWaveReset = 5, kWaveClose = 6 };

// A kind's requests and callback messages.
struct WaveKind {
    DWORD open_code, queue_code, reset_code, position_code, close_code;
    UINT open_message, close_message;
};

struct WaveInstance;

class WaveWorker : public CommandWorker {
  public:
    HANDLE HeadEvent() override;

    WAVEHDR* header_argument;
    MMTIME* time_argument;
    WaveInstance* owner;

  protected:
    // Queues one header as a pending request of `code`; a header that cannot
    // be sent keeps the flags it came with (MMSYSERR_NOMEM).
    DWORD QueueHeader(WAVEHDR* header, DWORD code);
    // The head off the queue, its event closed and its block freed.
    WAVEHDR* TakeHead();
    // The position request of `code` into the MMTIME argument.
    void Position(DWORD code);
    // Marks a header done with `bytes` recorded (or leaves the count for
    // wave out: `bytes` < 0) and calls the client back with `message`.
    void Return(WAVEHDR* header, LONG bytes, UINT message);
    BOOL StreamRequest(DWORD code);
};

struct WaveInstance {
    Client client;
    HANDLE unit;
    SubDevice* device;
    WaveFormatBlock format;
    WAVEHDR* tail;
    WAVEHDR* head;
};

// The open of a kind whose instance type is `Instance` (a WaveInstance with
// its `worker`).
template <typename Instance>
DWORD OpenWave(const WaveKind& kind, SubDevice& device, DWORD_PTR instance_slot, DWORD_PTR open_desc,
               DWORD_PTR flags) {
    const auto* desc = reinterpret_cast<const WAVEOPENDESC*>(open_desc);
    const WaveFormatBlock format = BuildWaveFormatBlock(desc->lpFormat);
    *reinterpret_cast<DWORD_PTR*>(instance_slot) = 0;
    const uint32_t answer = AcceptWaveFormat(format, static_cast<uint32_t>(flags));
    if ((flags & WAVE_FORMAT_QUERY) || answer != MMSYSERR_NOERROR) {
        return answer;
    }
    void* memory = AllocInstance(sizeof(Instance));
    if (memory == nullptr) {
        return MMSYSERR_NOMEM;
    }
    auto* instance = new (memory) Instance();
    SetClient(instance->client, desc->dwCallback, desc->dwInstance, reinterpret_cast<HANDLE>(desc->hWave), flags);
    instance->unit = INVALID_HANDLE_VALUE;
    instance->device = &device;
    instance->format = format;
    instance->worker.owner = instance;
    if (!PrepareWorker(instance->worker, Win32WorkerCalls())) {
        FreeInstance(instance);
        return MMSYSERR_NOMEM;
    }
    if (!StartWorker(instance->worker)) {
        ReleaseUnstartedWorker(instance->worker);
        FreeInstance(instance);
        return MMSYSERR_NOMEM;
    }
    instance->unit = device_io::OpenW(device.unit->path.path);
    WaveOpenRequest record = {0, device.index, format, 0};
    if (!HeldRequest(instance->unit, kind.open_code, &record, sizeof record) || record.Result != 1) {
        PostCommandLocked(instance->worker, kWaveClose);
        StopWorker(instance->worker);
        CloseHeldHandle(instance->unit);
        FreeInstance(instance);
        return MMSYSERR_ALLOCATED;
    }
    return Opened(instance_slot, instance, instance->client, kind.open_message);
}

// The close: every queued header back through the reset, the thread ended,
// the stream closed, the client told.
template <typename Instance>
DWORD CloseWave(const WaveKind& kind, Instance* instance) {
    PostCommandLocked(instance->worker, kWaveReset);
    PostCommandLocked(instance->worker, kWaveClose);
    StopWorker(instance->worker);
    WaveStreamRequest record = {0, 0};
    HeldRequest(instance->unit, kind.close_code, &record, sizeof record);
    CloseHeldHandle(instance->unit);
    Notify(instance->client, kind.close_message, 0);
    FreeInstance(instance);
    return MMSYSERR_NOERROR;
}

// A message with an argument for the worker, posted under its lock.
template <typename Argument>
DWORD PostWithArgument(WaveWorker& worker, Argument* WaveWorker::*field, Argument* argument, LONG command) {
    EnterCriticalSection(&worker.posting_lock);
    worker.*field = argument;
    const DWORD result = PostThreadCommand(worker, command);
    LeaveCriticalSection(&worker.posting_lock);
    return result;
}

}  // namespace mme
