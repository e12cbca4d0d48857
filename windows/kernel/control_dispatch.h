// The private device-control protocol's dispatcher.
#pragma once

#include "windows/kernel/platform.h"

struct DeviceContext;

// Every IRP_MJ_DEVICE_CONTROL of a control device, under the unit's control
// event. Completes the request itself unless it leaves it pending.
NTSTATUS ControlDispatch(PDEVICE_OBJECT device, PIRP irp);

// Tests may watch (or hold) each request as it enters ControlDispatch.
using ControlDispatchHook = void (*)(PVOID cookie, DeviceContext* device, PIRP irp);
void SetControlDispatchHook(ControlDispatchHook hook, PVOID cookie);
