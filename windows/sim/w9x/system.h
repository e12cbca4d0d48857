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

#include <functional>

#include "windows/mme/mm16_platform.h"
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
    void fail_vxd_load(const std::string& file);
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

    // ---- KERNEL, USER and MMSYSTEM of the 16-bit side
    mm16::HGLOBAL16 global_alloc(uint16_t flags, uint32_t bytes);
    void* global_lock(mm16::HGLOBAL16 handle);
    bool global_unlock(mm16::HGLOBAL16 handle);
    mm16::HGLOBAL16 global_free(mm16::HGLOBAL16 handle);
    mm16::HGLOBAL16 global_handle(const void* block) const;
    // The nth global allocation from now fails.
    void fail_global(int nth) { global_fails_at_ = global_calls_ + nth; }
    size_t global_blocks() const { return globals_.size(); }
    void unlock_segment(uint16_t segment) { unlocked_segments_.push_back(segment); }
    const std::vector<uint16_t>& unlocked_segments() const { return unlocked_segments_; }

    uint16_t win_exec(const char* command, uint16_t show);
    struct Exec {
        std::string command;
        uint16_t show = 0;
    };
    const std::vector<Exec>& execs() const { return execs_; }

    // timeGetDevCaps: the bounds, or a failure.
    void set_timer_caps(uint16_t minimum, uint16_t maximum) { timer_caps_ = {minimum, maximum}; }
    void fail_timer_caps() { timer_caps_fail_ = true; }
    uint16_t time_get_dev_caps(mm16::TIMECAPS* caps, uint16_t size);
    uint16_t time_begin_period(uint16_t period);
    uint16_t time_end_period(uint16_t period);
    // Each timeBeginPeriod ("begin N") and timeEndPeriod ("end N") in order.
    const std::vector<std::string>& period_calls() const { return period_calls_; }
    // The next timeSetEvent fails.
    void fail_timer_event() { timer_event_fails_ = true; }
    uint16_t time_set_event(uint16_t delay, uint16_t resolution, mm16::TimerCallback callback, uint32_t user,
                            uint16_t flags);
    uint16_t time_kill_event(uint16_t timer_id);
    size_t timers_running() const { return timers_.size(); }
    // The delay of each timeSetEvent asked, in order.
    const std::vector<uint16_t>& timer_delays() const { return timer_delays_; }
    uint32_t time_get_time() const;

    struct Callback {
        uint32_t callback = 0;
        uint16_t flags = 0, device = 0, message = 0;
        uint32_t user = 0, param1 = 0, param2 = 0;
    };
    bool driver_callback(const Callback& call);
    const std::vector<Callback>& callbacks() const { return callbacks_; }
    void clear_callbacks() { callbacks_.clear(); }
    void on_callback(std::function<void(const Callback&)> observer) { callback_observer_ = std::move(observer); }
    struct DefCall {
        uint32_t driver_id = 0;
        uint16_t driver = 0, message = 0;
        uint32_t param1 = 0, param2 = 0;
    };
    uint32_t def_driver_proc(const DefCall& call);
    const std::vector<DefCall>& def_calls() const { return def_calls_; }

    // ---- The processor and the clock of the 16-bit side
    uint16_t irq_save();
    void irq_restore(uint16_t flags);
    bool interrupts_enabled() const { return interrupts_; }
    // Runs `call` as from interrupt time at the kth re-enable of the
    // interrupt flag from now (k from 1).
    void inject_at_reenable(int k, std::function<void()> call);
    int reenables() const { return reenables_; }
    void fpu_save() { ++fpu_depth_; ++fpu_saves_; }
    void fpu_restore();
    int fpu_saves() const { return fpu_saves_; }
    // The virtual clock moves on by ms, 1 ms at a time: the kernel and the
    // unit run, then the timers that fell due fire (while the interrupt flag
    // is set; else at its next re-enable).
    void advance_ms(int ms);
    void wait_poll() { advance_ms(1); }

    // The wave ring header's reads: during the next position read of the
    // block, before its load number `at` (counted from 0 over the sequence
    // and the two halves), the header becomes sequence:low:high.
    struct Tear {
        int at = 0;
        uint16_t sequence = 0;
        uint32_t low = 0, high = 0;
    };
    void tear_next_read(const void* block, std::vector<Tear> tears);
    uint32_t load_ring_header(const void* block, mm16::RingHeaderField field);
    int ring_header_loads() const { return ring_header_loads_; }

    // What is left that should not be: heap, page and global blocks, open
    // handles, loaded VxDs, registered DirectSound drivers, running timers,
    // and the balance of the timer periods and FPU saves.
    std::vector<std::string> end_checks() const;
    // A misuse found on the way (more period ends than begins): its message.
    const std::vector<std::string>& violations() const { return violations_; }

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

    struct Global {
        void* block = nullptr;
        uint32_t bytes = 0;
        int locks = 0;
    };
    void fire_due_timers();
    void deliver_pending();
    std::map<mm16::HGLOBAL16, Global> globals_;
    mm16::HGLOBAL16 next_global_ = 0x0100;
    int global_calls_ = 0, global_fails_at_ = -1;
    std::vector<uint16_t> unlocked_segments_;
    std::vector<Exec> execs_;
    mm16::TIMECAPS timer_caps_{1, 1000000 / 1000};
    bool timer_caps_fail_ = false;
    std::vector<std::string> period_calls_;
    std::map<uint16_t, int> periods_;
    bool timer_event_fails_ = false;
    struct Timer {
        uint16_t delay = 0;
        mm16::TimerCallback callback = nullptr;
        uint32_t user = 0;
        int64_t due = 0;  // ms
    };
    std::map<uint16_t, Timer> timers_;
    uint16_t next_timer_ = 1;
    std::vector<uint16_t> timer_delays_;
    std::vector<Callback> callbacks_;
    std::function<void(const Callback&)> callback_observer_;
    std::vector<DefCall> def_calls_;
    bool interrupts_ = true;
    bool in_interrupt_ = false;
    int reenables_ = 0;
    std::vector<std::pair<int, std::function<void()>>> injected_;
    int fpu_depth_ = 0, fpu_saves_ = 0;
    int64_t now_ms_ = 0;
    std::vector<std::string> violations_;
    const void* torn_block_ = nullptr;
    std::vector<Tear> tears_;
    int tear_loads_ = 0;
    int ring_header_loads_ = 0;
};

// The NT stand-in's process whose handles NtKern's opens are.
constexpr ULONG kNtKernProcess = 98;

// The VXDLDR device id.
constexpr uint16_t kVxdldrDeviceId = 0x0027;

}  // namespace winsim
