// The ASIO request group: the unit's rate and sample width, the buffer sizes
// and latencies of the active and pending BufSize, and the vendor request.
// The client's own requests (attach, start, stop, positions, the shared
// buffer and the frame clock) are refused until the client exists.
#include "windows/kernel/asio_sizes.h"
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/usb_pipe.h"

namespace {

// Both copies' words read together under the settings lock.
struct ConfigWords {
    LONG ActiveBufSize;
    LONG PendingBufSize;
    LONG Option2;
};

ConfigWords ReadConfig(const DeviceContext* device) {
    SettingsBlock* settings = device->Settings.Settings;
    SpinLockGuard lock(&settings->Lock);
    return {settings->Active.BufSize, settings->Pending.BufSize, settings->Active.Option2};
}

}  // namespace

NTSTATUS HandleAsioRequest(DeviceContext* device, ControlRequest* request) {
    LONG rate = device->Settings.SampleRate;
    auto* words = reinterpret_cast<LONG*>(request->Record);
    switch (request->Descriptor->Code) {
        case TVKD_IOCTL_GET_SAMPLE_RATE:
            reinterpret_cast<UnitValueReply*>(request->Record)->Value = rate;
            return STATUS_SUCCESS;
        case TVKD_IOCTL_GET_SAMPLE_BYTES:
            reinterpret_cast<UnitValueReply*>(request->Record)->Value = ReadConfig(device).Option2 ? 4 : 2;
            return STATUS_SUCCESS;
        case TVKD_IOCTL_ASIO_GET_BUFFER_SIZES:
        case TVKD_IOCTL_ASIO_GET_PENDING_BUFFER_SIZES: {
            ConfigWords config = ReadConfig(device);
            LONG bufSize = request->Descriptor->Code == TVKD_IOCTL_ASIO_GET_BUFFER_SIZES
                               ? config.ActiveBufSize
                               : config.PendingBufSize;
            AsioBufferSizes sizes = BufferSizesFor(rate, bufSize);
            RtlCopyMemory(request->Record, &sizes, sizeof sizes);
            return STATUS_SUCCESS;
        }
        case TVKD_IOCTL_ASIO_GET_LATENCIES: {
            // Word [0] is not written.
            AsioLatencies latencies = LatenciesFor(rate, ReadConfig(device).ActiveBufSize);
            words[1] = latencies.Input;
            words[2] = latencies.Output;
            return STATUS_SUCCESS;
        }
        case TVKD_IOCTL_VENDOR_REQUEST:
            // Its outcome is not reported.
            SendVendorRequest(device, static_cast<USHORT>(words[1] & 0xFFFF));
            return STATUS_SUCCESS;
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}
