// tvkd-sim.dll under wine, as a device seam's caller uses it: which paths
// open, the settings read at start-up (units, registry, script, log, device
// name), requests answered at once and kept pending over the caller's own
// memory with the OVERLAPPED's event set at the end, a caller's event that
// the kernel sets, the virtual clock and its step hook, the unit's knobs, the
// injected failure, the tool's command line and the wait for quiet. Prints
// one line per check, then "N passed, M failed"; with the argument "device"
// it is the child run under TVKD_SIM_DEVICE=Tvkd6360 and answers by its exit
// code.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/wine/test_output.h"
#include "windows/sim/win32/tvkd_sim.h"

namespace {

using namespace tvkd_wine;

void check_text(bool ok, const std::string& what) { check(ok, Text(what.c_str())); }

// Waits (at most 5 s of real time) until the count is at least 1.
bool CountReachesOne(volatile LONG& count) {
    for (int i = 0; i < 5000 && count < 1; ++i) Sleep(1);
    return count >= 1;
}

struct PathCase {
    const char* path;
    bool opens;
};

// Units 1 and 2 are plugged (the settings and the script), 4 by the test.
void paths_open_only_for_plugged_units() {
    const PathCase cases[] = {
        {"\\\\.\\Tvkd7360001", true},   {"\\\\.\\tvkd7360002", true},  {"\\\\.\\TVKD7360004", true},
        {"\\\\.\\Tvkd7360003", false},  {"\\\\.\\Tvkd7360005", false}, {"\\\\.\\Tvkd7360000", false},
        {"\\\\.\\Tvkd73600010", false}, {"\\\\.\\Tvkd6360001", false}, {"\\\\?\\Tvkd7360001", false},
        {"Tvkd7360001", false},         {"", false},
    };
    check(tvkd_sim_plug(4), "unit 4 plugs while 3 is free");
    check(!tvkd_sim_plug(4) && !tvkd_sim_plug(2), "a unit number taken does not plug again");
    check(!tvkd_sim_plug(0) && !tvkd_sim_plug(5), "only units 1 to 4 plug");
    for (const PathCase& c : cases) {
        SetLastError(0);
        HANDLE unit = tvkd_sim_open_a(c.path);
        bool opened = unit != INVALID_HANDLE_VALUE;
        check_text(opened == c.opens && unit != nullptr && (opened || GetLastError() == ERROR_FILE_NOT_FOUND),
                   std::string("open \"") + c.path + (c.opens ? "\" opens" : "\" fails as a missing device"));
        if (opened) tvkd_sim_close(unit);
    }
    HANDLE wide = tvkd_sim_open_w(L"\\\\.\\Tvkd7360002");
    check(wide != INVALID_HANDLE_VALUE, "the wide form opens");
    if (wide != INVALID_HANDLE_VALUE) tvkd_sim_close(wide);
    check(tvkd_sim_unplug(4), "unit 4 unplugs");
    HANDLE gone = tvkd_sim_open_a("\\\\.\\Tvkd7360004");
    check(gone == INVALID_HANDLE_VALUE, "an unplugged unit no longer opens");
    check(!tvkd_sim_unplug(3), "an absent unit does not unplug");
}

// The clock starts at 10,000 ms; advance and sleep step it, the hook after
// each step.
void hook_counter(void* context) { ++*static_cast<int*>(context); }

void clock_steps_with_the_hook() {
    DWORD start = tvkd_sim_now_ms();
    check_text(start >= 10000, "the clock counts from 10,000 ms (now " + std::to_string(start) + ")");
    int steps = 0;
    tvkd_sim_set_step_hook(hook_counter, &steps);
    tvkd_sim_advance(5);
    tvkd_sim_sleep_ms(3);
    tvkd_sim_set_step_hook(nullptr, nullptr);
    check_text(tvkd_sim_now_ms() == start + 8 && steps == 8,
               "8 steps of 1 ms, the hook after each (" + std::to_string(steps) + ")");
}

// A configuration request answered at once reads the registry of start-up;
// the injected failure never reaches the kernel.
void requests_at_once_and_the_injected_failure() {
    HANDLE unit = tvkd_sim_open_a("\\\\.\\Tvkd7360001");
    DriverConfigRequest record = {};
    DWORD returned = 99;
    BOOL ok = tvkd_sim_control(unit, TVKD_IOCTL_GET_CONFIG, &record, sizeof record, &record, sizeof record,
                               &returned, nullptr);
    check_text(ok && record.Config.BufSize == 6,
               "GET_CONFIG answers the registry's BufSize2 6 (" + std::to_string(record.Config.BufSize) + ")");
    tvkd_sim_fail(TVKD_IOCTL_GET_CONFIG, 2);
    DriverConfigRequest first = {}, second = {}, third = {};
    BOOL one = tvkd_sim_control(unit, TVKD_IOCTL_GET_CONFIG, &first, sizeof first, &first, sizeof first,
                                &returned, nullptr);
    SetLastError(0);
    BOOL two = tvkd_sim_control(unit, TVKD_IOCTL_GET_CONFIG, &second, sizeof second, &second, sizeof second,
                                &returned, nullptr);
    DWORD error = GetLastError();
    BOOL three = tvkd_sim_control(unit, TVKD_IOCTL_GET_CONFIG, &third, sizeof third, &third, sizeof third,
                                  &returned, nullptr);
    check(one && !two && error == ERROR_GEN_FAILURE && second.Config.BufSize == 0 && three,
          "the 2nd next GET_CONFIG fails with ERROR_GEN_FAILURE, unseen by the kernel; the 3rd succeeds");
    SetLastError(0);
    check(!tvkd_sim_control(reinterpret_cast<HANDLE>(0x1234), TVKD_IOCTL_GET_CONFIG, &record, sizeof record,
                            &record, sizeof record, &returned, nullptr) &&
              GetLastError() == ERROR_INVALID_HANDLE,
          "a handle never opened answers ERROR_INVALID_HANDLE");
    tvkd_sim_close(unit);
}

// A caller's event in a MIDI-in open: the kernel sets the caller's real
// event when the unit's bytes arrive; the unread count follows the reads.
void midi_in_sets_the_callers_event() {
    HANDLE unit = tvkd_sim_open_a("\\\\.\\Tvkd7360002");
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    LONG open[5] = {0, 0, 0, static_cast<LONG>(reinterpret_cast<uintptr_t>(event)), 0};
    BOOL opened = tvkd_sim_control(unit, TVKD_IOCTL_MIDI_IN_OPEN, open, sizeof open, open, sizeof open, nullptr,
                                   nullptr);
    check(opened && open[0] == 1 && open[2] != 0, "MIDI_IN_OPEN takes the caller's event handle");
    LONG start[4] = {0, 0, open[2], 0};
    tvkd_sim_control(unit, TVKD_IOCTL_MIDI_IN_START, start, sizeof start, start, sizeof start, nullptr, nullptr);
    const DWORD packets[] = {0x00643C99, 0x00403C89};  // note on, note off, cable 0
    check(tvkd_sim_midi_in(2, packets, 2), "packets queued at unit 2");
    bool set = false;
    for (int ms = 0; ms < 1000 && !set; ++ms) {
        tvkd_sim_advance(1);
        set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    }
    check(set, "the caller's event is set when the unit's bytes arrive");
    check(tvkd_sim_midi_in_unread() == 1, "the client counts as unread");
    std::vector<LONG> read(260);
    read[2] = open[2];
    tvkd_sim_control(unit, TVKD_IOCTL_MIDI_IN_READ, read.data(), 1040, read.data(), 1040, nullptr, nullptr);
    LONG events = read[3];
    read[3] = 0;
    tvkd_sim_control(unit, TVKD_IOCTL_MIDI_IN_READ, read.data(), 1040, read.data(), 1040, nullptr, nullptr);
    check_text(events == 2 && read[3] == 0 && tvkd_sim_midi_in_unread() == 0,
               "two events read, then none, and the client is read (" + std::to_string(events) + ")");
    LONG close[4] = {0, 0, open[2], 0};
    tvkd_sim_control(unit, TVKD_IOCTL_MIDI_IN_CLOSE, close, sizeof close, close, sizeof close, nullptr,
                     nullptr);
    CloseHandle(event);
    tvkd_sim_close(unit);
}

// The wait for quiet: a thread of the caller's waits through wait_begin and
// wait_end on the event that the kernel sets; while that event is set and
// not taken, or taken by a thread that has not come back to its wait, the
// world is not quiet; once the thread waits again, or has ended, it is. A set
// before any wait began counts the same, and one no one takes holds until the
// kernel lets go of the event.
struct Waiter {
    HANDLE event;
    HANDLE gate;  // manual-reset: the waiter's work after a wake ends when it opens
    volatile LONG wakes;
    volatile LONG stop;
};

DWORD WINAPI WaiterThread(LPVOID parameter) {
    auto* waiter = static_cast<Waiter*>(parameter);
    while (!waiter->stop) {
        tvkd_sim_wait_begin(1, &waiter->event);
        const DWORD fired = WaitForMultipleObjects(1, &waiter->event, FALSE, INFINITE);
        tvkd_sim_wait_end(fired == WAIT_OBJECT_0 ? waiter->event : nullptr);
        InterlockedIncrement(&waiter->wakes);
        WaitForSingleObject(waiter->gate, INFINITE);
    }
    return 0;
}

bool QuietWithin5s() {
    for (const DWORD began = GetTickCount(); GetTickCount() - began < 5000; Sleep(1)) {
        if (tvkd_sim_quiet()) return true;
    }
    return false;
}

// The kernel's next set of the unit's client event: the client's events read
// (so it counts as read), the packets queued, the clock stepped until it is
// unread again.
bool KernelSets(HANDLE unit, LONG client) {
    std::vector<LONG> read(260);
    read[2] = client;
    do {
        read[3] = 0;
        tvkd_sim_control(unit, TVKD_IOCTL_MIDI_IN_READ, read.data(), 1040, read.data(), 1040, nullptr, nullptr);
    } while (read[3] != 0);
    const DWORD packets[] = {0x00643C99, 0x00403C89};
    if (tvkd_sim_midi_in_unread() != 0 || !tvkd_sim_midi_in(2, packets, 2)) return false;
    for (int ms = 0; ms < 1000 && tvkd_sim_midi_in_unread() == 0; ++ms) tvkd_sim_advance(1);
    return tvkd_sim_midi_in_unread() == 1;
}

void quiet_follows_the_waiters() {
    HANDLE unit = tvkd_sim_open_a("\\\\.\\Tvkd7360002");
    Waiter waiter = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                     CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, 0};
    LONG open[5] = {0, 0, 0, static_cast<LONG>(reinterpret_cast<uintptr_t>(waiter.event)), 0};
    const BOOL opened = tvkd_sim_control(unit, TVKD_IOCTL_MIDI_IN_OPEN, open, sizeof open, open, sizeof open,
                                         nullptr, nullptr);
    check(opened, "the waiter's event given to the kernel");
    LONG start[4] = {0, 0, open[2], 0};
    tvkd_sim_control(unit, TVKD_IOCTL_MIDI_IN_START, start, sizeof start, start, sizeof start, nullptr,
                     nullptr);
    check(QuietWithin5s(), "quiet before anything is set");
    check(KernelSets(unit, open[2]) && !tvkd_sim_quiet(), "a set before any wait began is not quiet");
    HANDLE thread = CreateThread(nullptr, 0, WaiterThread, &waiter, 0, nullptr);
    check(CountReachesOne(waiter.wakes) && !tvkd_sim_quiet(), "the waiter took it and is busy: not quiet");
    SetEvent(waiter.gate);
    check(QuietWithin5s(), "quiet once the waiter waits again");
    ResetEvent(waiter.gate);
    LONG woken = waiter.wakes;
    check(KernelSets(unit, open[2]) && !tvkd_sim_quiet(),
          "not quiet once the kernel set the event while it waits");
    for (int i = 0; i < 5000 && waiter.wakes == woken; ++i) Sleep(1);
    check(waiter.wakes != woken && !tvkd_sim_quiet(), "the waiter woke and is busy: not quiet");
    SetEvent(waiter.gate);
    check(QuietWithin5s(), "quiet again once the waiter waits again");
    ResetEvent(waiter.gate);
    waiter.stop = 1;
    woken = waiter.wakes;
    SetEvent(waiter.event);  // the caller's own set: not the kernel's, nothing to take
    for (int i = 0; i < 5000 && waiter.wakes == woken; ++i) Sleep(1);
    check(waiter.wakes != woken && !tvkd_sim_quiet(), "a waiter woken by the caller's own set is not quiet");
    SetEvent(waiter.gate);
    WaitForSingleObject(thread, INFINITE);
    check(tvkd_sim_quiet(), "a waiter that ended counts as quiet");
    check(KernelSets(unit, open[2]) && !tvkd_sim_quiet(), "a set that no one will take is not quiet");
    LONG close[4] = {0, 0, open[2], 0};
    tvkd_sim_control(unit, TVKD_IOCTL_MIDI_IN_CLOSE, close, sizeof close, close, sizeof close, nullptr,
                     nullptr);
    check(tvkd_sim_quiet(), "quiet once the kernel lets go of the event it set");
    CloseHandle(thread);
    CloseHandle(waiter.event);
    CloseHandle(waiter.gate);
    tvkd_sim_close(unit);
}

// MIDI out: the packets at the unit, and a stalled pipe.
void midi_out_reaches_the_unit() {
    HANDLE unit = tvkd_sim_open_a("\\\\.\\Tvkd7360001");
    LONG open[3] = {0, 0, 0};
    tvkd_sim_control(unit, TVKD_IOCTL_MIDI_OUT_OPEN, open, sizeof open, open, sizeof open, nullptr, nullptr);
    DWORD seen[16];
    tvkd_sim_midi_out(1, seen, 16);
    check(tvkd_sim_stall_midi_out(1, TRUE), "bulk OUT stalls");
    LONG note[5] = {0, 0, 0, 0, 0x00643C90};
    tvkd_sim_control(unit, TVKD_IOCTL_MIDI_OUT_SHORT, note, sizeof note, note, sizeof note, nullptr, nullptr);
    tvkd_sim_advance(20);
    int stalled = tvkd_sim_midi_out(1, seen, 16);
    tvkd_sim_stall_midi_out(1, FALSE);
    tvkd_sim_advance(20);
    int count = tvkd_sim_midi_out(1, seen, 16);
    check_text(stalled == 0 && count == 1 && seen[0] == 0x643C9009,
               "nothing while stalled, then the note-on packet 09 90 3c 64 (" + std::to_string(count) + ")");
    check(tvkd_sim_midi_out(3, seen, 16) == -1 && !tvkd_sim_stall_midi_out(3, TRUE),
          "an absent unit's knobs answer -1 and FALSE");
    LONG close[2] = {0, 0};
    tvkd_sim_control(unit, TVKD_IOCTL_MIDI_OUT_CLOSE, close, sizeof close, close, sizeof close, nullptr, nullptr);
    tvkd_sim_close(unit);
}

// A wave write stays pending over the caller's own buffer; its OVERLAPPED
// event is set when it ends, its token is noted and the unit played bytes.
void wave_write_pends_over_the_callers_memory() {
    HANDLE unit = tvkd_sim_open_a("\\\\.\\Tvkd7360001");
    WaveOpenRequest open = {};
    open.Format = kDefaultWaveFormat;
    BOOL opened = tvkd_sim_control(unit, TVKD_IOCTL_WAVE_OUT_OPEN, &open, sizeof open, &open, sizeof open,
                                   nullptr, nullptr);
    check(opened && open.Result != 0, "WAVE_OUT_OPEN attaches the stream");
    const DWORD bytes = 1764;  // 10 ms
    std::vector<BYTE> samples(bytes, 0x11);
    WaveBufferRequest record = {};
    std::memcpy(record.ClientHeader + 4, &bytes, 4);
    record.Token = 0xC0FFEE;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    tvkd_sim_played(1, nullptr, 0);
    SetLastError(0);
    BOOL sent = tvkd_sim_control(unit, TVKD_IOCTL_WAVE_OUT_WRITE, &record, sizeof record, samples.data(), bytes,
                                 nullptr, &overlapped);
    check(!sent && GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(overlapped.hEvent, 0) == WAIT_TIMEOUT,
          "the write stays pending: FALSE, ERROR_IO_PENDING, the event clear");
    bool done = false;
    int ms = 0;
    for (; ms < 2000 && !done; ++ms) {
        tvkd_sim_advance(1);
        done = WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0;
    }
    DWORD tokens[4] = {};
    int taken = tvkd_sim_take_wave_done(tokens, 4);
    check_text(done && overlapped.Internal == 0 && taken == 1 && tokens[0] == 0xC0FFEE,
               "its event is set when it ends, with success and its token (" + std::to_string(ms) + " ms)");
    std::vector<BYTE> played(64 * 1024);
    int count = tvkd_sim_played(1, played.data(), static_cast<int>(played.size()));
    bool ours = false;
    for (int i = 0; i + 6 <= count && !ours; i += 6) {
        ours = played[i + 1] == 0x11 && played[i + 2] == 0x11;  // 16-bit 0x1111 as 24-bit
    }
    check_text(ours, "the unit played the caller's samples (" + std::to_string(count) + " bytes)");
    WaveStreamRequest close = {};
    tvkd_sim_control(unit, TVKD_IOCTL_WAVE_OUT_CLOSE, &close, sizeof close, &close, sizeof close, nullptr,
                     nullptr);
    CloseHandle(overlapped.hEvent);
    tvkd_sim_close(unit);
}

void command_line_answers_as_the_tool() {
    char out[4096];
    int status = tvkd_sim_command("echo one two", out, sizeof out);
    check(status == 0 && std::strcmp(out, "one two\n") == 0, "echo answers its words alone");
    status = tvkd_sim_command("clock 2", out, sizeof out);
    check(status == 0 && std::strncmp(out, "clock ", 6) == 0, "clock answers the clock");
    status = tvkd_sim_command("no-such-command", out, sizeof out);
    check(status == 2 && out[0] != 0, "a bad command answers 2 and the reason");
    check(tvkd_sim_command("echo a", out, 2) == -1, "an answer that does not fit answers -1");
}

// The log of everything above, written through.
void log_has_every_call() {
    std::FILE* file = std::fopen("C:\\tvkd-test\\bridge.log", "rb");
    std::string text;
    if (file) {
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
        std::fclose(file);
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(TVKD_IOCTL_GET_CONFIG));
    const std::string expected[] = {
        "open \\\\.\\Tvkd7360001 ok\n",
        "open \\\\.\\Tvkd7360003 fail\n",
        std::string("ioctl 1 ") + code + " in=",
        std::string("ok=0\nioctl 1 ") + code,
        "close 1\n",
        "close 2\n",
    };
    for (const std::string& line : expected) {
        std::string shown = line;
        for (char& c : shown) c = c == '\n' ? '|' : c;
        check_text(text.find(line) != std::string::npos, "log: " + shown);
    }
}

// The child under TVKD_SIM_DEVICE=Tvkd6360: its unit 1 opens by that name.
int device_child() {
    HANDLE old_name = tvkd_sim_open_a("\\\\.\\Tvkd7360001");
    HANDLE new_name = tvkd_sim_open_a("\\\\.\\Tvkd6360001");
    return old_name == INVALID_HANDLE_VALUE && new_name != INVALID_HANDLE_VALUE ? 0 : 1;
}

void device_name_from_the_setting() {
    SetEnvironmentVariableA("TVKD_SIM_DEVICE", "Tvkd6360");
    SetEnvironmentVariableA("TVKD_SIM_LOG", nullptr);
    char command[MAX_PATH + 16];
    GetModuleFileNameA(nullptr, command, MAX_PATH);
    std::strcat(command, " device");
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    DWORD code = 99;
    if (CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        WaitForSingleObject(process.hProcess, 120000);
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    check_text(code == 0, "TVKD_SIM_DEVICE=Tvkd6360: \\\\.\\Tvkd6360001 opens, \\\\.\\Tvkd7360001 does not (" +
                              std::to_string(code) + ")");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "device") == 0) return device_child();
    paths_open_only_for_plugged_units();
    clock_steps_with_the_hook();
    requests_at_once_and_the_injected_failure();
    quiet_follows_the_waiters();
    midi_in_sets_the_callers_event();
    midi_out_reaches_the_unit();
    wave_write_pends_over_the_callers_memory();
    command_line_answers_as_the_tool();
    log_has_every_call();
    device_name_from_the_setting();
    print(Text() << static_cast<long>(passed) << " passed, " << static_cast<long>(failed) << " failed");
    return failed ? 1 : 0;
}
