// The wave-in device's own paths over a scripted unit that keeps every buffer
// pending until the test fills it: a stop returns the partly filled buffer
// with its count and leaves the next one queued, a stop before any input
// returns at once, a reset while recording returns the partial buffer with
// its count and the rest with 0 bytes, and a close returns all with 0 bytes
// before WIM_CLOSE. Prints one line per check, then "N passed, M failed".
#include <windows.h>

#include <mmsystem.h>
#include <mmddk.h>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/wine/test_output.h"
#include "windows/mme/wave_in.h"
#include "windows/mme/wine/device_io_script.h"

namespace {

using namespace tvkd_wine;
using mme::script_seam::State;

// The scripted kernel's recording: the buffer it fills (an index into the
// pending requests, -1 for none) and the bytes already in it.
struct Kernel {
    // Cleared at each open, so the indices 0 to 2 match the order in which the test adds its
    // headers.
    mme::script_seam::PendingRequests buffers;
    LONG filling;
    LONG filled_bytes;
    // Running totals over the whole program. OpenRecording does not zero them, so a check either
    // runs first or compares with a value it saved.
    LONG starts, stops, resets, closes;
} g_kernel;

// Plays the kernel's side of each request. Add keeps a buffer pending, and it completes later,
// when a test or a stop or reset asks for it.
BOOL Answer(DWORD code, LONG* r, DWORD, void* memory, DWORD length, OVERLAPPED* overlapped) {
    switch (code) {
    case TVKD_IOCTL_WAVE_IN_OPEN: r[0] = 1; return TRUE;
    case TVKD_IOCTL_WAVE_IN_ADD_BUFFER: return g_kernel.buffers.Add(r, memory, length, overlapped);
    case TVKD_IOCTL_WAVE_IN_START: ++g_kernel.starts; return TRUE;
    case TVKD_IOCTL_WAVE_IN_STOP:
        ++g_kernel.stops;
        // A stop reports the token of the buffer being filled and its byte count, or 0 and 0 when
        // none is being filled. The count has no other way to the device, as no other case reads
        // filled_bytes.
        r[2] = g_kernel.filling >= 0 ? static_cast<LONG>(g_kernel.buffers.requests[g_kernel.filling].token) : 0;
        r[3] = g_kernel.filling >= 0 ? g_kernel.filled_bytes : 0;
        // A buffer with no bytes yet stays pending, so a stop before any input has nothing to wait
        // for.
        if (g_kernel.filling >= 0 && g_kernel.filled_bytes > 0) {
            g_kernel.buffers.Complete(g_kernel.filling);
        }
        return TRUE;
    case TVKD_IOCTL_WAVE_IN_RESET: ++g_kernel.resets; g_kernel.buffers.CompleteAll(); return TRUE;
    case TVKD_IOCTL_WAVE_IN_CLOSE: ++g_kernel.closes; return TRUE;
    default: return FALSE;
    }
}

struct Callbacks {
    UINT messages[32];
    WAVEHDR* headers[32];
    DWORD bytes[32];
    volatile LONG count;
} g_callbacks;

// Copies the byte count during the callback, so a later change to the header does not alter what
// is checked.
void CALLBACK ClientCallback(HWAVEIN, UINT message, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
    const LONG at = g_callbacks.count;
    // Callbacks past the 32nd are still counted but not stored, which keeps the arrays within
    // bounds and still fails an exact count check.
    if (at < 32) {
        g_callbacks.messages[at] = message;
        g_callbacks.headers[at] = reinterpret_cast<WAVEHDR*>(p1);
        g_callbacks.bytes[at] = p1 != 0 ? reinterpret_cast<WAVEHDR*>(p1)->dwBytesRecorded : 0;
    }
    // Raised after the slot is filled, so a test that sees the new count can read the whole entry.
    InterlockedIncrement(&g_callbacks.count);
}

bool CallbacksReach(LONG count) { return mme::script_seam::CountReaches(g_callbacks.count, count); }

mme::UnitRecord g_unit;
char g_samples[3][1000];
WAVEHDR g_headers[3];

// Opens the device with three buffers added, recording started.
DWORD_PTR OpenRecording() {
    // The script's state is set before the open, because WIM_OPEN may already raise the callback
    // count that is zeroed here.
    g_kernel.buffers.Clear();
    g_kernel.filling = -1;
    g_kernel.filled_bytes = 0;
    g_callbacks.count = 0;
    // Two channels of 16 bits make 4 bytes a frame, and 44100 * 4 gives 176400 bytes a second.
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    WAVEOPENDESC desc = {};
    desc.hWave = reinterpret_cast<HWAVE>(0x5749);
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(ClientCallback);
    DWORD_PTR instance = 0;
    if (mme::WaveInOpen(g_unit.wave_in, reinterpret_cast<DWORD_PTR>(&instance), reinterpret_cast<DWORD_PTR>(&desc),
                        CALLBACK_FUNCTION) != 0) {
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        g_headers[i] = {};
        g_headers[i].lpData = g_samples[i];
        g_headers[i].dwBufferLength = sizeof g_samples[i];
        // Set by hand, since the test calls the device directly and does not go through
        // waveInPrepareHeader.
        g_headers[i].dwFlags = WHDR_PREPARED;
        mme::WaveInMessage(WIDM_ADDBUFFER, instance, reinterpret_cast<DWORD_PTR>(&g_headers[i]), 0);
    }
    mme::WaveInMessage(WIDM_START, instance, 0, 0);
    return instance;
}

// The flags are compared whole, so a header still marked WHDR_INQUEUE fails as well as one without
// WHDR_DONE.
bool Returned(LONG at, int header, DWORD bytes) {
    return g_callbacks.messages[at] == WIM_DATA && g_callbacks.headers[at] == &g_headers[header] &&
           g_callbacks.bytes[at] == bytes && g_headers[header].dwFlags == (WHDR_PREPARED | WHDR_DONE);
}

void CheckStop() {
    DWORD_PTR instance = OpenRecording();
    // starts == 1 holds because this is the program's first recording.
    check(instance != 0 && CallbacksReach(1) && g_callbacks.messages[0] == WIM_OPEN && g_kernel.buffers.count == 3 &&
              g_kernel.starts == 1,
          "an open with three buffers added and started");
    g_kernel.buffers.Complete(0);
    check(CallbacksReach(2) && Returned(1, 0, 1000), "a full buffer returns with all its bytes");
    // The second buffer is now partly filled: the stop reports 600 bytes and completes request 1,
    // while request 2 stays pending.
    g_kernel.filling = 1;
    g_kernel.filled_bytes = 600;
    // The count is read without waiting, so the callback must have run before the stop returns.
    check(mme::WaveInMessage(WIDM_STOP, instance, 0, 0) == 0 && g_callbacks.count == 3 && Returned(2, 1, 600),
          "a stop returns after the partly filled buffer with its count");
    check(g_headers[2].dwFlags == (WHDR_PREPARED | WHDR_INQUEUE), "the third stays queued");
    mme::WaveInMessage(WIDM_START, instance, 0, 0);
    g_kernel.buffers.Complete(2);
    check(CallbacksReach(4) && Returned(3, 2, 1000), "and fills after the next start");
    g_kernel.filling = -1;
    check(mme::WaveInMessage(WIDM_STOP, instance, 0, 0) == 0 && g_callbacks.count == 4,
          "a stop with no buffer queued returns at once");
    mme::WaveInMessage(WIDM_CLOSE, instance, 0, 0);

    // The second recording starts again from cleared requests and a callback count of 0. Waiting
    // for WIM_OPEN makes the later count of 1 exact.
    instance = OpenRecording();
    CallbacksReach(1);
    g_kernel.filling = 0;
    g_kernel.filled_bytes = 0;
    check(mme::WaveInMessage(WIDM_STOP, instance, 0, 0) == 0 && g_callbacks.count == 1 &&
              g_headers[0].dwFlags == (WHDR_PREPARED | WHDR_INQUEUE),
          "a stop before any input returns at once, the buffers still queued");
    mme::WaveInMessage(WIDM_CLOSE, instance, 0, 0);
}

void CheckResetAndClose() {
    DWORD_PTR instance = OpenRecording();
    CallbacksReach(1);
    g_kernel.filling = 0;
    g_kernel.filled_bytes = 250;
    // Four callbacks are WIM_OPEN and three WIM_DATA. The scripted reset reports no byte count, so
    // the 250 can reach the device only through the answer to a stop.
    check(mme::WaveInMessage(WIDM_RESET, instance, 0, 0) == 0 && g_callbacks.count == 4 && Returned(1, 0, 250) &&
              Returned(2, 1, 0) && Returned(3, 2, 0),
          "a reset while recording: the partial buffer with its count, the rest with 0 bytes");
    mme::WaveInMessage(WIDM_CLOSE, instance, 0, 0);

    instance = OpenRecording();
    CallbacksReach(1);
    g_kernel.filling = 0;
    g_kernel.filled_bytes = 250;
    // Saved because the earlier checks have already sent stops.
    const LONG stops = g_kernel.stops;
    // Five callbacks are WIM_OPEN, three WIM_DATA and WIM_CLOSE. Without a stop the device does
    // not learn of the 250 bytes, so the first buffer also returns with 0.
    check(mme::WaveInMessage(WIDM_CLOSE, instance, 0, 0) == 0 && g_callbacks.count == 5 && Returned(1, 0, 0) &&
              Returned(2, 1, 0) && Returned(3, 2, 0) && g_callbacks.messages[4] == WIM_CLOSE &&
              g_kernel.stops == stops && State().open_handles == 0,
          "a close while recording: every buffer with 0 bytes, then WIM_CLOSE, no stop sent, no handle left");
}

}  // namespace

extern "C" void WaveInTestMain() {
    // Done once, before the first Clear in OpenRecording.
    g_kernel.buffers.Initialise();
    State().answer = Answer;
    State().unit_present = true;
    mme::BuildUnitPath(g_unit.path, 0, mme::kDeviceName7360W);
    g_unit.wave_in = {0, &g_unit};
    CheckStop();
    CheckResetAndClose();
    print(Text() << passed << " passed, " << failed << " failed");
    // A run in which no check passed also ends with 1, so an empty run does not look like a
    // success.
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
