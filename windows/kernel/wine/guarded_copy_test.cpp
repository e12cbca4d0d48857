// guarded-copy-test: the driver's guarded copy in a user-mode program under
// wine, whose exception dispatch walks the same fs:[0] chain as the kernel's.
// Good memory is copied; address 0x1000 and a range that runs into a freed
// page give STATUS_ACCESS_VIOLATION in both directions, with and without the
// probes; the registers the routine must keep and the stack are intact after
// every call. Prints one line per check, then "N passed, M failed".
//
// The kernel's ProbeForRead and ProbeForWrite are the program's own here:
// they touch each page of the range as the kernel's do.
#include <windows.h>

#include "windows/kernel/guarded_copy.h"
#include "windows/kernel/wine/test_output.h"

extern "C" LONG CallGuarded(PVOID destination, const VOID* source, ULONG length, ULONG probe, ULONG* registers);

extern "C" void __stdcall ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment) {
    (void)alignment;
    const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(address);
    for (SIZE_T at = 0; at < length; at += 4096 - (reinterpret_cast<ULONG_PTR>(bytes + at) & 4095)) {
        (void)bytes[at];
    }
    if (length) {
        (void)bytes[length - 1];
    }
}

extern "C" void __stdcall ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment) {
    (void)alignment;
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(address);
    for (SIZE_T at = 0; at < length; at += 4096 - (reinterpret_cast<ULONG_PTR>(bytes + at) & 4095)) {
        bytes[at] = bytes[at];
    }
    if (length) {
        bytes[length - 1] = bytes[length - 1];
    }
}

namespace {

using tvkd_wine::check;
using tvkd_wine::print;
using tvkd_wine::Text;

// One guarded copy and the registers around it.
LONG copy(void* destination, const void* source, ULONG length, ULONG probe, const char* what) {
    ULONG registers[5] = {};
    LONG status = CallGuarded(destination, source, length, probe, registers);
    bool kept = registers[0] == 0x11111111 && registers[1] == 0x22222222 && registers[2] == 0x33333333 &&
                registers[3] == 0x44444444 && registers[4] == 0;
    check(kept, Text(what) << ": registers and stack kept");
    return status;
}

// The head of the thread's exception registration chain.
PVOID chain_head() {
    PVOID head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

constexpr LONG kAccessViolation = static_cast<LONG>(0xC0000005);

// Each fault is checked without the probes (the copy itself faults) and with them.
const ULONG kSourceProbes[] = {0, kGuardProbeSourceRead | kGuardProbeSourceWrite};
const ULONG kTargetProbes[] = {0, kGuardProbeTarget};

}  // namespace

extern "C" void GuardMain() {
    static unsigned char source[256], target[256];
    for (int i = 0; i < 256; ++i) {
        source[i] = static_cast<unsigned char>(i);
    }
    LONG status = copy(target, source, 256, kGuardProbeSourceRead | kGuardProbeSourceWrite, "good memory in");
    bool same = true;
    for (int i = 0; i < 256; ++i) {
        same = same && target[i] == source[i];
    }
    check(status == 0 && same, "good memory is copied with the source probed");
    check(copy(target, source, 256, kGuardProbeTarget, "good memory out") == 0,
          "good memory is copied with the target probed");
    check(copy(target, source, 0, 7, "nothing") == 0, "a copy of nothing succeeds");

    void* low = reinterpret_cast<void*>(0x1000);
    for (ULONG probe : kSourceProbes) {
        check(copy(target, low, 16, probe, "from 0x1000") == kAccessViolation,
              probe ? "a probed source at 0x1000 faults" : "a copy from 0x1000 faults");
    }
    for (ULONG probe : kTargetProbes) {
        check(copy(low, source, 16, probe, "to 0x1000") == kAccessViolation,
              probe ? "a probed target at 0x1000 faults" : "a copy to 0x1000 faults");
    }

    // Two pages, the second freed: a range that starts on the first runs into it.
    auto* pages = static_cast<unsigned char*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    check(pages != nullptr && VirtualFree(pages + 4096, 4096, MEM_DECOMMIT), "two pages, the second freed");
    if (pages) {
        unsigned char* edge = pages + 4096 - 100;
        for (ULONG probe : kSourceProbes) {
            check(copy(target, edge, 200, probe, "across the freed page in") == kAccessViolation,
                  "a source running into a freed page faults");
        }
        for (ULONG probe : kTargetProbes) {
            check(copy(edge, source, 200, probe, "across the freed page out") == kAccessViolation,
                  "a target running into a freed page faults");
        }
        check(copy(edge, source, 100, kGuardProbeTarget, "up to the freed page") == 0,
              "a target ending at the freed page is copied");
        VirtualFree(pages, 0, MEM_RELEASE);
    }
    // A fault after the guard left the chain is no longer ours: the chain is
    // as before (nothing of the routine's record is left on it).
    PVOID chain = chain_head();
    copy(target, low, 16, 0, "the chain");
    check(chain_head() == chain, "the exception chain is as before the copy");

    print(Text() << tvkd_wine::passed << " passed, " << tvkd_wine::failed << " failed");
    ExitProcess(tvkd_wine::failed == 0 && tvkd_wine::passed > 0 ? 0 : 1);
}
