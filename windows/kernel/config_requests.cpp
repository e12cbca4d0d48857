// The requests about the unit as a whole: its configuration, its host
// controller's name, the setup file it was installed from, and whether it is
// busy.
#include "windows/kernel/config_requests.h"

#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"

namespace {

constexpr ULONG kInfPathQueryBytes = 255;
// The query's result starts with a 12-byte header before Data, so 255 - 12 leaves 243 bytes for
// the value itself.
constexpr ULONG kInfPathMaxData = kInfPathQueryBytes - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
static_assert(kInfPathMaxData == kMaxInfPathBytes, "at most 243 data bytes fit the query's buffer");

const WCHAR kInfPathValue[] = TVKD_TEXT("InfPath");

}  // namespace

// Answers with the driver key's InfPath value as raw bytes, placed in the record from
// kInfPathTextOffset on. A key that won't open, a failed query and an oversized value all give
// STATUS_INVALID_HANDLE.
NTSTATUS ReadInfPath(DeviceContext* device, ControlRequest* request) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(device->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key))) {
        return STATUS_INVALID_HANDLE;
    }
    // Aligned because the bytes are read below through a structure with ULONG fields.
    alignas(8) UCHAR buffer[kInfPathQueryBytes];
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kInfPathValue);
    ULONG resultLength = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &resultLength);
    // Closed before the status is looked at, so that no return below leaks the handle.
    ZwClose(key);
    const auto* value = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    // The order matters: DataLength is meaningful only once the query has succeeded, as the buffer
    // starts uninitialized.
    if (!NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW || value->DataLength > kMaxInfPathBytes) {
        return STATUS_INVALID_HANDLE;
    }
    // Unsigned, so Length must be at least kInfPathTextOffset or the room wraps to a huge count.
    ULONG room = request->Length - kInfPathTextOffset;
    // A longer value is cut without an error: 100 bytes with room for 60 copies 60, and
    // AnswerLength says 60.
    ULONG bytes = value->DataLength < room ? value->DataLength : room;
    RtlCopyMemory(request->Record + kInfPathTextOffset, value->Data, bytes);
    request->AnswerOffset = kInfPathTextOffset;
    request->AnswerLength = bytes;
    return STATUS_SUCCESS;
}

// Replies are written in place over the request's record, so it must be large enough for the type
// each code casts it to.
NTSTATUS HandleConfigRequest(DeviceContext* device, ControlRequest* request) {
    switch (request->Descriptor->Code) {
        case TVKD_IOCTL_GET_INF_PATH:
            return ReadInfPath(device, request);
        case TVKD_IOCTL_QUERY_BUSY: {
            // The MIDI-out port's opens count here once it has them; the
            // running flag is a snapshot read without the engine's lock.
            auto* reply = reinterpret_cast<BusyReply*>(request->Record);
            reply->Busy = TvkdReadUnlocked(&device->Engine.Running) != 0 ? 1 : 0;
            return STATUS_SUCCESS;
        }
        case TVKD_IOCTL_GET_HOST_CONTROLLER:
            return GetHostControllerName(device, reinterpret_cast<HostControllerReply*>(request->Record));
        case TVKD_IOCTL_GET_CONFIG:
            return ConfigGet(device->Settings.Settings, reinterpret_cast<DriverConfigRequest*>(request->Record));
        case TVKD_IOCTL_SET_CONFIG:
            return ConfigSet(&device->Settings, reinterpret_cast<DriverConfigRequest*>(request->Record));
        default:
            return STATUS_INVALID_PARAMETER;
    }
}
