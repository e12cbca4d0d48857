/*
 * Runs wave-out: client messages become commands for a worker, which sends each written header to
 * the kernel as a pending request and returns it with WOM_DONE when its event fires. All commands
 * but the reset finish inside RunCommand. The reset stays in `pending` until the last header has
 * gone back, and BeforeWait then finishes it.
 */
#include "windows/mme/wave_out.h"

#include "windows/mme/wave_device.h"

namespace mme {

namespace {

// These take the numbers left free between the shared commands 2 and 5, so the cases of the one
// switch stay distinct.
enum Command : LONG { kPause = 3, kRestart = 4 };

// clang-format off
constexpr WaveKind kWaveOut = {
    TVKD_IOCTL_WAVE_OUT_OPEN, TVKD_IOCTL_WAVE_OUT_WRITE, TVKD_IOCTL_WAVE_OUT_RESET,
    TVKD_IOCTL_WAVE_OUT_GET_POSITION, TVKD_IOCTL_WAVE_OUT_CLOSE, WOM_OPEN, WOM_CLOSE,
};
// clang-format on

class WaveOutWorker : public WaveWorker {
  public:
    int RunCommand() override;
    void BeforeWait() override;
    // The -1 leaves dwBytesRecorded untouched, as playback records nothing.
    void OnHeadEvent() override { Return(TakeHead(), -1, WOM_DONE); }

    LONG pending;  // 0, or kWaveReset while the queue empties
};

struct WaveOutInstance : WaveInstance {
    WaveOutWorker worker;
};

// Returns 1 for the close alone. Other cases return 0, and an unknown command still calls Finish,
// with an error as its result.
int WaveOutWorker::RunCommand() {
    switch (command) {
    case kWavePosition: Position(TVKD_IOCTL_WAVE_OUT_GET_POSITION); Finish(MMSYSERR_NOERROR); return 0;
    case kWaveQueue: Finish(QueueHeader(header_argument, TVKD_IOCTL_WAVE_OUT_WRITE)); return 0;
    case kPause: StreamRequest(TVKD_IOCTL_WAVE_OUT_PAUSE); Finish(MMSYSERR_NOERROR); return 0;
    case kRestart: StreamRequest(TVKD_IOCTL_WAVE_OUT_RESTART); Finish(MMSYSERR_NOERROR); return 0;
    case kWaveReset:
        // Every pending write completes; the loop ends the reset once the
        // queue is empty.
        StreamRequest(TVKD_IOCTL_WAVE_OUT_RESET);
        pending = kWaveReset;
        return 0;
    case kWaveClose: Finish(MMSYSERR_NOERROR); return 1;
    default: Finish(MMSYSERR_NOTSUPPORTED); return 0;
    }
}

// A reset on an already empty queue ends here too, without needing a head event. Clearing
// `pending` first keeps Finish from being called again for the same reset.
void WaveOutWorker::BeforeWait() {
    if (owner->head == nullptr && pending == kWaveReset) {
        pending = 0;
        Finish(MMSYSERR_NOERROR);
    }
}

}  // namespace

DWORD WaveOutOpen(SubDevice& device, DWORD_PTR instance_slot, DWORD_PTR open_desc, DWORD_PTR flags) {
    return OpenWave<WaveOutInstance>(kWaveOut, device, instance_slot, open_desc, flags);
}

// The write passes the posted command's result back to the caller, while pause, restart, reset and
// position report success whatever the worker answered.
DWORD WaveOutMessage(UINT message, DWORD_PTR instance_word, DWORD_PTR p1, DWORD_PTR) {
    auto* instance = reinterpret_cast<WaveOutInstance*>(instance_word);
    WaveWorker& worker = instance->worker;
    switch (message) {
    case WODM_CLOSE: return CloseWave(kWaveOut, instance);
    case WODM_WRITE:
        return PostWithArgument(worker, &WaveWorker::header_argument, reinterpret_cast<WAVEHDR*>(p1), kWaveQueue);
    case WODM_PAUSE: PostCommandLocked(worker, kPause); return MMSYSERR_NOERROR;
    case WODM_RESTART: PostCommandLocked(worker, kRestart); return MMSYSERR_NOERROR;
    case WODM_RESET: PostCommandLocked(worker, kWaveReset); return MMSYSERR_NOERROR;
    case WODM_GETPOS:
        PostWithArgument(worker, &WaveWorker::time_argument, reinterpret_cast<MMTIME*>(p1), kWavePosition);
        return MMSYSERR_NOERROR;
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

}  // namespace mme
