/*
 * Presents the engine's playback and recording pins to the port class as one WaveCyclic filter.
 * CreateWaveSubdevices fills a record and installs it; the record's Link copies the clients,
 * settings and table entry into the new miniport, which Init needs before it can build the filter
 * descriptor. NewStream checks the format, gives the pin's client a zeroed cyclic buffer and
 * attaches it, and the stream object then turns the port's state, position and format calls into
 * calls on that client. The client signals progress through NotifyPort. Client state shared with
 * the engine's cycle is guarded by the client's DataLock.
 */
#include "windows/kernel/wave_miniport.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/ks_ids.h"
#include "windows/kernel/pool.h"
#include "windows/kernel/port_class_pin.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"
#include "windows/kernel/usb_pipe.h"

namespace {

// clang-format off
constexpr WaveSubdeviceEntry kSubdeviceTable[] = {{3, 1, 2, 2}};
// clang-format on

constexpr ULONG kExtensibleFormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);  // 104
constexpr ULONG kPlainFormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);               // 82
// The sums are 64 + 40 and 64 + 18. The 18 holds only while WAVEFORMATEX is packed without tail
// padding, and the size checks and copies below depend on it.
static_assert(kExtensibleFormatSize == 104 && kPlainFormatSize == 82, "the formats' sizes");

// The analog range of the bridge pins.
const KSDATARANGE kAnalogRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, kKsTypeAudio, kKsSubtypeAnalog, kKsSpecifierNone}};
// The pin descriptors take pointers to non-const ranges, hence the cast; the range itself is
// constant data.
PKSDATARANGE const kAnalogRanges[] = {const_cast<PKSDATARANGE>(&kAnalogRange)};

// The connections name these nodes by index: 0 is the DAC and 1 the ADC. On each node, pin 1 is
// the input and pin 0 the output, so reordering this table means rewriting kConnections.
const PCNODE_DESCRIPTOR kNodes[] = {{0, nullptr, &kKsNodeDac, nullptr}, {0, nullptr, &kKsNodeAdc, nullptr}};
const PCCONNECTION_DESCRIPTOR kConnections[] = {
    {PCFILTER_NODE, 1, 0, 1},  // the playback pin into the DAC
    {0, 0, PCFILTER_NODE, 0},  // the DAC out at the bridge pin 0
    {PCFILTER_NODE, 3, 1, 1},  // the bridge pin 3 into the ADC
    {1, 0, PCFILTER_NODE, 2},  // the ADC out at the recording pin
};

// The kind-3 filter, in one zero-filled block.
struct WaveFilterBlock {
    // Must stay the first member: the miniport keeps only the descriptor's address and frees the
    // whole block through it.
    PCFILTER_DESCRIPTOR Descriptor;
    PCPIN_DESCRIPTOR Pins[4];
    KSDATARANGE_AUDIO Range;
    // Serves as a one-element array of range pointers, which is the form DataRanges needs. It
    // lives in the block so that it lasts as long as the pins that point at it.
    PKSDATARANGE RangePointer;
};

// Fields not set here stay zero from the block's allocation. An instance count of 0 means that no
// stream can be opened on the pin, which is what the bridge pins need; 1 allows a single open
// stream.
void SetPin(PCPIN_DESCRIPTOR* pin, ULONG instances, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication,
            const PKSDATARANGE* ranges, const GUID* name) {
    pin->MaxGlobalInstanceCount = instances;
    pin->MaxFilterInstanceCount = instances;
    pin->KsPinDescriptor.DataRangesCount = 1;
    pin->KsPinDescriptor.DataRanges = ranges;
    pin->KsPinDescriptor.DataFlow = flow;
    pin->KsPinDescriptor.Communication = communication;
    pin->KsPinDescriptor.Category = &kKsCategoryAudio;
    pin->KsPinDescriptor.Name = name;
}

// Builds the descriptor at run time because its range depends on the device rate. The block points
// into itself, so it must not be moved or copied. Returns null when the allocation fails.
PPCFILTER_DESCRIPTOR BuildWaveFilter(const WaveSubdeviceEntry& entry, ULONG deviceRate) {
    auto* block = static_cast<WaveFilterBlock*>(AllocateZeroed(sizeof(WaveFilterBlock)));
    if (!block) {
        return nullptr;
    }
    KSDATARANGE_AUDIO& range = block->Range;
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = kKsTypeAudio;
    range.DataRange.SubFormat = kKsSubtypePcm;
    range.DataRange.Specifier = kKsSpecifierWaveFormatEx;
    // Both streaming pins share this range, so it carries the larger of the two channel counts.
    // The separate limit of each direction is enforced later by CheckWaveFormat.
    range.MaximumChannels = static_cast<ULONG>(
        entry.PlaybackChannels > entry.RecordingChannels ? entry.PlaybackChannels : entry.RecordingChannels);
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 32;
    // Equal limits offer the device rate alone, in line with CheckWaveFormat, which refuses a
    // format at another rate.
    range.MinimumSampleFrequency = deviceRate;
    range.MaximumSampleFrequency = deviceRate;
    block->RangePointer = &range.DataRange;
    // Pins 0 and 3 are the analog bridge pins, 1 is playback and 2 is recording. The flow is seen
    // from the filter, so playback enters it (IN) and its bridge leaves it (OUT). These indexes
    // are repeated in kConnections, in DataRangeIntersection and in the physical connection made
    // at installation.
    SetPin(&block->Pins[0], 0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, kAnalogRanges, nullptr);
    SetPin(&block->Pins[1], 1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &block->RangePointer, nullptr);
    SetPin(&block->Pins[2], 1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &block->RangePointer,
           &kKsCategoryAudio);
    SetPin(&block->Pins[3], 0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, kAnalogRanges, nullptr);
    PCFILTER_DESCRIPTOR& descriptor = block->Descriptor;
    descriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);
    descriptor.PinCount = 4;
    descriptor.Pins = block->Pins;
    descriptor.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    descriptor.NodeCount = 2;
    descriptor.Nodes = kNodes;
    descriptor.ConnectionCount = 4;
    descriptor.Connections = kConnections;
    return &descriptor;
}

// Falls back to 44100 when no settings are linked, so callers need no null check of their own.
LONG DeviceRate(const SettingsLink* config) { return config ? config->SampleRate : 44100; }

}  // namespace

// ---- The format rules ---------------------------------------------------------

NTSTATUS CheckWaveFormat(const KSDATAFORMAT* format, LONG channelLimit, LONG deviceRate,
                         WaveFormatBlock* block) {
    // The size first: nothing past it is read.
    if (!format || format->FormatSize < kPlainFormatSize ||
        !IsEqualGUIDAligned(format->MajorFormat, kKsTypeAudio) ||
        !IsEqualGUIDAligned(format->SubFormat, kKsSubtypePcm) ||
        !IsEqualGUIDAligned(format->Specifier, kKsSpecifierWaveFormatEx)) {
        return STATUS_INVALID_PARAMETER;
    }
    WAVEFORMATEX wave;
    // The block is filled from this local copy, so the values that were checked are the values
    // that are stored.
    RtlCopyMemory(&wave, format + 1, sizeof wave);
    bool extensible = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (wave.wFormatTag != WAVE_FORMAT_PCM && !extensible) {
        return STATUS_INVALID_PARAMETER;
    }
    // The block align must match the container exactly: 24 bits and 2 channels need 24 * 2 / 8 =
    // 6. A 24-bit sample in a 4-byte container therefore has to be declared with 32 bits.
    if (wave.nBlockAlign != static_cast<ULONG>(wave.wBitsPerSample) * wave.nChannels / 8) {
        return STATUS_INVALID_PARAMETER;
    }
    if (static_cast<LONG>(wave.nSamplesPerSec) != deviceRate ||
        (wave.wBitsPerSample != 16 && wave.wBitsPerSample != 24 && wave.wBitsPerSample != 32)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (extensible) {
        // The first size check covered only the plain structure. An extensible tag with a
        // FormatSize of 90, for example, must stop here, before the 40-byte copy below reads past
        // the end.
        if (format->FormatSize < kExtensibleFormatSize) {
            return STATUS_INVALID_PARAMETER;
        }
        WAVEFORMATEXTENSIBLE whole;
        RtlCopyMemory(&whole, format + 1, sizeof whole);
        // 22 is the part of the extensible structure beyond WAVEFORMATEX, 40 - 18. The outer
        // subformat was already checked; this is the second one, inside the wave format.
        if (!IsEqualGUIDAligned(whole.SubFormat, kKsSubtypePcm) || whole.Format.cbSize < 22) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // One channel up to the pin's limit: the codec's sample width is the
    // block align divided by the channels.
    if (wave.nChannels < 1 || wave.nChannels > channelLimit) {
        return STATUS_INVALID_PARAMETER;
    }
    block->FormatTag = wave.wFormatTag;
    block->Channels = wave.nChannels;
    block->SamplesPerSecond = wave.nSamplesPerSec;
    block->AverageBytesPerSecond = wave.nAvgBytesPerSec;
    block->BlockAlign = wave.nBlockAlign;
    block->BitsPerSample = wave.wBitsPerSample;
    // The plain size is stored for extensible formats too, since none of the extension is carried
    // into the block. The tag keeps the value the client sent.
    block->Size = sizeof(WAVEFORMATEX);
    block->Reserved = 0;
    // Bytes per sample, plus 4 for stereo: 16-bit mono gives 2, 24-bit stereo gives 3 + 4 = 7.
    block->SampleKind = wave.wBitsPerSample / 8 + (wave.nChannels == 2 ? 4 : 0);
    return STATUS_SUCCESS;
}

// For 24-bit stereo at 44100 Hz, 6 * 44100 * 100 / 1000 is 26460, rounded down to 26448.
ULONG PortClassBufferSize(ULONG blockAlign, ULONG deviceRate) {
    ULONG bytes = blockAlign * deviceRate * 100 / 1000;
    // 24 is a multiple of each block align CheckWaveFormat accepts for one or two channels (2, 3,
    // 4, 6 and 8), so the cyclic buffer wraps on a frame boundary in each of them. Both limits
    // below are multiples of 24 as well and must stay so.
    bytes -= bytes % 24;
    if (bytes < 14400) {
        bytes = 14400;
    }
    if (bytes > 0x20000) {
        bytes = 0x1FFF8;
    }
    return bytes;
}

// ---- The subdevice record -------------------------------------------------------

WaveSubdeviceRecord::WaveSubdeviceRecord()
    : Port(nullptr),
      Playback(nullptr),
      Recording(nullptr),
      Config(nullptr),
      Engine(nullptr),
      Entry(nullptr),
      Created(nullptr) {}

NTSTATUS WaveSubdeviceRecord::CreateMiniport(PUNKNOWN* miniport) {
    return NewSubdeviceMiniport(miniport, &Created);
}

// Works on the miniport that CreateMiniport left in Created, not on the parameter. It has to run
// before the miniport's Init, which refuses to start without Entry.
void WaveSubdeviceRecord::Link(PUNKNOWN) {
    MiniportWaveCyclic* miniport = Created;
    if (!miniport) {
        return;
    }
    miniport->Playback = Playback;
    miniport->Recording = Recording;
    miniport->Config = Config;
    miniport->Engine = Engine;
    miniport->Entry = Entry;
    PortClassPinClient* clients[] = {Playback, Recording};
    for (PortClassPinClient* client : clients) {
        if (client) {
            // The callback and its context change together under the lock, so code that reads them
            // with the lock held never sees one without the other.
            SpinLockGuard lock(client->DataLock);
            client->Notify = MiniportWaveCyclic::NotifyPort;
            client->NotifyContext = miniport;
        }
    }
}

PUNKNOWN WaveSubdeviceRecord::Miniport() { return Created ? Created->GetNonDelegatingUnknown() : nullptr; }

// ---- The miniport ---------------------------------------------------------------

MiniportWaveCyclic::MiniportWaveCyclic(PUNKNOWN outer)
    : CUnknown(outer),
      Port(nullptr),
      Adapter(nullptr),
      ServiceGroup(nullptr),
      Playback(nullptr),
      Recording(nullptr),
      Config(nullptr),
      Engine(nullptr),
      Entry(nullptr),
      Descriptor(nullptr) {}

// Unhooks the clients before anything is released, because NotifyPort uses Port and ServiceGroup.
// The null checks matter, as Init can fail after setting only some of the members.
MiniportWaveCyclic::~MiniportWaveCyclic() {
    // The clients no longer reach this miniport from the cycle.
    PortClassPinClient* clients[] = {Playback, Recording};
    for (PortClassPinClient* client : clients) {
        if (client) {
            SpinLockGuard lock(client->DataLock);
            // A newer miniport may have been linked to the same client since; its hook is then
            // left in place.
            if (client->NotifyContext == this) {
                client->Notify = nullptr;
                client->NotifyContext = nullptr;
            }
        }
    }
    if (Port) {
        Port->Release();
    }
    if (Adapter) {
        Adapter->Release();
    }
    if (ServiceGroup) {
        ServiceGroup->Release();
    }
    // Descriptor is the first member of its WaveFilterBlock, so this frees the pins and the range
    // along with it.
    FreeBlock(Descriptor);
}

// Each interface is its own base with its own address, so the cast to the exact interface decides
// which pointer the caller gets. The reference added below belongs to the caller, and other
// identifiers go to the base class.
NTSTATUS MiniportWaveCyclic::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    PUNKNOWN found = nullptr;
    if (IsEqualGUIDAligned(iid, IID_IMiniport)) {
        found = static_cast<IMiniport*>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclic)) {
        found = static_cast<IMiniportWaveCyclic*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
    found->AddRef();
    *object = found;
    return STATUS_SUCCESS;
}

// The three public IUnknown methods forward to the outer unknown, so an aggregated miniport shares
// the identity and reference count of its outer object.
NTSTATUS NTAPI MiniportWaveCyclic::QueryInterface(REFIID iid, PVOID* object) {
    return GetOuterUnknown()->QueryInterface(iid, object);
}

ULONG NTAPI MiniportWaveCyclic::AddRef() { return GetOuterUnknown()->AddRef(); }

ULONG NTAPI MiniportWaveCyclic::Release() { return GetOuterUnknown()->Release(); }

NTSTATUS NTAPI MiniportWaveCyclic::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = Descriptor;
    // There is no descriptor until Init has built it, and a call before that gets a null pointer
    // and an error.
    return Descriptor ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS NTAPI MiniportWaveCyclic::DataRangeIntersection(ULONG pinId, PKSDATARANGE,
                                                         PKSDATARANGE matchingDataRange,
                                                         ULONG outputBufferLength, PVOID resultantFormat,
                                                         PULONG resultantFormatLength) {
    *resultantFormatLength = kExtensibleFormatSize;
    // A zero length is a size query: the required 104 bytes were already written to the length,
    // and the overflow status tells the caller to come back with a buffer.
    if (outputBufferLength == 0) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputBufferLength < kExtensibleFormatSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!resultantFormat || !matchingDataRange || !Entry) {
        return STATUS_INVALID_PARAMETER;
    }
    // In the kind-3 filter pin 2 is the recording pin; a kind-2 entry only records, whatever the
    // pin number.
    bool recording = pinId == 2 || Entry->Kind == 2;
    USHORT channels = static_cast<USHORT>(recording ? Entry->RecordingChannels : Entry->PlaybackChannels);
    ULONG rate = static_cast<ULONG>(DeviceRate(Config));
    KSDATAFORMAT header;
    // KSDATARANGE and KSDATAFORMAT share one layout, so the matching range supplies the type
    // GUIDs. Its sizes describe a range and are replaced below.
    RtlCopyMemory(&header, matchingDataRange, sizeof header);
    WAVEFORMATEXTENSIBLE wave = {};
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = channels;
    wave.Format.nSamplesPerSec = rate;
    // Samples are offered in 4-byte containers: stereo gives a block align of 8 and, at 44100 Hz,
    // 352800 bytes per second. The result passes CheckWaveFormat, as it must if the port opens a
    // stream with it.
    wave.Format.nBlockAlign = static_cast<USHORT>(4 * channels);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
    wave.Format.wBitsPerSample = 32;
    wave.Format.cbSize = 22;
    // Only 24 of the container's 32 bits carry signal.
    wave.Samples.wValidBitsPerSample = 24;
    // Front left and front right, one bit for each of the table entry's two channels.
    wave.dwChannelMask = 3;
    wave.SubFormat = kKsSubtypePcm;
    header.FormatSize = kExtensibleFormatSize;
    header.SampleSize = wave.Format.nBlockAlign;
    RtlCopyMemory(resultantFormat, &header, sizeof header);
    RtlCopyMemory(static_cast<PUCHAR>(resultantFormat) + sizeof header, &wave, sizeof wave);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI MiniportWaveCyclic::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC port) {
    // Entry is there only after Link has run. A descriptor already set means that Init ran before,
    // and a second run would leak the first block and the references.
    if (!Entry || !port || Descriptor) {
        return STATUS_INVALID_PARAMETER;
    }
    Descriptor = BuildWaveFilter(*Entry, static_cast<ULONG>(DeviceRate(Config)));
    if (!Descriptor) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Port = port;
    // A failure from here on leaves the members set; the destructor releases whatever was
    // obtained.
    Port->AddRef();
    NTSTATUS status = QueryTvkdAdapter(unknownAdapter, &Adapter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return PcNewServiceGroup(&ServiceGroup, nullptr);
}

VOID MiniportWaveCyclic::NotifyPort(PVOID context) {
    auto* miniport = static_cast<MiniportWaveCyclic*>(context);
    // The hook is set in Link, before Init has obtained the port and the service group, so a
    // notification that comes too early is dropped.
    if (miniport->Port && miniport->ServiceGroup) {
        miniport->Port->Notify(miniport->ServiceGroup);
    }
}

// Takes one stream per direction. The buffer is set on the client and its positions are cleared
// before Attach, so the client has its memory by the time it is attached. The new stream object
// learns of the client only after everything has succeeded.
NTSTATUS NTAPI MiniportWaveCyclic::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown,
                                             POOL_TYPE poolType, ULONG, BOOLEAN capture,
                                             PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                                             PSERVICEGROUP* serviceGroup) {
    *stream = nullptr;
    *dmaChannel = nullptr;
    *serviceGroup = nullptr;
    if (!Entry) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG limit = capture ? Entry->RecordingChannels : Entry->PlaybackChannels;
    WaveFormatBlock block;
    if (!NT_SUCCESS(CheckWaveFormat(dataFormat, limit, DeviceRate(Config), &block))) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created = new (poolType, kPortClassStreamTag) MiniportWaveCyclicStream(outerUnknown, this, limit);
    if (!created) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The creation's reference, dropped by every failure below.
    PUNKNOWN own = created->GetNonDelegatingUnknown();
    // The object starts with a count of 0. On success this reference passes to the caller with the
    // stream pointer; the DMA channel pointer gets one of its own.
    own->AddRef();
    PortClassPinClient* client = capture ? Recording : Playback;
    // A client with a buffer already belongs to another stream. The new object's Client is still
    // null here, so its destructor leaves that stream's client alone.
    if (!client || client->BufferBase) {
        own->Release();
        return STATUS_INVALID_PARAMETER;
    }
    client->SetFormat(&block);
    ULONG size = PortClassBufferSize(block.BlockAlign, static_cast<ULONG>(DeviceRate(Config)));
    auto* buffer = static_cast<PUCHAR>(AllocateZeroed(size));
    if (!buffer) {
        own->Release();
        return STATUS_INVALID_PARAMETER;
    }
    client->SetBuffer(buffer, size);
    client->ResetPositions(0);
    if (!client->Attach()) {
        // The streams could not start: nothing of the pin stays.
        client->SetBuffer(nullptr, 0);
        // The object does not own the buffer yet, so it is freed here, after the client has let go
        // of it.
        FreeBlock(buffer);
        own->Release();
        return STATUS_UNSUCCESSFUL;
    }
    // From here on the destructor does the stopping, detaching and freeing. Setting these members
    // earlier would make the failure paths above clean up twice.
    created->Client = client;
    created->Size = size;
    created->Buffer = buffer;
    *stream = static_cast<IMiniportWaveCyclicStream*>(created);
    *dmaChannel = static_cast<IDmaChannel*>(created);
    (*dmaChannel)->AddRef();
    *serviceGroup = ServiceGroup;
    if (ServiceGroup) {
        ServiceGroup->AddRef();
    }
    return STATUS_SUCCESS;
}

// ---- The stream -----------------------------------------------------------------

MiniportWaveCyclicStream::MiniportWaveCyclicStream(PUNKNOWN outer, MiniportWaveCyclic* miniport,
                                                   LONG channelLimit)
    : CUnknown(outer),
      Miniport(miniport),
      Client(nullptr),
      Size(0),
      Buffer(nullptr),
      ChannelLimit(channelLimit) {
    // Keeps the miniport alive as long as its streams, which read its Config and Engine; the
    // destructor gives the reference back.
    Miniport->AddRef();
}

MiniportWaveCyclicStream::~MiniportWaveCyclicStream() {
    // The order matters: the client is stopped and detached and loses its buffer pointer before
    // the memory is freed. The miniport is released last, as this may be its final reference.
    if (Client && Client->BufferBase) {
        Client->SetRunning(0);
        Client->Detach();
        Client->SetBuffer(nullptr, 0);
    }
    FreeBlock(Buffer);
    Miniport->Release();
}

// The stream is also its own DMA channel, so both interfaces lead to this one object and share its
// reference count.
NTSTATUS MiniportWaveCyclicStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    PUNKNOWN found = nullptr;
    if (IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclicStream)) {
        found = static_cast<IMiniportWaveCyclicStream*>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IDmaChannel)) {
        found = static_cast<IDmaChannel*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
    found->AddRef();
    *object = found;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI MiniportWaveCyclicStream::QueryInterface(REFIID iid, PVOID* object) {
    return GetOuterUnknown()->QueryInterface(iid, object);
}

ULONG NTAPI MiniportWaveCyclicStream::AddRef() { return GetOuterUnknown()->AddRef(); }

ULONG NTAPI MiniportWaveCyclicStream::Release() { return GetOuterUnknown()->Release(); }

NTSTATUS NTAPI MiniportWaveCyclicStream::SetFormat(PKSDATAFORMAT dataFormat) {
    if (!Client) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    {
        // Refuses early while running. The lock is not held through the format check, which is why
        // the client's own answer at the end still counts.
        SpinLockGuard lock(Client->DataLock);
        if (Client->Running) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    WaveFormatBlock block;
    NTSTATUS status = CheckWaveFormat(dataFormat, ChannelLimit, DeviceRate(Miniport->Config), &block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The client refuses the change when it started running meanwhile.
    return Client->SetFormat(&block) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}

// The requested interval is ignored: the engine's transfer time sets the pace, and the port is
// told that value.
ULONG NTAPI MiniportWaveCyclicStream::SetNotificationFreq(ULONG, PULONG frameSize) {
    ULONG interval = static_cast<ULONG>(TransferMilliseconds(Miniport->Engine));
    ULONG rate = static_cast<ULONG>(DeviceRate(Miniport->Config));
    if (Client) {
        SpinLockGuard lock(Client->DataLock);
        // Frames are rounded down before the multiplication, so the size is a whole number of
        // frames: 5 ms at 44100 Hz is 220 frames, or 1760 bytes at a block align of 8.
        Client->NotificationSize = Client->Format.BlockAlign * (interval * rate / 1000);
        if (frameSize) {
            *frameSize = Client->NotificationSize;
        }
    }
    return interval;
}

// Only KSSTATE_RUN starts the client; pause, acquire and stop all halt it. A stream without a
// client, or a negative state, is accepted and changes nothing.
NTSTATUS NTAPI MiniportWaveCyclicStream::SetState(KSSTATE state) {
    if (!Client || static_cast<LONG>(state) < 0) {
        return STATUS_SUCCESS;
    }
    if (state == KSSTATE_RUN) {
        LONG running;
        {
            SpinLockGuard lock(Client->DataLock);
            running = Client->Running;
        }
        // Positions are reset only on a real start, so a repeated RUN does not disturb a running
        // stream. A run after a pause starts at position 0 again.
        if (!running) {
            Client->ResetPositions(0);
            Client->SetRunning(1);
        }
    } else {
        Client->SetRunning(0);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI MiniportWaveCyclicStream::GetPosition(PULONG position) {
    if (!Client) {
        *position = 0;
        return STATUS_SUCCESS;
    }
    // The offset is read under the lock because the client's position moves while the stream runs.
    SpinLockGuard lock(Client->DataLock);
    *position = Client->Offset;
    return STATUS_SUCCESS;
}

// Converts a byte position to units of 100 ns. At a block align of 8 and 44100 Hz, 352800 bytes
// become 352800 * 1250000 / 44100 = 10000000, one second. Both divisors are checked for 0 first.
NTSTATUS NTAPI MiniportWaveCyclicStream::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
    LONGLONG blockAlign = Client ? Client->Format.BlockAlign : 0;
    LONGLONG rate = DeviceRate(Miniport->Config);
    if (blockAlign == 0 || rate == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    *physicalPosition = *physicalPosition * (10000000 / blockAlign) / rate;
    return STATUS_SUCCESS;
}

// Zero bytes are silence in each accepted format, since 16, 24 and 32-bit PCM is signed. Unsigned
// 8-bit samples, which would need 128, are refused by CheckWaveFormat.
void NTAPI MiniportWaveCyclicStream::Silence(PVOID buffer, ULONG byteCount) {
    RtlZeroMemory(buffer, byteCount);
}

// Nothing to do: NewStream allocates the buffer before the port receives the channel, and the
// destructor frees it, so FreeBuffer is empty too.
NTSTATUS NTAPI MiniportWaveCyclicStream::AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) { return STATUS_SUCCESS; }

void NTAPI MiniportWaveCyclicStream::FreeBuffer() {}

// One value answers the four size queries. It begins as the size NewStream allocated and is
// replaced by SetBufferSize.
ULONG NTAPI MiniportWaveCyclicStream::TransferCount() { return Size; }

ULONG NTAPI MiniportWaveCyclicStream::MaximumBufferSize() { return Size; }

ULONG NTAPI MiniportWaveCyclicStream::AllocatedBufferSize() { return Size; }

ULONG NTAPI MiniportWaveCyclicStream::BufferSize() { return Size; }

void NTAPI MiniportWaveCyclicStream::SetBufferSize(ULONG bufferSize) { Size = bufferSize; }

PVOID NTAPI MiniportWaveCyclicStream::SystemAddress() { return Buffer; }

PHYSICAL_ADDRESS NTAPI MiniportWaveCyclicStream::PhysicalAddress() {
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    address.LowPart = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Buffer));
    return address;
}

// There is no DMA adapter behind this channel; the buffer is memory that is read and written by
// the processor.
PADAPTER_OBJECT NTAPI MiniportWaveCyclicStream::GetAdapterObject() { return nullptr; }

// The regions must not overlap, as RtlCopyMemory requires. Before NewStream has handed over the
// buffer, the call copies nothing.
void NTAPI MiniportWaveCyclicStream::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
    if (Buffer) {
        RtlCopyMemory(destination, source, byteCount);
    }
}

void NTAPI MiniportWaveCyclicStream::CopyFrom(PVOID destination, PVOID source, ULONG byteCount) {
    if (Buffer) {
        RtlCopyMemory(destination, source, byteCount);
    }
}

// ---- Installation -----------------------------------------------------------------

namespace {

// "Wave1-1" ... "Wave1-16" and the like, with the unit's digit in place of
// the first '1'.
void CopyNames(WCHAR (*names)[kSubdeviceNameLength], const char* stem, LONG unitIndex) {
    for (LONG i = 0; i < kSubdeviceNames; ++i) {
        WCHAR* name = names[i];
        LONG at = 0;
        for (const char* c = stem; *c; ++c) {
            name[at++] = static_cast<WCHAR>(*c);
        }
        name[at++] = static_cast<WCHAR>('1' + unitIndex);
        name[at++] = '-';
        LONG number = i + 1;
        if (number >= 10) {
            name[at++] = static_cast<WCHAR>('0' + number / 10);
        }
        name[at++] = static_cast<WCHAR>('0' + number % 10);
        name[at] = 0;
    }
}

}  // namespace

BOOLEAN CreateWaveSubdevices(WaveSubdevices* subdevices, StreamingEngine* engine,
                             PDEVICE_OBJECT functionDevice, PIRP startIrp, PUNKNOWN powerInterface,
                             LONG unitIndex, PUNKNOWN topologyPort) {
    CopyNames(subdevices->WaveNames, "Wave", unitIndex);
    CopyNames(subdevices->WaveInNames, "WaveIn", unitIndex);
    CopyNames(subdevices->WaveOutNames, "WaveOut", unitIndex);
    subdevices->Count = 0;
    LONG wave = 0, waveIn = 0, waveOut = 0;
    for (const WaveSubdeviceEntry& entry : kSubdeviceTable) {
        // Takes kind-3 entries only and stops at two, the size of Records.
        if (entry.Kind != 3 || subdevices->Count >= 2) {
            continue;
        }
        WaveSubdeviceRecord& record = subdevices->Records[subdevices->Count];
        // The record is filled before the install, because Link copies these fields into the
        // miniport and Init depends on them.
        record.Playback = &engine->PlaybackPin;
        record.Recording = &engine->RecordingPin;
        record.Config = engine->Config;
        record.Engine = engine;
        record.Entry = &entry;
        WCHAR* name = entry.Kind == 3 || entry.Kind == 5 ? subdevices->WaveNames[wave++]
                      : entry.Kind == 2                  ? subdevices->WaveInNames[waveIn++]
                                                         : subdevices->WaveOutNames[waveOut++];
        if (!InstallSubdevice(&record, functionDevice, startIrp, name, CLSID_PortWaveCyclic, powerInterface,
                              TRUE)) {
            return FALSE;
        }
        // Raised only after a successful install, so the loop below visits only records that were
        // installed.
        subdevices->Count++;
    }
    BOOLEAN connected = TRUE;
    for (LONG i = 0; i < subdevices->Count; ++i) {
        WaveSubdeviceRecord& record = subdevices->Records[i];
        // Joins pin 0 of the wave filter, the playback bridge, to pin 0 of the topology filter.
        // After one failure no further connection is tried, but the loop goes on so that the
        // remaining ports are still released.
        if (topologyPort && connected &&
            !NT_SUCCESS(PcRegisterPhysicalConnection(functionDevice, record.Port, 0, topologyPort, 0))) {
            connected = FALSE;
        }
        // The record's port reference was needed only for the registration above. Clearing the
        // pointer keeps it from being released a second time.
        if (record.Port) {
            record.Port->Release();
            record.Port = nullptr;
        }
    }
    return connected;
}

// The topology port has to be in place by now if the two filters are to be joined; when it is null
// the connection is skipped and the call can still succeed.
BOOLEAN CreateWaveSubdevice(DeviceContext* device, PDEVICE_OBJECT functionDevice, PIRP startIrp,
                            PUNKNOWN powerInterface) {
    return CreateWaveSubdevices(&device->Subdevices, &device->Engine, functionDevice, startIrp,
                                powerInterface, device->UnitIndex, device->Topology.Port);
}
