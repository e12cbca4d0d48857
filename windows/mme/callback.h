// WinMM's call of a client back (libwinmm exports it; mmddk.h does not
// declare it), and the memory of device instances.
#pragma once

#include <windows.h>

extern "C" BOOL WINAPI DriverCallback(DWORD_PTR callback, DWORD flags, HDRVR device, DWORD message,
                                      DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);

namespace mme {

// The client of an open device as its open description and flags name it:
// the first fields of every device instance.
struct Client {
    DWORD callback;
    DWORD callback_instance;
    HANDLE handle;      // the HWAVEOUT, HWAVEIN, HMIDIOUT or HMIDIIN
    DWORD open_flags;   // the high 16 bits: the callback type
};

inline void SetClient(Client& client, DWORD_PTR callback, DWORD_PTR callback_instance, HANDLE handle,
                      DWORD_PTR open_flags) {
    client.callback = static_cast<DWORD>(callback);
    client.callback_instance = static_cast<DWORD>(callback_instance);
    client.handle = handle;
    client.open_flags = static_cast<DWORD>(open_flags);
}

// Calls the client back with `message`, `p1` and `p2` unless it asked for no
// callback.
inline void Notify(const Client& client, UINT message, DWORD_PTR p1, DWORD_PTR p2 = 0) {
    if (HIWORD(client.open_flags) != 0) {
        DriverCallback(client.callback, HIWORD(client.open_flags), reinterpret_cast<HDRVR>(client.handle), message,
                       client.callback_instance, p1, p2);
    }
}

// Zeroed, locked GlobalAlloc memory; null when there is none.
void* AllocInstance(SIZE_T bytes);
// Unlocks and frees memory of AllocInstance through its GlobalHandle.
void FreeInstance(void* instance);

// A successful open: the instance into the client's slot, then the open's
// callback. MMSYSERR_NOERROR.
inline DWORD Opened(DWORD_PTR instance_slot, void* instance, const Client& client, UINT message) {
    *reinterpret_cast<DWORD_PTR*>(instance_slot) = reinterpret_cast<DWORD_PTR>(instance);
    Notify(client, message, 0);
    return 0;
}

}  // namespace mme
