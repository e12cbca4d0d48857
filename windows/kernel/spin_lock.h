// A spin lock held for the life of a scope: KeAcquireSpinLock on entry,
// KeReleaseSpinLock with the saved level on exit. At DISPATCH_LEVEL too: the
// driver never uses the AtDpcLevel forms, whose i686 import
// (KefAcquireSpinLockAtDpcLevel) the kernel layer of wine does not provide.
#pragma once

#include "windows/kernel/platform.h"

class SpinLockGuard {
  public:
    explicit SpinLockGuard(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &irql_); }
    ~SpinLockGuard() { KeReleaseSpinLock(lock_, irql_); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

  private:
    PKSPIN_LOCK lock_;
    KIRQL irql_;
};
