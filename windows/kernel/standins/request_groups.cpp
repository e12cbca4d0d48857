// Stands in for the request group not built yet: after the common checks the
// wave group refuses an open of a format no stream could run as the streams
// will, and every other request.
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/wave_format.h"

NTSTATUS HandleWaveRequest(DeviceContext*, ControlRequest* request) {
    ULONG code = request->Descriptor->Code;
    if (code == TVKD_IOCTL_WAVE_OUT_OPEN || code == TVKD_IOCTL_WAVE_IN_OPEN) {
        const auto* open = reinterpret_cast<const WaveOpenRequest*>(request->Record);
        if (!IsUsableWaveFormat(&open->Format)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_NOT_IMPLEMENTED;
}
