// The Win32 calls through which the ASIO driver makes and ends its objects
// (events, its thread, the shared blocks): the real ones in the DLL, others
// in tests that make a creation fail or count what is left open.
#pragma once

#include <windows.h>

namespace asio {

struct AsioCalls {
    HANDLE(WINAPI* create_event)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
    HANDLE(WINAPI* create_thread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
    BOOL(WINAPI* close_handle)(HANDLE);
    HGLOBAL(WINAPI* global_alloc)(UINT, SIZE_T);
    HGLOBAL(WINAPI* global_free)(HGLOBAL);
};

const AsioCalls& Win32AsioCalls();

}  // namespace asio
