// A unit's start, when Plug and Play starts its function device, and its
// teardown, when the port class destroys its power object at the removal.
#include "windows/kernel/adapter_power.h"
#include "windows/kernel/asio_client.h"
#include "windows/kernel/control_device.h"
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/wave_requests.h"

namespace {
// Undoes a start that failed before the power object existed: nothing of the
// unit stays behind. No handle can hold the ControlDevice yet (it accepts
// opens only once the unit runs).
void AbandonStart(AdapterRecord* record, DeviceContext* device, BOOLEAN unitStarted) {
    if (unitStarted) {
        DeconfigureUsbDevice(device);
    }
    if (device->ControlDevice.Device) {
        DeleteControlDevice(&device->ControlDevice);
    }
    record->Context = nullptr;
    delete device;
}
}  // namespace

NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT functionDevice, PIRP startIrp, PRESOURCELIST) {
    AdapterRecord* record = AdapterRecordOf(functionDevice);
    auto* device = new (NonPagedPool, kTvkdTag) DeviceContext();
    if (!device) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->Context = device;
    device->DriverObject = record->DriverObject;
    device->PhysicalDeviceObject = record->PhysicalDeviceObject;
    device->LowerDevice = record->PhysicalDeviceObject;

    LONG index = 0;
    while (index < kMaxUnits && !NT_SUCCESS(BindControlDevice(&device->ControlDevice, index, device))) {
        ++index;
    }
    if (index == kMaxUnits) {
        AbandonStart(record, device, FALSE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    device->UnitIndex = index;

    if (!StartUnit(device, device->LowerDevice, device->UnitIndex)) {
        AbandonStart(record, device, TRUE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference belongs to the running device; the teardown drops it.
    InterlockedIncrement(&device->References);

    if (!RegisterPowerManagement(device, functionDevice)) {
        InterlockedDecrement(&device->References);
        AbandonStart(record, device, TRUE);
        return STATUS_UNSUCCESSFUL;
    }
    // From here the power object owns the teardown: a failure leaves it
    // registered, and its destruction at the removal undoes the rest.
    PUNKNOWN power = device->PowerInterface;  // the DeviceContext's own reference
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (CreateSubdevices(device, functionDevice, startIrp, power)) {
        StartTimer(device);
        status = STATUS_SUCCESS;
    }
    if (power) {
        power->Release();
    }
    return status;
}

BOOLEAN CreateSubdevices(DeviceContext* device, PDEVICE_OBJECT functionDevice, PIRP startIrp,
                         PUNKNOWN powerInterface) {
    if (!StartTransports(device)) {
        return FALSE;
    }

    if (!CreateTopologySubdevice(device, functionDevice, startIrp, powerInterface)) {
        return FALSE;
    }
    BOOLEAN created = CreateWaveSubdevice(device, functionDevice, startIrp, powerInterface);

    // A worker thread that cannot be created fails the start: without it no
    // stream could ever start, and nothing would answer the teardown's
    // terminate command.
    if (created && !StartWorker(device)) {
        created = FALSE;
    }

    ReleaseTopologyPort(device);
    if (created) {
        LONG state = TvkdReadUnlocked(&device->DeviceState);
        if (state != kDeviceRunning && state != kDevicePoweredDown) {
            TvkdWriteUnlocked(&device->DeviceState, kDeviceRunning);
        }
    }
    return created;
}

void TeardownUnit(DeviceContext* device) {
    StopTimer(device);
    SavePendingSettings(device->Settings.Settings);
    if (TvkdReadUnlocked(&device->DeviceState) != kDeviceConstructed) {
        TvkdWriteUnlocked(&device->DeviceState, kDeviceRemoved);
    }
    WorkerThread* worker = &device->Engine.Worker;
    if (worker->Started) {
        PostLifecycleCommand(&device->Engine, kTerminate);
        KeWaitForSingleObject(&worker->Ended, Executive, KernelMode, FALSE, nullptr);
    }
    TeardownAsioClient(device);
    ReleaseDsClient(device);
    // A handle still open keeps its streams' requests no longer: they end
    // here, under the control event like every request of the unit.
    KeWaitForSingleObject(&device->ControlEvent, Executive, KernelMode, FALSE, nullptr);
    EndWaveRequests(device, nullptr, STATUS_DELETE_PENDING);
    KeSetEvent(&device->ControlEvent, IO_NO_INCREMENT, FALSE);
    StopMidiTransport(&device->MidiOut);
    StopMidiTransport(&device->MidiIn);
    CancelMidiTransfers(&device->MidiOut);
    CancelMidiTransfers(&device->MidiIn);
    // Listeners and senders still open lose their rings and opens with the
    // unit; their handles' later requests find no client.
    CloseAllMidiInClients(&device->MidiIn);
    CloseAllMidiOut(&device->MidiOut);
    FreeMidiTransfers(device);
    device->PowerInterface = nullptr;
    DeconfigureUsbDevice(device);
    device->DriverObject = nullptr;
    device->PhysicalDeviceObject = nullptr;
    device->LowerDevice = nullptr;
    device->Usb.LowerDevice = nullptr;
    ReleaseDeviceContext(device);
}
