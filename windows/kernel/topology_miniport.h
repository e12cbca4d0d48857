// The "Topology" subdevice's miniport: the wave filter's analog side goes
// into a summing point and out to a speaker. No controls, no properties.
#pragma once

#include "windows/kernel/adapter_power.h"
#include "windows/kernel/platform.h"
#include "windows/kernel/unknown.h"

class SubdeviceFactory;

class MiniportTopology final : public IMiniportTopology, public CUnknown {
  public:
    explicit MiniportTopology(PUNKNOWN outer);
    ~MiniportTopology() override;

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    NTSTATUS NTAPI QueryInterface(REFIID iid, PVOID* object) override;
    ULONG NTAPI AddRef() override;
    ULONG NTAPI Release() override;

    NTSTATUS NTAPI GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    // STATUS_NOT_IMPLEMENTED: the port class's default intersection serves
    // the analog pins.
    NTSTATUS NTAPI DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                         ULONG outputBufferLength, PVOID resultantFormat,
                                         PULONG resultantFormatLength) override;
    // Takes the adapter's private interface; its query's status.
    NTSTATUS NTAPI Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override;

    ITvkdAdapter* Adapter;
    SubdeviceFactory* Factory;  // the record that made it
};

// The filter every unit's "Topology" subdevice describes.
extern const PCFILTER_DESCRIPTOR kTopologyFilter;
