// The device seam over tvkd-sim.dll: the kernel core on its simulated units
// and its virtual clock, for the test builds of the user-mode drivers. The
// waits tell the bridge that the thread waits and what woke it, so that a
// harness can wait until every thread is back in its wait.
#include "windows/mme/device_io.h"
#include "windows/sim/win32/tvkd_sim.h"

namespace mme {
namespace device_io {

HANDLE OpenW(const wchar_t* path) { return tvkd_sim_open_w(path); }

HANDLE OpenA(const char* path) { return tvkd_sim_open_a(path); }

BOOL Control(HANDLE unit, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
             OVERLAPPED* overlapped) {
    return tvkd_sim_control(unit, code, in, in_size, out, out_size, returned, overlapped);
}

BOOL Close(HANDLE unit) { return tvkd_sim_close(unit); }

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeout_ms) {
    tvkd_sim_wait_begin(count, handles);
    const DWORD fired = WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
    tvkd_sim_wait_end(fired < WAIT_OBJECT_0 + count ? handles[fired - WAIT_OBJECT_0] : nullptr);
    return fired;
}

DWORD NowMs() { return tvkd_sim_now_ms(); }

void SleepMs(DWORD ms) { tvkd_sim_sleep_ms(ms); }

}  // namespace device_io
}  // namespace mme
