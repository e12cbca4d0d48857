/* A kernel image that the image check must refuse for what it imports from
   usbd.sys: both configuration functions, and one more the driver does not
   use. */
#include <ntddk.h>
#include <usb.h>
#include <usbdlib.h>

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  USHORT size;
  PUSB_CONFIGURATION_DESCRIPTOR descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)path;
  (void)driver;
  USBD_GetUSBDIVersion(0);
  USBD_ParseConfigurationDescriptor(descriptor, 0, 0);
  return USBD_CreateConfigurationRequest(descriptor, &size) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
