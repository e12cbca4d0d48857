// mme-run [SCRIPT]: plays WinMM for the multimedia driver under wine. It loads
// tvmm7360-sim.dll (or, after "load ship", TVMM7360.dll) from its own folder,
// sends the driver's messages as WinMM would, records every callback, and runs
// the virtual clock of tvkd-sim.dll (the same loaded copy the sim driver
// reaches). After each command and each 1 ms step it waits, at most 5 s of real
// time, until every wave request the kernel ended has its header done and its
// callback delivered, and every MIDI-in client signalled since its last empty
// read has read its ring empty; so what it prints is repeatable. It prints one
// line per command after the callback lines the command caused, flushes after
// each line, and exits 0 at the end of the script, 2 on a bad command and 3
// after "stall".
//
// Commands (numbers decimal or 0x hex; '#' comments; KIND wod, wid, mod or mid,
// with an optional label, mid.b, for a second open of a kind):
//   units N...             plug units before load        -> units N...
//   plug N / unplug N                                    -> plug N ok|fail
//   load [ship]            DRV_LOAD, DRV_ENABLE, DRV_OPEN -> load R R R
//   drv MSG                                              -> drv MSG R
//   raw KIND MSG [null]    the message with the open instance of KIND, or a null
//                          one, parameters 0             -> raw KIND MSG R
//   hwid                                                 -> hwid TEXT
//   numdevs KIND                                         -> numdevs KIND N
//   caps KIND ID SIZE [null]                             -> caps KIND ID R HEX (SIZE + 8
//                          bytes of the buffer, 0xCC before the call)
//   wait MS (real time); hold PATH (until PATH exists, at most 120 s); now -> now T
//   open KIND ID TAG CH RATE BITS BA [query] [cb=function|event|window|none] (wave)
//   open KIND ID [cb=...]  (MIDI; cb=function unless given) -> open KIND R
//   buf NAME BYTES         a wave header, byte i of its data (i x 7 + 13) mod 256
//   ibuf NAME BYTES [unprepared]  a MIDI-in header       -> buf NAME BYTES
//   write KIND NAME / add KIND NAME                      -> write|add NAME R FLAGS
//   pause|restart|reset|start|stop|close KIND            -> KIND VERB R
//   getpos KIND bytes|samples|ms|smpte|midi|ticks         -> pos KIND TYPE WTYPE VALUE
//   short HEX                                            -> short R
//   shortfill HEX          MODM_DATA until one answers non-zero -> shortfill COUNT R
//   long HEXBYTES                                        -> long R
//   longfill LEN           a sysex of LEN bytes (0xF0, i mod 128, 0xF7) -> longfill R
//   mreset                                               -> mreset R
//   release N in MS        unit N's bulk OUT stall ends MS virtual ms from now
//                                                        -> release N at T
//   usbsysex N LEN         the sysex bytes of the packets unit N received since the
//                          last usbout, against longfill's -> usbsysex N packets=P every
//                          byte once (or: differs at byte K)
//   query KIND / present KIND   (0x4100 / 0x4101)         -> query|present KIND R
//   usbout N               packets unit N received on bulk OUT since the last usbout
//                                                        -> usbout P...
//   usbtail N K            the count of those packets and the last K of them
//                                                        -> usbtail N packets=P P...
//   usbinsysex N LEN       the unit sends longfill's sysex of LEN bytes as packets
//                                                        -> usbinsysex N LEN packets=P
//   stall N on|off; usbin N P... (packets the unit sends); fail CODE
//   played N               playback bytes unit N took since the last played, and
//                          the first 24 after the silence -> played N bytes=B sound=HEX
//   poke NAME OFFSET HEXBYTES  bytes into a header's data -> poke NAME OFFSET
//   flags NAME             a header's flags now          -> flags NAME HEX
//   capture NAME           a wave-in header's bytes against the unit's capture
//                          signal -> capture NAME frames=N from=INDEX (or: not the
//                          unit's capture)
//   race wod COUNT         two threads at once: COUNT writes of 4-byte headers r0...
//                          and COUNT positions -> race wod COUNT write-faults=N position-faults=N
//   run MS                 MS steps of 1 ms              -> run MS t=T
// Callbacks: cb KIND MSG [NAME] [bytes=N] [flags=HEX] [msg=HEX] [ts=N] [data=HEX] t=T,
// and cb KIND signal t=T for an event callback.
#include <windows.h>

#include <mmddk.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/mme/midi_out.h"
#include "windows/setup/inf_cleaner.h"
#include "windows/sim/win32/tvkd_sim.h"

namespace {

using DriverProcFn = LRESULT(WINAPI*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);
using MessageFn = DWORD(WINAPI*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

constexpr DWORD kQuietLimitMs = 5000;
constexpr UINT kWindowMarker = WM_APP + 1;
constexpr uint16_t kProductId = 0x0084;

enum class Kind { Wod, Wid, Mod, Mid };
enum class Cb { None, Function, Event, Window };

struct Header {
    std::string name;
    std::vector<BYTE> data;
    WAVEHDR wave{};
    MIDIHDR midi{};
    bool is_midi = false;
    struct Device* owner = nullptr;  // the device it was last written to
};

// One open device of the script.
struct Device {
    std::string label;  // "wod", "mid.b"
    Kind kind = Kind::Wod;
    UINT id = 0;
    DWORD_PTR instance = 0;  // the driver's instance slot
    Cb cb = Cb::Function;
    HANDLE event = nullptr;
    HANDLE event_thread = nullptr;
    volatile LONG waiting = 0;
    volatile LONG closing = 0;
    volatile LONG signals = 0;  // wakes recorded
    LONG signal_base = 0;       // those of the open
    LONG headers_done = 0;      // headers returned since the open
    bool open = false;
    WAVEFORMATEX format{};
};

// The harness's state (one run of one script per process).
struct Harness {
    HMODULE driver = nullptr;
    DriverProcFn driver_proc = nullptr;
    MessageFn entries[4] = {};
    std::map<std::string, std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<Device>> closed;  // kept: late callbacks may still name them
    std::map<std::string, std::unique_ptr<Header>> headers;
    std::map<DWORD_PTR, Header*> by_address;
    std::map<UINT_PTR, Device*> by_handle;  // the fake device handles WinMM would give
    UINT_PTR next_handle = 0x7000;
    CRITICAL_SECTION lock;  // the callback lines and the counters below
    std::vector<std::string> lines;
    std::set<DWORD> awaiting;  // wave headers the kernel ended, until done and called back
    std::map<DWORD, int> called_back;  // headers delivered by a callback carrying them
    volatile LONG now = 0;             // the virtual ms, as the last step left it
    bool sim = false;                  // tvkd-sim.dll runs (the sim driver or a unit command)
    std::vector<std::pair<DWORD, int>> releases;  // (virtual ms, unit) of stalls to end
    HWND window = nullptr;
    volatile LONG window_markers_seen = 0;
    LONG window_markers_sent = 0;
    bool stalled = false;
};

Harness g;  // process-wide: one harness per process

void Out(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string Hex8(DWORD value) {
    char text[12];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value));
    return text;
}

std::string HexBytes(const BYTE* data, size_t size) {
    if (!size) return "-";
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        text += pair;
    }
    return text;
}

bool Number(const std::string& text, DWORD* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text.c_str(), &end, text.size() > 2 && text[1] == 'x' ? 16 : 10);
    if (*end) return false;
    *value = parsed;
    return true;
}

bool HexToBytes(const std::string& text, std::vector<BYTE>* bytes) {
    if (text.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        DWORD byte;
        if (!Number("0x" + text.substr(i, 2), &byte)) return false;
        bytes->push_back(static_cast<BYTE>(byte));
    }
    return true;
}

const char* MessageName(UINT message) {
    switch (message) {
        case WOM_OPEN: return "WOM_OPEN";
        case WOM_CLOSE: return "WOM_CLOSE";
        case WOM_DONE: return "WOM_DONE";
        case WIM_OPEN: return "WIM_OPEN";
        case WIM_CLOSE: return "WIM_CLOSE";
        case WIM_DATA: return "WIM_DATA";
        case MOM_OPEN: return "MOM_OPEN";
        case MOM_CLOSE: return "MOM_CLOSE";
        case MOM_DONE: return "MOM_DONE";
        case MIM_OPEN: return "MIM_OPEN";
        case MIM_CLOSE: return "MIM_CLOSE";
        case MIM_DATA: return "MIM_DATA";
        case MIM_LONGDATA: return "MIM_LONGDATA";
        case MIM_ERROR: return "MIM_ERROR";
        case MIM_LONGERROR: return "MIM_LONGERROR";
        default: return "MSG";
    }
}

// The virtual time of a callback: the clock's own, read through tvkd-sim.dll,
// which waits while a step runs, so that a callback the step caused reads
// the step's end.
LONG CallbackTime() { return g.sim ? static_cast<LONG>(tvkd_sim_now_ms()) : g.now; }

// A callback line, from whichever thread delivers it.
void Record(Device* device, UINT message, DWORD_PTR p1, DWORD_PTR p2) {
    LONG now = CallbackTime();
    std::string line = "cb " + device->label + " " + MessageName(message);
    bool carries_header = message == WOM_DONE || message == WIM_DATA || message == MOM_DONE ||
                          message == MIM_LONGDATA || message == MIM_LONGERROR;
    EnterCriticalSection(&g.lock);
    if (carries_header) {
        auto found = g.by_address.find(p1);
        Header* header = found == g.by_address.end() ? nullptr : found->second;
        line += " " + (header ? header->name : "?");
        if (header && header->is_midi) {
            line += " bytes=" + std::to_string(header->midi.dwBytesRecorded) + " flags=" + Hex8(header->midi.dwFlags);
        } else if (header) {
            line += " bytes=" + std::to_string(header->wave.dwBytesRecorded) + " flags=" + Hex8(header->wave.dwFlags);
        }
        if (message == MIM_LONGDATA || message == MIM_LONGERROR) {
            line += " ts=" + std::to_string(p2);
            if (header) line += " data=" + HexBytes(header->data.data(), header->midi.dwBytesRecorded);
        }
        g.called_back[static_cast<DWORD>(p1)]++;
    } else if (message == MIM_DATA || message == MIM_ERROR) {
        line += " msg=" + Hex8(static_cast<DWORD>(p1)) + " ts=" + std::to_string(p2);
    }
    line += " t=" + std::to_string(now);
    g.lines.push_back(line);
    LeaveCriticalSection(&g.lock);
}

void CALLBACK FunctionCallback(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    Record(reinterpret_cast<Device*>(instance), message, p1, p2);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kWindowMarker) {
        InterlockedIncrement(&g.window_markers_seen);
        return 0;
    }
    if (message >= MM_WOM_OPEN && message <= MM_MOM_DONE) {
        static const UINT kMessages[][2] = {
            {MM_WOM_OPEN, WOM_OPEN}, {MM_WOM_CLOSE, WOM_CLOSE}, {MM_WOM_DONE, WOM_DONE},
            {MM_WIM_OPEN, WIM_OPEN}, {MM_WIM_CLOSE, WIM_CLOSE}, {MM_WIM_DATA, WIM_DATA},
            {MM_MOM_OPEN, MOM_OPEN}, {MM_MOM_CLOSE, MOM_CLOSE}, {MM_MOM_DONE, MOM_DONE},
            {MM_MIM_OPEN, MIM_OPEN}, {MM_MIM_CLOSE, MIM_CLOSE}, {MM_MIM_DATA, MIM_DATA},
            {MM_MIM_LONGDATA, MIM_LONGDATA}, {MM_MIM_ERROR, MIM_ERROR}, {MM_MIM_LONGERROR, MIM_LONGERROR},
        };
        for (const auto& pair : kMessages) {
            if (pair[0] != message) continue;
            EnterCriticalSection(&g.lock);
            auto found = g.by_handle.find(static_cast<UINT_PTR>(wparam));
            Device* device = found == g.by_handle.end() ? nullptr : found->second;
            LeaveCriticalSection(&g.lock);
            if (device) Record(device, pair[1], static_cast<DWORD_PTR>(lparam), 0);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The window callbacks' message-only window, on a thread of its own.
DWORD WINAPI WindowThread(void* ready) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = WindowProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"mme-run";
    RegisterClassW(&window_class);
    g.window = CreateWindowExW(0, L"mme-run", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    SetEvent(static_cast<HANDLE>(ready));
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}

HWND CallbackWindow() {
    if (!g.window) {
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CloseHandle(CreateThread(nullptr, 0, WindowThread, ready, 0, nullptr));
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(ready);
    }
    return g.window;
}

// An event callback's thread: one line per wake. The event is manual-reset,
// so that the quiet check can see a set not yet taken without taking it.
DWORD WINAPI EventThread(void* context) {
    auto* device = static_cast<Device*>(context);
    for (;;) {
        InterlockedExchange(&device->waiting, 1);
        WaitForSingleObject(device->event, INFINITE);
        InterlockedExchange(&device->waiting, 0);
        ResetEvent(device->event);
        if (device->closing) return 0;
        LONG now = CallbackTime();
        EnterCriticalSection(&g.lock);
        g.lines.push_back("cb " + device->label + " signal t=" + std::to_string(now));
        InterlockedIncrement(&device->signals);
        LeaveCriticalSection(&g.lock);
    }
}

// Whether every set of the event callbacks' events has been taken.
bool EventsTaken() {
    for (auto& [label, device] : g.devices) {
        if (device->event_thread &&
            (WaitForSingleObject(device->event, 0) == WAIT_OBJECT_0 || !device->waiting)) {
            return false;
        }
    }
    return true;
}

bool HeaderDone(Header* header) {
    return header->is_midi ? (header->midi.dwFlags & MHDR_DONE) != 0 : (header->wave.dwFlags & WHDR_DONE) != 0;
}

// Whether every wave request the kernel ended is done and called back, the
// MIDI-in clients have read, and the window has taken what was posted to it.
bool Quiet() {
    if (g.sim) {
        DWORD tokens[64];
        int count = tvkd_sim_take_wave_done(tokens, 64);
        EnterCriticalSection(&g.lock);
        for (int i = 0; i < count && i < 64; ++i) g.awaiting.insert(tokens[i]);
        LeaveCriticalSection(&g.lock);
        if (tvkd_sim_midi_in_unread() != 0) return false;
    }
    if (g.window && g.window_markers_seen != g.window_markers_sent) return false;
    if (!EventsTaken()) return false;
    bool quiet = true;
    EnterCriticalSection(&g.lock);
    for (auto it = g.awaiting.begin(); it != g.awaiting.end();) {
        auto found = g.by_address.find(*it);
        Header* header = found == g.by_address.end() ? nullptr : found->second;
        Device* owner = header ? header->owner : nullptr;
        bool done = !header || HeaderDone(header);
        bool delivered = true;
        if (owner && (owner->cb == Cb::Function || owner->cb == Cb::Window)) delivered = g.called_back[*it] > 0;
        // An event's sets carry no header: one wake a header.
        if (owner && owner->cb == Cb::Event) delivered = owner->signals - owner->signal_base > owner->headers_done;
        if (done && delivered) {
            if (g.called_back[*it] > 0) g.called_back[*it]--;
            if (owner) ++owner->headers_done;
            it = g.awaiting.erase(it);
        } else {
            quiet = false;
            ++it;
        }
    }
    LeaveCriticalSection(&g.lock);
    return quiet;
}

// The callback lines since, each device's in the order they came; devices
// called back on threads of their own (two opens of a kind) in label order,
// since the order between their threads is the scheduler's.
void PrintCallbacks() {
    EnterCriticalSection(&g.lock);
    std::vector<std::string> lines;
    lines.swap(g.lines);
    LeaveCriticalSection(&g.lock);
    auto label = [](const std::string& line) { return line.substr(3, line.find(' ', 3) - 3); };
    std::stable_sort(lines.begin(), lines.end(),
                     [&](const std::string& a, const std::string& b) { return label(a) < label(b); });
    for (const std::string& line : lines) Out(line);
}

void WaitQuiet() {
    if (g.window) {
        ++g.window_markers_sent;
        PostMessageW(g.window, kWindowMarker, 0, 0);
    }
    DWORD start = GetTickCount();
    while (!Quiet()) {
        if (GetTickCount() - start > kQuietLimitMs) {
            PrintCallbacks();
            Out("stall t=" + std::to_string(g.now));
            std::exit(3);
        }
        Sleep(1);
    }
    PrintCallbacks();
}

void __cdecl StepHook(void*) {
    InterlockedExchange(&g.now, static_cast<LONG>(tvkd_sim_now_ms()));
    for (auto it = g.releases.begin(); it != g.releases.end();) {
        if (static_cast<DWORD>(g.now) >= it->first) {
            tvkd_sim_stall_midi_out(it->second, FALSE);
            it = g.releases.erase(it);
        } else {
            ++it;
        }
    }
    WaitQuiet();
}

void StartSim() {
    if (g.sim) return;
    g.sim = true;
    g.now = static_cast<LONG>(tvkd_sim_now_ms());
    tvkd_sim_set_step_hook(StepHook, nullptr);
}

// ---- Commands ---------------------------------------------------------------

struct Bad {};

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "mme-run: %s\n", why.c_str());
    throw Bad{};
}

DWORD Arg(const std::vector<std::string>& args, size_t i) {
    DWORD value;
    if (i >= args.size() || !Number(args[i], &value)) Fail("a number expected for argument " + std::to_string(i));
    return value;
}

Kind KindOf(const std::string& label) {
    std::string stem = label.substr(0, label.find('.'));
    if (stem == "wod") return Kind::Wod;
    if (stem == "wid") return Kind::Wid;
    if (stem == "mod") return Kind::Mod;
    if (stem == "mid") return Kind::Mid;
    Fail("no kind " + label);
}

MessageFn Entry(Kind kind) {
    if (!g.driver) Fail("no driver loaded");
    return g.entries[static_cast<int>(kind)];
}

UINT KindMessage(Kind kind, UINT wave_out, UINT wave_in, UINT midi_out, UINT midi_in) {
    switch (kind) {
        case Kind::Wod: return wave_out;
        case Kind::Wid: return wave_in;
        case Kind::Mod: return midi_out;
        default: return midi_in;
    }
}

Device& OpenDevice(const std::string& label) {
    auto found = g.devices.find(label);
    if (found == g.devices.end() || !found->second->open) Fail(label + " is not open");
    return *found->second;
}

Header& HeaderNamed(const std::string& name) {
    auto found = g.headers.find(name);
    if (found == g.headers.end()) Fail("no header " + name);
    return *found->second;
}

void Load(const std::vector<std::string>& args) {
    bool ship = args.size() == 2 && args[1] == "ship";
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    wcscpy(slash + 1, ship ? L"TVMM7360.dll" : L"tvmm7360-sim.dll");
    if (!ship) StartSim();  // the sim driver's attach probes the units
    g.driver = LoadLibraryW(path);
    if (!g.driver) Fail("cannot load the driver");
    g.driver_proc = reinterpret_cast<DriverProcFn>(GetProcAddress(g.driver, "DriverProc"));
    const char* names[] = {"wodMessage", "widMessage", "modMessage", "midMessage"};
    for (int i = 0; i < 4; ++i) g.entries[i] = reinterpret_cast<MessageFn>(GetProcAddress(g.driver, names[i]));
    auto drv = [](UINT message) { return static_cast<long>(g.driver_proc(0, reinterpret_cast<HDRVR>(1), message, 0, 0)); };
    long loaded = drv(DRV_LOAD), enabled = drv(DRV_ENABLE), opened = drv(DRV_OPEN);
    Out("load " + std::to_string(loaded) + " " + std::to_string(enabled) + " " + std::to_string(opened));
}

void Open(const std::vector<std::string>& args) {
    if (args.size() < 3) Fail("open KIND ID ...");
    const std::string& label = args[1];
    Kind kind = KindOf(label);
    auto& slot = g.devices[label];
    if (slot && slot->open) Fail(label + " is open already");
    if (slot) g.closed.push_back(std::move(slot));
    slot = std::make_unique<Device>();
    Device& device = *slot;
    device.label = label;
    device.kind = kind;
    device.id = Arg(args, 2);
    bool wave = kind == Kind::Wod || kind == Kind::Wid;
    size_t at = 3;
    bool query = false;
    if (wave) {
        if (args.size() < 8) Fail("open KIND ID TAG CH RATE BITS BA [query] [cb=...]");
        device.format.wFormatTag = static_cast<WORD>(Arg(args, 3));
        device.format.nChannels = static_cast<WORD>(Arg(args, 4));
        device.format.nSamplesPerSec = Arg(args, 5);
        device.format.wBitsPerSample = static_cast<WORD>(Arg(args, 6));
        device.format.nBlockAlign = static_cast<WORD>(Arg(args, 7));
        device.format.nAvgBytesPerSec = device.format.nSamplesPerSec * device.format.nBlockAlign;
        at = 8;
    }
    for (; at < args.size(); ++at) {
        if (args[at] == "query" && wave) {
            query = true;
        } else if (args[at] == "cb=function") {
            device.cb = Cb::Function;
        } else if (args[at] == "cb=event") {
            device.cb = Cb::Event;
        } else if (args[at] == "cb=window") {
            device.cb = Cb::Window;
        } else if (args[at] == "cb=none") {
            device.cb = Cb::None;
        } else {
            Fail("open: unknown option " + args[at]);
        }
    }
    DWORD_PTR callback = 0;
    DWORD flags = CALLBACK_NULL;
    if (device.cb == Cb::Function) {
        callback = reinterpret_cast<DWORD_PTR>(FunctionCallback);
        flags = CALLBACK_FUNCTION;
    } else if (device.cb == Cb::Window) {
        callback = reinterpret_cast<DWORD_PTR>(CallbackWindow());
        flags = CALLBACK_WINDOW;
    } else if (device.cb == Cb::Event) {
        device.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        device.event_thread = CreateThread(nullptr, 0, EventThread, &device, 0, nullptr);
        callback = reinterpret_cast<DWORD_PTR>(device.event);
        flags = CALLBACK_EVENT;
    }
    UINT_PTR handle = g.next_handle += 4;
    EnterCriticalSection(&g.lock);
    g.by_handle[handle] = &device;
    LeaveCriticalSection(&g.lock);
    DWORD result;
    if (wave) {
        WAVEOPENDESC description = {};
        description.hWave = reinterpret_cast<HWAVE>(handle);
        description.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&device.format);
        description.dwCallback = callback;
        description.dwInstance = reinterpret_cast<DWORD_PTR>(&device);
        if (query) flags |= WAVE_FORMAT_QUERY;
        result = Entry(kind)(device.id, kind == Kind::Wod ? WODM_OPEN : WIDM_OPEN,
                             reinterpret_cast<DWORD_PTR>(&device.instance),
                             reinterpret_cast<DWORD_PTR>(&description), flags);
    } else {
        MIDIOPENDESC description = {};
        description.hMidi = reinterpret_cast<HMIDI>(handle);
        description.dwCallback = callback;
        description.dwInstance = reinterpret_cast<DWORD_PTR>(&device);
        result = Entry(kind)(device.id, kind == Kind::Mod ? MODM_OPEN : MIDM_OPEN,
                             reinterpret_cast<DWORD_PTR>(&device.instance),
                             reinterpret_cast<DWORD_PTR>(&description), flags);
    }
    device.open = result == MMSYSERR_NOERROR && !query;
    WaitQuiet();
    device.signal_base = device.signals;
    Out("open " + label + " " + std::to_string(result));
}

void EndEventThread(Device& device) {
    if (!device.event_thread) return;
    WaitQuiet();
    device.closing = 1;
    SetEvent(device.event);
    WaitForSingleObject(device.event_thread, INFINITE);
    CloseHandle(device.event_thread);
    CloseHandle(device.event);
    device.event_thread = device.event = nullptr;
}

void Verb(const std::vector<std::string>& args) {
    if (args.size() != 2) Fail(args[0] + " KIND");
    Device& device = OpenDevice(args[1]);
    const std::string& verb = args[0];
    UINT message = 0;
    if (verb == "pause") message = WODM_PAUSE;
    if (verb == "restart") message = WODM_RESTART;
    if (verb == "reset") message = KindMessage(device.kind, WODM_RESET, WIDM_RESET, MODM_RESET, MIDM_RESET);
    if (verb == "start") message = KindMessage(device.kind, 0, WIDM_START, 0, MIDM_START);
    if (verb == "stop") message = KindMessage(device.kind, 0, WIDM_STOP, 0, MIDM_STOP);
    if (verb == "close") message = KindMessage(device.kind, WODM_CLOSE, WIDM_CLOSE, MODM_CLOSE, MIDM_CLOSE);
    if (!message) Fail(verb + " is no message of " + args[1]);
    DWORD result = Entry(device.kind)(device.id, message, device.instance, 0, 0);
    if (verb == "close" && result == MMSYSERR_NOERROR) device.open = false;
    WaitQuiet();
    if (verb == "close" && !device.open) EndEventThread(device);
    Out(args[1] + " " + verb + " " + std::to_string(result));
}

void AddHeader(const std::vector<std::string>& args, bool midi) {
    if (args.size() < 3 || args.size() > 4) Fail(args[0] + " NAME BYTES");
    auto header = std::make_unique<Header>();
    header->name = args[1];
    header->is_midi = midi;
    DWORD bytes = Arg(args, 2);
    header->data.resize(bytes ? bytes : 1);
    for (DWORD i = 0; i < bytes; ++i) header->data[i] = static_cast<BYTE>((i * 7 + 13) % 256);
    if (midi) {
        header->midi.lpData = reinterpret_cast<LPSTR>(header->data.data());
        header->midi.dwBufferLength = bytes;
        header->midi.dwFlags = args.size() == 4 && args[3] == "unprepared" ? 0 : MHDR_PREPARED;
        std::memset(header->data.data(), 0, header->data.size());
    } else {
        header->wave.lpData = reinterpret_cast<LPSTR>(header->data.data());
        header->wave.dwBufferLength = bytes;
        header->wave.dwFlags = WHDR_PREPARED;
    }
    EnterCriticalSection(&g.lock);
    DWORD_PTR address = midi ? reinterpret_cast<DWORD_PTR>(&header->midi) : reinterpret_cast<DWORD_PTR>(&header->wave);
    g.by_address[address] = header.get();
    g.headers[args[1]] = std::move(header);
    LeaveCriticalSection(&g.lock);
    Out("buf " + args[1] + " " + std::to_string(bytes));
}

void Write(const std::vector<std::string>& args) {
    if (args.size() != 3) Fail(args[0] + " KIND NAME");
    Device& device = OpenDevice(args[1]);
    Header& header = HeaderNamed(args[2]);
    UINT message = KindMessage(device.kind, WODM_WRITE, WIDM_ADDBUFFER, MODM_LONGDATA, MIDM_ADDBUFFER);
    DWORD_PTR address = header.is_midi ? reinterpret_cast<DWORD_PTR>(&header.midi) : reinterpret_cast<DWORD_PTR>(&header.wave);
    DWORD size = header.is_midi ? sizeof(MIDIHDR) : sizeof(WAVEHDR);
    header.owner = &device;
    if (header.is_midi) {
        header.midi.dwFlags &= ~MHDR_DONE;
    } else {
        header.wave.dwFlags &= ~WHDR_DONE;
    }
    DWORD result = Entry(device.kind)(device.id, message, device.instance, address, size);
    DWORD flags = header.is_midi ? header.midi.dwFlags : header.wave.dwFlags;
    WaitQuiet();
    Out(args[0] + " " + args[2] + " " + std::to_string(result) + " " + Hex8(flags));
}

void GetPos(const std::vector<std::string>& args) {
    if (args.size() != 3) Fail("getpos KIND TYPE");
    Device& device = OpenDevice(args[1]);
    static const std::pair<const char*, UINT> kTypes[] = {{"bytes", TIME_BYTES}, {"samples", TIME_SAMPLES},
                                                          {"ms", TIME_MS},       {"smpte", TIME_SMPTE},
                                                          {"midi", TIME_MIDI},   {"ticks", TIME_TICKS}};
    UINT type = 0;
    for (const auto& [name, value] : kTypes) {
        if (args[2] == name) type = value;
    }
    if (!type) Fail("getpos: no type " + args[2]);
    MMTIME time = {};
    time.wType = type;
    DWORD result = Entry(device.kind)(device.id, device.kind == Kind::Wod ? WODM_GETPOS : WIDM_GETPOS,
                                      device.instance, reinterpret_cast<DWORD_PTR>(&time), sizeof time);
    DWORD first;
    std::memcpy(&first, &time.u, 4);
    WaitQuiet();
    Out("pos " + args[1] + " " + args[2] + " " + std::to_string(time.wType) + " " + std::to_string(first) +
        (result ? " r=" + std::to_string(result) : ""));
}

// Two application threads posting at once: one writes `count` headers of 4
// bytes (named r0, r1, ...), the other asks the position as often; each must
// get its own answers (0 and the header queued; 0 and a byte position).
struct Race {
    Device* device;
    std::vector<Header*> headers;
    LONG write_faults = 0;
    LONG position_faults = 0;
    HANDLE go;
};

DWORD WINAPI RaceWriter(void* context) {
    auto* race = static_cast<Race*>(context);
    WaitForSingleObject(race->go, INFINITE);
    for (Header* header : race->headers) {
        header->owner = race->device;
        DWORD result = Entry(race->device->kind)(race->device->id, WODM_WRITE, race->device->instance,
                                                 reinterpret_cast<DWORD_PTR>(&header->wave), sizeof(WAVEHDR));
        if (result != MMSYSERR_NOERROR || !(header->wave.dwFlags & (WHDR_INQUEUE | WHDR_DONE))) ++race->write_faults;
    }
    return 0;
}

DWORD WINAPI RacePositions(void* context) {
    auto* race = static_cast<Race*>(context);
    WaitForSingleObject(race->go, INFINITE);
    for (size_t i = 0; i < race->headers.size(); ++i) {
        MMTIME time = {};
        time.wType = TIME_BYTES;
        DWORD result = Entry(race->device->kind)(race->device->id, WODM_GETPOS, race->device->instance,
                                                 reinterpret_cast<DWORD_PTR>(&time), sizeof time);
        if (result != MMSYSERR_NOERROR || time.wType != TIME_BYTES) ++race->position_faults;
    }
    return 0;
}

void RaceCommand(const std::vector<std::string>& args) {
    if (args.size() != 3) Fail("race KIND COUNT");
    Race race;
    race.device = &OpenDevice(args[1]);
    DWORD count = Arg(args, 2);
    for (DWORD i = 0; i < count; ++i) {
        std::string name = "r" + std::to_string(i);
        AddHeader({"buf", name, "4"}, false);
        race.headers.push_back(&HeaderNamed(name));
    }
    race.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[2] = {CreateThread(nullptr, 0, RaceWriter, &race, 0, nullptr),
                         CreateThread(nullptr, 0, RacePositions, &race, 0, nullptr)};
    SetEvent(race.go);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    CloseHandle(race.go);
    WaitQuiet();
    Out("race " + args[1] + " " + args[2] + " write-faults=" + std::to_string(race.write_faults) +
        " position-faults=" + std::to_string(race.position_faults));
}

// A wave-in header's recorded bytes against the unit's capture signal, as
// 16-bit stereo takes it (the top 16 bits of each 24-bit sample): the index
// of the signal's frame the buffer starts with, and whether every frame
// follows on from it.
int32_t CaptureSample16(int channel, uint64_t index) {
    uint32_t value = channel == 0 ? static_cast<uint32_t>(index * 0x2B7) : static_cast<uint32_t>(0x3C0000 + index * 0x5A3);
    return static_cast<int16_t>((value & 0xFFFFFF) >> 8);
}

void CaptureCommand(const std::vector<std::string>& args) {
    if (args.size() != 2) Fail("capture NAME");
    Header& header = HeaderNamed(args[1]);
    DWORD frames = header.wave.dwBytesRecorded / 4;
    auto sample = [&](DWORD frame, int channel) {
        int16_t value;
        std::memcpy(&value, header.data.data() + frame * 4 + channel * 2, 2);
        return value;
    };
    std::string answer = "capture " + args[1] + " frames=" + std::to_string(frames);
    if (!frames) {
        Out(answer);
        return;
    }
    // The signal repeats after 2^24 frames; the first index whose frame and the
    // next ones match.
    int64_t found = -1;
    for (uint64_t index = 0; index < (1u << 24) && found < 0; ++index) {
        if (CaptureSample16(0, index) != sample(0, 0) || CaptureSample16(1, index) != sample(0, 1)) continue;
        bool all = true;
        for (DWORD frame = 1; frame < frames && all; ++frame) {
            all = CaptureSample16(0, index + frame) == sample(frame, 0) && CaptureSample16(1, index + frame) == sample(frame, 1);
        }
        if (all) found = static_cast<int64_t>(index);
    }
    Out(answer + (found < 0 ? " not the unit's capture" : " from=" + std::to_string(found)));
}

// A system-exclusive message of `length` bytes: 0xF0, data bytes i mod 128, 0xF7.
std::vector<BYTE> Sysex(DWORD length) {
    if (length < 2) Fail("a sysex has 2 bytes at least");
    std::vector<BYTE> bytes(length);
    bytes[0] = 0xF0;
    for (DWORD i = 1; i + 1 < length; ++i) bytes[i] = static_cast<BYTE>(i % 128);
    bytes[length - 1] = 0xF7;
    return bytes;
}

std::string MidiOutLabel() {
    for (auto& [label, device] : g.devices) {
        if (device->open && device->kind == Kind::Mod) return label;
    }
    Fail("no MIDI output is open");
}

void Run(const std::string& line) {
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    if (args.empty() || args[0][0] == '#') return;
    const std::string& command = args[0];
    if (command == "units") {
        if (g.driver) Fail("units comes before load");
        StartSim();
        std::string answer = "units";
        for (size_t i = 1; i < args.size(); ++i) {
            if (!tvkd_sim_plug(static_cast<int>(Arg(args, i)))) Fail("unit " + args[i] + " does not plug");
            answer += " " + args[i];
        }
        Out(answer);
    } else if (command == "plug" || command == "unplug") {
        StartSim();
        int unit = static_cast<int>(Arg(args, 1));
        BOOL ok = command == "plug" ? tvkd_sim_plug(unit) : tvkd_sim_unplug(unit);
        WaitQuiet();
        Out(command + " " + args[1] + (ok ? " ok" : " fail"));
    } else if (command == "load") {
        Load(args);
    } else if (command == "drv") {
        DWORD message = Arg(args, 1);
        if (!g.driver) Fail("no driver loaded");
        LRESULT result = g.driver_proc(0, reinterpret_cast<HDRVR>(1), message, 0, 0);
        WaitQuiet();
        Out("drv " + args[1] + " " + std::to_string(static_cast<long>(result)));
    } else if (command == "raw") {
        if (args.size() < 3) Fail("raw KIND MSG [null]");
        Kind kind = KindOf(args[1]);
        DWORD_PTR instance = 0;
        if (!(args.size() == 4 && args[3] == "null")) instance = OpenDevice(args[1]).instance;
        DWORD result = Entry(kind)(0, Arg(args, 2), instance, 0, 0);
        WaitQuiet();
        Out("raw " + args[1] + " " + args[2] + " " + std::to_string(result));
    } else if (command == "hwid") {
        char text[setup::kHardwareIdChars + 1];
        setup::FormatHardwareId(kProductId, text);
        Out(std::string("hwid ") + text);
    } else if (command == "numdevs") {
        Kind kind = KindOf(args.at(1));
        DWORD count = Entry(kind)(0, KindMessage(kind, WODM_GETNUMDEVS, WIDM_GETNUMDEVS, MODM_GETNUMDEVS, MIDM_GETNUMDEVS), 0, 0, 0);
        Out("numdevs " + args[1] + " " + std::to_string(count));
    } else if (command == "caps") {
        if (args.size() < 4) Fail("caps KIND ID SIZE [null]");
        Kind kind = KindOf(args[1]);
        DWORD size = Arg(args, 3);
        std::vector<BYTE> buffer(size + 8, 0xCC);
        bool null = args.size() == 5 && args[4] == "null";
        DWORD result = Entry(kind)(Arg(args, 2), KindMessage(kind, WODM_GETDEVCAPS, WIDM_GETDEVCAPS, MODM_GETDEVCAPS, MIDM_GETDEVCAPS), 0,
                                   null ? 0 : reinterpret_cast<DWORD_PTR>(buffer.data()), size);
        Out("caps " + args[1] + " " + args[2] + " " + std::to_string(result) + " " + HexBytes(buffer.data(), buffer.size()));
    } else if (command == "wait") {
        Sleep(Arg(args, 1));
        Out("wait " + args[1]);
    } else if (command == "hold") {
        if (args.size() != 2) Fail("hold PATH");
        for (int waited = 0; GetFileAttributesA(args[1].c_str()) == INVALID_FILE_ATTRIBUTES; waited += 50) {
            if (waited > 120000) Fail("hold: " + args[1] + " never appeared");
            Sleep(50);
        }
        Out("hold " + args[1]);
    } else if (command == "now") {
        Out("now " + std::to_string(g.sim ? tvkd_sim_now_ms() : 0));
    } else if (command == "open") {
        Open(args);
    } else if (command == "buf" || command == "ibuf") {
        AddHeader(args, command == "ibuf");
    } else if (command == "write" || command == "add") {
        Write(args);
    } else if (command == "pause" || command == "restart" || command == "reset" || command == "start" ||
               command == "stop" || command == "close") {
        Verb(args);
    } else if (command == "getpos") {
        GetPos(args);
    } else if (command == "short" || command == "shortfill") {
        Device& device = OpenDevice(MidiOutLabel());
        DWORD message;
        if (args.size() != 2 || !Number("0x" + args[1], &message)) Fail(command + " HEX");
        DWORD count = 0, result;
        while ((result = Entry(Kind::Mod)(device.id, MODM_DATA, device.instance, message, 0)) == 0 && command == "shortfill" && count < 100000) ++count;
        WaitQuiet();
        Out(command == "short" ? "short " + std::to_string(result) : "shortfill " + std::to_string(count) + " " + std::to_string(result));
    } else if (command == "long" || command == "longfill") {
        Device& device = OpenDevice(MidiOutLabel());
        std::vector<BYTE> bytes;
        if (command == "longfill") {
            bytes = Sysex(Arg(args, 1));
        } else if (args.size() != 2 || !HexToBytes(args[1], &bytes)) {
            Fail("long HEXBYTES");
        }
        auto header = std::make_unique<Header>();
        header->name = "long";
        header->is_midi = true;
        header->data = bytes;
        header->midi.lpData = reinterpret_cast<LPSTR>(header->data.data());
        header->midi.dwBufferLength = static_cast<DWORD>(bytes.size());
        header->midi.dwBytesRecorded = static_cast<DWORD>(bytes.size());
        header->midi.dwFlags = MHDR_PREPARED;
        MIDIHDR* midi = &header->midi;
        EnterCriticalSection(&g.lock);
        g.by_address[reinterpret_cast<DWORD_PTR>(midi)] = header.get();
        g.headers["long"] = std::move(header);
        LeaveCriticalSection(&g.lock);
        DWORD result = Entry(Kind::Mod)(device.id, MODM_LONGDATA, device.instance, reinterpret_cast<DWORD_PTR>(midi), sizeof(MIDIHDR));
        WaitQuiet();
        Out(command + " " + std::to_string(result));
    } else if (command == "mreset") {
        Device& device = OpenDevice(MidiOutLabel());
        DWORD result = Entry(Kind::Mod)(device.id, MODM_RESET, device.instance, 0, 0);
        WaitQuiet();
        Out("mreset " + std::to_string(result));
    } else if (command == "query" || command == "present") {
        Device& device = OpenDevice(args.at(1));
        DWORD result = Entry(device.kind)(device.id, command == "query" ? mme::kModmQueryPresent : mme::kModmIsPresent,
                                          device.instance, 0, 0);
        WaitQuiet();
        Out(command + " " + args[1] + " " + std::to_string(result));
    } else if (command == "usbout") {
        StartSim();
        std::vector<DWORD> packets(4096);
        int count = tvkd_sim_midi_out(static_cast<int>(Arg(args, 1)), packets.data(), static_cast<int>(packets.size()));
        std::string answer = "usbout";
        for (int i = 0; i < count && i < static_cast<int>(packets.size()); ++i) {
            BYTE bytes[4];
            std::memcpy(bytes, &packets[i], 4);
            answer += " " + HexBytes(bytes, 4);
        }
        if (count < 0) answer += " absent";
        Out(answer);
    } else if (command == "release") {
        if (args.size() != 4 || args[2] != "in") Fail("release N in MS");
        StartSim();
        DWORD at = tvkd_sim_now_ms() + Arg(args, 3);
        g.releases.push_back({at, static_cast<int>(Arg(args, 1))});
        Out("release " + args[1] + " at " + std::to_string(at));
    } else if (command == "usbsysex") {
        StartSim();
        std::vector<DWORD> packets(1 << 16);
        int count = tvkd_sim_midi_out(static_cast<int>(Arg(args, 1)), packets.data(), static_cast<int>(packets.size()));
        std::vector<BYTE> expected = Sysex(Arg(args, 2)), got;
        for (int i = 0; i < count; ++i) {
            BYTE bytes[4];
            std::memcpy(bytes, &packets[i], 4);
            // The code index: 4 a sysex's three bytes, 5 to 7 its end with one to three.
            int length = (bytes[0] & 15) == 4 ? 3 : (bytes[0] & 15) >= 5 && (bytes[0] & 15) <= 7 ? (bytes[0] & 15) - 4 : 0;
            got.insert(got.end(), bytes + 1, bytes + 1 + length);
        }
        size_t at = 0;
        while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
        Out("usbsysex " + args[1] + " packets=" + std::to_string(count) +
            (at == got.size() && at == expected.size()
                 ? " every byte once"
                 : " differs at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + ": " +
                       HexBytes(got.data() + at, got.size() - at < 8 ? got.size() - at : 8)));
    } else if (command == "usbtail") {
        StartSim();
        std::vector<DWORD> packets(1 << 16);
        int count = tvkd_sim_midi_out(static_cast<int>(Arg(args, 1)), packets.data(), static_cast<int>(packets.size()));
        int last = static_cast<int>(Arg(args, 2));
        std::string answer = "usbtail " + args[1] + " packets=" + std::to_string(count);
        for (int i = count > last ? count - last : 0; i < count; ++i) {
            BYTE bytes[4];
            std::memcpy(bytes, &packets[i], 4);
            answer += " " + HexBytes(bytes, 4);
        }
        Out(answer);
    } else if (command == "stall") {
        StartSim();
        if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) Fail("stall N on|off");
        BOOL ok = tvkd_sim_stall_midi_out(static_cast<int>(Arg(args, 1)), args[2] == "on");
        WaitQuiet();
        Out("stall " + args[1] + " " + args[2] + (ok ? "" : " absent"));
    } else if (command == "usbin") {
        StartSim();
        std::vector<DWORD> packets;
        for (size_t i = 2; i < args.size(); ++i) {
            std::vector<BYTE> bytes;
            if (!HexToBytes(args[i], &bytes) || bytes.size() != 4) Fail("usbin N P...: 8 hex digits a packet");
            DWORD word;
            std::memcpy(&word, bytes.data(), 4);
            packets.push_back(word);
        }
        BOOL ok = tvkd_sim_midi_in(static_cast<int>(Arg(args, 1)), packets.data(), static_cast<int>(packets.size()));
        Out("usbin " + args[1] + " " + std::to_string(packets.size()) + (ok ? "" : " absent"));
    } else if (command == "usbinsysex") {
        StartSim();
        std::vector<BYTE> bytes = Sysex(Arg(args, 2));
        std::vector<DWORD> packets;
        for (size_t at = 0; at < bytes.size(); at += 3) {
            size_t left = bytes.size() - at;
            BYTE packet[4] = {static_cast<BYTE>(left > 3 ? 4 : 4 + left), 0, 0, 0};
            std::memcpy(packet + 1, &bytes[at], left > 3 ? 3 : left);
            DWORD word;
            std::memcpy(&word, packet, 4);
            packets.push_back(word);
        }
        BOOL ok = tvkd_sim_midi_in(static_cast<int>(Arg(args, 1)), packets.data(), static_cast<int>(packets.size()));
        Out("usbinsysex " + args[1] + " " + args[2] + " packets=" + std::to_string(packets.size()) + (ok ? "" : " absent"));
    } else if (command == "played") {
        StartSim();
        std::vector<BYTE> bytes(1 << 20);
        int count = tvkd_sim_played(static_cast<int>(Arg(args, 1)), bytes.data(), static_cast<int>(bytes.size()));
        int kept = count < static_cast<int>(bytes.size()) ? count : static_cast<int>(bytes.size());
        // The first frames that are not silence.
        int first = 0;
        while (first + 6 <= kept && std::memcmp(&bytes[first], "\0\0\0\0\0\0", 6) == 0) first += 6;
        int shown = kept - first < 24 ? kept - first : 24;
        Out("played " + args[1] + " bytes=" + std::to_string(count) + " sound=" +
            HexBytes(bytes.data() + first, shown > 0 ? shown : 0));
    } else if (command == "capture") {
        CaptureCommand(args);
    } else if (command == "race") {
        RaceCommand(args);
    } else if (command == "flags") {
        if (args.size() != 2) Fail("flags NAME");
        Header& header = HeaderNamed(args[1]);
        Out("flags " + args[1] + " " + Hex8(header.is_midi ? header.midi.dwFlags : header.wave.dwFlags));
    } else if (command == "poke") {
        std::vector<BYTE> bytes;
        if (args.size() != 4 || !HexToBytes(args[3], &bytes)) Fail("poke NAME OFFSET HEXBYTES");
        Header& header = HeaderNamed(args[1]);
        DWORD offset = Arg(args, 2);
        if (offset + bytes.size() > header.data.size()) Fail("poke: beyond the header's data");
        std::memcpy(header.data.data() + offset, bytes.data(), bytes.size());
        Out("poke " + args[1] + " " + args[2]);
    } else if (command == "fail") {
        StartSim();
        tvkd_sim_fail(Arg(args, 1), 1);
        Out("fail " + args[1]);
    } else if (command == "run") {
        StartSim();
        DWORD ms = Arg(args, 1);
        tvkd_sim_advance(ms);
        WaitQuiet();
        Out("run " + args[1] + " t=" + std::to_string(tvkd_sim_now_ms()));
    } else {
        Fail("unknown command " + command);
    }
}

}  // namespace

int main(int argc, char** argv) {
    InitializeCriticalSection(&g.lock);
    std::ifstream file;
    if (argc == 2) {
        file.open(argv[1]);
        if (!file) {
            std::fprintf(stderr, "mme-run: cannot read %s\n", argv[1]);
            return 2;
        }
    } else if (argc > 2) {
        std::fprintf(stderr, "usage: mme-run [SCRIPT]\n");
        return 2;
    }
    std::istream& input = argc == 2 ? static_cast<std::istream&>(file) : std::cin;
    std::string line;
    int number = 0;
    while (std::getline(input, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        try {
            Run(line);
        } catch (const Bad&) {
            std::fprintf(stderr, "mme-run: line %d: %s\n", number, line.c_str());
            return 2;
        }
    }
    return 0;
}
