// The start of a unit's USB side, which both drivers run: the settings link,
// the settings, the USB configuration and the four endpoints.
#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"

namespace {
constexpr LONG kDeviceSampleRate = 44100;
}  // namespace

BOOLEAN StartUnit(DeviceContext* device, PDEVICE_OBJECT lowerDevice, LONG unitIndex) {
    device->Settings.Settings = TvkdDriverState().Settings;
    device->Settings.SampleRate = kDeviceSampleRate;
    device->Settings.EightPacketsPerMillisecond = 0;
    device->Settings.Reserved = 0;
    device->Settings.Self = device;
    device->Usb.ConfigurationHandle = nullptr;
    device->Usb.LowerDevice = lowerDevice;
    InitializeTimerResolution(&device->TimerResolution);
    device->UnitIndexCopy = unitIndex;

    LoadSettings(device->Settings.Settings);
    if (!ConfigureUsbDevice(device)) {
        return FALSE;
    }
    // The MIDI transports cannot run without both pipes. An audio endpoint's
    // handle stays null until its streaming alternate setting is selected.
    const UsbInterfaceLayout& layout = device->Settings.Layout;
    if (!BindEndpoint(&device->MidiEndpoints[0], device, kMidiInterface, 0) ||
        !BindEndpoint(&device->MidiEndpoints[1], device, kMidiInterface, 1)) {
        return FALSE;
    }
    if (layout.HasPlayback) {
        BindEndpoint(&device->AudioEndpoints[0], device, kPlaybackInterface, 0);
    }
    if (layout.HasCapture) {
        BindEndpoint(&device->AudioEndpoints[1], device, kCaptureInterface, 0);
    }
    return TRUE;
}
