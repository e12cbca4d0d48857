// The wave-out device's own paths over a scripted unit that keeps every write
// pending until the test completes it: headers return in writing order, a
// reset and a close return them all first, positions in each time type, a
// write the kernel refuses leaves the header as it was, the callback kinds
// function and event and none, and opens that fail. Prints one line per
// check, then "N passed, M failed".
#include <windows.h>

#include <mmsystem.h>
#include <mmddk.h>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/wine/test_output.h"
#include "windows/mme/wave_out.h"
#include "windows/mme/wine/device_io_script.h"

namespace {

using namespace tvkd_wine;
using mme::script_seam::State;

// The two refuse flags steer what Answer does with the next open or write. A test that sets one
// clears it again before its next normal use.
struct Kernel {
    mme::script_seam::PendingRequests writes;
    bool refuse_open;
    bool refuse_write;
    uint64_t position;
    LONG pauses, restarts, resets, closes;
} g_kernel;

BOOL Answer(DWORD code, LONG* r, DWORD, void* memory, DWORD length, OVERLAPPED* overlapped) {
    switch (code) {
    // A refused open is still a successful request; the refusal is the 0 in the first result word.
    case TVKD_IOCTL_WAVE_OUT_OPEN: r[0] = g_kernel.refuse_open ? 0 : 1; return TRUE;
    case TVKD_IOCTL_WAVE_OUT_WRITE:
        if (g_kernel.refuse_write) {
            // An error other than ERROR_IO_PENDING tells the caller that the write failed at once
            // and that no completion will follow.
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        return g_kernel.writes.Add(r, memory, length, overlapped);
    case TVKD_IOCTL_WAVE_OUT_RESET:
        ++g_kernel.resets;
        // Completes what is pending within the reset request itself, so the writes are done before
        // the device gets its answer.
        g_kernel.writes.CompleteAll();
        return TRUE;
    case TVKD_IOCTL_WAVE_OUT_GET_POSITION:
        // The 64-bit position travels as two 32-bit words, the low one first.
        r[2] = static_cast<LONG>(g_kernel.position & 0xFFFFFFFF);
        r[3] = static_cast<LONG>(g_kernel.position >> 32);
        return TRUE;
    case TVKD_IOCTL_WAVE_OUT_PAUSE: ++g_kernel.pauses; return TRUE;
    case TVKD_IOCTL_WAVE_OUT_RESTART: ++g_kernel.restarts; return TRUE;
    case TVKD_IOCTL_WAVE_OUT_CLOSE: ++g_kernel.closes; return TRUE;
    default: return FALSE;
    }
}

// The kernel completes write i.
void Complete(LONG i) { g_kernel.writes.Complete(i); }

struct Callbacks {
    UINT messages[32];
    DWORD_PTR headers[32];
    volatile LONG count;
} g_callbacks;

// A callback with another instance value is dropped uncounted, so each count check also proves
// that dwInstance came back unchanged.
void CALLBACK ClientCallback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    if (instance != 0x5678) {
        return;
    }
    const LONG at = g_callbacks.count;
    if (at < 32) {
        g_callbacks.messages[at] = message;
        g_callbacks.headers[at] = p1;
    }
    // Raised last, so an entry is complete once the count shows it.
    InterlockedIncrement(&g_callbacks.count);
}

bool CallbacksReach(LONG count) { return mme::script_seam::CountReaches(g_callbacks.count, count); }

mme::UnitRecord g_unit;
DWORD g_open_result;

// Returns the instance, or 0 when the open fails, and leaves the exact answer in g_open_result.
// The defaults give a 44,100 Hz open with ClientCallback.
DWORD_PTR Open(DWORD flags, DWORD rate = 44100, DWORD_PTR callback = reinterpret_cast<DWORD_PTR>(ClientCallback)) {
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
    WAVEOPENDESC desc = {};
    desc.hWave = reinterpret_cast<HWAVE>(0x574F);
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    desc.dwCallback = callback;
    desc.dwInstance = 0x5678;
    // Starts nonzero, so a successful query that returns 0 shows that the device itself wrote 0
    // there.
    DWORD_PTR instance = 0x1111;
    g_open_result = mme::WaveOutOpen(g_unit.wave_out, reinterpret_cast<DWORD_PTR>(&instance),
                                     reinterpret_cast<DWORD_PTR>(&desc), flags);
    return g_open_result == MMSYSERR_NOERROR ? instance : 0;
}

// Gives each test an empty request list and zeroed counters, so it can compare with plain numbers.
// The position is left alone, and the test that reads it sets it first.
void Fresh() {
    g_kernel.writes.Clear();
    g_kernel.refuse_open = g_kernel.refuse_write = false;
    g_kernel.pauses = g_kernel.restarts = g_kernel.resets = g_kernel.closes = 0;
    g_callbacks.count = 0;
}

char g_samples[3][4096];

void Header(WAVEHDR& header, int i) {
    // Clearing the whole header also drops WHDR_DONE from an earlier use, so the same header can
    // be written again.
    header = {};
    header.lpData = g_samples[i];
    header.dwBufferLength = sizeof g_samples[i];
    header.dwFlags = WHDR_PREPARED;
}

void CheckOpens() {
    Fresh();
    // A query refuses 44,000 Hz, although CheckWritesResetAndClose shows that a real open accepts
    // it.
    check(Open(WAVE_FORMAT_QUERY | CALLBACK_FUNCTION, 44000) == 0 && g_open_result == WAVERR_BADFORMAT &&
              State().open_handles == 0,
          "a query of 44,000 Hz answers 32 and opens nothing");
    check(Open(WAVE_FORMAT_QUERY | CALLBACK_FUNCTION) == 0 && g_open_result == 0 && State().open_handles == 0,
          "a query of 44,100 Hz answers 0 and opens nothing");
    check(Open(CALLBACK_FUNCTION, 48000) == 0 && g_open_result == WAVERR_BADFORMAT, "an open of 48,000 Hz answers 32");
    g_kernel.refuse_open = true;
    // The request reaches the kernel through an opened handle, so open_handles == 0 proves that
    // the failure path closes it. The callback count shows that no WOM_OPEN was sent.
    check(Open(CALLBACK_FUNCTION) == 0 && g_open_result == MMSYSERR_ALLOCATED && State().open_handles == 0 &&
              g_callbacks.count == 0,
          "an open the kernel refuses answers 4 and leaves no handle");
    g_kernel.refuse_open = false;
    State().unit_present = false;
    check(Open(CALLBACK_FUNCTION) == 0 && g_open_result == MMSYSERR_ALLOCATED, "an open of an unplugged unit answers 4");
    // Put back because the later tests need the unit to be there.
    State().unit_present = true;
}

void CheckWritesResetAndClose() {
    Fresh();
    // Opened at 44,000 Hz so that the position checks below come out in round numbers.
    const DWORD_PTR instance = Open(CALLBACK_FUNCTION, 44000);
    check(instance != 0 && CallbacksReach(1) && g_callbacks.messages[0] == WOM_OPEN,
          "an open of 44,000 Hz answers 0 with WOM_OPEN");
    // The headers live on this stack and must all be returned before the function ends, which the
    // reset and the close see to.
    WAVEHDR headers[3];
    bool written = true;
    for (int i = 0; i < 3; ++i) {
        Header(headers[i], i);
        written = written && mme::WaveOutMessage(WODM_WRITE, instance, reinterpret_cast<DWORD_PTR>(&headers[i]), 0) == 0 &&
                  headers[i].dwFlags == (WHDR_PREPARED | WHDR_INQUEUE);
    }
    check(written && g_kernel.writes.count == 3, "three writes are queued, each pending in the kernel");
    bool zero_copy = true;
    for (int i = 0; i < 3; ++i) {
        // Checked while all three are still pending. A copy of the samples would show as a
        // different memory address.
        zero_copy = zero_copy && g_kernel.writes.requests[i].memory == g_samples[i] && g_kernel.writes.requests[i].length == 4096 &&
                    g_kernel.writes.requests[i].token == reinterpret_cast<DWORD_PTR>(&headers[i]);
    }
    check(zero_copy, "each request's transfer memory is the header's own data, its token the header");
    Complete(1);
    // That a callback does not come can be seen only by giving it time, hence a fixed wait instead
    // of CallbacksReach.
    Sleep(100);
    check(g_callbacks.count == 1, "a later buffer done first waits behind the head");
    // Completing the head releases both: the count goes from 1 to 3, with header 0 in slot 1 and
    // header 1 in slot 2.
    Complete(0);
    check(CallbacksReach(3) && g_callbacks.headers[1] == reinterpret_cast<DWORD_PTR>(&headers[0]) &&
              g_callbacks.headers[2] == reinterpret_cast<DWORD_PTR>(&headers[1]) &&
              headers[0].dwFlags == (WHDR_PREPARED | WHDR_DONE),
          "then both return with WOM_DONE in writing order, marked done");
    // Read without waiting, so the last WOM_DONE must have been delivered before the reset
    // returned.
    check(mme::WaveOutMessage(WODM_RESET, instance, 0, 0) == 0 && g_callbacks.count == 4 &&
              g_callbacks.messages[3] == WOM_DONE && g_callbacks.headers[3] == reinterpret_cast<DWORD_PTR>(&headers[2]),
          "a reset returns after the last queued buffer's WOM_DONE");

    MMTIME time;
    // At 44,000 Hz and 4 bytes a frame, 176000 bytes are 44000 samples, or 1000 ms. Counted at
    // 44,100 Hz they would come to about 997 ms, so the check also shows which rate is used.
    g_kernel.position = 176000;
    // clang-format off
    const struct { UINT type; DWORD value; } positions[] = {
        {TIME_BYTES, 176000}, {TIME_SAMPLES, 44000}, {TIME_MS, 1000}, {TIME_SMPTE, 0},
    };
    // clang-format on
    for (const auto& p : positions) {
        time.wType = p.type;
        // A value that no row expects, so that the 0 for TIME_SMPTE must have been written by the
        // device. Reading u.cb covers the first four bytes of the union for each type.
        time.u.cb = 0xDEAD;
        const DWORD result =
            mme::WaveOutMessage(WODM_GETPOS, instance, reinterpret_cast<DWORD_PTR>(&time), sizeof time);
        check(result == 0 && time.wType == p.type && time.u.cb == p.value,
              Text("a position of type ") << static_cast<unsigned long>(p.type) << ": "
                                          << static_cast<unsigned long>(time.u.cb));
    }
    mme::WaveOutMessage(WODM_PAUSE, instance, 0, 0);
    mme::WaveOutMessage(WODM_RESTART, instance, 0, 0);
    // Both counters were zeroed by Fresh, so 1 means that one request of each kind was sent.
    check(g_kernel.pauses == 1 && g_kernel.restarts == 1, "pause and restart reach the kernel");
    check(mme::WaveOutMessage(WODM_PREPARE, instance, 0, 0) == MMSYSERR_NOTSUPPORTED, "WODM_PREPARE answers 8");

    g_kernel.refuse_write = true;
    WAVEHDR refused;
    Header(refused, 0);
    // WHDR_INQUEUE must not remain on a refused header, since no completion would come to clear
    // it.
    check(mme::WaveOutMessage(WODM_WRITE, instance, reinterpret_cast<DWORD_PTR>(&refused), 0) == MMSYSERR_NOMEM &&
              refused.dwFlags == WHDR_PREPARED,
          "a write the kernel refuses answers 7 and leaves the header as it was");
    g_kernel.refuse_write = false;

    // The refused write must add no callback, and the close is measured from here: two WOM_DONE
    // and one WOM_CLOSE make before + 3.
    const LONG before = g_callbacks.count;
    for (int i = 0; i < 2; ++i) {
        Header(headers[i], i);
        mme::WaveOutMessage(WODM_WRITE, instance, reinterpret_cast<DWORD_PTR>(&headers[i]), 0);
    }
    check(mme::WaveOutMessage(WODM_CLOSE, instance, 0, 0) == 0 && g_callbacks.count == before + 3 &&
              g_callbacks.messages[before] == WOM_DONE && g_callbacks.messages[before + 1] == WOM_DONE &&
              g_callbacks.messages[before + 2] == WOM_CLOSE && g_kernel.closes == 1 && State().open_handles == 0,
          "a close with two buffers queued: both WOM_DONE, then WOM_CLOSE, answered 0, no handle left");
}

void CheckCallbackKinds() {
    Fresh();
    // Auto-reset, so each successful wait uses up one signal.
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD_PTR instance = Open(CALLBACK_EVENT, 44100, reinterpret_cast<DWORD_PTR>(event));
    // Takes the open's signal away. Left set, it would satisfy the wait below before any buffer
    // was done.
    WaitForSingleObject(event, 5000);  // WOM_OPEN's
    WAVEHDR header;
    Header(header, 0);
    mme::WaveOutMessage(WODM_WRITE, instance, reinterpret_cast<DWORD_PTR>(&header), 0);
    Complete(0);
    check(WaitForSingleObject(event, 5000) == WAIT_OBJECT_0, "an event callback is set at WOM_DONE");
    mme::WaveOutMessage(WODM_CLOSE, instance, 0, 0);
    // Closed after the device, which holds the event as its callback until then.
    CloseHandle(event);

    Fresh();
    // The descriptor still carries ClientCallback, so a count of 0 proves that the CALLBACK_NULL
    // flag decides and not the pointer.
    instance = Open(CALLBACK_NULL);
    Header(header, 0);
    mme::WaveOutMessage(WODM_WRITE, instance, reinterpret_cast<DWORD_PTR>(&header), 0);
    Complete(0);
    // With neither callback nor event, the header's flag is the only sign of completion. The limit
    // of 5000 rounds keeps a lost buffer from hanging the test.
    for (int i = 0; i < 5000 && !(header.dwFlags & WHDR_DONE); ++i) {
        Sleep(1);
    }
    check(header.dwFlags == (WHDR_PREPARED | WHDR_DONE) && g_callbacks.count == 0,
          "with no callback the header still comes back done");
    mme::WaveOutMessage(WODM_CLOSE, instance, 0, 0);
    check(g_callbacks.count == 0 && State().open_handles == 0, "and nothing is called back");
}

}  // namespace

extern "C" void WaveOutTestMain() {
    // Must come before the first Fresh, which clears the list set up here.
    g_kernel.writes.Initialise();
    State().answer = Answer;
    State().unit_present = true;
    mme::BuildUnitPath(g_unit.path, 0, mme::kDeviceName7360W);
    g_unit.wave_out = {0, &g_unit};
    // Leaves the unit present and the opens accepted again, as the two tests after it require.
    CheckOpens();
    CheckWritesResetAndClose();
    CheckCallbackKinds();
    print(Text() << passed << " passed, " << failed << " failed");
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
