/* A kernel image that the image check must refuse for taking a spin lock in
   the forms that assume DISPATCH_LEVEL already: their imports are missing
   from the platform the image is tried on. */
#include <ntddk.h>

static KSPIN_LOCK lock;

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  (void)driver;
  (void)path;
  KeInitializeSpinLock(&lock);
  KeAcquireSpinLockAtDpcLevel(&lock);
  KeReleaseSpinLockFromDpcLevel(&lock);
  return STATUS_SUCCESS;
}
