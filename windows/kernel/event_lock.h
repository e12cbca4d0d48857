// A synchronization event used as a lock, held for a scope (PASSIVE_LEVEL).
#pragma once

#include "windows/kernel/platform.h"

class EventLock {
  public:
    explicit EventLock(KEVENT* event) : event_(event) {
        KeWaitForSingleObject(event_, Executive, KernelMode, FALSE, nullptr);
    }
    ~EventLock() { KeSetEvent(event_, IO_NO_INCREMENT, FALSE); }
    EventLock(const EventLock&) = delete;
    EventLock& operator=(const EventLock&) = delete;

  private:
    KEVENT* event_;
};
