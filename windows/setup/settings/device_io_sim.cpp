// The device seam over tvkd-sim.dll: the kernel driver's core on simulated
// units, for the test builds of the settings program.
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

DWORD NowMs() { return tvkd_sim_now_ms(); }

void SleepMs(DWORD ms) { tvkd_sim_sleep_ms(ms); }

}  // namespace device_io
}  // namespace mme
