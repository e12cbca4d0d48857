// The DLL's COM face: its entry, the class factory of its one class, the
// unload test and the registration entries.
#include <windows.h>

#include <unknwn.h>

#include "windows/asio/asio_driver.h"
#include "windows/asio/asio_registration.h"

namespace asio {

namespace {

#if defined(TVLX_98ME)
constexpr char kDllFileName[] = "Tvlx6360.dll";
#else
// This name goes into the registry as part of the server path, so it must be the name the DLL
// bears in the system folder.
constexpr char kDllFileName[] = "Tvlx7360.dll";
#endif

// The module's process-wide state: its handle, the platform it runs on, the
// COM objects alive (drivers and class factories) and the server locks.
struct Module {
    HMODULE handle;
    DWORD platform;
    // Raised and lowered from whatever thread creates or frees an object, hence the interlocked
    // calls; DllCanUnloadNow reads it together with the locks.
    volatile LONG objects;
    volatile LONG locks;
} g_module;

// The class factory table: one entry, without an initialisation function.
struct FactoryEntry {
    const wchar_t* name;
    const GUID* class_id;
    AsioDriver* (*create)(IUnknown* outer);
    // May be null; DllMain then skips the entry. Otherwise it runs inside DllMain, with TRUE on
    // attach and FALSE on detach, and so under the loader lock.
    void (*initialise)(BOOL attach);
};
const FactoryEntry kFactories[] = {{L"Tavrel Q-FORMA NQ", &kDriverClassId, CreateDriver, nullptr}};

// Makes drivers for one table entry. A factory is counted in g_module.objects from construction to
// destruction, so the DLL stays loaded while a host holds one, even before any driver exists. It
// starts with no references: whoever creates it must call AddRef before handing it out.
class ClassFactory final : public IClassFactory {
  public:
    explicit ClassFactory(const FactoryEntry& entry) : entry_(entry) { InterlockedIncrement(&g_module.objects); }
    ~ClassFactory() { InterlockedDecrement(&g_module.objects); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    // Works from the local count, because the members are gone once the object has deleted itself.
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG count = InterlockedDecrement(&references_);
        if (count == 0) {
            delete this;
        }
        return static_cast<ULONG>(count);
    }

    // The new driver is reached through its inner IUnknown, the one that an aggregating outer
    // object has to hold, rather than through an interface that may delegate to the outer object.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        // COM's aggregation rule: an outer object may ask only for IUnknown at creation, since it
        // needs the inner, non-delegating one to control the driver's lifetime.
        if (outer != nullptr && !IsEqualGUID(iid, IID_IUnknown)) {
            return E_NOINTERFACE;
        }
        AsioDriver* driver = entry_.create(outer);
        if (driver == nullptr) {
            return E_OUTOFMEMORY;
        }
        IUnknown* unknown = driver->inner();
        // A temporary reference keeps the driver alive across QueryInterface. On success the
        // caller's own reference remains after the Release; on failure none is left from here, and
        // the caller gets the error of QueryInterface.
        unknown->AddRef();
        const HRESULT result = unknown->QueryInterface(iid, out);
        unknown->Release();
        return result;
    }
    // Locks are counted apart from objects, so a host can keep the DLL loaded while it holds no
    // object. Each TRUE needs its own FALSE later.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            InterlockedIncrement(&g_module.locks);
        } else {
            InterlockedDecrement(&g_module.locks);
        }
        return S_OK;
    }

  private:
    const FactoryEntry& entry_;
    volatile LONG references_ = 0;
};

// Windows' registry under the registration steps.
class Win32Registry final : public Registry {
  public:
    RegKey ClassesRoot() override { return reinterpret_cast<RegKey>(HKEY_CLASSES_ROOT); }
    RegKey LocalMachine() override { return reinterpret_cast<RegKey>(HKEY_LOCAL_MACHINE); }
    long Open(RegKey parent, const char* name, uint32_t access, RegKey* key) override {
        // Starting from null gives the caller a defined key value even when the open fails; the
        // same holds for Create below.
        HKEY opened = nullptr;
        const long error = RegOpenKeyExA(Key(parent), name, 0, access, &opened);
        *key = reinterpret_cast<RegKey>(opened);
        return error;
    }
    long Create(RegKey parent, const char* name, RegKey* key) override {
        HKEY made = nullptr;
        const long error = RegCreateKeyExA(Key(parent), name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                           nullptr, &made, nullptr);
        *key = reinterpret_cast<RegKey>(made);
        return error;
    }
    long Query(RegKey key, const char* value, char* data, uint32_t* bytes) override {
        DWORD type = 0;
        DWORD size = *bytes;
        const long error = RegQueryValueExA(Key(key), value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
        *bytes = size;
        // A value of another type than REG_SZ is reported as missing, so callers handle one case
        // less. The bytes may already have been copied by then, so `data` counts only when the
        // answer is 0. The registry does not promise a terminating NUL on stored strings, so the
        // reader must go by `bytes`.
        return error == ERROR_SUCCESS && type != REG_SZ ? ERROR_FILE_NOT_FOUND : error;
    }
    long SetString(RegKey key, const char* value, const char* text) override {
        // The registry stores exactly the bytes it is given, so the terminating NUL has to be
        // counted in: "Apartment" is written as 10 bytes.
        const DWORD bytes = static_cast<DWORD>(lstrlenA(text) + 1);
        return RegSetValueExA(Key(key), value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
    }
    long EnumSubkey(RegKey key, uint32_t index, char* name, uint32_t capacity) override {
        return RegEnumKeyA(Key(key), index, name, capacity);
    }
    // On NT-based Windows RegDeleteKeyA refuses a key that still has subkeys, so a caller has to
    // delete from the deepest level upwards.
    long Delete(RegKey parent, const char* name) override { return RegDeleteKeyA(Key(parent), name); }
    long Close(RegKey key) override { return RegCloseKey(Key(key)); }

  private:
    static HKEY Key(RegKey key) { return reinterpret_cast<HKEY>(key); }
};

// The path always points into the system folder, not to where this DLL was loaded from. The 16
// bytes beyond MAX_PATH leave room for the backslash and the 12-character file name.
bool ServerPath(char (&path)[MAX_PATH + 16]) {
    char directory[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryA(directory, MAX_PATH);
    // GetSystemDirectoryA answers 0 on failure, and the size it needs when the buffer is too
    // small; in neither case does `directory` hold a usable path.
    if (length == 0 || length > MAX_PATH) {
        return false;
    }
    return BuildServerPath(path, sizeof path, directory, kDllFileName);
}

#if defined(TVLX_COUNT_CREATIONS)
// The test build counts what the driver made and has not closed or freed.
volatile LONG g_open_creations;

// Serves both kinds of creation, as HANDLE and HGLOBAL are both pointers with null for failure. A
// failed creation is not counted, because nothing will be closed for it.
HANDLE Counted(HANDLE made) {
    if (made != nullptr) {
        InterlockedIncrement(&g_open_creations);
    }
    return made;
}
HANDLE WINAPI CountedEvent(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCSTR name) {
    return Counted(CreateEventA(security, manual, initial, name));
}
HANDLE WINAPI CountedThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID argument,
                            DWORD flags, LPDWORD id) {
    return Counted(CreateThread(security, stack, start, argument, flags, id));
}
BOOL WINAPI CountedClose(HANDLE handle) {
    const BOOL closed = CloseHandle(handle);
    // A failed close leaves the count up, so the handle still shows as open.
    if (closed) {
        InterlockedDecrement(&g_open_creations);
    }
    return closed;
}
HGLOBAL WINAPI CountedAlloc(UINT flags, SIZE_T bytes) { return Counted(GlobalAlloc(flags, bytes)); }
HGLOBAL WINAPI CountedFree(HGLOBAL block) {
    const HGLOBAL left = GlobalFree(block);
    // GlobalFree answers null on success and the block itself on failure, the reverse of the
    // allocation's convention.
    if (left == nullptr) {
        InterlockedDecrement(&g_open_creations);
    }
    return left;
}
const AsioCalls kWin32Calls = {CountedEvent, CountedThread, CountedClose, CountedAlloc, CountedFree};
#else
// The entries are matched by position: event, thread, close, allocate, free. Both builds' tables
// must follow the order of the fields in AsioCalls.
const AsioCalls kWin32Calls = {CreateEventA, CreateThread, CloseHandle, GlobalAlloc, GlobalFree};
#endif

}  // namespace

const AsioCalls& Win32AsioCalls() { return kWin32Calls; }

#if defined(TVLX_COUNT_CREATIONS)
extern "C" LONG WINAPI TvlxOpenCreations() { return g_open_creations; }
#endif

AsioDriver* CreateDriver(IUnknown* outer) { return new AsioDriver(outer, Win32AsioCalls()); }

// Only the sign of `change` matters: a positive value adds one object and any other takes one
// away. The count is the one the class factories use, so a living driver also keeps the DLL
// loaded.
void CountDriver(int change) {
    if (change > 0) {
        InterlockedIncrement(&g_module.objects);
    } else {
        InterlockedDecrement(&g_module.objects);
    }
}

}  // namespace asio

using namespace asio;

// Runs under the loader lock, so it does no more than record the module's state and walk the
// factory table; waiting for a thread here could deadlock.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Stops the attach and detach notices for threads, which nothing here handles; the worker
        // thread's start and end then do not call back into DllMain.
        DisableThreadLibraryCalls(module);
        OSVERSIONINFOA version = {};
        version.dwOSVersionInfoSize = sizeof version;
        g_module.platform = GetVersionExA(&version) ? version.dwPlatformId : 1;
        g_module.handle = module;
        for (const FactoryEntry& entry : kFactories) {
            if (entry.initialise != nullptr) {
                entry.initialise(TRUE);
            }
        }
    } else if (reason == DLL_PROCESS_DETACH) {
        for (const FactoryEntry& entry : kFactories) {
            if (entry.initialise != nullptr) {
                entry.initialise(FALSE);
            }
        }
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID class_id, REFIID iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    // The interface is tested before the class, so a request wrong in both answers E_NOINTERFACE.
    // `*out` is already null on this and later failures.
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    for (const FactoryEntry& entry : kFactories) {
        if (IsEqualGUID(class_id, *entry.class_id)) {
            auto* factory = new ClassFactory(entry);
            if (factory == nullptr) {
                return E_OUTOFMEMORY;
            }
            // The factory is born with no references; this one belongs to the caller, whose
            // Release deletes the factory.
            factory->AddRef();
            *out = static_cast<IClassFactory*>(factory);
            return S_OK;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return g_module.locks > 0 || g_module.objects > 0 ? S_FALSE : S_OK; }

extern "C" HRESULT WINAPI DllRegisterServer() {
    char path[MAX_PATH + 16];
    if (!ServerPath(path)) {
        return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_BUFFER_OVERFLOW);
    }
    Win32Registry registry;
    return RegisterServer(registry, kAsioNames, path);
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    // No server path is needed, since the removal does not depend on which file the class key
    // names.
    Win32Registry registry;
    return UnregisterServer(registry, kAsioNames);
}
