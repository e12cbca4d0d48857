// What the port class's adapter half records of its calls, and the failures a
// test can ask of it. Plain data, as kernel code keeps it.
#pragma once

#if defined(_WIN32) && !defined(TVKD_STANDINS)
#include "windows/kernel/platform.h"
#else
#include "windows/sim/portcls/portcls.h"
#endif

enum PcFunction {
    PcFunctionInitializeAdapterDriver,
    PcFunctionAddAdapterDevice,
    PcFunctionDispatchIrp,
    PcFunctionRegisterAdapterPowerManagement,
    PcFunctionReleasePowerObject,  // the port class drops the registered power object
    PcFunctionPowerChangeState,    // it calls the power object's PowerChangeState
    PcFunctionQueryPowerChangeState,
    PcFunctionNewPort,
    PcFunctionPortInit,
    PcFunctionNewServiceGroup,
    PcFunctionRegisterSubdevice,
    PcFunctionRegisterPhysicalConnection,
    PcFunctionReleaseSubdevice,  // removal drops a subdevice's port
    PcFunctionNotify,            // counted only, never logged
    PcFunctionOpenPin,           // the kernel-streaming client's calls
    PcFunctionClosePin,
    // A port's Init hands its miniport, in place of the adapter it was
    // given, one whose every query fails (counted only, never logged): the
    // driver's own query of its power object failing.
    PcFunctionAdapterQuery,
    PcFunctionCount
};

struct PcCall {
    ULONG Function;  // a PcFunction
    PDEVICE_OBJECT Device;
    UCHAR MajorFunction;  // PcDispatchIrp only
    UCHAR MinorFunction;
    NTSTATUS Status;
    ULONG PowerState;  // the calls of the power object: the device state asked for
};

// A failure asked for: Status instead of the call's work, on the Call-th call
// of the function counted from 1, or on every call when Call is 0.
struct PcFailure {
    NTSTATUS Status;
    ULONG Call;
};

#define PC_RECORD_CALLS 512
#define PC_RECORD_DEVICES 32

struct PcRecord {
    KSPIN_LOCK Lock;
    ULONG Calls;  // recorded in all; Log keeps the first PC_RECORD_CALLS
    ULONG Counts[PcFunctionCount];
    PcCall Log[PC_RECORD_CALLS];
    PcFailure Failures[PcFunctionCount];
    PDEVICE_OBJECT Devices[PC_RECORD_DEVICES];  // the function devices the port class made
    PDRIVER_ADD_DEVICE AddDevice;               // as PcInitializeAdapterDriver was given it
};

// The record of the current port class: one per driver image; in the Linux
// build one per simulated kernel.
PcRecord* PcGetRecord();

// The power object registered for a function device of the port class, or null.
PUNKNOWN PcRegisteredPowerObject(PDEVICE_OBJECT FunctionDevice);

// Asks for a failure of the function (see PcFailure).
void PcFail(PcFunction Function, NTSTATUS Status, ULONG Call);

// What a test or tool sees of a registered subdevice. Port stays valid while
// the function device exists.
struct PcSubdeviceInfo {
    const WCHAR* Name;
    PPORT Port;
    const PCFILTER_DESCRIPTOR* Descriptor;  // as the miniport described it
    bool Wave;                              // a WaveCyclic port, else Topology
};

// The subdevices of a function device, in registration order: their number,
// the first Max of them written to Out.
ULONG PcSubdevices(PDEVICE_OBJECT FunctionDevice, PcSubdeviceInfo* Out, ULONG Max);
// Its physical connections: from subdevice index and pin to subdevice index and pin.
struct PcConnectionInfo {
    ULONG From;
    ULONG FromPin;
    ULONG To;
    ULONG ToPin;
};
ULONG PcPhysicalConnections(PDEVICE_OBJECT FunctionDevice, PcConnectionInfo* Out, ULONG Max);

// ---- The kernel-streaming client: the stand-in plays the system mixer's
// part on a registered wave filter's pins. All calls at PASSIVE_LEVEL.

struct PcPin;

// Where a render pin's bytes come from and a capture pin's go: Bytes bytes
// at Data, the stream's byte Index onwards (counted from the last RUN).
typedef VOID (*PcPinData)(PVOID Context, PUCHAR Data, ULONG Index, ULONG Bytes);

// Opens a pin of the named subdevice with the format (FormatSize bytes): the
// miniport's NewStream, the pin's own service in the stream's group, a
// notification interval of 10 ms. The pin starts in KSSTATE_STOP.
NTSTATUS PcOpenPin(PDEVICE_OBJECT FunctionDevice, const WCHAR* Name, ULONG PinId, const KSDATAFORMAT* Format,
                   PcPin** Pin);
// Steps through the states between the pin's and the one asked, one at a
// time; at PAUSE -> RUN a render pin first writes half a buffer.
NTSTATUS PcSetPinState(PcPin* Pin, KSSTATE State);
NTSTATUS PcSetPinFormat(PcPin* Pin, const KSDATAFORMAT* Format);
// SetNotificationFreq of the stream: the interval it answers.
ULONG PcSetPinNotification(PcPin* Pin, ULONG Milliseconds);
// The stream's byte position and its normalisation, both asked at
// DISPATCH_LEVEL as the port class asks them.
NTSTATUS PcPinPosition(PcPin* Pin, ULONG* Bytes, LONGLONG* Normalized);
ULONG PcPinBufferSize(PcPin* Pin);
// The render pin's source or the capture pin's sink (null for none: silence,
// or the bytes dropped). Called from the pin's service at DISPATCH_LEVEL.
VOID PcSetPinData(PcPin* Pin, PcPinData Routine, PVOID Context);
// Down to STOP, the stream, its DMA channel and group released.
VOID PcClosePin(PcPin* Pin);

// The data-range intersection of a pin, its own first range as the client's:
// the miniport's answer, or when it has none, the port class's default (the
// first range whose three GUIDs match, wildcards allowed, as a plain
// KSDATAFORMAT).
NTSTATUS PcIntersect(PDEVICE_OBJECT FunctionDevice, const WCHAR* Name, ULONG PinId, ULONG Length,
                     PVOID Result, ULONG* ResultLength);
