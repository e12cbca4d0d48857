// Stands in for the streaming timer: starting and stopping set and clear its
// enabled flag; nothing is queued.
#include "windows/kernel/device_context.h"
#include "windows/kernel/standins/recorder.h"

void StartTimer(DeviceContext* device) {
    RecordStandinCall(StandinCall::StartTimer, device);
    device->Timer.Enabled = 1;
}

void StopTimer(DeviceContext* device) {
    RecordStandinCall(StandinCall::StopTimer, device);
    device->Timer.Enabled = 0;
}
