#include "windows/mme/wave_out.h"

#include <mmsystem.h>
#include <mmddk.h>

#include <new>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/mme/callback.h"
#include "windows/mme/command_worker.h"
#include "windows/mme/device_io.h"
#include "windows/mme/wave_rules.h"

namespace mme {

namespace {

enum Command : LONG { kPosition = 1, kWrite = 2, kPause = 3, kRestart = 4, kReset = 5, kClose = 6 };

struct WaveOutInstance;

class WaveOutWorker : public CommandWorker {
  public:
    int RunCommand() override;
    void BeforeWait() override;
    HANDLE HeadEvent() override;
    void OnHeadEvent() override;

    WAVEHDR* header_argument;
    MMTIME* time_argument;
    WaveOutInstance* owner;
    LONG pending;  // 0, or kReset while the queue empties

  private:
    DWORD Write(WAVEHDR* header);
};

struct WaveOutInstance {
    Client client;
    HANDLE unit;
    SubDevice* device;
    WaveFormatBlock format;
    WAVEHDR* tail;
    WAVEHDR* head;
    WaveOutWorker worker;
};

BOOL StreamRequest(WaveOutInstance& instance, DWORD code) {
    WaveStreamRequest record = {0, 0};
    return HeldRequest(instance.unit, code, &record, sizeof record);
}

DWORD WaveOutWorker::Write(WAVEHDR* header) {
    const DWORD flags = header->dwFlags;
    header->dwFlags = (flags | WHDR_INQUEUE) & ~WHDR_DONE;
    auto* overlapped = static_cast<OVERLAPPED*>(AllocInstance(sizeof(OVERLAPPED)));
    if (overlapped == nullptr) {
        header->dwFlags = flags;
        return MMSYSERR_NOMEM;
    }
    WaveBufferRequest record = {};
    static_assert(sizeof(WAVEHDR) == sizeof record.ClientHeader, "the request carries the whole WAVEHDR");
    CopyMemory(record.ClientHeader, header, sizeof record.ClientHeader);
    record.Token = static_cast<uint32_t>(reinterpret_cast<DWORD_PTR>(header));
    if (!PendingTransferRequest(owner->unit, TVKD_IOCTL_WAVE_OUT_WRITE, &record, sizeof record, header->lpData,
                                header->dwBufferLength, overlapped)) {
        // Not queued: the header is the application's again, as it was.
        FreeInstance(overlapped);
        header->dwFlags = flags;
        return MMSYSERR_NOMEM;
    }
    header->reserved = reinterpret_cast<DWORD_PTR>(overlapped);
    header->lpNext = nullptr;
    if (owner->tail != nullptr) {
        owner->tail->lpNext = header;
    } else {
        owner->head = header;
    }
    owner->tail = header;
    return MMSYSERR_NOERROR;
}

int WaveOutWorker::RunCommand() {
    switch (command) {
    case kPosition: {
        WavePositionRequest record = {0, 0, 0, 0};
        HeldRequest(owner->unit, TVKD_IOCTL_WAVE_OUT_GET_POSITION, &record, sizeof record);
        const int64_t position = static_cast<int64_t>(static_cast<uint64_t>(record.PositionHigh) << 32 |
                                                      record.PositionLow);
        const MmTimeValue time = PositionToMmtime(owner->format, time_argument->wType, position);
        time_argument->u.cb = time.value;
        Finish(MMSYSERR_NOERROR);
        return 0;
    }
    case kWrite: Finish(Write(header_argument)); return 0;
    case kPause: StreamRequest(*owner, TVKD_IOCTL_WAVE_OUT_PAUSE); Finish(MMSYSERR_NOERROR); return 0;
    case kRestart: StreamRequest(*owner, TVKD_IOCTL_WAVE_OUT_RESTART); Finish(MMSYSERR_NOERROR); return 0;
    case kReset:
        // Every pending write completes; the loop ends the reset once the
        // queue is empty.
        StreamRequest(*owner, TVKD_IOCTL_WAVE_OUT_RESET);
        pending = kReset;
        return 0;
    case kClose: Finish(MMSYSERR_NOERROR); return 1;
    default: Finish(MMSYSERR_NOTSUPPORTED); return 0;
    }
}

void WaveOutWorker::BeforeWait() {
    if (owner->head == nullptr && pending == kReset) {
        pending = 0;
        Finish(MMSYSERR_NOERROR);
    }
}

HANDLE WaveOutWorker::HeadEvent() {
    return owner->head != nullptr ? reinterpret_cast<OVERLAPPED*>(owner->head->reserved)->hEvent : nullptr;
}

void WaveOutWorker::OnHeadEvent() {
    WAVEHDR* header = owner->head;
    auto* overlapped = reinterpret_cast<OVERLAPPED*>(header->reserved);
    CloseHandle(overlapped->hEvent);
    owner->head = header->lpNext;
    if (owner->head == nullptr) {
        owner->tail = nullptr;
    }
    FreeInstance(overlapped);
    header->reserved = 0;
    header->lpNext = nullptr;
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    Notify(owner->client, WOM_DONE, reinterpret_cast<DWORD_PTR>(header));
}

DWORD Post(WaveOutInstance& instance, LONG command) {
    EnterCriticalSection(&instance.worker.posting_lock);
    const DWORD result = PostThreadCommand(instance.worker, command);
    LeaveCriticalSection(&instance.worker.posting_lock);
    return result;
}

DWORD Close(WaveOutInstance* instance) {
    Post(*instance, kReset);
    Post(*instance, kClose);
    StopWorker(instance->worker);
    StreamRequest(*instance, TVKD_IOCTL_WAVE_OUT_CLOSE);
    CloseHeldHandle(instance->unit);
    Notify(instance->client, WOM_CLOSE, 0);
    FreeInstance(instance);
    return MMSYSERR_NOERROR;
}

}  // namespace

DWORD WaveOutOpen(SubDevice& device, DWORD_PTR instance_slot, DWORD_PTR open_desc, DWORD_PTR flags) {
    const auto* desc = reinterpret_cast<const WAVEOPENDESC*>(open_desc);
    const WaveFormatBlock format = BuildWaveFormatBlock(desc->lpFormat);
    *reinterpret_cast<DWORD_PTR*>(instance_slot) = 0;
    if (flags & WAVE_FORMAT_QUERY) {
        return AcceptWaveFormat(format, static_cast<uint32_t>(flags));
    }
    if (AcceptWaveFormat(format, static_cast<uint32_t>(flags)) != MMSYSERR_NOERROR) {
        return WAVERR_BADFORMAT;
    }
    void* memory = AllocInstance(sizeof(WaveOutInstance));
    if (memory == nullptr) {
        return MMSYSERR_NOMEM;
    }
    auto* instance = new (memory) WaveOutInstance();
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
    if (!HeldRequest(instance->unit, TVKD_IOCTL_WAVE_OUT_OPEN, &record, sizeof record) || record.Result != 1) {
        Post(*instance, kClose);
        StopWorker(instance->worker);
        CloseHeldHandle(instance->unit);
        FreeInstance(instance);
        return MMSYSERR_ALLOCATED;
    }
    return Opened(instance_slot, instance, instance->client, WOM_OPEN);
}

DWORD WaveOutMessage(UINT message, DWORD_PTR instance_word, DWORD_PTR p1, DWORD_PTR) {
    auto* instance = reinterpret_cast<WaveOutInstance*>(instance_word);
    switch (message) {
    case WODM_CLOSE: return Close(instance);
    case WODM_WRITE: {
        EnterCriticalSection(&instance->worker.posting_lock);
        instance->worker.header_argument = reinterpret_cast<WAVEHDR*>(p1);
        const DWORD result = PostThreadCommand(instance->worker, kWrite);
        LeaveCriticalSection(&instance->worker.posting_lock);
        return result;
    }
    case WODM_PAUSE: Post(*instance, kPause); return MMSYSERR_NOERROR;
    case WODM_RESTART: Post(*instance, kRestart); return MMSYSERR_NOERROR;
    case WODM_RESET: Post(*instance, kReset); return MMSYSERR_NOERROR;
    case WODM_GETPOS: {
        EnterCriticalSection(&instance->worker.posting_lock);
        instance->worker.time_argument = reinterpret_cast<MMTIME*>(p1);
        PostThreadCommand(instance->worker, kPosition);
        LeaveCriticalSection(&instance->worker.posting_lock);
        return MMSYSERR_NOERROR;
    }
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

}  // namespace mme
