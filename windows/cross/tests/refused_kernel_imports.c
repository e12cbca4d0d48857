/* A kernel image that the image check must refuse for what it imports from
   ntoskrnl.exe: a DPC flush that Windows 2000 lacks, and the timer-state read
   and DPC dequeue that wine's kernel layer does not implement. */
#include <ntddk.h>

static KTIMER Timer;
static KDPC Dpc;

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  (void)driver;
  (void)path;
  KeFlushQueuedDpcs();
  KeRemoveQueueDpc(&Dpc);
  return KeReadStateTimer(&Timer) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
