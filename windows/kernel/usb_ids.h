/* The USB ids of the unit the package is built for: the vendor id is the
 * build's constant (here unless the build defines it), shared by the driver,
 * the simulated unit and the setup-file clean-up. Plain C or C++. */
#ifndef WINDOWS_KERNEL_USB_IDS_H
#define WINDOWS_KERNEL_USB_IDS_H

#ifndef TVKD_USB_VENDOR_ID
#define TVKD_USB_VENDOR_ID 0x7476
#endif
#define TVKD_USB_PRODUCT_ID 0x0084

/* The unit's hardware key below HKLM, where the 98/ME driver keeps its
 * settings: formatted with the vendor id, then the product id, each as four
 * lower-case hexadecimal digits. */
#define TVKD_HARDWARE_KEY_FORMAT "Enum\\USB\\VID_%04x&PID_%04x"

#endif
