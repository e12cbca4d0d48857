// Power requests: the power manager's calls a driver passes them on with, and
// the device power requests the tests send to a unit's stack.
#include "windows/sim/nt/state.h"

namespace winsim {

namespace {

// The power manager's thread: at PASSIVE_LEVEL without spin locks, acting for
// no process.
void enter_power_manager(KernelState& k) {
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    if (rec.irql != PASSIVE_LEVEL || !rec.held.empty())
        violation("power", "the power manager sends its requests at PASSIVE_LEVEL without spin locks");
    rec.process = nullptr;
}

// Runs the queued work items in order, one at a time, until none is left.
VOID NTAPI run_work_items(PVOID context) {
    // The context is the KernelState that ExQueueWorkItem passes when it starts this thread.
    auto& k = *static_cast<KernelState*>(context);
    for (;;) {
        PWORK_QUEUE_ITEM item;
        {
            std::lock_guard lock(k.m);
            // The test and the clearing of work_running share one hold of the lock. Otherwise an
            // item could be queued between them by a caller that still sees a worker and starts
            // none, and it would stay in the queue.
            if (k.work_items.empty()) {
                k.work_running = false;
                k.cv.notify_all();
                return;
            }
            item = k.work_items.front();
            k.work_items.pop_front();
        }
        // The item is off the list and the lock is free by now, so the routine may queue the same
        // item again or free it; it is not touched afterwards.
        item->WorkerRoutine(item->Parameter);
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) violation("a work item", "returned above PASSIVE_LEVEL");
    }
}

}  // namespace

// Makes the nth PoRequestPowerIrp from now fail. After 4 calls, nth 1 sets the mark to 5 and the
// next call fails; nth 0 sets it to 4, which the counter has passed.
void Kernel::fail_power_request(size_t nth) {
    std::lock_guard lock(state_->m);
    state_->power_request_fail_at = state_->power_request_calls + nth;
}

void Kernel::run_power_callbacks_at_passive(bool passive) {
    std::lock_guard lock(state_->m);
    state_->power_callback_passive = passive;
}

// Waits until the last routine has returned, not just until the queue is empty. False means the
// limit ran out first.
bool Kernel::wait_work_items(std::chrono::seconds limit) {
    KernelState& k = *state_;
    std::unique_lock lock(k.m);
    return k.cv.wait_for(lock, limit, [&k] { return k.work_items.empty() && !k.work_running; });
}

namespace {

// Sends one power request of either kind to the top of a unit's stack as the
// power manager would.
IoResult send_power_irp(Kernel& kernel, KernelState& k, const char* call, int unit, UCHAR minor,
                        POWER_STATE_TYPE type, POWER_STATE state) {
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER)
        violation(call, "minor function %u (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER)", minor);
    PDEVICE_OBJECT pdo = kernel.pdo(unit);
    if (!pdo) return {STATUS_INVALID_PARAMETER, 0};
    enter_power_manager(k);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    IoResult result = send_system_irp(
        top,
        [minor, type, state](PIRP irp, PIO_STACK_LOCATION stack) {
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            stack->MajorFunction = IRP_MJ_POWER;
            stack->MinorFunction = minor;
            stack->Parameters.Power.Type = type;
            stack->Parameters.Power.State = state;
        },
        minor == IRP_MN_SET_POWER ? "IRP_MN_SET_POWER" : "IRP_MN_QUERY_POWER");
    ObDereferenceObject(top);
    return result;
}

}  // namespace

IoResult Kernel::system_power(int unit, UCHAR minor, SYSTEM_POWER_STATE state) {
    // POWER_STATE is a union, so the member set here must agree with the type sent along, or
    // drivers would read the wrong kind of state.
    POWER_STATE s{};
    s.SystemState = state;
    return send_power_irp(*this, *state_, "system_power", unit, minor, SystemPowerState, s);
}

// Sends the device request straight to the stack, without a system request before it. A state that
// is set shows in pdo_device_power once the request reaches the PDO.
IoResult Kernel::power(int unit, UCHAR minor, DEVICE_POWER_STATE state) {
    POWER_STATE s{};
    s.DeviceState = state;
    return send_power_irp(*this, *state_, "power", unit, minor, DevicePowerState, s);
}

}  // namespace winsim

using namespace winsim;

// Power requests travel as any other request here: the simulated kernel keeps
// no power IRP queue of its own.
NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The next stack location is the one the lower driver will see, and the caller must have
    // filled it before this call.
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        violation("PoCallDriver", "the request is no power request");
    return IoCallDriver(DeviceObject, Irp);
}

// Only checks its argument: without a queue there is no next request to start.
VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        violation("PoStartNextPowerIrp", "the request is no power request");
}

// The callback has run by the time this returns. The result of the request goes to the callback
// alone; the caller gets STATUS_PENDING, as Windows returns for a request it has accepted.
NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    require_passive("PoRequestPowerIrp");
    KernelState& k = ks();
    bool passive;
    {
        std::lock_guard lock(k.m);
        if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER)
            violation("PoRequestPowerIrp", "minor function %u (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER)",
                      MinorFunction);
        // Clearing the mark makes the failure happen once. The call then ends before anything is
        // sent, and the callback does not run.
        if (++k.power_request_calls == k.power_request_fail_at) {
            k.power_request_fail_at = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        passive = k.power_callback_passive;
    }
    if (Irp) *Irp = nullptr;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    IoResult result = send_system_irp(
        top,
        [MinorFunction, PowerState](PIRP irp, PIO_STACK_LOCATION stack) {
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            stack->MajorFunction = IRP_MJ_POWER;
            stack->MinorFunction = MinorFunction;
            stack->Parameters.Power.Type = DevicePowerState;
            stack->Parameters.Power.State = PowerState;
        },
        "PoRequestPowerIrp");
    ObDereferenceObject(top);
    if (CompletionFunction) {
        IO_STATUS_BLOCK status = {};
        status.Status = result.status;
        status.Information = result.information;
        // The callback runs at DISPATCH_LEVEL unless run_power_callbacks_at_passive chose
        // otherwise, so a driver can be tried at both levels.
        KIRQL old = PASSIVE_LEVEL;
        if (!passive) KeRaiseIrql(DISPATCH_LEVEL, &old);
        CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &status);
        if (!passive) KeLowerIrql(old);
    }
    return STATUS_PENDING;
}

// Uses one queue whatever QueueType says. The list holds the caller's pointer, so the item must
// stay valid until its routine is called.
VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
    (void)QueueType;
    require_irql_at_most("ExQueueWorkItem", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (!WorkItem || !WorkItem->WorkerRoutine) violation("ExQueueWorkItem", "a work item without a routine");
    for (PWORK_QUEUE_ITEM queued : k.work_items) {
        if (queued == WorkItem) violation("ExQueueWorkItem", "the work item is queued already");
    }
    k.work_items.push_back(WorkItem);
    if (!k.work_running) {
        // Set here under the lock and not by the new thread, so a second item queued before that
        // thread gets going does not start another worker.
        k.work_running = true;
        start_system_thread_locked(k, run_work_items, &k, 1);
    }
}
