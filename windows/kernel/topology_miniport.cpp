/*
 * Describes a fixed audio filter, two bridge pins joined through one sum node, and hands that
 * description to the port class. The tables build on one another from data range to pins, nodes
 * and connections, and GetDescription returns the finished filter. Init takes a reference on the
 * adapter that the destructor gives back, while the public IUnknown methods all go to the outer
 * object.
 */
#include "windows/kernel/topology_miniport.h"

#include "windows/kernel/ks_ids.h"

namespace {

// The analog range both bridge pins carry.
const KSDATARANGE kAnalogRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, kKsTypeAudio, kKsSubtypeAnalog, kKsSpecifierNone}};
// The KS pointer type is not const, hence the cast; the range itself is constant and must not be
// written through it.
PKSDATARANGE const kAnalogRanges[] = {const_cast<PKSDATARANGE>(&kAnalogRange)};

constexpr KSPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow, const GUID* category, const GUID* name) {
    KSPIN_DESCRIPTOR pin = {};
    pin.DataRangesCount = 1;
    pin.DataRanges = kAnalogRanges;
    pin.DataFlow = flow;
    pin.Communication = KSPIN_COMMUNICATION_NONE;
    pin.Category = category;
    pin.Name = name;
    return pin;
}

// A pin's position here is the number kConnections uses for it: 0 is the way in, 1 the way out.
const PCPIN_DESCRIPTOR kPins[] = {
    {0, 0, 0, nullptr, BridgePin(KSPIN_DATAFLOW_IN, &kKsNodeLegacyAudioConnector, nullptr)},
    {0, 0, 0, nullptr, BridgePin(KSPIN_DATAFLOW_OUT, &kKsNodeSpeaker, &kTopologySpeakerName)},
};
const PCNODE_DESCRIPTOR kNodes[] = {{0, nullptr, &kKsNodeSum, nullptr}};
// Each entry reads from node, from pin, to node, to pin; the sum is node 0, with input pin 1 and
// output pin 0.
const PCCONNECTION_DESCRIPTOR kConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},  // filter pin 0 -> the sum's input
    {0, 0, PCFILTER_NODE, 1},  // the sum's output -> filter pin 1
};

}  // namespace

// The counts 2, 1 and 2 are written by hand and must follow the lengths of kPins, kNodes and
// kConnections.
const PCFILTER_DESCRIPTOR kTopologyFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, kPins, sizeof(PCNODE_DESCRIPTOR), 1, kNodes, 2, kConnections,
    0, nullptr,
};

MiniportTopology::MiniportTopology(PUNKNOWN outer) : CUnknown(outer), Adapter(nullptr), Factory(nullptr) {}

MiniportTopology::~MiniportTopology() {
    if (Adapter) {
        Adapter->Release();
    }
}

// Each cast picks the base whose vtable the caller expects, so the pointer must not be replaced by
// a plain this. The reference added belongs to the caller.
NTSTATUS MiniportTopology::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    PUNKNOWN found = nullptr;
    if (IsEqualGUIDAligned(iid, IID_IMiniport)) {
        found = static_cast<IMiniport*>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IMiniportTopology)) {
        found = static_cast<IMiniportTopology*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
    found->AddRef();
    *object = found;
    return STATUS_SUCCESS;
}

// Delegating this and the two counts below gives an aggregated object one identity and one
// lifetime.
NTSTATUS NTAPI MiniportTopology::QueryInterface(REFIID iid, PVOID* object) {
    return GetOuterUnknown()->QueryInterface(iid, object);
}

ULONG NTAPI MiniportTopology::AddRef() { return GetOuterUnknown()->AddRef(); }

ULONG NTAPI MiniportTopology::Release() { return GetOuterUnknown()->Release(); }

NTSTATUS NTAPI MiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = const_cast<PPCFILTER_DESCRIPTOR>(&kTopologyFilter);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI MiniportTopology::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                       PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NTAPI MiniportTopology::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY) {
    // A repeated Init would otherwise overwrite the pointer and leak the earlier reference.
    if (Adapter) {
        Adapter->Release();
    }
    return QueryTvkdAdapter(unknownAdapter, &Adapter);
}
