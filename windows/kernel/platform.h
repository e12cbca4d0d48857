// The one header through which the kernel sources reach the NT kernel and the
// port class. The driver image is built against mingw-w64's DDK headers; the
// Linux build of the same sources against the simulated kernel and port class
// of windows/sim. Both give the NT and USB names and types with Windows' sizes (WCHAR
// is 16 bits in both), so the sources carry no platform #ifdef of their own.
// TVKD_STANDINS builds the sources over the stand-ins on Windows too: the
// user-mode test library tvkd-sim.dll (windows/sim/win32).
#pragma once

// The 98/ME driver is these sources built with TVKD_98ME defined as 1; the
// 2000/XP driver leaves it undefined. Where the two behave otherwise the code
// tests kTvkd98Me, so that both forms always compile, or calls a helper of
// kernel_calls.h, whose two bodies use the calls only one kernel has.
#ifndef TVKD_98ME
#define TVKD_98ME 0
#endif
constexpr bool kTvkd98Me = TVKD_98ME != 0;

#if defined(_WIN32) && !defined(TVKD_STANDINS)

// GCC 12 reads the x64 DDK's gs-relative inline reads (KeGetCurrentThread's
// __readgsqword) as an access through a null pointer and warns of array bounds
// where they are inlined; the warning is placed in the DDK's own header, so it
// is silenced for the DDK's headers only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <ntddk.h>
#if !TVKD_98ME
// ksmedia.h, which portcls.h pulls in, uses TCHAR, and kernel mode has none.
typedef char TCHAR;
#include <portcls.h>
#endif
#include <usb.h>
#include <usbioctl.h>
// usbdlib.h declares usbd.sys's functions without C linkage.
extern "C" {
#include <usbdlib.h>
}
#pragma GCC diagnostic pop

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
#if !TVKD_98ME
#include "windows/sim/portcls/portcls.h"
#endif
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

#if !TVKD_98ME
// The kernel-streaming records the wave filter's formats are built of, with
// their sizes in both builds (KSDATAFORMAT's union aligns it to 8 bytes).
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");
#endif

// Pool tags: every allocation of the driver's own ('Wdm ' for all of the
// 98/ME driver's, the registry path copy included), and the port-class objects
// the 2000/XP driver makes.
constexpr ULONG kTvkdTag = kTvkd98Me ? 'Wdm ' : 'Ddk ';
constexpr ULONG kTvkdPortClassTag = 'PcCr';
