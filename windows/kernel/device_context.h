// The per-unit DeviceContext, and the adapter record through which both kinds
// of device object of the driver find it.
#pragma once

#include <stddef.h>

#include "windows/kernel/engine_timer.h"
#include "windows/kernel/midi_transport.h"
#include "windows/kernel/platform.h"
#include "windows/kernel/pool.h"
#include "windows/kernel/settings.h"
#include "windows/kernel/streaming_engine.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/usb_config.h"
// Where the two drivers differ in what a unit holds: the port-class members of
// the 2000/XP driver; the power record of the 98/ME driver's own shell.
#if TVKD_98ME
#include "windows/kernel/w98/wdm_unit.h"
#else
#include "windows/kernel/port_class_unit.h"
#endif

struct DeviceContext;

constexpr LONG kMaxUnits = 4;

// Device states.
constexpr LONG kDeviceConstructed = 0;
constexpr LONG kDeviceRunning = 1;
constexpr LONG kDevicePoweredDown = 2;
constexpr LONG kDeviceRemoved = 4;

// What kind of device object an adapter record belongs to.
class AdapterKind {
  public:
    // 1 for the port-class function device, 0 for a ControlDevice.
    virtual LONG IsPortClassDevice() const = 0;
};

class FunctionDeviceKind final : public AdapterKind {
  public:
    LONG IsPortClassDevice() const override { return 1; }
};

class ControlDeviceKind final : public AdapterKind {
  public:
    LONG IsPortClassDevice() const override { return 0; }
};

inline constexpr FunctionDeviceKind kFunctionDeviceKind{};
inline constexpr ControlDeviceKind kControlDeviceKind{};

// The last part of the device extension of both kinds of device object, at the
// same offset in both: after the port class's reserved part on the function
// device; after as many zero bytes on a ControlDevice, whose extension ends
// after the context.
struct AdapterRecord {
    const AdapterKind* Kind;  // null: no record
    DeviceContext* Context;
    PDRIVER_OBJECT DriverObject;          // function device only
    PDEVICE_OBJECT PhysicalDeviceObject;  // function device only
};

constexpr ULONG kFunctionExtensionSize = kAdapterRecordOffset + sizeof(AdapterRecord);
constexpr ULONG kControlExtensionSize = kAdapterRecordOffset + offsetof(AdapterRecord, DriverObject);

// The sizes of the 32-bit image.
static_assert(sizeof(void*) != 4 || kAdapterRecordOffset == 256, "the adapter record sits at offset 256");
static_assert(sizeof(void*) != 4 || sizeof(AdapterRecord) == 16, "the adapter record has 16 bytes");
static_assert(sizeof(void*) != 4 || kFunctionExtensionSize == 272,
              "the function device's extension has 272 bytes");
static_assert(sizeof(void*) != 4 || kControlExtensionSize == 264,
              "a ControlDevice's extension has 264 bytes");

// Where the record lies in a device object's extension, filled or not.
AdapterRecord* AdapterRecordIn(PDEVICE_OBJECT device);
// The record of a device object of the driver, or null when it has none.
AdapterRecord* AdapterRecordOf(PDEVICE_OBJECT device);

// The engine's config record: what the engine needs of the device's settings,
// and the device's configuration-changed notification, which its one slot
// reaches through the owning device's self pointer that follows the record.
struct SettingsLink {
    virtual void ConfigurationChanged();

    SettingsBlock* Settings;
    LONG SampleRate;
    LONG EightPacketsPerMillisecond;  // 0 for this device
    LONG Reserved;
    UsbInterfaceLayout Layout;
    DeviceContext* Self;  // the owning device
};

struct ControlDeviceRecord {
    LONG UnitNumber;        // 1..4, the number in the device's name
    PDEVICE_OBJECT Device;  // null after deletion
};

// One per unit, from non-paged pool, never moved; owns everything in it (the
// members of its driver's shell among them).
struct DeviceContext final : PoolObject, UnitShell {
    // A new unit's block in its initial state: device state 0, references 0, the
    // control event signalled.
    DeviceContext();

    // The device's notification that the active configuration changed: sets the
    // unit sync group's reset-request event when the group holds one.
    virtual void ConfigurationChanged();

    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDevice;  // target of every bus request: the PDO
    LONG UnitIndex;              // 0..3; the unit number is UnitIndex + 1
    SettingsLink Settings;
    LONG UnitIndexCopy;  // handed to the engine
    UsbConfiguration Usb;
    UsbEndpoint MidiEndpoints[2];   // interface 3, pipes 0 and 1
    UsbEndpoint AudioEndpoints[2];  // playback: interface 1; capture: interface 2
    LONG DeviceState;               // read without a lock: TvkdReadUnlocked
    TimerResolutionCounter TimerResolution;
    MidiOutTransport MidiOut;
    MidiInTransport MidiIn;
    StreamingEngine Engine;
    EngineTimer Timer;
    ControlDeviceRecord ControlDevice;
    LONG References;      // changed only with interlocked operations
    KEVENT ControlEvent;  // synchronization event around device-control requests
    // The copy of the METHOD_NEITHER record of the request that holds the
    // control event: handlers read and write only this.
    alignas(8) UCHAR RequestScratch[kLargestRequestRecord];
};

// Drops one reference; the one that takes the count below 1 deletes the
// ControlDevice and frees the DeviceContext.
void ReleaseDeviceContext(DeviceContext* device);
