// The test bus (test material only): wine has no USB unit, so a bus driver of
// ours plays the units. Wine's Plug and Play manager starts it as a
// root-enumerated device (ROOT\TVKDTESTBUS, installed from tvkdbus.inf); its
// child devices carry the unit's USB hardware id, which wine matches to the
// function driver's INF, loading the driver into this driver host. Its control
// device \Device\TvkdTestBus, link \DosDevices\TvkdTestBus, plugs and
// unplugs units for a test program:
//   0x00222000 plug: no input; output two ULONGs, the plug number (counted
//              from 1) and the status with which the unit completed
//              IRP_MN_START_DEVICE (STATUS_IO_TIMEOUT when no start came
//              within 30 s, or when its driver's start did not end within
//              30 s); the request returns once the unit's whole stack has
//              started;
//   0x00222004 unplug: input the plug number; output the status of the
//              removal (STATUS_IO_TIMEOUT when it did not end within 30 s),
//              or STATUS_INVALID_PARAMETER for a number not plugged; the
//              request returns once the function driver has left the unit;
//   any other code: STATUS_INVALID_DEVICE_REQUEST (a request that only waits
//              for the ones before it, which the driver host runs in order).
// Each unit's PDO answers the USB requests of the unit's configuration from
// the default unit's descriptors, the host controller's name, and vendor
// requests with success.
#include "windows/kernel/platform.h"
#include "windows/sim/usb/default_unit.h"

namespace {

constexpr ULONG kPlugCode = 0x00222000;
constexpr ULONG kUnplugCode = 0x00222004;
constexpr ULONG kMaxPlugs = 16;

const WCHAR kDeviceName[] = L"\\Device\\TvkdTestBus";
const WCHAR kLinkName[] = L"\\DosDevices\\TvkdTestBus";
const WCHAR kControllerName[] = L"TvkdTestBus\\HostController0";

constexpr LONGLONG kPnpTimeout = -30 * 10000000LL;  // 30 s, relative

enum DeviceKind : ULONG { kControlDevice = 'suBT', kBusFunction = 'nFBT', kUnitDevice = 'tnUT' };

struct ControlExtension {
    ULONG Kind;
};

struct BusFunctionExtension {
    ULONG Kind;
    PDEVICE_OBJECT Lower;  // the root's device below ours
    PDEVICE_OBJECT Pdo;
};

struct UnitExtension {
    ULONG Kind;
    ULONG Plug;
    UCHAR Configured;
    UCHAR Reported;  // in the bus's relations
    KEVENT Started;  // the unit has seen IRP_MN_START_DEVICE
    NTSTATUS StartStatus;
    KEVENT Removed;  // ... and IRP_MN_REMOVE_DEVICE, after its unplug
};

// The bus's state: plain data, set up as the driver and its device start.
struct TestBus {
    PDRIVER_OBJECT Driver;
    PDEVICE_OBJECT Function;          // the bus's own device, once added
    KSPIN_LOCK Lock;                  // Units
    PDEVICE_OBJECT Units[kMaxPlugs];  // by plug number - 1, while plugged
    ULONG Plugs;                      // plugs so far
    volatile LONG RelationQueries;    // of the bus's relations, so far
};
TestBus Bus;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---- The unit: USB requests answered from the default unit's descriptors ----

const UCHAR* FindInterface(ULONG number, ULONG alternate) {
    const UCHAR* at = kDefaultUnitConfigurationDescriptor;
    const UCHAR* end = at + sizeof kDefaultUnitConfigurationDescriptor;
    for (; at + 2 <= end && at[0] >= 2; at += at[0]) {
        if (at[1] == USB_INTERFACE_DESCRIPTOR_TYPE && at[0] >= 9 && at[2] == number && at[3] == alternate) {
            return at;
        }
    }
    return nullptr;
}

// Fills the information of one interface's selection from its descriptor and
// the endpoint descriptors that follow it.
USBD_STATUS FillInterface(UnitExtension* unit, PUSBD_INTERFACE_INFORMATION information, ULONG room) {
    const UCHAR* descriptor = FindInterface(information->InterfaceNumber, information->AlternateSetting);
    if (!descriptor) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    ULONG endpoints = descriptor[4];
    if (room < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + endpoints * sizeof(USBD_PIPE_INFORMATION)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    information->Class = descriptor[5];
    information->SubClass = descriptor[6];
    information->Protocol = descriptor[7];
    information->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(
        static_cast<ULONG_PTR>(0x10000 * unit->Plug + 0x100 * information->InterfaceNumber + 0x10));
    information->NumberOfPipes = endpoints;
    const UCHAR* end = kDefaultUnitConfigurationDescriptor + sizeof kDefaultUnitConfigurationDescriptor;
    const UCHAR* at = descriptor + descriptor[0];
    for (ULONG pipe = 0; pipe < endpoints && at + 2 <= end && at[0] >= 2; at += at[0]) {
        if (at[1] != USB_ENDPOINT_DESCRIPTOR_TYPE || at[0] < 7) {
            continue;
        }
        USBD_PIPE_INFORMATION& info = information->Pipes[pipe];
        info.EndpointAddress = at[2];
        info.PipeType = static_cast<USBD_PIPE_TYPE>(at[3] & 3);
        info.MaximumPacketSize = static_cast<USHORT>(at[4] | (at[5] << 8));
        info.Interval = at[6];
        info.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(
            static_cast<ULONG_PTR>(0x10000 * unit->Plug + 0x100 * information->InterfaceNumber +
                                   0x10 * information->AlternateSetting + pipe + 1));
        ++pipe;
    }
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS GetDescriptor(struct _URB_CONTROL_DESCRIPTOR_REQUEST* request) {
    const UCHAR* bytes;
    ULONG length;
    switch (request->DescriptorType) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            bytes = kDefaultUnitDeviceDescriptor;
            length = sizeof kDefaultUnitDeviceDescriptor;
            break;
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            bytes = kDefaultUnitConfigurationDescriptor;
            length = sizeof kDefaultUnitConfigurationDescriptor;
            break;
        default:
            request->TransferBufferLength = 0;
            return USBD_STATUS_STALL_PID;
    }
    if (length > request->TransferBufferLength) {
        length = request->TransferBufferLength;
    }
    RtlCopyMemory(request->TransferBuffer, bytes, length);
    request->TransferBufferLength = length;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS SelectConfiguration(UnitExtension* unit, struct _URB_SELECT_CONFIGURATION* request) {
    if (!request->ConfigurationDescriptor) {
        unit->Configured = 0;
        request->ConfigurationHandle = nullptr;
        return USBD_STATUS_SUCCESS;
    }
    // The interface list follows the header, one entry per interface.
    auto* at = reinterpret_cast<UCHAR*>(&request->Interface);
    UCHAR* end = reinterpret_cast<UCHAR*>(request) + request->Hdr.Length;
    for (ULONG i = 0; i < request->ConfigurationDescriptor->bNumInterfaces; ++i) {
        auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        if (at + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) > end || information->Length == 0 ||
            at + information->Length > end) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        USBD_STATUS status = FillInterface(unit, information, information->Length);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        at += information->Length;
    }
    unit->Configured = 1;
    request->ConfigurationHandle =
        reinterpret_cast<USBD_CONFIGURATION_HANDLE>(static_cast<ULONG_PTR>(0x10000 * unit->Plug + 1));
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS SelectInterface(UnitExtension* unit, struct _URB_SELECT_INTERFACE* request) {
    if (!unit->Configured) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    ULONG room = request->Hdr.Length - FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
    return FillInterface(unit, &request->Interface, room);
}

NTSTATUS SubmitUrb(UnitExtension* unit, PURB urb) {
    USBD_STATUS status;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            status = GetDescriptor(&urb->UrbControlDescriptorRequest);
            break;
        case URB_FUNCTION_SELECT_CONFIGURATION:
            status = SelectConfiguration(unit, &urb->UrbSelectConfiguration);
            break;
        case URB_FUNCTION_SELECT_INTERFACE:
            status = SelectInterface(unit, &urb->UrbSelectInterface);
            break;
        case URB_FUNCTION_VENDOR_DEVICE:
            status = USBD_STATUS_SUCCESS;
            break;
        default:
            status = USBD_STATUS_NOT_SUPPORTED;
    }
    urb->UrbHeader.Status = status;
    if (USBD_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    return status == USBD_STATUS_NOT_SUPPORTED ? STATUS_NOT_SUPPORTED : STATUS_UNSUCCESSFUL;
}

// The name's length in characters, then as much of the name as the buffer holds.
NTSTATUS GetControllerName(PVOID buffer, ULONG length) {
    constexpr ULONG characters = sizeof kControllerName / sizeof(WCHAR) - 1;
    if (!buffer || length < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *static_cast<ULONG*>(buffer) = characters;
    ULONG bytes = characters * sizeof(WCHAR);
    if (bytes > length - sizeof(ULONG)) {
        bytes = length - sizeof(ULONG);
    }
    RtlCopyMemory(static_cast<UCHAR*>(buffer) + sizeof(ULONG), kControllerName, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS UnitInternalControl(UnitExtension* unit, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return Complete(irp, SubmitUrb(unit, static_cast<PURB>(stack->Parameters.Others.Argument1)));
        case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME:
            return Complete(irp, GetControllerName(stack->Parameters.Others.Argument1,
                                                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(
                                                       stack->Parameters.Others.Argument2))));
        default:
            return Complete(irp, STATUS_NOT_SUPPORTED);
    }
}

// ---- The unit's Plug and Play requests, as a bus driver answers them ----

// A copy of text in paged pool, as the Plug and Play manager frees it.
PWCHAR PoolText(const WCHAR* text, ULONG characters) {
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, characters * sizeof(WCHAR), 'sBvT'));
    if (copy) {
        RtlCopyMemory(copy, text, characters * sizeof(WCHAR));
    }
    return copy;
}

// Appends value as four upper-case hexadecimal digits.
WCHAR* PutHex(WCHAR* at, ULONG value) {
    for (int shift = 12; shift >= 0; shift -= 4) {
        ULONG digit = (value >> shift) & 0xF;
        *at++ = static_cast<WCHAR>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    }
    return at;
}

WCHAR* PutText(WCHAR* at, const WCHAR* text) {
    while (*text) {
        *at++ = *text++;
    }
    return at;
}

// The unit's identifiers: the device id USB\VID_vvvv&PID_pppp (twice, ending a
// list, for the hardware ids), the instance id as the plug number's four
// digits, no compatible id.
NTSTATUS QueryId(UnitExtension* unit, BUS_QUERY_ID_TYPE type, ULONG_PTR* information) {
    WCHAR text[64];
    WCHAR* at = text;
    const UCHAR* device = kDefaultUnitDeviceDescriptor;
    switch (type) {
        case BusQueryDeviceID:
        case BusQueryHardwareIDs:
            at = PutText(at, L"USB\\VID_");
            at = PutHex(at, device[8] | (device[9] << 8));
            at = PutText(at, L"&PID_");
            at = PutHex(at, device[10] | (device[11] << 8));
            *at++ = 0;
            if (type == BusQueryHardwareIDs) {
                *at++ = 0;
            }
            break;
        case BusQueryInstanceID:
            at = PutHex(at, unit->Plug);
            *at++ = 0;
            break;
        case BusQueryCompatibleIDs:
            *at++ = 0;
            *at++ = 0;
            break;
        default:
            return STATUS_NOT_SUPPORTED;
    }
    PWCHAR copy = PoolText(text, static_cast<ULONG>(at - text));
    if (!copy) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *information = reinterpret_cast<ULONG_PTR>(copy);
    return STATUS_SUCCESS;
}

// A relations list of the given devices, each referenced, in paged pool.
NTSTATUS Relations(PDEVICE_OBJECT* devices, ULONG count, ULONG_PTR* information) {
    ULONG bytes = FIELD_OFFSET(DEVICE_RELATIONS, Objects) + (count ? count : 1) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, 'sBvT'));
    if (!relations) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    relations->Count = count;
    for (ULONG i = 0; i < count; ++i) {
        ObReferenceObject(devices[i]);
        relations->Objects[i] = devices[i];
    }
    *information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

NTSTATUS UnitPnp(PDEVICE_OBJECT device, UnitExtension* unit, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR information = irp->IoStatus.Information;
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            status = STATUS_SUCCESS;
            unit->StartStatus = status;
            KeSetEvent(&unit->Started, IO_NO_INCREMENT, FALSE);
            break;
        case IRP_MN_QUERY_ID:
            status = QueryId(unit, stack->Parameters.QueryId.IdType, &information);
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
            capabilities->Removable = TRUE;
            capabilities->SurpriseRemovalOK = TRUE;
            capabilities->UniqueID = FALSE;
            capabilities->Address = unit->Plug;
            capabilities->UINumber = unit->Plug;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                status = Relations(&device, 1, &information);
            }
            break;
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            // A unit still reported stays until the bus stops reporting it.
            if (!unit->Reported) {
                KeSetEvent(&unit->Removed, IO_NO_INCREMENT, FALSE);
                IoDeleteDevice(device);
            }
            return STATUS_SUCCESS;
        default:
            break;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---- Plugging ----

// The plugged units, for the bus's relations.
ULONG PluggedUnits(PDEVICE_OBJECT (&units)[kMaxPlugs]) {
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&Bus.Lock, &irql);
    for (PDEVICE_OBJECT unit : Bus.Units) {
        if (unit) {
            units[count++] = unit;
        }
    }
    KeReleaseSpinLock(&Bus.Lock, irql);
    return count;
}

// Waits for an event with the Plug and Play time-out.
bool WaitFor(PKEVENT event) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kPnpTimeout;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// Returns once the Plug and Play manager has done all it was asked before:
// wine runs its work in order on a thread of its own, so the relations query
// that a new invalidation brings comes after it (a unit's whole start or
// removal). STATUS_IO_TIMEOUT when that query does not come within 30 s.
NTSTATUS PnpBarrier(BusFunctionExtension* bus) {
    LONG before = InterlockedCompareExchange(&Bus.RelationQueries, 0, 0);
    IoInvalidateDeviceRelations(bus->Pdo, BusRelations);
    LARGE_INTEGER pause;
    pause.QuadPart = -10000;  // 1 ms
    for (ULONG waited = 0; InterlockedCompareExchange(&Bus.RelationQueries, 0, 0) == before; ++waited) {
        if (waited == 30000) {
            return STATUS_IO_TIMEOUT;
        }
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Plug(ULONG* number, NTSTATUS* startStatus) {
    auto* bus = Bus.Function ? static_cast<BusFunctionExtension*>(Bus.Function->DeviceExtension) : nullptr;
    if (!bus || Bus.Plugs >= kMaxPlugs) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDEVICE_OBJECT pdo;
    NTSTATUS status = IoCreateDevice(Bus.Driver, sizeof(UnitExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG plug = ++Bus.Plugs;
    auto* unit = static_cast<UnitExtension*>(pdo->DeviceExtension);
    unit->Kind = kUnitDevice;
    unit->Plug = plug;
    unit->Configured = 0;
    unit->Reported = 1;
    unit->StartStatus = STATUS_IO_TIMEOUT;
    KeInitializeEvent(&unit->Started, NotificationEvent, FALSE);
    KeInitializeEvent(&unit->Removed, NotificationEvent, FALSE);
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    KIRQL irql;
    KeAcquireSpinLock(&Bus.Lock, &irql);
    Bus.Units[plug - 1] = pdo;
    KeReleaseSpinLock(&Bus.Lock, irql);

    IoInvalidateDeviceRelations(bus->Pdo, BusRelations);
    WaitFor(&unit->Started);
    *number = plug;
    *startStatus = unit->StartStatus;
    if (NT_SUCCESS(unit->StartStatus)) {
        *startStatus = PnpBarrier(bus);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Unplug(ULONG number) {
    auto* bus = static_cast<BusFunctionExtension*>(Bus.Function->DeviceExtension);
    PDEVICE_OBJECT pdo = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&Bus.Lock, &irql);
    if (number >= 1 && number <= kMaxPlugs) {
        pdo = Bus.Units[number - 1];
        Bus.Units[number - 1] = nullptr;
    }
    KeReleaseSpinLock(&Bus.Lock, irql);
    if (!pdo) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* unit = static_cast<UnitExtension*>(pdo->DeviceExtension);
    unit->Reported = 0;
    IoInvalidateDeviceRelations(bus->Pdo, BusRelations);
    return WaitFor(&unit->Removed) ? PnpBarrier(bus) : STATUS_IO_TIMEOUT;
}

NTSTATUS BusControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = stack->Parameters.DeviceIoControl;
    auto* buffer = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    switch (parameters.IoControlCode) {
        case kPlugCode: {
            if (parameters.OutputBufferLength < 2 * sizeof(ULONG)) {
                return Complete(irp, STATUS_INVALID_PARAMETER);
            }
            ULONG number = 0;
            NTSTATUS started = STATUS_UNSUCCESSFUL;
            NTSTATUS status = Plug(&number, &started);
            buffer[0] = number;
            buffer[1] = static_cast<ULONG>(started);
            return Complete(irp, status, NT_SUCCESS(status) ? 2 * sizeof(ULONG) : 0);
        }
        case kUnplugCode: {
            if (parameters.InputBufferLength < sizeof(ULONG) ||
                parameters.OutputBufferLength < sizeof(ULONG)) {
                return Complete(irp, STATUS_INVALID_PARAMETER);
            }
            buffer[0] = static_cast<ULONG>(Unplug(buffer[0]));
            return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---- The bus driver ----

NTSTATUS NTAPI SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The bus's own device: started below first; its relations are the plugged
// units; everything else goes down to the root's device.
NTSTATUS BusFunctionPnp(BusFunctionExtension* bus, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
            if (IoCallDriver(bus->Lower, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            }
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
                InterlockedIncrement(&Bus.RelationQueries);
                PDEVICE_OBJECT units[kMaxPlugs];
                ULONG count = PluggedUnits(units);
                ULONG_PTR information = 0;
                NTSTATUS status = Relations(units, count, &information);
                if (!NT_SUCCESS(status)) {
                    return Complete(irp, status);
                }
                irp->IoStatus.Status = STATUS_SUCCESS;
                irp->IoStatus.Information = information;
            }
            break;
        case IRP_MN_REMOVE_DEVICE: {
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(bus->Lower, irp);
            IoDetachDevice(bus->Lower);
            PDEVICE_OBJECT device = Bus.Function;
            Bus.Function = nullptr;
            IoDeleteDevice(device);
            return status;
        }
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->Lower, irp);
}

NTSTATUS NTAPI BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
    ULONG kind = device->DeviceExtension ? *static_cast<ULONG*>(device->DeviceExtension) : 0;
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    switch (kind) {
        case kControlDevice:
            switch (major) {
                case IRP_MJ_CREATE:
                case IRP_MJ_CLOSE:
                case IRP_MJ_CLEANUP:
                    return Complete(irp, STATUS_SUCCESS);
                case IRP_MJ_DEVICE_CONTROL:
                    return BusControl(irp);
                default:
                    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
            }
        case kBusFunction: {
            auto* bus = static_cast<BusFunctionExtension*>(device->DeviceExtension);
            if (major == IRP_MJ_PNP) {
                return BusFunctionPnp(bus, irp);
            }
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(bus->Lower, irp);
        }
        case kUnitDevice: {
            auto* unit = static_cast<UnitExtension*>(device->DeviceExtension);
            switch (major) {
                case IRP_MJ_INTERNAL_DEVICE_CONTROL:
                    return UnitInternalControl(unit, irp);
                case IRP_MJ_PNP:
                    return UnitPnp(device, unit, irp);
                case IRP_MJ_POWER: {
                    NTSTATUS status = irp->IoStatus.Status;
                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                    return status;
                }
                default:
                    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
            }
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS NTAPI BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    if (Bus.Function) {
        return STATUS_DEVICE_ALREADY_ATTACHED;  // one test bus
    }
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(BusFunctionExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* bus = static_cast<BusFunctionExtension*>(device->DeviceExtension);
    bus->Kind = kBusFunction;
    bus->Pdo = pdo;
    bus->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (!bus->Lower) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    Bus.Function = device;
    return STATUS_SUCCESS;
}

VOID NTAPI BusUnload(PDRIVER_OBJECT driver) {
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, kLinkName);
    IoDeleteSymbolicLink(&linkName);
    // The control device is the last one left.
    while (driver->DeviceObject) {
        IoDeleteDevice(driver->DeviceObject);
    }
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        driver->MajorFunction[i] = BusDispatch;
    }
    driver->DriverExtension->AddDevice = BusAddDevice;
    driver->DriverUnload = BusUnload;
    KeInitializeSpinLock(&Bus.Lock);
    Bus.Driver = driver;
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, kDeviceName);
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(ControlExtension), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static_cast<ControlExtension*>(device->DeviceExtension)->Kind = kControlDevice;
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, kLinkName);
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
