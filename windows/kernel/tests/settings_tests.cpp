// The driver settings: what sets, gets, stream starts and stops and unit
// starts do to the two copies, the notification and the registry, word for
// word; and how the registry's values are read.
#include <gmock/gmock.h>

#include <optional>

#include "windows/kernel/driver.h"
#include "windows/kernel/tests/kernel_test.h"

namespace tvkd_test {
namespace {

// The registry's two values as the driver saved them; nullopt when missing.
struct Saved {
    std::optional<ULONG> bufSize;
    std::optional<ULONG> midiInLite;
    bool operator==(const Saved&) const = default;
};

std::optional<ULONG> dword(winsim::Kernel& kernel, const char* name) {
    std::optional<winsim::RegistryValue> value = kernel.registry_value(kSettingsKey, name);
    if (!value || value->type != REG_DWORD || value->data.size() != 4) {
        return std::nullopt;
    }
    ULONG word;
    std::memcpy(&word, value->data.data(), 4);
    return word;
}

std::ostream& operator<<(std::ostream& out, const Saved& saved) {
    auto text = [](std::optional<ULONG> v) { return v ? std::to_string(*v) : std::string("missing"); };
    return out << "BufSize2 " << text(saved.bufSize) << ", MidiInLite " << text(saved.midiInLite);
}

std::vector<LONG> words(const DriverConfig& config) {
    const LONG* at = &config.Option0;
    return std::vector<LONG>(at, at + 8);
}

// One step of a sequence: commands with the lines they answer, then what the
// registry and the active copy hold.
struct Step {
    std::string script;
    Saved saved;
    std::vector<LONG> active;
};

struct SettingsCase {
    const char* name;
    std::function<void(winsim::Kernel&)> registry;  // before the driver loads
    std::vector<Step> steps;
};

std::vector<LONG> active_words() {
    SettingsBlock* settings = TvkdDriverState().Settings;
    KIRQL irql;
    KeAcquireSpinLock(&settings->Lock, &irql);
    DriverConfig active = settings->Active;
    KeReleaseSpinLock(&settings->Lock, irql);
    return words(active);
}

class SettingsTest : public KernelTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTest, Sequence) {
    const SettingsCase& c = GetParam();
    if (c.registry) {
        restart(c.registry);
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const Step& step = c.steps[i];
        run_script(step.script);
        EXPECT_EQ((Saved{dword(kernel(), "BufSize2"), dword(kernel(), "MidiInLite")}), step.saved);
        EXPECT_EQ(active_words(), step.active);
    }
}

const std::vector<LONG> kDefaults = {1, 4, 1, 1, 0, 1, 0, 0};

// The two units of several cases, each with a handle open.
constexpr const char* kTwoUnits = R"(
    plug
    = plug 1 status=0x00000000
    plug
    = plug 2 status=0x00000000
    open a \\.\Tvkd7360001
    = open a status=0x00000000
    open b \\.\Tvkd7360002
    = open b status=0x00000000
    event r
    = event r handle=0x0000000C
    event u
    = event u handle=0x00000010
    ioctl a 0x222153 0 1 $r 0 $u 0
    = ioctl a 0x00222153 status=0x00000000 info=24 0 1 12 1 16 2
)";

std::string with_two_units(const char* rest) { return std::string(kTwoUnits) + rest; }

// Strings built once, so that the steps may point at them.
const std::string kIdleSet = with_two_units(R"(
    ioctl a 0x2221EF 1 6 1 1 0 1 0 0 -1
    = ioctl a 0x002221EF status=0x00000000 info=36 1 6 1 1 0 1 0 0 0
    = set r t=0
    ioctl b 0x2221EB len=36
    = ioctl b 0x002221EB status=0x00000000 info=36 1 6 1 1 0 1 0 0 1
)");
const std::string kSetWhileStreaming = with_two_units(R"(
    stream start 1
    = stream start 1 count=1
    ioctl b 0x2221EF 1 6 1 1 0 1 0 0 -1
    = ioctl b 0x002221EF status=0x00000000 info=36 1 6 1 1 0 1 0 0 1
    = set r t=0
    ioctl a 0x2221EB len=36
    = ioctl a 0x002221EB status=0x00000000 info=36 1 6 1 1 0 1 0 0 1
)");
const std::string kMidiInLite = with_two_units(R"(
    ioctl a 0x2221EF 1 4 1 1 0 1 0 1 -1
    = ioctl a 0x002221EF status=0x00000000 info=36 1 4 1 1 0 1 0 1 2
    = set r t=0
    ioctl a 0x2221EF 1 5 1 1 0 1 0 1 -1
    = ioctl a 0x002221EF status=0x00000000 info=36 1 5 1 1 0 1 0 1 2
    = set r t=0
)");
const std::string kRefusedSets = with_two_units(R"(
    ioctl a 0x2221EF 1 8 1 1 0 1 0 1 -7
    = ioctl a 0x002221EF status=0xC000000D info=36 1 8 1 1 0 1 0 1 -7
    ioctl a 0x2221EF 0 -1 0 0 3 0 3 1 -7
    = ioctl a 0x002221EF status=0xC000000D info=36 0 -1 0 0 3 0 3 1 -7
    ioctl a 0x2221EB len=36
    = ioctl a 0x002221EB status=0x00000000 info=36 1 4 1 1 0 1 0 0 1
)");

const SettingsCase kCases[] = {
    {"BufSizeSetWhileIdle",
     nullptr,
     {{kIdleSet, {6, 0}, {1, 6, 1, 1, 0, 1, 0, 0}},
      // A restart of both units starts them with the saved BufSize.
      {R"(
        close a
        = close a status=0x00000000
        close b
        = close b status=0x00000000
        unplug 1
        = unplug 1 status=0x00000000
        unplug 2
        = unplug 2 status=0x00000000
        plug
        = plug 3 status=0x00000000
        open c \\.\Tvkd7360001
        = open c status=0x00000000
        ioctl c 0x2221EB len=36
        = ioctl c 0x002221EB status=0x00000000 info=36 1 6 1 1 0 1 0 0 1
       )",
       {6, 0},
       {1, 6, 1, 1, 0, 1, 0, 0}}}},
    {"BufSizeSetWhileAStreamRunsWaitsForTheLastStop",
     nullptr,
     {{kSetWhileStreaming, {6, 0}, kDefaults},
      // A stream on the other unit: the change waits for both.
      {R"(
        stream start 2
        = stream start 2 count=2
        stream stop 1
        = stream stop 1 count=1
        = set r t=0
       )",
       {6, 0},
       kDefaults},
      {R"(
        stream stop 2
        = stream stop 2 count=0
        = set r t=0
        stream start 1
        = stream start 1 count=1
        stream stop 1
        = stream stop 1 count=0
       )",
       {6, 0},
       {1, 6, 1, 1, 0, 1, 0, 0}}}},
    {"MidiInLiteWaitsForTheUnitsRestart",
     nullptr,
     {{kMidiInLite, {5, 1}, {1, 5, 1, 1, 0, 1, 0, 0}},
      {R"(
        close a
        = close a status=0x00000000
        unplug 1
        = unplug 1 status=0x00000000
        plug
        = plug 3 status=0x00000000
        ioctl b 0x2221EF 1 5 1 1 0 1 0 1 -1
        = ioctl b 0x002221EF status=0x00000000 info=36 1 5 1 1 0 1 0 1 0
       )",
       {5, 1},
       {1, 5, 1, 1, 0, 1, 0, 1}}}},
    {"PlayAdjustChangedWhileDisabledCountsAsEqual",
     nullptr,
     {{with_two_units(R"(
        ioctl a 0x2221EF 1 4 1 0 0 1 0 0 -1
        = ioctl a 0x002221EF status=0x00000000 info=36 1 4 1 0 0 1 0 0 0
        = set r t=0
        stream start 1
        = stream start 1 count=1
        ioctl a 0x2221EF 5 4 0 0 9 1 0 0 -1
        = ioctl a 0x002221EF status=0x00000000 info=36 5 4 0 0 9 1 0 0 0
        = set r t=0
        stream stop 1
        = stream stop 1 count=0
       )"),
       {4, 0},
       {5, 4, 0, 0, 9, 1, 0, 0}}}},
    // Outside 0..7 a BufSize would index the table out of its bounds: nothing
    // is stored, applied, notified or saved, and Result is not written.
    {"BufSizeOutsideItsRangeIsRefusedWithoutEffect", nullptr, {{kRefusedSets, {}, kDefaults}}},
    {"RegistryBufSizeTakesItsLow16BitsLimitedTo7",
     [](winsim::Kernel& kernel) {
         kernel.set_registry_dword(kSettingsKey, "BufSize2", 65543);
         kernel.set_registry_dword(kSettingsKey, "MidiInLite", 0x20002);
     },
     {{R"(
        plug
        = plug 1 status=0x00000000
        open a \\.\Tvkd7360001
        = open a status=0x00000000
        ioctl a 0x2221EB len=36
        = ioctl a 0x002221EB status=0x00000000 info=36 1 7 1 1 0 1 0 2 1
       )",
       {65543, 0x20002},
       {1, 7, 1, 1, 0, 1, 0, 2}},
      // The removal saves the pending copy: BufSize as it is, MidiInLite as 0 or 1.
      {R"(
        close a
        = close a status=0x00000000
        unplug 1
        = unplug 1 status=0x00000000
       )",
       {7, 1},
       {1, 7, 1, 1, 0, 1, 0, 2}}}},
    // A unit's start while a stream runs elsewhere changes neither copy; one
    // while nothing runs returns the six words that do not persist to their
    // defaults and takes BufSize and MidiInLite from the registry.
    {"UnitStartLoadsOnlyWhileIdle",
     nullptr,
     {{R"(
        plug
        = plug 1 status=0x00000000
        open a \\.\Tvkd7360001
        = open a status=0x00000000
        ioctl a 0x2221EF 0 2 0 0 -3 0 5 1 -1
        = ioctl a 0x002221EF status=0x00000000 info=36 0 2 0 0 -3 0 5 1 2
        stream start 1
        = stream start 1 count=1
        plug
        = plug 2 status=0x00000000
        ioctl a 0x2221EB len=36
        = ioctl a 0x002221EB status=0x00000000 info=36 0 2 0 0 -3 0 5 1 1
       )",
       {2, 1},
       {0, 2, 0, 0, -3, 0, 5, 0}},
      {R"(
        stream stop 1
        = stream stop 1 count=0
        plug
        = plug 3 status=0x00000000
        ioctl a 0x2221EB len=36
        = ioctl a 0x002221EB status=0x00000000 info=36 1 2 1 1 0 1 0 1 1
       )",
       {2, 1},
       {1, 2, 1, 1, 0, 1, 0, 1}}}},
};

INSTANTIATE_TEST_SUITE_P(Settings, SettingsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// How the registry's values are read: only four bytes of data, whatever the
// type, count; anything else is missing (the defaults), and the keys are made
// where they are missing.
struct ReadingCase {
    const char* name;
    std::function<void(winsim::Kernel&)> registry;
    LONG bufSize;
    LONG midiInLite;
};

void binary(winsim::Kernel& kernel, const char* name, ULONG type, std::vector<uint8_t> data) {
    kernel.set_registry_value(kSettingsKey, name, type, std::move(data));
}

const ReadingCase kReadings[] = {
    {"Dword", [](winsim::Kernel& k) { k.set_registry_dword(kSettingsKey, "BufSize2", 6); }, 6, 0},
    {"BinaryOfFourBytes",
     [](winsim::Kernel& k) {
         binary(k, "BufSize2", REG_BINARY, {2, 0, 0, 0});
         binary(k, "MidiInLite", REG_BINARY, {1, 0, 0, 0});
     },
     2, 1},
    {"BinaryOfTwoBytes",
     [](winsim::Kernel& k) {
         binary(k, "BufSize2", REG_BINARY, {6, 0});
     },
     4, 0},
    {"BinaryOfFiveBytes",
     [](winsim::Kernel& k) {
         binary(k, "BufSize2", REG_BINARY, {6, 0, 0, 0, 0});
         binary(k, "MidiInLite", REG_BINARY, {1, 0, 0, 0, 0});
     },
     4, 0},
    // "1" and its NUL: four bytes, read as the word 0x00000031.
    {"StringOfFourBytes",
     [](winsim::Kernel& k) {
         binary(k, "BufSize2", REG_SZ, {'1', 0, 0, 0});
     },
     7, 0},
    {"StringOfSixBytes",
     [](winsim::Kernel& k) {
         binary(k, "BufSize2", REG_SZ, {'1', 0, '2', 0, 0, 0});
     },
     4, 0},
    {"MissingValues", [](winsim::Kernel& k) { k.set_registry_dword(kSettingsKey, "Other", 6); }, 4, 0},
    {"MissingKeys", nullptr, 4, 0},
};

class RegistryReadingTest : public KernelTest, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(RegistryReadingTest, StartsWithTheValuesRead) {
    const ReadingCase& c = GetParam();
    if (c.registry) {
        restart(c.registry);
    }
    DeviceContext* device = plug_running(1);
    ASSERT_NE(device, nullptr);
    std::vector<LONG> expected = kDefaults;
    expected[1] = c.bufSize;
    expected[7] = c.midiInLite;
    EXPECT_EQ(active_words(), expected);
    // The keys exist from the start on; the first set saves both values.
    EXPECT_TRUE(kernel().registry_key_exists(kSettingsKey));
    std::string midi = std::to_string(c.midiInLite);
    run_script(
        "open a \\\\.\\Tvkd7360001\n"
        "= open a status=0x00000000\n"
        "ioctl a 0x2221EF 1 3 1 1 0 1 0 " +
        midi +
        " -1\n"
        "= ioctl a 0x002221EF status=0x00000000 info=36 1 3 1 1 0 1 0 " +
        midi + " 0\n");
    EXPECT_EQ((Saved{dword(kernel(), "BufSize2"), dword(kernel(), "MidiInLite")}),
              (Saved{3, static_cast<ULONG>(c.midiInLite)}));
}

INSTANTIATE_TEST_SUITE_P(Settings, RegistryReadingTest, ::testing::ValuesIn(kReadings),
                         [](const auto& info) { return std::string(info.param.name); });

class SettingsKeysTest : public KernelTest {};

// Keys that cannot be opened or made: the defaults, and nothing saved.
TEST_F(SettingsKeysTest, KeysThatCannotBeOpenedGiveTheDefaultsAndSaveNothing) {
    const char* keys[] = {"SYSTEM\\CurrentControlSet\\Services\\Tvkd7360",
                          "SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters", kSettingsKey};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        restart([key](winsim::Kernel& kernel) {
            kernel.set_registry_dword(kSettingsKey, "BufSize2", 6);
            kernel.fail_registry_key(key, STATUS_ACCESS_DENIED);
        });
        ASSERT_NE(plug_running(1), nullptr);
        EXPECT_EQ(active_words(), kDefaults);
        run_script(R"(
            open a \\.\Tvkd7360001
            = open a status=0x00000000
            ioctl a 0x2221EF 1 2 1 1 0 1 0 1 -1
            = ioctl a 0x002221EF status=0x00000000 info=36 1 2 1 1 0 1 0 1 2
            close a
            = close a status=0x00000000
            unplug 1
            = unplug 1 status=0x00000000
        )");
        EXPECT_EQ((Saved{dword(kernel(), "BufSize2"), dword(kernel(), "MidiInLite")}),
                  (Saved{6, std::nullopt}));
    }
}

}  // namespace
}  // namespace tvkd_test
