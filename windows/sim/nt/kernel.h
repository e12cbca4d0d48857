// The simulated NT kernel behind windows/sim/nt/ntddk.h, and what tests use to
// drive and inspect it: the Plug and Play manager with its simulated bus,
// user-mode processes, failure injection and the end checks.
//
// The NT interface is global by nature, so one Kernel is current per process
// at a time: a test's fixture creates it, and every NT call reaches it. That is
// the one global of this test code. Misuse of the NT interface (a violation)
// ends the process with exit code 3 and one message on standard error naming
// the call, the IRQL and the spin locks held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kwo/error.h"
#include "windows/sim/nt/ntddk.h"
#include "windows/sim/nt/registry.h"
#include "windows/sim/nt/user_memory.h"

namespace winsim {

class KernelState;
struct ProcessState;
struct RequestState;

// A simulated device on the bus: what its PDO answers. The default unit
// answers every Plug and Play request with success and internal device-control
// requests with STATUS_NOT_SUPPORTED.
class BusUnit {
  public:
    virtual ~BusUnit() = default;
    // Complete the request (IoCompleteRequest) or leave it pending.
    virtual NTSTATUS pnp(PDEVICE_OBJECT pdo, PIRP irp);
    virtual NTSTATUS internal_device_control(PDEVICE_OBJECT pdo, PIRP irp);
    virtual NTSTATUS power(PDEVICE_OBJECT pdo, PIRP irp);
    // Every other major function: STATUS_INVALID_DEVICE_REQUEST.
    virtual NTSTATUS other(PDEVICE_OBJECT pdo, PIRP irp);
};

struct PlugResult {
    int unit = 0;  // counts plugs from 1
    NTSTATUS status = STATUS_SUCCESS;
};

struct ShutdownResult {
    NTSTATUS status = STATUS_SUCCESS;  // the first failure, else success
    int devices = 0;
};

struct IoResult {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
};

struct OpenResult {
    NTSTATUS status = STATUS_SUCCESS;
    HANDLE handle = nullptr;  // null unless status is a success
};

// A device-control request of a simulated process that may stay pending.
class Request {
  public:
    explicit Request(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}
    bool done() const;
    // Waits for the completion (the safety net ends a wait that never ends).
    IoResult wait();
    // CancelIo: IoCancelIrp on the request; the caller still waits for it.
    bool cancel();

  private:
    std::shared_ptr<RequestState> state_;
};

// A simulated user-mode process: a handle table and the requests it sends,
// each on the calling host thread (RequestorMode UserMode).
class Process {
  public:
    explicit Process(ProcessState* state) : state_(state) {}
    ULONG id() const;
    // Win32 paths "\\.\X" and "\\?\X" open "\??\X"; NT paths are taken as they are.
    OpenResult open(std::string_view path, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE, ULONG share = 0,
                    ULONG disposition = FILE_OPEN, ULONG options = 0);
    NTSTATUS close(HANDLE handle);
    // A close as wine sends it: IRP_MJ_CLOSE at once, without IRP_MJ_CLEANUP,
    // even while requests on the handle are pending (they keep the file object
    // until they end).
    NTSTATUS close_only(HANDLE handle);
    // DeviceIoControl, waiting for a pending request.
    IoResult ioctl(HANDLE handle, ULONG code, void* input, ULONG input_length, void* output,
                   ULONG output_length);
    // DeviceIoControl on an overlapped handle: returns at once.
    Request ioctl_async(HANDLE handle, ULONG code, void* input, ULONG input_length, void* output,
                        ULONG output_length);
    // The end of the process: its pending requests are cancelled and waited for,
    // then its handles closed in the order they were opened, then its memory
    // freed.
    NTSTATUS exit();
    size_t handles() const;
    // The device a file handle of the process was opened on; null for a handle
    // that names no file.
    PDEVICE_OBJECT device_of(HANDLE handle) const;

    // User memory of the process (VirtualAlloc): a zero-filled area of the
    // bytes, below 4 GiB, ending at a page end with an inaccessible page after
    // it; valid until unmapped or the process ends. User-mode requests address
    // their records and data in such areas. A kernel places its processes'
    // areas one after another from the same address where that room is free,
    // so that scripts see the same addresses run after run.
    uint8_t* map(size_t bytes);
    // VirtualFree of an area by its first byte: later accesses fault.
    void unmap(const void* data);

    // Events of the process (CreateEvent, SetEvent, ResetEvent, a wait):
    // kernel event objects behind handles of its table, with the access given.
    // A handle that names no event is a violation here.
    HANDLE create_event(bool manual_reset, bool signalled = false, ACCESS_MASK access = EVENT_ALL_ACCESS);
    void set_event(HANDLE event);
    void reset_event(HANDLE event);
    // STATUS_WAIT_0, or STATUS_TIMEOUT once the virtual clock passed the
    // relative time-out (in 100 ns units; 0 polls; none waits without one).
    NTSTATUS wait(HANDLE event, std::optional<int64_t> timeout = std::nullopt);
    // An event's object referenced as a driver of the process would
    // reference it (released with ObDereferenceObject); how often KeSetEvent
    // set it; the references held beyond the handle's own.
    PKEVENT reference_event(HANDLE event);
    uint64_t event_sets(HANDLE event) const;
    LONG event_references(HANDLE event) const;

    // A process of the host itself (the callers of a user-mode build of the
    // kernel): its memory is whatever `memory` answers for, and a handle of
    // no file or event of its table names a host event when `adopt_event`
    // takes it. ObReferenceObjectByHandle then hands the driver a new event
    // object of its own for it: each KeSetEvent on the object calls `set`,
    // its last dereference `release` (all three under the kernel's lock: they
    // must not call the kernel). New handles of the process count from
    // 0x40000000, so that they never meet the host's own.
    struct HostHooks {
        std::function<bool(const void* address, size_t length)> memory;
        std::function<bool(HANDLE host, PKEVENT event)> adopt_event;
        std::function<void(PKEVENT event)> set;
        std::function<void(PKEVENT event)> release;
    };
    void make_host(HostHooks hooks);

    // Opens and device-control requests from kernel mode from now on
    // (RequestorMode KernelMode), as a ring-0 caller sends them through the
    // system's file services on its own thread: what a virtual device driver's
    // handles on a WDM device are.
    void send_from_kernel_mode();

  private:
    NTSTATUS end_handle(HANDLE handle, bool close_only);
    ProcessState* state_;
};

struct NameEntry {
    std::string path;  // "\Device\X" or "\DosDevices\X"
    bool link = false;
    std::string target;  // of a link
};

struct PoolTag {
    ULONG tag = 0;
    size_t blocks = 0;
    size_t bytes = 0;
};

struct ThreadInfo {
    PKTHREAD thread = nullptr;
    PKSTART_ROUTINE start = nullptr;
    KPRIORITY priority = 8;
    bool ended = false;
    int priority_changes = 0;
};

// A pool tag as the source spells it ('Ddk ' is "Ddk ").
std::string tag_text(ULONG tag);

// One call of ExSetTimerResolution and its answer.
struct TimerResolutionCall {
    ULONG desired = 0;
    bool set = false;
    ULONG result = 0;  // the resolution in force afterwards
    int requests = 0;  // the driver's requests held afterwards
};

// Something simulated that acts at points of the virtual clock (a bus's frame
// schedule). The thread that advances the clock calls it at DISPATCH_LEVEL
// whenever the clock reaches its next due time, in time order with the timers
// (at one instant, before the timers that expire then).
class ClockClient {
  public:
    virtual ~ClockClient() = default;
    // The next interrupt time it acts at, or INT64_MAX for none.
    virtual int64_t next_due() = 0;
    virtual void run_due(int64_t now) = 0;
};

// The registry calls a failure given to a key hits (bits).
enum RegistryCall : unsigned {
    kRegistryOpen = 1,    // ZwOpenKey
    kRegistryCreate = 2,  // ZwCreateKey, also of a key that exists
    kRegistryQuery = 4,   // ZwQueryValueKey
    kRegistrySet = 8,     // ZwSetValueKey
    kRegistryAll = 15,
};

// Units of the virtual clock.
constexpr int64_t kMillisecond = 10000;  // 100 ns units

class Kernel {
  public:
    Kernel();
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // The current simulated kernel; a violation when there is none.
    static Kernel& current();
    KernelState& state() { return *state_; }

    // Drivers and the Plug and Play manager. Every call here runs at
    // PASSIVE_LEVEL on the calling thread, as the system process.
    PDRIVER_OBJECT load_driver(std::string_view service, PDRIVER_INITIALIZE entry,
                               NTSTATUS* status = nullptr);
    NTSTATUS unload_driver(PDRIVER_OBJECT driver);
    // A new PDO of the simulated bus, the driver's AddDevice, then
    // IRP_MN_START_DEVICE to the top of the stack; a failed start is followed by
    // IRP_MN_REMOVE_DEVICE and the PDO is gone.
    PlugResult plug(PDRIVER_OBJECT driver, std::unique_ptr<BusUnit> unit = nullptr);
    // IRP_MN_SURPRISE_REMOVAL, then IRP_MN_REMOVE_DEVICE, then the PDO is gone.
    // STATUS_INVALID_PARAMETER for a unit that is not plugged.
    NTSTATUS unplug(int unit);
    std::vector<int> plugged() const;
    // A stop for a resource change, as the Plug and Play manager makes it:
    // IRP_MN_QUERY_STOP_DEVICE, then (when it succeeded) IRP_MN_STOP_DEVICE
    // and IRP_MN_START_DEVICE again. The query's status when it failed, else
    // the start's; STATUS_INVALID_PARAMETER for a unit that is not plugged.
    NTSTATUS stop_device(int unit);
    PDEVICE_OBJECT pdo(int unit) const;
    // The driver key of a unit's PDO (IoOpenDeviceRegistryKey with
    // PLUGPLAY_REGKEY_DRIVER), below \Registry\Machine: the media class's
    // subkey numbered by the unit from 0000. Its first open makes it; it
    // stays after the unit goes, as the class's keys do.
    static std::string driver_key(int unit);
    // IRP_MJ_SHUTDOWN to every device registered for it.
    ShutdownResult shutdown();
    // A device power request (IRP_MJ_POWER, IRP_MN_SET_POWER or
    // IRP_MN_QUERY_POWER for the device state) to the top of the unit's stack,
    // waited for. STATUS_INVALID_PARAMETER for a unit that is not plugged.
    IoResult power(int unit, UCHAR minor, DEVICE_POWER_STATE state);
    // A system power request (IRP_MN_QUERY_POWER or IRP_MN_SET_POWER for the
    // system state) to the top of the unit's stack, as the power manager sends
    // it, waited for. STATUS_INVALID_PARAMETER for a unit that is not plugged.
    IoResult system_power(int unit, UCHAR minor, SYSTEM_POWER_STATE state);
    // The device state a device power request last set at the unit's PDO
    // (the bus records it); PowerDeviceUnspecified before any, and for a unit
    // that is not plugged.
    DEVICE_POWER_STATE pdo_device_power(int unit) const;
    // PoRequestPowerIrp: the nth call from now fails with
    // STATUS_INSUFFICIENT_RESOURCES; its callbacks run at DISPATCH_LEVEL, as
    // Windows may run them, unless asked to run at PASSIVE_LEVEL.
    void fail_power_request(size_t nth);
    void run_power_callbacks_at_passive(bool passive);
    // Waits until no work item of ExQueueWorkItem is queued or running: false
    // when that never happened within the limit.
    bool wait_work_items(std::chrono::seconds limit = std::chrono::seconds(10));

    // User mode: processes are numbered by the test and made on first use.
    Process process(ULONG id);

    // Namespace.
    std::vector<NameEntry> names() const;
    // A link made by someone other than the driver (not an end-check finding).
    NTSTATUS create_link(std::string_view link, std::string_view target);
    NTSTATUS delete_link(std::string_view link);

    // Failure injection. Counts start with the next call.
    void fail_pool_allocation(ULONG nth, ULONG tag = 0);
    void fail_thread_creation(ULONG nth = 1, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
    // The nth IRP allocation from now (IoAllocateIrp, IoBuildDeviceIoControlRequest) answers null.
    void fail_irp_allocation(ULONG nth = 1);
    void fail_device_creation(std::string_view name, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
    void fail_link_creation(std::string_view link, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
    // The nth MmMapLockedPagesSpecifyCache from now answers null.
    void fail_mdl_mapping(ULONG nth = 1);
    void clear_failures();

    // The virtual clock, in 100 ns units from 0. It moves only when the test
    // advances it: on the calling thread (at PASSIVE_LEVEL, without spin
    // locks) every timer, wait time-out and clock client falls due in time
    // order, and each due DPC runs at DISPATCH_LEVEL, on this thread or on the
    // second processor. Timers and time-outs expire on the first tick of the
    // timer resolution in force at or after their due time.
    int64_t interrupt_time() const;
    void advance(int64_t units);
    void advance_ms(int64_t ms) { advance(ms * kMillisecond); }
    // The DPCs queued now run (advancing by nothing).
    void run_dpcs() { advance(0); }
    // The clock as a scenario moves it, so that what the driver's own threads
    // do shows at the same point of virtual time however the host schedules
    // them: one step to each boundary of step units (the bus's 1 ms frames)
    // at a time, the driver's threads settled (settle_threads) before each
    // step and after the last.
    void advance_settled(int64_t units, int64_t step = kMillisecond);
    // KeQuerySystemTime at interrupt time 0 (system time counts from 1601).
    void set_system_time(int64_t at_zero);
    // KeQueryTimeIncrement, which is also the coarsest timer resolution
    // (156,250: 15.625 ms, unless set).
    void set_time_increment(ULONG units);
    // Where DPCs without a target processor of their own run: 0 on the thread
    // that advances the clock, 1 on the second processor's own thread (a
    // kernel of two or more processors), concurrently with the test.
    void set_dpc_processor(int processor);
    void add_clock_client(std::weak_ptr<ClockClient> client);
    ULONG timer_resolution() const;
    std::vector<TimerResolutionCall> timer_resolution_calls() const;
    size_t timers_queued() const;
    size_t dpcs_queued() const;  // queued or running
    // Where the interrupt time starts, before anything is queued on the clock
    // (before the driver loads): tests cross the 32-bit millisecond count's
    // wrap this way.
    void set_clock_start(int64_t units);
    // How often the DPC object's routine has run (counts end with the pool
    // block that holds the object).
    uint64_t dpc_runs(const KDPC* dpc) const;
    // The driver's timer resolution requests held now.
    int timer_resolution_requests() const;
    // Called after every ExSetTimerResolution, on the caller's thread, outside
    // the kernel's lock (null: none).
    void on_timer_resolution(std::function<void(const TimerResolutionCall&)> observer);
    // Called with each DPC object and the interrupt time as its routine is
    // about to run, on the thread that runs it, at DISPATCH_LEVEL, outside
    // the kernel's lock (null: none).
    void on_dpc(std::function<void(const KDPC*, int64_t)> observer);
    // Called with each symbolic link's name as given once the link exists,
    // on the creating thread, outside the kernel's lock (null: none): what a
    // program may open from that moment.
    void on_link(std::function<void(const std::string&)> observer);

    // The registry below \Registry\Machine. Keys are named by their NT path
    // ("\Registry\Machine\SYSTEM\...") or by the path below it ("SYSTEM\...").
    // Loading a driver makes its service key, as its registration would.
    RegistryTree registry() const;
    void set_registry(RegistryTree tree);
    // Sets a value, making its key and the keys above it.
    void set_registry_value(std::string_view key, std::string_view name, ULONG type,
                            std::vector<uint8_t> data);
    void set_registry_dword(std::string_view key, std::string_view name, ULONG value);
    std::optional<RegistryValue> registry_value(std::string_view key, std::string_view name) const;
    bool registry_key_exists(std::string_view key) const;
    // The .reg text of registry_text.h, read over the tree or written from it.
    kwo::Status load_registry_text(std::string_view text);
    std::string registry_text() const;
    // The calls on the key (not those below it) fail with the status.
    void fail_registry_key(std::string_view key, NTSTATUS status, unsigned calls = kRegistryAll);
    size_t open_registry_keys() const;
    size_t mdls() const;
    // The calls of usbd.sys's USBD_GetUSBDIVersion so far.
    size_t usbd_version_calls() const;

    // Settings.
    void set_processors(int count);
    // The stand-in's checks (violations, the lock order, the IRQL and spin
    // locks of each thread, IRPs and the devices they reach, the routines the
    // kernel calls), on unless set. Off, spin locks, levels and the I/O
    // manager's calls do only what their callers see, for benchmarks of the
    // driver's own work. Switch only at PASSIVE_LEVEL while no spin lock is
    // held, no IRP is in flight and no routine runs.
    void set_checks(bool on);
    // The safety net of waits without a time-out (10 s unless set).
    void set_wait_limit_ms(int64_t ms);

    // Inspection.
    std::vector<PoolTag> pool() const;
    size_t pool_allocations() const;  // every ExAllocatePool* call so far
    std::vector<ThreadInfo> threads() const;
    size_t irps_outstanding() const;
    // Threads blocked in a wait of the kernel now; those waiting on the object.
    int waiting_threads() const;
    size_t waiting_on(const void* object) const;
    std::vector<PDEVICE_OBJECT> devices(PDRIVER_OBJECT driver) const;
    std::vector<PDEVICE_OBJECT> shutdown_registrations() const;

    // Waits, within the safety net, for every system thread that is not blocked
    // in a wait to return (a thread that has signalled its end may still be on
    // its way out of its start routine).
    void settle_threads();
    // Settles the threads, waits for the DPCs running (within the safety net),
    // and lists what is left behind, one finding a line: pool blocks by tag,
    // device objects, links, IRPs, threads, spin locks held, shutdown
    // registrations, open handles, plugged units, loaded drivers, queued
    // timers, queued or running DPCs and timer resolution requests.
    std::vector<std::string> end_checks();

    // A slot for a stand-in built over this kernel (the port class keeps its
    // record here): made on first use, destroyed with the kernel.
    template <class T>
    T& attached() {
        static const char key = 0;
        return *static_cast<T*>(
            attached_slot(&key, [] { return std::shared_ptr<void>(std::make_shared<T>()); }));
    }

  private:
    void* attached_slot(const void* key, const std::function<std::shared_ptr<void>()>& make);
    std::unique_ptr<KernelState> state_;
};

// A violation: prints "nt violation in CALL: WHAT; IRQL ...; locks held: ..."
// and ends the process with exit code 3.
[[noreturn]] void violation(const char* call, const char* format, ...) KWO_PRINTF_FORMAT(2, 3);

}  // namespace winsim
