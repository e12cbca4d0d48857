#include "windows/kernel/timer_resolution.h"

#include "windows/kernel/event_lock.h"
#include "windows/kernel/spin_lock.h"

namespace {
constexpr ULONG kOneMillisecond = 10000;  // in 100 ns units

// Applies change to the counter under its spin lock, then asks the platform
// for, or gives back, the request so that it is held exactly while there are
// users and the unit is powered. The resolution lock is held; the platform
// takes the call only up to APC_LEVEL, so never under the spin lock.
template <class Change>
void Update(TimerResolutionCounter* counter, Change change) {
    EventLock resolution(&counter->ResolutionLock);
    LONG wanted;
    LONG held;
    {
        SpinLockGuard lock(&counter->Lock);
        change(counter);
        wanted = counter->Users > 0 && counter->Powered;
        held = counter->Held;
        counter->Held = wanted;
    }
    if (wanted && !held) {
        ExSetTimerResolution(kOneMillisecond, TRUE);
    } else if (!wanted && held) {
        ExSetTimerResolution(0, FALSE);
    }
}
}  // namespace

void InitializeTimerResolution(TimerResolutionCounter* counter) {
    KeInitializeSpinLock(&counter->Lock);
    counter->Users = 0;
    counter->Powered = 1;
    counter->Held = 0;
    KeInitializeEvent(&counter->ResolutionLock, SynchronizationEvent, TRUE);
}

void AcquireTimerResolution(TimerResolutionCounter* counter) {
    Update(counter, [](TimerResolutionCounter* c) { ++c->Users; });
}

void ReleaseTimerResolution(TimerResolutionCounter* counter) {
    Update(counter, [](TimerResolutionCounter* c) {
        if (c->Users > 0) {
            --c->Users;
        }
    });
}

void PowerDownTimerResolution(TimerResolutionCounter* counter) {
    Update(counter, [](TimerResolutionCounter* c) { c->Powered = 0; });
}

void PowerUpTimerResolution(TimerResolutionCounter* counter) {
    Update(counter, [](TimerResolutionCounter* c) { c->Powered = 1; });
}
