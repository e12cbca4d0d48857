// The Win32 side of tvkd-sim.dll: the exported calls, the callers' handles,
// OVERLAPPED blocks and events, the request log and the start-up from the
// environment. The kernel is reached through bridge_core.h alone.
#define TVKD_SIM_BUILDING
#include "windows/sim/win32/tvkd_sim.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/sim/win32/bridge_core.h"

extern "C" ULONG WINAPI RtlNtStatusToDosError(LONG status);

namespace {

constexpr DWORD kWaveTokenOffset = offsetof(WaveBufferRequest, Token);
// A request without an OVERLAPPED that stays pending waits at most this much
// virtual time.
constexpr int kSyncWaitSteps = 60000;

struct Open {
    int unit = 0;
};

// A request the driver kept pending, stored under the id Core::control gave it. DeliverCompletions
// writes through the OVERLAPPED pointer later, so the caller's block must live until the end is
// delivered.
struct PendingCall {
    OVERLAPPED* overlapped = nullptr;
    DWORD code = 0;
    bool wave = false;
    DWORD token = 0;
};

// A caller's event as the kernel holds it, and the MIDI-in client it belongs
// to (a token of 0: none).
struct HostEvent {
    // The bridge's own handle, so a set still reaches the event after the caller closes its
    // handle; ReleaseHostEvent closes it.
    HANDLE duplicate = nullptr;
    uintptr_t original = 0;  // the caller's handle
    uintptr_t token = 0;
    LONG client = 0;
    bool unread = false;
};

struct Fail {
    DWORD code;
    // Counts down at matching calls: 3 lets two calls reach the driver and fails the third.
    int nth;
};

// A caller's thread that has been in a wait_any: its handle (to see that it
// ended) and whether it waits now.
struct Waiter {
    HANDLE thread = nullptr;
    bool waiting = false;
};

// The one bridge of the process (the DLL is loaded once per process).
struct Bridge {
    // Taken by Entry for a whole call. Where both locks are needed this one comes first; asking
    // for it while holding events_lock could deadlock with a call in NoteMidiIn.
    CRITICAL_SECTION lock;
    CRITICAL_SECTION events_lock;  // the kernel's threads set events under its own lock
    tvkd_bridge::Core* core = nullptr;  // never freed: the process ends with it
    std::string device = "Tvkd7360";
    FILE* log = nullptr;
    std::map<uintptr_t, Open> opens;
    std::map<uint64_t, PendingCall> pending;
    std::vector<DWORD> wave_done;
    std::map<const void*, HostEvent> events;
    // Carries the event from AdoptEvent, which does not know the client, to NoteMidiIn, which does
    // but never sees the object.
    const void* adopted = nullptr;  // the last event adopted
    std::vector<Fail> fails;
    tvkd_sim_step_hook hook = nullptr;
    void* hook_context = nullptr;
    // The wait for quiet, under events_lock: the kernel's sets of the
    // caller's events not yet taken by a wait_any (whether or not one waited
    // on them yet), the waiting threads; and the calls inside the bridge.
    std::set<uintptr_t> untaken;
    std::map<DWORD, Waiter> waiters;
    // Counted before the lock is taken, so a call still queued for it also keeps tvkd_sim_quiet
    // from answering TRUE.
    volatile LONG inside = 0;
};

Bridge* g_bridge = nullptr;  // process-wide: made at the DLL's attach

// ---- What the kernel asks of the host ---------------------------------------

bool HostMemory(const void* address, size_t length) {
    auto at = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = at + length;
    // An address near the top plus its length can wrap to a small number, which would skip the
    // loop and pass.
    if (end < at) return false;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (!VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) || info.State != MEM_COMMIT ||
            (info.Protect & (PAGE_NOACCESS | PAGE_GUARD))) {
            return false;
        }
        at = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

bool AdoptEvent(uintptr_t handle, const void* object) {
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle), GetCurrentProcess(), &duplicate,
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return false;
    }
    EnterCriticalSection(&g_bridge->events_lock);
    g_bridge->events[object] = HostEvent{duplicate, handle};
    g_bridge->adopted = object;
    LeaveCriticalSection(&g_bridge->events_lock);
    return true;
}

// Runs on the kernel's threads, so it takes events_lock alone: waiting for the main lock here
// could block against a call that waits for the kernel. An object without an entry is ignored.
void SetHostEvent(const void* object) {
    EnterCriticalSection(&g_bridge->events_lock);
    auto found = g_bridge->events.find(object);
    if (found != g_bridge->events.end()) {
        found->second.unread = found->second.token != 0;
        // Noted and set under one hold of the lock: a thread woken by the set must wait in
        // tvkd_sim_wait_end until the note is there to erase.
        g_bridge->untaken.insert(found->second.original);
        SetEvent(found->second.duplicate);
    }
    LeaveCriticalSection(&g_bridge->events_lock);
}

void ReleaseHostEvent(const void* object) {
    EnterCriticalSection(&g_bridge->events_lock);
    auto found = g_bridge->events.find(object);
    if (found != g_bridge->events.end()) {
        CloseHandle(found->second.duplicate);
        g_bridge->untaken.erase(found->second.original);  // no one can take it now
        g_bridge->events.erase(found);
    }
    LeaveCriticalSection(&g_bridge->events_lock);
}

// ---- Start-up ---------------------------------------------------------------

[[noreturn]] void StartFailed(const std::string& what) {
    std::fprintf(stderr, "tvkd-sim.dll: %s\n", what.c_str());
    std::fflush(stderr);
    ExitProcess(3);
}

std::string Setting(const char* name) {
    char value[1024];
    // When the buffer is too small the call returns the size it needs, so a value of 1024
    // characters or more fails the test below and reads as unset.
    DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

bool ReadFileText(const std::string& path, std::string* text) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text->append(chunk, got);
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

// Called by the first Entry, under the lock. The order matters: the kernel comes first, then the
// log, then the units, so that the script's lines find them plugged. A failing step ends the
// process, so no call meets a half-started bridge.
void StartLocked(Bridge& b) {
    std::string registry;
    std::string registry_path = Setting("TVKD_SIM_REGISTRY");
    if (!registry_path.empty() && !ReadFileText(registry_path, &registry)) {
        StartFailed("cannot read " + registry_path);
    }
    tvkd_bridge::HostCalls host{HostMemory, AdoptEvent, SetHostEvent, ReleaseHostEvent};
    std::string error;
    // The virtual clock starts at 10000 ms. Without a path the registry is null, while an empty
    // file still gives an empty text.
    b.core = tvkd_bridge::Core::start(host, 10000, registry_path.empty() ? nullptr : &registry, &error).release();
    if (!b.core) StartFailed(registry_path.empty() ? error : registry_path + ": " + error);
    std::string device = Setting("TVKD_SIM_DEVICE");
    if (!device.empty()) b.device = device;
    std::string log = Setting("TVKD_SIM_LOG");
    if (!log.empty()) {
        b.log = std::fopen(log.c_str(), "ab");
        if (!b.log) StartFailed("cannot write " + log);
        std::setvbuf(b.log, nullptr, _IONBF, 0);
    }
    std::string units = Setting("TVKD_SIM_UNITS");
    // "1,3" plugs unit 1, then unit 3. A comma at the end is accepted, since the position then
    // equals the size and the loop stops; an empty entry as in "1,,2" or a unit listed twice ends
    // the process.
    for (size_t at = 0; at < units.size();) {
        size_t end = units.find(',', at);
        if (end == std::string::npos) end = units.size();
        std::string number = units.substr(at, end - at);
        if (number.size() != 1 || number[0] < '1' || number[0] > '4' || !b.core->plug(number[0] - '0')) {
            StartFailed("TVKD_SIM_UNITS: unit \"" + number + "\" does not plug");
        }
        at = end + 1;
    }
    std::string script_path = Setting("TVKD_SIM_SCRIPT");
    if (!script_path.empty()) {
        std::string script;
        if (!ReadFileText(script_path, &script)) StartFailed("cannot read " + script_path);
        size_t at = 0;
        int number = 0;
        while (at < script.size()) {
            size_t end = script.find('\n', at);
            if (end == std::string::npos) end = script.size();
            ++number;
            std::vector<std::string> out;
            if (std::optional<std::string> bad = b.core->command(script.substr(at, end - at), out)) {
                StartFailed(script_path + ": line " + std::to_string(number) + ": " + *bad);
            }
            at = end + 1;
        }
    }
}

// ---- The calls' frame -------------------------------------------------------

// Every call holds the lock, and finds the kernel started.
class Entry {
  public:
    Entry() : b_(*g_bridge) {
        InterlockedIncrement(&b_.inside);
        EnterCriticalSection(&b_.lock);
        // Checked under the lock, so of two first calls arriving together one starts the kernel
        // and the other waits for it.
        if (!b_.core) StartLocked(b_);
    }
    ~Entry() {
        LeaveCriticalSection(&b_.lock);
        InterlockedDecrement(&b_.inside);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Bridge& bridge() { return b_; }
    tvkd_bridge::Core& core() { return *b_.core; }

  private:
    Bridge& b_;
};

void LogLine(Bridge& b, const std::string& line) {
    if (b.log) std::fputs((line + "\n").c_str(), b.log);
}

std::string Hex(const void* data, DWORD size) {
    if (!data || size == 0) return "-";
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (DWORD i = 0; i < size; ++i) {
        BYTE byte = static_cast<const BYTE*>(data)[i];
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// The ends of the pending requests since: their OVERLAPPED blocks filled and
// their events set, the wave requests' tokens noted. The end of request
// `wanted` (a call waiting without an OVERLAPPED) is answered instead.
std::optional<tvkd_bridge::Completion> DeliverCompletions(Bridge& b, uint64_t wanted = 0) {
    std::optional<tvkd_bridge::Completion> answer;
    for (const tvkd_bridge::Completion& done : b.core->take_completed()) {
        if (wanted && done.id == wanted) {
            answer = done;
            continue;
        }
        auto found = b.pending.find(done.id);
        // No entry means a call without an OVERLAPPED that gave up waiting; nobody is left to
        // tell.
        if (found == b.pending.end()) continue;
        PendingCall call = found->second;
        b.pending.erase(found);
        if (call.wave) b.wave_done.push_back(call.token);
        // The results go in before the event is set, so a thread woken by it reads finished
        // values.
        call.overlapped->Internal = done.status;
        call.overlapped->InternalHigh = done.information;
        if (call.overlapped->hEvent) SetEvent(call.overlapped->hEvent);
    }
    return answer;
}

BOOL Failed(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL Answer(uint32_t status) {
    // Success and informational statuses, below 0x80000000, answer TRUE. Warnings count as
    // failures just like errors: 0x80000005 sets the last error and gives FALSE.
    if (static_cast<int32_t>(status) >= 0 && status < 0x80000000u) return TRUE;
    return Failed(RtlNtStatusToDosError(static_cast<LONG>(status)));
}

// The unit a path names, or 0: "\\.\" NAME "00" and 1 to 4, the name in any case.
int UnitOfPath(const std::string& device, const std::string& path) {
    // With the device name Tvkd7360, the path \\.\tvkd7360003 gives 3. The head is compared
    // without the digit, and the size check refuses longer numbers such as \\.\Tvkd73600010.
    std::string head = "\\\\.\\" + device + "00";
    if (path.size() != head.size() + 1 || CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path.c_str(),
                                                         static_cast<int>(head.size()), head.c_str(),
                                                         static_cast<int>(head.size())) != CSTR_EQUAL) {
        return 0;
    }
    char digit = path.back();
    return digit >= '1' && digit <= '4' ? digit - '0' : 0;
}

HANDLE OpenPath(const std::string& path) {
    Entry entry;
    Bridge& b = entry.bridge();
    int unit = UnitOfPath(b.device, path);
    uintptr_t handle = 0;
    uint32_t status = tvkd_bridge::kStatusNoSuchDevice;
    if (unit && entry.core().plugged(unit)) {
        char kernel_path[64];
        std::snprintf(kernel_path, sizeof kernel_path, "\\\\.\\%s%03d", tvkd_bridge::kKernelDeviceName, unit);
        handle = entry.core().open(kernel_path, &status);
    }
    LogLine(b, "open " + path + (handle ? " ok" : " fail"));
    DeliverCompletions(b);
    // The last error is set after the log write and the deliveries, whose own system calls could
    // overwrite it.
    if (!handle) {
        Answer(status == tvkd_bridge::kStatusNoSuchDevice ? 0xC0000034u : status);  // as a missing name
        return INVALID_HANDLE_VALUE;
    }
    b.opens[handle] = Open{unit};
    return reinterpret_cast<HANDLE>(handle);
}

// A MIDI-in client's event as its open handed it, and its reads.
void NoteMidiIn(Bridge& b, uintptr_t token, DWORD code, const LONG* record, uint32_t status) {
    // The caller has checked that the record holds four LONGs. An open stores record[2] as the
    // client of the event just adopted; a read that leaves record[3] at 0 clears the unread mark
    // on the events of that handle and client.
    if (static_cast<int32_t>(status) < 0) return;
    EnterCriticalSection(&b.events_lock);
    if (code == TVKD_IOCTL_MIDI_IN_OPEN && b.adopted) {
        auto found = b.events.find(b.adopted);
        // The object may have been released since it was adopted, so the pointer serves only as a
        // key to look up.
        if (found != b.events.end()) {
            found->second.token = token;
            found->second.client = record[2];
        }
    } else if (code == TVKD_IOCTL_MIDI_IN_READ && record[3] == 0) {
        for (auto& [object, event] : b.events) {
            if (event.token == token && event.client == record[2]) event.unread = false;
        }
    }
    b.adopted = nullptr;
    LeaveCriticalSection(&b.events_lock);
}

void Step(Entry& entry) {
    entry.core().step();
    DeliverCompletions(entry.bridge());
}

void Advance(DWORD ms) {
    // A new Entry for each millisecond lets other threads' calls in between steps. The hook is
    // copied under the lock but runs after its release: otherwise a hook waiting for another
    // thread would block that thread's calls, and tvkd_sim_quiet would stay FALSE.
    for (DWORD i = 0; i < ms; ++i) {
        tvkd_sim_step_hook hook;
        void* context;
        {
            Entry entry;
            Step(entry);
            hook = entry.bridge().hook;
            context = entry.bridge().hook_context;
        }
        if (hook) hook(context);
    }
}

std::string Narrow(const wchar_t* path) {
    // The size counts the terminator: L"ab" gives 3 and a text of 2 characters, and the second
    // call writes its terminator over the string's own. A failed conversion gives an empty path,
    // which names no unit.
    int size = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, path, -1, text.data(), size, nullptr, nullptr);
    return text;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // The locks must exist from the attach on, since tvkd_sim_wait_begin, tvkd_sim_wait_end and
    // tvkd_sim_quiet use events_lock without an Entry.
    if (reason == DLL_PROCESS_ATTACH && !g_bridge) {
        g_bridge = new Bridge;
        InitializeCriticalSection(&g_bridge->lock);
        InitializeCriticalSection(&g_bridge->events_lock);
    }
    return TRUE;
}

TVKD_SIM_API BOOL __cdecl tvkd_sim_plug(int unit) {
    Entry entry;
    BOOL ok = entry.core().plug(unit);
    DeliverCompletions(entry.bridge());
    return ok;
}

TVKD_SIM_API BOOL __cdecl tvkd_sim_unplug(int unit) {
    Entry entry;
    BOOL ok = entry.core().unplug(unit);
    DeliverCompletions(entry.bridge());
    return ok;
}

TVKD_SIM_API HANDLE __cdecl tvkd_sim_open_w(const wchar_t* path) {
    return path ? OpenPath(Narrow(path)) : (SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE);
}

TVKD_SIM_API HANDLE __cdecl tvkd_sim_open_a(const char* path) {
    return path ? OpenPath(path) : (SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE);
}

// Looks for a planned failure first, then sends the request, which may end at once, stay pending
// with an OVERLAPPED (left to DeliverCompletions), or stay pending without one (waited for here).
// The lock is held throughout, so a waiting call keeps other callers out.
TVKD_SIM_API BOOL __cdecl tvkd_sim_control(HANDLE unit, DWORD code, void* in, DWORD in_size, void* out,
                                           DWORD out_size, DWORD* returned, OVERLAPPED* overlapped) {
    Entry entry;
    Bridge& b = entry.bridge();
    auto token = reinterpret_cast<uintptr_t>(unit);
    auto open = b.opens.find(token);
    if (open == b.opens.end()) return Failed(ERROR_INVALID_HANDLE);
    std::string head = "ioctl " + std::to_string(open->second.unit) + " ";
    char code_text[16];
    std::snprintf(code_text, sizeof code_text, "0x%08lx", static_cast<unsigned long>(code));
    head += code_text;
    std::string before = Hex(in, in_size);
    for (auto fail = b.fails.begin(); fail != b.fails.end(); ++fail) {
        // Rules for one code count down side by side, but the call that fails returns before later
        // rules count. With 1 and 2 noted in that order, the first and third calls fail. The
        // driver does not see such a call.
        if (fail->code == code && --fail->nth == 0) {
            b.fails.erase(fail);
            LogLine(b, head + " in=" + before + " out=" + Hex(out, out_size) + " ok=0");
            return Failed(ERROR_GEN_FAILURE);
        }
    }
    // The low two bits of a control code are its transfer method. For the two direct methods the
    // log's out field shows the in buffer after the call, for the others the out buffer.
    bool direct = (code & 3) == 1 || (code & 3) == 2;
    bool wave = code == TVKD_IOCTL_WAVE_OUT_WRITE || code == TVKD_IOCTL_WAVE_IN_ADD_BUFFER;
    DWORD wave_token = 0;
    if (wave && in && in_size >= kWaveTokenOffset + 4) {
        std::memcpy(&wave_token, static_cast<BYTE*>(in) + kWaveTokenOffset, 4);
    }
    if (overlapped) {
        overlapped->Internal = tvkd_bridge::kStatusPending;
        overlapped->InternalHigh = 0;
    }
    uint64_t id = 0;
    uintptr_t information = 0;
    uint32_t status = entry.core().control(token, code, in, in_size, out, out_size, &id, &information);
    if (status == tvkd_bridge::kStatusPending && !overlapped) {
        // Without an OVERLAPPED the caller waits while the clock runs on.
        for (int step = 0; step < kSyncWaitSteps && status == tvkd_bridge::kStatusPending; ++step) {
            // At most 60000 steps of 1 ms, a minute of virtual time. Other requests that end
            // meanwhile are delivered as usual; only this id comes back as the answer. The step
            // hook does not run here.
            entry.core().step();
            if (std::optional<tvkd_bridge::Completion> done = DeliverCompletions(b, id)) {
                status = done->status;
                information = done->information;
            }
        }
    }
    if (code == TVKD_IOCTL_MIDI_IN_OPEN || code == TVKD_IOCTL_MIDI_IN_READ) {
        if (in && in_size >= 16) NoteMidiIn(b, token, code, static_cast<const LONG*>(in), status);
    }
    bool pending = status == tvkd_bridge::kStatusPending;
    bool ok = pending || (static_cast<int32_t>(status) >= 0);
    const void* record = direct ? in : out;
    LogLine(b, head + " in=" + before + " out=" + Hex(record, direct ? in_size : out_size) +
                   " ok=" + (ok ? "1" : "0"));
    if (pending && !overlapped) return Failed(ERROR_IO_INCOMPLETE);  // it never ended
    if (pending) {
        // Entered before the next delivery, which drops the ids it does not find.
        b.pending[id] = PendingCall{overlapped, code, wave, wave_token};
        DeliverCompletions(b);
        return Failed(ERROR_IO_PENDING);
    }
    if (returned) *returned = static_cast<DWORD>(information);
    if (overlapped) {
        overlapped->Internal = status;
        overlapped->InternalHigh = information;
        // A request that fails at once reports through the return value alone and leaves the event
        // unset; one that fails after being pending still sets it.
        if (overlapped->hEvent && static_cast<int32_t>(status) >= 0) SetEvent(overlapped->hEvent);
    }
    // Covers a wave request waited for above as well: DeliverCompletions hands its end back
    // without noting the token, so it is noted once, here.
    if (wave && static_cast<int32_t>(status) >= 0) b.wave_done.push_back(wave_token);
    DeliverCompletions(b);
    return Answer(status);
}

TVKD_SIM_API BOOL __cdecl tvkd_sim_close(HANDLE unit) {
    Entry entry;
    Bridge& b = entry.bridge();
    auto open = b.opens.find(reinterpret_cast<uintptr_t>(unit));
    if (open == b.opens.end()) return Failed(ERROR_INVALID_HANDLE);
    int number = open->second.unit;
    b.opens.erase(open);
    // The entry is already gone, so a second close of the same handle fails. Requests that the
    // close ends are delivered below, before the caller gets control back.
    entry.core().close(reinterpret_cast<uintptr_t>(unit));
    LogLine(b, "close " + std::to_string(number));
    DeliverCompletions(b);
    return TRUE;
}

TVKD_SIM_API DWORD __cdecl tvkd_sim_now_ms(void) {
    Entry entry;
    return static_cast<DWORD>(entry.core().now_ms());
}

TVKD_SIM_API void __cdecl tvkd_sim_sleep_ms(DWORD ms) { Advance(ms); }

TVKD_SIM_API void __cdecl tvkd_sim_advance(DWORD ms) { Advance(ms); }

TVKD_SIM_API void __cdecl tvkd_sim_set_step_hook(tvkd_sim_step_hook hook, void* context) {
    Entry entry;
    entry.bridge().hook = hook;
    entry.bridge().hook_context = context;
}

TVKD_SIM_API BOOL __cdecl tvkd_sim_midi_in(int unit, const DWORD* packets, int count) {
    Entry entry;
    std::vector<uint32_t> words(packets, packets + (count > 0 ? count : 0));
    return entry.core().midi_in(unit, words);
}

TVKD_SIM_API int __cdecl tvkd_sim_midi_out(int unit, DWORD* packets, int room) {
    Entry entry;
    std::vector<uint32_t> words;
    if (!entry.core().take_midi_out(unit, &words)) return -1;
    // At most room words are written, but the full number is returned: 10 words with room for 4
    // writes 4 and returns 10. The take has already emptied the unit's list, so the other 6 are
    // gone.
    for (size_t i = 0; i < words.size() && static_cast<int>(i) < room; ++i) packets[i] = words[i];
    return static_cast<int>(words.size());
}

TVKD_SIM_API BOOL __cdecl tvkd_sim_stall_midi_out(int unit, BOOL on) {
    Entry entry;
    return entry.core().stall_midi_out(unit, on != FALSE);
}

TVKD_SIM_API int __cdecl tvkd_sim_played(int unit, BYTE* bytes, int room) {
    Entry entry;
    std::vector<uint8_t> played;
    if (!entry.core().take_played(unit, &played)) return -1;
    std::memcpy(bytes, played.data(), std::min<size_t>(played.size(), room > 0 ? room : 0));
    return static_cast<int>(played.size());
}

TVKD_SIM_API void __cdecl tvkd_sim_fail(DWORD code, int nth) {
    Entry entry;
    entry.bridge().fails.push_back({code, nth > 0 ? nth : 1});
}

TVKD_SIM_API int __cdecl tvkd_sim_take_wave_done(DWORD* tokens, int room) {
    Entry entry;
    std::vector<DWORD>& done = entry.bridge().wave_done;
    int count = static_cast<int>(done.size());
    for (int i = 0; i < count && i < room; ++i) tokens[i] = done[i];
    done.clear();
    return count;
}

TVKD_SIM_API int __cdecl tvkd_sim_midi_in_unread(void) {
    Entry entry;
    Bridge& b = entry.bridge();
    int count = 0;
    EnterCriticalSection(&b.events_lock);
    for (const auto& [object, event] : b.events) count += event.unread;
    LeaveCriticalSection(&b.events_lock);
    return count;
}

TVKD_SIM_API void __cdecl tvkd_sim_wait_begin(DWORD, const HANDLE*) {
    // Takes no Entry: the thread is about to block, and must neither count as inside the bridge
    // nor wait for the main lock.
    Bridge& b = *g_bridge;
    EnterCriticalSection(&b.events_lock);
    Waiter& waiter = b.waiters[GetCurrentThreadId()];
    if (!waiter.thread) {
        waiter.thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    }
    waiter.waiting = true;
    LeaveCriticalSection(&b.events_lock);
}

TVKD_SIM_API void __cdecl tvkd_sim_wait_end(HANDLE woke) {
    Bridge& b = *g_bridge;
    EnterCriticalSection(&b.events_lock);
    // A null handle means that no event was taken, so the sets already noted stay.
    if (woke) b.untaken.erase(reinterpret_cast<uintptr_t>(woke));
    b.waiters[GetCurrentThreadId()].waiting = false;
    LeaveCriticalSection(&b.events_lock);
}

TVKD_SIM_API BOOL __cdecl tvkd_sim_quiet(void) {
    Bridge& b = *g_bridge;
    EnterCriticalSection(&b.events_lock);
    // Quiet needs three things at once: no set still untaken, no call inside, and every known
    // thread in a wait. With two known threads, one waiting and one between waits, the answer is
    // FALSE. It is a snapshot and does not block for quiet.
    bool quiet = b.untaken.empty() && b.inside == 0;
    for (auto at = b.waiters.begin(); at != b.waiters.end();) {
        Waiter& waiter = at->second;
        // A thread that ended outside a wait would otherwise keep the answer FALSE for good; a
        // wait of 0 ms tells whether it has ended.
        if (!waiter.waiting && waiter.thread && WaitForSingleObject(waiter.thread, 0) == WAIT_OBJECT_0) {
            CloseHandle(waiter.thread);
            at = b.waiters.erase(at);
            continue;
        }
        quiet = quiet && waiter.waiting;
        ++at;
    }
    LeaveCriticalSection(&b.events_lock);
    return quiet;
}

TVKD_SIM_API int __cdecl tvkd_sim_command(const char* line, char* out, int room) {
    Entry entry;
    std::vector<std::string> lines;
    std::optional<std::string> bad = entry.core().command(line ? line : "", lines);
    DeliverCompletions(entry.bridge());
    std::string text;
    if (bad) {
        text = *bad;
    } else {
        for (const std::string& answer : lines) text += answer + "\n";
    }
    // The command has run by now, so -1 means only that its text is lost. The terminator needs
    // room too: an answer "ok" becomes three characters with its line end and takes 4 bytes.
    if (room <= 0 || text.size() + 1 > static_cast<size_t>(room)) return -1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return bad ? 2 : 0;
}

TVKD_SIM_API int __cdecl tvkd_sim_finish(char* out, int room) {
    Entry entry;
    std::vector<std::string> lines = entry.core().finish();
    DeliverCompletions(entry.bridge());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    if (room <= 0 || text.size() + 1 > static_cast<size_t>(room)) return -1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}
