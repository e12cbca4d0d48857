// The deliverable TVMM7360.dll against the real Tvkd7360.sys under wine, its
// units plugged through the test bus: the units are found at the DLL's
// attach, the capability names carry their suffixes, and 0x4100/0x4101 of an
// open MIDI output answer for a plugged unit, also once it is plugged in
// again after being pulled out. Prints one line per check, then "N passed,
// M failed".
#include <windows.h>

#include <mmddk.h>
#include <mmsystem.h>

#include "windows/kernel/wine/test_client.h"
#include "windows/kernel/wine/test_output.h"
#include "windows/mme/midi_out.h"

namespace {

using namespace tvkd_wine;

using DriverProcFn = LRESULT(WINAPI*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);
using MessageFn = DWORD(WINAPI*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

constexpr DWORD kWaitMs = 30000;

ULONG Plug(TestBus& bus) {
    ULONG number = 0, status = 1;
    return bus.plug(&number, &status) && status == 0 ? number : 0;
}

// As a pulled cable: the unit goes while the DLL holds it open.
void PullOut(TestBus& bus, ULONG plug) {
    ULONG status = 0;
    bus.unplug(plug, &status, true);
    bus.barrier();
}

// Waits until the unit's path opens (or, `present` false, no longer does).
bool PathBecomes(int unit, bool present) {
    DWORD start = GetTickCount();
    for (;;) {
        DWORD error = 0;
        HANDLE handle = open_unit(unit, &error);
        bool opened = handle != INVALID_HANDLE_VALUE;
        if (opened) CloseHandle(handle);
        if (opened == present) return true;
        if (GetTickCount() - start > kWaitMs) return false;
        Sleep(20);
    }
}

// The capability record's name (UTF-16 from byte 8), as ANSI text.
Text NameOf(const BYTE* record) {
    char name[40] = {};
    for (int i = 0; i < 39; ++i) {
        name[i] = static_cast<char>(record[8 + 2 * i]);
        if (!name[i]) break;
    }
    return Text(name);
}

bool SameText(const Text& text, const char* expected) {
    DWORD length = 0;
    while (expected[length]) ++length;
    return text.length() == length && same(text.data(), expected, length);
}

void Run() {
    TestBus bus;
    check(bus.open(), "the test bus opens");
    ULONG first = Plug(bus), second = Plug(bus);
    check(first && second && PathBecomes(1, true) && PathBecomes(2, true),
          "two units plugged on the test bus get their paths 001 and 002");
    HMODULE driver = LoadLibraryW(L"C:\\tvkd-test\\TVMM7360.dll");
    check(driver != nullptr, "TVMM7360.dll loads");
    if (!driver) return;
    auto proc = reinterpret_cast<DriverProcFn>(GetProcAddress(driver, "DriverProc"));
    auto mod = reinterpret_cast<MessageFn>(GetProcAddress(driver, "modMessage"));
    auto wod = reinterpret_cast<MessageFn>(GetProcAddress(driver, "wodMessage"));
    check(proc(0, reinterpret_cast<HDRVR>(1), DRV_LOAD, 0, 0) == 1 &&
              proc(0, reinterpret_cast<HDRVR>(1), DRV_ENABLE, 0, 0) == 1,
          "DRV_LOAD and DRV_ENABLE answer 1");
    struct CapsCase {
        MessageFn* entry;
        UINT message;
        UINT id;
        DWORD size;
        DWORD result;
        const char* name;
    };
    const CapsCase cases[] = {
        {&mod, MODM_GETDEVCAPS, 0, 84, MMSYSERR_NOERROR, "Tavrel Q-FORMA NQ"},
        {&mod, MODM_GETDEVCAPS, 1, 84, MMSYSERR_NOERROR, "Tavrel Q-FORMA NQ (2)"},
        {&mod, MODM_GETDEVCAPS, 2, 84, MMSYSERR_INVALHANDLE, "Tavrel Q-FORMA NQ"},
        {&wod, WODM_GETDEVCAPS, 1, 84, MMSYSERR_NOERROR, "MME Tavrel Q-FORMA NQ Out (2)"},
    };
    for (const CapsCase& c : cases) {
        BYTE record[96] = {};
        DWORD result = (*c.entry)(c.id, c.message, 0, reinterpret_cast<DWORD_PTR>(record), c.size);
        Text name = NameOf(record);
        check(result == c.result && SameText(name, c.name),
              Text("device ") << static_cast<long>(c.id) << ": \"" << name << "\", " << static_cast<long>(result));
    }
    DWORD_PTR instance = 0;
    MIDIOPENDESC description = {};
    description.hMidi = reinterpret_cast<HMIDI>(0x1234);
    DWORD opened = mod(1, MODM_OPEN, reinterpret_cast<DWORD_PTR>(&instance),
                       reinterpret_cast<DWORD_PTR>(&description), CALLBACK_NULL);
    check(opened == MMSYSERR_NOERROR, Text("MIDI output 1 (unit 002) opens: ") << static_cast<long>(opened));
    if (opened != MMSYSERR_NOERROR) return;
    auto presence = [&](const char* when, DWORD query, DWORD present) {
        DWORD q = mod(1, mme::kModmQueryPresent, instance, 0, 0);
        DWORD p = mod(1, mme::kModmIsPresent, instance, 0, 0);
        check(q == query && p == present, Text(when) << ": 0x4100 " << static_cast<long>(q) << ", 0x4101 "
                                                      << static_cast<long>(p));
    };
    presence("plugged", 9, 1);
    // Pulled out while the output holds it, the unit's device stays until that
    // handle closes, and wine hands out a handle for a refused open (see
    // kernel-stream), so the probe cannot see the pull here: the kernel
    // core's runs check 0x4100/0x4101 of an unplugged unit. Closed, the
    // output lets the unit go; plugged again it is found again.
    PullOut(bus, second);
    check(mod(1, MODM_CLOSE, instance, 0, 0) == MMSYSERR_NOERROR, "the output of the pulled-out unit closes");
    check(PathBecomes(2, false), "then the pulled-out unit's path goes");
    ULONG again = Plug(bus);
    check(again && PathBecomes(2, true), "plugged again, the unit gets its path 002 back");
    instance = 0;
    opened = mod(1, MODM_OPEN, reinterpret_cast<DWORD_PTR>(&instance), reinterpret_cast<DWORD_PTR>(&description),
                 CALLBACK_NULL);
    check(opened == MMSYSERR_NOERROR, Text("MIDI output 1 opens again: ") << static_cast<long>(opened));
    presence("plugged again", 9, 1);
    check(mod(1, MODM_CLOSE, instance, 0, 0) == MMSYSERR_NOERROR, "the MIDI output closes");
    proc(0, reinterpret_cast<HDRVR>(1), DRV_DISABLE, 0, 0);
    proc(0, reinterpret_cast<HDRVR>(1), DRV_FREE, 0, 0);
    FreeLibrary(driver);
}

// ---- Streaming (the x86-64 image, whose time under wine is the system's) ---

// The callbacks of the streaming cases, from the DLL's threads.
struct Calls {
    UINT messages[64];
    DWORD_PTR headers[64];
    DWORD bytes[64];
    volatile LONG count;
} g_calls;

void CALLBACK Callback(HDRVR, UINT message, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
    LONG at = InterlockedIncrement(&g_calls.count) - 1;
    if (at < 64) {
        g_calls.messages[at] = message;
        g_calls.headers[at] = p1;
        g_calls.bytes[at] = message == WIM_DATA ? reinterpret_cast<WAVEHDR*>(p1)->dwBytesRecorded : 0;
    }
}

bool CallsReach(LONG count) {
    DWORD start = GetTickCount();
    while (g_calls.count < count) {
        if (GetTickCount() - start > kWaitMs) return false;
        Sleep(5);
    }
    return true;
}

// Whether the calls from `from` on are `message` for the headers in order.
bool CallsAre(LONG from, UINT message, WAVEHDR* const* headers, int count) {
    for (int i = 0; i < count; ++i) {
        if (g_calls.messages[from + i] != message ||
            g_calls.headers[from + i] != reinterpret_cast<DWORD_PTR>(headers[i])) {
            return false;
        }
    }
    return true;
}

struct WaveHeaders {
    static constexpr int kCount = 3;
    static constexpr DWORD kBytes = 17640;      // 100 ms of 16-bit stereo at 44,100 Hz
    static constexpr DWORD kLongBytes = 1764000;  // 10 s
    BYTE data[kCount][kLongBytes];
    WAVEHDR headers[kCount];
    WAVEHDR* pointers[kCount];
    // The first header of 100 ms, the others of 100 ms or (long) 10 s.
    void Prepare(bool long_ones = false) {
        for (int i = 0; i < kCount; ++i) {
            headers[i] = WAVEHDR{};
            headers[i].lpData = reinterpret_cast<LPSTR>(data[i]);
            headers[i].dwBufferLength = i > 0 && long_ones ? kLongBytes : kBytes;
            headers[i].dwFlags = WHDR_PREPARED;
            pointers[i] = &headers[i];
        }
    }
};

WaveHeaders g_wave;

DWORD_PTR OpenWave(MessageFn entry, UINT message, UINT opened, const char* what) {
    static WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    g_calls.count = 0;
    DWORD_PTR instance = 0;
    WAVEOPENDESC description = {};
    description.hWave = reinterpret_cast<HWAVE>(0x2345);
    description.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    description.dwCallback = reinterpret_cast<DWORD_PTR>(Callback);
    DWORD result = entry(0, message, reinterpret_cast<DWORD_PTR>(&instance), reinterpret_cast<DWORD_PTR>(&description),
                         CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) instance = 0;
    check(instance && CallsReach(1) && g_calls.messages[0] == opened, what);
    return instance;
}

// Wave out across processes: the headers return in writing order under a
// reset, as they play, and under a close, before WOM_CLOSE.
void WaveOutStreams(MessageFn wod) {
    DWORD_PTR out = OpenWave(wod, WODM_OPEN, WOM_OPEN, "wave out 0 opens on unit 001");
    if (!out) return;
    auto write_all = [&](int count) {
        g_wave.Prepare();
        bool ok = true;
        for (int i = 0; i < count; ++i) {
            ok = wod(0, WODM_WRITE, out, reinterpret_cast<DWORD_PTR>(&g_wave.headers[i]), sizeof(WAVEHDR)) == 0 && ok;
        }
        return ok;
    };
    bool written = write_all(3);
    DWORD reset = wod(0, WODM_RESET, out, 0, 0);
    check(written && reset == 0 && g_calls.count == 4 && CallsAre(1, WOM_DONE, g_wave.pointers, 3),
          "three buffers, then a reset: three WOM_DONE in writing order before the reset returns");
    written = write_all(2);
    check(written && CallsReach(6) && CallsAre(4, WOM_DONE, g_wave.pointers, 2),
          "two buffers played: WOM_DONE in writing order");
    written = write_all(2);
    DWORD closed = wod(0, WODM_CLOSE, out, 0, 0);
    check(written && closed == 0 && g_calls.count == 9 && CallsAre(6, WOM_DONE, g_wave.pointers, 2) &&
              g_calls.messages[8] == WOM_CLOSE,
          Text("a close with two queued: both WOM_DONE, then WOM_CLOSE, result ") << static_cast<long>(closed));
}

// Wave in across processes: a stop after the first buffer filled returns the
// second with what it holds and keeps the third; a reset returns it empty.
// The second and third hold 10 s each, so that the stop comes while the
// second fills however slowly this thread runs.
void WaveInStops(MessageFn wid) {
    DWORD_PTR in = OpenWave(wid, WIDM_OPEN, WIM_OPEN, "wave in 0 opens on unit 001");
    if (!in) return;
    g_wave.Prepare(true);
    for (WAVEHDR& header : g_wave.headers) {
        wid(0, WIDM_ADDBUFFER, in, reinterpret_cast<DWORD_PTR>(&header), sizeof header);
    }
    wid(0, WIDM_START, in, 0, 0);
    bool first = CallsReach(2) && g_calls.messages[1] == WIM_DATA && g_calls.bytes[1] == WaveHeaders::kBytes;
    check(first, Text("the first buffer fills: ") << static_cast<long>(g_calls.bytes[1]) << " bytes");
    DWORD stopped = wid(0, WIDM_STOP, in, 0, 0);
    bool second = CallsReach(3) && g_calls.messages[2] == WIM_DATA &&
                  g_calls.headers[2] == reinterpret_cast<DWORD_PTR>(&g_wave.headers[1]);
    DWORD partial = g_calls.bytes[2];
    check(stopped == 0 && second && partial < WaveHeaders::kLongBytes && partial % 4 == 0 && g_calls.count == 3,
          Text("the stop returns the second with its count, ") << static_cast<long>(partial)
                                                              << " bytes, and keeps the third");
    DWORD reset = wid(0, WIDM_RESET, in, 0, 0);
    check(reset == 0 && g_calls.count == 4 && g_calls.bytes[3] == 0 &&
              g_calls.headers[3] == reinterpret_cast<DWORD_PTR>(&g_wave.headers[2]),
          "a reset returns the third with 0 bytes");
    wid(0, WIDM_CLOSE, in, 0, 0);
}

// The MIDI OUT packets unit `plug` received from the log's index on.
int MidiOutPackets(TestBus& bus, ULONG plug, ULONGLONG from, DWORD* words, int room) {
    struct Read {
        BusLogReply reply;
        BusMidiWord entries[64];
    } read = {};
    BusLogQuery query = {plug, 0, from};
    DWORD bytes = 0;
    if (!bus.script(kBusMidiOut, &query, sizeof query, &read, sizeof read, &bytes) || bytes < sizeof(BusLogReply)) {
        return -1;
    }
    int count = static_cast<int>(read.reply.Count);
    for (int i = 0; i < count && i < room; ++i) words[i] = read.entries[i].Word;
    return count;
}

ULONGLONG MidiOutTotal(TestBus& bus, ULONG plug) {
    BusLogReply reply = {};
    BusLogQuery query = {plug, 0, ~0ull};
    DWORD bytes = 0;
    bus.script(kBusMidiOut, &query, sizeof query, &reply, sizeof reply, &bytes);
    return reply.Total;
}

// MODM_DATA and MODM_RESET across processes, as packets at the unit.
void MidiOutPacketsReachTheUnit(TestBus& bus, ULONG plug, MessageFn mod) {
    DWORD_PTR instance = 0;
    MIDIOPENDESC description = {};
    check(mod(0, MODM_OPEN, reinterpret_cast<DWORD_PTR>(&instance), reinterpret_cast<DWORD_PTR>(&description),
              CALLBACK_NULL) == 0,
          "MIDI output 0 opens on unit 001");
    ULONGLONG from = MidiOutTotal(bus, plug);
    DWORD data = mod(0, MODM_DATA, instance, 0x00643C90, 0);
    DWORD words[64] = {};
    int count = 0;
    DWORD start = GetTickCount();
    while ((count = MidiOutPackets(bus, plug, from, words, 64)) < 1 && GetTickCount() - start < kWaitMs) Sleep(5);
    check(data == 0 && count == 1 && words[0] == 0x643C9009,
          Text("a note-on reaches the unit as 09 90 3c 64: ").hex(words[0]));
    from += count > 0 ? count : 0;
    DWORD reset = mod(0, MODM_RESET, instance, 0, 0);
    start = GetTickCount();
    while ((count = MidiOutPackets(bus, plug, from, words, 64)) < 32 && GetTickCount() - start < kWaitMs) Sleep(5);
    bool controllers = count == 32;
    for (int i = 0; i < count && controllers; ++i) controllers = (words[i] & 0xF0FF) == 0xB00B;
    check(reset == 0 && controllers, Text("MODM_RESET sends 32 controller packets: ") << static_cast<long>(count));
    mod(0, MODM_CLOSE, instance, 0, 0);
}

void Stream() {
    TestBus bus;
    ULONG plug = Plug(bus);
    check(plug && PathBecomes(1, true), "a unit plugged for the streams gets its path 001");
    HMODULE driver = LoadLibraryW(L"C:\\tvkd-test\\TVMM7360.dll");
    if (!driver) return;
    auto proc = reinterpret_cast<DriverProcFn>(GetProcAddress(driver, "DriverProc"));
    proc(0, reinterpret_cast<HDRVR>(1), DRV_LOAD, 0, 0);
    WaveOutStreams(reinterpret_cast<MessageFn>(GetProcAddress(driver, "wodMessage")));
    WaveInStops(reinterpret_cast<MessageFn>(GetProcAddress(driver, "widMessage")));
    MidiOutPacketsReachTheUnit(bus, plug, reinterpret_cast<MessageFn>(GetProcAddress(driver, "modMessage")));
    proc(0, reinterpret_cast<HDRVR>(1), DRV_FREE, 0, 0);
    FreeLibrary(driver);
}

}  // namespace

// With the argument "stream", the streaming cases too.
int main(int argc, char** argv) {
    Run();
    if (argc == 2 && argv[1][0] == 's') Stream();
    print(Text() << static_cast<long>(passed) << " passed, " << static_cast<long>(failed) << " failed");
    return failed ? 1 : 0;
}
