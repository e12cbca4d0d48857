// Power requests: the power manager's calls a driver passes them on with, and
// the device power requests the tests send to a unit's stack.
#include "windows/sim/nt/state.h"

namespace winsim {

IoResult Kernel::power(int unit, UCHAR minor, DEVICE_POWER_STATE state) {
    KernelState& k = *state_;
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER)
        violation("power", "minor function %u (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER)", minor);
    PDEVICE_OBJECT pdo = this->pdo(unit);
    if (!pdo) return {STATUS_INVALID_PARAMETER, 0};
    {
        std::lock_guard lock(k.m);
        ThreadRec& rec = self_locked(k);
        if (rec.irql != PASSIVE_LEVEL || !rec.held.empty())
            violation("power", "the power manager sends its requests at PASSIVE_LEVEL without spin locks");
        rec.process = nullptr;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    IoResult result = send_system_irp(
        top,
        [minor, state](PIRP irp, PIO_STACK_LOCATION stack) {
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            stack->MajorFunction = IRP_MJ_POWER;
            stack->MinorFunction = minor;
            stack->Parameters.Power.Type = DevicePowerState;
            stack->Parameters.Power.State.DeviceState = state;
        },
        minor == IRP_MN_SET_POWER ? "IRP_MN_SET_POWER" : "IRP_MN_QUERY_POWER");
    ObDereferenceObject(top);
    return result;
}

}  // namespace winsim

using namespace winsim;

// Power requests travel as any other request here: the simulated kernel keeps
// no power IRP queue of its own.
NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        violation("PoCallDriver", "the request is no power request");
    return IoCallDriver(DeviceObject, Irp);
}

VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        violation("PoStartNextPowerIrp", "the request is no power request");
}
