// The port class's kernel-streaming client, playing the system mixer's part:
// it opens a wave filter's pins through the miniport's NewStream and, while a
// pin runs, moves its data through the DMA channel from the pin's service.
// Kernel code: no exceptions, no allocation but pool, only NT calls.
#include <new>

#include "windows/sim/portcls/device.h"

namespace {

const ULONG PcPinTag = 'nPcP';

// A zero GUID in a range matches anything.
bool PcGuidMatches(const GUID& a, const GUID& b) {
    static const GUID wildcard = {};
    return IsEqualGUIDAligned(a, b) || IsEqualGUIDAligned(a, wildcard) || IsEqualGUIDAligned(b, wildcard);
}

const PCPIN_DESCRIPTOR* PcPinOf(const PCFILTER_DESCRIPTOR* filter, ULONG pinId) {
    // Pin ids run from 0 to PinCount - 1; a null filter, as left by a failed lookup, has no pins.
    if (!filter || pinId >= filter->PinCount) return nullptr;
    // The step is the filter's PinSize, not sizeof(PCPIN_DESCRIPTOR), since a miniport may append
    // its own data to each descriptor.
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Pins) +
                                                     SIZE_T(pinId) * filter->PinSize);
}

// A pin of a registered subdevice found by name: its port (referenced, or
// null when there is none), miniport, descriptor and pin.
struct PcPinLookup {
    PcDeviceExtension* Device = nullptr;
    PPORT Port = nullptr;
    PMINIPORT Miniport = nullptr;
    const PCFILTER_DESCRIPTOR* Descriptor = nullptr;
    const PCPIN_DESCRIPTOR* Pin = nullptr;
    bool Wave = false;
};

// Each missing part leaves the later ones null, so callers test Port and Pin alone. A Port that
// was found must be released by the caller even when Pin is null.
PcPinLookup PcLookupPin(PDEVICE_OBJECT device, const WCHAR* name, ULONG pinId) {
    PcPinLookup found;
    found.Device = PcFunctionDevice(PcGetRecord(), device);
    if (found.Device && name)
        found.Port = PcFindSubdevice(found.Device, name, &found.Miniport, &found.Descriptor, &found.Wave);
    found.Pin = PcPinOf(found.Descriptor, pinId);
    return found;
}

}  // namespace

// An open pin; its own IServiceSink in the stream's service group.
struct PcPin final : public IServiceSink {
    // No interface is handed out, not even IUnknown; the pin is only used through pointers given
    // out directly.
    NTSTATUS NTAPI QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG NTAPI AddRef() override { return ULONG(InterlockedIncrement(&References)); }
    ULONG NTAPI Release() override {
        LONG left = InterlockedDecrement(&References);
        // The pin was built by placement new in pool memory, so the destructor is called by hand
        // and the block freed with its tag. Scratch goes first, while the field can still be read.
        if (left == 0) {
            if (Scratch) ExFreePoolWithTag(Scratch, PcPinTag);
            this->~PcPin();
            ExFreePoolWithTag(this, PcPinTag);
        }
        return ULONG(left);
    }
    void NTAPI RequestService() override;

    // Writes a render pin's bytes ahead of the position, or takes a capture
    // pin's bytes behind it (pin lock held, DISPATCH_LEVEL).
    void Move(ULONG position);
    void Render(ULONG bytes);

    LONG References = 1;
    KSPIN_LOCK Lock;  // guards what the service reads: state, stream, positions
    // Entry must stay the first field, and the layout must match Linked in PcPinAt, which reads
    // Owner through the address of Entry.
    struct {
        LIST_ENTRY Entry;  // first: the device's list links these (record's lock)
        PcPin* Owner;
    } Link;
    PcDeviceExtension* Device = nullptr;
    PPORT Port = nullptr;  // referenced
    const PCFILTER_DESCRIPTOR* Descriptor = nullptr;
    ULONG PinId = 0;
    bool Capture = false;
    PMINIPORTWAVECYCLICSTREAM Stream = nullptr;
    PDMACHANNEL Dma = nullptr;
    PSERVICEGROUP Group = nullptr;
    KSSTATE State = KSSTATE_STOP;
    PUCHAR Buffer = nullptr;
    ULONG Size = 0;
    PUCHAR Scratch = nullptr;  // half a buffer: the source's bytes or the sink's
    ULONG LastPosition = 0;
    ULONG Moved = 0;     // bytes the positions have passed since RUN
    ULONG Written = 0;   // render: bytes written since RUN
    ULONG Consumed = 0;  // capture: bytes handed to the sink since RUN
    // Null plays silence on a render pin and drops the bytes of a capture pin.
    PcPinData Data = nullptr;
    PVOID DataContext = nullptr;
};

void PcPin::Render(ULONG bytes) {
    while (bytes) {
        ULONG at = Written % Size;
        // A chunk stops at the buffer's end and at Scratch's half buffer. With Size 4096, Written
        // 3000 and 2048 bytes to go, the first chunk is 1096 bytes at 3000 and the second 952 at
        // 0.
        ULONG chunk = bytes < Size - at ? bytes : Size - at;
        if (chunk > Size / 2) chunk = Size / 2;
        if (Data) {
            // The routine runs with the pin lock held at DISPATCH_LEVEL, so it must not wait, nor
            // call anything that takes this pin's lock, such as PcSetPinData.
            Data(DataContext, Scratch, Written, chunk);
        } else {
            RtlZeroMemory(Scratch, chunk);
        }
        Dma->CopyTo(Buffer + at, Scratch, chunk);
        Written += chunk;
        bytes -= chunk;
    }
}

void PcPin::Move(ULONG position) {
    // A position outside the buffer is ignored and the next valid one makes up the distance.
    if (position >= Size) return;
    // Adding Size before the subtraction handles the wrap: with Size 4096, going from 3584 to 512
    // gives 5120 - 4096 - ... = 1024 bytes. A full lap between two calls would look like no
    // movement, so the service has to come more often than that.
    Moved += (position + Size - LastPosition) % Size;
    LastPosition = position;
    if (!Capture) {
        // Half a buffer ahead of what the position passed.
        ULONG target = Moved + Size / 2;
        // With Size 4096, RUN has written 2048 bytes; once 1024 have passed, the target is 3072
        // and 1024 more are written. A repeated position leaves the target at Written and writes
        // nothing.
        if (target > Written) Render(target - Written);
        return;
    }
    // Consumed catches up with Moved in pieces that neither cross the buffer's end nor exceed
    // Scratch.
    while (Consumed != Moved) {
        ULONG at = Consumed % Size;
        ULONG chunk = Moved - Consumed;
        if (chunk > Size - at) chunk = Size - at;
        if (chunk > Size / 2) chunk = Size / 2;
        Dma->CopyFrom(Scratch, Buffer + at, chunk);
        if (Data) Data(DataContext, Scratch, Consumed, chunk);
        Consumed += chunk;
    }
}

void NTAPI PcPin::RequestService() {
    // This form of the lock doesn't raise the IRQL, so the service group must call at
    // DISPATCH_LEVEL. The lock is held through the copy, which lets PcClosePin wait out a running
    // service by taking it.
    KeAcquireSpinLockAtDpcLevel(&Lock);
    // Stream is null once PcClosePin has begun taking the pin apart, and in any state but RUN the
    // position isn't followed.
    if (State == KSSTATE_RUN && Stream) {
        ULONG position = 0;
        if (NT_SUCCESS(Stream->GetPosition(&position))) Move(position);
    }
    KeReleaseSpinLockFromDpcLevel(&Lock);
}

namespace {
PcPin* PcPinAt(PLIST_ENTRY link) {
    struct Linked {
        LIST_ENTRY Entry;
        PcPin* Owner;
    };
    // Entry is the first field, so the address of the link is also the address of the struct
    // around it, and Owner leads back to the pin.
    return reinterpret_cast<Linked*>(link)->Owner;
}
}  // namespace

NTSTATUS PcOpenPin(PDEVICE_OBJECT FunctionDevice, const WCHAR* Name, ULONG PinId, const KSDATAFORMAT* Format,
                   PcPin** Pin) {
    PcRecord* record = PcGetRecord();
    *Pin = nullptr;
    NTSTATUS status;
    if (PcFails(record, PcFunctionOpenPin, &status))
        return PcRecordCall(record, PcFunctionOpenPin, FunctionDevice, nullptr, status);
    PcPinLookup lookup = PcLookupPin(FunctionDevice, Name, PinId);
    PcDeviceExtension* extension = lookup.Device;
    PPORT port = lookup.Port;
    PMINIPORT miniport = lookup.Miniport;
    const PCFILTER_DESCRIPTOR* descriptor = lookup.Descriptor;
    const PCPIN_DESCRIPTOR* pin = lookup.Pin;
    if (!port || !lookup.Wave || !pin || !Format) {
        // The lookup's reference to the port has to be given back on every failing way out; on
        // success the pin keeps it.
        if (port) port->Release();
        return PcRecordCall(record, PcFunctionOpenPin, FunctionDevice, nullptr, STATUS_INVALID_PARAMETER);
    }
    // The descriptor's instance counts: open pins of this filter's pin.
    ULONG open = 0;
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    for (PLIST_ENTRY link = extension->Pins.Flink; link != &extension->Pins; link = link->Flink) {
        PcPin* other = PcPinAt(link);
        // Only pins of the same port and pin id count. With a MaxFilterInstanceCount of 1, one
        // open pin makes the next open fail with STATUS_DEVICE_BUSY.
        if (other->Port == port && other->PinId == PinId) open++;
    }
    KeReleaseSpinLock(&record->Lock, irql);
    if (open >= pin->MaxFilterInstanceCount || open >= pin->MaxGlobalInstanceCount) {
        port->Release();
        return PcRecordCall(record, PcFunctionOpenPin, FunctionDevice, nullptr, STATUS_DEVICE_BUSY);
    }
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(PcPin), PcPinTag);
    if (!memory) {
        port->Release();
        return PcRecordCall(record, PcFunctionOpenPin, FunctionDevice, nullptr,
                            STATUS_INSUFFICIENT_RESOURCES);
    }
    // Pool memory isn't zeroed; the field initialisers supply the nulls that the failure path
    // tests and the first reference that Release drops.
    PcPin* opened = new (memory) PcPin();
    KeInitializeSpinLock(&opened->Lock);
    opened->Link.Owner = opened;
    opened->Device = extension;
    opened->Port = port;
    opened->Descriptor = descriptor;
    opened->PinId = PinId;
    opened->Capture = pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    // The cast holds only because lookups without Wave were turned away above.
    auto* cyclic = static_cast<PMINIPORTWAVECYCLIC>(miniport);
    status = cyclic->NewStream(&opened->Stream, nullptr, NonPagedPool, PinId, opened->Capture,
                               const_cast<PKSDATAFORMAT>(Format), &opened->Dma, &opened->Group);
    if (NT_SUCCESS(status)) {
        opened->Size = opened->Dma->BufferSize();
        opened->Buffer = static_cast<PUCHAR>(opened->Dma->SystemAddress());
        opened->Scratch =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, opened->Size / 2 + 1, PcPinTag));
        // A Size of 0 would divide by zero in Render, and a Size of 1 would cap each chunk at 0
        // bytes, so its loop would never end.
        if (!opened->Scratch || !opened->Buffer || opened->Size < 2) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // From here the group may call RequestService, which does nothing while the state is still
    // KSSTATE_STOP. A stream without a group is accepted.
    if (NT_SUCCESS(status) && opened->Group) status = opened->Group->AddMember(opened);
    if (!NT_SUCCESS(status)) {
        // NewStream may have filled only some of these, so each is tested. The pin's own Release
        // comes last and frees Scratch and the pin.
        if (opened->Group) opened->Group->Release();
        if (opened->Dma) opened->Dma->Release();
        if (opened->Stream) opened->Stream->Release();
        port->Release();
        opened->Release();
        return PcRecordCall(record, PcFunctionOpenPin, FunctionDevice, nullptr, status);
    }
    ULONG frameSize = 0;
    opened->Stream->SetNotificationFreq(10, &frameSize);
    KeAcquireSpinLock(&record->Lock, &irql);
    // Only a fully built pin enters the list, since PcCloseDevicePins closes whatever it finds
    // there.
    InsertTailList(&extension->Pins, &opened->Link.Entry);
    KeReleaseSpinLock(&record->Lock, irql);
    *Pin = opened;
    return PcRecordCall(record, PcFunctionOpenPin, FunctionDevice, nullptr, STATUS_SUCCESS);
}

NTSTATUS PcSetPinState(PcPin* Pin, KSSTATE State) {
    NTSTATUS status = STATUS_SUCCESS;
    // The stream is taken through the neighbouring states one at a time: STOP to RUN calls
    // SetState for ACQUIRE, PAUSE and RUN. A failure ends the loop with State at the last state
    // reached.
    while (Pin->State != State && NT_SUCCESS(status)) {
        KSSTATE next = KSSTATE(Pin->State < State ? Pin->State + 1 : Pin->State - 1);
        if (next == KSSTATE_RUN) {
            // RUN starts the position at 0: the first half buffer goes first.
            KIRQL irql;
            KeAcquireSpinLock(&Pin->Lock, &irql);
            Pin->LastPosition = 0;
            Pin->Moved = Pin->Written = Pin->Consumed = 0;
            // The first data is written before the stream runs. A service call in between leaves
            // the positions alone, because State isn't RUN until SetState has succeeded.
            if (!Pin->Capture) Pin->Render(Pin->Size / 2);
            KeReleaseSpinLock(&Pin->Lock, irql);
        }
        // SetState is called without the pin lock, so the miniport isn't held at DISPATCH_LEVEL by
        // it.
        status = Pin->Stream->SetState(next);
        if (NT_SUCCESS(status)) {
            KIRQL irql;
            KeAcquireSpinLock(&Pin->Lock, &irql);
            Pin->State = next;
            KeReleaseSpinLock(&Pin->Lock, irql);
        }
    }
    return status;
}

NTSTATUS PcSetPinFormat(PcPin* Pin, const KSDATAFORMAT* Format) {
    return Pin->Stream->SetFormat(const_cast<PKSDATAFORMAT>(Format));
}

ULONG PcSetPinNotification(PcPin* Pin, ULONG Milliseconds) {
    ULONG frameSize = 0;
    return Pin->Stream->SetNotificationFreq(Milliseconds, &frameSize);
}

NTSTATUS PcPinPosition(PcPin* Pin, ULONG* Bytes, LONGLONG* Normalized) {
    KIRQL irql;
    // The stream is asked at DISPATCH_LEVEL, the same level at which the service asks for its
    // position.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    NTSTATUS status = Pin->Stream->GetPosition(Bytes);
    LONGLONG position = *Bytes;
    // NormalizePhysicalPosition converts in place, from a byte position to a time in 100 ns units,
    // so Bytes keeps the raw value.
    if (NT_SUCCESS(status)) status = Pin->Stream->NormalizePhysicalPosition(&position);
    *Normalized = position;
    KeLowerIrql(irql);
    return status;
}

ULONG PcPinBufferSize(PcPin* Pin) { return Pin->Size; }

VOID PcSetPinData(PcPin* Pin, PcPinData Routine, PVOID Context) {
    KIRQL irql;
    // Routine and context change together, so a service call never pairs the new routine with the
    // old context.
    KeAcquireSpinLock(&Pin->Lock, &irql);
    Pin->Data = Routine;
    Pin->DataContext = Context;
    KeReleaseSpinLock(&Pin->Lock, irql);
}

VOID PcClosePin(PcPin* Pin) {
    PcRecord* record = PcGetRecord();
    // The result isn't used: closing goes on even if the stream refuses a state.
    PcSetPinState(Pin, KSSTATE_STOP);
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    RemoveEntryList(&Pin->Link.Entry);
    KeReleaseSpinLock(&record->Lock, irql);
    PMINIPORTWAVECYCLICSTREAM stream = Pin->Stream;
    KeAcquireSpinLock(&Pin->Lock, &irql);
    // Taking the lock waits for a running service call to finish, and later ones find no stream.
    // Only after that can the DMA channel and stream be released.
    Pin->Stream = nullptr;
    KeReleaseSpinLock(&Pin->Lock, irql);
    // The pin leaves the group before the group's reference is dropped, so the group no longer
    // calls a pin about to be freed.
    if (Pin->Group) Pin->Group->RemoveMember(Pin);
    if (Pin->Group) Pin->Group->Release();
    Pin->Dma->Release();
    stream->Release();
    Pin->Port->Release();
    PcRecordCall(record, PcFunctionClosePin, Pin->Device->Self, nullptr, STATUS_SUCCESS);
    // The last use of Pin, which this may free; the record above still needed its Device.
    Pin->Release();
}

void PcCloseDevicePins(PcDeviceExtension* extension) {
    PcRecord* record = PcGetRecord();
    for (;;) {
        PcPin* pin = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&record->Lock, &irql);
        // The head is looked up afresh each time, because PcClosePin takes the record's lock
        // itself and unlinks the pin. The list shrinks by one each round until it is empty.
        if (!IsListEmpty(&extension->Pins)) pin = PcPinAt(extension->Pins.Flink);
        KeReleaseSpinLock(&record->Lock, irql);
        if (!pin) break;
        PcClosePin(pin);
    }
}

NTSTATUS PcIntersect(PDEVICE_OBJECT FunctionDevice, const WCHAR* Name, ULONG PinId, ULONG Length,
                     PVOID Result, ULONG* ResultLength) {
    PcPinLookup lookup = PcLookupPin(FunctionDevice, Name, PinId);
    PPORT port = lookup.Port;
    PMINIPORT miniport = lookup.Miniport;
    const PCPIN_DESCRIPTOR* pin = lookup.Pin;
    *ResultLength = 0;
    if (!pin || !pin->KsPinDescriptor.DataRangesCount) {
        if (port) port->Release();
        return STATUS_INVALID_PARAMETER;
    }
    // The pin's own first range stands in for the client's, so the miniport is asked to intersect
    // it with itself.
    PKSDATARANGE client = pin->KsPinDescriptor.DataRanges[0];
    NTSTATUS status = miniport->DataRangeIntersection(PinId, client, client, Length, Result, ResultLength);
    if (status == STATUS_NOT_IMPLEMENTED) {
        // The default: the first of the pin's ranges that matches, as a plain
        // format.
        status = STATUS_NO_MATCH;
        for (ULONG i = 0; i < pin->KsPinDescriptor.DataRangesCount && status == STATUS_NO_MATCH; i++) {
            const KSDATARANGE* own = pin->KsPinDescriptor.DataRanges[i];
            if (!PcGuidMatches(own->MajorFormat, client->MajorFormat) ||
                !PcGuidMatches(own->SubFormat, client->SubFormat) ||
                !PcGuidMatches(own->Specifier, client->Specifier))
                continue;
            *ResultLength = sizeof(KSDATAFORMAT);
            // A Length of 0 asks for the size alone: STATUS_BUFFER_OVERFLOW comes back with
            // ResultLength set to what is needed.
            if (Length == 0) {
                status = STATUS_BUFFER_OVERFLOW;
            } else if (Length < sizeof(KSDATAFORMAT)) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                RtlCopyMemory(Result, own, sizeof(KSDATAFORMAT));
                // The copied size is that of the whole range, which may be longer than the header,
                // so it is set to what was really copied.
                static_cast<PKSDATAFORMAT>(Result)->FormatSize = sizeof(KSDATAFORMAT);
                status = STATUS_SUCCESS;
            }
        }
    }
    port->Release();
    return status;
}
