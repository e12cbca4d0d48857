/*
 * Brings the USB unit into use through synchronous requests to the lower device and keeps the
 * results in the device's Usb record. Configuration runs in a fixed order: both descriptors, the
 * configuration, then the MIDI interface, since each step uses what an earlier one stored.
 * Interface selection replaces the stored copy of that interface's information, and binding an
 * endpoint takes its pipe handle from that copy. The requests share one helper that blocks until
 * the lower driver is done, so callers must be able to wait. Deconfiguring undoes everything,
 * including what a half-finished configuration left behind.
 */
#include "windows/kernel/usb_config.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/pool.h"

namespace {

constexpr UCHAR kDeviceDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
constexpr UCHAR kConfigurationDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
constexpr ULONG kDeviceDescriptorBytes = 18;
constexpr ULONG kFirstConfigurationRead = 80;
// A configuration descriptor's own part; a total below it describes nothing.
constexpr ULONG kConfigurationDescriptorBytes = 9;

constexpr ULONG kMaximumTransferSize = 4096;
// The select-interface URB's allocation, as the USB stack has always been
// given it: larger than the structure needs.
constexpr ULONG kSelectInterfaceBytesPerEndpoint = 40;
// With 2 endpoints the allocation is 2 * 40 + 144 = 224 bytes; with none it is still 144.
constexpr ULONG kSelectInterfaceBaseBytes = 144;

// The controller name's buffer: a length word, then up to 1,025 characters.
constexpr ULONG kControllerNameBufferBytes = 2054;
// Negative, so NT_SUCCESS rejects it as it does an error status.
constexpr NTSTATUS kNoControllerNameBuffer = static_cast<NTSTATUS>(-1);

constexpr LONG kSampleRate = 44100;

// The sizes of the 32-bit image's structures.
static_assert(sizeof(void*) != 4 || sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80,
              "a control-descriptor URB has 80 bytes");
static_assert(sizeof(void*) != 4 || FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) == 16,
              "the interface information has 16 bytes before its pipes");
static_assert(sizeof(void*) != 4 || sizeof(USBD_PIPE_INFORMATION) == 20, "a pipe's information has 20 bytes");

// An internal request to the lower device with two arguments and no buffers,
// waited for when the lower driver leaves it pending.
NTSTATUS CallLowerDevice(DeviceContext* device, ULONG code, PVOID argument1, PVOID argument2) {
    PDEVICE_OBJECT lower = device->Usb.LowerDevice;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus;
    // The TRUE makes this an internal device control, the form the USB stack expects. The I/O
    // manager frees the IRP on completion, writes ioStatus and signals the event, so the IRP must
    // not be touched after IoCallDriver.
    PIRP irp = IoBuildDeviceIoControlRequest(code, lower, nullptr, 0, nullptr, 0, TRUE, &done, &ioStatus);
    if (!irp) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = argument1;
    next->Parameters.Others.Argument2 = argument2;
    NTSTATUS status = IoCallDriver(lower, irp);
    // The event and ioStatus live on this stack frame, so the wait has no timeout: returning
    // earlier would let the completion write into a dead frame. When the call did not pend, its
    // return value is already the final status.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

// A request succeeded when both the USB stack and its USBD status say so.
BOOLEAN SubmitSucceeded(DeviceContext* device, PURB urb) {
    NTSTATUS status = SubmitUrbSync(device, urb);
    return NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status);
}

// Reads a descriptor of the device into the buffer: the byte count the unit
// sent, or 0 when the request failed.
ULONG GetDescriptor(DeviceContext* device, PURB urb, UCHAR type, PVOID buffer, ULONG length) {
    // Clearing the whole URB lets the caller use one URB for several reads, with no status or
    // length left over from the last.
    RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.Hdr.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    request.TransferBufferLength = length;
    request.TransferBuffer = buffer;
    request.DescriptorType = type;
    request.Index = 0;
    request.LanguageId = 0;
    if (!SubmitSucceeded(device, urb)) {
        return 0;
    }
    // Never more than was asked for, whatever the unit claims.
    return request.TransferBufferLength < length ? request.TransferBufferLength : length;
}

PURB AllocateDescriptorUrb() {
    return static_cast<PURB>(AllocateZeroed(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)));
}

BOOLEAN ReadDeviceDescriptor(DeviceContext* device) {
    PURB urb = AllocateDescriptorUrb();
    PVOID buffer = AllocateZeroed(kDeviceDescriptorBytes);
    // Any non-zero count is accepted. Since the buffer starts zeroed, fields that a short answer
    // did not reach read as 0.
    BOOLEAN read = urb && buffer &&
                   GetDescriptor(device, urb, kDeviceDescriptorType, buffer, kDeviceDescriptorBytes) != 0;
    FreeBlock(urb);
    if (!read) {
        FreeBlock(buffer);
        return FALSE;
    }
    device->Usb.DeviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(buffer);
    return TRUE;
}

// The configuration descriptor in two passes: its first 80 bytes for its total
// length, then the whole of it, kept only when the unit sent all of it.
BOOLEAN ReadConfigurationDescriptor(DeviceContext* device) {
    PURB urb = AllocateDescriptorUrb();
    auto* first = static_cast<UCHAR*>(AllocateZeroed(kFirstConfigurationRead));
    ULONG total = 0;
    // The length field is trusted only when at least 4 bytes arrived, enough to cover both of its
    // bytes. Otherwise total stays 0 and the second pass is skipped, which also keeps a null URB
    // away from it.
    if (urb && first &&
        GetDescriptor(device, urb, kConfigurationDescriptorType, first, kFirstConfigurationRead) >=
            FIELD_OFFSET(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces)) {
        // Little-endian: bytes 0x65 and 0x01 give 0x65 + 0x100 = 357. The result cannot exceed
        // 65,535, which bounds the allocation below.
        total = first[2] | (first[3] << 8);  // wTotalLength
    }
    FreeBlock(first);
    BOOLEAN read = FALSE;
    if (total >= kConfigurationDescriptorBytes) {
        // Stored before the second read, so it can be set while the descriptor pointer is still
        // null; test the pointer, not the length.
        device->Usb.ConfigurationDescriptorLength = static_cast<LONG>(total);
        PVOID whole = AllocateZeroed(total);
        if (whole && GetDescriptor(device, urb, kConfigurationDescriptorType, whole, total) == total) {
            device->Usb.ConfigurationDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(whole);
            read = TRUE;
        } else {
            FreeBlock(whole);
        }
    }
    FreeBlock(urb);
    return read;
}

BOOLEAN SelectConfiguration(DeviceContext* device) {
    USHORT size = 0;
    // The library allocates this URB from pool and sizes it for the interfaces in the descriptor,
    // which is why it is released with ExFreePool and not FreeBlock.
    PURB urb = USBD_CreateConfigurationRequest(device->Usb.ConfigurationDescriptor, &size);
    if (!urb) {
        return FALSE;
    }
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.Hdr.Length = size;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = device->Usb.ConfigurationDescriptor;
    BOOLEAN selected = SubmitSucceeded(device, urb);
    if (selected) {
        // SelectInterface puts this handle in each of its requests, so no interface can be
        // selected before this point.
        device->Usb.ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    }
    ExFreePool(urb);
    return selected;
}

// The MIDI interface follows the audio ones: 3 with two directions, 3 - 1 = 2 with one.
LONG MidiInterfaceOf(const UsbInterfaceLayout& layout) {
    return layout.SingleDirection ? kMidiInterface - 1 : kMidiInterface;
}

}  // namespace

NTSTATUS SubmitUrbSync(DeviceContext* device, PURB urb) {
    return CallLowerDevice(device, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, nullptr);
}

BOOLEAN ConfigureUsbDevice(DeviceContext* device) {
    // The || chain stops at the first failure, so SelectConfiguration runs only with a complete
    // configuration descriptor in place.
    if (!ReadDeviceDescriptor(device) || !ReadConfigurationDescriptor(device) ||
        !SelectConfiguration(device)) {
        return FALSE;
    }
    SettingsLink& link = device->Settings;
    link.SampleRate = kSampleRate;
    link.Layout.SingleDirection = 0;
    link.Layout.HasCapture = 1;
    link.Layout.HasPlayback = 1;
    link.Layout.Reserved = 0;
    link.Layout.StreamingAlternate = 1;
    link.Layout.IdleAlternate = 0;
    link.Layout.Reserved2 = 0;
    link.Reserved = 0;

    LONG midiInLite;
    KIRQL irql;
    // Only the copy is made under the lock. SelectInterface waits for the USB stack, and waiting
    // is not allowed at the raised IRQL a spin lock brings.
    KeAcquireSpinLock(&link.Settings->Lock, &irql);
    midiInLite = link.Settings->Active.MidiInLite;
    KeReleaseSpinLock(&link.Settings->Lock, irql);
    return SelectInterface(device, MidiInterfaceOf(link.Layout), midiInLite ? 1 : 0);
}

BOOLEAN SelectInterface(DeviceContext* device, LONG interfaceNumber, LONG alternateSetting) {
    UsbConfiguration& usb = device->Usb;
    // The range check comes before the number is narrowed to UCHAR and used as an index into
    // InterfaceInformation.
    if (!usb.ConfigurationDescriptor || interfaceNumber < 0 ||
        interfaceNumber >= static_cast<LONG>(kMaxInterfaces)) {
        return FALSE;
    }
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        USBD_ParseConfigurationDescriptor(usb.ConfigurationDescriptor, static_cast<UCHAR>(interfaceNumber),
                                          static_cast<UCHAR>(alternateSetting));
    if (!descriptor) {
        return FALSE;
    }
    ULONG endpoints = descriptor->bNumEndpoints;
    ULONG size = endpoints * kSelectInterfaceBytesPerEndpoint + kSelectInterfaceBaseBytes;
    auto* urb = static_cast<PURB>(AllocateZeroed(size));
    if (!urb) {
        return FALSE;
    }
    struct _URB_SELECT_INTERFACE& request = urb->UrbSelectInterface;
    USBD_INTERFACE_INFORMATION& information = request.Interface;
    // In the 32-bit image 2 endpoints give 16 + 2 * 20 = 56 bytes, well inside the 224 allocated
    // for the URB.
    ULONG informationLength =
        FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + endpoints * sizeof(USBD_PIPE_INFORMATION);
    information.Length = static_cast<USHORT>(informationLength);
    information.InterfaceNumber = static_cast<UCHAR>(interfaceNumber);
    information.AlternateSetting = static_cast<UCHAR>(alternateSetting);
    for (ULONG i = 0; i < endpoints; ++i) {
        // An input to the request: the stack reads the transfer limit of each pipe when it opens
        // them, so it must be set before the submission.
        information.Pipes[i].MaximumTransferSize = kMaximumTransferSize;
        information.Pipes[i].PipeFlags = 0;
    }
    request.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    request.Hdr.Length = static_cast<USHORT>(size);
    request.ConfigurationHandle = usb.ConfigurationHandle;

    BOOLEAN selected = SubmitSucceeded(device, urb);
    PUSBD_INTERFACE_INFORMATION copy = nullptr;
    if (selected) {
        // The stack reports the pipes it filled; never more than were asked for.
        if (information.NumberOfPipes > endpoints) {
            information.NumberOfPipes = endpoints;
        }
        // The information lies inside the URB, which is freed below, so it has to be copied out
        // first. For the 56-byte case 72 bytes are copied, while Length is set back to 56.
        ULONG copyLength = informationLength + 16;
        copy = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateZeroed(copyLength));
        if (copy) {
            RtlCopyMemory(copy, &information, copyLength);
            copy->Length = static_cast<USHORT>(informationLength);
        }
    }
    FreeBlock(urb);
    if (!copy) {
        return FALSE;
    }
    // The old copy goes only once the new one exists, so a rejected selection leaves the earlier
    // information in place. Pointers into the old copy die here; endpoints hold handle values
    // instead and must fetch them again after a new selection.
    FreeBlock(usb.InterfaceInformation[interfaceNumber]);
    usb.InterfaceInformation[interfaceNumber] = copy;
    return TRUE;
}

NTSTATUS GetHostControllerName(DeviceContext* device, HostControllerReply* reply) {
    // 4 bytes of length plus 1,025 characters of 2 bytes make the 2,054.
    auto* buffer = static_cast<UCHAR*>(AllocateZeroed(kControllerNameBufferBytes));
    if (!buffer) {
        return kNoControllerNameBuffer;
    }
    NTSTATUS status =
        CallLowerDevice(device, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, buffer,
                        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(kControllerNameBufferBytes)));
    if (NT_SUCCESS(status)) {
        // The length word is the bus's, in characters: as many bytes as both the
        // buffer and the reply hold, counted without overflow.
        ULONG characters;
        RtlCopyMemory(&characters, buffer, sizeof characters);
        // Comparing before multiplying matters: a length of 0x80000001 times 2 would wrap to 2 in
        // 32 bits, whereas the comparison caps it at the reply's size. The reply is written only
        // on success.
        ULONG bytes = characters > kHostControllerNameBytes / sizeof(WCHAR) ? kHostControllerNameBytes
                                                                            : characters * sizeof(WCHAR);
        RtlCopyMemory(reply->Name, buffer + sizeof characters, bytes);
        reply->NameBytes = static_cast<LONG>(bytes);
    }
    FreeBlock(buffer);
    return status;
}

void DeconfigureUsbDevice(DeviceContext* device) {
    UsbConfiguration& usb = device->Usb;
    // A null descriptor in a select-configuration request asks for the unconfigured state. It is
    // sent only when a descriptor was read, and its result is ignored because the memory must be
    // released either way.
    if (usb.ConfigurationDescriptor) {
        auto* urb = static_cast<PURB>(AllocateZeroed(sizeof(struct _URB_SELECT_CONFIGURATION)));
        if (urb) {
            urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
            urb->UrbSelectConfiguration.Hdr.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
            urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
            SubmitUrbSync(device, urb);
            FreeBlock(urb);
        }
    }
    // Pointers are cleared as their blocks go, so a second call sends no request and holds no
    // stale block. LowerDevice is kept.
    for (PUSBD_INTERFACE_INFORMATION& information : usb.InterfaceInformation) {
        FreeBlock(information);
        information = nullptr;
    }
    FreeBlock(usb.DeviceDescriptor);
    usb.DeviceDescriptor = nullptr;
    FreeBlock(usb.ConfigurationDescriptor);
    usb.ConfigurationDescriptor = nullptr;
    usb.ConfigurationDescriptorLength = 0;
    usb.ConfigurationHandle = nullptr;
}

BOOLEAN BindEndpoint(UsbEndpoint* endpoint, DeviceContext* device, LONG interfaceNumber, LONG pipeIndex) {
    endpoint->Device = device;
    endpoint->InterfaceIndex = interfaceNumber;
    endpoint->PipeHandle = nullptr;
    if (interfaceNumber < 0 || interfaceNumber >= static_cast<LONG>(kMaxInterfaces) || pipeIndex < 0) {
        return FALSE;
    }
    // A reference to the array slot, not a copy of the pointer: what SelectInterface stores there
    // is seen by the second test without another lookup.
    PUSBD_INTERFACE_INFORMATION& information = device->Usb.InterfaceInformation[interfaceNumber];
    if (!information) {
        SelectInterface(device, interfaceNumber, pipeIndex);
    }
    if (!information || static_cast<ULONG>(pipeIndex) >= information->NumberOfPipes) {
        return FALSE;
    }
    endpoint->PipeHandle = information->Pipes[pipeIndex].PipeHandle;
    return TRUE;
}
