// asio-host: a scripted ASIO host for the driver's tests under wine. It reads
// a script (a file argument or standard input; one command a line, "#"
// comments, numbers decimal or 0x-hex), prints one answer line per command
// and the callback lines as they happen, and exits 0, 2 after a bad command,
// or 3 after "stall t=T" when the simulated world did not come to quiet
// within 5 s of real time. After every command it waits for quiet before it
// prints the command's answer, so the callbacks a command causes come first.
// The driver's 21 methods are called through __thiscall pointers taken from
// its interface table, as hosts built with the platform's compiler call them.
// tvkd-sim.dll (beside this program) is loaded by the first command that
// needs it, or by the simulated driver itself.
//
// A script may hold what it should print: lines beginning with "=" are
// skipped by the run, and `asio-host --compare OUTPUT SCRIPT` compares a
// run's output with them line by line, printing each difference and then
// "N passed, M failed" (N equal lines, M differing, missing or extra ones).
#include <windows.h>

#include <objbase.h>
#include <unknwn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "windows/asio/asio_interface.h"
#include "windows/asio/tools/asio_call.h"
#include "windows/kernel/tvkd_ioctl.h"

// Declared ahead because the `recorded` command calls it before its definition, which stands
// outside the unnamed namespace.
std::vector<std::string> Lines(const char* path, bool expected);

namespace {

// ---- Output ------------------------------------------------------------------------

CRITICAL_SECTION g_output;

void Line(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // The text is built in a local buffer before the lock is taken; anything beyond 1,023
    // characters is cut.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Callbacks may print from a thread of the driver while the script's thread prints too. The
    // lock keeps text and line end together, and the flush gets each line out even if the process
    // dies later.
    EnterCriticalSection(&g_output);
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    LeaveCriticalSection(&g_output);
}

// ---- tvkd-sim.dll, loaded when needed ------------------------------------------------

struct Sim {
    // Null means not bound yet. Once it is set the pointers below have been looked up, and one
    // whose export does not exist stays null.
    HMODULE module = nullptr;
    int(__cdecl* command)(const char*, char*, int) = nullptr;
    int(__cdecl* finish)(char*, int) = nullptr;
    void(__cdecl* advance)(DWORD) = nullptr;
    DWORD(__cdecl* now_ms)() = nullptr;
    BOOL(__cdecl* quiet)() = nullptr;
    void(__cdecl* fail)(DWORD, int) = nullptr;
    int(__cdecl* played)(int, BYTE*, int) = nullptr;
    HANDLE(__cdecl* open_a)(const char*) = nullptr;
    BOOL(__cdecl* control)(HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) = nullptr;
    BOOL(__cdecl* close)(HANDLE) = nullptr;
} g_sim;

template <typename F>
void Take(F& function, const char* name) {
    // The member's own type decides the cast, so the declarations in Sim are the only place where
    // a signature is written down.
    function = reinterpret_cast<F>(GetProcAddress(g_sim.module, name));
}

// Binds tvkd-sim.dll when it is loaded (by the simulated driver too).
bool SimBound() {
    if (g_sim.module == nullptr) {
        // This finds a copy already in the process and loads nothing, so it also notices a copy
        // the driver brought in.
        g_sim.module = GetModuleHandleA("tvkd-sim.dll");
        if (g_sim.module == nullptr) {
            return false;
        }
        Take(g_sim.command, "tvkd_sim_command");
        Take(g_sim.finish, "tvkd_sim_finish");
        Take(g_sim.advance, "tvkd_sim_advance");
        Take(g_sim.now_ms, "tvkd_sim_now_ms");
        Take(g_sim.quiet, "tvkd_sim_quiet");
        Take(g_sim.fail, "tvkd_sim_fail");
        Take(g_sim.played, "tvkd_sim_played");
        Take(g_sim.open_a, "tvkd_sim_open_a");
        Take(g_sim.control, "tvkd_sim_control");
        Take(g_sim.close, "tvkd_sim_close");
    }
    return true;
}

// Loads the one copy beside this program.
bool NeedSim() {
    if (SimBound()) {
        return true;
    }
    char path[MAX_PATH];
    // Cuts the program's path back to its last backslash. The full path makes sure that the copy
    // beside the program is loaded, not one found by the search order.
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    while (length > 0 && path[length - 1] != '\\') {
        --length;
    }
    std::strcpy(path + length, "tvkd-sim.dll");
    // The result is not looked at; SimBound finds out whether the module is there now.
    LoadLibraryA(path);
    return SimBound();
}

// Simulated time as soon as the simulation is bound, real milliseconds before that.
DWORD Now() { return SimBound() && g_sim.now_ms ? g_sim.now_ms() : GetTickCount(); }

// Quiet within 5 s of real time; without the simulated world at once.
bool WaitQuiet() {
    if (!SimBound() || g_sim.quiet == nullptr) {
        return true;
    }
    const DWORD began = GetTickCount();
    while (!g_sim.quiet()) {
        // The unsigned difference stays right when the tick count wraps to 0.
        if (GetTickCount() - began > 5000) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

// The request log, read from where the last reading ended.
std::string g_log_path;
// The offset just behind the last complete line read, so a line still being written is read again
// in full next time.
long g_log_read = 0;
// Gathered by ReadLog and emptied when `requests` has printed them.
std::vector<std::string> g_requests;

// Moves g_log_read forward over all complete lines. With `keep` false their requests are dropped,
// which `config` uses to leave its own request out of the list.
void ReadLog(bool keep) {
    FILE* file = std::fopen(g_log_path.c_str(), "rb");
    if (file == nullptr) {
        return;
    }
    std::fseek(file, g_log_read, SEEK_SET);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c != '\n') {
            text += static_cast<char>(c);
            continue;
        }
        g_log_read = std::ftell(file);
        unsigned unit = 0;
        unsigned long code = 0;
        // Only lines starting with "ioctl", a unit and a hex code are kept; other lines are passed
        // over.
        if (keep && std::sscanf(text.c_str(), "ioctl %u 0x%lx", &unit, &code) == 2) {
            // The character after the last " ok=" is the outcome; "?" stands for a line without
            // one.
            const size_t ok = text.rfind(" ok=");
            char answer[80];
            std::snprintf(answer, sizeof answer, "request unit=%u code=0x%08lX ok=%c", unit, code,
                          ok != std::string::npos ? text[ok + 4] : '?');
            g_requests.push_back(answer);
        }
        text.clear();
    }
    std::fclose(file);
}

// ---- The driver ------------------------------------------------------------------

using asio::Call;
using namespace asio;

// Preset into variables a driver method should fill. Number prints it as "-", which tells an
// answer of 0 from no answer.
constexpr long kUnwritten = 0x7EADBEEF;

// Shared between the script's thread, which fills it in `open`, `load` and `create`, and the
// callbacks, which read it while the driver runs. The counters and flags both sides touch are
// changed in the callback by Interlocked calls.
struct Host {
    void* driver = nullptr;
    HMODULE module = nullptr;  // the driver's DLL, for DllCanUnloadNow
    bool support_reset = true;
    // BufferSwitch reads the buffer pointers from here and pairs each entry with the type at the
    // same index in `types`.
    std::vector<asio::BufferInfo> infos;
    std::vector<int32_t> types;  // per info
    long size = 0;
    // Starts again from 0 at `open` and `load`. The count is printed as n and also written into
    // the outputs as their stamp.
    volatile LONG switches = 0;
    // The stop race.
    volatile LONG race = 0;
    // Made by `race-stop` before it arms `race`; set by the callback that takes up the race.
    HANDLE race_begun = nullptr;
    volatile LONG in_callback = 0;
    volatile LONG callback_ended = 0;
} g_host;

std::string Number(long value) { return value == kUnwritten ? "-" : std::to_string(value); }

// A sample of the given type as a 24-bit value.
int32_t Sample24(const void* buffer, int32_t type, long i) {
    if (type == asio::kSampleInt32Lsb) {
        // Drops the lowest byte: 0x12345600 becomes 0x123456.
        return static_cast<const int32_t*>(buffer)[i] >> 8;
    }
    // Scaled up by 256 to the 24-bit range, so a 16-bit ramp rising by 1 is reported with step
    // 256.
    return static_cast<int32_t>(static_cast<const int16_t*>(buffer)[i]) << 8;
}

// Works in a fixed order: count the switch, ask the driver for the position, sum up the inputs,
// print, then stamp the outputs. An armed race is served last, so that the stop meets a callback
// whose buffers are already filled.
void BufferSwitch(int32_t index, int32_t direct) {
    InterlockedIncrement(&g_host.in_callback);
    const LONG n = InterlockedIncrement(&g_host.switches);
    asio::Samples position = {};
    asio::TimeStamp stamp = {};
    Call<long>(g_host.driver, kGetSamplePosition, &position, &stamp);
    const uint64_t samples = static_cast<uint64_t>(position.high) << 32 | position.low;
    const uint64_t ns = static_cast<uint64_t>(stamp.high) << 32 | stamp.low;
    std::string firsts, steps;
    for (size_t c = 0; c < g_host.infos.size(); ++c) {
        const asio::BufferInfo& info = g_host.infos[c];
        if (!info.is_input) {
            continue;
        }
        // The lowest bit of the index picks the half, so the pointer array is never read outside
        // its two entries.
        const void* half = info.buffers[index & 1];
        const int32_t first = half ? Sample24(half, g_host.types[c], 0) : 0;
        // -1 means that the samples do not rise by one constant step, or that there are too few to
        // tell.
        long step = -1;
        if (half && g_host.size > 1) {
            // The mask compares differences modulo 2^23, so a ramp that wraps keeps its step: from
            // 0x7FFFFF to 0 still counts as 1. It also keeps a real step from being negative and
            // mistaken for -1.
            step = (Sample24(half, g_host.types[c], 1) - first) & 0x7FFFFF;
            for (long i = 2; i < g_host.size && step >= 0; ++i) {
                const long d = (Sample24(half, g_host.types[c], i) - Sample24(half, g_host.types[c], i - 1)) & 0x7FFFFF;
                if (d != step) {
                    step = -1;
                }
            }
        }
        firsts += (firsts.empty() ? "" : ",") + std::to_string(first);
        steps += (steps.empty() ? "" : ",") + std::to_string(step);
    }
    Line("switch n=%ld index=%ld direct=%ld pos=%llu ns=%llu t=%lu in=%s step=%s", static_cast<long>(n),
         static_cast<long>(index), static_cast<long>(direct), static_cast<unsigned long long>(samples),
         static_cast<unsigned long long>(ns), static_cast<unsigned long>(Now()), firsts.c_str(), steps.c_str());
    // The stamp n into every output's half: left n, right -n (24-bit).
    for (size_t c = 0; c < g_host.infos.size(); ++c) {
        const asio::BufferInfo& info = g_host.infos[c];
        void* half = info.buffers[index & 1];
        if (info.is_input || half == nullptr) {
            continue;
        }
        // Even channel numbers are left and odd ones right. Playback later checks that right is
        // the negative of left in every stamped frame.
        const int32_t value = info.channel_number % 2 == 0 ? n : -n;
        for (long i = 0; i < g_host.size; ++i) {
            if (g_host.types[c] == asio::kSampleInt32Lsb) {
                // The stamp goes into the upper 24 bits. Multiplying works for the negative stamps
                // too, where a left shift was undefined in older C++ standards.
                static_cast<int32_t*>(half)[i] = value * 256;
            } else {
                // Only the low 16 bits fit, so on 16-bit channels the stamp wraps after 32767.
                static_cast<int16_t*>(half)[i] = static_cast<int16_t>(value);
            }
        }
    }
    // Taking the flag and clearing it in one step lets exactly one switch play the slow callback.
    if (InterlockedExchange(&g_host.race, 0)) {
        SetEvent(g_host.race_begun);
        // The pause gives the script's thread time to call stop while this callback is still
        // running.
        Sleep(300);
        // Raised only after the pause, so `race-stop` can tell whether stop returned before or
        // after this point.
        InterlockedIncrement(&g_host.callback_ended);
    }
    InterlockedDecrement(&g_host.in_callback);
}

void RateChange(double rate) { Line("ratechange %.3f", rate); }

// Answers 1 for a reset request, and for the question whether reset requests are supported unless
// `support off` was given; all else gets 0. The request is only printed, so a script has to carry
// out the reset by its own commands.
int32_t Message(int32_t selector, int32_t value, void*, double*) {
    int32_t result = 0;
    if (selector == asio::kSelectorSupported) {
        result = value == asio::kResetRequest && g_host.support_reset ? 1 : 0;
    } else if (selector == asio::kResetRequest) {
        result = 1;
    }
    Line("message selector=%ld value=%ld r=%ld t=%lu", static_cast<long>(selector), static_cast<long>(value),
         static_cast<long>(result), static_cast<unsigned long>(Now()));
    return result;
}

void* TimeInfo(void*, int32_t, int32_t) {
    Line("timeinfo");
    return nullptr;
}

// Lives as long as the program, because the driver is given its address in `create`.
asio::Callbacks g_callbacks = {BufferSwitch, RateChange, Message, TimeInfo};

// ---- Script ------------------------------------------------------------------------

bool ParseNumber(const std::string& text, long* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // Base 0 reads decimal and 0x-hex, and also takes a leading 0 as octal: 010 is 8. Reading as
    // long long before the cast lets 0xFFFFFFFF through as -1 in the 32-bit long.
    const long long number = std::strtoll(text.c_str(), &end, 0);
    // Trailing characters make the whole text invalid, and *value is then left as it was.
    if (*end != 0) {
        return false;
    }
    *value = static_cast<long>(number);
    return true;
}

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') {
            ++end;
        }
        // Runs of blanks and tabs, also at either end, yield no empty words, so w[0] is the
        // command whenever there is a word at all.
        if (end > at) {
            words.push_back(line.substr(at, end - at));
        }
        at = end;
    }
    return words;
}

std::string RegistryText(HKEY key, const char* value) {
    char data[400] = {};
    // One byte is held back and stays zero, so the text ends even if the stored value has no NUL.
    // A missing or longer value answers "-".
    DWORD size = sizeof data - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS) {
        return "-";
    }
    return data;
}

// The driver's DLL by its registered server, for DllCanUnloadNow.
void FindModule(const std::string& class_text) {
    const std::string key_name = "CLSID\\" + class_text + "\\InprocServer32";
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key_name.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        // This finds only a DLL that is already loaded, so it must run after the object was
        // created. It takes no reference on the module.
        g_host.module = GetModuleHandleA(RegistryText(key, nullptr).c_str());
        RegCloseKey(key);
    }
}

// Lists the ASIO drivers and answers the class id of `name` ("" when none).
std::string ListDrivers(const std::string& name) {
    HKEY list;
    std::string found;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &list) != ERROR_SUCCESS) {
        return found;
    }
    char sub[260];
    // The loop goes on after a match, because every registered driver is to be printed.
    for (DWORD i = 0; RegEnumKeyA(list, i, sub, sizeof sub) == ERROR_SUCCESS; ++i) {
        HKEY entry;
        if (RegOpenKeyExA(list, sub, 0, KEY_READ, &entry) != ERROR_SUCCESS) {
            continue;
        }
        const std::string clsid = RegistryText(entry, "CLSID");
        Line("driver %s clsid=%s description=%s", sub, clsid.c_str(), RegistryText(entry, "Description").c_str());
        // Compared without regard to case, as the registry treats its key names.
        if (lstrcmpiA(sub, name.c_str()) == 0) {
            found = clsid;
        }
        RegCloseKey(entry);
    }
    RegCloseKey(list);
    return found;
}

bool ClassOf(const std::string& text, CLSID* id) {
    wchar_t wide[64];
    // The length -1 converts the NUL as well; a text of more than 63 characters does not fit and
    // is refused.
    if (!MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide, 64)) {
        return false;
    }
    return CLSIDFromString(wide, id) == S_OK;
}

std::vector<long> ParseList(const std::string& text) {
    std::vector<long> numbers;
    size_t at = 0;
    // An empty text or an empty part adds nothing: "0,,2" gives 0 and 2, and `create` with "in="
    // asks for no inputs at all.
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        long n = 0;
        if (ParseNumber(text.substr(at, end - at), &n)) {
            numbers.push_back(n);
        }
        at = end + 1;
    }
    return numbers;
}

// The unit's playback since plug: leading silence, runs of equal left
// samples (the stamps), and frames whose right sample is not -left.
void Playback(long unit) {
    // 32 MiB hold about 5.6 million frames. Being static, the block is allocated once, on the
    // first `playback`.
    static std::vector<BYTE> bytes(32u << 20);
    const int count = g_sim.played(static_cast<int>(unit), bytes.data(), static_cast<int>(bytes.size()));
    // A frame is two channels of three bytes.
    const long frames = count > 0 ? count / 6 : 0;
    // `create` lists outputs after inputs, so the last type is an output's if there are outputs. A
    // 16-bit stamp comes back 8 bits higher in the 24-bit playback and is shifted down again.
    const int shift = !g_host.types.empty() && g_host.types.back() == asio::kSampleInt16Lsb ? 8 : 0;
    auto sample = [&](long frame, int channel) {
        const BYTE* at = bytes.data() + frame * 6 + channel * 3;
        int32_t value = at[0] | at[1] << 8 | at[2] << 16;
        // Extends the sign of the 24-bit value: 0xFFFFFF becomes -1.
        value = (value << 8) >> 8;
        return value >> shift;
    };
    long lead = 0;
    // Only frames silent on both sides count as lead.
    while (lead < frames && sample(lead, 0) == 0 && sample(lead, 1) == 0) {
        ++lead;
    }
    long blocks = 0, gaps = 0, shorts = 0, mismatches = 0, first = 0, last = 0;
    std::vector<long> lengths;
    for (long f = lead; f < frames;) {
        const int32_t stamp = sample(f, 0);
        long end = f;
        // One run is one stamped block. It holds at least the frame it starts with, so the outer
        // loop always moves on.
        while (end < frames && sample(end, 0) == stamp) {
            if (sample(end, 1) != -stamp) {
                ++mismatches;
            }
            ++end;
        }
        if (blocks == 0) {
            // Stamps should rise by one from run to run: 5, 6, 8 counts one gap.
            first = stamp;
        } else if (stamp != last + 1) {
            ++gaps;
        }
        last = stamp;
        lengths.push_back(end - f);
        ++blocks;
        f = end;
    }
    // The first and the last run are left out, since the recording may hold only a part of them.
    // The figure printed as "short" counts runs of any other length than the buffer size, longer
    // ones too.
    for (size_t i = 1; i + 1 < lengths.size(); ++i) {
        if (lengths[i] != g_host.size) {
            ++shorts;
        }
    }
    Line("playback unit=%ld frames=%ld lead=%ld blocks=%ld first=%ld last=%ld gaps=%ld short=%ld mismatch=%ld", unit,
         frames, lead, blocks, first, last, gaps, shorts, mismatches);
}

// A bad command: its text, and exit code 2.
[[noreturn]] void Bad(const std::string& line) {
    Line("bad command: %s", line.c_str());
    std::exit(2);
}

// Finds the command by its first word and its number of words, so a known command with the wrong
// count ends at the last branch as a bad one. `w` must hold at least one word.
void Command(const std::string& line, const std::vector<std::string>& w) {
    const std::string& c = w[0];
    const size_t n = w.size();
    // Preset so that outputs a driver method leaves alone are printed as "-".
    long a = kUnwritten, b = kUnwritten, x = kUnwritten, y = kUnwritten;
    std::string answer;
    auto need_driver = [&]() {
        if (g_host.driver == nullptr) {
            Bad(line + " (no driver open)");
        }
    };
    auto number = [&](size_t i) {
        long value = 0;
        if (i >= n || !ParseNumber(w[i], &value)) {
            Bad(line);
        }
        return value;
    };
    // Answers go through here so that the callbacks a command causes are printed before its
    // answer. An empty text only waits.
    auto finish = [&](const std::string& text) {
        if (!WaitQuiet()) {
            Line("stall t=%lu", static_cast<unsigned long>(Now()));
            std::exit(3);
        }
        if (!text.empty()) {
            Line("%s", text.c_str());
        }
    };
    char text[512];
    if (c == "world" && n >= 2) {
        if (!NeedSim()) {
            Bad(line + " (no tvkd-sim.dll)");
        }
        // Skips "world" and the one blank after it; the rest goes to the simulation unsplit.
        const std::string rest = line.substr(line.find("world") + 6);
        static char out[65536];
        g_sim.command(rest.c_str(), out, sizeof out);
        std::string lines = out;
        if (!lines.empty() && lines.back() == '\n') {
            lines.pop_back();
        }
        finish(lines);
    } else if (c == "config" && n == 3) {
        if (!NeedSim()) {
            Bad(line + " (no tvkd-sim.dll)");
        }
        // Takes in the driver's requests up to now; the ReadLog(false) after the call then skips
        // the request made here, so `requests` does not show it.
        ReadLog(true);
        const char* device = std::getenv("TVKD_SIM_DEVICE");
        const std::string path = std::string("\\\\.\\") + (device && *device ? device : "Tvkd7360") + "001";
        // The two numbers of the command fill the second and third fields; the others are fixed.
        // Result starts at 0 and is printed as such when the unit cannot be opened.
        DriverConfigRequest request = {{1, static_cast<int32_t>(number(1)), static_cast<int32_t>(number(2)), 1, 0, 1, 0, 0},
                                       0};
        HANDLE unit = g_sim.open_a(path.c_str());
        DWORD returned = 0;
        // One buffer serves as input and output, which is how the answer gets into request.Result.
        const BOOL ok = unit != INVALID_HANDLE_VALUE &&
                        g_sim.control(unit, TVKD_IOCTL_SET_CONFIG, &request, sizeof request, &request,
                                      sizeof request, &returned, nullptr);
        if (unit != INVALID_HANDLE_VALUE) {
            g_sim.close(unit);
        }
        ReadLog(false);
        std::snprintf(text, sizeof text, "config ok=%d result=%ld", ok ? 1 : 0, static_cast<long>(request.Result));
        finish(text);
    } else if (c == "requests" && n == 1) {
        // The wait comes first, so that requests still under way are in the log before it is read.
        finish("");
        ReadLog(true);
        for (const std::string& request : g_requests) {
            Line("%s", request.c_str());
        }
        g_requests.clear();
    } else if (c == "fail" && (n == 2 || n == 3)) {
        if (!NeedSim()) {
            Bad(line + " (no tvkd-sim.dll)");
        }
        const long code = number(1);
        // The second number is 1 when the script leaves it out.
        g_sim.fail(static_cast<DWORD>(code), n == 3 ? static_cast<int>(number(2)) : 1);
        std::snprintf(text, sizeof text, "fail 0x%08lX", static_cast<unsigned long>(code));
        finish(text);
    } else if ((c == "open" || c == "open-unknown") && n <= 2) {
        // The simulated driver then shares the one copy beside this program.
        NeedSim();
        g_host.switches = 0;
        // Words are split at blanks, so a script can name only drivers without blanks; the default
        // is how one with blanks is reached.
        const std::string name = n == 2 ? w[1] : "Tavrel Q-FORMA NQ";
        const std::string class_text = ListDrivers(name);
        CLSID id = {};
        // These stand as the answer when no registered driver has the name or its class id cannot
        // be read.
        HRESULT hr = REGDB_E_CLASSNOTREG;
        HRESULT qi = E_NOINTERFACE;
        if (!class_text.empty() && ClassOf(class_text, &id)) {
            if (c == "open") {
                // ASIO has no interface id of its own: the class id is passed in its place as
                // well.
                hr = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, id, &g_host.driver);
            } else {
                IUnknown* unknown = nullptr;
                hr = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                      reinterpret_cast<void**>(&unknown));
                if (unknown != nullptr) {
                    // The other way to the same interface: IUnknown first, then a query by class
                    // id. The first reference is given back, so g_host.driver holds the one from
                    // the query.
                    qi = unknown->QueryInterface(id, &g_host.driver);
                    unknown->Release();
                }
            }
            FindModule(class_text);
        }
        if (c == "open") {
            std::snprintf(text, sizeof text, "open hr=0x%08lX", static_cast<unsigned long>(hr));
        } else {
            std::snprintf(text, sizeof text, "open hr=0x%08lX qi=0x%08lX", static_cast<unsigned long>(hr),
                          static_cast<unsigned long>(qi));
        }
        finish(text);
    } else if (c == "load" && n == 2) {
        NeedSim();
        g_host.switches = 0;
        HRESULT hr = E_FAIL;
        // Skips the registry: the class factory is taken straight from the DLL's export, so an
        // unregistered driver can be tested by its path.
        g_host.module = LoadLibraryA(w[1].c_str());
        auto get = g_host.module ? reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
                                       GetProcAddress(g_host.module, "DllGetClassObject"))
                                 : nullptr;
        IClassFactory* factory = nullptr;
        if (get != nullptr) {
            // hr remains E_FAIL when the DLL or its export was not found; otherwise it tells of
            // the last step tried.
            hr = get(asio::kDriverClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        }
        if (factory != nullptr) {
            hr = factory->CreateInstance(nullptr, asio::kDriverClassId, &g_host.driver);
            factory->Release();
        }
        std::snprintf(text, sizeof text, "load hr=0x%08lX", static_cast<unsigned long>(hr));
        finish(text);
    } else if (c == "init" && n == 1) {
        need_driver();
        // The cast matters: Call deduces the method's signature from its arguments, and the callee
        // removes them from the stack, so each must have the exact type the slot expects.
        a = Call<long>(g_host.driver, kInit, static_cast<void*>(nullptr));
        finish("init " + std::to_string(a));
    } else if (c == "name" && n == 1) {
        need_driver();
        // The extra zeroed byte ends the text even if the driver fills the whole field.
        char name[asio::kDriverNameBytes + 1] = {};
        Call<void>(g_host.driver, kGetDriverName, name);
        a = Call<long>(g_host.driver, kGetDriverVersion);
        finish(std::string("name ") + name + " version=" + std::to_string(a));
    } else if (c == "error" && n == 1) {
        need_driver();
        char error[asio::kErrorTextBytes + 1] = {};
        Call<void>(g_host.driver, kGetErrorMessage, error);
        finish(std::string("error ") + error);
    } else if ((c == "channels" || c == "latencies") && n == 1) {
        need_driver();
        const long r = Call<long>(g_host.driver, c == "channels" ? kGetChannels : kGetLatencies, &a, &b);
        finish(c + " r=" + std::to_string(r) + " in=" + Number(a) + " out=" + Number(b));
    } else if (c == "sizes" && n == 1) {
        need_driver();
        const long r = Call<long>(g_host.driver, kGetBufferSize, &a, &b, &x, &y);
        finish("sizes r=" + std::to_string(r) + " min=" + Number(a) + " max=" + Number(b) + " preferred=" + Number(x) +
               " granularity=" + Number(y));
    } else if (c == "rate" && n == 1) {
        need_driver();
        // -1 remains visible when the driver writes no rate.
        double rate = -1;
        const long r = Call<long>(g_host.driver, kGetSampleRate, &rate);
        std::snprintf(text, sizeof text, "rate r=%ld value=%.3f", r, rate);
        finish(text);
    } else if ((c == "canrate" || c == "setrate") && n == 2) {
        need_driver();
        const double rate = std::strtod(w[1].c_str(), nullptr);
        const long r = Call<long>(g_host.driver, c == "canrate" ? kCanSampleRate : kSetSampleRate, rate);
        finish(c + " r=" + std::to_string(r));
    } else if (c == "clocks" && n == 2) {
        need_driver();
        asio::ClockSource clocks[8];
        // The filler makes fields the driver left out stand out in the printed lines.
        std::memset(clocks, 0xEE, sizeof clocks);
        long count = number(1);
        // The call overwrites `count` with the driver's answer, so the number offered is kept
        // apart to bound the loop below.
        const long capacity = count;
        const long r = Call<long>(g_host.driver, kGetClockSources, clocks, &count);
        finish("clocks r=" + std::to_string(r) + " count=" + std::to_string(count));
        for (long i = 0; i < count && i < capacity && i < 8; ++i) {
            clocks[i].name[31] = 0;
            Line("clock index=%ld channel=%ld group=%ld current=%ld name=%s", static_cast<long>(clocks[i].index),
                 static_cast<long>(clocks[i].associated_channel), static_cast<long>(clocks[i].associated_group),
                 static_cast<long>(clocks[i].is_current), clocks[i].name);
        }
    } else if (c == "setclock" && n == 2) {
        need_driver();
        const long r = Call<long>(g_host.driver, kSetClockSource, number(1));
        finish("setclock r=" + std::to_string(r));
    } else if (c == "info" && n == 3 && (w[1] == "in" || w[1] == "out")) {
        need_driver();
        // Active, group and type start as unwritten and the name as "-", so a refused call shows
        // that nothing was filled in.
        asio::ChannelInfo info = {static_cast<int32_t>(number(2)), w[1] == "in" ? 1 : 0, kUnwritten, kUnwritten,
                                  kUnwritten, {}};
        std::strcpy(info.name, "-");
        const long r = Call<long>(g_host.driver, kGetChannelInfo, &info);
        info.name[31] = 0;
        finish("info r=" + std::to_string(r) + " active=" + Number(info.is_active) + " group=" +
               Number(info.channel_group) + " type=" + Number(info.type) + " name=" + info.name);
    } else if (c == "position" && n == 1) {
        need_driver();
        // All bits set, so that values the driver did not write print as 18446744073709551615 and
        // not as a believable 0.
        asio::Samples position = {0xFFFFFFFFu, 0xFFFFFFFFu};
        asio::TimeStamp stamp = {0xFFFFFFFFu, 0xFFFFFFFFu};
        const long r = Call<long>(g_host.driver, kGetSamplePosition, &position, &stamp);
        std::snprintf(text, sizeof text, "position r=%ld samples=%llu ns=%llu", r,
                      static_cast<unsigned long long>(position.high) << 32 | position.low,
                      static_cast<unsigned long long>(stamp.high) << 32 | stamp.low);
        finish(text);
    } else if (c == "future" && n == 2) {
        need_driver();
        const long r = Call<long>(g_host.driver, kFuture, number(1), static_cast<void*>(nullptr));
        finish("future r=" + std::to_string(r));
    } else if ((c == "ready" || c == "panel" || c == "start" || c == "stop" || c == "dispose") && n == 1) {
        need_driver();
        const int slot = c == "ready" ? kOutputReady
                         : c == "panel" ? kControlPanel
                         : c == "start" ? kStart
                         : c == "stop"  ? kStop
                                        : kDisposeBuffers;
        const long r = Call<long>(g_host.driver, slot);
        finish(c + " r=" + std::to_string(r));
    } else if (c == "create" && n >= 2) {
        need_driver();
        const long size = number(1);
        long inputs = 0, outputs = 0;
        // Asked first because every channel is used unless the script gives its own lists.
        Call<long>(g_host.driver, kGetChannels, &inputs, &outputs);
        std::vector<long> in_list, out_list;
        for (long i = 0; i < inputs; ++i) {
            in_list.push_back(i);
        }
        for (long i = 0; i < outputs; ++i) {
            out_list.push_back(i);
        }
        for (size_t i = 2; i < n; ++i) {
            // rfind with position 0 tests for the prefix only.
            if (w[i].rfind("in=", 0) == 0) {
                in_list = ParseList(w[i].substr(3));
            } else if (w[i].rfind("out=", 0) == 0) {
                out_list = ParseList(w[i].substr(4));
            } else {
                Bad(line);
            }
        }
        g_host.infos.clear();
        g_host.types.clear();
        // Inputs first, then outputs, with one type for each info. BufferSwitch depends on the
        // equal indexes and Playback on an output being last.
        for (int input = 1; input >= 0; --input) {
            for (long channel : input ? in_list : out_list) {
                g_host.infos.push_back({input, static_cast<int32_t>(channel), {nullptr, nullptr}});
                // Int32 remains as the type when the driver refuses the channel, so that a script
                // can also try to create with a bad one.
                asio::ChannelInfo info = {static_cast<int32_t>(channel), input, 0, 0, asio::kSampleInt32Lsb, {}};
                Call<long>(g_host.driver, kGetChannelInfo, &info);
                g_host.types.push_back(info.type);
            }
        }
        // Set before the call, so that a switch cannot find the size of an earlier `create`.
        g_host.size = size;
        const long r = Call<long>(g_host.driver, kCreateBuffers, g_host.infos.data(),
                                  static_cast<long>(g_host.infos.size()), size, &g_callbacks);
        finish("create r=" + std::to_string(r));
    } else if (c == "support" && n == 2 && (w[1] == "on" || w[1] == "off")) {
        g_host.support_reset = w[1] == "on";
        finish("support " + w[1]);
    } else if (c == "run" && n == 2) {
        if (!NeedSim()) {
            Bad(line + " (no tvkd-sim.dll)");
        }
        const long ms = number(1);
        // Advances in steps of one and waits for quiet after each, so that callbacks due at
        // different times are printed in the order and with the time of their own step.
        for (long i = 0; i < ms; ++i) {
            g_sim.advance(1);
            finish("");
        }
        finish("run t=" + std::to_string(Now()));
    } else if (c == "race-stop" && n == 1) {
        need_driver();
        if (!NeedSim()) {
            Bad(line + " (no tvkd-sim.dll)");
        }
        // Manual reset, because the event is tested several times below and must stay set once it
        // is.
        g_host.race_begun = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_host.callback_ended = 0;
        // Armed last: from here on the next switch sets the event, which must exist by then.
        g_host.race = 1;
        // The clock runs until the next switch has begun.
        for (int i = 0; i < 1000 && WaitForSingleObject(g_host.race_begun, 0) != WAIT_OBJECT_0; ++i) {
            g_sim.advance(1);
            const DWORD began = GetTickCount();
            // Leaves the wait at quiet or when the callback has begun, whichever comes first, so
            // the stop can be called while the callback still sleeps.
            while (!g_sim.quiet() && WaitForSingleObject(g_host.race_begun, 1) != WAIT_OBJECT_0 &&
                   GetTickCount() - began < 5000) {
            }
        }
        // Read before the stop: 1 shows that the callback was really running when stop was called.
        const bool inflight = g_host.in_callback != 0;
        const long r = Call<long>(g_host.driver, kStop);
        // 1 means the callback had ended by the time stop returned, so stop waited for it.
        const bool after = g_host.callback_ended != 0;
        CloseHandle(g_host.race_begun);
        // Disarms a race that no switch took up within the 1,000 steps.
        g_host.race = 0;
        finish("race-stop r=" + std::to_string(r) + " inflight=" + (inflight ? "1" : "0") + " after=" +
               (after ? "1" : "0"));
    } else if (c == "playback" && n == 2) {
        if (!NeedSim()) {
            Bad(line + " (no tvkd-sim.dll)");
        }
        // Waits before reading, so that the recording is complete up to the present time.
        finish("");
        Playback(number(1));
    } else if (c == "release" && n == 1) {
        need_driver();
        const ULONG refs = static_cast<IUnknown*>(g_host.driver)->Release();
        // Cleared, so that later commands needing a driver are refused instead of calling a
        // released object.
        g_host.driver = nullptr;
        finish("release refs=" + std::to_string(refs));
        auto can_unload =
            g_host.module ? reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(g_host.module, "DllCanUnloadNow"))
                          : nullptr;
        // Asked after the release, when the driver should hold nothing more; without a known
        // module or export the answer is E_FAIL.
        const HRESULT hr = can_unload ? can_unload() : E_FAIL;
        Line("canunload hr=0x%08lX", static_cast<unsigned long>(hr));
    } else if (c == "recorded" && n == 1) {
        // The settings program's stand-in beside this program wrote its
        // command line (within 5 s of real time).
        char path[MAX_PATH];
        DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
        while (length > 0 && path[length - 1] != '\\') {
            --length;
        }
        std::strcpy(path + length, "recorded.txt");
        std::vector<std::string> lines;
        for (const DWORD began = GetTickCount(); GetTickCount() - began < 5000; Sleep(10)) {
            // A missing file reads as no lines, so the loop simply tries again every 10 ms.
            lines = Lines(path, false);
            if (!lines.empty()) {
                break;
            }
        }
        // Removed so that the next `recorded` cannot read this run's text again.
        DeleteFileA(path);
        finish("recorded " + (lines.empty() ? std::string("-") : lines[0]));
    } else if (c == "finish" && n == 1) {
        if (!NeedSim()) {
            Bad(line + " (no tvkd-sim.dll)");
        }
        auto open_creations =
            g_host.module ? reinterpret_cast<LONG(WINAPI*)()>(GetProcAddress(g_host.module, "TvlxOpenCreations"))
                          : nullptr;
        // "-" means the module is unknown or does not export the counter.
        finish("handles open=" + (open_creations ? std::to_string(open_creations()) : std::string("-")));
        static char out[65536];
        g_sim.finish(out, sizeof out);
        std::string lines = out;
        if (!lines.empty() && lines.back() == '\n') {
            lines.pop_back();
        }
        Line("%s", lines.c_str());
    } else {
        Bad(line);
    }
}

}  // namespace

// The lines of a file, without their line ends; those of a script that begin
// with "=" only (without it and one space), when `expected`.
std::vector<std::string> Lines(const char* path, bool expected) {
    std::vector<std::string> lines;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return lines;
    }
    char text[8192];
    while (std::fgets(text, sizeof text, file)) {
        std::string line = text;
        // Both kinds of line end are cut, so a script saved with CR LF compares equal to one
        // without CR.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (!expected) {
            lines.push_back(line);
        } else if (!line.empty() && line[0] == '=') {
            // "= rate" and "=rate" both give "rate", and "=" alone stands for an empty line. Only
            // one blank is removed, so a second one belongs to the expected text.
            lines.push_back(line.substr(line.size() > 1 && line[1] == ' ' ? 2 : 1));
        }
    }
    std::fclose(file);
    return lines;
}

int Compare(const char* output, const char* script) {
    const std::vector<std::string> got = Lines(output, false);
    const std::vector<std::string> wanted = Lines(script, true);
    long passed = 0, failed = 0;
    // Lines are compared by position up to the end of the longer list, so one extra line early on
    // makes the following ones differ as well.
    for (size_t i = 0; i < got.size() || i < wanted.size(); ++i) {
        if (i < got.size() && i < wanted.size() && got[i] == wanted[i]) {
            ++passed;
            continue;
        }
        ++failed;
        Line("FAILED line %lu: got \"%s\", wanted \"%s\"", static_cast<unsigned long>(i + 1),
             i < got.size() ? got[i].c_str() : "(nothing)", i < wanted.size() ? wanted[i].c_str() : "(nothing)");
    }
    Line("%ld passed, %ld failed", passed, failed);
    // Two empty lists do not pass: at least one equal line is needed for exit code 0.
    return failed == 0 && passed > 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    // Must come before any printing; --compare prints through Line as well.
    InitializeCriticalSection(&g_output);
    if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) {
        return Compare(argv[2], argv[3]);
    }
    // The request log of the simulated world, read by `requests`.
    char log[MAX_PATH] = {};
    // A log path given from outside is used as it is. Otherwise the process id in the name keeps
    // runs at the same time apart.
    if (GetEnvironmentVariableA("TVKD_SIM_LOG", log, sizeof log) == 0) {
        DWORD length = GetModuleFileNameA(nullptr, log, MAX_PATH);
        while (length > 0 && log[length - 1] != '\\') {
            --length;
        }
        std::snprintf(log + length, MAX_PATH - length, "asio-host-%lu.log", GetCurrentProcessId());
        // Set before any command runs, and so before the host loads the simulation.
        SetEnvironmentVariableA("TVKD_SIM_LOG", log);
    }
    g_log_path = log;
    // Removes an old log, because reading starts at offset 0 and would report its requests as this
    // run's.
    DeleteFileA(log);
    // COM is set up on this thread, the one that also creates the driver and runs every command.
    CoInitialize(nullptr);
    FILE* script = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
    if (script == nullptr) {
        Line("bad script: %s", argv[1]);
        return 2;
    }
    char text[4096];
    while (std::fgets(text, sizeof text, script)) {
        std::string line = text;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            // Comments go first, so a line that is all comment ends up empty and is passed over
            // below.
            line.erase(hash);
        }
        // The "=" must be the first character; behind a blank it would be read as a command.
        if (!line.empty() && line[0] == '=') {
            continue;  // what the run should print
        }
        // Line ends and trailing blanks are cut because `world` and the bad-command message use
        // the line as a whole.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        const std::vector<std::string> words = Split(line);
        if (words.empty()) {
            continue;
        }
        Command(line, words);
    }
    return 0;
}
