// A Windows 98 stand-in for the ring-0 side of the 98/ME multimedia path (test
// code): the VMM's memory and mapping services, NtKern carried into the NT
// stand-in as kernel-mode requests, VXDLDR with its 16-bit API entry, INT 2Fh
// function 1684h and the far call into a VxD's API entry, and a registration
// recorder for dsound.vxd.
//
// One system at a time is current (the VxD's service calls reach it); it runs
// over a simulated NT kernel on which the 98/ME kernel driver is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "windows/sim/nt/kernel.h"
#include "windows/vxd/bridge.h"

namespace winsim {

// One device-control request NtKern carried, as the kernel received it.
struct KernelRequest {
    uint32_t code = 0;
    uint32_t length = 0;
    std::vector<int32_t> sent;      // the record's words as sent
    std::vector<int32_t> answered;  // and after the request
    NTSTATUS status = STATUS_SUCCESS;
};

// One call of a VxD's API entry: the client registers before and after.
struct ApiCall {
    tvds::ClientRegisters in{};
    tvds::ClientRegisters out{};
};

class W9xSystem {
  public:
    // A system over `kernel`; it becomes the current one.
    explicit W9xSystem(Kernel& kernel);
    ~W9xSystem();
    W9xSystem(const W9xSystem&) = delete;
    W9xSystem& operator=(const W9xSystem&) = delete;

    // The current system; a violation when there is none.
    static W9xSystem& current();
    Kernel& kernel() { return kernel_; }

    // ---- VMM
    uint32_t map_flat(uint16_t selector, uint16_t offset) const;
    // Map_Flat answers 0xFFFFFFFF for the selector from now on.
    void invalidate_selector(uint16_t selector) { invalid_selectors_.insert(selector); }
    void* heap_allocate(uint32_t bytes, uint32_t flags);
    void heap_free(void* block);
    void* page_allocate(uint32_t pages);
    void page_free(void* block);
    // The nth heap or page allocation from now fails.
    void fail_heap(int nth) { heap_fails_at_ = heap_calls_ + nth; }
    void fail_pages(int nth) { page_fails_at_ = page_calls_ + nth; }
    size_t heap_blocks() const;
    size_t page_blocks() const;

    // ---- NtKern
    void set_ntkern_version(uint32_t version) { ntkern_version_ = version; }
    uint32_t ntkern_version() const { return ntkern_version_; }
    int32_t create_file(tvds::KernelHandle* handle, const tvds::KernelCreateFile& create);
    int32_t device_control(tvds::KernelHandle handle, uint32_t code, void* input, uint32_t input_length,
                           void* output, uint32_t output_length, int32_t* status, uint32_t* information);
    int32_t close(tvds::KernelHandle handle);
    // Every device-control request carried since the last call.
    std::vector<KernelRequest> take_requests();
    size_t open_handles() const { return handles_.size(); }
    // Each open's name and access, share and disposition as given.
    struct CreateCall {
        std::u16string name;
        uint16_t length = 0, maximum_length = 0;
        uint32_t access = 0, share = 0, attributes = 0, disposition = 0, options = 0;
        NTSTATUS status = STATUS_SUCCESS;
    };
    const std::vector<CreateCall>& creates() const { return creates_; }

    // ---- VXDLDR, the VxD side
    // A file VXDLDR can load: a VxD with its descriptor block (its state a
    // fresh zero-filled VxdDriver) or, without one, a VxD of the system.
    void add_vxd_file(const std::string& file, const tvds::VxdDdb* ddb, uint16_t device_id,
                      const std::string& name);
    // The next load of the file fails.
    void fail_vxd_load(const std::string& file) { failing_loads_.insert(file); }
    int32_t load_device(const char* file, uint32_t flags, tvds::VxdDeviceInfo* info);
    int32_t unload_device(uint16_t device_id, const char* name);
    // How often the file is loaded now (0: not loaded), and was asked for.
    int load_count(const std::string& file) const;
    int load_requests(const std::string& file) const;
    // The state of a loaded VxD with a descriptor block, null when not loaded.
    tvds::VxdDriver* vxd_state(const std::string& file);

    // ---- VXDLDR's 16-bit API entry, INT 2Fh 1684h and the far call
    // AX = 1: load the file named at DS:DX (a far pointer), then its control
    // procedure with SYS_DYNAMIC_DEVICE_INIT; AX = 2: SYS_DYNAMIC_DEVICE_EXIT
    // and the unload of the device id in BX. Carry set on failure.
    void vxdldr_api(tvds::ClientRegisters* client);
    // The API entry of a loaded VxD by device id as a far pointer
    // (selector << 16 | offset), 0 for none. VXDLDR's own is there unless
    // removed.
    uint32_t api_entry(uint16_t device_id) const;
    void remove_vxdldr() { vxdldr_present_ = false; }
    // A far call to an API entry with the client registers.
    void far_call(uint32_t entry, tvds::ClientRegisters* client);
    const std::vector<ApiCall>& api_calls() const { return api_calls_; }

    // ---- dsound.vxd
    int32_t register_ds_driver(void* driver, uint32_t flags);
    int32_t deregister_ds_driver(void* driver, uint32_t flags);
    void fail_ds_register() { ds_register_fails_ = true; }
    const std::vector<void*>& ds_drivers() const { return ds_drivers_; }

    // What is left that should not be: heap and page blocks, open handles,
    // loaded VxDs, registered DirectSound drivers.
    std::vector<std::string> end_checks() const;

  private:
    struct VxdFile {
        const tvds::VxdDdb* ddb = nullptr;
        uint16_t device_id = 0;
        std::string name;
        int loaded = 0;
        int requests = 0;
        std::unique_ptr<tvds::VxdDriver> state;
    };
    VxdFile* file_by_id(uint16_t device_id);
    const VxdFile* file_by_id(uint16_t device_id) const;

    Kernel& kernel_;
    W9xSystem* previous_ = nullptr;
    std::set<uint16_t> invalid_selectors_;
    std::map<void*, size_t> heap_;
    std::map<void*, size_t> pages_;
    int heap_calls_ = 0, heap_fails_at_ = -1;
    int page_calls_ = 0, page_fails_at_ = -1;
    uint32_t ntkern_version_ = 0x040A;
    std::map<tvds::KernelHandle, HANDLE> handles_;
    std::vector<KernelRequest> requests_;
    std::vector<CreateCall> creates_;
    std::map<std::string, VxdFile> files_;
    std::set<std::string> failing_loads_;
    bool vxdldr_present_ = true;
    std::vector<ApiCall> api_calls_;
    std::vector<void*> ds_drivers_;
    bool ds_register_fails_ = false;
};

// The NT stand-in's process whose handles NtKern's opens are.
constexpr ULONG kNtKernProcess = 98;

// The VXDLDR device id.
constexpr uint16_t kVxdldrDeviceId = 0x0027;

}  // namespace winsim
