// The wave subdevice ("Wave1-1" with the unit's number): the WaveCyclic
// miniport and its streams, each a port-class pin client of the unit's engine
// whose client buffer is the port class's cyclic buffer.
#pragma once

#include "windows/kernel/adapter_power.h"
#include "windows/kernel/platform.h"
#include "windows/kernel/shared_types.h"
#include "windows/kernel/subdevices.h"
#include "windows/kernel/unknown.h"

class PortClassPinClient;
struct SettingsLink;
class StreamingEngine;

constexpr ULONG kPortClassStreamTag = 'PcNw';

// One entry of the subdevice table: its kind (1 and 4 playback only, 2
// recording only, 3 and 5 both) and channel counts.
struct WaveSubdeviceEntry {
    LONG Kind;
    LONG Flags;  // 1 in the one entry; not used
    LONG PlaybackChannels;
    LONG RecordingChannels;
};

class MiniportWaveCyclic;

// A wave subdevice's record and factory: the clients the miniport streams
// through, the settings and the table entry it links into a new miniport.
class WaveSubdeviceRecord final : public SubdeviceFactory {
  public:
    WaveSubdeviceRecord();
    NTSTATUS CreateMiniport(PUNKNOWN* miniport) override;
    void Link(PUNKNOWN miniport) override;
    PUNKNOWN* KeptPort() override { return &Port; }
    PUNKNOWN Miniport() override;

    PUNKNOWN Port;
    PortClassPinClient* Playback;
    PortClassPinClient* Recording;
    SettingsLink* Config;
    StreamingEngine* Engine;
    const WaveSubdeviceEntry* Entry;
    MiniportWaveCyclic* Created;  // the miniport last made, not referenced
};

constexpr LONG kSubdeviceNames = 16;
constexpr LONG kSubdeviceNameLength = 40;

// The wave subdevices of a unit: their names (the unit's digit in place) and
// records; one is used.
struct WaveSubdevices {
    WCHAR WaveNames[kSubdeviceNames][kSubdeviceNameLength];
    WCHAR WaveInNames[kSubdeviceNames][kSubdeviceNameLength];
    WCHAR WaveOutNames[kSubdeviceNames][kSubdeviceNameLength];
    WaveSubdeviceRecord Records[2];
    LONG Count;
};

class MiniportWaveCyclic final : public IMiniportWaveCyclic, public CUnknown {
  public:
    explicit MiniportWaveCyclic(PUNKNOWN outer);
    ~MiniportWaveCyclic() override;

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    NTSTATUS NTAPI QueryInterface(REFIID iid, PVOID* object) override;
    ULONG NTAPI AddRef() override;
    ULONG NTAPI Release() override;

    NTSTATUS NTAPI GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    // Always the one WAVEFORMATEXTENSIBLE format of 104 bytes.
    NTSTATUS NTAPI DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                         ULONG outputBufferLength, PVOID resultantFormat,
                                         PULONG resultantFormatLength) override;
    NTSTATUS NTAPI Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) override;
    NTSTATUS NTAPI NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                             ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                             PSERVICEGROUP* serviceGroup) override;

    // The client's notification (engine data lock held, DISPATCH_LEVEL): the
    // port's Notify with the service group.
    static VOID NotifyPort(PVOID miniport);

    PPORTWAVECYCLIC Port;
    ITvkdAdapter* Adapter;
    PSERVICEGROUP ServiceGroup;
    PortClassPinClient* Playback;
    PortClassPinClient* Recording;
    SettingsLink* Config;
    StreamingEngine* Engine;
    const WaveSubdeviceEntry* Entry;
    PPCFILTER_DESCRIPTOR Descriptor;
};

class MiniportWaveCyclicStream final : public IMiniportWaveCyclicStream, public IDmaChannel, public CUnknown {
  public:
    MiniportWaveCyclicStream(PUNKNOWN outer, MiniportWaveCyclic* miniport, LONG channelLimit);
    ~MiniportWaveCyclicStream() override;

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    NTSTATUS NTAPI QueryInterface(REFIID iid, PVOID* object) override;
    ULONG NTAPI AddRef() override;
    ULONG NTAPI Release() override;

    NTSTATUS NTAPI SetFormat(PKSDATAFORMAT dataFormat) override;
    ULONG NTAPI SetNotificationFreq(ULONG interval, PULONG frameSize) override;
    NTSTATUS NTAPI SetState(KSSTATE state) override;
    NTSTATUS NTAPI GetPosition(PULONG position) override;
    NTSTATUS NTAPI NormalizePhysicalPosition(PLONGLONG physicalPosition) override;
    void NTAPI Silence(PVOID buffer, ULONG byteCount) override;

    NTSTATUS NTAPI AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS constraint) override;
    void NTAPI FreeBuffer() override;
    ULONG NTAPI TransferCount() override;
    ULONG NTAPI MaximumBufferSize() override;
    ULONG NTAPI AllocatedBufferSize() override;
    ULONG NTAPI BufferSize() override;
    void NTAPI SetBufferSize(ULONG bufferSize) override;
    PVOID NTAPI SystemAddress() override;
    PHYSICAL_ADDRESS NTAPI PhysicalAddress() override;
    PADAPTER_OBJECT NTAPI GetAdapterObject() override;
    void NTAPI CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
    void NTAPI CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override;

    MiniportWaveCyclic* Miniport;  // referenced
    PortClassPinClient* Client;    // set once the stream is attached
    ULONG Size;
    PUCHAR Buffer;
    LONG ChannelLimit;
};

// The format check of NewStream and SetFormat: the format as the client
// takes it, or STATUS_INVALID_PARAMETER. Reads no byte past FormatSize.
NTSTATUS CheckWaveFormat(const KSDATAFORMAT* format, LONG channelLimit, LONG deviceRate,
                         WaveFormatBlock* block);
// The client buffer's size for a format's block align: 100 ms of frames,
// rounded down to a multiple of 24, between 14,400 and 131,064 bytes.
ULONG PortClassBufferSize(ULONG blockAlign, ULONG deviceRate);

// Copies the names and installs the wave subdevice of the table's kind-3
// entry, then registers its physical connection to the topology port (when
// there is one). 1, or 0 on any failure.
BOOLEAN CreateWaveSubdevices(WaveSubdevices* subdevices, StreamingEngine* engine,
                             PDEVICE_OBJECT functionDevice, PIRP startIrp, PUNKNOWN powerInterface,
                             LONG unitIndex, PUNKNOWN topologyPort);
