// The port class's port half: the WaveCyclic and Topology ports with their
// Init, service groups, and the registration of subdevices and physical
// connections. Kernel code: no exceptions, no allocation but pool, only NT
// calls.
#include <new>

#include "windows/sim/portcls/device.h"

namespace {

// Creates simulated ports and service groups, binds each port to its miniport and device, and
// keeps the device's table of named subdevices and the connections between them. A port from
// PcNewPort must pass Init before PcRegisterSubdevice can find it, and both ports must be
// registered before PcRegisterPhysicalConnection joins them. PcRemovePorts undoes all of this when
// the device goes. The creating, Init and registering calls first ask PcFails whether they are to
// fail, and pass their outcome through PcRecordCall. The record's spin lock guards the tables and
// port lists, so references that may run a destructor are dropped after it is released.
const ULONG PcPortTag = 'tPcP';
const ULONG PcGroupTag = 'gScP';
const ULONG PcGroupMembers = 16;

// IUnknown's id with Windows' value (the DDK's own definition has its last
// bytes shifted), and the one kernel-streaming id the checks compare, as
// constants: the DDK declares the latter without a value.
const GUID PcIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID PcSpecifierWaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// A port's filter descriptor could not be built into a filter by the port
// class: no pins, a range too small for its kind, a connection naming a pin or
// node that does not exist.
bool PcDescriptorUsable(const PCFILTER_DESCRIPTOR* descriptor) {
    if (!descriptor || descriptor->PinCount == 0 || !descriptor->Pins) return false;
    if (descriptor->PinSize < sizeof(PCPIN_DESCRIPTOR)) return false;
    if (descriptor->NodeCount && (!descriptor->Nodes || descriptor->NodeSize < sizeof(PCNODE_DESCRIPTOR)))
        return false;
    if (descriptor->ConnectionCount && !descriptor->Connections) return false;
    // Pins are stepped by the descriptor's own PinSize, since a driver may use entries longer than
    // PCPIN_DESCRIPTOR. With PinSize 16 bytes above the structure's size, pin 2 starts 32 bytes
    // later than plain array indexing would put it. SIZE_T keeps the product from wrapping at 32
    // bits in a 64-bit build.
    const UCHAR* pins = reinterpret_cast<const UCHAR*>(descriptor->Pins);
    for (ULONG i = 0; i < descriptor->PinCount; i++) {
        const KSPIN_DESCRIPTOR& pin =
            reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + SIZE_T(i) * descriptor->PinSize)
                ->KsPinDescriptor;
        if (pin.DataRangesCount && !pin.DataRanges) return false;
        for (ULONG j = 0; j < pin.DataRangesCount; j++) {
            const KSDATARANGE* range = pin.DataRanges[j];
            if (!range || range->FormatSize < sizeof(KSDATARANGE)) return false;
            // A wave format range carries audio fields after the common header, so the size of a
            // plain KSDATARANGE is not enough for it.
            if (IsEqualGUIDAligned(range->Specifier, PcSpecifierWaveFormatEx) &&
                range->FormatSize < sizeof(KSDATARANGE_AUDIO))
                return false;
        }
    }
    for (ULONG i = 0; i < descriptor->ConnectionCount; i++) {
        const PCCONNECTION_DESCRIPTOR& c = descriptor->Connections[i];
        ULONG nodes[2] = {c.FromNode, c.ToNode};
        ULONG nodePins[2] = {c.FromNodePin, c.ToNodePin};
        // PCFILTER_NODE stands for the filter itself, so there the pin number is checked; any
        // other value must be a node index. With 2 pins and 1 node, filter pin 1 to node 0 passes,
        // while filter pin 2 or node 1 fails. The pin number on a real node is not checked.
        for (int end = 0; end < 2; end++) {
            if (nodes[end] == PCFILTER_NODE ? nodePins[end] >= descriptor->PinCount
                                            : nodes[end] >= descriptor->NodeCount)
                return false;
        }
    }
    return true;
}

// The adapter a port's Init hands its miniport when a failed adapter query
// was asked for: it answers no interface, with the status asked for.
class PcRefusingAdapter final : public IUnknown {
  public:
    explicit PcRefusingAdapter(NTSTATUS status) : Status(status) {}
    NTSTATUS NTAPI QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return Status;
    }
    // Lives on the stack of the port's Init: references are not counted.
    ULONG NTAPI AddRef() override { return 1; }
    ULONG NTAPI Release() override { return 1; }

  private:
    NTSTATUS Status;
};

// Both kinds of port in one object; its kind decides which interfaces it
// answers. Reference-counted; the miniport it holds after Init references it
// back, which the device's removal breaks (PcRemovePorts).
class PcPort final : public IPortWaveCyclic, public IPortTopology {
  public:
    explicit PcPort(bool wave) : Wave(wave) {
        // The link starts out pointing at itself; it joins a device's list only at the end of a
        // successful Init.
        InitializeListHead(&Link.Entry);
        Link.Owner = this;
    }

    // IUnknown and IPort both give the Primary pointer, so one port has one identity however it is
    // reached. A wave port does not answer for topology, nor the other way round. On success the
    // caller owns a new reference; on failure the object is set to null.
    NTSTATUS NTAPI QueryInterface(REFIID id, PVOID* object) override {
        PVOID found = nullptr;
        if (IsEqualGUIDAligned(id, PcIidUnknown) || IsEqualGUIDAligned(id, IID_IPort)) {
            found = Primary();
        } else if (Wave && IsEqualGUIDAligned(id, IID_IPortWaveCyclic)) {
            found = static_cast<IPortWaveCyclic*>(this);
        } else if (!Wave && IsEqualGUIDAligned(id, IID_IPortTopology)) {
            found = static_cast<IPortTopology*>(this);
        }
        *object = found;
        if (!found) return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG NTAPI AddRef() override { return ULONG(InterlockedIncrement(&References)); }
    // The count is kept in a local because Destroy frees the port's memory, after which no member
    // can be read.
    ULONG NTAPI Release() override {
        LONG left = InterlockedDecrement(&References);
        if (left == 0) Destroy();
        return ULONG(left);
    }

    // Asks the miniport for the interface that matches the port's kind, runs its Init, fetches its
    // description and checks it, and only then ties the port to the device. A failure on the way
    // leaves Miniport and Device null, so the port is not on the device's list and cannot be
    // registered.
    NTSTATUS NTAPI Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                        PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override {
        UNREFERENCED_PARAMETER(Irp);
        PcRecord* record = PcGetRecord();
        NTSTATUS status;
        if (PcFails(record, PcFunctionPortInit, &status))
            return PcRecordCall(record, PcFunctionPortInit, DeviceObject, nullptr, status);
        PcDeviceExtension* extension = PcFunctionDevice(record, DeviceObject);
        if (!extension || !UnknownMiniport)
            return PcRecordCall(record, PcFunctionPortInit, DeviceObject, nullptr, STATUS_INVALID_PARAMETER);
        // A port is bound once: a second Init while it still has a miniport or device would
        // overwrite a held reference and link the same list entry twice.
        if (Miniport || Device)
            return PcRecordCall(record, PcFunctionPortInit, DeviceObject, nullptr,
                                STATUS_INVALID_DEVICE_REQUEST);
        // The query's reference on the miniport becomes the port's own: it is kept in Miniport on
        // success and released on each later failure path.
        PVOID answered = nullptr;
        status = UnknownMiniport->QueryInterface(Wave ? IID_IMiniportWaveCyclic : IID_IMiniportTopology,
                                                 &answered);
        if (!NT_SUCCESS(status) || !answered) {
            return PcRecordCall(record, PcFunctionPortInit, DeviceObject, nullptr,
                                NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status);
        }
        NTSTATUS refusal;
        PcRefusingAdapter refusing(STATUS_SUCCESS);
        // A requested adapter query failure does not fail Init directly. The miniport gets an
        // adapter whose QueryInterface returns the refusal, so the driver's own error handling
        // runs and its status comes back through the miniport's Init.
        if (PcFails(record, PcFunctionAdapterQuery, &refusal)) {
            refusing = PcRefusingAdapter(refusal);
            UnknownAdapter = &refusing;
        }
        PMINIPORT miniport;
        if (Wave) {
            // The void pointer must first be cast to the very interface that was asked for; only
            // then can the compiler convert it correctly to the PMINIPORT base.
            auto* wave = static_cast<PMINIPORTWAVECYCLIC>(answered);
            miniport = wave;
            status = wave->Init(UnknownAdapter, ResourceList, static_cast<IPortWaveCyclic*>(this));
        } else {
            auto* topology = static_cast<PMINIPORTTOPOLOGY>(answered);
            miniport = topology;
            status = topology->Init(UnknownAdapter, ResourceList, static_cast<IPortTopology*>(this));
        }
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        // The description is asked for only after the miniport's Init succeeded, and the first
        // failing status is the one returned.
        if (NT_SUCCESS(status)) status = miniport->GetDescription(&descriptor);
        if (NT_SUCCESS(status) && !PcDescriptorUsable(descriptor)) status = STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return PcRecordCall(record, PcFunctionPortInit, DeviceObject, nullptr, status);
        }
        KIRQL irql;
        // The fields and the list entry change under one hold of the lock, so whoever finds the
        // port on the device's list also finds its miniport and descriptor set.
        KeAcquireSpinLock(&record->Lock, &irql);
        Miniport = miniport;
        Descriptor = descriptor;
        Device = extension;
        InsertTailList(&extension->Ports, &Link.Entry);
        KeReleaseSpinLock(&record->Lock, irql);
        return PcRecordCall(record, PcFunctionPortInit, DeviceObject, nullptr, STATUS_SUCCESS);
    }

#if defined(_WIN32) && !defined(TVKD_STANDINS)
    // The DDK's interfaces have more than the driver calls; those refuse.
    NTSTATUS NTAPI GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS NTAPI NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                  PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS NTAPI NewSlaveDmaChannel(PDMACHANNELSLAVE*, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                                      DMA_SPEED) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS NTAPI NewMasterDmaChannel(PDMACHANNEL*, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN,
                                       DMA_WIDTH, DMA_SPEED) override {
        return STATUS_NOT_IMPLEMENTED;
    }
#endif

    // Notify has no result to fail with, so the answer from PcFails is dropped and the request
    // goes on either way. A null group is skipped; otherwise the group queues its DPC and the
    // members run later, not inside this call.
    VOID NTAPI Notify(PSERVICEGROUP ServiceGroup) override {
        NTSTATUS ignored;
        PcFails(PcGetRecord(), PcFunctionNotify, &ignored);
        if (ServiceGroup) ServiceGroup->RequestService();
    }

    // Both base interfaces bring their own IPort part, at different addresses, so a direct cast to
    // IPort would be ambiguous. Going through the interface of the port's kind gives one fixed
    // pointer, which the subdevice and connection tables store and compare.
    IPort* Primary() {
        return Wave ? static_cast<IPort*>(static_cast<IPortWaveCyclic*>(this))
                    : static_cast<IPort*>(static_cast<IPortTopology*>(this));
    }
    // The cast holds only while Entry is the first member of PortLink; Owner then leads back to
    // the port.
    static PcPort* FromLink(PLIST_ENTRY link) { return reinterpret_cast<PortLink*>(link)->Owner; }

    // Guarded by the record's lock: the miniport and description (set once
    // at Init), and the device's list.
    bool Wave;
    // The first reference belongs to the caller of PcNewPort.
    LONG References = 1;
    PMINIPORT Miniport = nullptr;
    // Only the pointer is kept; the port makes no copy of the miniport's description.
    const PCFILTER_DESCRIPTOR* Descriptor = nullptr;
    // Non-null exactly while the port is on that device's list; Destroy relies on this to decide
    // whether to unlink.
    PcDeviceExtension* Device = nullptr;
    struct PortLink {
        LIST_ENTRY Entry;  // first: the device's list links these
        PcPort* Owner;
    } Link;

  private:
    // Runs when the last reference goes. A null Device means that Init never completed or that
    // PcRemovePorts already unlinked the port, so the list is left alone.
    void Destroy() {
        PcRecord* record = PcGetRecord();
        KIRQL irql;
        KeAcquireSpinLock(&record->Lock, &irql);
        PMINIPORT miniport = Miniport;
        Miniport = nullptr;
        if (Device) RemoveEntryList(&Link.Entry);
        Device = nullptr;
        KeReleaseSpinLock(&record->Lock, irql);
        // Released outside the lock, since this may run the driver's destructor, and a spin lock
        // cannot be taken again by its holder.
        if (miniport) miniport->Release();
        // The port was built by placement new in pool memory, so it is destroyed by an explicit
        // destructor call and freed with the tag it was allocated with.
        this->~PcPort();
        ExFreePoolWithTag(this, PcPortTag);
    }
};

// The port-class port behind an answered pointer of one, or null. Every
// answered a port answers gives its IPort.
PcPort* PcPortOf(PcDeviceExtension* extension, PUNKNOWN unknown) {
    if (!unknown) return nullptr;
    PVOID port = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IPort, &port)) || !port) return nullptr;
    PcPort* found = nullptr;
    PcRecord* record = PcGetRecord();
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    for (PLIST_ENTRY link = extension->Ports.Flink; link != &extension->Ports; link = link->Flink) {
        if (PcPort::FromLink(link)->Primary() == port) found = PcPort::FromLink(link);
    }
    KeReleaseSpinLock(&record->Lock, irql);
    static_cast<IPort*>(port)->Release();
    return found;
}

// A service group: its members' services run in a DPC after the request.
class PcServiceGroup final : public IServiceGroup {
  public:
    PcServiceGroup() {
        KeInitializeSpinLock(&Lock);
        KeInitializeDpc(&Dpc, Service, this);
    }

    NTSTATUS NTAPI QueryInterface(REFIID id, PVOID* object) override {
        if (IsEqualGUIDAligned(id, PcIidUnknown) || IsEqualGUIDAligned(id, IID_IServiceSink) ||
            IsEqualGUIDAligned(id, IID_IServiceGroup)) {
            *object = static_cast<IServiceGroup*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG NTAPI AddRef() override { return ULONG(InterlockedIncrement(&References)); }
    ULONG NTAPI Release() override {
        LONG left = InterlockedDecrement(&References);
        if (left == 0) {
            // No lock is needed here: with the last reference gone, no queued DPC and no other
            // holder can be using the table.
            for (PSERVICESINK member : Members) {
                if (member) member->Release();
            }
            this->~PcServiceGroup();
            ExFreePoolWithTag(this, PcGroupTag);
        }
        return ULONG(left);
    }

    // Queues the service; the queued DPC holds a reference to the group.
    void NTAPI RequestService() override {
        AddRef();
        if (!KeInsertQueueDpc(&Dpc, nullptr, nullptr)) Release();
    }
    // Takes the first empty slot. With 16 slots filled, the next sink gets
    // STATUS_INSUFFICIENT_RESOURCES and its reference is returned. Duplicates are not looked for:
    // a sink added twice fills two slots and is called twice per run.
    NTSTATUS NTAPI AddMember(PSERVICESINK sink) override {
        if (!sink) return STATUS_INVALID_PARAMETER;
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        sink->AddRef();
        KIRQL irql;
        KeAcquireSpinLock(&Lock, &irql);
        for (PSERVICESINK& member : Members) {
            if (!member) {
                member = sink;
                status = STATUS_SUCCESS;
                break;
            }
        }
        KeReleaseSpinLock(&Lock, irql);
        if (!NT_SUCCESS(status)) sink->Release();
        return status;
    }
    // Empties at most one slot per call, so a sink added twice must be removed twice. A sink that
    // is not a member changes nothing. The reference is released after the lock, as it may be the
    // sink's last.
    void NTAPI RemoveMember(PSERVICESINK sink) override {
        PSERVICESINK removed = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&Lock, &irql);
        for (PSERVICESINK& member : Members) {
            if (member == sink && !removed) {
                removed = member;
                member = nullptr;
            }
        }
        KeReleaseSpinLock(&Lock, irql);
        if (removed) removed->Release();
    }

#if defined(_WIN32) && !defined(TVKD_STANDINS)
    void NTAPI SupportDelayedService() override {}
    // The delay is ignored; the DPC is queued at once.
    void NTAPI RequestDelayedService(ULONGLONG) override { RequestService(); }
    void NTAPI CancelDelayedService() override {}
#endif

  private:
    // Copies the members with a reference each under the lock, then calls them without it, so a
    // member's service may itself call AddMember or RemoveMember. A member removed after the copy
    // is still called in this run, and its reference keeps it alive until then.
    static VOID NTAPI Service(PKDPC, PVOID context, PVOID, PVOID) {
        auto* group = static_cast<PcServiceGroup*>(context);
        PSERVICESINK members[PcGroupMembers];
        KeAcquireSpinLockAtDpcLevel(&group->Lock);
        for (ULONG i = 0; i < PcGroupMembers; i++) {
            members[i] = group->Members[i];
            if (members[i]) members[i]->AddRef();
        }
        KeReleaseSpinLockFromDpcLevel(&group->Lock);
        for (PSERVICESINK member : members) {
            if (member) {
                member->RequestService();
                member->Release();
            }
        }
        // Gives back the reference taken in RequestService. It may be the last and free the group,
        // so it has to come after every use of the group.
        group->Release();
    }

    LONG References = 1;
    KSPIN_LOCK Lock;  // guards Members
    KDPC Dpc;
    PSERVICESINK Members[PcGroupMembers] = {};
};

}  // namespace

// Makes an unbound port of the kind the class id names; other ids are refused. The out pointer is
// cleared first, so each failure leaves it null, and on success the caller owns the single
// reference.
NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    PcRecord* record = PcGetRecord();
    NTSTATUS status;
    *OutPort = nullptr;
    if (PcFails(record, PcFunctionNewPort, &status))
        return PcRecordCall(record, PcFunctionNewPort, nullptr, nullptr, status);
    bool wave = IsEqualGUIDAligned(ClassId, CLSID_PortWaveCyclic);
    if (!wave && !IsEqualGUIDAligned(ClassId, CLSID_PortTopology))
        return PcRecordCall(record, PcFunctionNewPort, nullptr, nullptr, STATUS_INVALID_PARAMETER);
    // Nonpaged, because the port's fields and list entry are touched while a spin lock is held, at
    // an IRQL where a page fault cannot be served.
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(PcPort), PcPortTag);
    if (!memory)
        return PcRecordCall(record, PcFunctionNewPort, nullptr, nullptr, STATUS_INSUFFICIENT_RESOURCES);
    *OutPort = (new (memory) PcPort(wave))->Primary();
    return PcRecordCall(record, PcFunctionNewPort, nullptr, nullptr, STATUS_SUCCESS);
}

// The outer unknown is ignored, so the group is never aggregated. The caller owns the first
// reference, and a failure leaves the out pointer null.
NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    UNREFERENCED_PARAMETER(OuterUnknown);
    PcRecord* record = PcGetRecord();
    NTSTATUS status;
    *OutServiceGroup = nullptr;
    if (PcFails(record, PcFunctionNewServiceGroup, &status))
        return PcRecordCall(record, PcFunctionNewServiceGroup, nullptr, nullptr, status);
    // Nonpaged, because the object holds a spin lock and a DPC that are used at DISPATCH_LEVEL.
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(PcServiceGroup), PcGroupTag);
    if (!memory)
        return PcRecordCall(record, PcFunctionNewServiceGroup, nullptr, nullptr,
                            STATUS_INSUFFICIENT_RESOURCES);
    *OutServiceGroup = new (memory) PcServiceGroup();
    return PcRecordCall(record, PcFunctionNewServiceGroup, nullptr, nullptr, STATUS_SUCCESS);
}

// Files an initialized port of this device under a name in the next free table entry. Only names
// are kept unique, by an exact, case-sensitive comparison; the same port may be filed under
// several names.
NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWCHAR Name, PUNKNOWN Unknown) {
    PcRecord* record = PcGetRecord();
    NTSTATUS status;
    if (PcFails(record, PcFunctionRegisterSubdevice, &status))
        return PcRecordCall(record, PcFunctionRegisterSubdevice, DeviceObject, nullptr, status);
    PcDeviceExtension* extension = PcFunctionDevice(record, DeviceObject);
    PcPort* port = extension ? PcPortOf(extension, Unknown) : nullptr;
    ULONG length = 0;
    while (Name && Name[length] && length < PcSubdeviceNameLength) length++;
    // The counting stops at PcSubdeviceNameLength, so reaching it means there is no room for the
    // terminator. The longest accepted name is one character shorter.
    if (!port || !Name || length == 0 || length >= PcSubdeviceNameLength)
        return PcRecordCall(record, PcFunctionRegisterSubdevice, DeviceObject, nullptr,
                            STATUS_INVALID_PARAMETER);
    status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    for (ULONG i = 0; i < extension->SubdeviceCount; i++) {
        const WCHAR* other = extension->Subdevices[i].Name;
        ULONG k = 0;
        while (k < length && other[k] == Name[k]) k++;
        // Equal prefixes are not enough: a new "Wave" matches the first four characters of a
        // stored "WaveX", but the stored name does not end there, so there is no collision.
        if (k == length && other[k] == 0) status = STATUS_OBJECT_NAME_COLLISION;
    }
    if (NT_SUCCESS(status) && extension->SubdeviceCount >= extension->MaxObjects)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        PcSubdevice& subdevice = extension->Subdevices[extension->SubdeviceCount++];
        RtlCopyMemory(subdevice.Name, Name, length * sizeof(WCHAR));
        subdevice.Name[length] = 0;
        subdevice.Port = port->Primary();
        // The table holds its own reference, which PcRemovePorts releases. Calling AddRef under
        // the lock is possible because it is only an interlocked increment.
        subdevice.Port->AddRef();
    }
    KeReleaseSpinLock(&record->Lock, irql);
    return PcRecordCall(record, PcFunctionRegisterSubdevice, DeviceObject, nullptr, status);
}

NTSTATUS NTAPI PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                            PUNKNOWN ToUnknown, ULONG ToPin) {
    PcRecord* record = PcGetRecord();
    NTSTATUS status;
    if (PcFails(record, PcFunctionRegisterPhysicalConnection, &status))
        return PcRecordCall(record, PcFunctionRegisterPhysicalConnection, DeviceObject, nullptr, status);
    PcDeviceExtension* extension = PcFunctionDevice(record, DeviceObject);
    PcPort* from = extension ? PcPortOf(extension, FromUnknown) : nullptr;
    PcPort* to = extension ? PcPortOf(extension, ToUnknown) : nullptr;
    // When the device or a port is missing, this failing status makes the later conditions stop at
    // NT_SUCCESS, before extension, from or to is used.
    status = from && to ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    bool registered[2] = {false, false};
    for (ULONG i = 0; NT_SUCCESS(status) && i < extension->SubdeviceCount; i++) {
        registered[0] |= extension->Subdevices[i].Port == from->Primary();
        registered[1] |= extension->Subdevices[i].Port == to->Primary();
    }
    // Pins are zero-based, so a port with 2 pins accepts 0 and 1. Both ports must already stand in
    // the subdevice table.
    if (NT_SUCCESS(status) && (!registered[0] || !registered[1] || FromPin >= from->Descriptor->PinCount ||
                               ToPin >= to->Descriptor->PinCount))
        status = STATUS_INVALID_PARAMETER;
    // The table takes two connections for each allowed object: with MaxObjects 4, the ninth is
    // refused.
    if (NT_SUCCESS(status) && extension->ConnectionCount >= 2 * extension->MaxObjects)
        status = STATUS_INSUFFICIENT_RESOURCES;
    // The stored port pointers take no references. The subdevice entries keep both ports alive,
    // and PcRemovePorts drops the connections no later than the first of those entries.
    if (NT_SUCCESS(status))
        extension->Connections[extension->ConnectionCount++] = {from->Primary(), FromPin, to->Primary(),
                                                                ToPin};
    KeReleaseSpinLock(&record->Lock, irql);
    return PcRecordCall(record, PcFunctionRegisterPhysicalConnection, DeviceObject, nullptr, status);
}

// Closes the device's pins first, then empties the subdevice table from its end, then cuts the
// ports still on the device's list from their miniports.
void PcRemovePorts(PcRecord* record, PcDeviceExtension* extension) {
    PcCloseDevicePins(extension);
    KIRQL irql;
    for (;;) {
        KeAcquireSpinLock(&record->Lock, &irql);
        PPORT port = nullptr;
        if (extension->SubdeviceCount) {
            PcSubdevice& last = extension->Subdevices[--extension->SubdeviceCount];
            port = last.Port;
            last.Port = nullptr;
        }
        extension->ConnectionCount = 0;
        KeReleaseSpinLock(&record->Lock, irql);
        if (!port) break;
        // The lock is released for each port because this may be its last reference, and Destroy
        // takes the same lock.
        port->Release();
        PcRecordCall(record, PcFunctionReleaseSubdevice, extension->Self, nullptr, STATUS_SUCCESS);
    }
    // Every port left of the device lets its miniport go and leaves the
    // device's list, so that a later release never reaches the device.
    for (;;) {
        KeAcquireSpinLock(&record->Lock, &irql);
        PMINIPORT miniport = nullptr;
        if (!IsListEmpty(&extension->Ports)) {
            PcPort* port = PcPort::FromLink(extension->Ports.Flink);
            RemoveEntryList(&port->Link.Entry);
            // The entry now points at itself and Device is null, so a later Destroy does not
            // unlink it a second time.
            InitializeListHead(&port->Link.Entry);
            port->Device = nullptr;
            miniport = port->Miniport;
            port->Miniport = nullptr;
            // After the loop body a null miniport means that the list is empty, so a port without
            // one must go on to the next round instead of ending the loop.
            if (!miniport) {
                KeReleaseSpinLock(&record->Lock, irql);
                continue;
            }
        }
        KeReleaseSpinLock(&record->Lock, irql);
        if (!miniport) break;
        // This may drop the miniport's reference back to its port and so destroy the port, which
        // is why the port is not touched after the lock is released.
        miniport->Release();
    }
}

// Fills at most Max entries but returns the full count: with 3 subdevices and Max 2, two are
// written and 3 is returned. The ports handed out get no extra reference.
ULONG PcSubdevices(PDEVICE_OBJECT FunctionDevice, PcSubdeviceInfo* Out, ULONG Max) {
    PcRecord* record = PcGetRecord();
    PcDeviceExtension* extension = PcFunctionDevice(record, FunctionDevice);
    if (!extension) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    ULONG count = extension->SubdeviceCount;
    for (ULONG i = 0; i < count && i < Max; i++) {
        PcSubdevice& subdevice = extension->Subdevices[i];
        PcPort* port = nullptr;
        for (PLIST_ENTRY link = extension->Ports.Flink; link != &extension->Ports; link = link->Flink) {
            if (PcPort::FromLink(link)->Primary() == subdevice.Port) port = PcPort::FromLink(link);
        }
        // A subdevice whose port has already left the device's list is reported with a null
        // descriptor and as not wave.
        Out[i] = {subdevice.Name, subdevice.Port, port ? port->Descriptor : nullptr, port && port->Wave};
    }
    KeReleaseSpinLock(&record->Lock, irql);
    return count;
}

// Turns stored port pointers into indexes of the subdevice table. If the wave port is subdevice 0
// and the topology port subdevice 1, wave pin 1 to topology pin 0 comes out as {0, 1, 1, 0}. As in
// PcSubdevices, the result is the full count even above Max.
ULONG PcPhysicalConnections(PDEVICE_OBJECT FunctionDevice, PcConnectionInfo* Out, ULONG Max) {
    PcRecord* record = PcGetRecord();
    PcDeviceExtension* extension = PcFunctionDevice(record, FunctionDevice);
    if (!extension) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    ULONG count = extension->ConnectionCount;
    for (ULONG i = 0; i < count && i < Max; i++) {
        const PcConnection& c = extension->Connections[i];
        // The starting 0 is not a mark for a missing port, as connections are stored only between
        // registered ports. For a port under several names, the last matching index is used.
        ULONG from = 0, to = 0;
        for (ULONG k = 0; k < extension->SubdeviceCount; k++) {
            if (extension->Subdevices[k].Port == c.From) from = k;
            if (extension->Subdevices[k].Port == c.To) to = k;
        }
        Out[i] = {from, c.FromPin, to, c.ToPin};
    }
    KeReleaseSpinLock(&record->Lock, irql);
    return count;
}

// Finds a subdevice by its exact name and returns its port with a reference that the caller must
// release; the miniport gets none of its own. When nothing is found the result is null and the out
// parameters are left unwritten.
PPORT PcFindSubdevice(PcDeviceExtension* extension, const WCHAR* name, PMINIPORT* miniport,
                      const PCFILTER_DESCRIPTOR** descriptor, bool* wave) {
    PcRecord* record = PcGetRecord();
    PPORT found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    for (ULONG i = 0; i < extension->SubdeviceCount && !found; i++) {
        const WCHAR* other = extension->Subdevices[i].Name;
        ULONG k = 0;
        while (name[k] && other[k] == name[k]) k++;
        // A match needs both strings to end at the same place, so neither a prefix nor a longer
        // name is accepted.
        if (name[k] || other[k]) continue;
        for (PLIST_ENTRY link = extension->Ports.Flink; link != &extension->Ports; link = link->Flink) {
            PcPort* port = PcPort::FromLink(link);
            // A port whose miniport has already been taken away counts as not found.
            if (port->Primary() == extension->Subdevices[i].Port && port->Miniport) {
                found = port->Primary();
                found->AddRef();
                *miniport = port->Miniport;
                *descriptor = port->Descriptor;
                *wave = port->Wave;
            }
        }
    }
    KeReleaseSpinLock(&record->Lock, irql);
    return found;
}
