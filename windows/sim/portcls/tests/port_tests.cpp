// The port class's port half: ports and their Init with the descriptor
// checks, service groups, the registration of subdevices and physical
// connections, and their release at the device's removal.
#include <functional>
#include <string>
#include <vector>

#include "windows/sim/nt/testing.h"
#include "windows/sim/portcls/record.h"

namespace port_tests {
namespace {

// The extension size handed to PcAddAdapterDevice is the port class's own and nothing more,
// because these tests keep their state in the fixture and not in the device extension.
const ULONG kExtension = PORT_CLASS_DEVICE_EXTENSION_SIZE;
// The limit on subdevices of a device. The registration test depends on it: its fourth distinct
// name must be refused with STATUS_INSUFFICIENT_RESOURCES, so a larger value needs more ports
// there.
const ULONG kMaxObjects = 3;

// The driver callbacks are plain functions without a context argument, so the running fixture
// hands them its start routine through this pointer. SetUp sets it and TearDown clears it again.
std::function<NTSTATUS(PDEVICE_OBJECT)>* g_start = nullptr;

NTSTATUS NTAPI start_device(PDEVICE_OBJECT DeviceObject, PIRP, PRESOURCELIST) {
    // Both a null pointer and an empty std::function count as a start that succeeds, so a device
    // can start before a test has given a routine.
    return g_start && *g_start ? (*g_start)(DeviceObject) : STATUS_SUCCESS;
}
NTSTATUS NTAPI add_device(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, start_device, kMaxObjects, kExtension);
}
VOID NTAPI unload(PDRIVER_OBJECT) {}
NTSTATUS NTAPI driver_entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    DriverObject->DriverUnload = unload;
    return PcInitializeAdapterDriver(DriverObject, RegistryPath, add_device);
}

// A small filter: two pins with a range each, one node, connections
// filter pin 0 -> node 0 pin 1 -> filter pin 1.
struct Filter {
    KSDATARANGE_AUDIO audio = {};
    KSDATARANGE analog = {};
    // The descriptor built below points at members of this same object, so a Filter has to stay
    // where it was built: a copy would still point into the first one.
    PKSDATARANGE ranges[2] = {&audio.DataRange, &analog};
    PCPIN_DESCRIPTOR pins[2] = {};
    PCNODE_DESCRIPTOR nodes[1] = {};
    // The fields are from node, from pin, to node, to pin. The first entry leaves filter pin 0 for
    // pin 1 of node 0, the second leaves pin 0 of node 0 for filter pin 1.
    PCCONNECTION_DESCRIPTOR connections[2] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
    PCFILTER_DESCRIPTOR descriptor = {};

    Filter() {
        // FormatSize covers the whole audio range, not just its common header. The Init test takes
        // 88 bytes here and refuses 87.
        audio.DataRange.FormatSize = sizeof audio;
        audio.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        audio.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        audio.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        analog.FormatSize = sizeof analog;
        analog.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        analog.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        analog.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        for (int i = 0; i < 2; i++) {
            pins[i].KsPinDescriptor.DataRangesCount = 1;
            // A pin gets one slot of the ranges array and a count of one: pin 0 sees the audio
            // range, pin 1 the analog one. A test can thus null one pin's range without touching
            // the other's.
            pins[i].KsPinDescriptor.DataRanges = &ranges[i];
            pins[i].KsPinDescriptor.DataFlow = i == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        }
        nodes[0].Type = &KSNODETYPE_SUM;
        // Sizes and counts stand before the arrays they describe: two pins, one node, two
        // connections, no categories. The Init cases change the counts alone and leave the arrays
        // as they are.
        descriptor = {0,           nullptr, sizeof(PCPIN_DESCRIPTOR),
                      2,           pins,    sizeof(PCNODE_DESCRIPTOR),
                      1,           nodes,   2,
                      connections, 0,       nullptr};
    }
};

// A miniport of either kind, reference-counted, holding its port after Init
// as a real one does.
class TestMiniport : public IMiniportWaveCyclic, public IMiniportTopology {
  public:
    // The kind decides which of the two interfaces QueryInterface answers. The object inherits
    // both, so one class serves wave and topology ports.
    explicit TestMiniport(bool wave) : wave_(wave) {}

    // Casts to the base that belongs to the interface asked for, since the two bases have separate
    // vtables. IUnknown is answered even when answers is false, so that switch refuses just the
    // miniport interface. A refusal leaves *out null and takes no reference.
    NTSTATUS NTAPI QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (answers && wave_ && IsEqualGUIDAligned(id, IID_IMiniportWaveCyclic))
            *out = static_cast<IMiniportWaveCyclic*>(this);
        else if (answers && !wave_ && IsEqualGUIDAligned(id, IID_IMiniportTopology))
            *out = static_cast<IMiniportTopology*>(this);
        else if (IsEqualGUIDAligned(id, IID_IUnknown))
            *out = static_cast<IMiniportWaveCyclic*>(this);
        if (!*out) return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG NTAPI AddRef() override { return ++references; }
    // Reaching zero deletes nothing, because the object lives on a test's stack. It gives up the
    // port taken in Init instead, and clears the pointer before the release so that nothing called
    // from there finds the port still held.
    ULONG NTAPI Release() override {
        if (--references == 0 && port) {
            PPORT held = port;
            port = nullptr;
            held->Release();
        }
        return references;
    }
    // Hands out a pointer into this object, not a copy. The registration test compares that
    // address with the one the port class reports.
    NTSTATUS NTAPI GetDescription(PPCFILTER_DESCRIPTOR* out) override {
        *out = &filter.descriptor;
        return STATUS_SUCCESS;
    }
    NTSTATUS NTAPI DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The two Init overloads differ in the port's interface alone and share hold, which keeps
    // either as a plain PPORT.
    NTSTATUS NTAPI Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port) override { return hold(Port); }
    NTSTATUS NTAPI Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY Port) override { return hold(Port); }
    NTSTATUS NTAPI NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                             PDMACHANNEL*, PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Both bases derive from IUnknown, so a direct conversion would be ambiguous. The wave base is
    // used for either kind, which is also the pointer QueryInterface gives for IID_IUnknown.
    PUNKNOWN unknown() { return static_cast<IMiniportWaveCyclic*>(this); }

    Filter filter;
    // Starts with the creator's reference, which the test gives up with Release once the port's
    // Init has returned.
    ULONG references = 1;
    bool answers = true;
    NTSTATUS init_status = STATUS_SUCCESS;
    PPORT port = nullptr;

  private:
    // A failing Init returns before it touches the port, so it leaves no reference behind. A
    // successful one closes a cycle: the port holds the miniport and the miniport holds the port,
    // until the device's removal parts them.
    NTSTATUS hold(PPORT Port) {
        if (!NT_SUCCESS(init_status)) return init_status;
        port = Port;
        port->AddRef();
        return STATUS_SUCCESS;
    }
    bool wave_;
};

// A service sink that counts its services and the level they ran at.
class Sink : public IServiceSink {
  public:
    NTSTATUS NTAPI QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG NTAPI AddRef() override { return ++references; }
    // Counts and does not delete, since the sinks are locals of the test. The count shows whether
    // a group still holds the sink.
    ULONG NTAPI Release() override { return --references; }
    void NTAPI RequestService() override {
        services++;
        // Keeps the level of the latest service; earlier ones are overwritten.
        irql = KeGetCurrentIrql();
    }
    ULONG references = 1;
    int services = 0;
    KIRQL irql = 0;
};

// Loads the driver for a test and lets it plug units whose start routine is a lambda. A test that
// unplugs its unit itself, or whose start failed, must set plugged to false, or TearDown unplugs
// it a second time.
class PortTest : public winsim::KernelTest {
  protected:
    void SetUp() override {
        // The pointer goes to the member and not to a function's value, so plug can assign a new
        // routine later without touching the global.
        g_start = &start;
        driver = kernel.load_driver("Ports", driver_entry, &entry_status);
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        // The unit goes before its driver, and the kernel's own teardown comes after both. g_start
        // is cleared last, when no start can run any more.
        if (plugged) kernel.unplug(unit);
        kernel.unload_driver(driver);
        winsim::KernelTest::TearDown();
        g_start = nullptr;
    }
    // Plugs a unit whose start runs the given routine.
    NTSTATUS plug(std::function<NTSTATUS(PDEVICE_OBJECT)> routine) {
        // The wrapper saves the function device before it calls the routine, so that a test can
        // ask the port class about the device after plug has returned.
        start = [this, routine](PDEVICE_OBJECT fdo) {
            this->fdo = fdo;
            return routine(fdo);
        };
        winsim::PlugResult result = kernel.plug(driver, std::make_unique<winsim::BusUnit>());
        unit = result.unit;
        // Set whatever the start returned. A test that expects a failed start clears it, because
        // such a unit is not there to be unplugged.
        plugged = true;
        return result.status;
    }
    // A port of the kind, initialised on the function device with the
    // miniport, whose creation reference is then given up as an adapter does.
    static NTSTATUS install(PDEVICE_OBJECT fdo, TestMiniport& miniport, bool wave, PPORT* out) {
        // Fails early with the miniport untouched: its creation reference is given up further
        // down, after Init has been tried.
        NTSTATUS status = PcNewPort(out, wave ? CLSID_PortWaveCyclic : CLSID_PortTopology);
        if (!NT_SUCCESS(status)) return status;
        status = (*out)->Init(fdo, nullptr, miniport.unknown(), nullptr, nullptr);
        // Given up whether Init succeeded or not. After a success the port's own reference is left
        // and the count is 1; after a failure the count falls to 0.
        miniport.Release();
        if (!NT_SUCCESS(status)) {
            (*out)->Release();
            *out = nullptr;
        }
        return status;
    }

    std::function<NTSTATUS(PDEVICE_OBJECT)> start;
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS entry_status = STATUS_PENDING;
    PDEVICE_OBJECT fdo = nullptr;
    int unit = 0;
    bool plugged = false;
};

// A port answers its own class's interface and refuses the other's; a GUID that is no port class
// gives no port.
TEST_F(PortTest, PortsOfTheTwoClassesAnswerTheirOwnInterfaces) {
    struct Case {
        const GUID* clsid;
        NTSTATUS created;
        const GUID* answered;
        const GUID* refused;
    };
    const Case cases[] = {
        {&CLSID_PortWaveCyclic, STATUS_SUCCESS, &IID_IPortWaveCyclic, &IID_IPortTopology},
        {&CLSID_PortTopology, STATUS_SUCCESS, &IID_IPortTopology, &IID_IPortWaveCyclic},
        {&IID_IPort, STATUS_INVALID_PARAMETER, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // A value that is neither null nor a port shows that a failing PcNewPort writes null
        // itself.
        PPORT port = reinterpret_cast<PPORT>(1);
        ASSERT_EQ(PcNewPort(&port, *c.clsid), c.created);
        if (!c.answered) {
            EXPECT_EQ(port, nullptr);
            continue;
        }
        PVOID object = nullptr;
        ASSERT_EQ(port->QueryInterface(*c.answered, &object), STATUS_SUCCESS);
        EXPECT_EQ(static_cast<IPort*>(object), port);  // one vtable prefix, one object
        static_cast<IPort*>(object)->Release();
        EXPECT_EQ(port->QueryInterface(*c.refused, &object), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(object, nullptr);
        // The answered interface was released above and the refused query took no reference, so
        // the creation reference is the last one and the count returns 0.
        EXPECT_EQ(port->Release(), 0u);
    }
    PcFail(PcFunctionNewPort, STATUS_INSUFFICIENT_RESOURCES, 0);
    PPORT port;
    EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(port, nullptr);
}

TEST_F(PortTest, InitRefusesADescriptorThePortClassCouldNotBuild) {
    struct Case {
        const char* name;
        std::function<void(Filter&)> change;
        NTSTATUS status;
    };
    // A case changes one thing in a valid filter, so a refusal can have no other cause. The sizes
    // sit one byte below the limits: 63 for a plain range of 64, 87 for an audio range of 88.
    const Case cases[] = {
        {"as built", [](Filter&) {}, STATUS_SUCCESS},
        {"no pins", [](Filter& f) { f.descriptor.PinCount = 0; }, STATUS_INVALID_PARAMETER},
        {"a range of 63 bytes", [](Filter& f) { f.analog.FormatSize = 63; }, STATUS_INVALID_PARAMETER},
        {"an audio range of 87 bytes", [](Filter& f) { f.audio.DataRange.FormatSize = 87; },
         STATUS_INVALID_PARAMETER},
        {"an audio-less range of 64 bytes",
         [](Filter& f) {
             // Without the wave format specifier the range counts as a plain one, so 64 bytes are
             // enough where the audio specifier asks for 88.
             f.audio.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE, f.audio.DataRange.FormatSize = 64;
         },
         STATUS_SUCCESS},
        {"a connection from filter pin 2", [](Filter& f) { f.connections[0].FromNodePin = 2; },
         STATUS_INVALID_PARAMETER},
        {"a connection to filter pin 2", [](Filter& f) { f.connections[1].ToNodePin = 2; },
         STATUS_INVALID_PARAMETER},
        {"a connection from node 1", [](Filter& f) { f.connections[1].FromNode = 1; },
         STATUS_INVALID_PARAMETER},
        {"a connection to node 1", [](Filter& f) { f.connections[0].ToNode = 1; }, STATUS_INVALID_PARAMETER},
        {"no nodes left for the connections", [](Filter& f) { f.descriptor.NodeCount = 0; },
         STATUS_INVALID_PARAMETER},
        {"a null range", [](Filter& f) { f.ranges[1] = nullptr; }, STATUS_INVALID_PARAMETER},
    };
    for (bool wave : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wave ? " (wave)" : " (topology)"));
            TestMiniport miniport(wave);
            c.change(miniport.filter);
            PPORT port;
            // The port is created outside the start routine, so that its Init status and its
            // reference count can be read on their own.
            ASSERT_EQ(PcNewPort(&port, wave ? CLSID_PortWaveCyclic : CLSID_PortTopology), STATUS_SUCCESS);
            PDEVICE_OBJECT device = nullptr;
            NTSTATUS status = STATUS_PENDING;
            // The routine reports success even when Init fails. The device then starts in each
            // case, and the unplug below runs the same way for refused and accepted descriptors.
            ASSERT_EQ(plug([&](PDEVICE_OBJECT f) {
                          device = f;
                          status = port->Init(f, nullptr, miniport.unknown(), nullptr, nullptr);
                          miniport.Release();
                          return STATUS_SUCCESS;
                      }),
                      STATUS_SUCCESS);
            EXPECT_EQ(status, c.status);
            // The port holds the miniport after a successful Init only.
            EXPECT_EQ(miniport.references, NT_SUCCESS(c.status) ? 1u : 0u);
            // After a successful Init the miniport still holds the port, which leaves 1. A refused
            // port has no other holder and ends here.
            EXPECT_EQ(port->Release(), NT_SUCCESS(c.status) ? 1u : 0u);
            // The removal parts a port from its miniport.
            EXPECT_EQ(kernel.unplug(unit), STATUS_SUCCESS);
            plugged = false;
            // For an accepted descriptor this takes the count from 1 to 0; for a refused one it
            // was 0 already.
            EXPECT_EQ(miniport.references, 0u);
            EXPECT_EQ(miniport.port, nullptr);
            (void)device;
        }
    }
}

TEST_F(PortTest, InitReturnsTheMiniportsFailures) {
    struct Case {
        const char* name;
        bool answers;
        NTSTATUS init_status;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"the miniport's interface is not answered", false, STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
        {"the miniport's Init fails", true, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMiniport miniport(true);
        miniport.answers = c.answers;
        miniport.init_status = c.init_status;
        NTSTATUS status = STATUS_PENDING;
        PPORT port = nullptr;
        // Here the start returns the status of install, so a failure of Init must also come out of
        // plug as the result of the start.
        ASSERT_EQ(plug([&](PDEVICE_OBJECT f) { return status = install(f, miniport, true, &port); }),
                  c.expected);
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(port, nullptr);
        EXPECT_EQ(miniport.references, 0u);
        plugged = false;
    }
}

// Three slots are filled while five registrations are tried. The repeated name takes no slot, so
// Spare still gets the third and Extra is the one too many.
TEST_F(PortTest, RegistrationKeepsNamesAndConnectionsOfTheDevicesOwnPorts) {
    TestMiniport wave(true), topology(false), spare(false), extra(false);
    PPORT wave_port = nullptr, topology_port = nullptr, spare_port = nullptr, extra_port = nullptr;
    std::vector<NTSTATUS> statuses;
    ASSERT_EQ(plug([&](PDEVICE_OBJECT f) {
                  EXPECT_EQ(install(f, wave, true, &wave_port), STATUS_SUCCESS);
                  EXPECT_EQ(install(f, topology, false, &topology_port), STATUS_SUCCESS);
                  EXPECT_EQ(install(f, spare, false, &spare_port), STATUS_SUCCESS);
                  EXPECT_EQ(install(f, extra, false, &extra_port), STATUS_SUCCESS);
                  // The names are arrays local to the start routine. They are compared after it
                  // has returned, so the registration has to keep copies.
                  WCHAR wave_name[] = u"Wave1-1", topology_name[] = u"Topology", spare_name[] = u"Spare",
                        extra_name[] = u"Extra";
                  // A braced list is evaluated from left to right, which the expected statuses
                  // rely on: a connection needs both its ports registered first.
                  statuses = {
                      PcRegisterSubdevice(f, wave_name, wave_port),
                      PcRegisterSubdevice(f, topology_name, topology_port),
                      PcRegisterSubdevice(f, topology_name, spare_port),  // the name again
                      PcRegisterSubdevice(f, spare_name, spare_port),
                      PcRegisterSubdevice(f, extra_name, extra_port),  // a fourth of three
                      PcRegisterPhysicalConnection(f, wave_port, 0, topology_port, 0),
                      PcRegisterPhysicalConnection(f, wave_port, 2, topology_port, 0),  // no pin 2
                      PcRegisterPhysicalConnection(f, wave_port, 1, extra_port, 0),     // not registered
                  };
                  // The registration keeps its own references.
                  for (PPORT* port : {&wave_port, &topology_port, &spare_port, &extra_port})
                      (*port)->Release();
                  // Success is returned although some registrations were refused, so the device
                  // stays up for the checks that follow.
                  return STATUS_SUCCESS;
              }),
              STATUS_SUCCESS);
    EXPECT_EQ(statuses, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS, STATUS_OBJECT_NAME_COLLISION,
                                               STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS,
                                               STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER}));
    // One element more than the limit, so that a wrongly kept fourth subdevice would show in the
    // count.
    PcSubdeviceInfo subdevices[4];
    ASSERT_EQ(PcSubdevices(fdo, subdevices, 4), 3u);
    EXPECT_EQ(std::u16string(subdevices[0].Name), u"Wave1-1");
    EXPECT_TRUE(subdevices[0].Wave);
    EXPECT_EQ(subdevices[0].Descriptor, &wave.filter.descriptor);
    EXPECT_EQ(std::u16string(subdevices[1].Name), u"Topology");
    EXPECT_FALSE(subdevices[1].Wave);
    PcConnectionInfo connections[2];
    ASSERT_EQ(PcPhysicalConnections(fdo, connections, 2), 1u);
    // From and To are positions in the order of registration: 0 is the wave port, 1 the topology
    // port.
    EXPECT_EQ(connections[0].From, 0u);
    EXPECT_EQ(connections[0].FromPin, 0u);
    EXPECT_EQ(connections[0].To, 1u);
    EXPECT_EQ(connections[0].ToPin, 0u);
    // The unregistered port lives on its miniport's reference alone; the
    // removal releases the subdevices and parts every port from its miniport.
    EXPECT_EQ(kernel.unplug(unit), STATUS_SUCCESS);
    plugged = false;
    for (TestMiniport* m : {&wave, &topology, &spare, &extra}) {
        EXPECT_EQ(m->references, 0u);
        EXPECT_EQ(m->port, nullptr);
    }
}

TEST_F(PortTest, ServiceGroupsServeTheirMembersInADpcAfterTheRequest) {
    Sink first, second;
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(&first), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(&second), STATUS_SUCCESS);
    // One reference from the sink's creation and one taken by AddMember. RemoveMember and the
    // group's end each give theirs back.
    EXPECT_EQ(first.references, 2u);
    TestMiniport miniport(true);
    PPORT port = nullptr;
    ASSERT_EQ(plug([&](PDEVICE_OBJECT f) { return install(f, miniport, true, &port); }), STATUS_SUCCESS);
    PVOID wave = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortWaveCyclic, &wave), STATUS_SUCCESS);
    // Notify of the port, twice before the DPC runs: one service.
    static_cast<IPortWaveCyclic*>(wave)->Notify(group);
    static_cast<IPortWaveCyclic*>(wave)->Notify(group);
    // Notify just queues the DPC; no member is served on the caller's thread.
    EXPECT_EQ(first.services, 0);
    kernel.run_dpcs();
    EXPECT_EQ(first.services, 1);
    EXPECT_EQ(second.services, 1);
    EXPECT_EQ(first.irql, DISPATCH_LEVEL);
    // The record counts the calls, so it shows 2 where the members were served once.
    EXPECT_EQ(PcGetRecord()->Counts[PcFunctionNotify], 2u);
    group->RemoveMember(&first);
    EXPECT_EQ(first.references, 1u);
    group->RequestService();
    kernel.run_dpcs();
    EXPECT_EQ(first.services, 1);
    EXPECT_EQ(second.services, 2);
    // A request still queued keeps the group until its DPC has run.
    group->RequestService();
    // The 1 left belongs to the queued request. The group ends after its DPC, which then releases
    // the second sink and brings it back to 1.
    EXPECT_EQ(group->Release(), 1u);
    kernel.run_dpcs();
    EXPECT_EQ(second.services, 3);
    EXPECT_EQ(second.references, 1u);
    static_cast<IPortWaveCyclic*>(wave)->Release();
    port->Release();
    EXPECT_EQ(kernel.unplug(unit), STATUS_SUCCESS);
    plugged = false;
    PcFail(PcFunctionNewServiceGroup, STATUS_INSUFFICIENT_RESOURCES, 0);
    EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    // group still held the address of the group that ended above, so the null shows that the
    // failing call wrote it.
    EXPECT_EQ(group, nullptr);
}

}  // namespace
}  // namespace port_tests
