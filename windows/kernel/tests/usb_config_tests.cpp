// The unit's USB configuration, seen from the unit's control traffic: the
// default unit's start and removal, descriptors of other lengths and shapes,
// every control request failing and the unit going away at each one, the
// interface selections, and the host controller's name.
#include <gmock/gmock.h>

#include <cstring>
#include <optional>

#include "windows/kernel/driver.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/tests/kernel_test.h"
#include "windows/kernel/usb_config.h"
#include "windows/sim/usb/default_unit.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kOk = "status=0x00000000 usbd=0x00000000";
constexpr const char* kFailed = "status=0xC0000001 usbd=0xC0000004";  // the bus's failure
constexpr const char* kGone = "status=0xC000009D usbd=0xC0007000";    // a unit gone
constexpr const char* kStarted = "status=0x00000000";
constexpr const char* kNoResources = "status=0xC000009A";

// One control request of a start: what is asked, and the answer's tail after
// the status (bytes or pipes of a success).
struct Request {
    std::string asked;
    std::string kind;     // "get-descriptor", "select-configuration", "select-interface"
    std::string success;  // e.g. "bytes=18"
};

std::string line(const Request& request, const char* status) {
    std::string tail;
    if (request.kind == "get-descriptor") {
        tail = std::string(" bytes=") + (std::strcmp(status, kOk) == 0 ? request.success.substr(6) : "0");
    } else if (request.kind == "select-interface") {
        tail = std::string(" pipes=") + (std::strcmp(status, kOk) == 0 ? request.success.substr(6) : "0");
    }
    return request.asked + " -> " + status + tail;
}

// A start's requests over a unit that sends `sent` bytes of its configuration
// descriptor, which claims `total` (wTotalLength): both descriptors (80 bytes
// first, then wTotalLength), the configuration, the MIDI interface in the
// alternate setting MidiInLite says, then the audio bindings' interfaces in
// alternate 0; cut after `count` requests.
std::vector<Request> start_requests(size_t sent, size_t total, int midiPipes = 2, int midiAlternate = 0,
                                    size_t count = 7) {
    auto bytes = [sent](size_t asked) { return "bytes=" + std::to_string(std::min(asked, sent)); };
    std::vector<Request> requests = {
        {"get-descriptor type=1 index=0 length=18", "get-descriptor", "bytes=18"},
        {"get-descriptor type=2 index=0 length=80", "get-descriptor", bytes(80)},
        {"get-descriptor type=2 index=0 length=" + std::to_string(total), "get-descriptor", bytes(total)},
        {"select-configuration interfaces=4", "select-configuration", ""},
        {"select-interface interface=3 alternate=" + std::to_string(midiAlternate), "select-interface",
         "pipes=" + std::to_string(midiPipes)},
        {"select-interface interface=1 alternate=0", "select-interface", "pipes=0"},
        {"select-interface interface=2 alternate=0", "select-interface", "pipes=0"},
    };
    requests.resize(std::min(count, requests.size()));
    return requests;
}

std::vector<Request> default_start(int midiAlternate = 0) {
    return start_requests(TVKD_USB_DEFAULT_TOTAL_LENGTH, TVKD_USB_DEFAULT_TOTAL_LENGTH, 2, midiAlternate);
}

std::vector<std::string> lines(const std::vector<Request>& requests) {
    std::vector<std::string> out;
    for (const Request& request : requests) {
        out.push_back(line(request, kOk));
    }
    return out;
}

const std::string kDeconfigured = std::string("select-configuration none -> ") + kOk;

// ---- Descriptors ------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

Bytes interface_descriptor(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t subclass) {
    return {9, 0x04, number, alternate, endpoints, 0x01, subclass, 0x00, 0};
}

Bytes endpoint_descriptor(uint8_t address, uint8_t attributes, uint16_t size) {
    return {7, 0x05, address, attributes, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0};
}

// A configuration descriptor of the parts, its wTotalLength their length
// unless given.
Bytes configuration(uint8_t interfaces, const std::vector<Bytes>& parts, std::optional<uint16_t> total = {}) {
    Bytes out = {9, 0x02, 0, 0, interfaces, 1, 0, 0x80, 50};
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    uint16_t length = total ? *total : static_cast<uint16_t>(out.size());
    out[2] = static_cast<uint8_t>(length);
    out[3] = static_cast<uint8_t>(length >> 8);
    return out;
}

// The four interfaces with no audio endpoint, and the MIDI interface's
// alternate 0 with the endpoints given.
Bytes small_unit(const std::vector<Bytes>& midiEndpoints, uint8_t claimedInterfaces = 4) {
    std::vector<Bytes> parts = {interface_descriptor(0, 0, 0, 0x01), interface_descriptor(1, 0, 0, 0x02),
                                interface_descriptor(2, 0, 0, 0x02),
                                interface_descriptor(3, 0, static_cast<uint8_t>(midiEndpoints.size()), 0x03)};
    parts.insert(parts.end(), midiEndpoints.begin(), midiEndpoints.end());
    return configuration(claimedInterfaces, parts);
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

const Bytes kMidiOut = endpoint_descriptor(0x03, 0x02, 64);
const Bytes kMidiIn = endpoint_descriptor(0x84, 0x02, 64);

// ---- Starts, from their traffic ----------------------------------------------

struct TrafficCase {
    std::string name;
    std::function<void(winsim::Kernel&)> registry;  // before the driver loads
    std::string plugOptions;
    const char* plugStatus;
    std::vector<std::string> traffic;  // of the start
    // Commands after the start, each followed by its answer lines ("= ...").
    std::string then;
};

void PrintTo(const TrafficCase& c, std::ostream* os) { *os << c.name; }

// The default unit's start with the K-th request failing, or the unit going
// away at it. A failure before the audio bindings fails the start (and a
// descriptor read deconfigures the unit); the audio bindings' failures leave
// it as it is.
TrafficCase request_fails(int k, bool goesAway) {
    std::vector<Request> start = default_start();
    std::vector<std::string> traffic;
    for (int i = 1; i <= static_cast<int>(start.size()); ++i) {
        const Request& request = start[i - 1];
        if (i < k) {
            traffic.push_back(line(request, kOk));
        } else if (i == k) {
            traffic.push_back(line(request, goesAway ? kGone : kFailed));
        } else if (k >= 6) {
            // the start goes on: a unit gone refuses the rest
            traffic.push_back(line(request, goesAway ? kGone : kOk));
        }
    }
    bool startFails = k <= 5;
    // The whole descriptor was read: the deconfiguration follows, at the
    // undoing of a start that failed or at the removal of a unit gone.
    if (k >= 4 && (startFails || goesAway)) {
        traffic.push_back(std::string("select-configuration none -> ") + (goesAway ? kGone : kOk));
    }
    return {std::string(goesAway ? "GoesAwayAtRequest" : "FailsAtRequest") + std::to_string(k), nullptr,
            std::string(goesAway ? "unplug-at=" : "fail-request=") + std::to_string(k),
            startFails ? kNoResources : kStarted, traffic,
            // A unit gone was removed, a unit whose start failed never ran.
            startFails || goesAway ? "names\n= names end\n" : ""};
}

std::vector<TrafficCase> traffic_cases() {
    std::vector<TrafficCase> cases = {
        {"DefaultUnit", nullptr, "", kStarted, lines(default_start()), ""},
        {"DefaultUnitFromTheBussThread", nullptr, "async", kStarted, lines(default_start()), ""},
        // MidiInLite chooses the MIDI interface's alternate setting at the start;
        // a later set changes the settings only.
        {"MidiInLiteAtTheStart",
         [](winsim::Kernel& kernel) { kernel.set_registry_dword(kSettingsKey, "MidiInLite", 1); }, "",
         kStarted, lines(default_start(1)),
         R"(open a \\.\Tvkd7360001
            = open a status=0x00000000
            ioctl a 0x2221EF 1 4 1 1 0 1 0 0 -1
            = ioctl a 0x002221EF status=0x00000000 info=36 1 4 1 1 0 1 0 0 2
            traffic 1
            = traffic end
            ioctl a 0x2221EB len=36
            = ioctl a 0x002221EB status=0x00000000 info=36 1 4 1 1 0 1 0 0 1
            close a
            = close a status=0x00000000
         )"},
        // The removal deconfigures the unit.
    };
    const std::string removal =
        "unplug 1\n= unplug 1 status=0x00000000\ntraffic 1\n= select-configuration none -> " +
        std::string(kGone) + "\n= traffic end\n";
    const std::string neverRan = "names\n= names end\n";
    std::vector<std::string> undone = {kDeconfigured};
    auto with = [](std::vector<std::string> first, const std::vector<std::string>& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    // The removal deconfigures the unit (which, gone, refuses it).
    cases.push_back({"RemovedUnitIsDeconfigured", nullptr, "", kStarted, lines(default_start()), removal});
    // A unit whose whole configuration descriptor is shorter than the first
    // read's 80 bytes: it sends what it has, and the second read asks for it.
    Bytes shorter = small_unit({kMidiOut, kMidiIn});
    cases.push_back({"DescriptorShorterThan80Bytes", nullptr, "descriptor=" + hex(shorter), kStarted,
                     lines(start_requests(59, 59)), ""});
    // A wTotalLength below the configuration descriptor's own 9 bytes ends the
    // configuration after the first read.
    Bytes tooShort = configuration(4, {}, 8);
    cases.push_back({"TotalLengthBelow9", nullptr, "descriptor=" + hex(tooShort), kNoResources,
                     lines(start_requests(9, 8, 2, 0, 2)), neverRan});
    // A second read that returns fewer bytes than wTotalLength claims.
    Bytes claimsMore = small_unit({kMidiOut, kMidiIn});
    claimsMore[2] = 100;
    cases.push_back({"SecondReadShorterThanTotalLength", nullptr, "descriptor=" + hex(claimsMore),
                     kNoResources, lines(start_requests(59, 100, 2, 0, 3)), neverRan});
    // A MIDI interface with one endpoint: no second MIDI pipe, so the start
    // fails and is undone.
    Bytes oneEndpoint = small_unit({kMidiOut});
    cases.push_back({"MidiInterfaceWithOneEndpoint", nullptr, "descriptor=" + hex(oneEndpoint), kNoResources,
                     with(lines(start_requests(52, 52, 1, 0, 5)), undone), neverRan});
    // A descriptor that claims more interfaces than the driver's eight slots.
    Bytes claimsTen = small_unit({kMidiOut, kMidiIn}, 10);
    cases.push_back({"DescriptorClaimsTenInterfaces", nullptr, "descriptor=" + hex(claimsTen), kStarted,
                     lines(start_requests(59, 59)), removal});
    for (int k = 1; k <= 7; ++k) {
        cases.push_back(request_fails(k, false));
        cases.push_back(request_fails(k, true));
    }
    return cases;
}

class UsbTrafficTest : public KernelTest, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(UsbTrafficTest, Start) {
    const TrafficCase& c = GetParam();
    if (c.registry) {
        restart(c.registry);
    }
    std::string plug = "plug" + (c.plugOptions.empty() ? "" : " " + c.plugOptions);
    EXPECT_THAT(run(plug), ElementsAre(std::string("plug 1 ") + c.plugStatus));
    EXPECT_THAT(traffic(1), ElementsAreArray(c.traffic));
    DeviceContext* device = context_of(1);
    if (NT_SUCCESS(session_->unit(1)->plug_status()) && session_->unit(1)->plugged()) {
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(session_->unit(1)->configured());
        EXPECT_NE(device->Usb.ConfigurationHandle, nullptr);
    } else {
        // Nothing of the configuration is left: no context, no block but the
        // registry path copy.
        EXPECT_EQ(device, nullptr);
        size_t blocks = 0;
        for (const winsim::PoolTag& tag : kernel().pool()) {
            blocks += tag.blocks;
        }
        EXPECT_EQ(blocks, 1u);
    }
    run_script(c.then);
}

INSTANTIATE_TEST_SUITE_P(Usb, UsbTrafficTest, ::testing::ValuesIn(traffic_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- What the driver keeps of the configuration -------------------------------

class UsbConfigurationTest : public KernelTest {};

// The default unit's pipes as the driver binds them: both MIDI endpoints, the
// audio ones null until their streaming alternate is selected.
TEST_F(UsbConfigurationTest, BindingsOfTheDefaultUnit) {
    DeviceContext* device = plug_running(1);
    ASSERT_NE(device, nullptr);
    std::optional<winsim::UsbUnit> unit = session_->unit(1);
    ASSERT_TRUE(unit.has_value());
    EXPECT_EQ(device->MidiEndpoints[0].PipeHandle, unit->pipe(0x03));
    EXPECT_EQ(device->MidiEndpoints[1].PipeHandle, unit->pipe(0x84));
    EXPECT_NE(device->MidiEndpoints[0].PipeHandle, nullptr);
    EXPECT_NE(device->MidiEndpoints[1].PipeHandle, nullptr);
    EXPECT_EQ(device->AudioEndpoints[0].PipeHandle, nullptr);
    EXPECT_EQ(device->AudioEndpoints[1].PipeHandle, nullptr);
    EXPECT_EQ(device->AudioEndpoints[0].InterfaceIndex, kPlaybackInterface);
    EXPECT_EQ(device->AudioEndpoints[1].InterfaceIndex, kCaptureInterface);
    for (int i : {1, 2, 3}) {
        EXPECT_EQ(unit->alternate(static_cast<UCHAR>(i)), 0) << "interface " << i;
    }
    EXPECT_EQ(device->Usb.ConfigurationDescriptorLength, TVKD_USB_DEFAULT_TOTAL_LENGTH);
    EXPECT_EQ(std::memcmp(device->Usb.ConfigurationDescriptor, kDefaultUnitConfigurationDescriptor,
                          TVKD_USB_DEFAULT_TOTAL_LENGTH),
              0);
    EXPECT_EQ(std::memcmp(device->Usb.DeviceDescriptor, kDefaultUnitDeviceDescriptor, 18), 0);
}

// An alternate setting the descriptor does not have: refused without a
// request, the interface's information as it was.
TEST_F(UsbConfigurationTest, SelectInterfaceOfAnAbsentAlternate) {
    DeviceContext* device = plug_running(1);
    ASSERT_NE(device, nullptr);
    traffic(1);
    PUSBD_INTERFACE_INFORMATION before = device->Usb.InterfaceInformation[kPlaybackInterface];
    for (LONG alternate : {2, 7}) {
        EXPECT_EQ(SelectInterface(device, kPlaybackInterface, alternate), FALSE) << alternate;
    }
    EXPECT_EQ(SelectInterface(device, 6, 0), FALSE);
    EXPECT_THAT(traffic(1), ::testing::IsEmpty());
    EXPECT_EQ(device->Usb.InterfaceInformation[kPlaybackInterface], before);
    // The streaming alternate is there: selected, with its endpoint's pipe.
    EXPECT_EQ(SelectInterface(device, kPlaybackInterface, 1), TRUE);
    EXPECT_THAT(traffic(1),
                ElementsAre(std::string("select-interface interface=1 alternate=1 -> ") + kOk + " pipes=1"));
    PUSBD_INTERFACE_INFORMATION selected = device->Usb.InterfaceInformation[kPlaybackInterface];
    ASSERT_NE(selected, nullptr);
    ASSERT_EQ(selected->NumberOfPipes, 1u);
    EXPECT_EQ(selected->Pipes[0].EndpointAddress, 0x01);
    EXPECT_EQ(selected->Pipes[0].PipeHandle, session_->unit(1)->pipe(0x01));
}

// ---- The host controller's name ----------------------------------------------

struct ControllerCase {
    const char* name;
    size_t characters;
    std::optional<ULONG> lengthWord;  // the bus's, when it differs from the name's
    LONG nameBytes;                   // the reply's byte length
};

void PrintTo(const ControllerCase& c, std::ostream* os) { *os << c.name; }

const ControllerCase kControllerCases[] = {
    {"FortyCharacters", 40, std::nullopt, 80},
    {"NoCharacter", 0, std::nullopt, 0},
    {"OneThousandAndTwentyFourCharacters", 1024, std::nullopt, 2048},
    // The length word the bus reports is larger than the reply holds.
    {"LengthWordBeyondTheReply", 40, 2000, 2048},
    {"LengthWordThatWouldOverflow", 40, 0x80000001u, 2048},
};

class HostControllerTest : public KernelTest, public ::testing::WithParamInterface<ControllerCase> {};

TEST_P(HostControllerTest, Reply) {
    const ControllerCase& c = GetParam();
    winsim::UsbUnitOptions options;
    options.controller_name.clear();
    for (size_t i = 0; i < c.characters; ++i) {
        options.controller_name += static_cast<char16_t>(u'A' + i % 26);
    }
    options.controller_length = c.lengthWord;
    ASSERT_EQ(session_->plug(options).plug_status(), STATUS_SUCCESS);
    winsim::Process process = kernel().process(1);
    winsim::OpenResult opened = process.open("\\\\.\\Tvkd7360001");
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    traffic(1);

    uint8_t* memory = process.map(sizeof(HostControllerReply));
    std::memset(memory, 0xA5, sizeof(HostControllerReply));
    winsim::IoResult result = process.ioctl(opened.handle, TVKD_IOCTL_GET_HOST_CONTROLLER, memory,
                                            sizeof(HostControllerReply), memory, sizeof(HostControllerReply));
    std::vector<uint8_t> reply(memory, memory + sizeof(HostControllerReply));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_THAT(traffic(1), ElementsAre("controller-name length=2054 -> status=0x00000000"));
    LONG nameBytes;
    std::memcpy(&nameBytes, reply.data() + 4, 4);
    EXPECT_EQ(nameBytes, c.nameBytes);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 4), std::vector<uint8_t>(4, 0xA5))
        << "the first word is not written";
    size_t nameCopied = std::min<size_t>(c.characters * 2, static_cast<size_t>(c.nameBytes));
    EXPECT_EQ(std::memcmp(reply.data() + 8, options.controller_name.data(), nameCopied), 0);
    size_t written = 0;
    for (size_t i = 8 + static_cast<size_t>(c.nameBytes); i < reply.size(); ++i) {
        written += reply[i] != 0xA5;
    }
    EXPECT_EQ(written, 0u) << "bytes written past the name";
    EXPECT_EQ(process.close(opened.handle), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Usb, HostControllerTest, ::testing::ValuesIn(kControllerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A removed unit's open handle: STATUS_DELETE_PENDING, no request, the record
// untouched; the configuration requests still answer.
TEST_F(HostControllerTest, RemovedUnitsHandleIsRefused) {
    ASSERT_NE(plug_running(1), nullptr);
    run_script(R"(
        open a \\.\Tvkd7360001
        = open a status=0x00000000
        unplug 1
        = unplug 1 status=0x00000000
        ioctl a 0x2221EB len=36
        = ioctl a 0x002221EB status=0x00000000 info=36 1 4 1 1 0 1 0 0 1
    )");
    traffic(1);
    std::vector<std::string> out = run("ioctl a 0x22203F len=2056 0xA5A5A5A5 0xA5A5A5A5");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("ioctl a 0x0022203F status=0xC0000056 ", 0), 0u) << out[0];
    EXPECT_NE(out[0].find(" -1515870811 -1515870811 0 0"), std::string::npos) << out[0];
    EXPECT_THAT(traffic(1), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tvkd_test
