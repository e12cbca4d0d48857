// The Windows 98 stand-in's ring-0 services, and the VxD's service calls that
// reach the current system.
#include "windows/sim/w9x/system.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "windows/sim/nt/low_arena.h"
#include "windows/sim/w9x/violation.h"

namespace winsim {
namespace {

// The current system: process-wide, as the VxD's service calls are.
W9xSystem* g_current = nullptr;

constexpr uint32_t kPageBytes = 4096;

// Files are looked up by lower-cased name, so "DSOUND.VXD" and "dsound.vxd" reach the same entry.
// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string file_key(const char* file) {
    std::string key;
    for (const char* c = file; *c; ++c) key += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return key;
}

}  // namespace

// Does not return, and callers rely on that: heap_free, for one, uses its iterator straight after
// the check.
void w9x_violation(const char* call, const char* format, ...) {
    std::fprintf(stderr, "w9x violation in %s: ", call);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    // Flushed by hand, because _Exit runs no destructors or exit handlers and need not flush
    // streams.
    std::fflush(stderr);
    std::_Exit(3);
}

// Systems nest: the one that was current is remembered and comes back in the destructor, so they
// must be destroyed in reverse order of creation. The kernel is held by reference and must outlive
// the system.
W9xSystem::W9xSystem(Kernel& kernel) : kernel_(kernel), previous_(g_current) {
    g_current = this;
    kernel_.process(kNtKernProcess).send_from_kernel_mode();
    // Registered without a descriptor block, dsound.vxd can be loaded and counted but gets no
    // driver state and no API entry.
    add_vxd_file("dsound.vxd", nullptr, 0x357E, "DSOUND");
}

W9xSystem::~W9xSystem() {
    // Whatever was left open or allocated is returned here without a report, so end_checks has to
    // be asked before destruction.
    for (auto& [handle, nt] : handles_) kernel_.process(kNtKernProcess).close(nt);
    for (auto& [block, bytes] : heap_) LowArena::shared().release(block);
    for (auto& [block, bytes] : pages_) LowArena::shared().release(block);
    for (auto& [handle, global] : globals_) LowArena::shared().release(global.block);
    g_current = previous_;
}

W9xSystem& W9xSystem::current() {
    if (!g_current) w9x_violation("a system service", "no Windows 98 stand-in is running");
    return *g_current;
}

// ---- VMM

uint32_t W9xSystem::map_flat(uint16_t selector, uint16_t offset) const {
    if (invalid_selectors_.count(selector)) return tvds::kMapFlatFailed;
    // There is no descriptor table: the flat address is the far pointer's own bits, so
    // 0x0028:0x0010 maps to 0x00280010. The cast comes before the shift, as a selector from 0x8000
    // up would otherwise shift into the sign bit of an int.
    return static_cast<uint32_t>(selector) << 16 | offset;
}

void* W9xSystem::heap_allocate(uint32_t bytes, uint32_t flags) {
    // Counted first and compared second, so fail_heap(1) fails the next call. Failed calls count
    // as well.
    if (++heap_calls_ == heap_fails_at_) return nullptr;
    void* block = LowArena::shared().allocate(bytes ? bytes : 1);
    // Without HEAPZEROINIT the contents are whatever was there: a pattern.
    std::memset(block, (flags & tvds::HEAPZEROINIT) ? 0 : 0xA5, bytes);
    heap_[block] = bytes;
    return block;
}

void W9xSystem::heap_free(void* block) {
    auto it = heap_.find(block);
    // A block that was already freed is no longer in the map, so a double free stops here like a
    // foreign pointer.
    if (it == heap_.end()) w9x_violation("_HeapFree", "%p is no heap block", block);
    heap_.erase(it);
    LowArena::shared().release(block);
}

void* W9xSystem::page_allocate(uint32_t pages) {
    // The counter moves even for a request of zero pages, which therefore uses up a place in the
    // fail_pages count.
    if (++page_calls_ == page_fails_at_ || pages == 0) return nullptr;
    // Blocks are page-aligned as well as page-sized: 3 pages give 12288 bytes at a multiple of
    // 4096. They are zeroed on each call, as there is no flag to ask for it.
    void* block = LowArena::shared().allocate(pages * kPageBytes, kPageBytes);
    std::memset(block, 0, pages * kPageBytes);
    pages_[block] = pages;
    return block;
}

void W9xSystem::page_free(void* block) {
    auto it = pages_.find(block);
    if (it == pages_.end()) w9x_violation("_PageFree", "%p is no page block", block);
    pages_.erase(it);
    LowArena::shared().release(block);
}

size_t W9xSystem::heap_blocks() const { return heap_.size(); }
size_t W9xSystem::page_blocks() const { return pages_.size(); }

// ---- NtKern

int32_t W9xSystem::create_file(tvds::KernelHandle* handle, const tvds::KernelCreateFile& create) {
    CreateCall call;
    // Lengths are in bytes and a character takes two, so an odd length cannot be a name. The name
    // is counted and needs no terminator: a length of 10 reads 5 characters.
    if (!create.Name || create.NameLength % 2 || create.NameLength > create.NameMaximumLength)
        w9x_violation("NtKernCreateFile", "a bad counted name");
    call.name.assign(reinterpret_cast<const char16_t*>(create.Name), create.NameLength / 2);
    call.length = create.NameLength;
    call.maximum_length = create.NameMaximumLength;
    call.access = create.DesiredAccess;
    call.share = create.ShareAccess;
    call.attributes = create.FileAttributes;
    call.disposition = create.CreateDisposition;
    call.options = create.CreateOptions;
    std::string path;
    // The kernel's open takes a narrow path, so characters from 0x80 up become '?'. The recorded
    // call keeps the name as given.
    for (char16_t c : call.name) path += c < 0x80 ? static_cast<char>(c) : '?';
    // The open is made with FILE_OPEN whatever disposition was asked for; the one asked for is
    // kept in creates().
    OpenResult open = kernel_.process(kNtKernProcess).open(path, create.DesiredAccess, create.ShareAccess,
                                                           FILE_OPEN, create.CreateOptions);
    call.status = open.status;
    // Recorded before the status is tested, so failed opens are listed too. On failure the
    // caller's handle is left unwritten.
    creates_.push_back(call);
    if (!NT_SUCCESS(open.status)) return open.status;
    tvds::KernelHandle ours = static_cast<tvds::KernelHandle>(reinterpret_cast<uintptr_t>(open.handle));
    // Callers hold the converted value; the map leads back to the kernel's own HANDLE, which
    // device_control and close need.
    handles_[ours] = open.handle;
    *handle = ours;
    return STATUS_SUCCESS;
}

int32_t W9xSystem::device_control(tvds::KernelHandle handle, uint32_t code, void* input, uint32_t input_length,
                                  void* output, uint32_t output_length, int32_t* status,
                                  uint32_t* information) {
    KernelRequest request;
    request.code = code;
    request.length = input_length;
    // Copies the buffer as whole 32-bit words and drops a remainder: 10 bytes give 2 words. A null
    // buffer gives zeros.
    auto words = [&](const void* at) {
        std::vector<int32_t> w(input_length / 4);
        if (at && !w.empty()) std::memcpy(w.data(), at, w.size() * 4);
        return w;
    };
    request.sent = words(input);
    auto it = handles_.find(handle);
    // The answer for an unknown handle. Such a request does not reach the kernel but is still
    // logged with this status.
    IoResult result{STATUS_INVALID_HANDLE, 0};
    if (it != handles_.end()) {
        result = kernel_.process(kNtKernProcess).ioctl(it->second, code, input, input_length, output, output_length);
    }
    // The input buffer is read a second time because a driver may write its answer over the
    // request; comparing sent with answered shows what changed.
    request.answered = words(input);
    request.status = result.status;
    requests_.push_back(request);
    *status = result.status;
    *information = static_cast<uint32_t>(result.information);
    return result.status;
}

int32_t W9xSystem::close(tvds::KernelHandle handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return STATUS_INVALID_HANDLE;
    // The entry is removed whatever the kernel answers, so a second close of the same handle gets
    // STATUS_INVALID_HANDLE.
    NTSTATUS status = kernel_.process(kNtKernProcess).close(it->second);
    handles_.erase(it);
    return status;
}

std::vector<KernelRequest> W9xSystem::take_requests() {
    std::vector<KernelRequest> taken;
    // The swap hands over the log and leaves an empty one, so each request is returned once.
    taken.swap(requests_);
    return taken;
}

// ---- VXDLDR

void W9xSystem::add_vxd_file(const std::string& file, const tvds::VxdDdb* ddb, uint16_t device_id,
                             const std::string& name) {
    // Adding a file again replaces its descriptor, id and name, but keeps its load count, request
    // count and state.
    VxdFile& entry = files_[file_key(file.c_str())];
    entry.ddb = ddb;
    entry.device_id = device_id;
    entry.name = name;
}

// A set holds the names, so arming the same file twice before a load still fails only one load.
void W9xSystem::fail_vxd_load(const std::string& file) { failing_loads_.insert(file_key(file.c_str())); }

// Returns 0 for success and 1 for failure. It only counts and prepares state; the control
// procedure is not called here but in vxdldr_api.
int32_t W9xSystem::load_device(const char* file, uint32_t flags, tvds::VxdDeviceInfo* info) {
    (void)flags;
    std::string key = file_key(file);
    auto it = files_.find(key);
    if (it == files_.end()) return 1;
    VxdFile& entry = it->second;
    // Counted before the armed failure is looked at, so load_requests includes failed loads of
    // known files.
    entry.requests++;
    if (failing_loads_.erase(key)) return 1;
    // Only the first load creates the state; later ones raise the count and share it. After the
    // last unload a new load starts from zeros again.
    if (entry.loaded++ == 0 && entry.ddb) {
        entry.state = std::make_unique<tvds::VxdDriver>();
        std::memset(entry.state.get(), 0, sizeof(tvds::VxdDriver));
    }
    if (info) {
        info->DeviceId = entry.device_id;
        // The name points into the file's entry and is valid as long as that entry's name is not
        // replaced.
        info->Name = entry.name.c_str();
    }
    return 0;
}

int32_t W9xSystem::unload_device(uint16_t device_id, const char* name) {
    for (auto& [key, entry] : files_) {
        // A nonzero id decides alone and the name is ignored. With id 0 the module name is
        // compared exactly, case included, so it is "DSOUND" and not the file name.
        bool match = device_id ? entry.device_id == device_id : name && entry.name == name;
        if (!match || entry.loaded == 0) continue;
        // The state lives until the last unload: after two loads, one unload leaves it in place.
        // Pointers from vxd_state are dead once it is reset.
        if (--entry.loaded == 0) entry.state.reset();
        return 0;
    }
    return 1;
}

int W9xSystem::load_count(const std::string& file) const {
    auto it = files_.find(file_key(file.c_str()));
    return it == files_.end() ? 0 : it->second.loaded;
}

int W9xSystem::load_requests(const std::string& file) const {
    auto it = files_.find(file_key(file.c_str()));
    return it == files_.end() ? 0 : it->second.requests;
}

tvds::VxdDriver* W9xSystem::vxd_state(const std::string& file) {
    auto it = files_.find(file_key(file.c_str()));
    return it == files_.end() ? nullptr : it->second.state.get();
}

W9xSystem::VxdFile* W9xSystem::file_by_id(uint16_t device_id) {
    for (auto& [key, entry] : files_) {
        // A file that is known but not loaded is passed over, so a null result also means "not
        // loaded now".
        if (entry.device_id == device_id && entry.loaded) return &entry;
    }
    return nullptr;
}

const W9xSystem::VxdFile* W9xSystem::file_by_id(uint16_t device_id) const {
    // Dropping const is sound here, since the search changes nothing and the result is const
    // again.
    return const_cast<W9xSystem*>(this)->file_by_id(device_id);
}

void W9xSystem::vxdldr_api(tvds::ClientRegisters* client) {
    auto fail = [&] { client->Flags |= tvds::kCarryFlag; };
    // Carry is cleared at the start so that each path which returns without fail() reports
    // success.
    client->Flags &= static_cast<uint16_t>(~tvds::kCarryFlag);
    if (client->AX == 1) {
        const char* file = tvds::PointerOf<const char>(map_flat(client->DS, client->DX));
        if (!file) return fail();
        tvds::VxdDeviceInfo info{};
        if (load_device(file, 0, &info) != 0) return fail();
        VxdFile* entry = file_by_id(info.DeviceId);
        // A control procedure that returns zero refuses the start, and the load just made is taken
        // back. VxDs without a descriptor block have no procedure to ask.
        if (entry && entry->ddb && !entry->ddb->ControlProc(entry->state.get(), tvds::SYS_DYNAMIC_DEVICE_INIT)) {
            unload_device(info.DeviceId, nullptr);
            return fail();
        }
        return;
    }
    if (client->AX == 2) {
        VxdFile* entry = file_by_id(client->BX);
        if (!entry) return fail();
        // The exit message goes out before the unload, because the last unload frees the state
        // that the procedure works on.
        if (entry->ddb && !entry->ddb->ControlProc(entry->state.get(), tvds::SYS_DYNAMIC_DEVICE_EXIT)) {
            return fail();  // refused: it stays loaded
        }
        unload_device(client->BX, nullptr);
        return;
    }
    fail();
}

// API entries as far pointers: selector 0x0028 + device id, offset 0.
uint32_t W9xSystem::api_entry(uint16_t device_id) const {
    // VXDLDR has no entry among the files, so it is answered first. Its id 0x0027 gives selector
    // 0x004F and the entry 0x004F0000.
    if (device_id == kVxdldrDeviceId) return vxdldr_present_ ? (0x0028u + device_id) << 16 : 0;
    const VxdFile* entry = file_by_id(device_id);
    if (!entry || !entry->ddb) return 0;
    return (0x0028u + device_id) << 16;
}

void W9xSystem::far_call(uint32_t entry, tvds::ClientRegisters* client) {
    ApiCall call;
    call.in = *client;
    uint16_t device_id = static_cast<uint16_t>((entry >> 16) - 0x0028u);
    // The id is worked back from the selector, 0x004F - 0x0028 = 0x0027, and the entry is computed
    // anew. That catches a nonzero offset and an entry kept from a VxD that has since been
    // unloaded.
    if (entry == 0 || api_entry(device_id) != entry) w9x_violation("a far call", "0x%08X is no API entry", entry);
    if (device_id == kVxdldrDeviceId) {
        vxdldr_api(client);
    } else {
        VxdFile* file = file_by_id(device_id);
        // The file cannot be null here: the check above passes only for a loaded VxD with a
        // descriptor block.
        file->ddb->PmApiProc(file->state.get(), client);
    }
    call.out = *client;
    // Logged after the call returns, so a far call made from within another one is listed before
    // it.
    api_calls_.push_back(call);
}

// ---- dsound.vxd

int32_t W9xSystem::register_ds_driver(void* driver, uint32_t flags) {
    (void)flags;
    if (ds_register_fails_) {
        ds_register_fails_ = false;
        return 1;
    }
    // Duplicates are not filtered: a driver registered twice is listed twice, and each
    // deregistration removes one.
    ds_drivers_.push_back(driver);
    return 0;
}

int32_t W9xSystem::deregister_ds_driver(void* driver, uint32_t flags) {
    (void)flags;
    for (auto it = ds_drivers_.begin(); it != ds_drivers_.end(); ++it) {
        if (*it == driver) {
            ds_drivers_.erase(it);
            return 0;
        }
    }
    return 1;
}

// An empty result means nothing is left over. Loaded files include dsound.vxd, and misuse noted
// along the way is added at the end.
std::vector<std::string> W9xSystem::end_checks() const {
    std::vector<std::string> found;
    if (!heap_.empty()) found.push_back(std::to_string(heap_.size()) + " heap blocks");
    if (!pages_.empty()) found.push_back(std::to_string(pages_.size()) + " page blocks");
    if (!handles_.empty()) found.push_back(std::to_string(handles_.size()) + " kernel handles");
    for (const auto& [key, entry] : files_) {
        if (entry.loaded) found.push_back(key + " loaded");
    }
    if (!ds_drivers_.empty()) found.push_back(std::to_string(ds_drivers_.size()) + " DirectSound drivers");
    if (!globals_.empty()) found.push_back(std::to_string(globals_.size()) + " global blocks");
    if (!timers_.empty()) found.push_back(std::to_string(timers_.size()) + " timers running");
    for (const auto& [period, count] : periods_) {
        // Zero counts are skipped, since balanced begins and ends leave their entry in the map.
        if (count) found.push_back("timer period " + std::to_string(period) + " held " + std::to_string(count) + " times");
    }
    if (fpu_depth_) found.push_back(std::to_string(fpu_depth_) + " FNSAVE without FRSTOR");
    for (const std::string& violation : violations_) found.push_back(violation);
    return found;
}

}  // namespace winsim

// ---- The VxD's service calls

namespace tvds {

using winsim::W9xSystem;

uint32_t Map_Flat(uint16_t selector, uint16_t offset) { return W9xSystem::current().map_flat(selector, offset); }
void* _PageAllocate(uint32_t pages) { return W9xSystem::current().page_allocate(pages); }
void _PageFree(void* memory) { W9xSystem::current().page_free(memory); }
void* _HeapAllocate(uint32_t bytes, uint32_t flags) { return W9xSystem::current().heap_allocate(bytes, flags); }
void _HeapFree(void* memory) { W9xSystem::current().heap_free(memory); }
uint32_t _lstrlen(const char* text) { return static_cast<uint32_t>(std::strlen(text)); }
char* _lstrcpyn(char* to, const char* from, uint32_t characters) {
    if (characters == 0) return to;
    uint32_t i = 0;
    // The limit includes the terminator: with 4 characters "DSOUND" becomes "DSO", and with 1 the
    // result is an empty string. A limit of 0 writes nothing, not even the terminator.
    for (; i + 1 < characters && from[i]; ++i) to[i] = from[i];
    to[i] = 0;
    return to;
}

uint32_t _NTKERN_Get_Version() { return W9xSystem::current().ntkern_version(); }
int32_t NtKernCreateFile(KernelHandle* handle, const KernelCreateFile& create) {
    return W9xSystem::current().create_file(handle, create);
}
int32_t NtKernDeviceIoControl(KernelHandle handle, uint32_t code, void* input, uint32_t input_length,
                              void* output, uint32_t output_length, int32_t* status, uint32_t* information) {
    return W9xSystem::current().device_control(handle, code, input, input_length, output, output_length, status,
                                               information);
}
int32_t NtKernClose(KernelHandle handle) { return W9xSystem::current().close(handle); }

int32_t VXDLDR_LoadDevice(const char* file, uint32_t flags, VxdDeviceInfo* info) {
    // This path does not send SYS_DYNAMIC_DEVICE_INIT, unlike a load through the 16-bit API entry.
    return W9xSystem::current().load_device(file, flags, info);
}
int32_t VXDLDR_UnloadDevice(uint16_t device_id, const char* name) {
    return W9xSystem::current().unload_device(device_id, name);
}

int32_t DSOUND_RegisterDeviceDriver(void* driver, uint32_t flags) {
    return W9xSystem::current().register_ds_driver(driver, flags);
}
int32_t DSOUND_DeregisterDeviceDriver(void* driver, uint32_t flags) {
    return W9xSystem::current().deregister_ds_driver(driver, flags);
}

}  // namespace tvds
