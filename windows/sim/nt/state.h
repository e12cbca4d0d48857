// The simulated kernel's own records: objects, threads, IRPs, pool, names and
// processes. Shared by the files of the stand-in; tests use kernel.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "windows/sim/nt/kernel.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/nt/low_memory.h"

namespace winsim {

using Clock = std::chrono::steady_clock;

// Dispatcher object types, as NT numbers them.
constexpr UCHAR kEventNotification = 0;
constexpr UCHAR kEventSynchronization = 1;
constexpr UCHAR kThreadObject = 6;
constexpr UCHAR kTimerNotification = 8;
constexpr UCHAR kTimerSynchronization = 9;
constexpr UCHAR kDpcObject = 19;

// Virtual time with no deadline.
constexpr int64_t kNever = INT64_MAX;

// Objects of the object manager: a header in front of the body, as in NT.
enum class ObType : uint8_t { Device = 1, File, Thread, Driver, Event };
constexpr uint64_t kObMagic = 0x4f424a4543545f31ull;  // "OBJECT_1"
constexpr size_t kObHeaderSize = 64;

struct ObHeader {
    uint64_t magic = kObMagic;
    ObType type;
    LONG refs = 1;
    void* memory = nullptr;
};
static_assert(sizeof(ObHeader) <= kObHeaderSize);

inline ObHeader* header_of(const void* body) {
    return reinterpret_cast<ObHeader*>(reinterpret_cast<uintptr_t>(body) - kObHeaderSize);
}

struct ThreadRec;
struct ProcessState;

// One IoCallDriver of an IRP on a thread, innermost last.
struct CallFrame {
    PIRP irp = nullptr;
    size_t location = 0;
    bool nested_pending = false;  // a call below returned STATUS_PENDING
    CallFrame* parent = nullptr;  // the call of the same IRP it runs inside
};

struct DeviceRec {
    PDEVICE_OBJECT device = nullptr;
    std::string name;  // full path as created, empty when unnamed
    ULONG extension_size = 0;
    bool exclusive = false;
    bool deleted = false;
    bool shutdown = false;
    PDEVICE_OBJECT attached_to = nullptr;  // the device below in its stack
    int unit = 0;                          // a PDO of the simulated bus: its unit
    std::unique_ptr<BusUnit> bus;          // a PDO: what it answers
};

struct DriverRec {
    PDRIVER_OBJECT driver = nullptr;
    std::string name;  // "\Driver\X"
    std::u16string name16;
    std::u16string registry16;
    std::u16string service16;
    DRIVER_EXTENSION extension{};
    UNICODE_STRING registry{};
    bool bus = false;  // the simulated bus's own driver
    bool loaded = false;
};

struct FileRec {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;  // the device the name led to
    std::u16string name16;
    ProcessState* process = nullptr;
    bool open = false;     // its create succeeded
    bool cleaned = false;  // IRP_MJ_CLEANUP sent
};

struct ThreadRec {
    int number = 0;
    bool system = false;
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<PKSPIN_LOCK> held;  // in acquisition order
    PKTHREAD kthread = nullptr;
    ProcessState* process = nullptr;  // the process it acts for, null for the system
    // The dispatcher objects of its wait now, how it waits on them and until when.
    std::vector<const void*> waiting;
    WAIT_TYPE wait_type = WaitAny;
    int64_t wait_deadline = kNever;  // interrupt time at which its wait times out
    uint64_t wait_order = 0;         // waits are satisfied first come, first served
    int woken = -1;                  // the index its wait was satisfied with, as NT does at signal time
    bool timed_out = false;          // its time-out passed on the virtual clock
    std::vector<CallFrame*> calls;
    // System threads.
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
    KPRIORITY priority = 8;
    int priority_changes = 0;
    bool ended = false;
    std::thread host;
    int processor = 0;  // a simulated processor's own thread (1): runs that processor's DPCs
    // The driver routine the kernel runs on this thread now, innermost, in
    // which nothing may allocate or wait: "a completion routine", "a DPC
    // routine", or null.
    const char* routine = nullptr;
};

// Whether the thread waits and its wait cannot end yet: no signal satisfied it
// and its time-out has not run out. Called under the lock.
inline bool blocked(const ThreadRec& rec) { return !rec.waiting.empty() && rec.woken < 0 && !rec.timed_out; }

// What happens when an IRP's completion walk leaves its last stack location.
enum class IrpKind : uint8_t {
    Driver,    // IoAllocateIrp: the originator must stop the walk
    Caller,    // IoInitializeIrp on the caller's memory: the same
    Threaded,  // IoBuildDeviceIoControlRequest: status block, event, freed
    System,    // the I/O and Plug and Play managers' own: the sender waits
};

// Idle: not sent yet. InFlight: with a driver. Returned: its completion stopped
// at a routine that returned STATUS_MORE_PROCESSING_REQUIRED (or is walking),
// so it is its caller's again. Done: its completion has ended.
enum class IrpPhase : uint8_t { Idle, InFlight, Returned, Done };

struct IrpInfo {
    PIRP irp = nullptr;
    IrpKind kind = IrpKind::Driver;
    IrpPhase phase = IrpPhase::Idle;
    int active_calls = 0;  // IoCallDriver frames not yet returned
    bool freed = false;
    std::unique_ptr<char[]> memory;                 // when the kernel owns the packet
    std::vector<std::vector<PDEVICE_OBJECT>> refs;  // per location (1-based), devices it was sent to
    std::vector<bool> marked;                       // per location: IoMarkIrpPending seen
    std::vector<int> frames;                        // per location: IoCallDriver frames active
    // Threaded requests.
    PIO_STATUS_BLOCK user_iosb = nullptr;
    PKEVENT user_event = nullptr;
    std::vector<char> system_buffer;
    void* output = nullptr;
    ULONG output_length = 0;
    bool buffered = false;
    std::string what;  // for messages: what sent it
};

struct RequestState {
    PIRP irp = nullptr;
    std::shared_ptr<IrpInfo> info;
    PFILE_OBJECT file = nullptr;
    ProcessState* process = nullptr;
    bool finished = false;  // results taken, packet freed
    IoResult result;
    std::mutex finish;
};

// An entry of a process's handle table: a file it opened or an event it made.
struct HandleEntry {
    HANDLE handle = nullptr;
    void* object = nullptr;
    ObType type = ObType::File;
    ACCESS_MASK access = 0;
};

struct ProcessState {
    ULONG id = 0;
    std::vector<HandleEntry> handles;  // in open order
    uintptr_t next_handle = 4;
    std::vector<std::shared_ptr<RequestState>> pending;
    Kernel* kernel = nullptr;
    std::vector<std::unique_ptr<GuardedArea>> areas;  // its user memory, in map order
    std::unique_ptr<Process::HostHooks> host;         // a host process's hooks
};

struct PoolBlock {
    size_t size = 0;
    ULONG tag = 0;
    POOL_TYPE type = NonPagedPool;
    LowBlock memory;  // the block and a guard after it
};

struct NameRec {
    std::string path;  // as created
    bool link = false;
    std::string target;
    PDEVICE_OBJECT device = nullptr;
    bool foreign = false;  // a link the test made
};

struct PoolRule {
    ULONG tag = 0;  // 0: any tag
    size_t at = 0;  // the count (of that tag, or of all) at which it fails
};

struct Unit {
    int number = 0;
    PDEVICE_OBJECT pdo = nullptr;
    DEVICE_POWER_STATE device_power = PowerDeviceUnspecified;  // the PDO's last set device state
};

// An open key: its path below \Registry\Machine, as the opener spelled it.
struct KeyHandle {
    std::u16string path;
    ACCESS_MASK access = 0;
};

struct RegistryFailure {
    NTSTATUS status = STATUS_SUCCESS;
    unsigned calls = 0;  // RegistryCall bits
};

struct MdlRec {
    bool io_manager = false;  // made for a direct request, freed at its completion
};

struct TimerRec {
    int64_t due = 0;     // interrupt time
    uint64_t order = 0;  // of setting, for timers due at the same time
};

// A simulated processor's DPCs: the queue in insertion order and the one
// running. Processor 0 is whichever thread advances the clock (or flushes the
// DPCs); processor 1 has a host thread of its own.
struct Processor {
    std::deque<PKDPC> queue;
    PKDPC running = nullptr;
    ThreadRec* owner = nullptr;  // the thread running its DPCs now
};

class KernelState {
  public:
    explicit KernelState(Kernel* kernel);
    ~KernelState();

    Kernel* kernel;
    uint64_t generation;
    mutable std::mutex m;
    std::condition_variable cv;
    int64_t wait_limit_ms = 10000;
    int processors = 1;

    // Threads.
    std::vector<std::unique_ptr<ThreadRec>> threads;
    int next_thread = 1;
    uint64_t next_wait = 1;
    std::map<uintptr_t, PKTHREAD> kernel_handles;
    uintptr_t next_kernel_handle = 4;

    // MDLs, and the mapping calls to fail (counted from 1).
    std::map<PMDL, MdlRec> mdls;
    size_t mapping_calls = 0;
    size_t usbd_version_calls = 0;  // USBD_GetUSBDIVersion
    // Work items of ExQueueWorkItem, run in order by one system thread at a
    // time while any are queued.
    std::deque<PWORK_QUEUE_ITEM> work_items;
    bool work_running = false;
    // PoRequestPowerIrp: the nth call from now fails; its callbacks run at
    // DISPATCH_LEVEL unless asked for PASSIVE_LEVEL.
    size_t power_request_calls = 0;
    size_t power_request_fail_at = 0;
    bool power_callback_passive = false;
    size_t mapping_fail_at = 0;

    // The registry, its open keys and the failures asked for, by folded path.
    RegistryTree registry;
    std::map<uintptr_t, KeyHandle> key_handles;
    std::map<std::u16string, RegistryFailure> registry_failures;

    // Spin locks: lock-order edges "second taken while first held".
    std::map<PKSPIN_LOCK, std::set<PKSPIN_LOCK>> order;
    KSPIN_LOCK cancel_lock = 0;

    // Objects.
    std::map<PDEVICE_OBJECT, std::unique_ptr<DeviceRec>> devices;
    std::map<PDRIVER_OBJECT, std::unique_ptr<DriverRec>> drivers;
    std::map<PFILE_OBJECT, std::unique_ptr<FileRec>> files;
    std::map<PKEVENT, ULONG> events;            // user-mode events, by the process that made them
    std::map<PKEVENT, uint64_t> event_sets;     // user-mode events: how often the kernel set them
    std::map<PKEVENT, ProcessState*> host_events;  // events standing for a host process's own
    std::vector<PDEVICE_OBJECT> shutdown_list;  // in registration order
    std::unordered_map<PIRP, std::shared_ptr<IrpInfo>> irps;
    std::vector<PFILE_OBJECT> deferred_closes;

    // Pool.
    std::map<uintptr_t, PoolBlock> pool;
    std::map<uintptr_t, std::pair<ULONG, size_t>> freed;  // address -> tag, size
    std::deque<std::pair<uintptr_t, LowBlock>> quarantine;
    size_t quarantine_bytes = 0;
    size_t pool_calls = 0;
    std::map<ULONG, size_t> pool_calls_by_tag;
    std::vector<PoolRule> pool_rules;
    size_t irp_calls = 0;  // IoAllocateIrp and IoBuildDeviceIoControlRequest
    size_t irp_fail_at = 0;
    size_t thread_calls = 0;
    size_t thread_fail_at = 0;
    NTSTATUS thread_fail_status = STATUS_SUCCESS;
    std::map<std::string, NTSTATUS> device_failures;  // by lower-case name
    std::map<std::string, NTSTATUS> link_failures;
    std::shared_ptr<const std::function<void(const std::string&)>> link_observer;

    // Names, by lower-case path.
    std::map<std::string, NameRec> names;

    // Processes and the bus.
    std::map<ULONG, std::unique_ptr<ProcessState>> processes;
    std::vector<Unit> units;
    int next_unit = 1;
    uintptr_t next_user_address = 0x30000000;  // where the next process area goes
    PDRIVER_OBJECT bus_driver = nullptr;

    std::map<const void*, std::shared_ptr<void>> attached;

    // The virtual clock (100 ns units), timers, DPCs and the timer resolution.
    int64_t now = 0;
    int64_t system_time_at_zero = 0;
    ULONG time_increment = 156250;  // also the coarsest timer resolution
    ULONG resolution = 156250;      // in force: timers expire on its ticks
    ULONG resolution_requested = 0;
    int resolution_requests = 0;
    std::vector<TimerResolutionCall> resolution_calls;
    std::function<void(const TimerResolutionCall&)> resolution_observer;
    std::shared_ptr<const std::function<void(const KDPC*, int64_t)>> dpc_observer;
    std::map<PKTIMER, TimerRec> timers;
    uint64_t next_timer_order = 1;
    Processor processors_dpc[2];
    int dpc_processor = 0;  // where DPCs without a target of their own run
    std::thread processor_thread;
    bool stopping = false;
    std::atomic<bool> checks{true};  // Kernel::set_checks
    std::mutex advancing;  // one thread advances the clock at a time
    std::map<const KDPC*, uint64_t> dpc_runs;
    std::vector<std::weak_ptr<ClockClient>> clock_clients;

    // Helpers (m held unless said otherwise).
    ThreadRec& thread();  // the calling thread's record; takes m itself
    ThreadRec& thread_locked();
    PDRIVER_OBJECT create_driver(std::string_view name, bool bus);
    void delete_driver(PDRIVER_OBJECT driver);
    PKTHREAD create_kthread(ThreadRec* rec);
    std::string describe_device(PDEVICE_OBJECT device) const;
    std::string describe_address(const void* address) const;
    std::string describe_thread(const ThreadRec& rec) const;
    void reference(void* body);
    // Drops a reference; returns a file whose close must now be sent (at
    // PASSIVE_LEVEL, without m), or null.
    PFILE_OBJECT dereference(void* body, const char* call);
    void free_object(void* body);
    PFILE_OBJECT create_file(PDEVICE_OBJECT device, std::u16string name, ProcessState* process);
};

// Kernel-internal: the current kernel's state; a violation when there is none.
KernelState& ks();
// A new system thread running the routine, its object with the references
// given (the thread's own, and one of a handle when there is one); not counted
// among the driver's PsCreateSystemThread calls. Under the kernel's lock.
ThreadRec* start_system_thread_locked(KernelState& k, PKSTART_ROUTINE routine, PVOID context, LONG references);
// Whether the checks are on (Kernel::set_checks).
inline bool checking(const KernelState& k) { return k.checks.load(std::memory_order_relaxed); }
// The calling thread's record when it has one already, else null; without
// the lock, for the paths without checks.
ThreadRec* self_known(const KernelState& k);
// Makes rec the calling host thread's record (a thread the kernel starts).
void bind_thread(KernelState& k, ThreadRec* rec);
// "registry key handle 0x... of \Registry\Machine\..." (under the lock).
std::string describe_key_handle(const KernelState& k, uintptr_t handle);
// The calling thread's record under the kernel's lock.
ThreadRec& self_locked(KernelState& k);
// A new event object of the process with one reference, on no handle.
PKEVENT create_event_locked(KernelState& k, ProcessState& p, bool manual_reset, bool signalled);

// UTF-16 <-> UTF-8 for names, and case folding of paths.
std::string narrow(const char16_t* text, size_t length);
std::string narrow(const UNICODE_STRING* text);
std::u16string widen(std::string_view text);
std::string fold(std::string_view text);
const char* irql_name(KIRQL irql);

// Checks shared by the files of the stand-in.
void require_irql_at_most(const char* call, KIRQL most);
void require_passive(const char* call);
// What a routine the kernel called must leave as it found it.
struct RoutineFrame {
    KIRQL irql;
    size_t held;
};
RoutineFrame enter_routine();
void leave_routine(const RoutineFrame& frame, const char* what);
// Around a completion or DPC routine: the thread runs it (kind names it in
// violations), and what it may not do there is a violation until it returns.
class DataPathRoutine {
  public:
    explicit DataPathRoutine(const char* kind);
    ~DataPathRoutine();
    DataPathRoutine(const DataPathRoutine&) = delete;
    DataPathRoutine& operator=(const DataPathRoutine&) = delete;

  private:
    const char* outer_ = nullptr;
    bool marked_ = false;
};
// A violation when the calling thread runs a completion or DPC routine: what
// names the misuse ("a pool allocation").
void forbid_in_data_path(const char* call, const char* what);
// Under the lock: the same check.
void forbid_in_data_path_locked(KernelState& k, const char* call, const char* what);

// Under the lock: the object is signalled; the waits it satisfies end now, in
// the order they began, so a woken waiter does not read its objects again.
void signal_locked(KernelState& k, DISPATCHER_HEADER* header);

// The first tick of the timer resolution in force at or after an interrupt time.
int64_t on_tick(const KernelState& k, int64_t time);
// Under the lock: a DPC queued for its processor (false when it was queued already).
bool queue_dpc_locked(KernelState& k, PKDPC dpc, PVOID argument1, PVOID argument2);
// Timers, DPCs and their memory: a block about to be freed must hold no queued
// timer and no queued or running DPC.
void check_free_locked(KernelState& k, uintptr_t begin, uintptr_t end, const char* call);
// Under the lock: the run counts of the DPC objects in a block being freed end.
void forget_dpc_runs_locked(KernelState& k, uintptr_t begin, uintptr_t end);
// Stops the second processor's thread (the end of the kernel).
void stop_processors(KernelState& k);

// The I/O manager's MDLs (under the lock): the output buffer of a direct
// request described and locked, and every MDL of a request it completes
// unlocked and freed.
PMDL lock_buffer_locked(KernelState& k, PVOID buffer, ULONG length, LOCK_OPERATION operation);
void free_request_mdls_locked(KernelState& k, PIRP irp);

// Waiting on the kernel's condition variable with the safety net: returns
// when ready() holds (with m held), or ends the process naming what.
void wait_for(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
              const std::function<std::string()>& what, const char* call);

// The I/O manager's own requests, sent and waited for at PASSIVE_LEVEL.
IoResult send_system_irp(PDEVICE_OBJECT target, const std::function<void(PIRP, PIO_STACK_LOCATION)>& fill,
                         const char* what, PIRP* keep = nullptr);
void run_deferred_closes();
void close_file(PFILE_OBJECT file);
PDEVICE_OBJECT top_of_stack_locked(KernelState& k, PDEVICE_OBJECT device);
std::shared_ptr<IrpInfo> register_irp(KernelState& k, PIRP irp, IrpKind kind, CCHAR stack_size);
PIRP allocate_irp_locked(KernelState& k, CCHAR stack_size, IrpKind kind, std::shared_ptr<IrpInfo>* info);
void release_irp_locked(KernelState& k, const std::shared_ptr<IrpInfo>& info);
// The buffers of a device-control request by its transfer method, and the
// copy of a buffered request's output when it completes.
void prepare_device_control(KernelState& k, IrpInfo& info, PIO_STACK_LOCATION stack, ULONG code, PVOID input,
                            ULONG input_length, PVOID output, ULONG output_length);
void copy_back_output(IrpInfo& info);

}  // namespace winsim

// What ObReferenceObjectByHandle compares an object's type with.
struct _OBJECT_TYPE {
    winsim::ObType type;
};
