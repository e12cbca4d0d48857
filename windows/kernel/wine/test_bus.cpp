// The test bus of the port class built for wine (test material only): wine
// has no port class and no USB unit, so this portcls.sys brings a bus driver
// of its own that plays the units. The first PcInitializeAdapterDriver creates
// it, with the device \Device\TvkdTestBus and the link \DosDevices\TvkdTestBus,
// through which a test program plugs and unplugs units:
//   0x00222000 plug: no input; output two ULONGs, the plug number (counted
//              from 1) and the status of IRP_MN_START_DEVICE;
//   0x00222004 unplug: input the plug number; output the status of the
//              removal, or STATUS_INVALID_PARAMETER for a number not plugged;
//   any other code: STATUS_INVALID_DEVICE_REQUEST (a request that only waits
//              for the ones before it, which the driver host runs in order).
// Each unit's PDO answers the USB requests of the unit's configuration from
// the default unit's descriptors, the host controller's name, and vendor
// requests with success.
#include "windows/kernel/platform.h"
#include "windows/sim/portcls/record.h"
#include "windows/sim/usb/default_unit.h"

// wine exports it; mingw-w64's headers and libntoskrnl.a have no IoCreateDriver.
extern "C" NTSTATUS NTAPI IoCreateDriver(PUNICODE_STRING DriverName,
                                         PDRIVER_INITIALIZE InitializationFunction);

namespace {

constexpr ULONG kPlugCode = 0x00222000;
constexpr ULONG kUnplugCode = 0x00222004;
constexpr ULONG kMaxPlugs = 16;

const WCHAR kDriverName[] = L"\\Driver\\TvkdTestBus";
const WCHAR kDeviceName[] = L"\\Device\\TvkdTestBus";
const WCHAR kLinkName[] = L"\\DosDevices\\TvkdTestBus";
const WCHAR kControllerName[] = L"TvkdTestBus\\HostController0";

enum DeviceKind : ULONG { kBusDevice = 'suBT', kUnitDevice = 'tnUT' };

struct BusExtension {
    ULONG Kind;
};

struct UnitExtension {
    ULONG Kind;
    ULONG Plug;
    UCHAR Configured;
};

// The bus's state: plain data, set up when the adapter driver first starts.
struct TestBus {
    PDRIVER_OBJECT AdapterDriver;  // the driver whose units the bus plays
    PDRIVER_OBJECT BusDriver;
    PDEVICE_OBJECT Units[kMaxPlugs];  // by plug number - 1
    ULONG Plugs;                      // plugs so far
};
TestBus Bus;

PcRecord PortClassRecord;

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

// ---- Plugging: the Plug and Play manager's part, for the adapter's units ----

NTSTATUS NTAPI SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One Plug and Play request to the top of the unit's stack, waited for.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS Plug(ULONG* number, NTSTATUS* startStatus) {
    PDRIVER_ADD_DEVICE addDevice = PortClassRecord.AddDevice;
    if (!Bus.AdapterDriver || !addDevice || Bus.Plugs >= kMaxPlugs) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDEVICE_OBJECT pdo;
    NTSTATUS status = IoCreateDevice(Bus.BusDriver, sizeof(UnitExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG plug = ++Bus.Plugs;
    auto* unit = static_cast<UnitExtension*>(pdo->DeviceExtension);
    unit->Kind = kUnitDevice;
    unit->Plug = plug;
    unit->Configured = 0;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;

    status = addDevice(Bus.AdapterDriver, pdo);
    if (NT_SUCCESS(status)) {
        status = SendPnp(pdo, IRP_MN_START_DEVICE);
    }
    if (NT_SUCCESS(status)) {
        Bus.Units[plug - 1] = pdo;
    } else {
        // As Windows does after a failed start.
        SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
        IoDeleteDevice(pdo);
    }
    *number = plug;
    *startStatus = status;
    return STATUS_SUCCESS;
}

NTSTATUS Unplug(ULONG number) {
    if (number < 1 || number > kMaxPlugs || !Bus.Units[number - 1]) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT pdo = Bus.Units[number - 1];
    Bus.Units[number - 1] = nullptr;
    SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
    NTSTATUS status = SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
    IoDeleteDevice(pdo);
    return status;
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

NTSTATUS NTAPI BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
    ULONG kind = device->DeviceExtension ? *static_cast<ULONG*>(device->DeviceExtension) : 0;
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (kind == kBusDevice) {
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
    }
    if (kind == kUnitDevice) {
        auto* unit = static_cast<UnitExtension*>(device->DeviceExtension);
        switch (major) {
            case IRP_MJ_INTERNAL_DEVICE_CONTROL:
                return UnitInternalControl(unit, irp);
            case IRP_MJ_PNP: {
                // The unit starts and goes away without a word; every other
                // request keeps the status it came with.
                UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
                if (minor == IRP_MN_START_DEVICE || minor == IRP_MN_REMOVE_DEVICE ||
                    minor == IRP_MN_SURPRISE_REMOVAL) {
                    return Complete(irp, STATUS_SUCCESS);
                }
                NTSTATUS status = irp->IoStatus.Status;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return status;
            }
            default:
                return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS NTAPI BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        driver->MajorFunction[i] = BusDispatch;
    }
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, kDeviceName);
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(BusExtension), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static_cast<BusExtension*>(device->DeviceExtension)->Kind = kBusDevice;
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, kLinkName);
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    Bus.BusDriver = driver;
    return STATUS_SUCCESS;
}

}  // namespace

PcRecord* PcGetRecord() { return &PortClassRecord; }

// The port class's PcInitializeAdapterDriver as this portcls.sys exports it:
// the first call also creates the test bus for the calling driver's units.
extern "C" NTSTATUS NTAPI TvkdTestInitializeAdapterDriver(PDRIVER_OBJECT DriverObject,
                                                          PUNICODE_STRING RegistryPathName,
                                                          PDRIVER_ADD_DEVICE AddDevice) {
    if (!Bus.BusDriver) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kDriverName);
        NTSTATUS status = IoCreateDriver(&name, BusEntry);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    Bus.AdapterDriver = DriverObject;
    return PcInitializeAdapterDriver(DriverObject, RegistryPathName, AddDevice);
}

// A kernel-mode DLL's entry: nothing to do.
extern "C" BOOLEAN NTAPI TvkdTestPortClassEntry(PVOID, ULONG, PVOID) { return TRUE; }
