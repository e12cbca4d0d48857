// The device's 1 ms timer resolution: the clients that want it, whether the
// unit is powered, and whether the driver holds the platform's request. The
// request is held exactly while there are users and the unit is powered, so
// that no path gives back a request the driver does not hold: the platform's
// count is shared with every other driver.
#pragma once

#include "windows/kernel/platform.h"

// The resolution lock, a synchronization event used as a lock, spans a
// change and its platform call, so that steps on two threads reach the
// platform in their own order; the spin lock is for readers.
struct TimerResolutionCounter {
    KSPIN_LOCK Lock;
    LONG Users;
    LONG Powered;  // 1 from the unit's start, 0 between a power-down and the power-up
    LONG Held;     // the driver holds the platform's request
    KEVENT ResolutionLock;
};

// No users, powered, nothing held; the locks initialised.
void InitializeTimerResolution(TimerResolutionCounter* counter);

// A client's use: one user more, or one less (never below none). PASSIVE_LEVEL.
void AcquireTimerResolution(TimerResolutionCounter* counter);
void ReleaseTimerResolution(TimerResolutionCounter* counter);
// The power path: the users stay, the request goes with the power and comes
// back with it. PASSIVE_LEVEL.
void PowerDownTimerResolution(TimerResolutionCounter* counter);
void PowerUpTimerResolution(TimerResolutionCounter* counter);
