// The registry entries through which ASIO hosts find the driver: the COM
// class's key with its in-process server, and the driver's entry in the list
// of ASIO drivers. Written and removed over a small registry interface, so
// that the same steps run against Windows' registry in the DLL and against a
// registry in memory in the tests. No Win32 header.
#pragma once

#include <stdint.h>

namespace asio {

// A key: one of the two roots, or what Open/Create gave.
using RegKey = uintptr_t;

// Win32 error codes the steps tell apart, and the access masks they ask for.
constexpr long kRegOk = 0;
constexpr long kRegNotFound = 2;      // ERROR_FILE_NOT_FOUND
constexpr long kRegNoMoreItems = 259; // ERROR_NO_MORE_ITEMS
constexpr uint32_t kKeyAllAccess = 0xF003F;
constexpr uint32_t kKeyRead = 0x20019;
// Read, create-subkey and set-value access: what a deletion opens with.
constexpr uint32_t kKeyDeleteAccess = kKeyRead | 0x0004 | 0x0002;

constexpr int kSubkeyNameChars = 256;
constexpr int kServerPathBytes = 360;

// The registry calls of the steps; each answers a Win32 error code.
class Registry {
  public:
    virtual RegKey ClassesRoot() = 0;
    virtual RegKey LocalMachine() = 0;
    virtual long Open(RegKey parent, const char* name, uint32_t access, RegKey* key) = 0;
    // A non-volatile key with all access, made when missing.
    virtual long Create(RegKey parent, const char* name, RegKey* key) = 0;
    // A string value (null name: the default value) into `data`; `bytes` in:
    // its capacity, out: the bytes read.
    virtual long Query(RegKey key, const char* value, char* data, uint32_t* bytes) = 0;
    // A REG_SZ value with its terminating NUL.
    virtual long SetString(RegKey key, const char* value, const char* text) = 0;
    // The name of subkey number `index` (at most `capacity` bytes with NUL).
    virtual long EnumSubkey(RegKey key, uint32_t index, char* name, uint32_t capacity) = 0;
    virtual long Delete(RegKey parent, const char* name) = 0;
    virtual long Close(RegKey key) = 0;

  protected:
    ~Registry() = default;
};

// What the entries name.
struct RegistrationNames {
    const char* class_id;     // in braces
    const char* driver_name;  // the ASIO list's entry and the descriptions
};

constexpr RegistrationNames kAsioNames = {"{9926DBC4-2B13-4660-A435-188B467C8A85}", "Tavrel Q-FORMA NQ"};

// HRESULT_FROM_WIN32 of a Win32 error code.
constexpr int32_t HresultFromWin32(long error) {
    return error <= 0 ? static_cast<int32_t>(error)
                      : static_cast<int32_t>((static_cast<uint32_t>(error) & 0xFFFFu) | 0x80070000u);
}

// Writes the entries for the server `server_path` (the system folder's copy
// of the DLL). Every step runs; S_OK (0) when every call that writes or
// deletes succeeded, else HRESULT_FROM_WIN32 of the first failure.
int32_t RegisterServer(Registry& registry, const RegistrationNames& names, const char* server_path);

// Removes the entries, whatever file the class key names; the result as for
// RegisterServer.
int32_t UnregisterServer(Registry& registry, const RegistrationNames& names);

// The system folder as the server path's folder: `directory` (at most 260
// characters) without a trailing backslash, "\" and `file_name` into `path`
// (`capacity` bytes); false when it does not fit.
bool BuildServerPath(char* path, int capacity, const char* directory, const char* file_name);

}  // namespace asio
