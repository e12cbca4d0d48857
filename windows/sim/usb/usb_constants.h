// Windows' values for the constants of the USB driver interface that the
// simulated bus and the driver share: descriptor types, URB functions, USBD
// status codes, transfer flags and the internal control codes. Each value here
// is compared at build time with the one mingw-w64's DDK headers give
// (winsim_constants_tests); a constant the stand-in invents for itself does not
// belong in this file.
#pragma once

// clang-format off

// Descriptor types and endpoint attributes.
#define USB_DEVICE_DESCRIPTOR_TYPE         0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE  0x02
#define USB_STRING_DESCRIPTOR_TYPE         0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE      0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE       0x05
#define USB_ENDPOINT_DIRECTION_MASK        0x80
#define USB_ENDPOINT_TYPE_MASK             0x03
#define USB_ENDPOINT_TYPE_CONTROL          0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS      0x01
#define USB_ENDPOINT_TYPE_BULK             0x02
#define USB_ENDPOINT_TYPE_INTERRUPT        0x03

// URB functions.
#define URB_FUNCTION_SELECT_CONFIGURATION          0x0000
#define URB_FUNCTION_SELECT_INTERFACE              0x0001
#define URB_FUNCTION_ABORT_PIPE                    0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER      0x0007
#define URB_FUNCTION_CONTROL_TRANSFER              0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER    0x0009
#define URB_FUNCTION_ISOCH_TRANSFER                0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE    0x000B
#define URB_FUNCTION_VENDOR_DEVICE                 0x0017

// USBD status codes.
#define USBD_STATUS_SUCCESS                     ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING                     ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_STALL_PID                   ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING          ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_DATA_UNDERRUN               ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN              ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_CANCELED                    ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW      ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR                ((USBD_STATUS)0xC0030000L)
#define USBD_STATUS_INVALID_URB_FUNCTION        ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER           ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_INVALID_PIPE_HANDLE         ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER        ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_BAD_START_FRAME             ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED        ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES      ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND         ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_DEVICE_GONE                 ((USBD_STATUS)0xC0007000L)

// Transfer flags.
#define USBD_TRANSFER_DIRECTION_OUT   0
#define USBD_TRANSFER_DIRECTION_IN    1
#define USBD_SHORT_TRANSFER_OK        2
#define USBD_START_ISO_TRANSFER_ASAP  4

// Internal device-control codes of a USB device's PDO.
#define FILE_DEVICE_USB                         FILE_DEVICE_UNKNOWN
#define IOCTL_INTERNAL_USB_SUBMIT_URB           0x00220003
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME  0x00220424

// clang-format on
