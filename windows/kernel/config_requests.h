// The configuration group of the private protocol.
#pragma once

#include "windows/kernel/platform.h"

struct ControlRequest;
struct DeviceContext;

// The most "InfPath" data bytes the driver reads.
constexpr ULONG kMaxInfPathBytes = 243;

// TVKD_IOCTL_GET_INF_PATH: the "InfPath" value of the unit's driver key, as
// stored, from byte 4 of the record and no further than its end.
// STATUS_INVALID_HANDLE, nothing written, when the key cannot be opened or
// the value is missing or longer than kMaxInfPathBytes.
NTSTATUS ReadInfPath(DeviceContext* device, ControlRequest* request);
