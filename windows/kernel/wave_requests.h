// The wave group's operations on a unit's two MME streams that the end of a
// handle and the unit's teardown also use.
#pragma once

#include "windows/kernel/platform.h"

struct DeviceContext;

// Every pending request of the file object (null: of every file object) on
// both streams, wherever it stands, completed with the status, Information 0;
// the streams opened through it (null: both) reset and closed. PASSIVE_LEVEL.
void EndWaveRequests(DeviceContext* device, PFILE_OBJECT file, NTSTATUS status);
