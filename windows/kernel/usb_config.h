// The unit's USB configuration: its interfaces and the endpoints bound to them.
#pragma once

#include "windows/kernel/platform.h"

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

struct UsbConfiguration {
    PVOID InterfaceInformation[8];  // per interface number, null until selected
    PVOID DeviceDescriptor;
    PVOID ConfigurationDescriptor;
    LONG ConfigurationDescriptorLength;
    PDEVICE_OBJECT LowerDevice;
    PVOID ConfigurationHandle;  // null while not configured
};

// One endpoint bound to a pipe of a selected interface.
struct UsbEndpoint {
    PVOID PipeHandle;
    DeviceContext* Device;
    LONG InterfaceIndex;
    LONG Active;  // 1 while the streaming alternate setting is selected
};

// Reads and selects the unit's configuration and records its interface layout.
BOOLEAN ConfigureUsbDevice(DeviceContext* device);
// Binds the endpoint to a pipe of an interface.
BOOLEAN BindEndpoint(UsbEndpoint* endpoint, DeviceContext* device, LONG interfaceNumber, LONG pipeIndex);
// Deconfigures the unit and frees its descriptors.
void DeconfigureUsbDevice(DeviceContext* device);
