// The unit's USB configuration: its descriptors, the selected configuration
// and interfaces, the endpoints bound to them, and the synchronous path of
// every request to the USB stack.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/tvkd_ioctl.h"

struct DeviceContext;

// Which audio interfaces the unit has; set by ConfigureUsbDevice.
struct UsbInterfaceLayout {
    LONG SingleDirection;  // 1 when the unit has one audio direction only
    LONG HasCapture;
    LONG HasPlayback;
    LONG Reserved;
    CHAR StreamingAlternate;  // alternate setting of a streaming audio interface
    CHAR IdleAlternate;
    CHAR Reserved2;
};

constexpr ULONG kMaxInterfaces = 8;
// The interface numbers of a unit with both audio directions (with one, the
// audio interface is 1 and the MIDI interface 2).
constexpr LONG kPlaybackInterface = 1;
constexpr LONG kCaptureInterface = 2;
constexpr LONG kMidiInterface = 3;

struct UsbConfiguration {
    // Per interface number: a copy of the information of its last selection
    // (pipe handles, endpoints), null until it is first selected.
    PUSBD_INTERFACE_INFORMATION InterfaceInformation[kMaxInterfaces];
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    // The whole configuration descriptor, ConfigurationDescriptorLength bytes.
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    LONG ConfigurationDescriptorLength;
    PDEVICE_OBJECT LowerDevice;                     // target of every request
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;  // null while not configured
};

// One endpoint bound to a pipe of a selected interface.
struct UsbEndpoint {
    USBD_PIPE_HANDLE PipeHandle;  // null while the interface offers no such pipe
    DeviceContext* Device;
    LONG InterfaceIndex;
    LONG Active;  // 1 while the streaming alternate setting is selected

    // Selects the interface's streaming alternate setting: Active = the result.
    LONG Activate();
    // When active: selects the idle alternate setting; Active cleared.
    void Deactivate();
    LONG IsActive() const { return Active; }
    // The handle of pipe 0 (an audio endpoint's) as the interface's last
    // selection gave it; null when it gave none.
    void RefreshHandle();
    // Sends the IRP to the lower device: 1 when the status it answers is not
    // an error.
    LONG Call(PIRP irp);
    // An IRP with the lower device's stack size plus 1, made ready for reuse;
    // its stack size goes to *stackSize. Null when the allocation fails.
    PIRP AllocateIrp(LONG* stackSize);
};

// Reads the device and configuration descriptors, selects the configuration
// and the MIDI interface in the alternate setting MidiInLite asks for, and
// records the interface layout: 1, or 0 when a step failed (what it left is
// DeconfigureUsbDevice's to free).
BOOLEAN ConfigureUsbDevice(DeviceContext* device);
// Selects an alternate setting of an interface and keeps a copy of its
// information: 1, or 0 when the descriptor has no such setting or the request
// failed.
BOOLEAN SelectInterface(DeviceContext* device, LONG interfaceNumber, LONG alternateSetting);
// Sends the URB to the lower device and waits for it (PASSIVE_LEVEL only).
NTSTATUS SubmitUrbSync(DeviceContext* device, PURB urb);
// TVKD_IOCTL_GET_HOST_CONTROLLER: the name of the unit's host controller.
NTSTATUS GetHostControllerName(DeviceContext* device, HostControllerReply* reply);
// Returns the unit to the unconfigured state and frees every descriptor and
// interface information.
void DeconfigureUsbDevice(DeviceContext* device);
// Binds the endpoint to a pipe of an interface, selecting the interface (with
// the pipe index as the alternate setting) when it was never selected: 1 when
// the interface has that pipe, else 0 and a null handle.
BOOLEAN BindEndpoint(UsbEndpoint* endpoint, DeviceContext* device, LONG interfaceNumber, LONG pipeIndex);
