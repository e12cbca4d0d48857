// The unit's streaming timer.
#pragma once

#include "windows/kernel/platform.h"

struct DeviceContext;

struct EngineTimer {
    LONG Enabled;  // 1 between StartTimer and StopTimer
    DeviceContext* Device;
};

void StartTimer(DeviceContext* device);
void StopTimer(DeviceContext* device);
