// The one header through which the kernel sources reach the NT kernel and the
// port class. The driver image is built against mingw-w64's DDK headers; the
// Linux build of the same sources against the simulated kernel and port class
// of windows/sim. Both give the NT and USB names and types with Windows' sizes (WCHAR
// is 16 bits in both), so the sources carry no platform #ifdef of their own.
// TVKD_STANDINS builds the sources over the stand-ins on Windows too: the
// user-mode test library tvkd-sim.dll (windows/sim/win32).
#pragma once

#if defined(_WIN32) && !defined(TVKD_STANDINS)

// ksmedia.h, which portcls.h pulls in, uses TCHAR, and kernel mode has none.
typedef char TCHAR;
#include <ntddk.h>
#include <portcls.h>
#include <usb.h>
#include <usbioctl.h>
// usbdlib.h declares usbd.sys's functions without C linkage.
extern "C" {
#include <usbdlib.h>
}

// A wide string literal as the kernel's WCHAR strings take it.
#define TVKD_TEXT(s) L##s

// The DDK's own structures, whose 32-bit sizes the sources check.
constexpr bool kTvkdDdk32 = sizeof(void*) == 4;

// The few values read without a lock (the device state that a control device's
// dispatch tests) go through these two: a volatile access in the image.
inline LONG TvkdReadUnlocked(const volatile LONG* value) { return *value; }
inline void TvkdWriteUnlocked(volatile LONG* value, LONG v) { *value = v; }

#else

#include "windows/sim/nt/ntddk.h"
#include "windows/sim/portcls/portcls.h"
#include "windows/sim/usb/usb.h"

#define TVKD_TEXT(s) u##s

// The stand-ins' structures, of their own sizes.
constexpr bool kTvkdDdk32 = false;

// In the Linux build a relaxed atomic access, so that ThreadSanitizer sees the
// unlocked reads as intended and reports only real races.
inline LONG TvkdReadUnlocked(const LONG* value) { return __atomic_load_n(value, __ATOMIC_RELAXED); }
inline void TvkdWriteUnlocked(LONG* value, LONG v) { __atomic_store_n(value, v, __ATOMIC_RELAXED); }

#endif

// IUnknown's interface id with Windows' value, which the driver answers to in
// both builds. mingw-w64's ddk/punknown.h defines IID_IUnknown with the last
// eight bytes shifted ({0x00, 0x00, 0xC0, ...}), so the image cannot compare
// against the DDK's own definition.
alignas(8) constexpr GUID kTvkdIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The kernel-streaming records the wave filter's formats are built of, with
// their sizes in both builds (KSDATAFORMAT's union aligns it to 8 bytes).
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");

// Pool tags: the driver's own allocations, and the port-class objects it makes.
constexpr ULONG kTvkdTag = 'Ddk ';
constexpr ULONG kTvkdPortClassTag = 'PcCr';

// The 98/ME build of these sources defines TVKD_WIN98 as 1; where it behaves
// otherwise the code tests kTvkdWin98, so that both forms always compile.
#ifndef TVKD_WIN98
#define TVKD_WIN98 0
#endif
constexpr bool kTvkdWin98 = TVKD_WIN98 != 0;
