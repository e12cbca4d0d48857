/* The default simulated unit's descriptors, as the unit reports them: one
 * table shared by the Linux bus (windows/sim/usb) and the test bus of the
 * driver under wine. Plain C or C++ with no header of its own, so that both
 * builds include it as it is.
 *
 * The unit: a full-speed device with one configuration of four interfaces:
 *   0  audio control, no endpoint;
 *   1  playback: alternate 0 without endpoints, alternate 1 with isochronous
 *      OUT endpoint 0x01 of 312 bytes, interval 1;
 *   2  capture: the same with isochronous IN endpoint 0x82;
 *   3  USB-MIDI: alternates 0 and 1, each with bulk OUT endpoint 0x03, then
 *      bulk IN endpoint 0x84, of 64 bytes.
 * Its audio format is two channels of 24-bit samples (6-byte frames) at
 * 44,100 Hz. */
#ifndef WINDOWS_SIM_USB_DEFAULT_UNIT_H
#define WINDOWS_SIM_USB_DEFAULT_UNIT_H

/* The vendor id the driver is built for and the unit's product id. */
#include "windows/kernel/usb_ids.h"

#define TVKD_USB_LOW(word) ((unsigned char)((word)&0xFF))
#define TVKD_USB_HIGH(word) ((unsigned char)(((word) >> 8) & 0xFF))

/* clang-format off */
static const unsigned char kDefaultUnitDeviceDescriptor[18] = {
    18, 0x01,                 /* bLength, device */
    0x10, 0x01,               /* bcdUSB 1.10 */
    0x00, 0x00, 0x00,         /* class, subclass, protocol: per interface */
    8,                        /* bMaxPacketSize0 */
    TVKD_USB_LOW(TVKD_USB_VENDOR_ID), TVKD_USB_HIGH(TVKD_USB_VENDOR_ID),
    TVKD_USB_LOW(TVKD_USB_PRODUCT_ID), TVKD_USB_HIGH(TVKD_USB_PRODUCT_ID),
    0x00, 0x01,               /* bcdDevice 1.00 */
    0, 0, 0,                  /* no strings */
    1,                        /* bNumConfigurations */
};

/* An audio streaming interface's alternate 1: its class descriptors and one
 * isochronous endpoint of 312 bytes (52 frames of 6 bytes), interval 1. */
#define TVKD_USB_STREAMING_ALTERNATE(interface, endpoint, attributes)                  \
    9, 0x04, interface, 1, 1, 0x01, 0x02, 0x00, 0,  /* interface, audio streaming */ \
    7, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00,         /* AS general: PCM */            \
    11, 0x24, 0x02, 0x01, 2, 3, 24, 1, 0x44, 0xAC, 0x00, /* type I, 2 x 24 bit, 44,100 Hz */ \
    9, 0x05, endpoint, attributes, 0x38, 0x01, 1, 0, 0, /* 312 bytes, interval 1 */  \
    7, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00           /* AS endpoint */

/* A USB-MIDI alternate: its header, bulk OUT 0x03, then bulk IN 0x84. */
#define TVKD_USB_MIDI_ALTERNATE(alternate)                                              \
    9, 0x04, 3, alternate, 2, 0x01, 0x03, 0x00, 0,  /* interface, MIDI streaming */ \
    7, 0x24, 0x01, 0x00, 0x01, 0x07, 0x00,         /* MS header */                  \
    9, 0x05, 0x03, 0x02, 0x40, 0x00, 0, 0, 0,      /* bulk OUT, 64 bytes */         \
    5, 0x25, 0x01, 0x01, 0x01,                     /* MS endpoint: jack 1 */        \
    9, 0x05, 0x84, 0x02, 0x40, 0x00, 0, 0, 0,      /* bulk IN, 64 bytes */          \
    5, 0x25, 0x01, 0x01, 0x01

#define TVKD_USB_DEFAULT_TOTAL_LENGTH 220

static const unsigned char kDefaultUnitConfigurationDescriptor[] = {
    9, 0x02,
    TVKD_USB_LOW(TVKD_USB_DEFAULT_TOTAL_LENGTH), TVKD_USB_HIGH(TVKD_USB_DEFAULT_TOTAL_LENGTH),
    4,                        /* bNumInterfaces */
    1,                        /* bConfigurationValue */
    0,                        /* no string */
    0x80, 50,                 /* bus powered, 100 mA */
    /* 0: audio control */
    9, 0x04, 0, 0, 0, 0x01, 0x01, 0x00, 0,
    10, 0x24, 0x01, 0x00, 0x01, 10, 0x00, 2, 1, 2, /* AC header: streaming interfaces 1, 2 */
    /* 1: playback */
    9, 0x04, 1, 0, 0, 0x01, 0x02, 0x00, 0,
    TVKD_USB_STREAMING_ALTERNATE(1, 0x01, 0x09),   /* isochronous, adaptive */
    /* 2: capture */
    9, 0x04, 2, 0, 0, 0x01, 0x02, 0x00, 0,
    TVKD_USB_STREAMING_ALTERNATE(2, 0x82, 0x05),   /* isochronous, asynchronous */
    /* 3: USB-MIDI */
    TVKD_USB_MIDI_ALTERNATE(0),
    TVKD_USB_MIDI_ALTERNATE(1),
};
/* clang-format on */

#ifdef __cplusplus
static_assert(sizeof(kDefaultUnitConfigurationDescriptor) == TVKD_USB_DEFAULT_TOTAL_LENGTH,
              "wTotalLength counts every byte of the default configuration");
#endif

#endif /* WINDOWS_SIM_USB_DEFAULT_UNIT_H */
