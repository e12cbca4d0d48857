/*
 * Runs an open MIDI input: the client queues buffers, and a worker thread reads events from the
 * unit, decodes them and hands messages and filled buffers back through the client's callback.
 * MidiInOpen builds the instance, starts the worker and then opens the unit with the worker's data
 * event. MidiInMessage posts start, stop, reset and close to the worker, but adds buffers on the
 * calling thread. The buffer queue is therefore shared between threads and has its own lock. Close
 * ends the worker before it frees the instance.
 */
#include "windows/mme/midi_in.h"

#include <mmsystem.h>
#include <mmddk.h>

#include <new>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/mme/callback.h"
#include "windows/mme/command_worker.h"
#include "windows/mme/device_io.h"
#include "windows/mme/midi_in_decode.h"

namespace mme {

namespace {

// Zero stays unused because Finish clears the command slot to 0.
enum Command : LONG { kStart = 2, kStop = 3, kReset = 4, kClose = 5 };

// With the four leading LONGs this gives 260 LONGs, or 1,040 bytes, the size that ReadMidiInput
// asserts.
constexpr LONG kMostEvents = 256;

struct MidiInInstance;

class MidiInWorker : public CommandWorker {
  public:
    int RunCommand() override;
    void OnDataEvent() override { ReadMidiInput(); }

    // Set by MidiInOpen before the thread starts, since every command goes through it.
    MidiInInstance* owner;

  private:
    void ReadMidiInput();
    void Stop();
    void Reset();
    BOOL ClientRequest(DWORD code);
};

// The decoder sees this object as its MidiInPort: it asks for the head buffer, fills it and gives
// it back through these overrides.
struct MidiInInstance : MidiInPort {
    bool head(MidiInBufferView& view) override;
    void return_head(uint32_t message, uint32_t time) override;
    void short_message(uint32_t message, uint32_t time) override { Notify(client, MIM_DATA, message, time); }
    uint32_t now_ms() override { return device_io::NowMs(); }

    // The head off the queue, under its lock; null when empty.
    MIDIHDR* TakeHead();

    Client client;
    // INVALID_HANDLE_VALUE until the open, because zeroed memory would not mark it as closed.
    HANDLE unit;
    SubDevice* device;
    LONG client_id;
    // The queue is linked through lpNext, and both ends are null when it is empty. AddBuffer
    // appends on a client thread and the worker takes from the head.
    MIDIHDR* tail;
    MIDIHDR* head_header;
    CRITICAL_SECTION queue_lock;
    MidiInState state;
    MidiInWorker worker;
};

bool MidiInInstance::head(MidiInBufferView& view) {
    EnterCriticalSection(&queue_lock);
    MIDIHDR* header = head_header;
    // The header is still read after the lock is released. That holds because headers leave the
    // queue only through TakeHead, which runs on the worker thread, as the decoder does.
    LeaveCriticalSection(&queue_lock);
    if (header == nullptr) {
        return false;
    }
    view.data = reinterpret_cast<uint8_t*>(header->lpData);
    view.length = header->dwBufferLength;
    // The view points into the header itself, so the decoder's count of recorded bytes needs no
    // copying back.
    view.recorded = reinterpret_cast<uint32_t*>(&header->dwBytesRecorded);
    return true;
}

MIDIHDR* MidiInInstance::TakeHead() {
    EnterCriticalSection(&queue_lock);
    MIDIHDR* header = head_header;
    if (header != nullptr) {
        head_header = header->lpNext;
        // Taking the last header must clear the tail too, or AddBuffer would link the next one
        // behind a header already returned.
        if (head_header == nullptr) {
            tail = nullptr;
        }
        header->lpNext = nullptr;
    }
    LeaveCriticalSection(&queue_lock);
    return header;
}

void MidiInInstance::return_head(uint32_t message, uint32_t time) {
    MIDIHDR* header = TakeHead();
    if (header == nullptr) {
        return;
    }
    // The header is off the queue and marked done before the callback, so the client may queue it
    // again from there.
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    Notify(client, message, reinterpret_cast<DWORD_PTR>(header), time);
}

BOOL MidiInWorker::ClientRequest(DWORD code) {
    LONG record[4] = {0, 0, owner->client_id, 0};
    return HeldRequest(owner->unit, code, record, sizeof record);
}

void MidiInWorker::ReadMidiInput() {
    LONG record[4 + kMostEvents];
    for (;;) {
        // The request and its reply share this record, so the leading fields are set afresh for
        // each read.
        record[0] = 0;
        record[1] = 0;
        record[2] = owner->client_id;
        record[3] = 0;
        static_assert(sizeof record == 1040, "a MIDI-in read has 1,040 bytes");
        // record[3] comes back as the number of events. The loop reads on until a request fails or
        // brings none, so one data event can serve many batches.
        if (!HeldRequest(owner->unit, TVKD_IOCTL_MIDI_IN_READ, record, sizeof record) || record[3] <= 0) {
            return;
        }
        // The clamp keeps the loop inside the record: for a count of 300, 256 events are decoded.
        const LONG count = record[3] < kMostEvents ? record[3] : kMostEvents;
        for (LONG i = 0; i < count; ++i) {
            DecodeMidiInEvent(owner->state, *owner, static_cast<uint32_t>(record[4 + i]));
        }
    }
}

void MidiInWorker::Stop() {
    if (!owner->state.started) {
        return;
    }
    ClientRequest(TVKD_IOCTL_MIDI_IN_STOP);
    // Cleared before the last read, so that the decoder meets those leftover events in the stopped
    // state; the flush then deals with a buffer left part filled.
    InterlockedExchange(&owner->state.started, 0);
    ReadMidiInput();  // what the ring held is dropped
    FlushStoppedMidiInput(owner->state, *owner);
}

// Stop comes first so that a part-filled buffer goes through the flush; the buffers still queued
// after it return with zero bytes and time 0.
void MidiInWorker::Reset() {
    Stop();
    while (MIDIHDR* header = owner->TakeHead()) {
        header->dwBytesRecorded = 0;
        header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        Notify(owner->client, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header), 0);
    }
}

int MidiInWorker::RunCommand() {
    switch (command) {
    case kStart:
        // A second start changes nothing and still reports success.
        if (!owner->state.started) {
            StartMidiInput(owner->state, *owner);
            ClientRequest(TVKD_IOCTL_MIDI_IN_START);
        }
        Finish(MMSYSERR_NOERROR);
        return 0;
    case kStop: Stop(); Finish(MMSYSERR_NOERROR); return 0;
    case kReset: Reset(); Finish(MMSYSERR_NOERROR); return 0;
    case kClose:
        Reset();
        ClientRequest(TVKD_IOCTL_MIDI_IN_CLOSE);
        CloseHeldHandle(owner->unit);
        // Finish comes last because it wakes the thread that will tear the worker down; the 1 then
        // ends RunFrame.
        Finish(MMSYSERR_NOERROR);
        return 1;
    default: Finish(MMSYSERR_NOTSUPPORTED); return 0;
    }
}

DWORD AddBuffer(MidiInInstance& instance, MIDIHDR* header) {
    if (header == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    if (!(header->dwFlags & MHDR_PREPARED)) {
        return MIDIERR_UNPREPARED;
    }
    if (header->dwBufferLength == 0) {
        return MMSYSERR_INVALPARAM;  // no byte could ever be stored in it
    }
    // The flags and link are set before the header joins the queue, because the worker may take it
    // as soon as the lock is free.
    header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
    header->dwBytesRecorded = 0;
    header->lpNext = nullptr;
    EnterCriticalSection(&instance.queue_lock);
    if (instance.tail != nullptr) {
        instance.tail->lpNext = header;
    } else {
        instance.head_header = header;
    }
    instance.tail = header;
    LeaveCriticalSection(&instance.queue_lock);
    return MMSYSERR_NOERROR;
}

DWORD Close(MidiInInstance* instance) {
    // With the flag already clear, the worker's Stop returns at once, so closing sends no stop
    // request and flushes nothing; Reset returns the queued buffers empty.
    InterlockedExchange(&instance->state.started, 0);
    PostCommandLocked(instance->worker, kClose);
    StopWorker(instance->worker);
    DeleteCriticalSection(&instance->queue_lock);
    // The client record lives in the instance, so this last callback has to come before the memory
    // is freed.
    Notify(instance->client, MIM_CLOSE, 0);
    FreeInstance(instance);
    return MMSYSERR_NOERROR;
}

}  // namespace

DWORD MidiInOpen(SubDevice& device, DWORD_PTR instance_slot, DWORD_PTR open_desc, DWORD_PTR flags) {
    const auto* desc = reinterpret_cast<const MIDIOPENDESC*>(open_desc);
    void* memory = AllocInstance(sizeof(MidiInInstance));
    if (memory == nullptr) {
        return MMSYSERR_NOMEM;
    }
    // The empty parentheses zero the members again before construction, so the worker's handles
    // and the queue ends are null here.
    auto* instance = new (memory) MidiInInstance();
    instance->unit = INVALID_HANDLE_VALUE;
    InitializeCriticalSection(&instance->queue_lock);
    SetClient(instance->client, desc->dwCallback, desc->dwInstance, reinterpret_cast<HANDLE>(desc->hMidi), flags);
    instance->device = &device;
    instance->worker.owner = instance;
    // The worker starts before the unit is opened because the open request below needs its data
    // event.
    if (!PrepareWorker(instance->worker, Win32WorkerCalls()) || !StartWorker(instance->worker)) {
        // A done event that exists means that PrepareWorker succeeded and only the start failed,
        // so the posting lock exists and must be deleted.
        if (instance->worker.done_event != nullptr) {
            ReleaseUnstartedWorker(instance->worker);
        }
        DeleteCriticalSection(&instance->queue_lock);
        FreeInstance(instance);
        return MMSYSERR_NOMEM;
    }
    instance->unit = device_io::OpenW(device.unit->path.path);
    // The event handle is passed as 32 bits; Windows keeps handle values within that range even in
    // 64-bit processes.
    LONG record[5] = {0, device.index, 0,
                      static_cast<LONG>(reinterpret_cast<DWORD_PTR>(instance->worker.data_event)), 0};
    if (!HeldRequest(instance->unit, TVKD_IOCTL_MIDI_IN_OPEN, record, sizeof record)) {
        // Its close request carries client id 0, which the kernel refuses.
        PostCommandLocked(instance->worker, kClose);
        // The thread is already running here, so it is ended by the close command and StopWorker,
        // not by ReleaseUnstartedWorker.
        StopWorker(instance->worker);
        DeleteCriticalSection(&instance->queue_lock);
        FreeInstance(instance);
        return MMSYSERR_NOMEM;
    }
    instance->client_id = record[2];
    return Opened(instance_slot, instance, instance->client, MIM_OPEN);
}

DWORD MidiInMessage(UINT message, DWORD_PTR instance_word, DWORD_PTR p1, DWORD_PTR) {
    auto* instance = reinterpret_cast<MidiInInstance*>(instance_word);
    switch (message) {
    case MIDM_CLOSE: return Close(instance);
    case MIDM_ADDBUFFER: return AddBuffer(*instance, reinterpret_cast<MIDIHDR*>(p1));
    // The worker's result is not passed on: start, stop and reset report success once the command
    // has been carried out.
    case MIDM_START: PostCommandLocked(instance->worker, kStart); return MMSYSERR_NOERROR;
    case MIDM_STOP: PostCommandLocked(instance->worker, kStop); return MMSYSERR_NOERROR;
    case MIDM_RESET: PostCommandLocked(instance->worker, kReset); return MMSYSERR_NOERROR;
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

}  // namespace mme
