// The simulated kernel's clock: interrupt and system time on a virtual clock
// that only the test advances, the timer resolution, kernel timers and DPCs
// on two simulated processors.
#include <algorithm>
#include <cinttypes>

#include "windows/sim/nt/state.h"

namespace winsim {
namespace {

// Times here count units of 100 ns. This is the floor both for a requested resolution and for the
// time increment, so the lower bound of the clamp in ExSetTimerResolution cannot pass an upper
// bound set through set_time_increment.
constexpr ULONG kFinestResolution = 10000;  // 1 ms
// Due times, DPCs and clock clients that keep falling due at one instant: the
// clock cannot move (a timer re-set to expire at once from its own DPC, say).
constexpr int kStepsAtOneInstant = 100000;
// NT's target processors of DPCs: MAXIMUM_PROCESSORS plus the number.
constexpr USHORT kTargeted = 32;

// System time is derived, not stored: advancing the clock moves it along with interrupt time, and
// moving its zero point leaves queued timers alone, since their due times are interrupt times.
int64_t system_time(const KernelState& k) { return k.system_time_at_zero + k.now; }

// The interrupt time a relative (negative) or absolute due time stands for.
int64_t due_of(const KernelState& k, LONGLONG due) {
    // At interrupt time 200000 a due time of -50000 becomes 250000. INT64_MIN has no positive
    // counterpart, so negating it would overflow; it stands for a timer that never expires.
    if (due < 0) return due == INT64_MIN ? kNever : k.now - due;
    // An absolute time is converted once, when the timer is set. A result at or before the present
    // makes KeSetTimerEx expire the timer at once.
    return due - k.system_time_at_zero;
}

PKTIMER timer_of(PKTIMER timer, const char* call) {
    if (!timer) violation(call, "a null timer");
    // KeInitializeTimerEx writes a size that is not zero, so zeroed memory fails here whatever the
    // values of the type constants.
    if (timer->Header.Size == 0 ||
        (timer->Header.Type != kTimerNotification && timer->Header.Type != kTimerSynchronization)) {
        violation(call, "%p is no initialised timer", static_cast<void*>(timer));
    }
    return timer;
}

PKDPC dpc_of(PKDPC dpc, const char* call) {
    if (!dpc) violation(call, "a null DPC");
    if (dpc->Type != kDpcObject) violation(call, "%p is no initialised DPC", static_cast<void*>(dpc));
    return dpc;
}

// KeSetTargetProcessorDpc stores 32 plus the processor, so 33 means processor 1 and 32 means
// processor 0. The zero left by KeInitializeDpc stays distinct from both and follows the test's
// default processor.
int target_of(const KernelState& k, const KDPC* dpc) {
    return dpc->Number >= kTargeted ? dpc->Number - kTargeted : k.dpc_processor;
}

// Under the lock: the DPC whose routine the calling thread runs now, or null.
const KDPC* running_here_locked(KernelState& k) {
    ThreadRec& rec = self_locked(k);
    for (const Processor& cpu : k.processors_dpc) {
        // The owner is compared too: a DPC running on the other processor's thread is not the
        // caller's own, and waiting for that one can end.
        if (cpu.owner == &rec && cpu.running) return cpu.running;
    }
    return nullptr;
}

// Wine runs a timer's DPC on a thread-pool callback of that timer, and setting
// or cancelling the timer waits for its callbacks: from the timer's own DPC
// routine the wait is for itself, and never ends.
void forbid_own_dpc_locked(KernelState& k, PKTIMER timer, const char* call, const char* what) {
    // Only the DPC stored by the last set counts. A DPC routine may therefore set or cancel other
    // timers, and a timer without a DPC passes.
    if (timer->Dpc && timer->Dpc == running_here_locked(k)) {
        violation(call, "%s the timer from its own DPC routine (wine waits there for that routine: a hang)",
                  what);
    }
}

// Under the lock: the timer expires now: it is signalled, its DPC queued and a
// periodic timer queued again one period on (or one period from now, when the
// clock moved past that: a late timer does not fire once per missed period).
void expire_locked(KernelState& k, PKTIMER timer) {
    timer->Header.SignalState = 1;
    signal_locked(k, &timer->Header);
    if (timer->Dpc) {
        int64_t at = system_time(k);
        // The DPC gets the system time as two 32-bit halves: 0x100000005 arrives as 5 and 1. If
        // the DPC is still queued from an earlier expiry, this call changes nothing, so both
        // expiries share one run with the first one's arguments.
        queue_dpc_locked(k, timer->Dpc, reinterpret_cast<PVOID>(static_cast<uintptr_t>(at & 0xFFFFFFFF)),
                         reinterpret_cast<PVOID>(static_cast<uintptr_t>((at >> 32) & 0xFFFFFFFF)));
    }
    if (timer->Period > 0) {
        int64_t period = int64_t{timer->Period} * kMillisecond;
        // The next due time counts from the last due time, not from the tick that noticed it, so a
        // period does not drift. Due at 100000 with a period of 100000, the timer is next due at
        // 200000 even if it expired at 156250; had the clock reached 350000, it would be 450000.
        int64_t due = static_cast<int64_t>(timer->DueTime.QuadPart) + period;
        if (due <= k.now) due = k.now + period;
        timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
        timer->Header.Inserted = 1;
        k.timers[timer] = {due, k.next_timer_order++};
    }
}

// Runs the processor's queued DPCs on the calling thread, at DISPATCH_LEVEL,
// in queue order; returns when its queue is empty. The lock is held on entry
// and on return, released while a routine runs.
void run_queue(KernelState& k, int processor, std::unique_lock<std::mutex>& lock) {
    // The caller has made its thread the processor's owner before this runs, and clears that
    // afterwards. The owner is how running_here_locked and check_free_locked tell whose routine is
    // running.
    Processor& cpu = k.processors_dpc[processor];
    ThreadRec& rec = self_locked(k);
    for (int ran = 0; !cpu.queue.empty(); ran++) {
        // Processor 0 runs on a thread that waits for the queue to empty, so a DPC that keeps
        // queueing itself would hold that thread for good. The count starts again with each call.
        if (processor == 0 && ran > kStepsAtOneInstant) {
            violation("a DPC routine",
                      "DPCs keep queueing DPCs at interrupt time %" PRId64 " on processor %d", k.now,
                      processor);
        }
        PKDPC dpc = cpu.queue.front();
        cpu.queue.pop_front();
        // Clearing the queued mark before the routine starts lets the routine queue its own DPC
        // again.
        dpc->DpcData = nullptr;
        // Taking the DPC off the queue and marking it as running happen under one hold of the
        // lock, so no other thread finds it neither queued nor running.
        cpu.running = dpc;
        // Counted before the routine starts, so a routine that asks for its own count sees the
        // present run included.
        k.dpc_runs[dpc]++;
        // Everything needed from the DPC is copied while the lock is held: once it is released,
        // the routine may free the DPC's memory or queue it again with other arguments.
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext, argument1 = dpc->SystemArgument1,
              argument2 = dpc->SystemArgument2;
        // The thread is borrowed, perhaps from a test in the middle of a call. Its IRQL and
        // process are saved here and put back after the routine, which itself runs at
        // DISPATCH_LEVEL with no process set.
        KIRQL irql = rec.irql;
        ProcessState* process = rec.process;
        rec.irql = DISPATCH_LEVEL;
        rec.process = nullptr;
        // The shared pointer keeps this observer alive through the call below even if on_dpc
        // replaces it while the lock is released.
        std::shared_ptr<const std::function<void(const KDPC*, int64_t)>> observer = k.dpc_observer;
        int64_t now = k.now;
        // The routine calls kernel functions that take this same mutex, so holding it here would
        // deadlock.
        lock.unlock();
        if (observer) (*observer)(dpc, now);
        RoutineFrame frame = enter_routine();
        {
            DataPathRoutine running("a DPC routine");
            routine(dpc, context, argument1, argument2);
        }
        leave_routine(frame, "a DPC routine");
        lock.lock();
        rec.irql = irql;
        rec.process = process;
        cpu.running = nullptr;
        k.cv.notify_all();
    }
}

// Processor 0's DPCs on the calling thread, which must wait while another
// thread runs them.
void run_processor0(KernelState& k, std::unique_lock<std::mutex>& lock) {
    Processor& cpu = k.processors_dpc[0];
    ThreadRec& rec = self_locked(k);
    if (cpu.owner == &rec) return;  // already running them, further up this thread
    wait_for(
        lock, [&] { return cpu.owner == nullptr; },
        [] { return std::string("a DPC routine of processor 0 never returned"); }, "the DPCs of processor 0");
    cpu.owner = &rec;
    run_queue(k, 0, lock);
    cpu.owner = nullptr;
    k.cv.notify_all();
}

void processor_main(KernelState* k, ThreadRec* rec) {
    bind_thread(*k, rec);
    std::unique_lock lock(k->m);
    Processor& cpu = k->processors_dpc[1];
    for (;;) {
        k->cv.wait(lock, [&] { return k->stopping || !cpu.queue.empty(); });
        // Stopping alone does not end the loop: DPCs still queued are run first, and the thread
        // leaves only with an empty queue.
        if (cpu.queue.empty()) break;
        cpu.owner = rec;
        run_queue(*k, 1, lock);
        cpu.owner = nullptr;
        k->cv.notify_all();
    }
}

// Both tests are needed: run_queue removes a DPC before calling its routine, so an empty queue
// alone would look idle while the last routine still runs.
bool idle(const Processor& cpu) { return cpu.queue.empty() && cpu.running == nullptr; }

}  // namespace

// Rounds up to the next tick, so nothing expires early: at a resolution of 156250, times 1 and
// 156250 both give 156250, and 156251 gives 312500. Times at or below zero are left as they are,
// and kNever must skip the addition, which could overflow.
int64_t on_tick(const KernelState& k, int64_t time) {
    if (time <= 0 || time == kNever) return time;
    int64_t resolution = k.resolution;
    return (time + resolution - 1) / resolution * resolution;
}

bool queue_dpc_locked(KernelState& k, PKDPC dpc, PVOID argument1, PVOID argument2) {
    dpc_of(dpc, "KeInsertQueueDpc");
    // A non-null DpcData is the mark of a queued DPC. Queueing it a second time fails and keeps
    // the arguments of the first call.
    if (dpc->DpcData) return false;
    int processor = target_of(k, dpc);
    Processor& cpu = k.processors_dpc[processor];
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = &cpu;
    cpu.queue.push_back(dpc);
    // Processor 1 gets its thread with the first DPC sent to it. The new thread needs the mutex
    // held here before it can run anything, so its record is already in k.threads by then; moving
    // the unique_ptr does not move the record.
    if (processor == 1 && !k.processor_thread.joinable()) {
        auto rec = std::make_unique<ThreadRec>();
        rec->number = k.next_thread++;
        rec->processor = 1;
        rec->kthread = k.create_kthread(rec.get());
        k.processor_thread = std::thread(processor_main, &k, rec.get());
        k.threads.push_back(std::move(rec));
    }
    k.cv.notify_all();
    return true;
}

void check_free_locked(KernelState& k, uintptr_t begin, uintptr_t end, const char* call) {
    auto inside = [&](const void* object) {
        auto a = reinterpret_cast<uintptr_t>(object);
        return a >= begin && a < end;
    };
    // The range is half open, and the timers are compared by address only, so their memory is not
    // read here.
    for (auto& [timer, rec] : k.timers) {
        (void)rec;
        if (inside(timer)) violation(call, "freeing the memory of a queued timer (KeCancelTimer first)");
    }
    ThreadRec& self = self_locked(k);
    for (int p = 0; p < 2; p++) {
        Processor& cpu = k.processors_dpc[p];
        for (PKDPC dpc : cpu.queue) {
            if (inside(dpc)) violation(call, "freeing the memory of a DPC queued on processor %d", p);
        }
        // A DPC may free its own memory; another thread may not while it runs.
        if (cpu.running && inside(cpu.running) && cpu.owner != &self)
            violation(call, "freeing the memory of a DPC whose routine runs on processor %d", p);
    }
}

void forget_dpc_runs_locked(KernelState& k, uintptr_t begin, uintptr_t end) {
    // Counts are keyed by address. Without this, a new DPC placed in reused memory would inherit
    // the count of the old one.
    std::erase_if(k.dpc_runs, [&](const auto& entry) {
        auto a = reinterpret_cast<uintptr_t>(entry.first);
        return a >= begin && a < end;
    });
}

void stop_processors(KernelState& k) {
    {
        std::unique_lock lock(k.m);
        wait_for(
            lock, [&] { return idle(k.processors_dpc[1]); },
            [] { return std::string("a DPC routine of processor 1 never returned"); },
            "the end of the simulated kernel");
        // The flag changes under the lock, so processor_main cannot miss it between testing its
        // condition and going to sleep.
        k.stopping = true;
        k.cv.notify_all();
    }
    // The join happens with the lock released, because processor_main needs the mutex to wake up
    // and leave its loop. No thread exists if processor 1 was never sent a DPC.
    if (k.processor_thread.joinable()) k.processor_thread.join();
}

// ---- The test's side --------------------------------------------------------

int64_t Kernel::interrupt_time() const {
    std::lock_guard lock(state_->m);
    return state_->now;
}

void Kernel::set_system_time(int64_t at_zero) {
    std::lock_guard lock(state_->m);
    // The value is the system time at interrupt time zero, not at present: to read T now, pass T
    // minus the current interrupt time.
    state_->system_time_at_zero = at_zero;
}

void Kernel::set_clock_start(int64_t units) {
    std::lock_guard lock(state_->m);
    if (units < 0) violation("set_clock_start", "a negative interrupt time");
    // Stored due times and deadlines are interrupt times, so a start moved later would make those
    // already set fall due wrongly.
    if (state_->now != 0 || !state_->timers.empty())
        violation("set_clock_start", "the clock has run or holds timers already");
    state_->now = units;
}

uint64_t Kernel::dpc_runs(const KDPC* dpc) const {
    std::lock_guard lock(state_->m);
    auto found = state_->dpc_runs.find(dpc);
    return found == state_->dpc_runs.end() ? 0 : found->second;
}

int Kernel::timer_resolution_requests() const {
    std::lock_guard lock(state_->m);
    return state_->resolution_requests;
}

void Kernel::on_timer_resolution(std::function<void(const TimerResolutionCall&)> observer) {
    std::lock_guard lock(state_->m);
    state_->resolution_observer = std::move(observer);
}

void Kernel::on_dpc(std::function<void(const KDPC*, int64_t)> observer) {
    std::lock_guard lock(state_->m);
    // An empty function is stored as a null pointer, which is all that run_queue tests before
    // calling it.
    state_->dpc_observer =
        observer ? std::make_shared<const std::function<void(const KDPC*, int64_t)>>(std::move(observer)) : nullptr;
}

void Kernel::set_time_increment(ULONG units) {
    std::lock_guard lock(state_->m);
    if (units < kFinestResolution) violation("set_time_increment", "an increment below 1 ms");
    state_->time_increment = units;
    // While a request stands, the requested resolution stays in force; the new increment takes
    // over when the last request is given back.
    if (state_->resolution_requests == 0) state_->resolution = units;
}

void Kernel::set_dpc_processor(int processor) {
    std::lock_guard lock(state_->m);
    if (processor < 0 || processor > 1) violation("set_dpc_processor", "processor %d (0 or 1)", processor);
    if (processor == 1 && state_->processors < 2)
        violation("set_dpc_processor", "a second processor on a kernel of one (set_processors first)");
    // The choice is read when a DPC is queued: those already queued stay where they are, and those
    // with a target of their own ignore it.
    state_->dpc_processor = processor;
}

void Kernel::add_clock_client(std::weak_ptr<ClockClient> client) {
    std::lock_guard lock(state_->m);
    // The clock does not keep its clients alive; advance drops the expired entries on each pass.
    state_->clock_clients.push_back(std::move(client));
}

ULONG Kernel::timer_resolution() const {
    std::lock_guard lock(state_->m);
    return state_->resolution;
}

std::vector<TimerResolutionCall> Kernel::timer_resolution_calls() const {
    std::lock_guard lock(state_->m);
    return state_->resolution_calls;
}

size_t Kernel::timers_queued() const {
    std::lock_guard lock(state_->m);
    return state_->timers.size();
}

size_t Kernel::dpcs_queued() const {
    std::lock_guard lock(state_->m);
    size_t count = 0;
    // The running DPC has already left the queue, so it is added separately; a result of zero
    // means that nothing is pending or in progress.
    for (const Processor& cpu : state_->processors_dpc) count += cpu.queue.size() + (cpu.running ? 1 : 0);
    return count;
}

// Moves the clock from one due instant to the next until the target. With a resolution of 156250
// and a timer due at 50000, a step of 200000 from zero stops at 156250, expires the timer and runs
// its DPC, then goes on to 200000.
void Kernel::advance(int64_t units) {
    KernelState& k = *state_;
    {
        std::lock_guard lock(k.m);
        ThreadRec& rec = self_locked(k);
        if (units < 0) violation("the advance of the clock", "a negative step of %" PRId64, units);
        if (rec.irql != PASSIVE_LEVEL || !rec.held.empty())
            violation("the advance of the clock", "the clock advances at PASSIVE_LEVEL without spin locks");
    }
    // One advance at a time. The target is read only after this lock is held, so two threads that
    // each advance by 10 move the clock by 20.
    std::lock_guard advancing(k.advancing);
    int64_t target;
    {
        std::lock_guard lock(k.m);
        target = k.now + units;
    }
    // The clock does not start below zero, so -1 matches no instant and the first pass begins a
    // fresh count.
    int64_t instant = -1;
    int steps = 0;
    for (;;) {
        {
            std::unique_lock lock(k.m);
            // DPCs run before the next instant is chosen, since their routines may set timers that
            // fall due sooner.
            run_processor0(k, lock);
        }
        // Clock clients answer under their own locks, never under the kernel's.
        std::vector<std::shared_ptr<ClockClient>> clients;
        {
            std::lock_guard lock(k.m);
            std::erase_if(k.clock_clients, [](const std::weak_ptr<ClockClient>& c) { return c.expired(); });
            for (auto& weak : k.clock_clients) {
                // The strong references keep the clients alive for the rest of this pass, after
                // the lock is released.
                if (auto client = weak.lock()) clients.push_back(std::move(client));
            }
        }
        std::vector<int64_t> dues;
        int64_t next = kNever;
        for (auto& client : clients) {
            // Each due time stands at the index of its client, and the loop that runs the clients
            // relies on that pairing.
            dues.push_back(client->next_due());
            next = std::min(next, dues.back());
        }
        std::vector<PKTIMER> expiring;
        {
            std::unique_lock lock(k.m);
            for (auto& [timer, rec] : k.timers) next = std::min(next, on_tick(k, rec.due));
            for (auto& rec : k.threads) {
                if (blocked(*rec) && rec->wait_deadline != kNever)
                    next = std::min(next, on_tick(k, rec->wait_deadline));
            }
            if (next > target) {
                k.now = std::max(k.now, target);
                // Another thread may have queued a DPC since processor 0 was drained above; going
                // round again runs it before the call returns.
                if (k.processors_dpc[0].queue.empty()) break;
                continue;
            }
            // A due time may already lie in the past, and the clock must not run backwards.
            k.now = std::max(k.now, next);
            if (k.now == instant && ++steps > kStepsAtOneInstant) {
                violation("the advance of the clock",
                          "timers, DPCs or clock clients keep falling due at interrupt time %" PRId64, k.now);
            }
            if (k.now != instant) steps = 0;
            instant = k.now;
        }
        // At one instant the clock clients act first (a frame's transfers
        // complete before the timers that expire with it).
        int64_t now;
        {
            std::lock_guard lock(k.m);
            now = k.now;
        }
        for (size_t i = 0; i < clients.size(); i++) {
            if (dues[i] > now) continue;
            KIRQL irql;
            // Clients run as DPC-like code on the calling thread. No kernel lock is held, so they
            // may call back into the kernel.
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            RoutineFrame frame = enter_routine();
            clients[i]->run_due(now);
            leave_routine(frame, "a clock client");
            KeLowerIrql(irql);
        }
        {
            std::unique_lock lock(k.m);
            // Then the timers, in due order, then the time-outs of waits they did not end.
            std::vector<std::pair<std::pair<int64_t, uint64_t>, PKTIMER>> due;
            for (auto& [timer, rec] : k.timers) {
                // The same rounding as in the choice of the instant; comparing the raw due time
                // would expire timers before their tick.
                if (on_tick(k, rec.due) <= k.now) due.push_back({{rec.due, rec.order}, timer});
            }
            // Timers on one tick expire by exact due time, then by the order in which they were
            // set: one due at 50000 goes before one due at 90000 even if set later.
            std::sort(due.begin(), due.end());
            for (auto& [order, timer] : due) {
                (void)order;
                k.timers.erase(timer);
                timer->Header.Inserted = 0;
                expiring.push_back(timer);
            }
            // Expiry is a second loop because expire_locked puts periodic timers back into
            // k.timers, which must not change while the loop above walks it.
            for (PKTIMER timer : expiring) expire_locked(k, timer);
            for (auto& rec : k.threads) {
                if (blocked(*rec) && rec->wait_deadline != kNever && on_tick(k, rec->wait_deadline) <= k.now)
                    rec->timed_out = true;
            }
            k.cv.notify_all();
            // The DPCs of these timers finish before the clock moves on, so their routines read
            // the instant of the expiry.
            run_processor0(k, lock);
        }
    }
}

void Kernel::advance_settled(int64_t units, int64_t step) {
    if (units < 0 || step <= 0)
        violation("the advance of the clock", "a step of %" PRId64 " by %" PRId64, units, step);
    int64_t end = interrupt_time() + units;
    for (int64_t now = interrupt_time(); now < end; now = interrupt_time()) {
        settle_threads();
        // Steps end on multiples of the step, not at a fixed distance from the start: from 25 by
        // 20 units with a step of 10, the clock stops at 30, 40 and 45. Threads settle before each
        // step and once after the last.
        advance(std::min(end, (now / step + 1) * step) - now);
    }
    settle_threads();
}

}  // namespace winsim

using namespace winsim;

// ---- The NT interface -------------------------------------------------------

ULONGLONG NTAPI KeQueryInterruptTime() {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    return static_cast<ULONGLONG>(k.now);
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    CurrentTime->QuadPart = system_time(k);
}

ULONG NTAPI KeQueryTimeIncrement() {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    return k.time_increment;
}

// NT keeps the finest resolution asked for while any request stands, and the
// coarsest (the time increment) once the last is given back. Each TRUE call
// adds a request of the driver and each FALSE gives one back; the count is
// the kernel's, shared with every other driver, so giving back one the driver
// does not hold takes away another driver's.
ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    require_irql_at_most("ExSetTimerResolution", APC_LEVEL);
    KernelState& k = ks();
    TimerResolutionCall call;
    std::function<void(const TimerResolutionCall&)> observer;
    {
        std::lock_guard lock(k.m);
        if (SetResolution) {
            ULONG desired = std::clamp(DesiredTime, kFinestResolution, k.time_increment);
            // Only the finest request is remembered. With an increment of 156250, requests of
            // 10000 and 50000 give 10000; it stays so after one is given back, whichever it was,
            // and returns to 156250 after both.
            if (k.resolution_requests == 0 || desired < k.resolution_requested) k.resolution_requested = desired;
            k.resolution_requests++;
            k.resolution = k.resolution_requested;
        } else {
            if (k.resolution_requests == 0) {
                violation("ExSetTimerResolution",
                          "giving back a timer resolution request the driver does not hold (the kernel's count "
                          "is shared with every other driver)");
            }
            if (--k.resolution_requests == 0) {
                k.resolution_requested = 0;
                k.resolution = k.time_increment;
            }
        }
        call = {DesiredTime, SetResolution != FALSE, k.resolution, k.resolution_requests};
        k.resolution_calls.push_back(call);
        observer = k.resolution_observer;
    }
    // The observer is a copy called with the lock released, so it may query the kernel. The
    // returned value comes from the record, which other threads cannot change.
    if (observer) observer(call);
    return call.result;
}

VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (!Timer) violation("KeInitializeTimer", "a null timer");
    // Clearing a queued timer would leave its entry in k.timers pointing at a wiped object.
    if (k.timers.count(Timer)) violation("KeInitializeTimer", "the timer is queued (KeCancelTimer first)");
    std::memset(Timer, 0, sizeof(KTIMER));
    Timer->Header.Type = Type == SynchronizationTimer ? kTimerSynchronization : kTimerNotification;
    Timer->Header.Size = sizeof(KTIMER) / 4;
    InitializeListHead(&Timer->Header.WaitListHead);
    InitializeListHead(&Timer->TimerListEntry);
}

VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    require_irql_at_most("KeSetTimer", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    timer_of(Timer, "KeSetTimer");
    if (Dpc) dpc_of(Dpc, "KeSetTimer");
    // This must come before the timer's DPC is replaced below, because the test looks at the DPC
    // of the previous setting.
    forbid_own_dpc_locked(k, Timer, "KeSetTimer", "setting");
    if (Period < 0) violation("KeSetTimerEx", "a period of %d ms", Period);
    // Setting a queued timer replaces its old expiry, and the return value tells whether one was
    // pending.
    bool queued = k.timers.erase(Timer) > 0;
    int64_t due = due_of(k, DueTime.QuadPart);
    Timer->Header.SignalState = 0;
    Timer->Header.Inserted = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    if (due <= k.now) {
        expire_locked(k, Timer);  // a due time passed already: at once
    } else if (due != kNever) {
        // A timer due at kNever skips this branch: it stays unsignalled and is not counted as
        // queued.
        Timer->Header.Inserted = 1;
        k.timers[Timer] = {due, k.next_timer_order++};
    }
    return queued;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    require_irql_at_most("KeCancelTimer", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    timer_of(Timer, "KeCancelTimer");
    // Wine's KeCancelTimer waits for the timer's running DPC, which may need
    // the lock held here.
    if (!self_locked(k).held.empty())
        violation("KeCancelTimer", "called with a spin lock held (wine waits there for the timer's DPC)");
    forbid_own_dpc_locked(k, Timer, "KeCancelTimer", "cancelling");
    Timer->Header.Inserted = 0;
    // Only a pending expiry is cancelled. A DPC that the timer has already queued stays queued,
    // and the signal state is left as it is.
    return k.timers.erase(Timer) > 0;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    return timer_of(Timer, "KeReadStateTimer")->Header.SignalState > 0;
}

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (!Dpc || !DeferredRoutine) violation("KeInitializeDpc", "a null DPC or routine");
    for (const Processor& cpu : k.processors_dpc) {
        // The queues are searched by address because the DPC's memory may be uninitialised, so its
        // own queued mark means nothing yet.
        if (std::find(cpu.queue.begin(), cpu.queue.end(), Dpc) != cpu.queue.end())
            violation("KeInitializeDpc", "the DPC is queued");
    }
    // Zeroing also clears the queued mark and the target processor.
    std::memset(Dpc, 0, sizeof(KDPC));
    Dpc->Type = kDpcObject;
    Dpc->Importance = 1;  // MediumImportance
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    dpc_of(Dpc, "KeSetTargetProcessorDpc");
    if (Number < 0 || Number >= k.processors)
        violation("KeSetTargetProcessorDpc", "processor %d of %d", Number, k.processors);
    if (Number > 1) violation("KeSetTargetProcessorDpc", "DPCs run on processors 0 and 1 only");
    Dpc->Number = static_cast<USHORT>(kTargeted + Number);
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    return queue_dpc_locked(k, Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    dpc_of(Dpc, "KeRemoveQueueDpc");
    if (!Dpc->DpcData) return FALSE;
    // Both queues are searched, since the target may have changed after the DPC was queued. A DPC
    // already running has no queued mark and returned FALSE above.
    for (Processor& cpu : k.processors_dpc) std::erase(cpu.queue, Dpc);
    Dpc->DpcData = nullptr;
    return TRUE;
}

// Every DPC queued now has run when this returns: processor 0's on the
// calling thread, processor 1's on its own.
VOID NTAPI KeFlushQueuedDpcs() {
    require_passive("KeFlushQueuedDpcs");
    KernelState& k = ks();
    std::unique_lock lock(k.m);
    run_processor0(k, lock);
    wait_for(
        lock, [&] { return idle(k.processors_dpc[1]) && k.processors_dpc[0].owner == nullptr; },
        [] { return std::string("the queued DPCs never ran to their end"); }, "KeFlushQueuedDpcs");
}
