/* A kernel image that the image check must refuse for what it imports: one
   port-class function the driver does not use, PcNewRegistryKey (nine
   arguments), through an import library made from refused-portcls.def. */
#include <ntddk.h>

__declspec(dllimport) NTSTATUS NTAPI PcNewRegistryKey(PVOID, PVOID, ULONG, ACCESS_MASK, PVOID, PVOID, PVOID, ULONG,
                                                      PULONG);

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  (void)driver;
  (void)path;
  return PcNewRegistryKey(0, 0, 0, 0, 0, 0, 0, 0, 0);
}
