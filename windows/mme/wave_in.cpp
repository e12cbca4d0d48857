/*
 * Runs wave-in: client messages become commands for a worker, which queues buffers with the kernel
 * and returns each one with WIM_DATA. Start, position and queueing finish at once, but stop and
 * reset only note themselves in `pending` and are finished later by BeforeWait or OnHeadEvent,
 * once the buffers concerned are dealt with.
 */
#include "windows/mme/wave_in.h"

#include "windows/mme/wave_device.h"

namespace mme {

namespace {

// Fills the gap between the shared commands 2 and 5, since one switch handles both sets.
enum Command : LONG { kStart = 3, kStop = 4 };

// clang-format off
constexpr WaveKind kWaveIn = {
    TVKD_IOCTL_WAVE_IN_OPEN, TVKD_IOCTL_WAVE_IN_ADD_BUFFER, TVKD_IOCTL_WAVE_IN_RESET,
    TVKD_IOCTL_WAVE_IN_GET_POSITION, TVKD_IOCTL_WAVE_IN_CLOSE, WIM_OPEN, WIM_CLOSE,
};
// clang-format on

class WaveInWorker : public WaveWorker {
  public:
    int RunCommand() override;
    void BeforeWait() override;
    void OnHeadEvent() override;

    WAVEHDR* stop_header;  // the header recording stopped in; null when none
    LONG stop_bytes;       // the bytes recorded into it
    LONG pending;          // 0, kStop or kWaveReset

  private:
    // The stop's state is cleared before Finish, so no later buffer can match it.
    void EndStop() {
        stop_header = nullptr;
        stop_bytes = 0;
        pending = 0;
        Finish(MMSYSERR_NOERROR);
    }
};

struct WaveInInstance : WaveInstance {
    WaveInWorker worker;
};

// Returns 1 for the close alone. The stop and reset cases return without calling Finish.
int WaveInWorker::RunCommand() {
    switch (command) {
    case kWavePosition: Position(TVKD_IOCTL_WAVE_IN_GET_POSITION); Finish(MMSYSERR_NOERROR); return 0;
    case kWaveQueue: Finish(QueueHeader(header_argument, TVKD_IOCTL_WAVE_IN_ADD_BUFFER)); return 0;
    case kStart: StreamRequest(TVKD_IOCTL_WAVE_IN_START); Finish(MMSYSERR_NOERROR); return 0;
    case kStop: {
        // The kernel names the buffer it was filling (or the next queued
        // one) and the bytes in it; the loop finishes the stop.
        WaveInStopRequest record = {0, 0, 0, 0};
        HeldRequest(owner->unit, TVKD_IOCTL_WAVE_IN_STOP, &record, sizeof record);
        stop_header = reinterpret_cast<WAVEHDR*>(static_cast<DWORD_PTR>(record.Token));
        stop_bytes = record.BytesDone;
        pending = kStop;
        return 0;
    }
    case kWaveReset:
        StreamRequest(TVKD_IOCTL_WAVE_IN_RESET);
        pending = kWaveReset;
        return 0;
    case kWaveClose: Finish(MMSYSERR_NOERROR); return 1;
    default: Finish(MMSYSERR_NOTSUPPORTED); return 0;
    }
}

// A reset ends when the queue is empty. A stop with no bytes ends when its named header reaches
// the head: with A and B queued and B named, A is returned first and B stays queued. A null header
// matches the empty queue.
void WaveInWorker::BeforeWait() {
    if (owner->head == nullptr && pending == kWaveReset) {
        pending = 0;
        Finish(MMSYSERR_NOERROR);
    } else if (pending == kStop && stop_bytes == 0 && owner->head == stop_header) {
        EndStop();  // nothing partly filled
    }
}

// Picks the byte count. If a stop names B with 300 bytes while A is ahead of it, A goes back with
// its full length and B with 300, which ends the stop. During a reset, buffers go back with 0.
void WaveInWorker::OnHeadEvent() {
    WAVEHDR* header = TakeHead();
    if (pending == kStop && stop_bytes != 0 && header == stop_header) {
        Return(header, stop_bytes, WIM_DATA);
        EndStop();
    } else if (pending == kWaveReset) {
        Return(header, 0, WIM_DATA);
    } else {
        Return(header, static_cast<LONG>(header->dwBufferLength), WIM_DATA);
    }
}

}  // namespace

DWORD WaveInOpen(SubDevice& device, DWORD_PTR instance_slot, DWORD_PTR open_desc, DWORD_PTR flags) {
    return OpenWave<WaveInInstance>(kWaveIn, device, instance_slot, open_desc, flags);
}

DWORD WaveInMessage(UINT message, DWORD_PTR instance_word, DWORD_PTR p1, DWORD_PTR) {
    auto* instance = reinterpret_cast<WaveInInstance*>(instance_word);
    WaveWorker& worker = instance->worker;
    switch (message) {
    case WIDM_CLOSE: return CloseWave(kWaveIn, instance);
    case WIDM_ADDBUFFER:
        return PostWithArgument(worker, &WaveWorker::header_argument, reinterpret_cast<WAVEHDR*>(p1), kWaveQueue);
    case WIDM_START: PostCommandLocked(worker, kStart); return MMSYSERR_NOERROR;
    case WIDM_STOP: PostCommandLocked(worker, kStop); return MMSYSERR_NOERROR;
    // The stop goes first so that a partly filled buffer is returned with its count; the reset
    // alone would report 0 for it.
    case WIDM_RESET:
        PostCommandLocked(worker, kStop);
        PostCommandLocked(worker, kWaveReset);
        return MMSYSERR_NOERROR;
    // Storing the argument and posting share one lock, so another message cannot replace the
    // pointer in between.
    case WIDM_GETPOS:
        PostWithArgument(worker, &WaveWorker::time_argument, reinterpret_cast<MMTIME*>(p1), kWavePosition);
        return MMSYSERR_NOERROR;
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

}  // namespace mme
