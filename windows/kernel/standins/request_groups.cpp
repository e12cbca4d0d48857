// Stand in for the request groups not built yet: after the common checks the
// ASIO group answers the two values its driver asks every unit for (the
// device rate, the bytes per sample of the active sample width) and refuses
// the rest; the DirectSound and MIDI groups refuse every request.
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"

NTSTATUS HandleAsioRequest(DeviceContext* device, ControlRequest* request) {
    auto* reply = reinterpret_cast<UnitValueReply*>(request->Record);
    switch (request->Descriptor->Code) {
        case TVKD_IOCTL_GET_SAMPLE_RATE:
            reply->Value = device->Settings.SampleRate;
            return STATUS_SUCCESS;
        case TVKD_IOCTL_GET_SAMPLE_BYTES: {
            SettingsBlock* settings = device->Settings.Settings;
            KIRQL irql;
            KeAcquireSpinLock(&settings->Lock, &irql);
            LONG wide = settings->Active.Option2;
            KeReleaseSpinLock(&settings->Lock, irql);
            reply->Value = wide ? 4 : 2;
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}

NTSTATUS HandleDsRequest(DeviceContext*, ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleMidiOutRequest(DeviceContext*, ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS HandleMidiInRequest(DeviceContext*, ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }
