// The simulated kernel's core: the current kernel, violations, threads and the
// IRQL model, spin locks, dispatcher objects and waits, pool and objects.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "windows/sim/nt/state.h"

namespace winsim {
namespace {

// The one live kernel, or null. Kernel's constructor installs it and its destructor clears it as
// the last step, so code that runs during teardown can still reach the state through ks().
std::atomic<KernelState*> g_current{nullptr};
// Counts the kernel states made so far. The first one gets 1, so a thread whose tl_generation is
// still 0 matches no kernel.
std::atomic<uint64_t> g_generation{0};
// The calling thread's record, owned by KernelState::threads. It may be followed only while
// tl_generation equals the current kernel's generation; a thread that outlives one kernel and
// meets the next would otherwise use a record freed with the first.
thread_local ThreadRec* tl_rec = nullptr;
thread_local uint64_t tl_generation = 0;

// 64 MiB, that is 67108864 bytes, of freed pool memory that free_pool holds back before it lets
// the oldest blocks go.
constexpr size_t kQuarantineLimit = 64u << 20;

// Thrown by PsTerminateSystemThread, caught where the thread began.
struct ThreadExit {};

// Takes no lock, because violation calls it and many callers of violation already hold the
// kernel's mutex, which is not recursive. Code added here must not lock it either.
std::string locks_text(const ThreadRec* rec) {
    if (!rec || rec->held.empty()) return "none";
    std::string text;
    KernelState* k = g_current.load();
    for (PKSPIN_LOCK lock : rec->held) {
        if (!text.empty()) text += ", ";
        text += k ? k->describe_address(lock) : "?";
    }
    return text;
}

}  // namespace

// Ends the process with code 3 and never returns, so callers write no recovery path after it and
// need not release the mutex they hold. _Exit runs no destructors or exit handlers, hence the
// explicit flush. The formatted text is cut at 1023 characters.
[[noreturn]] void violation(const char* call, const char* format, ...) {
    char what[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    // Uses the thread's record only if it belongs to the latest kernel and one is current. With no
    // usable record the report falls back to PASSIVE_LEVEL and no locks, which lets ks() report a
    // missing kernel through this same function.
    const ThreadRec* rec = (tl_generation == g_generation.load() && g_current.load()) ? tl_rec : nullptr;
    std::fprintf(stderr, "nt violation in %s: %s; IRQL %s; locks held: %s\n", call, what,
                 irql_name(rec ? rec->irql : PASSIVE_LEVEL), locks_text(rec).c_str());
    std::fflush(stderr);
    std::_Exit(3);
}

// Callers may use the result without a null test: a missing kernel ends the process here. The
// reference is good only while that Kernel lives.
KernelState& ks() {
    KernelState* k = g_current.load();
    if (!k) violation("the NT interface", "no simulated kernel is current (a test's fixture makes one)");
    return *k;
}

const char* irql_name(KIRQL irql) {
    switch (irql) {
        case PASSIVE_LEVEL:
            return "PASSIVE_LEVEL";
        case APC_LEVEL:
            return "APC_LEVEL";
        case DISPATCH_LEVEL:
            return "DISPATCH_LEVEL";
        default:
            return "above DISPATCH_LEVEL";
    }
}

// Goes from the high byte down, so 0x656E6F4E reads "enoN". Bytes outside 32 to 126 become dots,
// which keeps a report on one printable line; tag 0 reads "....".
std::string tag_text(ULONG tag) {
    std::string text;
    for (int i = 3; i >= 0; i--) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xff);
        text += (c >= 32 && c < 127) ? c : '.';
    }
    return text;
}

// Encodes each 16-bit unit by itself as one to three UTF-8 bytes. For example 0x00E9 takes the
// middle branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9. 0x20AC takes the last and gives E2 82 AC.
std::string narrow(const char16_t* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; i++) {
        char32_t c = text[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string narrow(const UNICODE_STRING* text) {
    if (!text || !text->Buffer) return {};
    // Length counts bytes, not characters, so it is divided by the size of one unit. The text need
    // not end in a zero.
    return narrow(text->Buffer, text->Length / sizeof(WCHAR));
}

// Turns one- to three-byte UTF-8 sequences back into 16-bit units: C3 A9 gives (3 << 6) | 0x29,
// which is 0x00E9. Each branch that looks ahead has first compared i with the size, so no read
// passes the end of the view.
std::u16string widen(std::string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The second condition takes the last byte as it stands, whatever its value. The branches
        // below may therefore read text[i + 1] without a test of their own.
        if (c < 0x80 || i + 1 >= text.size()) {
            out += static_cast<char16_t>(c);
        } else if (c < 0xE0) {
            out += static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F));
            i += 1;
        } else if (i + 2 < text.size()) {
            out += static_cast<char16_t>(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) |
                                         (text[i + 2] & 0x3F));
            i += 2;
        }
    }
    return out;
}

// Folds ASCII letters alone; the bytes of longer UTF-8 sequences lie outside A to Z and pass
// unchanged. The failure tables for devices and links use the folded name as their key.
std::string fold(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// ---- The kernel -------------------------------------------------------------

KernelState::KernelState(Kernel* owner) : kernel(owner), generation(++g_generation) {}

KernelState::~KernelState() = default;

Kernel::Kernel() : state_(std::make_unique<KernelState>(this)) {
    KernelState* expected = nullptr;
    // The swap succeeds only from null, so a second Kernel made while one lives ends the process
    // instead of replacing the state under running threads.
    if (!g_current.compare_exchange_strong(expected, state_.get())) {
        std::fprintf(stderr, "nt violation in Kernel: a simulated kernel is already current\n");
        std::_Exit(3);
    }
    std::lock_guard lock(state_->m);
    state_->bus_driver = state_->create_driver("\\Driver\\SimBus", true);
}

// Teardown has a fixed order: system threads end and are joined, the processors stop, the
// remaining objects are freed, and only then is the current kernel cleared. Threads on their way
// out still call into the kernel, so freeing or clearing earlier would pull the state from under
// them.
Kernel::~Kernel() {
    KernelState& k = *state_;
    // Threads still running are waited for; one that never ends is a hang.
    for (auto& rec : k.threads) {
        // Threads that merely called into the kernel also have records, but their host threads
        // belong to somebody else and are not joined here.
        if (!rec->system || !rec->host.joinable()) continue;
        {
            // The inner scope drops the mutex before the join. A thread sets ended and afterwards
            // still takes the mutex to drop its own reference, so joining with the mutex held
            // would deadlock.
            std::unique_lock lock(k.m);
            ThreadRec* r = rec.get();
            wait_for(
                lock, [r] { return r->ended; }, [&k, r] { return k.describe_thread(*r) + " never ended"; },
                "the end of the simulated kernel");
        }
        rec->host.join();
    }
    stop_processors(k);
    {
        // What is left is freed whatever its reference count. Objects that carry an ObHeader are
        // freed through header->memory, the start of the allocation, since the body pointer lies
        // past it; an MDL is its own allocation and is freed directly.
        std::lock_guard lock(k.m);
        for (auto& [device, rec] : k.devices) {
            (void)rec;
            std::free(header_of(device)->memory);
        }
        for (auto& [driver, rec] : k.drivers) {
            (void)rec;
            std::free(header_of(driver)->memory);
        }
        for (auto& [file, rec] : k.files) {
            (void)rec;
            std::free(header_of(file)->memory);
        }
        for (auto& [event, process] : k.events) {
            (void)process;
            std::free(header_of(event)->memory);
        }
        for (auto& [mdl, rec] : k.mdls) {
            (void)rec;
            std::free(mdl);
        }
        for (auto& rec : k.threads) {
            if (rec->kthread) std::free(header_of(rec->kthread)->memory);
        }
    }
    // Has to come last: wait_for, violation and the exit path of system threads all go through the
    // current kernel.
    g_current.store(nullptr);
}

Kernel& Kernel::current() { return *ks().kernel; }

// Makes the object for a key on first use and returns the same one afterwards. The slot keeps
// ownership, so the pointer is borrowed. make runs with the mutex held and must not call anything
// that takes it; if it returns null, the next call tries again.
void* Kernel::attached_slot(const void* key, const std::function<std::shared_ptr<void>()>& make) {
    std::lock_guard lock(state_->m);
    auto& slot = state_->attached[key];
    if (!slot) slot = make();
    return slot.get();
}

void Kernel::set_processors(int count) {
    std::lock_guard lock(state_->m);
    state_->processors = count;
}

// Switches between two ways of running the locks and IRQL calls. The unchecked paths keep no list
// of held locks and no lock order, so a lock taken in one mode and released in the other would
// leave that list wrong. Demanding PASSIVE_LEVEL keeps the caller from switching in the middle of
// its own locked section.
void Kernel::set_checks(bool on) {
    require_passive("Kernel::set_checks");
    state_->checks.store(on, std::memory_order_relaxed);
}

void Kernel::set_wait_limit_ms(int64_t ms) {
    std::lock_guard lock(state_->m);
    state_->wait_limit_ms = ms;
}

// nth counts from the next allocation on and starts at 1. After 10 calls, nth 1 stores 11, and the
// next call brings the counter to 11 and fails. A tag of 0 counts all allocations; any other tag
// counts its own. Several rules can be pending at once.
void Kernel::fail_pool_allocation(ULONG nth, ULONG tag) {
    std::lock_guard lock(state_->m);
    size_t base = tag ? state_->pool_calls_by_tag[tag] : state_->pool_calls;
    state_->pool_rules.push_back({tag, base + nth});
}

// There is one target, not a list: a second call replaces the first. It is an absolute call count,
// like those of the pool rules.
void Kernel::fail_irp_allocation(ULONG nth) {
    std::lock_guard lock(state_->m);
    state_->irp_fail_at = state_->irp_calls + nth;
}

// Arms one failure; PsCreateSystemThread disarms it when it strikes. Zero in thread_fail_at means
// nothing is armed, and a later call replaces both the target and the status.
void Kernel::fail_thread_creation(ULONG nth, NTSTATUS status) {
    std::lock_guard lock(state_->m);
    state_->thread_fail_at = state_->thread_calls + nth;
    state_->thread_fail_status = status;
}

void Kernel::fail_device_creation(std::string_view name, NTSTATUS status) {
    std::lock_guard lock(state_->m);
    state_->device_failures[fold(name)] = status;
}

void Kernel::fail_link_creation(std::string_view link, NTSTATUS status) {
    std::lock_guard lock(state_->m);
    state_->link_failures[fold(link)] = status;
}

// An empty function is stored as a null pointer, so one pointer test tells whether there is an
// observer. Replacing it drops only this reference: a copy of the shared pointer taken earlier
// keeps the old function alive while it runs.
void Kernel::on_link(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(state_->m);
    state_->link_observer =
        observer ? std::make_shared<const std::function<void(const std::string&)>>(std::move(observer))
                 : nullptr;
}

// Drops the pending failures but leaves the call counters running. That is harmless, as each new
// target is computed from the counter's value at the time it is armed.
void Kernel::clear_failures() {
    std::lock_guard lock(state_->m);
    state_->registry_failures.clear();
    state_->mapping_fail_at = 0;
    state_->pool_rules.clear();
    state_->thread_fail_at = 0;
    state_->irp_fail_at = 0;
    state_->device_failures.clear();
    state_->link_failures.clear();
}

// Sums the live blocks by tag, in ascending order of the tag's number because the map sorts them.
// The bytes are the sizes asked for, without the guard; freed blocks still in quarantine are not
// counted.
std::vector<PoolTag> Kernel::pool() const {
    std::lock_guard lock(state_->m);
    std::map<ULONG, PoolTag> tags;
    for (auto& [address, block] : state_->pool) {
        (void)address;
        PoolTag& t = tags[block.tag];
        t.tag = block.tag;
        t.blocks++;
        t.bytes += block.size;
    }
    std::vector<PoolTag> out;
    for (auto& [tag, t] : tags) out.push_back(t);
    return out;
}

// Includes allocations that a failure rule turned down, since the counter rises before the rules
// are looked at. Compare two readings to count the attempts in between.
size_t Kernel::pool_allocations() const {
    std::lock_guard lock(state_->m);
    return state_->pool_calls;
}

// A snapshot copied under the mutex. Threads that have ended stay in the list with their ended
// flag set; threads the kernel did not start are left out.
std::vector<ThreadInfo> Kernel::threads() const {
    std::lock_guard lock(state_->m);
    std::vector<ThreadInfo> out;
    for (auto& rec : state_->threads) {
        if (!rec->system) continue;
        out.push_back({rec->kthread, rec->start, rec->priority, rec->ended, rec->priority_changes});
    }
    return out;
}

// ---- Threads and IRQL -------------------------------------------------------

ThreadRec& self_locked(KernelState& k) {
    // The caller holds the mutex. A thread without a record for this kernel, because it is new
    // here or knew only an earlier one, is given one now, so any host thread may call the NT
    // functions without registering first.
    if (tl_generation == k.generation && tl_rec) return *tl_rec;
    auto rec = std::make_unique<ThreadRec>();
    rec->number = k.next_thread++;
    rec->kthread = k.create_kthread(rec.get());
    tl_rec = rec.get();
    tl_generation = k.generation;
    // Moving the owner into the list moves just the pointer, not the record, so tl_rec stays
    // valid, also when the vector grows later.
    k.threads.push_back(std::move(rec));
    return *tl_rec;
}

// Needs no mutex, since it reads this thread's own variables and the generation. Null means the
// thread has no record here yet, and the caller must take the locked path, where self_locked makes
// one.
ThreadRec* self_known(const KernelState& k) { return tl_generation == k.generation ? tl_rec : nullptr; }

ThreadRec& KernelState::thread_locked() { return self_locked(*this); }

// For callers that do not hold the mutex; one that does must use thread_locked or it deadlocks on
// itself.
ThreadRec& KernelState::thread() {
    std::lock_guard lock(m);
    return self_locked(*this);
}

// Header and body share one zeroed allocation, with the body kObHeaderSize bytes in. The zeroes
// leave the thread object unsignalled until end_thread signals it, and the nonzero Size is what
// lets dispatcher accept it as a wait object.
PKTHREAD KernelState::create_kthread(ThreadRec* rec) {
    (void)rec;
    void* memory = std::calloc(1, kObHeaderSize + sizeof(KTHREAD));
    auto* header = new (memory) ObHeader{};
    header->type = ObType::Thread;
    header->memory = memory;
    auto* thread = reinterpret_cast<PKTHREAD>(static_cast<char*>(memory) + kObHeaderSize);
    thread->Header.Type = kThreadObject;
    thread->Header.Size = sizeof(KTHREAD) / 4;
    return thread;
}

// Both variables must be set together. With a stale generation, self_locked would ignore the
// record and make a second one for the same thread.
void bind_thread(KernelState& k, ThreadRec* rec) {
    tl_rec = rec;
    tl_generation = k.generation;
}

std::string KernelState::describe_thread(const ThreadRec& rec) const {
    char text[160];
    // The first test that holds decides, so a processor's thread is named as such even if other
    // fields are set too.
    if (rec.processor) {
        std::snprintf(text, sizeof text, "the thread of processor %d", rec.processor);
    } else if (rec.system) {
        std::snprintf(text, sizeof text, "system thread %d (start routine %p)", rec.number,
                      reinterpret_cast<void*>(rec.start));
    } else if (rec.process) {
        std::snprintf(text, sizeof text, "thread %d of process %u", rec.number, rec.process->id);
    } else {
        std::snprintf(text, sizeof text, "test thread %d", rec.number);
    }
    return text;
}

std::string KernelState::describe_address(const void* address) const {
    auto a = reinterpret_cast<uintptr_t>(address);
    char text[200];
    // upper_bound finds the first block that starts after the address, so the one before it is the
    // sole candidate. With blocks of 0x40 bytes at 0x1000 and 0x2000, address 0x1010 finds 0x2000,
    // steps back to 0x1000 and is reported at +0x10.
    auto block = pool.upper_bound(a);
    if (block != pool.begin()) {
        --block;
        // A block of zero bytes counts as one byte long, so its own address is still recognised.
        if (a < block->first + std::max<size_t>(block->second.size, 1)) {
            std::snprintf(text, sizeof text, "%p (pool block '%s' +0x%zx)", address,
                          tag_text(block->second.tag).c_str(), static_cast<size_t>(a - block->first));
            return text;
        }
    }
    for (auto& [device, rec] : devices) {
        auto begin = reinterpret_cast<uintptr_t>(device->DeviceExtension);
        if (begin && a >= begin && a < begin + rec->extension_size) {
            std::snprintf(text, sizeof text, "%p (extension of %s +0x%zx)", address,
                          describe_device(device).c_str(), static_cast<size_t>(a - begin));
            return text;
        }
    }
    if (address == &cancel_lock) return "the cancel spin lock";
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

std::string KernelState::describe_device(PDEVICE_OBJECT device) const {
    // The pointer is looked up before anything is read through it, so a device that is already
    // freed or was never one can still be described.
    auto it = devices.find(device);
    if (it == devices.end()) {
        char text[64];
        std::snprintf(text, sizeof text, "unknown device %p", static_cast<void*>(device));
        return text;
    }
    const DeviceRec& rec = *it->second;
    std::string driver = "?";
    auto d = drivers.find(device->DriverObject);
    if (d != drivers.end()) driver = d->second->name;
    char text[300];
    if (!rec.name.empty()) {
        std::snprintf(text, sizeof text, "device %s of %s", rec.name.c_str(), driver.c_str());
    } else if (rec.unit) {
        std::snprintf(text, sizeof text, "PDO of unit %d", rec.unit);
    } else {
        std::snprintf(text, sizeof text, "unnamed device %p of %s", static_cast<void*>(device),
                      driver.c_str());
    }
    return text;
}

// Returns before taking the mutex when checks are off, so the unchecked mode pays neither for the
// lock nor for the record lookup.
void require_irql_at_most(const char* call, KIRQL most) {
    KernelState& k = ks();
    if (!checking(k)) return;
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    if (rec.irql > most) violation(call, "called above %s", irql_name(most));
}

// Unlike require_irql_at_most this holds with checks off as well. The unchecked paths keep each
// record's irql up to date, so the test stays meaningful in both modes.
void require_passive(const char* call) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    if (rec.irql != PASSIVE_LEVEL) violation(call, "called above PASSIVE_LEVEL");
}

// Notes the level and the number of held locks before a driver routine is called. The frame is to
// be handed to leave_routine on the same thread after the routine returns, as both look at the
// calling thread's record.
RoutineFrame enter_routine() {
    KernelState& k = ks();
    if (!checking(k)) return {PASSIVE_LEVEL, 0};
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    return {rec.irql, rec.held.size()};
}

void leave_routine(const RoutineFrame& frame, const char* what) {
    KernelState& k = ks();
    if (!checking(k)) return;
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    // The locks are compared before the level. A routine that forgets a release usually also
    // returns at DISPATCH_LEVEL, and the lock is the more telling report. Entered with 1 lock held
    // and left with 2, it stops here.
    if (rec.held.size() > frame.held) violation(what, "the routine returned holding a spin lock");
    if (rec.held.size() < frame.held) violation(what, "the routine released a spin lock its caller holds");
    if (rec.irql != frame.irql) {
        violation(what, "the routine returned at %s, entered at %s", irql_name(rec.irql),
                  irql_name(frame.irql));
    }
}

// Marks the calling thread as inside a data path routine until the object is destroyed. The
// previous mark is kept in outer_, so nested routines restore it. Only the pointer kind is stored,
// so the text must outlive the object.
DataPathRoutine::DataPathRoutine(const char* kind) {
    KernelState& k = ks();
    if (!checking(k)) return;
    marked_ = true;
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    outer_ = rec.routine;
    rec.routine = kind;
}

DataPathRoutine::~DataPathRoutine() {
    // Goes by what the constructor did, not by the present setting of the checks, so a mark is
    // removed even if the checks were switched off in between. It must run on the thread that
    // constructed the object.
    if (!marked_) return;
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    self_locked(k).routine = outer_;
}

// The caller holds the mutex. With checks off DataPathRoutine sets no mark, so this passes without
// asking for the mode.
void forbid_in_data_path_locked(KernelState& k, const char* call, const char* what) {
    ThreadRec& rec = self_locked(k);
    if (rec.routine) violation(call, "%s inside %s", what, rec.routine);
}

void forbid_in_data_path(const char* call, const char* what) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    forbid_in_data_path_locked(k, call, what);
}

// Blocks until ready() holds or the wall-clock limit passes, which is a violation. Both callbacks
// run with the mutex held and must not take it. Whoever changes what ready() looks at has to
// notify k.cv, or the waiter sleeps on until the limit.
void wait_for(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
              const std::function<std::string()>& what, const char* call) {
    KernelState& k = ks();
    auto limit = Clock::now() + std::chrono::milliseconds(k.wait_limit_ms);
    while (!ready()) {
        // The condition is tested once more after a time-out, so a change that lands just at the
        // limit is not reported as a hang.
        if (k.cv.wait_until(lock, limit) == std::cv_status::timeout && !ready()) {
            violation(call, "%s within %" PRId64 " ms", what().c_str(), k.wait_limit_ms);
        }
    }
}

}  // namespace winsim

using namespace winsim;

CCHAR winsim_number_processors() {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    return static_cast<CCHAR>(k.processors);
}

KIRQL NTAPI KeGetCurrentIrql() {
    KernelState& k = ks();
    // The pattern of the unchecked paths: with checks off and a record at hand, the thread touches
    // its own record without the mutex. A thread's first call finds no record and goes through
    // self_locked below.
    if (ThreadRec* rec = checking(k) ? nullptr : self_known(k)) return rec->irql;
    std::lock_guard lock(k.m);
    return self_locked(k).irql;
}

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KernelState& k = ks();
    if (ThreadRec* rec = checking(k) ? nullptr : self_known(k)) {
        *OldIrql = rec->irql;
        rec->irql = NewIrql;
        return;
    }
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    // Raising to the level already held is allowed, which lets a thread at DISPATCH_LEVEL take a
    // further spin lock through KeAcquireSpinLock.
    if (NewIrql < rec.irql)
        violation("KeRaiseIrql", "raising to %s, below the current level", irql_name(NewIrql));
    if (NewIrql > DISPATCH_LEVEL) violation("KeRaiseIrql", "levels above DISPATCH_LEVEL are not modelled");
    *OldIrql = rec.irql;
    rec.irql = NewIrql;
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

namespace {

// Setting the same level again is allowed. Going below DISPATCH_LEVEL is refused while a spin lock
// is held, so a release has to take the lock off rec.held before it gets here.
void lower_irql(ThreadRec& rec, KIRQL irql, const char* call) {
    if (irql > rec.irql) violation(call, "lowering to %s, above the current level", irql_name(irql));
    if (irql < DISPATCH_LEVEL && !rec.held.empty()) {
        violation(call, "lowering to %s while holding a spin lock", irql_name(irql));
    }
    rec.irql = irql;
}

}  // namespace

VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    KernelState& k = ks();
    if (ThreadRec* rec = checking(k) ? nullptr : self_known(k)) {
        rec->irql = NewIrql;
        return;
    }
    std::lock_guard lock(k.m);
    lower_irql(self_locked(k), NewIrql, "KeLowerIrql");
}

// ---- Spin locks -------------------------------------------------------------

namespace {

// Walks the graph of past acquisitions: order[a] holds b if b was once taken while a was held. It
// answers whether a chain leads from one lock to the other; seen keeps shared branches and cycles
// from being walked again. A lock reaches itself at once.
bool reaches(const KernelState& k, PKSPIN_LOCK from, PKSPIN_LOCK to) {
    std::vector<PKSPIN_LOCK> todo{from};
    std::set<PKSPIN_LOCK> seen;
    while (!todo.empty()) {
        PKSPIN_LOCK lock = todo.back();
        todo.pop_back();
        if (lock == to) return true;
        if (!seen.insert(lock).second) continue;
        auto it = k.order.find(lock);
        if (it == k.order.end()) continue;
        for (PKSPIN_LOCK next : it->second) todo.push_back(next);
    }
    return false;
}

// With checks on this has three stages: test the request against the held locks and the recorded
// order, spin for the lock word, then record the new lock. It does not touch the IRQL, so callers
// raise it first.
void acquire(PKSPIN_LOCK lock, const char* call) {
    KernelState& k = ks();
    if (ThreadRec* rec = checking(k) ? nullptr : self_known(k)) {
        // Without checks: only the lock itself, held by this thread's mark.
        auto mark = reinterpret_cast<ULONG_PTR>(rec) | 1;
        // Zero is the free state of the word. A held lock contains the record's address with the
        // low bit set, which is never zero and tells whose it is.
        ULONG_PTR expected = 0;
        while (
            !__atomic_compare_exchange_n(lock, &expected, mark, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            // A failed exchange writes the word's current value into expected. Without the reset,
            // the next try would compare against the holder's mark, succeed, and take a lock that
            // is still held.
            expected = 0;
            std::this_thread::yield();
        }
        return;
    }
    ULONG_PTR mine;
    {
        // This guard ends before the spinning starts. The holder needs the same mutex to release
        // with checks on, so spinning under it would block that release for good.
        std::lock_guard guard(k.m);
        ThreadRec& rec = self_locked(k);
        // Comes before the order test because reaches() is true for a lock and itself; a recursive
        // acquisition would otherwise be reported as an inversion.
        for (PKSPIN_LOCK held : rec.held) {
            if (held == lock)
                violation(call, "taking %s, which this thread already holds",
                          k.describe_address(lock).c_str());
        }
        for (PKSPIN_LOCK held : rec.held) {
            // Taking A and then B records B under order[A]. A thread that later holds B and asks
            // for A finds that A reaches B and stops, even though nobody is deadlocked now. Chains
            // count too: after A, B and B, C, asking for A while holding C is refused.
            if (reaches(k, lock, held)) {
                std::string a = k.describe_address(held), b = k.describe_address(lock);
                violation(call,
                          "lock order inverted: taking %s while holding %s, but %s was once taken while %s "
                          "was held",
                          b.c_str(), a.c_str(), a.c_str(), b.c_str());
            }
        }
        mine = reinterpret_cast<ULONG_PTR>(&rec) | 1;
    }
    auto limit = Clock::now() + std::chrono::milliseconds(k.wait_limit_ms);
    for (uint32_t spins = 0;; spins++) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        std::this_thread::yield();
        // Reads the clock on every 256th try only, at spins 255, 511 and so on, which keeps the
        // loop cheap.
        if ((spins & 255) == 255 && Clock::now() > limit) {
            std::lock_guard guard(k.m);
            violation(call, "spun %" PRId64 " ms for %s, which another thread holds", k.wait_limit_ms,
                      k.describe_address(lock).c_str());
        }
    }
    // The order is written only once the lock is really owned, one edge from each lock already
    // held. The new lock joins rec.held after that loop, so it gets no edge to itself.
    std::lock_guard guard(k.m);
    ThreadRec& rec = self_locked(k);
    for (PKSPIN_LOCK held : rec.held) k.order[held].insert(lock);
    rec.held.push_back(lock);
}

void release(PKSPIN_LOCK lock, const char* call) {
    KernelState& k = ks();
    // The unchecked release mirrors the unchecked acquisition: neither touches rec.held, so there
    // is nothing to look up and the word is simply cleared.
    if (!checking(k) && self_known(k)) {
        __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
        return;
    }
    std::lock_guard guard(k.m);
    ThreadRec& rec = self_locked(k);
    ULONG_PTR mine = reinterpret_cast<ULONG_PTR>(&rec) | 1;
    auto it = std::find(rec.held.begin(), rec.held.end(), lock);
    // Both the list and the word must name this thread. Comparing the word also catches a lock
    // that was overwritten or initialised anew while held.
    if (it == rec.held.end() || __atomic_load_n(lock, __ATOMIC_RELAXED) != mine) {
        violation(call, "releasing %s, which this thread does not hold", k.describe_address(lock).c_str());
    }
    // Erases by position found, not from the end, so locks may be released in any order. The
    // bookkeeping is done before the word is cleared, because a spinning thread can take the lock
    // the moment it reads zero.
    rec.held.erase(it);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// Drops all locks in [begin, end) from the recorded order, both as first and as second lock.
// Memory gets reused: a new lock at an old address would otherwise inherit the old one's order and
// raise false inversions. The caller holds the mutex.
void forget_locks(KernelState& k, uintptr_t begin, uintptr_t end) {
    auto inside = [&](PKSPIN_LOCK lock) {
        auto a = reinterpret_cast<uintptr_t>(lock);
        return a >= begin && a < end;
    };
    for (auto it = k.order.begin(); it != k.order.end();) {
        if (inside(it->first)) {
            it = k.order.erase(it);
            continue;
        }
        // Erasing from the set returns the next element, so the iterator is advanced by exactly
        // one of the two arms.
        for (auto s = it->second.begin(); s != it->second.end();)
            s = inside(*s) ? it->second.erase(s) : std::next(s);
        ++it;
    }
}

}  // namespace

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    KernelState& k = ks();
    std::lock_guard guard(k.m);
    auto a = reinterpret_cast<uintptr_t>(SpinLock);
    // The range of one byte matches the lock's own address and nothing else. A lock that is
    // initialised again starts with no recorded order.
    forget_locks(k, a, a + 1);
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    // The old level stays in a local until the lock is owned. OldIrql may point at memory the lock
    // protects, and a thread still spinning must not write there.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    acquire(SpinLock, "KeAcquireSpinLock");
    *OldIrql = old;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    // Release comes before lowering: lower_irql refuses to go below DISPATCH_LEVEL while rec.held
    // has an entry. So with two locks held, releasing the first with NewIrql PASSIVE_LEVEL is a
    // violation.
    release(SpinLock, "KeReleaseSpinLock");
    KernelState& k = ks();
    if (ThreadRec* rec = checking(k) ? nullptr : self_known(k)) {
        rec->irql = NewIrql;
        return;
    }
    std::lock_guard guard(k.m);
    lower_irql(self_locked(k), NewIrql, "KeReleaseSpinLock");
}

// For callers already at DISPATCH_LEVEL. The level is neither changed nor saved, so the matching
// release is KeReleaseSpinLockFromDpcLevel, which leaves it alone too.
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        violation("KeAcquireSpinLockAtDpcLevel", "called below DISPATCH_LEVEL");
    acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        violation("KeReleaseSpinLockFromDpcLevel", "called below DISPATCH_LEVEL");
    release(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
    KernelState& k = ks();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The cancel lock goes through the same acquire as a driver's own locks, so its order against
    // them is recorded and checked as well.
    acquire(&k.cancel_lock, "IoAcquireCancelSpinLock");
    *Irql = old;
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
    KernelState& k = ks();
    release(&k.cancel_lock, "IoReleaseCancelSpinLock");
    std::lock_guard guard(k.m);
    lower_irql(self_locked(k), Irql, "IoReleaseCancelSpinLock");
}

// ---- Events and waits -------------------------------------------------------

namespace {

// Validates an object before its signal state is used. A Size of 0 means never initialised, since
// the initialisers here store the object's size divided by 4. The header has to lie at the very
// start of the object for the cast to hold.
DISPATCHER_HEADER* dispatcher(PVOID object, const char* call) {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (!header) violation(call, "a null object");
    if (header->Size == 0) violation(call, "object %p was never initialised", object);
    if (header->Type != kEventNotification && header->Type != kEventSynchronization &&
        header->Type != kThreadObject && header->Type != kTimerNotification &&
        header->Type != kTimerSynchronization) {
        violation(call, "object %p is not a dispatcher object (type %u)", object, header->Type);
    }
    return header;
}

std::string describe_object(const KernelState& k, const DISPATCHER_HEADER* header) {
    const char* kind = header->Type == kEventNotification      ? "notification event"
                       : header->Type == kEventSynchronization ? "synchronization event"
                       : header->Type == kThreadObject         ? "thread"
                       : header->Type == kTimerNotification    ? "notification timer"
                       : header->Type == kTimerSynchronization ? "synchronization timer"
                                                               : "object";
    return std::string(kind) + " " + k.describe_address(header);
}

// Only synchronization events and timers are used up by a satisfied wait. Notification objects and
// ended threads keep their signal and let later waiters through.
void satisfy(DISPATCHER_HEADER* header) {
    if (header->Type == kEventSynchronization || header->Type == kTimerSynchronization)
        header->SignalState = 0;
}

// The index of the object that satisfies a wait now, or -1.
int ready_index(const std::vector<const void*>& objects, WAIT_TYPE type) {
    // WaitAny returns the lowest signalled index; WaitAll gives up at the first unsignalled object
    // and otherwise returns 0. With signals 0, 1, 1 the results are 1 for WaitAny and -1 for
    // WaitAll.
    for (size_t i = 0; i < objects.size(); i++) {
        bool signalled = static_cast<const DISPATCHER_HEADER*>(objects[i])->SignalState > 0;
        if (type == WaitAny && signalled) return static_cast<int>(i);
        if (type == WaitAll && !signalled) return -1;
    }
    return type == WaitAll ? 0 : -1;
}

// Takes what a satisfied wait consumes: one synchronization event, or each.
void consume(const std::vector<const void*>& objects, WAIT_TYPE type, int index) {
    if (type == WaitAny) {
        satisfy(static_cast<DISPATCHER_HEADER*>(const_cast<void*>(objects[index])));
        return;
    }
    // Reached only after ready_index found all objects signalled, under the same hold of the
    // mutex. A WaitAll thus takes all its signals at once or none, and never sits on some while
    // waiting for the rest.
    for (const void* object : objects) satisfy(static_cast<DISPATCHER_HEADER*>(const_cast<void*>(object)));
}

// First tries to satisfy the wait on the spot, then gives up if the time-out is already over, and
// otherwise publishes the wait in the thread's record and blocks. The mutex is held from the first
// look at the signals until the condition variable releases it, so no signal can slip in between.
NTSTATUS wait_objects(ULONG count, PVOID* objects, WAIT_TYPE type, PLARGE_INTEGER timeout, const char* call) {
    KernelState& k = ks();
    std::vector<const void*> headers;
    for (ULONG i = 0; i < count; i++) headers.push_back(dispatcher(objects[i], call));
    std::unique_lock lock(k.m);
    ThreadRec& rec = self_locked(k);
    // A time-out of zero only looks at the objects and cannot block, which is why it is allowed at
    // DISPATCH_LEVEL and inside data path routines.
    bool poll = timeout && timeout->QuadPart == 0;
    if (rec.irql >= DISPATCH_LEVEL && !poll)
        violation(call, "a wait with %s at DISPATCH_LEVEL", timeout ? "a time-out" : "no time-out");
    if (!poll) forbid_in_data_path_locked(k, call, "a wait");
    // Time-outs run on the virtual clock: relative to its interrupt time, or
    // an absolute system time.
    int64_t deadline = kNever;
    // A negative value is relative and gets subtracted: with now at 1000000 and a time-out of
    // -50000 the deadline is 1050000. INT64_MIN has no positive counterpart, so it is treated as
    // no deadline instead of overflowing. A positive value is a system time and is shifted onto
    // the virtual clock.
    if (timeout && timeout->QuadPart < 0) {
        deadline = timeout->QuadPart == INT64_MIN ? kNever : k.now - timeout->QuadPart;
    } else if (timeout && timeout->QuadPart > 0) {
        deadline = timeout->QuadPart - k.system_time_at_zero;
    }
    // The objects are looked at before the deadline, so a signalled object wins over a time-out
    // that has already passed.
    int index = ready_index(headers, type);
    if (index >= 0) {
        consume(headers, type, index);
        return STATUS_WAIT_0 + index;
    }
    if (poll || deadline <= k.now) return STATUS_TIMEOUT;
    // Blocked: from here only a signal (signal_locked) or the clock's advance
    // past the time-out ends it.
    rec.waiting = headers;
    rec.wait_type = type;
    rec.wait_deadline = deadline;
    // A running ticket number; signal_locked serves the waiters in this order, first come first
    // served.
    rec.wait_order = k.next_wait++;
    rec.woken = -1;
    rec.timed_out = false;
    k.cv.notify_all();  // for those who watch threads block (the end checks)
    auto limit = Clock::now() + std::chrono::milliseconds(k.wait_limit_ms);
    int64_t clock_seen = k.now;
    for (;;) {
        // The waker has already consumed the signals and chosen the index, so this thread must not
        // look at the objects again: a synchronization event that woke it reads 0 by now. If a
        // signal and the time-out both arrived, the signal counts.
        if (rec.woken >= 0 || rec.timed_out) {
            NTSTATUS status = rec.woken >= 0 ? STATUS_WAIT_0 + rec.woken : STATUS_TIMEOUT;
            // Clearing the list takes the thread out of the set that signal_locked searches, so a
            // later signal is not spent on a wait that is over.
            rec.waiting.clear();
            rec.woken = -1;
            rec.timed_out = false;
            rec.wait_deadline = kNever;
            return status;
        }
        // The safety net: a wait nothing ends, on the wall clock. While the
        // virtual clock moves on the world is still running (an idle worker
        // waits out a long test that way), so a limit in which the clock
        // moved starts another: only a world that stands still for a whole
        // limit is a hang.
        if (Clock::now() >= limit && k.now != clock_seen) {
            clock_seen = k.now;
            limit = Clock::now() + std::chrono::milliseconds(k.wait_limit_ms);
        }
        if (Clock::now() >= limit) {
            std::string what;
            for (const void* header : headers) {
                what += (what.empty() ? "" : ", ") +
                        describe_object(k, static_cast<const DISPATCHER_HEADER*>(header));
            }
            if (deadline == kNever) {
                violation(call, "%s waited %" PRId64 " ms for %s, which was never signalled",
                          k.describe_thread(rec).c_str(), k.wait_limit_ms, what.c_str());
            }
            violation(call,
                      "%s waited %" PRId64
                      " ms for %s, which was never signalled, and the virtual clock "
                      "stayed at %" PRId64 ", before its time-out at %" PRId64,
                      k.describe_thread(rec).c_str(), k.wait_limit_ms, what.c_str(), k.now, deadline);
        }
        // A wake-up proves nothing by itself: all waiters share this condition variable, so the
        // loop goes back to its own record each time.
        k.cv.wait_until(lock, limit);
    }
}

}  // namespace

// Hands a signal to the blocked threads. The caller holds the mutex and has already set
// SignalState, since a state of 0 ends the loop at once. The signal is consumed here on the
// waiter's behalf, so a third thread cannot grab it before the woken one runs.
void winsim::signal_locked(KernelState& k, DISPATCHER_HEADER* header) {
    std::vector<ThreadRec*> waiters;
    for (auto& rec : k.threads) {
        if (blocked(*rec) &&
            std::find(rec->waiting.begin(), rec->waiting.end(), header) != rec->waiting.end()) {
            waiters.push_back(rec.get());
        }
    }
    // The thread list is in order of creation, not of waiting. If threads 1, 2 and 3 hold the
    // tickets 7, 5 and 6, they are served as 2, 3, 1.
    std::sort(waiters.begin(), waiters.end(),
              [](ThreadRec* a, ThreadRec* b) { return a->wait_order < b->wait_order; });
    for (ThreadRec* rec : waiters) {
        if (header->SignalState <= 0) break;  // a synchronization event woke one
        int index = ready_index(rec->waiting, rec->wait_type);
        // A WaitAll that still lacks another object is passed over without consuming anything, and
        // the signal goes to the next in line.
        if (index < 0) continue;
        consume(rec->waiting, rec->wait_type, index);
        rec->woken = index;
    }
    // Everybody is woken because the condition variable is shared, also with wait_for; each
    // sleeper checks for itself whether it was meant.
    k.cv.notify_all();
}

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    Event->Header.Type = Type == SynchronizationEvent ? kEventSynchronization : kEventNotification;
    // A nonzero Size is what tells dispatcher that the event was initialised. The list head is set
    // up as well, though the waits here find their waiters through the thread records.
    Event->Header.Size = sizeof(KEVENT) / 4;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    require_irql_at_most("KeSetEvent", DISPATCH_LEVEL);
    KernelState& k = ks();
    dispatcher(Event, "KeSetEvent");
    std::lock_guard lock(k.m);
    // Sets are counted only for events created as kernel objects, not for those a driver keeps in
    // its own memory.
    if (k.events.count(Event)) k.event_sets[Event]++;
    LONG previous = Event->Header.SignalState;
    // Must precede signal_locked, which stops as soon as it sees no signal. When that returns, a
    // synchronization event may be back at 0 because a waiter took it, so the result uses the
    // value read beforehand.
    Event->Header.SignalState = 1;
    signal_locked(k, &Event->Header);
    // An event that stands for one of a host's own is passed on to that host, still under the
    // mutex.
    auto host = k.host_events.find(Event);
    if (host != k.host_events.end()) host->second->host->set(Event);
    return previous;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
    KernelState& k = ks();
    dispatcher(Event, "KeResetEvent");
    std::lock_guard lock(k.m);
    LONG previous = Event->Header.SignalState;
    // Clearing a signal can end no wait, so nobody has to be notified.
    Event->Header.SignalState = 0;
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    KernelState& k = ks();
    dispatcher(Event, "KeReadStateEvent");
    std::lock_guard lock(k.m);
    return Event->Header.SignalState;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    return wait_objects(1, &Object, WaitAny, Timeout, "KeWaitForSingleObject");
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                        KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                        PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        violation("KeWaitForMultipleObjects", "%u objects (1 to %d allowed)", Count, MAXIMUM_WAIT_OBJECTS);
    }
    // The block array is only tested for presence; the waits keep their state in the thread record
    // and do not write to it.
    if (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray) {
        violation("KeWaitForMultipleObjects", "%u objects without a wait block array (%d without)", Count,
                  THREAD_WAIT_OBJECTS);
    }
    return wait_objects(Count, Object, WaitType, Timeout, "KeWaitForMultipleObjects");
}

// ---- System threads ---------------------------------------------------------

namespace {

// Called by the ending thread itself, once, either after its start routine returns or from
// PsTerminateSystemThread. Signalling the thread object releases those who wait for the thread,
// and the notification in signal_locked also wakes the kernel's destructor, which waits for ended.
void end_thread(KernelState& k, ThreadRec& rec, const char* how) {
    std::lock_guard lock(k.m);
    if (!rec.held.empty()) violation(how, "a system thread ended holding a spin lock");
    if (rec.irql != PASSIVE_LEVEL) violation(how, "a system thread ended at %s", irql_name(rec.irql));
    rec.ended = true;
    rec.kthread->Header.SignalState = 1;
    signal_locked(k, &rec.kthread->Header);
}

}  // namespace

namespace winsim {
// The caller holds the mutex. references is the count the thread object starts with; one of them
// belongs to the running thread, which drops it at its end, and the rest are the caller's to
// account for.
ThreadRec* start_system_thread_locked(KernelState& k, PKSTART_ROUTINE routine, PVOID context, LONG references) {
    auto owned = std::make_unique<ThreadRec>();
    ThreadRec* rec = owned.get();
    rec->number = k.next_thread++;
    rec->system = true;
    rec->start = routine;
    rec->context = context;
    rec->kthread = k.create_kthread(rec);
    header_of(rec->kthread)->refs = references;
    KernelState* state = &k;
    uint64_t generation = k.generation;
    rec->host = std::thread([state, rec, generation] {
        // The record is bound before the start routine runs. Otherwise the routine's first NT call
        // would make a second record, not marked as a system thread.
        tl_rec = rec;
        tl_generation = generation;
        try {
            rec->start(rec->context);
            // Stands inside the try so that it runs only on a normal return. A ThreadExit means
            // PsTerminateSystemThread has already called end_thread.
            end_thread(*state, *rec, "the return of a system thread");
        } catch (ThreadExit&) {
        }
        // Both ways out meet here. The call takes the mutex and needs a current kernel, which is
        // why the destructor joins the thread before it tears anything down.
        ObDereferenceObject(rec->kthread);
    });
    k.threads.push_back(std::move(owned));
    return rec;
}
}  // namespace winsim

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                    PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    (void)DesiredAccess;
    (void)ObjectAttributes;
    (void)ProcessHandle;
    require_passive("PsCreateSystemThread");
    KernelState& k = ks();
    if (!ThreadHandle || !StartRoutine)
        violation("PsCreateSystemThread", "a null handle pointer or start routine");
    std::lock_guard lock(k.m);
    // Counts each attempt that passed the argument checks, before the comparison, so a target of
    // count plus 1 hits the next call. The failure disarms itself and leaves no thread or handle
    // behind.
    k.thread_calls++;
    if (k.thread_fail_at && k.thread_calls == k.thread_fail_at) {
        k.thread_fail_at = 0;
        return k.thread_fail_status;
    }
    ThreadRec* rec = start_system_thread_locked(k, StartRoutine, StartContext, 2);  // the thread and its handle
    // The set top bit marks a kernel handle, which ObReferenceObjectByHandle tests to choose its
    // table. With the counter at 8 the handle is 0x80000008, and the next one is 0x8000000C.
    uintptr_t handle = 0x80000000u | k.next_kernel_handle;
    k.next_kernel_handle += 4;
    k.kernel_handles[handle] = rec->kthread;
    *ThreadHandle = reinterpret_cast<HANDLE>(handle);
    if (ClientId) {
        // System threads report process id 4, the same value PsGetCurrentProcessId returns for a
        // thread without a process. Thread number 3 gets the id 12.
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(rec->number * 4));
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    (void)ExitStatus;
    KernelState& k = ks();
    ThreadRec& rec = k.thread();
    if (!rec.system)
        violation("PsTerminateSystemThread", "called by %s, not a system thread",
                  k.describe_thread(rec).c_str());
    // Runs before the throw, so the held locks and the level are judged as they were at the call,
    // not after unwinding has run the destructors of the thread's frames.
    end_thread(k, rec, "PsTerminateSystemThread");
    // Does not return to the caller: the exception unwinds to the lambda in
    // start_system_thread_locked. A handler on the way that swallows it would let a thread go on
    // that already counts as ended.
    throw ThreadExit{};
}

PKTHREAD NTAPI KeGetCurrentThread() { return ks().thread().kthread; }

PETHREAD NTAPI PsGetCurrentThread() { return KeGetCurrentThread(); }

HANDLE NTAPI PsGetCurrentProcessId() {
    ThreadRec& rec = ks().thread();
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(rec.process ? rec.process->id : 4));
}

KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY) {
        violation("KeSetPriorityThread", "priority %d outside %d..%d", Priority, LOW_PRIORITY, HIGH_PRIORITY);
    }
    // The pointer is compared with the known threads and not followed, so a wrong one is reported
    // instead of read. Setting the same priority again still counts as a change.
    for (auto& rec : k.threads) {
        if (rec->kthread != Thread) continue;
        KPRIORITY old = rec->priority;
        rec->priority = Priority;
        rec->priority_changes++;
        return old;
    }
    violation("KeSetPriorityThread", "%p is not a thread", static_cast<void*>(Thread));
}

NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    require_passive("ZwClose");
    KernelState& k = ks();
    PKTHREAD thread;
    {
        std::lock_guard lock(k.m);
        // Registry key handles are tried first and need only be erased; what remains must be a
        // thread handle.
        if (k.key_handles.erase(reinterpret_cast<uintptr_t>(Handle))) return STATUS_SUCCESS;
        auto it = k.kernel_handles.find(reinterpret_cast<uintptr_t>(Handle));
        if (it == k.kernel_handles.end()) violation("ZwClose", "%p is not an open kernel handle", Handle);
        thread = it->second;
        // Lookup and removal share one hold of the mutex, so two closes of the same handle cannot
        // both drop its reference.
        k.kernel_handles.erase(it);
    }
    // Outside the scope above because it takes the mutex itself.
    ObDereferenceObject(thread);
    return STATUS_SUCCESS;
}

// ---- Pool -------------------------------------------------------------------

namespace {

bool paged(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }

// Bytes after every pool block that the driver must leave as they are: a
// write past a block's end shows when it is freed.
constexpr size_t kPoolGuard = 16;
constexpr unsigned char kPoolGuardByte = 0xFD;

}  // namespace

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    if (PoolType < NonPagedPool || PoolType > NonPagedPoolCacheAlignedMustS || PoolType == DontUseThisType) {
        violation("ExAllocatePoolWithTag", "pool type %d", PoolType);
    }
    if (paged(PoolType) && rec.irql != PASSIVE_LEVEL)
        violation("ExAllocatePoolWithTag", "paged pool above PASSIVE_LEVEL");
    if (rec.irql > DISPATCH_LEVEL) violation("ExAllocatePoolWithTag", "called above DISPATCH_LEVEL");
    forbid_in_data_path_locked(k, "ExAllocatePoolWithTag", "a pool allocation");
    // Counts rise only for calls that passed the checks, and before the rules are consulted. A
    // rule matches either the overall count or, if it names a tag, that tag's own count; it is
    // removed when it strikes, so each failure happens once.
    k.pool_calls++;
    size_t by_tag = ++k.pool_calls_by_tag[Tag];
    for (auto it = k.pool_rules.begin(); it != k.pool_rules.end(); ++it) {
        if ((it->tag == 0 && it->at == k.pool_calls) || (it->tag == Tag && it->at == by_tag)) {
            k.pool_rules.erase(it);
            return nullptr;
        }
    }
    PoolBlock block;
    block.size = NumberOfBytes;
    block.tag = Tag;
    block.type = PoolType;
    // Zero bytes still get one byte of memory and so an address of their own, while block.size
    // stays 0. Other code that needs the extent of a block applies the same minimum of 1.
    size_t size = std::max<size_t>(NumberOfBytes, 1);
    // The guard follows the usable bytes directly: a request for 100 bytes takes 116, with the
    // guard at offsets 100 to 115.
    block.memory = LowBlock(size + kPoolGuard);
    std::memset(block.memory.data(), 0xCD, size);  // pool is not zeroed
    std::memset(block.memory.data() + size, kPoolGuardByte, kPoolGuard);
    auto address = reinterpret_cast<uintptr_t>(block.memory.data());
    // Keeps the two maps apart: an address in use has no entry among the freed ones.
    k.freed.erase(address);
    // Read before the move, which hands the memory to the map and leaves the local block without
    // it.
    void* result = block.memory.data();
    k.pool.emplace(address, std::move(block));
    return result;
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 'enoN');
}

namespace {

// All tests of the pointer, the tag, the level and the guard come before the block is poisoned and
// moved to quarantine, so a violation reports the block as the driver left it.
void free_pool(PVOID p, ULONG tag, bool check_tag, const char* call) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    if (!p) violation(call, "freeing a null pointer");
    auto address = reinterpret_cast<uintptr_t>(p);
    auto it = k.pool.find(address);
    if (it == k.pool.end()) {
        // A freed address is remembered as long as its memory is in quarantine. During that time a
        // second free is told apart from a pointer that was never a block, and the report can name
        // the old size and tag.
        auto old = k.freed.find(address);
        if (old != k.freed.end()) {
            violation(call, "freeing %p twice (a block of %zu bytes with tag '%s')", p, old->second.second,
                      tag_text(old->second.first).c_str());
        }
        violation(call, "freeing %p, which is no pool block", p);
    }
    PoolBlock& block = it->second;
    // ExFreePool knows no tag and passes false, so it frees a block of any tag.
    if (check_tag && tag != block.tag) {
        violation(call, "freeing a block of tag '%s' with tag '%s'", tag_text(block.tag).c_str(),
                  tag_text(tag).c_str());
    }
    if (paged(block.type) && rec.irql != PASSIVE_LEVEL)
        violation(call, "paged pool freed above PASSIVE_LEVEL");
    size_t size = std::max<size_t>(block.size, 1);
    // Packets of IoInitializeIrp that live in this block.
    for (auto irp = k.irps.begin(); irp != k.irps.end();) {
        auto a = reinterpret_cast<uintptr_t>(irp->first);
        if (a >= address && a < address + size) {
            // Only packets whose address lies inside this block are looked at. One that is still
            // in flight would be left pointing into freed memory.
            if (irp->second->phase == IrpPhase::InFlight)
                violation(call, "freeing the memory of an IRP in flight");
            irp->second->freed = true;
            irp = k.irps.erase(irp);
        } else {
            ++irp;
        }
    }
    check_free_locked(k, address, address + size, call);
    forget_dpc_runs_locked(k, address, address + size);
    // Locks that lived in the block lose their recorded order, so a later block at the same
    // address starts afresh.
    forget_locks(k, address, address + size);
    // A write to offset 100 of a 100-byte block changes guard byte 0 and is reported as byte 0
    // after it. The test comes at the free, so the report tells which block was overrun but not
    // when.
    for (size_t i = 0; i < kPoolGuard; ++i) {
        if (block.memory.data()[size + i] != kPoolGuardByte)
            violation(call, "a write past the end of a block of %zu bytes with tag '%s' (byte %zu after it)",
                      block.size, tag_text(block.tag).c_str(), i);
    }
    std::memset(block.memory.data(), 0xDD, size);  // poisoned
    k.freed[address] = {block.tag, block.size};
    // The memory moves to the quarantine instead of going back for reuse, so a late read through
    // an old pointer meets the 0xDD fill and not another block's data.
    k.quarantine.emplace_back(address, std::move(block.memory));
    k.quarantine_bytes += size;
    k.pool.erase(it);
    // Evicts the oldest blocks until the total fits again. The size is taken from the freed map by
    // the same rule that added it, so each quarantined address needs its entry there. old refers
    // into the front element and is used before pop_front destroys it.
    while (k.quarantine_bytes > kQuarantineLimit && !k.quarantine.empty()) {
        auto& [old, memory] = k.quarantine.front();
        auto f = k.freed.find(old);
        k.quarantine_bytes -= std::max<size_t>(f->second.second, 1);
        k.freed.erase(f);
        k.quarantine.pop_front();
    }
}

}  // namespace

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) { free_pool(P, Tag, true, "ExFreePoolWithTag"); }

VOID NTAPI ExFreePool(PVOID P) { free_pool(P, 0, false, "ExFreePool"); }

// ---- Objects ----------------------------------------------------------------

namespace winsim {

// The caller holds the mutex. A count of 0 is refused even where the memory still exists, as for
// an ended thread: an object whose last reference is gone cannot be revived.
void KernelState::reference(void* body) {
    ObHeader* header = header_of(body);
    if (header->magic != kObMagic) violation("ObReferenceObject", "%p is not an object", body);
    if (header->refs <= 0) violation("ObReferenceObject", "%p has no references left", body);
    header->refs++;
}

// The caller holds the mutex. Returns a file object when its last reference went, and null
// otherwise. The file is not freed here: the caller has to close it after letting go of the mutex,
// as ObfDereferenceObject does.
PFILE_OBJECT KernelState::dereference(void* body, const char* call) {
    ObHeader* header = header_of(body);
    if (header->magic != kObMagic) violation(call, "%p is not an object", body);
    if (header->refs <= 0) violation(call, "%p has no references left", body);
    if (--header->refs > 0) return nullptr;
    switch (header->type) {
        case ObType::Device: {
            auto it = devices.find(static_cast<PDEVICE_OBJECT>(body));
            // A device may lose its last reference only after it was marked deleted. Reaching 0
            // earlier means somebody dropped a reference that was not theirs.
            if (!it->second->deleted) {
                violation(
                    call,
                    "the last reference of %s, which was never deleted, dropped (a dereference too many)",
                    describe_device(it->first).c_str());
            }
            free_object(body);
            return nullptr;
        }
        case ObType::File:
            return static_cast<PFILE_OBJECT>(body);
        case ObType::Event:
            free_object(body);
            return nullptr;
        case ObType::Thread:
        case ObType::Driver:
            // Kept until the kernel ends: threads are inspected by tests after they end.
            header->refs = 0;
            return nullptr;
    }
    return nullptr;
}

// Removes an object from the tables and frees it whatever its count, with the mutex held.
// dereference calls it at 0, and ObReferenceObjectByHandle uses it to take back an event that was
// never handed out.
void KernelState::free_object(void* body) {
    ObHeader* header = header_of(body);
    if (header->type == ObType::Device) {
        auto device = static_cast<PDEVICE_OBJECT>(body);
        auto it = devices.find(device);
        auto begin = reinterpret_cast<uintptr_t>(device);
        uintptr_t end = begin + sizeof(DEVICE_OBJECT) + 16 + it->second->extension_size;
        check_free_locked(*this, begin, end, "the deletion of a device object");
        forget_locks(*this, begin, end);
        // Off the driver's list.
        auto d = drivers.find(device->DriverObject);
        if (d != drivers.end()) {
            // Walks the links themselves, not the devices, so the head needs no special case. In a
            // list A, B, C, removing B finds the link inside A and points it at C.
            for (PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject; *link;
                 link = &(*link)->NextDevice) {
                if (*link == device) {
                    *link = device->NextDevice;
                    break;
                }
            }
        }
        // Comes after the steps that use the record: the extension size and the two range calls
        // above need it or the device still in place.
        devices.erase(it);
    } else if (header->type == ObType::File) {
        files.erase(static_cast<PFILE_OBJECT>(body));
    } else if (header->type == ObType::Event) {
        auto begin = reinterpret_cast<uintptr_t>(body);
        check_free_locked(*this, begin, begin + sizeof(KEVENT), "the last dereference of an event");
        events.erase(static_cast<PKEVENT>(body));
        event_sets.erase(static_cast<PKEVENT>(body));
        // The host is told to let go of the event while the pointer is still valid memory. Events
        // without a host have no entry and skip this.
        auto host = host_events.find(static_cast<PKEVENT>(body));
        if (host != host_events.end()) {
            host->second->host->release(host->first);
            host_events.erase(host);
        }
    }
    // Cleared before the memory goes, so a stale pointer does not find a valid mark left behind by
    // this object.
    header->magic = 0;
    std::free(header->memory);
}

}  // namespace winsim

namespace {

_OBJECT_TYPE g_event_type{ObType::Event};
_OBJECT_TYPE g_file_type{ObType::File};
_OBJECT_TYPE g_thread_type{ObType::Thread};
POBJECT_TYPE g_event_type_pointer = &g_event_type;
POBJECT_TYPE g_file_type_pointer = &g_file_type;
POBJECT_TYPE g_thread_type_pointer = &g_thread_type;

}  // namespace

// The object types, as NT exports them (constants: no state).
POBJECT_TYPE* ExEventObjectType = &g_event_type_pointer;
POBJECT_TYPE* IoFileObjectType = &g_file_type_pointer;
POBJECT_TYPE* PsThreadType = &g_thread_type_pointer;

// A handle of the calling thread's process (a user-mode request's), or a
// kernel handle (the top bit set) when the access mode is KernelMode.
NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation) {
    require_passive("ObReferenceObjectByHandle");
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (!Object) violation("ObReferenceObjectByHandle", "no pointer for the object");
    if (AccessMode != KernelMode && AccessMode != UserMode)
        violation("ObReferenceObjectByHandle", "access mode %d", AccessMode);
    *Object = nullptr;
    auto value = reinterpret_cast<uintptr_t>(Handle);
    void* object = nullptr;
    ObType type = ObType::File;
    ACCESS_MASK granted = 0;
    // Bit 31 picks the table: kernel handles are looked up for the whole kernel, others in the
    // process of the calling thread. A thread without a process finds nothing and ends at
    // STATUS_INVALID_HANDLE.
    if (value & 0x80000000u) {
        if (AccessMode == UserMode) return STATUS_INVALID_HANDLE;  // user mode has no kernel handles
        auto thread = k.kernel_handles.find(value);
        if (thread != k.kernel_handles.end()) {
            object = thread->second;
            type = ObType::Thread;
        } else if (k.key_handles.count(value)) {
            // A key handle is known but has no object to hand out, so the answer depends only on
            // whether the caller asked for a type.
            return ObjectType ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_NOT_SUPPORTED;
        }
    } else if (ProcessState* process = self_locked(k).process) {
        for (const HandleEntry& entry : process->handles) {
            if (entry.handle != Handle) continue;
            object = entry.object;
            type = entry.type;
            granted = entry.access;
        }
        // Tried only when the process's own table lacks the handle, and only if the caller would
        // accept an event.
        if (!object && process->host && (!ObjectType || ObjectType->type == ObType::Event)) {
            // One of the host's own events: a new object stands for it, held
            // by the caller's reference alone.
            PKEVENT event = create_event_locked(k, *process, false, false);
            if (!process->host->adopt_event(Handle, event)) {
                // host_events has no entry for the event yet, so free_object does not ask the host
                // to release something it never adopted.
                k.free_object(event);
                return STATUS_INVALID_HANDLE;
            }
            k.host_events[event] = process;
            *Object = event;
            if (HandleInformation) *HandleInformation = {0, EVENT_ALL_ACCESS};
            return STATUS_SUCCESS;
        }
    }
    if (!object) return STATUS_INVALID_HANDLE;
    if (ObjectType && ObjectType->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    // All the desired bits must have been granted: with 0x1 granted and 0x3 desired the mask
    // leaves 0x1 and access is denied. Requests in kernel mode skip the test, which also covers
    // kernel handles, whose granted access stays 0.
    if (AccessMode == UserMode && (granted & DesiredAccess) != DesiredAccess) return STATUS_ACCESS_DENIED;
    // The count rises only after the last test, so a failed call leaves it alone and the caller
    // has nothing to drop; *Object is then still null.
    k.reference(object);
    *Object = object;
    if (HandleInformation) *HandleInformation = {0, granted};
    return STATUS_SUCCESS;
}

VOID FASTCALL ObfReferenceObject(PVOID Object) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    k.reference(Object);
}

VOID FASTCALL ObfDereferenceObject(PVOID Object) {
    KernelState& k = ks();
    PFILE_OBJECT file;
    {
        std::lock_guard lock(k.m);
        file = k.dereference(Object, "ObDereferenceObject");
    }
    // Called after the mutex is released, which is why dereference hands the file back instead of
    // closing it.
    if (file) close_file(file);
}

// Returns how many leading bytes agree, not an ordering: "abcd" and "abxd" over 4 bytes give 2.
// The blocks are equal when the result is Length.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto a = static_cast<const UCHAR*>(Source1);
    auto b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) i++;
    return i;
}

// Copies nothing: the string points into the source, which must outlive it. Lengths are in bytes,
// so three characters give Length 6 and, with the terminator, MaximumLength 8. A null source gives
// an empty string with a null buffer.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    size_t length = 0;
    if (SourceString) {
        while (SourceString[length]) length++;
    }
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    DestinationString->MaximumLength = SourceString ? static_cast<USHORT>((length + 1) * sizeof(WCHAR)) : 0;
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                    BOOLEAN CaseInSensitive) {
    // Strings of different length are never equal here, so the loop can index both buffers with
    // one bound. Folding covers a to z only; other letters must match exactly.
    if (String1->Length != String2->Length) return FALSE;
    for (size_t i = 0; i < String1->Length / sizeof(WCHAR); i++) {
        char16_t a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            if (a >= 'a' && a <= 'z') a = static_cast<char16_t>(a - 'a' + 'A');
            if (b >= 'a' && b <= 'z') b = static_cast<char16_t>(b - 'a' + 'A');
        }
        if (a != b) return FALSE;
    }
    return TRUE;
}

VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    // Copies what fits and cuts off the rest without reporting it. Both lengths are in bytes.
    USHORT length = std::min(SourceString->Length, DestinationString->MaximumLength);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, length);
    DestinationString->Length = length;
    // A terminator is added only if there is room: 6 bytes in a buffer of 8 put a zero at index 3,
    // while in a buffer of 6 none is written. Readers must go by Length.
    if (length + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[length / sizeof(WCHAR)] = 0;
    }
}
