// WinMM's call of a client back (libwinmm exports it; mmddk.h does not
// declare it), and the memory of device instances.
#pragma once

#include <windows.h>

extern "C" BOOL WINAPI DriverCallback(DWORD_PTR callback, DWORD flags, HDRVR device, DWORD message,
                                      DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);

namespace mme {

// Zeroed, locked GlobalAlloc memory; null when there is none.
void* AllocInstance(SIZE_T bytes);
// Unlocks and frees memory of AllocInstance through its GlobalHandle.
void FreeInstance(void* instance);

}  // namespace mme
