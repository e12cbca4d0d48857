// tvkd-sim.dll, for test programs and the test builds of the user-mode
// drivers: the kernel driver's core on simulated units and a virtual clock,
// reached as the Win32 calls of a device seam would reach the real one.
//
// Start-up, on the first call (never inside a DLL's process attach), from the
// environment: TVKD_SIM_REGISTRY (a registry file in tvkd-sim's --registry
// form, loaded before the driver's entry), TVKD_SIM_UNITS (units plugged, for
// example "1,3"), TVKD_SIM_DEVICE (the device name the opens take, Tvkd7360
// unless set), TVKD_SIM_LOG (a file, appended to and written through: one
// line per open "open PATH ok|fail", per request "ioctl UNIT CODE in=HEX
// out=HEX ok=0|1" (CODE 0x and eight digits, HEX the record's bytes before and
// after the call in lower case, "-" for none; a direct request's "after" is
// its record, not its transfer memory; ok=1 also for one kept pending) and
// per close "close UNIT") and TVKD_SIM_SCRIPT (a file of tvkd-sim command
// lines, run after the units are plugged). A start-up that fails prints the
// reason on standard error and ends the process with exit code 3. The kernel
// starts threads of its own, so the first call must not come from inside a
// DLL's process attach: a program makes one (tvkd_sim_now_ms will do) before
// it loads a DLL that probes the units at its attach.
//
// One lock is held through every call; the clock moves only in
// tvkd_sim_advance and tvkd_sim_sleep_ms. Virtual time counts in ms from
// 10,000.
#pragma once

#include <windows.h>

#ifdef TVKD_SIM_BUILDING
#define TVKD_SIM_API extern "C" __declspec(dllexport)
#else
#define TVKD_SIM_API extern "C" __declspec(dllimport)
#endif

// Units 1 to 4 (\\.\NAME001 to \\.\NAME004): FALSE when the number is taken
// (or not plugged) or the start fails.
TVKD_SIM_API BOOL __cdecl tvkd_sim_plug(int unit);
TVKD_SIM_API BOOL __cdecl tvkd_sim_unplug(int unit);

// The device seam. Only "\\.\" NAME "00" 1 to 4 of a plugged unit opens
// (anything else fails as a missing device); a handle is never 0 or
// INVALID_HANDLE_VALUE. A request runs in the caller's own memory; one the
// kernel keeps pending answers FALSE with ERROR_IO_PENDING, and the
// OVERLAPPED's event is set (SetEvent) when it ends, as also when it ended at
// once. A request without an OVERLAPPED that the kernel keeps pending waits
// while the clock runs on.
TVKD_SIM_API HANDLE __cdecl tvkd_sim_open_w(const wchar_t* path);
TVKD_SIM_API HANDLE __cdecl tvkd_sim_open_a(const char* path);
TVKD_SIM_API BOOL __cdecl tvkd_sim_control(HANDLE unit, DWORD code, void* in, DWORD in_size, void* out,
                                           DWORD out_size, DWORD* returned, OVERLAPPED* overlapped);
TVKD_SIM_API BOOL __cdecl tvkd_sim_close(HANDLE unit);
TVKD_SIM_API DWORD __cdecl tvkd_sim_now_ms(void);
// Advances the clock by ms steps on the calling thread, as tvkd_sim_advance.
TVKD_SIM_API void __cdecl tvkd_sim_sleep_ms(DWORD ms);

// The clock: ms steps of 1 ms, the driver's threads settled before each; after
// each step (outside the lock) the hook runs, when one is set.
typedef void(__cdecl* tvkd_sim_step_hook)(void* context);
TVKD_SIM_API void __cdecl tvkd_sim_advance(DWORD ms);
TVKD_SIM_API void __cdecl tvkd_sim_set_step_hook(tvkd_sim_step_hook hook, void* context);

// The unit's knobs (FALSE, or -1, when it is not plugged): USB-MIDI packets
// (4 bytes each, byte 0 the lowest of the word) it sends on its bulk IN pipe
// from now on; those it received on bulk OUT since the last call (the count;
// at most room copied); the bulk OUT pipe stalled (no OUT transfer completes)
// or released (they complete from the next step on); the playback bytes it
// took since the last call (6-byte frames; the count, at most room copied).
TVKD_SIM_API BOOL __cdecl tvkd_sim_midi_in(int unit, const DWORD* packets, int count);
TVKD_SIM_API int __cdecl tvkd_sim_midi_out(int unit, DWORD* packets, int room);
TVKD_SIM_API BOOL __cdecl tvkd_sim_stall_midi_out(int unit, BOOL on);
TVKD_SIM_API int __cdecl tvkd_sim_played(int unit, BYTE* bytes, int room);

// The nth next request with this code (from 1) fails without reaching the
// kernel: FALSE with ERROR_GEN_FAILURE.
TVKD_SIM_API void __cdecl tvkd_sim_fail(DWORD code, int nth);

// For a harness's quiet check: the header tokens (byte 40 of the record) of
// the wave requests that ended since the last call (the count; at most room
// copied); the MIDI-in clients whose event was set since their last read that
// answered no events.
TVKD_SIM_API int __cdecl tvkd_sim_take_wave_done(DWORD* tokens, int room);
TVKD_SIM_API int __cdecl tvkd_sim_midi_in_unread(void);

// For a harness's wait for quiet, from the seam's wait_any: the calling
// thread begins a wait on these handles, and ends it woken by `woke` (null:
// a time-out or a failed wait). Quiet: every set by the kernel of an event
// it holds of the caller's has been taken by a wait_any (a set before any
// wait began counts too) or the kernel has let go of the event, every thread
// that took one is back in a wait_any or has ended, and no call is inside the
// bridge.
TVKD_SIM_API void __cdecl tvkd_sim_wait_begin(DWORD count, const HANDLE* handles);
TVKD_SIM_API void __cdecl tvkd_sim_wait_end(HANDLE woke);
TVKD_SIM_API BOOL __cdecl tvkd_sim_quiet(void);

// The end of the world, as the tool's own end: every unit unplugged, the
// driver unloaded, then its lines (the stream events, "end ok" or one
// "end leak: WHAT" line per finding) into out as tvkd_sim_command writes
// them. Nothing else may be called after it.
TVKD_SIM_API int __cdecl tvkd_sim_finish(char* out, int room);

// A line of tvkd-sim's command language: what the tool prints for it, one
// line after another each ending in '\n', into out (at most room bytes with
// the NUL). 0, or 2 for a bad command (out then holds the reason), or -1 when
// the answer does not fit.
TVKD_SIM_API int __cdecl tvkd_sim_command(const char* line, char* out, int room);
