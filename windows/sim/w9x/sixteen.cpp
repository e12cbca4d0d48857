// The Windows 98 stand-in's 16-bit side: KERNEL's global memory, USER's
// WinExec, MMSYSTEM's timer and callbacks, the interrupt flag with what it
// delivers at a re-enable, the FPU pair and the virtual clock; and the 16-bit
// driver's service calls that reach the current system.
#include <cstring>

#include "windows/kernel/shared_rings.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/w9x/system.h"
#include "windows/sim/w9x/violation.h"

namespace winsim {

// The call counter goes up before it is compared, so fail_global(1) makes the very next call fail;
// the initial target of -1 never matches a count that rises from 0. Handles start at 0x0100 and
// step by 8: 0x0100, 0x0108, 0x0110.
mm16::HGLOBAL16 W9xSystem::global_alloc(uint16_t flags, uint32_t bytes) {
    if (++global_calls_ == global_fails_at_) return 0;
    Global global;
    // A zero-byte request still takes one byte from the arena, so the block has an address to
    // lock, look up and release.
    global.block = LowArena::shared().allocate(bytes ? bytes : 1);
    global.bytes = bytes;
    // Without GMEM_ZEROINIT the block holds a 0x5A pattern, so a caller that counts on zeroed
    // memory shows up the same way on each run.
    std::memset(global.block, (flags & mm16::GMEM_ZEROINIT) ? 0 : 0x5A, bytes);
    mm16::HGLOBAL16 handle = next_global_;
    next_global_ = static_cast<mm16::HGLOBAL16>(next_global_ + 8);
    globals_[handle] = global;
    return handle;
}

void* W9xSystem::global_lock(mm16::HGLOBAL16 handle) {
    auto it = globals_.find(handle);
    if (it == globals_.end()) return nullptr;
    // Each lock needs its own unlock. The block does not move, so repeated locks return the same
    // pointer.
    it->second.locks++;
    return it->second.block;
}

bool W9xSystem::global_unlock(mm16::HGLOBAL16 handle) {
    auto it = globals_.find(handle);
    if (it == globals_.end() || it->second.locks == 0) w9x_violation("GlobalUnlock", "0x%04X is not locked", handle);
    // True means locks remain: after two locks the first unlock answers true and the second false.
    return --it->second.locks > 0;
}

mm16::HGLOBAL16 W9xSystem::global_free(mm16::HGLOBAL16 handle) {
    auto it = globals_.find(handle);
    if (it == globals_.end()) w9x_violation("GlobalFree", "0x%04X is no global block", handle);
    // The block goes back to the arena before the erase, because the iterator that holds its
    // address is dead afterwards. A result of 0 means success, as with GlobalFree.
    LowArena::shared().release(it->second.block);
    globals_.erase(it);
    return 0;
}

mm16::HGLOBAL16 W9xSystem::global_handle(const void* block) const {
    for (const auto& [handle, global] : globals_) {
        // Only the start address of a block matches; a pointer into its middle answers 0.
        if (global.block == block) return handle;
    }
    return 0;
}

uint16_t W9xSystem::win_exec(const char* command, uint16_t show) {
    execs_.push_back({command, show});
    // WinExec reports success with a value above 31.
    return 33;
}

uint16_t W9xSystem::time_get_dev_caps(mm16::TIMECAPS* caps, uint16_t size) {
    // The size is checked before the write so that a caller's shorter structure is not overrun.
    // Unlike the armed timeSetEvent failure, this one stays on once set.
    if (timer_caps_fail_ || size < sizeof(mm16::TIMECAPS)) return mm16::TIMERR_NOCANDO;
    *caps = timer_caps_;
    return mm16::TIMERR_NOERROR;
}

uint16_t W9xSystem::time_begin_period(uint16_t period) {
    // The call is logged before the range check, so refused periods appear in period_calls() too.
    // Both bounds are inclusive: with the initial caps, 1 and 1000 pass while 0 and 1001 are
    // refused.
    period_calls_.push_back("begin " + std::to_string(period));
    if (period < timer_caps_.wPeriodMin || period > timer_caps_.wPeriodMax) return mm16::TIMERR_NOCANDO;
    periods_[period]++;
    return mm16::TIMERR_NOERROR;
}

uint16_t W9xSystem::time_end_period(uint16_t period) {
    period_calls_.push_back("end " + std::to_string(period));
    // An end without a begin is noted and answered with an error, and the run goes on; end_checks
    // reports it later. The lookup may leave a zero entry, which end_checks skips.
    if (periods_[period] == 0) {
        violations_.push_back("timeEndPeriod(" + std::to_string(period) + ") without its timeBeginPeriod");
        return mm16::TIMERR_NOCANDO;
    }
    periods_[period]--;
    return mm16::TIMERR_NOERROR;
}

uint16_t W9xSystem::time_set_event(uint16_t delay, uint16_t resolution, mm16::TimerCallback callback, uint32_t user,
                                   uint16_t flags) {
    (void)resolution;
    timer_delays_.push_back(delay);
    // fire_due_timers gives every timer a new due time after it fires, so a one-shot timer would
    // repeat.
    if (flags != mm16::TIME_PERIODIC) w9x_violation("timeSetEvent", "only periodic timers are simulated");
    if (timer_event_fails_ || delay == 0 || !callback) {
        // Any of the three failures uses up an armed one, including a call refused for its zero
        // delay.
        timer_event_fails_ = false;
        return 0;
    }
    uint16_t id = next_timer_++;
    // The first firing is one full delay away: a 10 ms timer set at 100 is due at 110. Ids start
    // at 1, since 0 tells the caller that no timer was set.
    timers_[id] = {delay, callback, user, now_ms_ + delay};
    return id;
}

uint16_t W9xSystem::time_kill_event(uint16_t timer_id) {
    // A timer may kill itself from its own callback, because fire_due_timers does not touch the
    // entry after the call.
    return timers_.erase(timer_id) ? mm16::TIMERR_NOERROR : mm16::TIMERR_NOCANDO;
}

// The clock is kept in 64 bits and only its low 32 are returned, so the answer wraps to 0 after
// 2^32 ms, about 49.7 days.
uint32_t W9xSystem::time_get_time() const { return static_cast<uint32_t>(now_ms_); }

bool W9xSystem::driver_callback(const Callback& call) {
    // Recorded before the observer runs, so the observer already finds this call last in
    // callbacks().
    callbacks_.push_back(call);
    if (callback_observer_) callback_observer_(call);
    return true;
}

uint32_t W9xSystem::def_driver_proc(const DefCall& call) {
    def_calls_.push_back(call);
    return 0;
}

uint16_t W9xSystem::irq_save() {
    // 0x0200 is the interrupt flag's bit in the x86 flags word. A nested save returns 0, so its
    // restore does nothing and only the outermost restore turns interrupts back on.
    uint16_t flags = interrupts_ ? 0x0200 : 0;
    interrupts_ = false;
    return flags;
}

void W9xSystem::irq_restore(uint16_t flags) {
    if (!(flags & 0x0200)) return;
    interrupts_ = true;
    // What runs from interrupt time is not interrupted: its re-enables do not
    // count.
    if (in_interrupt_) return;
    ++reenables_;
    deliver_pending();
}

void W9xSystem::inject_at_reenable(int k, std::function<void()> call) {
    // Stored as an absolute count: with 5 re-enables so far, k = 2 becomes 7, which irq_restore
    // reaches on the second one from now.
    injected_.emplace_back(reenables_ + k, std::move(call));
}

void W9xSystem::deliver_pending() {
    if (in_interrupt_ || !interrupts_) return;
    in_interrupt_ = true;
    for (size_t i = 0; i < injected_.size();) {
        if (injected_[i].first == reenables_) {
            // Moved out and erased before it runs, because the call may inject more and so
            // reallocate the vector. The index stays put after an erase, as the next entry has
            // slid into its place.
            std::function<void()> call = std::move(injected_[i].second);
            injected_.erase(injected_.begin() + static_cast<std::ptrdiff_t>(i));
            call();
        } else {
            ++i;
        }
    }
    in_interrupt_ = false;
    // Due timers come after the injected calls and after in_interrupt_ is cleared; with it still
    // set, fire_due_timers would return at once.
    fire_due_timers();
}

void W9xSystem::fire_due_timers() {
    if (in_interrupt_ || !interrupts_) return;
    in_interrupt_ = true;
    for (bool fired = true; fired;) {
        fired = false;
        for (auto& [id, timer] : timers_) {
            if (timer.due > now_ms_) continue;
            // The due time moves by one delay, not to now plus delay, so missed ticks are made up.
            // A 5 ms timer due at 5 with interrupts off until 12 fires twice at the re-enable and
            // is next due at 15. It moves before the callback, which may remove the entry.
            timer.due += timer.delay;
            mm16::TimerCallback callback = timer.callback;
            uint32_t user = timer.user;
            uint16_t timer_id = id;
            callback(timer_id, 0, user, 0, 0);
            fired = true;
            break;  // the callback may have changed the timers
        }
    }
    in_interrupt_ = false;
}

void W9xSystem::fpu_restore() {
    if (fpu_depth_ == 0) w9x_violation("FRSTOR", "no FNSAVE before it");
    --fpu_depth_;
}

void W9xSystem::advance_ms(int ms) {
    for (int i = 0; i < ms; ++i) {
        // The kernel runs its millisecond first, so a timer callback sees the results. Going step
        // by step lets a 5 ms timer fire at 5 and at 10 within one advance_ms(10). Called from a
        // callback, this moves the clock only, and the outer loop in fire_due_timers picks up what
        // fell due.
        kernel_.advance_ms(1);
        ++now_ms_;
        fire_due_timers();
    }
}

void W9xSystem::tear_next_read(const void* block, std::vector<Tear> tears) {
    torn_block_ = block;
    tears_ = std::move(tears);
    tear_loads_ = 0;
}

uint32_t W9xSystem::load_ring_header(const void* block, mm16::RingHeaderField field) {
    auto* ring = static_cast<WaveRingBlock*>(const_cast<void*>(block));
    ++ring_header_loads_;
    if (block == torn_block_) {
        // Tears must be sorted by load number, since only the front one is compared. With a tear
        // at 1, load 0 returns the old header and the new one is written just before load 1, so
        // the reader gets a mix. Several tears at the same number are applied in order and the
        // last one stands.
        while (!tears_.empty() && tears_.front().at == tear_loads_) {
            const Tear& tear = tears_.front();
            __atomic_store_n(&ring->Sequence, tear.sequence, __ATOMIC_RELAXED);
            SharedStoreWord(&ring->Position[0], tear.low);
            SharedStoreWord(&ring->Position[1], tear.high);
            tears_.erase(tears_.begin());
        }
        ++tear_loads_;
        // Once the last tear is applied the block is disarmed, and later reads see plain memory.
        if (tears_.empty()) torn_block_ = nullptr;
    }
    switch (field) {
    case mm16::RingHeaderField::Sequence:
        return __atomic_load_n(&ring->Sequence, __ATOMIC_ACQUIRE);
    case mm16::RingHeaderField::Low:
        return SharedLoadWord(&ring->Position[0]);
    case mm16::RingHeaderField::High:
        return SharedLoadWord(&ring->Position[1]);
    }
    return 0;
}

}  // namespace winsim

// ---- The 16-bit driver's service calls

namespace mm16 {

using winsim::W9xSystem;

HGLOBAL16 GlobalAlloc(uint16_t flags, uint32_t bytes) { return W9xSystem::current().global_alloc(flags, bytes); }
void* GlobalLock(HGLOBAL16 handle) { return W9xSystem::current().global_lock(handle); }
bool GlobalUnlock(HGLOBAL16 handle) { return W9xSystem::current().global_unlock(handle); }
HGLOBAL16 GlobalFree(HGLOBAL16 handle) { return W9xSystem::current().global_free(handle); }
HGLOBAL16 GlobalHandle(const void* block) { return W9xSystem::current().global_handle(block); }
void UnlockSegment(uint16_t segment) { W9xSystem::current().unlock_segment(segment); }
uint16_t WinExec(const char* command, uint16_t show) { return W9xSystem::current().win_exec(command, show); }
uint16_t timeGetDevCaps(TIMECAPS* caps, uint16_t size) { return W9xSystem::current().time_get_dev_caps(caps, size); }
uint16_t timeBeginPeriod(uint16_t period) { return W9xSystem::current().time_begin_period(period); }
uint16_t timeEndPeriod(uint16_t period) { return W9xSystem::current().time_end_period(period); }
uint16_t timeSetEvent(uint16_t delay, uint16_t resolution, TimerCallback callback, uint32_t user, uint16_t flags) {
    return W9xSystem::current().time_set_event(delay, resolution, callback, user, flags);
}
uint16_t timeKillEvent(uint16_t timer_id) { return W9xSystem::current().time_kill_event(timer_id); }
uint32_t timeGetTime() { return W9xSystem::current().time_get_time(); }
bool DriverCallback(uint32_t callback, uint16_t flags, uint16_t device, uint16_t message, uint32_t user,
                    uint32_t param1, uint32_t param2) {
    return W9xSystem::current().driver_callback({callback, flags, device, message, user, param1, param2});
}
uint32_t DefDriverProc(uint32_t driver_id, uint16_t driver, uint16_t message, uint32_t param1, uint32_t param2) {
    return W9xSystem::current().def_driver_proc({driver_id, driver, message, param1, param2});
}

FarProc GetVxdApiEntry(uint16_t device_id) { return W9xSystem::current().api_entry(device_id); }
void FarCallVxd(FarProc entry, VxdRegisters* registers) {
    // The registers are copied in and back out, as the two sides declare separate types. The
    // assertion compares only sizes; the fields must also keep the same order.
    static_assert(sizeof(VxdRegisters) == sizeof(tvds::ClientRegisters), "one register block");
    tvds::ClientRegisters client;
    std::memcpy(&client, registers, sizeof client);
    W9xSystem::current().far_call(entry, &client);
    std::memcpy(registers, &client, sizeof client);
}

uint16_t IrqSave() { return W9xSystem::current().irq_save(); }
void IrqRestore(uint16_t flags) { W9xSystem::current().irq_restore(flags); }
void FpuSave(uint8_t area[108]) {
    // No FPU state is captured: the area is just cleared, and the system counts the depth so that
    // each restore can be matched to a save.
    std::memset(area, 0, 108);
    W9xSystem::current().fpu_save();
}
void FpuRestore(const uint8_t area[108]) {
    (void)area;
    W9xSystem::current().fpu_restore();
}
// The virtual clock stands still unless advance_ms runs, so a loop that waits for a time or a
// timer has to call this on each turn to come to an end.
void WaitPoll() { W9xSystem::current().wait_poll(); }
uint32_t LoadRingHeader(const void* block, RingHeaderField field) {
    return W9xSystem::current().load_ring_header(block, field);
}

}  // namespace mm16
