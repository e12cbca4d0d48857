// A kernel image that the image check must refuse: a global object with a
// constructor, which nothing would run in a driver.
typedef char TCHAR;
#include <ntddk.h>

namespace {
struct Counter {
  Counter() : Value(static_cast<LONG>(KeQueryTimeIncrement())) {}
  LONG Value;
};
Counter GlobalCounter;
}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return GlobalCounter.Value; }
