// Stands in for the USB configuration: configuring and binding succeed without
// a request to the bus, and report the layout of a unit with both audio
// directions; deconfiguring does nothing.
#include "windows/kernel/device_context.h"
#include "windows/kernel/standins/recorder.h"

BOOLEAN ConfigureUsbDevice(DeviceContext* device) {
    if (RecordStandinCall(StandinCall::ConfigureUsbDevice, device)) {
        return FALSE;
    }
    UsbInterfaceLayout& layout = device->Settings.Layout;
    layout.SingleDirection = 0;
    layout.HasCapture = 1;
    layout.HasPlayback = 1;
    layout.StreamingAlternate = 1;
    layout.IdleAlternate = 0;
    return TRUE;
}

BOOLEAN BindEndpoint(UsbEndpoint* endpoint, DeviceContext* device, LONG interfaceNumber, LONG pipeIndex) {
    RecordStandinCall(StandinCall::BindEndpoint, endpoint, interfaceNumber * 16 + pipeIndex);
    endpoint->Device = device;
    endpoint->InterfaceIndex = interfaceNumber;
    return TRUE;
}

void DeconfigureUsbDevice(DeviceContext* device) {
    RecordStandinCall(StandinCall::DeconfigureUsbDevice, device);
}
