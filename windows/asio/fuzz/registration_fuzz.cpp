// The registration steps over earlier registry entries taken from the input:
// byte 0 says which keys exist (bit 0 the class key, 1 its InprocServer32,
// 2 SOFTWARE\ASIO, 3 the driver entry, 4 subkeys below both); the rest is
// the InprocServer32 value's bytes, as any program may have written them (any
// length, any bytes, terminated or not), then after a 0xFF byte the driver
// entry's subkey name. Checked: registration succeeds, writes the driver
// entry as exactly its two values, and either keeps the class key (its server
// names another file) or writes it as its two keys; unregistration then
// leaves neither.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "windows/asio/asio_registration.h"
#include "windows/asio/tests/memory_registry.h"

namespace {

constexpr const char* kServer = "C:\\windows\\system32\\Tvlx7360.dll";
const std::string kClassKey = "HKCR\\CLSID\\{9926DBC4-2B13-4660-A435-188B467C8A85}";
const std::string kDriverKey = "HKLM\\SOFTWARE\\ASIO\\Tavrel Q-FORMA NQ";

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "registration: %s\n", what);
        std::abort();
    }
}

// The lines of the dump from `key`'s own line up to the next key outside it.
std::string Part(const std::string& dump, const std::string& key) {
    const size_t at = dump.find(key + "\n");
    if (at == std::string::npos) {
        return {};
    }
    size_t end = at;
    while (end < dump.size()) {
        const size_t next = dump.find('\n', end) + 1;
        end = next;
        if (end >= dump.size() || (dump[end] != ' ' && dump.compare(end, key.size(), key) != 0)) {
            break;
        }
    }
    return dump.substr(at, end - at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t flags = data[0];
    std::string server(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string subkey = "Sub";
    const size_t cut = server.find('\xFF');
    if (cut != std::string::npos) {
        subkey = server.substr(cut + 1);
        server.resize(cut);
    }
    if (subkey.empty() || subkey.find('\\') != std::string::npos || subkey.size() > 200) {
        subkey = "Sub";
    }
    asio::MemoryRegistry registry;
    if (flags & 1) {
        registry.Put(kClassKey, "", "Another", true);
    }
    if (flags & 2) {
        registry.Put(kClassKey + "\\InprocServer32", "", server, true);
    }
    if (flags & 4) {
        registry.Put("HKLM\\SOFTWARE\\ASIO");
    }
    if (flags & 8) {
        registry.Put(kDriverKey, "Extra", server, true);
    }
    if (flags & 16) {
        registry.Put(kClassKey + "\\" + subkey + "\\" + subkey);
        registry.Put(kDriverKey + "\\" + subkey);
    }
    const std::string before = registry.Dump();
    Check(asio::RegisterServer(registry, asio::kAsioNames, kServer) == 0, "registration failed");
    const std::string after = registry.Dump();
    Check(Part(after, kDriverKey) == kDriverKey + "\n  CLSID={9926DBC4-2B13-4660-A435-188B467C8A85}\\x00\n" +
                                         "  Description=Tavrel Q-FORMA NQ\\x00\n",
          "the driver entry is not exactly its two values");
    const std::string written = kClassKey + "\n  @=Tavrel Q-FORMA NQ\\x00\n" + kClassKey + "\\InprocServer32\n" +
                                "  @=" + kServer + "\\x00\n  ThreadingModel=Apartment\\x00\n";
    const std::string class_after = Part(after, kClassKey);
    Check(class_after == written || ((flags & 2) && class_after == Part(before, kClassKey)),
          "the class key is neither kept nor written as its two keys");
    Check(registry.open_handles() == 0, "a key left open");
    Check(asio::UnregisterServer(registry, asio::kAsioNames) == 0, "unregistration failed");
    const std::string gone = registry.Dump();
    Check(Part(gone, kClassKey).empty(), "the class key is left");
    Check(gone.find("Tavrel") == std::string::npos, "the driver entry is left");
    return 0;
}
