// The MIDI-in device's own paths over a scripted unit whose ring the test
// fills and whose data event (the one the open hands over) the test sets:
// short messages with the milliseconds since MIDM_START and nothing before
// it, a sysex across buffers, a stop in a sysex, the reset, the add's
// refusals, a read of more events than one request carries, and the close.
// Prints one line per check, then "N passed, M failed".
#include <windows.h>

#include <mmsystem.h>
#include <mmddk.h>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/wine/test_output.h"
#include "windows/mme/midi_in.h"
#include "windows/mme/wine/device_io_script.h"

namespace {

using namespace tvkd_wine;
using mme::script_seam::State;

struct Kernel {
    CRITICAL_SECTION lock;
    HANDLE data_event;
    uint32_t ring[600];
    LONG count, read_at;
    volatile LONG reads;
    // Set by a read that found the ring empty after the last arrival: the
    // driver has handled (and timed) everything read before it.
    volatile LONG emptied;
    LONG starts, stops, closes;
    LONG closed_client;
} g_kernel;

constexpr LONG kClientId = 7;

BOOL Answer(DWORD code, LONG* r, DWORD, void*, DWORD, OVERLAPPED*) {
    switch (code) {
    case TVKD_IOCTL_MIDI_IN_OPEN:
        g_kernel.data_event = reinterpret_cast<HANDLE>(static_cast<DWORD_PTR>(r[3]));
        r[2] = kClientId;
        return TRUE;
    case TVKD_IOCTL_MIDI_IN_START: ++g_kernel.starts; return r[2] == kClientId;
    case TVKD_IOCTL_MIDI_IN_STOP: ++g_kernel.stops; return r[2] == kClientId;
    case TVKD_IOCTL_MIDI_IN_CLOSE:
        ++g_kernel.closes;
        g_kernel.closed_client = r[2];
        return TRUE;
    case TVKD_IOCTL_MIDI_IN_READ: {
        ++g_kernel.reads;
        EnterCriticalSection(&g_kernel.lock);
        LONG n = 0;
        while (n < 256 && g_kernel.read_at < g_kernel.count) {
            r[4 + n++] = static_cast<LONG>(g_kernel.ring[g_kernel.read_at++]);
        }
        if (n == 0) g_kernel.emptied = 1;
        LeaveCriticalSection(&g_kernel.lock);
        r[3] = n;
        return TRUE;
    }
    default: return FALSE;
    }
}

// Packets from the unit at virtual time `now`, then the data event.
void Arrive(DWORD now, const uint32_t* packets, LONG count) {
    EnterCriticalSection(&g_kernel.lock);
    g_kernel.emptied = 0;
    State().now = now;
    for (LONG i = 0; i < count; ++i) {
        g_kernel.ring[g_kernel.count++] = packets[i];
    }
    LeaveCriticalSection(&g_kernel.lock);
    SetEvent(g_kernel.data_event);
}

// The ring read empty, and the events read handled: a read after them found
// nothing more (the driver reads until one answers none), so a later
// arrival's time cannot be taken for them.
bool Drained() {
    return mme::script_seam::CountReaches(g_kernel.emptied, 1) && g_kernel.read_at == g_kernel.count;
}

struct Callbacks {
    UINT messages[32];
    DWORD_PTR p1[32];
    DWORD_PTR p2[32];
    DWORD bytes[32];
    UINT last;
    volatile LONG count;
} g_callbacks;

void CALLBACK ClientCallback(HMIDIIN, UINT message, DWORD_PTR, DWORD_PTR p1, DWORD_PTR p2) {
    const LONG at = g_callbacks.count;
    if (at < 32) {
        g_callbacks.messages[at] = message;
        g_callbacks.p1[at] = p1;
        g_callbacks.p2[at] = p2;
        g_callbacks.bytes[at] =
            message == MIM_LONGDATA || message == MIM_LONGERROR ? reinterpret_cast<MIDIHDR*>(p1)->dwBytesRecorded : 0;
    }
    g_callbacks.last = message;
    InterlockedIncrement(&g_callbacks.count);
}

bool CallbacksReach(LONG count) { return mme::script_seam::CountReaches(g_callbacks.count, count); }

mme::UnitRecord g_unit;
char g_data[3][256];
MIDIHDR g_headers[3];

DWORD_PTR Open() {
    g_kernel.count = g_kernel.read_at = 0;
    g_callbacks.count = 0;
    MIDIOPENDESC desc = {};
    desc.hMidi = reinterpret_cast<HMIDI>(0x4D49);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(ClientCallback);
    DWORD_PTR instance = 0;
    mme::MidiInOpen(g_unit.midi_in, reinterpret_cast<DWORD_PTR>(&instance), reinterpret_cast<DWORD_PTR>(&desc),
                    CALLBACK_FUNCTION);
    return instance;
}

void AddBuffers(DWORD_PTR instance, int count) {
    for (int i = 0; i < count; ++i) {
        g_headers[i] = {};
        g_headers[i].lpData = g_data[i];
        g_headers[i].dwBufferLength = sizeof g_data[i];
        g_headers[i].dwFlags = MHDR_PREPARED;
        mme::MidiInMessage(MIDM_ADDBUFFER, instance, reinterpret_cast<DWORD_PTR>(&g_headers[i]), 0);
    }
}

void CheckShortMessages() {
    const DWORD_PTR instance = Open();
    check(instance != 0 && g_callbacks.count == 1 && g_callbacks.messages[0] == MIM_OPEN && g_kernel.data_event,
          "an open hands the worker's data event over and calls back MIM_OPEN");
    const uint32_t note_on = 0x643C9009;
    Arrive(10100, &note_on, 1);
    check(Drained() && g_callbacks.count == 1, "before MIDM_START input is read and dropped");
    State().now = 10200;
    mme::MidiInMessage(MIDM_START, instance, 0, 0);
    Arrive(10450, &note_on, 1);
    check(Drained() && CallbacksReach(2) && g_callbacks.messages[1] == MIM_DATA && g_callbacks.p1[1] == 0x00643C90 &&
              g_callbacks.p2[1] == 250,
          "after it, a note-on is MIM_DATA 0x00643C90 with the milliseconds since the start");
    static uint32_t many[300];
    for (uint32_t& packet : many) {
        packet = 0x0000F80F;  // timing clock
    }
    const LONG reads = g_kernel.reads;
    Arrive(10500, many, 300);
    check(Drained() && CallbacksReach(302) && mme::script_seam::CountReaches(g_kernel.reads, reads + 3),
          "300 events at once are read in requests of at most 256, until one answers none");
    mme::MidiInMessage(MIDM_CLOSE, instance, 0, 0);
    check(g_kernel.closes == 1 && g_kernel.closed_client == kClientId && State().open_handles == 0 &&
              g_callbacks.last == MIM_CLOSE,
          "the close releases the client and its handle, then MIM_CLOSE");
}

void CheckSysex() {
    const DWORD_PTR instance = Open();
    AddBuffers(instance, 3);
    State().now = 20000;
    mme::MidiInMessage(MIDM_START, instance, 0, 0);
    // 300 sysex bytes: F0, 298 data bytes, F7, the first packet at 20010.
    static uint32_t packets[100];
    for (int i = 0; i < 100; ++i) {
        const uint32_t b = static_cast<uint32_t>(i % 0x70);
        packets[i] = 0x04 | b << 8 | b << 16 | b << 24;
    }
    packets[0] = 0x04 | 0xF0 << 8 | 1 << 16 | 2 << 24;
    packets[99] = 0x07 | 1 << 8 | 2 << 16 | 0xF7u << 24;
    Arrive(20010, packets, 1);
    Drained();
    Arrive(20030, packets + 1, 99);
    check(Drained() && CallbacksReach(3) && g_callbacks.messages[1] == MIM_LONGDATA && g_callbacks.bytes[1] == 256 &&
              g_callbacks.messages[2] == MIM_LONGDATA && g_callbacks.bytes[2] == 44 && g_callbacks.p2[1] == 10 &&
              g_callbacks.p2[2] == 10 && g_headers[0].dwFlags == (MHDR_PREPARED | MHDR_DONE),
          "300 sysex bytes fill 256 and 44, both with the time of the 0xF0");
    const uint32_t open_sysex = 0x0201F004;
    Arrive(20100, &open_sysex, 1);
    Drained();
    mme::MidiInMessage(MIDM_STOP, instance, 0, 0);
    check(g_callbacks.count == 4 && g_callbacks.messages[3] == MIM_LONGERROR && g_callbacks.bytes[3] == 3 &&
              g_callbacks.p2[3] == 100,
          "a stop in a sysex returns the partial buffer with MIM_LONGERROR");
    mme::MidiInMessage(MIDM_START, instance, 0, 0);
    AddBuffers(instance, 2);
    mme::MidiInMessage(MIDM_RESET, instance, 0, 0);
    check(g_callbacks.count == 6 && g_callbacks.messages[4] == MIM_LONGDATA && g_callbacks.bytes[4] == 0 &&
              g_callbacks.messages[5] == MIM_LONGDATA && g_callbacks.bytes[5] == 0,
          "a reset returns every buffer with 0 bytes");

    MIDIHDR header = {};
    header.lpData = g_data[0];
    header.dwBufferLength = 16;
    check(mme::MidiInMessage(MIDM_ADDBUFFER, instance, reinterpret_cast<DWORD_PTR>(&header), 0) == MIDIERR_UNPREPARED,
          "an unprepared buffer answers 64");
    header.dwFlags = MHDR_PREPARED;
    header.dwBufferLength = 0;
    check(mme::MidiInMessage(MIDM_ADDBUFFER, instance, reinterpret_cast<DWORD_PTR>(&header), 0) == MMSYSERR_INVALPARAM,
          "an empty one answers 11");
    check(mme::MidiInMessage(MIDM_ADDBUFFER, instance, 0, 0) == MMSYSERR_INVALPARAM, "a null one answers 11");
    mme::MidiInMessage(MIDM_CLOSE, instance, 0, 0);
}

}  // namespace

extern "C" void MidiInTestMain() {
    InitializeCriticalSection(&g_kernel.lock);
    State().answer = Answer;
    State().unit_present = true;
    mme::BuildUnitPath(g_unit.path, 0, mme::kDeviceName7360W);
    g_unit.midi_in = {0, &g_unit};
    CheckShortMessages();
    CheckSysex();
    print(Text() << passed << " passed, " << failed << " failed");
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
