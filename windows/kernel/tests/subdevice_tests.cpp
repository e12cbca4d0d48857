// The unit's port-class subdevices: what each registers and describes, and
// the driver's own copies of the kernel-streaming ids.
#include <gmock/gmock.h>

#include "windows/kernel/ks_ids.h"
#include "windows/kernel/tests/kernel_test.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_test {
namespace {

// Holds the driver's own GUID constants to the port class's definitions of the same ids. A wrong
// digit in one of them would still compile, so the values are compared at run time.
TEST(KernelStreamingIds, AreThePortClasssOwn) {
    struct Case {
        const char* name;
        const GUID& ours;
        const GUID& port_class;
    };
    const Case cases[] = {
        {"KSDATAFORMAT_TYPE_AUDIO", kKsTypeAudio, KSDATAFORMAT_TYPE_AUDIO},
        {"KSDATAFORMAT_SUBTYPE_PCM", kKsSubtypePcm, KSDATAFORMAT_SUBTYPE_PCM},
        {"KSDATAFORMAT_SUBTYPE_ANALOG", kKsSubtypeAnalog, KSDATAFORMAT_SUBTYPE_ANALOG},
        {"KSDATAFORMAT_SPECIFIER_WAVEFORMATEX", kKsSpecifierWaveFormatEx,
         KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
        {"KSDATAFORMAT_SPECIFIER_NONE", kKsSpecifierNone, KSDATAFORMAT_SPECIFIER_NONE},
        {"KSCATEGORY_AUDIO", kKsCategoryAudio, KSCATEGORY_AUDIO},
        {"KSNODETYPE_DAC", kKsNodeDac, KSNODETYPE_DAC},
        {"KSNODETYPE_ADC", kKsNodeAdc, KSNODETYPE_ADC},
        {"KSNODETYPE_SUM", kKsNodeSum, KSNODETYPE_SUM},
        {"KSNODETYPE_SPEAKER", kKsNodeSpeaker, KSNODETYPE_SPEAKER},
        {"KSNODETYPE_LEGACY_AUDIO_CONNECTOR", kKsNodeLegacyAudioConnector, KSNODETYPE_LEGACY_AUDIO_CONNECTOR},
    };
    // An EXPECT rather than an ASSERT lets the loop go on after a mismatch, so one run reports
    // every differing id by its name.
    for (const Case& c : cases) EXPECT_TRUE(IsEqualGUID(c.ours, c.port_class)) << c.name;
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class SubdeviceTest : public KernelTest {};

// The topology filter as the port class sees it: two bridge pins with the
// analog range, one summing node between them, no automation tables.
constexpr const char* kTopologyDescription = R"(
    pc describe 1 Topology
    = pin 0 flow=in comm=none instances=0,0,0 category={DFF21FE4-F70F-11D0-B917-00A0C9223196} name=none automation=none
    = range 0.0 size=64 major={73647561-0000-0010-8000-00AA00389B71} sub={6DBA3190-67BD-11CF-A0F7-0020AFD156E4} spec={0F6417D6-C318-11D0-A43F-00A0C9223196}
    = pin 1 flow=out comm=none instances=0,0,0 category={DFF21CE1-F70F-11D0-B917-00A0C9223196} name={185FEDF7-9905-11D1-95A9-00C04FB925D3} automation=none
    = range 1.0 size=64 major={73647561-0000-0010-8000-00AA00389B71} sub={6DBA3190-67BD-11CF-A0F7-0020AFD156E4} spec={0F6417D6-C318-11D0-A43F-00A0C9223196}
    = node 0 type={DA441A60-C556-11D0-8A2B-00A0C9255AC1} automation=none
    = connection -1 0 -> 0 1
    = connection 0 0 -> -1 1
    = pc end
)";

// In a connection, node -1 is the filter itself, so the two lines trace one path: filter pin 0
// into the sum's pin 1, then the sum's pin 0 out to filter pin 1. On a node, pin 1 is thus the
// input and pin 0 the output.
TEST_F(SubdeviceTest, TheTopologyFilterHasTwoBridgePinsOneSumAndTwoConnections) {
    run_script(R"(
        plug
        = plug 1 status=0x00000000
    )");
    // The unit plugged by the script above is still there, so this second script can describe its
    // filter.
    run_script(kTopologyDescription);
}

// The wave filter's name carries the unit's number (Wave3-1 for unit 3), while the topology is
// called Topology on every unit and is told apart by the unit number alone. Four units are plugged
// before the list is taken, so a subdevice or connection registered under the wrong unit would
// show. Each connection runs from the wave filter's pin 0, which flows out, to the topology's pin
// 0, which flows in.
TEST_F(SubdeviceTest, EachUnitRegistersItsWaveFilterAndTopologyJoinedAtPinZero) {
    run_script(R"(
        plug
        = plug 1 status=0x00000000
        plug
        = plug 2 status=0x00000000
        plug
        = plug 3 status=0x00000000
        plug
        = plug 4 status=0x00000000
        pc list
        = subdevice 1 Topology
        = subdevice 1 Wave1-1
        = connection 1 Wave1-1 0 -> Topology 0
        = subdevice 2 Topology
        = subdevice 2 Wave2-1
        = connection 2 Wave2-1 0 -> Topology 0
        = subdevice 3 Topology
        = subdevice 3 Wave3-1
        = connection 3 Wave3-1 0 -> Topology 0
        = subdevice 4 Topology
        = subdevice 4 Wave4-1
        = connection 4 Wave4-1 0 -> Topology 0
        = pc end
    )");
}

// The removal releases the two subdevices' ports before the power object, so
// that the miniports have let the adapter interface go when the unit's
// teardown runs from the power object's last release.
TEST_F(SubdeviceTest, TheRemovalReleasesTheSubdevicesBeforeThePowerObject) {
    run_script(R"(
        plug
        = plug 1 status=0x00000000
    )");
    // Fetched while the unit is still plugged; after the removal the pointer serves only as a
    // value to compare with the log.
    PDEVICE_OBJECT fdo = function_device(1);
    PcRecord* record = PcGetRecord();
    // Remembering the count here leaves the calls made during the plug out of the search below.
    ULONG from = record->Calls;
    run("unplug 1");
    std::vector<ULONG> releases;
    // The second bound keeps the index inside the log even if the count of calls has gone past its
    // capacity.
    for (ULONG i = from; i < record->Calls && i < PC_RECORD_CALLS; i++) {
        const PcCall& call = record->Log[i];
        // Other port-class calls, and releases for other devices, do not bear on the order tested
        // here.
        if (call.Device == fdo &&
            (call.Function == PcFunctionReleaseSubdevice || call.Function == PcFunctionReleasePowerObject))
            releases.push_back(call.Function);
    }
    // The match is exact in order and number: a missing or third subdevice release fails it just
    // as an early release of the power object does.
    EXPECT_THAT(releases, ::testing::ElementsAre(PcFunctionReleaseSubdevice, PcFunctionReleaseSubdevice,
                                                 PcFunctionReleasePowerObject));
    // The unit's context must be gone as well, which shows that the teardown ran to its end.
    EXPECT_EQ(context_of(1), nullptr);
}

// The wave filter: bridge pins 0 and 3, the playback pin 1 and the recording
// pin 2 with the 88-byte PCM range, a DAC and an ADC.
TEST_F(SubdeviceTest, TheWaveFilterHasTheFourPinsTheirRangesAndTwoConverters) {
    // The connections form two separate paths. Playback enters at pin 1, passes node 0, the DAC,
    // and leaves at pin 0; recording enters at pin 3, passes node 1, the ADC, and leaves at pin 2.
    // The streaming pins 1 and 2 allow one instance each, the bridge pins none. Their ranges are
    // 88 bytes because the audio range adds five 4-byte limits (channels, lowest and highest bits,
    // lowest and highest rate) to the 64-byte header, and 84 is padded to a multiple of 8.
    run_script(R"(
        plug
        = plug 1 status=0x00000000
        pc describe 1 Wave1-1
        = pin 0 flow=out comm=none instances=0,0,0 category={6994AD04-93EF-11D0-A3CC-00A0C9223196} name=none automation=none
        = range 0.0 size=64 major={73647561-0000-0010-8000-00AA00389B71} sub={6DBA3190-67BD-11CF-A0F7-0020AFD156E4} spec={0F6417D6-C318-11D0-A43F-00A0C9223196}
        = pin 1 flow=in comm=sink instances=1,1,0 category={6994AD04-93EF-11D0-A3CC-00A0C9223196} name=none automation=none
        = range 1.0 size=88 major={73647561-0000-0010-8000-00AA00389B71} sub={00000001-0000-0010-8000-00AA00389B71} spec={05589F81-C356-11CE-BF01-00AA0055595A} channels=2 bits=16..32 rate=44100..44100
        = pin 2 flow=out comm=sink instances=1,1,0 category={6994AD04-93EF-11D0-A3CC-00A0C9223196} name={6994AD04-93EF-11D0-A3CC-00A0C9223196} automation=none
        = range 2.0 size=88 major={73647561-0000-0010-8000-00AA00389B71} sub={00000001-0000-0010-8000-00AA00389B71} spec={05589F81-C356-11CE-BF01-00AA0055595A} channels=2 bits=16..32 rate=44100..44100
        = pin 3 flow=in comm=none instances=0,0,0 category={6994AD04-93EF-11D0-A3CC-00A0C9223196} name=none automation=none
        = range 3.0 size=64 major={73647561-0000-0010-8000-00AA00389B71} sub={6DBA3190-67BD-11CF-A0F7-0020AFD156E4} spec={0F6417D6-C318-11D0-A43F-00A0C9223196}
        = node 0 type={507AE360-C554-11D0-8A2B-00A0C9255AC1} automation=none
        = node 1 type={4D837FE0-C555-11D0-8A2B-00A0C9255AC1} automation=none
        = connection -1 1 -> 0 1
        = connection 0 0 -> -1 0
        = connection -1 3 -> 1 1
        = connection 1 0 -> -1 2
        = pc end
    )");
}

}  // namespace
}  // namespace tvkd_test
