#include "windows/kernel/engine_timer.h"

#include "windows/kernel/device_context.h"

namespace {
// Set by tests before the driver loads; read by the DPC and the PASSIVE_LEVEL
// paths after.
EngineTimerHook Hook;
PVOID HookCookie;

void Notify(DeviceContext* device, EngineTimerEvent event) {
    if (Hook) {
        Hook(HookCookie, device, event);
    }
}

void Arm(EngineTimer* timer, EngineTimerPair* pair) {
    LARGE_INTEGER due;
    due.QuadPart = timer->DueTime;
    KeSetTimer(&pair->Timer, due, &pair->Dpc);
}

// The enabled flag as it was, now value.
LONG SwapEnabled(EngineTimer* timer, LONG value) {
    KIRQL irql;
    KeAcquireSpinLock(&timer->Lock, &irql);
    LONG was = timer->Enabled;
    timer->Enabled = value;
    KeReleaseSpinLock(&timer->Lock, irql);
    return was;
}
}  // namespace

void SetEngineTimerHook(EngineTimerHook hook, PVOID cookie) {
    Hook = hook;
    HookCookie = cookie;
}

void InitializeEngineTimer(EngineTimer* timer, DeviceContext* device) {
    timer->DueTime = kEngineTimerDueTime;
    timer->Enabled = 0;
    KeInitializeSpinLock(&timer->Lock);
    KeInitializeEvent(&timer->Stopped, NotificationEvent, FALSE);
    timer->Device = device;
}

void StartTimer(DeviceContext* device) {
    Notify(device, EngineTimerEvent::Start);
    EngineTimer* timer = &device->Timer;
    if (SwapEnabled(timer, 1)) {
        return;
    }
    // Nothing is armed or running: a stop waited for the last DPC, and a
    // first start finds the pairs as the construction left them.
    for (EngineTimerPair& pair : timer->Pairs) {
        KeInitializeTimer(&pair.Timer);
        KeInitializeDpc(&pair.Dpc, TimerDpc, device);
    }
    KeClearEvent(&timer->Stopped);
    KIRQL irql;
    KeAcquireSpinLock(&timer->Lock, &irql);
    Arm(timer, &timer->Pairs[0]);
    KeReleaseSpinLock(&timer->Lock, irql);
}

void StopTimer(DeviceContext* device) {
    Notify(device, EngineTimerEvent::Stop);
    EngineTimer* timer = &device->Timer;
    if (!SwapEnabled(timer, 0)) {
        return;
    }
    // A DPC that read enabled before it was cleared re-armed under the lock,
    // so one of the cancels finds that timer set; or the timer expired again
    // and its DPC, queued or running, will see enabled cleared and set the
    // event. Under wine the cancel itself waits for a running DPC.
    BOOLEAN firstSet = KeCancelTimer(&timer->Pairs[0].Timer);
    BOOLEAN secondSet = KeCancelTimer(&timer->Pairs[1].Timer);
    if (!firstSet && !secondSet) {
        KeWaitForSingleObject(&timer->Stopped, Executive, KernelMode, FALSE, nullptr);
    }
}

VOID NTAPI TimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
    auto* device = static_cast<DeviceContext*>(context);
    EngineTimer* timer = &device->Timer;
    EngineTimerPair* other = dpc == &timer->Pairs[0].Dpc ? &timer->Pairs[1] : &timer->Pairs[0];
    if (TvkdReadUnlocked(&device->DeviceState) == kDeviceRunning) {
        Notify(device, EngineTimerEvent::Tick);
        EngineTick(device);
    }
    // On Windows the other timer is not set and this does nothing; under wine
    // it clears the mark of a timer that expired, outside wine's own lock,
    // so that the set below finds nothing to wait for.
    KeCancelTimer(&other->Timer);
    KIRQL irql;
    KeAcquireSpinLock(&timer->Lock, &irql);
    LONG rearmed = timer->Enabled;
    if (rearmed) {
        Arm(timer, other);
    }
    KeReleaseSpinLock(&timer->Lock, irql);
    if (!rearmed) {
        KeSetEvent(&timer->Stopped, IO_NO_INCREMENT, FALSE);  // the last access to the device
    }
}
