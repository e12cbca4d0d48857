// The statuses of the simulated unit's transfers, shared by the Linux bus and
// the test bus under wine (see unit_model.h). The USBD and NTSTATUS names come
// from whichever USB definitions the includer has (the stand-in's or the
// DDK's), included before this file.
#pragma once

namespace unit_model {

// The NTSTATUS a USBD error completes its IRP with.
inline NTSTATUS NtStatusOf(USBD_STATUS usbd) {
    switch (usbd) {
        case USBD_STATUS_SUCCESS:
            return STATUS_SUCCESS;
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_BAD_START_FRAME:
        case USBD_STATUS_INTERFACE_NOT_FOUND:
            return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_DEVICE_GONE:
            return STATUS_DEVICE_NOT_CONNECTED;
        case USBD_STATUS_CANCELED:
            return STATUS_CANCELLED;
        case USBD_STATUS_INSUFFICIENT_RESOURCES:
            return STATUS_INSUFFICIENT_RESOURCES;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace unit_model
