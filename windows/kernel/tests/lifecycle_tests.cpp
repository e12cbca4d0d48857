// Units plugged and removed in sequence: which unit number each one gets, and
// how long a removed unit's name stays while handles on it are open.
#include <gmock/gmock.h>

#include "windows/kernel/tests/kernel_test.h"

namespace tvkd_test {
namespace {

// One scripted sequence. The number in a "plug" answer counts attempts and is not reused, even
// after a refusal: with four units present the fifth attempt answers plug 5 with an error, and a
// later success is plug 6. The number in the unit's name is reused: after unplug 2, plug 4 becomes
// Tvkd7360002. While a handle on a removed unit stays open, a new open answers 0xC0000056 and the
// number stays taken; after the last close it answers 0xC0000034 and the number is free. An empty
// dispatch_states is itself a check: no request may reach ControlDispatch during the script.
struct LifecycleCase {
    const char* name;
    // Commands, each followed by the lines it answers ("= ...").
    const char* script;
    // The device state of each request that reaches ControlDispatch.
    std::vector<LONG> dispatch_states;
};

// clang-format off
const LifecycleCase kLifecycleCases[] = {
    {"FourUnitsInStartOrderAndAFifthRefused", R"(
        plug
        = plug 1 status=0x00000000
        plug
        = plug 2 status=0x00000000
        plug
        = plug 3 status=0x00000000
        plug
        = plug 4 status=0x00000000
        plug
        = plug 5 status=0xC000009A
        names
        = link \Device\Tvkd7360001 -> \DosDevices\Tvkd7360001
        = link \Device\Tvkd7360002 -> \DosDevices\Tvkd7360002
        = link \Device\Tvkd7360003 -> \DosDevices\Tvkd7360003
        = link \Device\Tvkd7360004 -> \DosDevices\Tvkd7360004
        = device \DosDevices\Tvkd7360001
        = device \DosDevices\Tvkd7360002
        = device \DosDevices\Tvkd7360003
        = device \DosDevices\Tvkd7360004
        = names end
        unplug 3
        = unplug 3 status=0x00000000
        names
        = link \Device\Tvkd7360001 -> \DosDevices\Tvkd7360001
        = link \Device\Tvkd7360002 -> \DosDevices\Tvkd7360002
        = link \Device\Tvkd7360004 -> \DosDevices\Tvkd7360004
        = device \DosDevices\Tvkd7360001
        = device \DosDevices\Tvkd7360002
        = device \DosDevices\Tvkd7360004
        = names end
    )", {}},
    {"RemovedUnitsNumberGoesToTheNextUnit", R"(
        plug
        = plug 1 status=0x00000000
        plug
        = plug 2 status=0x00000000
        plug
        = plug 3 status=0x00000000
        unplug 2
        = unplug 2 status=0x00000000
        open a \\.\Tvkd7360002
        = open a status=0xC0000034
        plug
        = plug 4 status=0x00000000
        unplug 1
        = unplug 1 status=0x00000000
        unplug 3
        = unplug 3 status=0x00000000
        names
        = link \Device\Tvkd7360002 -> \DosDevices\Tvkd7360002
        = device \DosDevices\Tvkd7360002
        = names end
    )", {}},
    {"NameStaysUntilTheLastCloseOfARemovedUnit", R"(
        plug
        = plug 1 status=0x00000000
        plug
        = plug 2 status=0x00000000
        open a \\.\Tvkd7360002
        = open a status=0x00000000
        process 2
        = process 2
        open b \\.\Tvkd7360002
        = open b status=0x00000000
        unplug 2
        = unplug 2 status=0x00000000
        open c \\.\Tvkd7360002
        = open c status=0xC0000056
        ioctl a 0x222233 5 6
        = ioctl a 0x00222233 status=0x00000000 info=8 5 6
        ioctl b 0x222200 len=8 7
        = ioctl b 0x00222200 status=0xC000000D info=8 7 0
        close a
        = close a status=0x00000000
        open d \\.\Tvkd7360002
        = open d status=0xC0000056
        close b
        = close b status=0x00000000
        open e \\.\Tvkd7360002
        = open e status=0xC0000034
        names
        = link \Device\Tvkd7360001 -> \DosDevices\Tvkd7360001
        = device \DosDevices\Tvkd7360001
        = names end
        plug
        = plug 3 status=0x00000000
        open f \\.\Tvkd7360002
        = open f status=0x00000000
    )", {kDeviceRemoved, kDeviceRemoved}},
    {"RemovedUnitWithAHandleLeavesNoNumberFree", R"(
        plug
        = plug 1 status=0x00000000
        plug
        = plug 2 status=0x00000000
        plug
        = plug 3 status=0x00000000
        plug
        = plug 4 status=0x00000000
        open a \\.\Tvkd7360002
        = open a status=0x00000000
        unplug 2
        = unplug 2 status=0x00000000
        plug
        = plug 5 status=0xC000009A
        close a
        = close a status=0x00000000
        plug
        = plug 6 status=0x00000000
        open b \\.\Tvkd7360002
        = open b status=0x00000000
        ioctl b 0x222243
        = ioctl b 0x00222243 status=0x00000000 info=0
    )", {kDeviceRunning}},
    {"ProcessEndingWithAHandleOpenClosesIt", R"(
        plug
        = plug 1 status=0x00000000
        process 7
        = process 7
        open a \\.\Tvkd7360001
        = open a status=0x00000000
        unplug 1
        = unplug 1 status=0x00000000
        names
        = link \Device\Tvkd7360001 -> \DosDevices\Tvkd7360001
        = device \DosDevices\Tvkd7360001
        = names end
        exit 7
        = exit 7 status=0x00000000
        names
        = names end
        plug
        = plug 2 status=0x00000000
        open b \\.\Tvkd7360001
        = open b status=0x00000000
    )", {}},
};
// clang-format on

void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter from WithParamInterface because KernelTest already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class LifecycleTest : public KernelTest, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(LifecycleTest, Sequence) {
    // Installed after the fixture has loaded the driver and destroyed before TearDown, so it sees
    // the script's requests but not those of the session's end.
    DispatchWatch watch;
    run_script(GetParam().script);
    // Compares order as well as values. A request that is refused later still counts: in the
    // two-handle case both ioctls arrive at a removed unit and one fails, yet two kDeviceRemoved
    // entries are expected.
    EXPECT_THAT(watch.states(), ::testing::ElementsAreArray(GetParam().dispatch_states));
}

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Units, LifecycleTest, ::testing::ValuesIn(kLifecycleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A unit's control device is whole once a program can reach it: when its link
// appears (and later its initialisation ends) its adapter record already
// names the unit's context, so that a request of that moment is served or
// refused as the unit's, never as a device of no kind.
TEST_F(KernelTest, AControlDeviceHasItsContextBeforeItsLinkExists) {
    // What the callback found at the moment of one link, kept so that the checks can run after the
    // plug has finished.
    struct Seen {
        std::string link;
        bool whole;
    };
    std::vector<Seen> seen;
    // The callback runs during the plug, before the unit's start has been answered, so it observes
    // the device half way through its set-up. It only collects; a check made after the plug would
    // miss a context filled in too late.
    kernel().on_link([&](const std::string& link) {
        PDEVICE_OBJECT newest = driver()->DeviceObject;  // IoCreateDevice puts it first
        // Without any device there is no record to look up, and the entry then counts as not
        // whole.
        const AdapterRecord* record = newest ? AdapterRecordOf(newest) : nullptr;
        // Whole means all three: a record, the control device kind and a non-null context.
        seen.push_back({link, record && record->Kind == &kControlDeviceKind && record->Context});
    });
    DeviceContext* unit = plug_running(1);
    // The callback refers to the local vector, while the kernel lives on in the fixture, so it is
    // removed before the body can return, even through a failed ASSERT below.
    kernel().on_link(nullptr);
    ASSERT_NE(unit, nullptr);
    // Exactly one link is expected for one unit. The check is fatal because the lines below index
    // the first entry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].link, "\\Device\\Tvkd7360001");
    EXPECT_TRUE(seen[0].whole);
}

}  // namespace
}  // namespace tvkd_test
