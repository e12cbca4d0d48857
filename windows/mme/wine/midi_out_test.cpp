// The MIDI-out device's own paths over a scripted unit: the open and its
// failure, short and long messages the kernel takes at once, after a full
// ring, part by part or never (a second without progress: MIDIERR_NOTREADY,
// no MOM_DONE, the state as if sent), the reset, the presence messages and
// the close, through winmm's DriverCallback. Prints one line per check, then
// "N passed, M failed".
#include <windows.h>

#include <mmsystem.h>
#include <mmddk.h>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/wine/test_output.h"
#include "windows/mme/midi_out.h"
#include "windows/mme/midi_out_state.h"
#include "windows/mme/wine/device_io_script.h"

namespace {

using namespace tvkd_wine;
using mme::script_seam::State;

// The scripted kernel: full for `full_calls` requests (or for ever), then
// taking at most `take` bytes of a long message per request. Its state word
// is kKernelState plus the bytes taken so far.
constexpr LONG kKernelState = 0x00300090;

// Script and record share one struct, so Fresh clears both with a single assignment; a test then
// sets the script fields and reads the others.
struct Kernel {
    LONG full_calls;  // -1: for ever
    LONG take;
    bool refuse_open;
    LONG requests;
    LONG sent_state;  // word 2 of the last request as sent
    // Larger than the 4,000 bytes of the longest message sent here, so bytes sent twice raise
    // taken_count above the expected number instead of going unnoticed.
    uint8_t taken[5000];
    LONG taken_count;
    LONG closes;
} g_kernel;

// Answers a request in place, in its own words: r[2] is the state, r[3] the outcome (0 taken, 1
// full, 2 taken in part), r[4] and r[5] the address and length still to send. A full ring is still
// a successful request with TRUE; FALSE is a failed one.
BOOL Answer(DWORD code, LONG* r, DWORD size, void*, DWORD, OVERLAPPED*) {
    ++g_kernel.requests;
    // Twelve bytes hold r[0] to r[2]; a shorter request has no state word to read.
    if (size >= 12) {
        g_kernel.sent_state = r[2];
    }
    // Read before the countdown, so full_calls = 3 gives three full answers and the fourth request
    // is taken. An open or a close uses up one of them too.
    const bool full = g_kernel.full_calls != 0;
    if (full && g_kernel.full_calls > 0) {
        --g_kernel.full_calls;
    }
    switch (code) {
    case TVKD_IOCTL_MIDI_OUT_OPEN: return !g_kernel.refuse_open;
    case TVKD_IOCTL_MIDI_OUT_CLOSE: ++g_kernel.closes; return TRUE;
    case TVKD_IOCTL_MIDI_OUT_SHORT:
    case TVKD_IOCTL_MIDI_OUT_RESET:
        r[3] = full ? 1 : 0;
        // A full ring leaves r[2] as it was sent; the new state comes back with a message that was
        // taken.
        if (!full) {
            r[2] = kKernelState;
        }
        return TRUE;
    case TVKD_IOCTL_MIDI_OUT_LONG: {
        if (full) {
            // A message already begun keeps its 2 while the ring is full; one with no byte taken
            // yet gets 1.
            r[3] = r[3] == 2 ? 2 : 1;
            return TRUE;
        }
        const LONG n = r[5] < g_kernel.take ? r[5] : g_kernel.take;
        // The address travels in a signed 32-bit word; the step through DWORD keeps a high address
        // from being sign-extended.
        const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<DWORD_PTR>(static_cast<DWORD>(r[4])));
        for (LONG i = 0; i < n && g_kernel.taken_count < 5000; ++i) {
            g_kernel.taken[g_kernel.taken_count++] = bytes[i];
        }
        // Address and length advance inside the request, so sending the same words again continues
        // after the last byte taken. With 4,000 bytes at 300 a time the first answer leaves 3,700
        // and r[3] = 2; the fourteenth takes the last 100 and sets r[3] to 0.
        r[4] += n;
        r[5] -= n;
        r[3] = r[5] > 0 ? 2 : 0;
        r[2] = kKernelState + g_kernel.taken_count;
        return TRUE;
    }
    default: return FALSE;
    }
}

struct Callbacks {
    UINT messages[16];
    DWORD_PTR parameters[16];
    LONG count;
} g_callbacks;

// Stores the first 16 calls but counts beyond them, so surplus callbacks still fail the
// comparisons of count.
void CALLBACK ClientCallback(HMIDIOUT, UINT message, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
    if (g_callbacks.count < 16) {
        g_callbacks.messages[g_callbacks.count] = message;
        g_callbacks.parameters[g_callbacks.count] = p1;
    }
    ++g_callbacks.count;
}

mme::UnitRecord g_unit;

DWORD g_open_result;

// Gives the instance, or 0 when the open fails; the error code stays in g_open_result for the
// caller to check.
DWORD_PTR Open(DWORD flags) {
    MIDIOPENDESC desc = {};
    desc.hMidi = reinterpret_cast<HMIDI>(0x4D4F);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(ClientCallback);
    desc.dwInstance = 0x1234;
    DWORD_PTR instance = 0;
    g_open_result =
        mme::MidiOutOpen(g_unit.midi_out, reinterpret_cast<DWORD_PTR>(&instance), reinterpret_cast<DWORD_PTR>(&desc), flags);
    return g_open_result == MMSYSERR_NOERROR ? instance : 0;
}

// Starts a check with an empty record and a kernel that takes everything at once. The handle count
// and unit_present in State() are left alone, so a check has to close what it opened and plug the
// unit back in.
void Fresh() {
    g_kernel = {};
    g_kernel.take = 100000;
    g_callbacks = {};
    State().sleeps = 0;
}

void CheckOpenAndClose() {
    Fresh();
    const DWORD_PTR instance = Open(CALLBACK_FUNCTION);
    check(instance != 0 && g_callbacks.count == 1 && g_callbacks.messages[0] == MOM_OPEN && State().open_handles == 1,
          "an open answers 0 with MOM_OPEN and holds one handle");
    check(mme::MidiOutMessage(mme::kModmQueryPresent, instance, 0, 0) == 9 &&
              mme::MidiOutMessage(mme::kModmIsPresent, instance, 0, 0) == 1,
          "0x4100 and 0x4101 of a plugged unit answer 9 and 1");
    State().unit_present = false;
    check(mme::MidiOutMessage(mme::kModmQueryPresent, instance, 0, 0) == 1 &&
              mme::MidiOutMessage(mme::kModmIsPresent, instance, 0, 0) == 0,
          "and of an unplugged one 1 and 0");
    State().unit_present = true;
    check(mme::MidiOutMessage(MODM_PREPARE, instance, 0, 0) == MMSYSERR_NOTSUPPORTED, "MODM_PREPARE answers 8");
    // MOM_OPEN was callback 0, so MOM_CLOSE has to be at index 1.
    check(mme::MidiOutMessage(MODM_CLOSE, instance, 0, 0) == 0 && g_kernel.closes == 1 && State().open_handles == 0 &&
              g_callbacks.count == 2 && g_callbacks.messages[1] == MOM_CLOSE,
          "the close sends its request, closes the handle and calls back MOM_CLOSE");

    Fresh();
    // The unit is present here and the refusal comes from the open request, so a handle count of 0
    // shows that the failure path gave its handle back.
    g_kernel.refuse_open = true;
    check(Open(CALLBACK_FUNCTION) == 0 && g_open_result == MMSYSERR_NOMEM && State().open_handles == 0 &&
              g_callbacks.count == 0,
          "a refused open answers 7, closes its handle and calls nothing back");
    g_kernel.refuse_open = false;
    State().unit_present = false;
    check(Open(CALLBACK_FUNCTION) == 0 && g_open_result == MMSYSERR_NOMEM && State().open_handles == 0,
          "an open of an unplugged unit answers 7 too");
    State().unit_present = true;
}

void CheckShortAndReset() {
    Fresh();
    const DWORD_PTR instance = Open(CALLBACK_FUNCTION);
    check(mme::MidiOutMessage(MODM_DATA, instance, 0x643C90, 0) == 0 && State().sleeps == 0,
          "a short message the kernel takes answers 0 at once");
    // Answer notes sent_state before it overwrites r[2], so this reads the state the device kept
    // from the reply to the message before.
    mme::MidiOutMessage(MODM_DATA, instance, 0x643E, 0);
    check(g_kernel.sent_state == kKernelState, "the next one carries the state the kernel returned");

    g_kernel.full_calls = 3;
    check(mme::MidiOutMessage(MODM_DATA, instance, 0x643C90, 0) == 0 && State().sleeps == 3,
          "a short message into a full ring is sent again after 20 ms waits until taken");
    g_kernel.full_calls = -1;
    // sleeps still stands at 3 from the check above; giving up takes 50 waits of 20 ms, one
    // second, which makes 53.
    const DWORD result = mme::MidiOutMessage(MODM_DATA, instance, 0x0005C0, 0);
    check(result == mme::kMidiNotReady && State().sleeps == 3 + 50,
          Text("a ring that never drains: MIDIERR_NOTREADY after 50 waits: ") << static_cast<unsigned long>(result));
    g_kernel.full_calls = 0;
    // The stored state is read indirectly: the ring has room again, and a further message shows
    // the state word it is sent with.
    mme::MidiOutMessage(MODM_DATA, instance, 0x7F, 0);
    check(static_cast<uint32_t>(g_kernel.sent_state) == mme::MidiOutStateAfterShort(kKernelState, 0x0005C0),
          "and the next message goes with the state as if it had been sent");

    // Cleared so that the 50 counted below are the reset's own waits.
    State().sleeps = 0;
    g_kernel.full_calls = -1;
    check(mme::MidiOutMessage(MODM_RESET, instance, 0, 0) == mme::kMidiNotReady && State().sleeps == 50,
          "a reset into a ring that never drains answers MIDIERR_NOTREADY");
    g_kernel.full_calls = 0;
    mme::MidiOutMessage(MODM_DATA, instance, 0x7F, 0);
    check(static_cast<uint32_t>(g_kernel.sent_state) ==
              mme::MidiOutStateAfterReset(mme::MidiOutStateAfterShort(kKernelState, 0x0005C0)),
          "with status and count cleared");
    g_kernel.full_calls = 2;
    check(mme::MidiOutMessage(MODM_RESET, instance, 0, 0) == 0, "a reset the kernel takes after waits answers 0");
    mme::MidiOutMessage(MODM_CLOSE, instance, 0, 0);
}

void CheckLong() {
    static char data[4000];
    for (int i = 0; i < 4000; ++i) {
        // The remainder keeps these bytes at 0x6F or below, since a MIDI data byte has its top bit
        // clear; the F0 and F7 set after the loop open and close the sysex.
        data[i] = static_cast<char>(i % 0x70);
    }
    data[0] = static_cast<char>(0xF0);
    data[3999] = static_cast<char>(0xF7);
    // clang-format off
    const struct { const char* what; DWORD flags; LONG take, full_calls; DWORD result; LONG taken, sleeps; bool done; } cases[] = {
        {"a sysex taken at once", CALLBACK_FUNCTION, 100000, 0, 0, 4000, 0, true},
        {"a 4,000-byte sysex in parts: every byte once, then MOM_DONE", CALLBACK_FUNCTION, 300, 0, 0, 4000, 13, true},
        {"a sysex into a full ring first", CALLBACK_FUNCTION, 1000, 5, 0, 4000, 3 + 5, true},
        {"a sysex into a ring that never drains", CALLBACK_FUNCTION, 100000, -1, mme::kMidiNotReady, 0, 50, false},
        {"a sysex without callback", 0, 1000, 0, 0, 4000, 3, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        Fresh();
        const DWORD_PTR instance = Open(c.flags);
        // MOM_OPEN has been counted by now, so this is 1 with a callback and 0 without, and it is
        // also the index where MOM_DONE has to land.
        const LONG opened = g_callbacks.count;
        // Set after the open, because the countdown in Answer would spend a full answer on the
        // open request.
        g_kernel.take = c.take;
        g_kernel.full_calls = c.full_calls;
        MIDIHDR header = {};
        header.lpData = data;
        header.dwBufferLength = 4000;
        header.dwFlags = MHDR_PREPARED | MHDR_INQUEUE;
        const DWORD result = mme::MidiOutMessage(MODM_LONGDATA, instance, reinterpret_cast<DWORD_PTR>(&header), 0);
        // The byte comparison runs only if the count matches, so it stays within what was really
        // taken.
        bool same_bytes = g_kernel.taken_count == c.taken;
        for (LONG i = 0; same_bytes && i < c.taken; ++i) {
            same_bytes = g_kernel.taken[i] == static_cast<uint8_t>(data[i]);
        }
        const bool called_back = g_callbacks.count == opened + 1 && g_callbacks.messages[opened] == MOM_DONE &&
                                 g_callbacks.parameters[opened] == reinterpret_cast<DWORD_PTR>(&header);
        // A finished message trades MHDR_INQUEUE for MHDR_DONE; one given up keeps the flags it
        // came with.
        const DWORD flags = c.done ? MHDR_PREPARED | MHDR_DONE : MHDR_PREPARED | MHDR_INQUEUE;
        // The expected waits are the gaps between requests: 300 bytes at a time needs 14 requests
        // and 13 waits, and 1,000 at a time after 5 full answers needs 5 + 3.
        check(result == c.result && same_bytes && State().sleeps == c.sleeps && header.dwFlags == flags &&
                  called_back == (c.done && c.flags != 0) && (c.flags != 0 || g_callbacks.count == 0),
              Text(c.what) << ": " << static_cast<unsigned long>(result) << ", " << g_kernel.taken_count
                           << " bytes, " << State().sleeps << " waits");
        mme::MidiOutMessage(MODM_CLOSE, instance, 0, 0);
    }

    // Progress, however slow, keeps the message going; a stop part-way then
    // a second without progress stores the state as if the rest were sent.
    Fresh();
    const DWORD_PTR instance = Open(CALLBACK_FUNCTION);
    g_kernel.take = 1000;
    g_kernel.full_calls = 0;
    MIDIHDR header = {};
    header.lpData = data;
    header.dwBufferLength = 4000;
    // the kernel stops after 1,000 bytes and never takes more
    struct Stop {
        static BOOL Answer(DWORD code, LONG* r, DWORD size, void* memory, DWORD length, OVERLAPPED* overlapped) {
            // Tested before the request is passed on: the first takes 1,000 bytes, and the second
            // finds taken_count at 1,000 and makes the ring full for good.
            if (code == TVKD_IOCTL_MIDI_OUT_LONG && g_kernel.taken_count >= 1000) {
                g_kernel.full_calls = -1;
            }
            // The :: picks the function outside the struct; a plain Answer would call this one
            // again without end.
            return ::Answer(code, r, size, memory, length, overlapped);
        }
    };
    State().answer = Stop::Answer;
    const DWORD result = mme::MidiOutMessage(MODM_LONGDATA, instance, reinterpret_cast<DWORD_PTR>(&header), 0);
    State().answer = Answer;
    // Stop left full_calls at -1, and the message that reveals the stored state needs a ring with
    // room.
    g_kernel.full_calls = 0;
    mme::MidiOutMessage(MODM_DATA, instance, 0x7F, 0);
    // The one part taken returned kKernelState + 1000; the 3,000 bytes from offset 1000 on are
    // then applied to that state.
    const uint32_t expected = mme::MidiOutStateAfterLong(kKernelState + 1000,
                                                         reinterpret_cast<const uint8_t*>(data) + 1000, 3000);
    check(result == mme::kMidiNotReady && static_cast<uint32_t>(g_kernel.sent_state) == expected,
          "a sysex stopped part-way for a second: MIDIERR_NOTREADY, the rest parsed from the kernel's state");
    mme::MidiOutMessage(MODM_CLOSE, instance, 0, 0);
}

}  // namespace

extern "C" void MidiOutTestMain() {
    State().answer = Answer;
    State().unit_present = true;
    mme::BuildUnitPath(g_unit.path, 0, mme::kDeviceName7360W);
    g_unit.midi_out = {0, &g_unit};
    CheckOpenAndClose();
    CheckShortAndReset();
    CheckLong();
    print(Text() << passed << " passed, " << failed << " failed");
    // A run in which no check passed ends with 1 as well, even without a failure.
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
