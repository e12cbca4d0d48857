// The steps of a unit's start that both drivers run: its USB side (the
// settings link, the settings, the USB configuration and the four endpoints),
// its transports and engine, and its worker thread; and its power changes.
#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/timer_resolution.h"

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

BOOLEAN StartTransports(DeviceContext* device) {
    InitializeMidiOutTransport(&device->MidiOut, &device->MidiEndpoints[0], device);
    InitializeMidiInTransport(&device->MidiIn, &device->MidiEndpoints[1], device);

    // A start again after a stop (a rebalance): the unit event that an open
    // handle handed the ASIO client stays referenced for that handle, whose
    // cleanup gives it back.
    StreamingEngine* engine = &device->Engine;
    AsioClientStream* asio = &engine->AsioClient;
    BOOLEAN again = TvkdReadUnlocked(&device->DeviceState) != kDeviceConstructed;
    PKEVENT unitEvent = again ? asio->UnitEvent : nullptr;
    LONG unitEventToken = again ? asio->UnitEventToken : 0;
    PFILE_OBJECT eventOwner = again ? asio->EventOwner : nullptr;
    engine->Initialize(&device->AudioEndpoints[0], &device->AudioEndpoints[1], &device->Settings,
                       &device->TimerResolution, device->UnitIndexCopy);
    engine->Device = device;
    asio->UnitEvent = unitEvent;
    asio->UnitEventToken = unitEventToken;
    asio->EventOwner = eventOwner;

    // The MIDI transports' bulk contexts live as long as the unit; the
    // engine's isochronous ones are built at every stream start.
    if (!AllocateMidiTransfers(device)) {
        return FALSE;
    }
    StartMidiTransport(&device->MidiIn);
    return TRUE;
}

BOOLEAN StartWorker(DeviceContext* device) {
    StreamingEngine* engine = &device->Engine;
    WorkerThread* worker = &engine->Worker;
    worker->Engine = engine;
    if (worker->Started) {
        return TRUE;
    }
    HANDLE thread = nullptr;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           WorkerThreadStart, worker);
    if (!NT_SUCCESS(status)) {
        return FALSE;
    }
    ZwClose(thread);
    worker->Started = 1;
    return TRUE;
}

void PowerUpUnit(DeviceContext* device) {
    PowerUpTimerResolution(&device->TimerResolution);
    StartMidiTransport(&device->MidiIn);
    EmptyMidiOutRing(&device->MidiOut);
    if (PostLifecycleCommand(&device->Engine, kPowerUp) == 0) {
        PostLifecycleCommand(&device->Engine, kPowerDown);
    }
    LONG state = TvkdReadUnlocked(&device->DeviceState);
    if (state == kDevicePoweredDown || state > kDeviceRemoved) {
        TvkdWriteUnlocked(&device->DeviceState, kDeviceRunning);
    }
    StartTimer(device);
}

void PowerDownUnit(DeviceContext* device) {
    StopTimer(device);
    SavePendingSettings(device->Settings.Settings);
    LONG state = TvkdReadUnlocked(&device->DeviceState);
    if (state == kDeviceRunning || state > kDeviceRemoved) {
        TvkdWriteUnlocked(&device->DeviceState, kDevicePoweredDown);
    }
    PostLifecycleCommand(&device->Engine, kPowerDown);
    StopMidiTransport(&device->MidiOut);
    StopMidiTransport(&device->MidiIn);
    PowerDownTimerResolution(&device->TimerResolution);
}
