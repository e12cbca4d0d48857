// The unit's streaming timer: about once a millisecond while the device is
// started its DPC runs the engine's tick.
//
// Two one-shot timers, each with its DPC, take turns: a DPC never sets or
// cancels its own timer (wine's kernel waits there for the DPC itself, which
// never returns), it arms the other pair's timer instead. So one timer is armed
// at a time, and only the DPC that just ran re-arms.
#pragma once

#include "windows/kernel/platform.h"

struct DeviceContext;

// Relative, in 100 ns units: 0.8 ms. At the 1 ms timer resolution that every
// attached client holds, the timer expires at the next millisecond's tick.
constexpr LONGLONG kEngineTimerDueTime = -8000;

struct EngineTimerPair {
    KTIMER Timer;  // one-shot
    KDPC Dpc;      // runs TimerDpc with the device
};

struct EngineTimer {
    EngineTimerPair Pairs[2];
    LONGLONG DueTime;  // kEngineTimerDueTime
    LONG Enabled;      // 1 between StartTimer and StopTimer; under Lock
    KSPIN_LOCK Lock;   // guards Enabled and the re-arm that depends on it
    // Notification event: set by the DPC that found Enabled cleared and so did
    // not re-arm; after that the DPC touches nothing of the device.
    KEVENT Stopped;
    DeviceContext* Device;
};

// At the construction of the DeviceContext: not enabled, nothing armed.
void InitializeEngineTimer(EngineTimer* timer, DeviceContext* device);

// When not enabled: both pairs initialised, the stopped event cleared, enabled
// set and the first timer armed. PASSIVE_LEVEL.
void StartTimer(DeviceContext* device);
// When enabled: clears enabled, cancels both timers and, when neither was
// still set (so a DPC is queued or running), waits for the stopped event. On
// return no DPC of the timer runs or will run. PASSIVE_LEVEL only: the device's
// teardown and its power-down. Starts and stops come one at a time (the
// engine's worker, the teardown after it ended).
void StopTimer(DeviceContext* device);

// The DPC routine of both pairs; the context is the device.
VOID NTAPI TimerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

// The engine's work of one tick: runs at DISPATCH_LEVEL in the DPC while the
// device is started.
void EngineTick(DeviceContext* device);

// Tests watch the timer through a hook: each start and stop as it is entered,
// and each tick before the engine's work (a hook may hold the DPC there).
enum class EngineTimerEvent : LONG { Start, Stop, Tick };
using EngineTimerHook = void (*)(PVOID cookie, DeviceContext* device, EngineTimerEvent event);
// Set before the driver loads (null removes it).
void SetEngineTimerHook(EngineTimerHook hook, PVOID cookie);
