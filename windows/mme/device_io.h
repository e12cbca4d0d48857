// The multimedia driver's one road to a unit and to the clock. The shipped
// DLL builds device_io_win32.cpp (the unit's ControlDevice through kernel32,
// timeGetTime and Sleep); the test build device_io_sim.cpp (the kernel core on
// its simulated unit inside tvkd-sim.dll, and its virtual clock). Events,
// threads, locks, memory, callbacks and files are real Win32 calls in both.
#pragma once

#include <windows.h>

namespace mme {
namespace device_io {

// Opens a unit's path for reading and writing, unshared, as an existing
// device, overlapped: INVALID_HANDLE_VALUE when it does not open.
HANDLE OpenW(const wchar_t* path);
HANDLE OpenA(const char* path);

// DeviceIoControl on a handle of OpenW/OpenA, with or without an OVERLAPPED.
BOOL Control(HANDLE unit, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
             OVERLAPPED* overlapped);

BOOL Close(HANDLE unit);

// Waits until any of the handles is signalled (WaitForMultipleObjects, not
// for all): the signalled one's index from WAIT_OBJECT_0, WAIT_TIMEOUT or
// WAIT_FAILED.
DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeout_ms);

// The clock in milliseconds, and a rest on the calling thread.
DWORD NowMs();
void SleepMs(DWORD ms);

}  // namespace device_io
}  // namespace mme
