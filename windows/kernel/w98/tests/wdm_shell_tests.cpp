// The 98/ME driver's own shell on the simulated kernel and USB bus: its
// AddDevice, the one device object per unit, its Plug and Play handling and
// where its settings live. Every test ends with the simulated kernel's end
// checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "windows/kernel/device_context.h"
#include "windows/kernel/tests/send_irp.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/usb_ids.h"
#include "windows/kernel/w98/tests/sixteen_bit_side.h"
#include "windows/kernel/w98/wdm_shell.h"
#include "windows/sim/nt/kernel.h"
#include "windows/sim/usb/bus.h"

namespace tvkd98_test {
namespace {

// The hardware key's settings, below HKLM.
std::string settings_key() {
    char key[80];
    std::snprintf(key, sizeof key, "Enum\\USB\\VID_%04x&PID_0084\\Parameters\\Common", TVKD_USB_VENDOR_ID);
    return key;
}

class WdmShellTest : public ::testing::Test {
  protected:
    WdmShellTest() { driver_ = kernel_.load_driver("Tvkd6360", DriverEntry); }
    ~WdmShellTest() override {
        for (winsim::UsbUnit& unit : bus().units()) {
            if (unit.plugged()) unit.unplug();
        }
        kernel_.unload_driver(driver_);
        EXPECT_EQ(kernel_.end_checks(), std::vector<std::string>{});
    }

    winsim::UsbBus& bus() { return winsim::UsbBus::of(kernel_); }
    std::vector<std::string> unit_names() const {
        std::vector<std::string> names;
        for (const winsim::NameEntry& entry : kernel_.names()) {
            if (entry.path.find("Tvkd6360") != std::string::npos) names.push_back(entry.path);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The unit's sample rate asked through a handle: the status, and the rate.
    NTSTATUS sample_rate(winsim::Process& process, HANDLE handle, int32_t* rate) {
        auto* record = process.map(sizeof(UnitValueReply));
        NTSTATUS status = process
                              .ioctl(handle, TVKD_IOCTL_GET_SAMPLE_RATE, record, sizeof(UnitValueReply),
                                     record, sizeof(UnitValueReply))
                              .status;
        UnitValueReply reply;
        std::memcpy(&reply, record, sizeof reply);
        *rate = reply.Value;
        return status;
    }
    // Unit 1 plugged: its context once it started, else null.
    DeviceContext* plug_started() {
        winsim::UsbUnit unit = bus().plug(driver_);
        if (unit.plug_status() != STATUS_SUCCESS) return nullptr;
        return AdapterRecordOf(kernel_.devices(driver_).front())->Context;
    }
    // A handle on unit 1, as user-mode parts open it.
    HANDLE open_unit1(winsim::Process& process) {
        winsim::OpenResult open = process.open("\\\\.\\Tvkd6360001");
        EXPECT_EQ(open.status, STATUS_SUCCESS);
        return open.handle;
    }
    // A wave open of the default format over the fixture's ring block.
    WaveOpenRequest ring_open() {
        WaveOpenRequest request = {};
        request.Format = kDefaultWaveFormat;
        request.RingAddress = ring_.address();
        return request;
    }
    // A request from kernel mode, as the VxD's come through NtKern: its
    // status, the record as answered.
    NTSTATUS kernel_request(PDEVICE_OBJECT device, ULONG code, void* record, ULONG bytes) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp =
            IoBuildDeviceIoControlRequest(code, device, record, bytes, record, bytes, FALSE, &event, &iosb);
        EXPECT_NE(irp, nullptr);
        if (IoCallDriver(device, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        return iosb.Status;
    }

    // The first unit plugged and a handle of process 1 open on it (null when
    // the plug or the open failed).
    struct OpenUnit {
        winsim::UsbUnit unit;
        winsim::Process process;
        HANDLE handle;
    };
    OpenUnit open_first_unit() {
        winsim::UsbUnit unit = bus().plug(driver_);
        EXPECT_EQ(unit.plug_status(), STATUS_SUCCESS);
        winsim::Process process = kernel_.process(1);
        winsim::OpenResult open = process.open("\\\\.\\Tvkd6360001");
        EXPECT_EQ(open.status, STATUS_SUCCESS);
        return {unit, process, open.handle};
    }

    winsim::Kernel kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    winsim::LowBlock ring_{sizeof(WaveRingBlock)};
};

TEST_F(WdmShellTest, FourUnitsGetNumbersOneToFourAndAFifthIsRefused) {
    for (int n = 1; n <= 4; ++n) {
        winsim::UsbUnit unit = bus().plug(driver_);
        EXPECT_EQ(unit.plug_status(), STATUS_SUCCESS) << n;
    }
    EXPECT_EQ(WdmUnitCount(), 4u);
    std::vector<std::string> expected;
    for (const char* digits : {"001", "002", "003", "004"}) {
        expected.push_back(std::string("\\Device\\Tvkd6360") + digits);
        expected.push_back(std::string("\\DosDevices\\Tvkd6360") + digits);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(unit_names(), expected);
    size_t devices = kernel_.devices(driver_).size();
    winsim::UsbUnit fifth = bus().plug(driver_);
    EXPECT_EQ(fifth.plug_status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kernel_.devices(driver_).size(), devices);
    EXPECT_EQ(WdmUnitCount(), 4u);
    // Each unit's index is its number less one.
    std::vector<LONG> indexes;
    for (PDEVICE_OBJECT device : kernel_.devices(driver_)) {
        AdapterRecord* record = AdapterRecordOf(device);
        ASSERT_TRUE(record && record->Context);
        indexes.push_back(record->Context->UnitIndex);
    }
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<LONG>{0, 1, 2, 3}));
    EXPECT_EQ(kernel_.usbd_version_calls(), 4u);  // once per AddDevice that got that far
}

TEST_F(WdmShellTest, ARemovedUnitsNumberIsTakenAgain) {
    winsim::UsbUnit first = bus().plug(driver_);
    winsim::UsbUnit second = bus().plug(driver_);
    ASSERT_EQ(first.unplug(), STATUS_SUCCESS);
    EXPECT_EQ(WdmUnitCount(), 1u);
    winsim::UsbUnit again = bus().plug(driver_);
    ASSERT_EQ(again.plug_status(), STATUS_SUCCESS);
    EXPECT_EQ(unit_names(),
              (std::vector<std::string>{"\\Device\\Tvkd6360001", "\\Device\\Tvkd6360002",
                                        "\\DosDevices\\Tvkd6360001", "\\DosDevices\\Tvkd6360002"}));
}

TEST_F(WdmShellTest, AUnitAnswersItsHandlesAndGoesAtItsRemovalWhileOneIsOpen) {
    winsim::UsbUnit unit = bus().plug(driver_);
    ASSERT_EQ(unit.plug_status(), STATUS_SUCCESS);
    winsim::Process process = kernel_.process(1);
    winsim::OpenResult open = process.open("\\\\.\\Tvkd6360001");
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    EXPECT_NE(process.open("\\\\.\\Tvkd6360002").status, STATUS_SUCCESS);
    int32_t rate = 0;
    EXPECT_EQ(sample_rate(process, open.handle, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100);

    ASSERT_EQ(unit.unplug(), STATUS_SUCCESS);
    // The device object and its names stay while the handle is open; new
    // opens fail, the unit's number is free.
    EXPECT_EQ(process.open("\\\\.\\Tvkd6360001").status, STATUS_DELETE_PENDING);
    EXPECT_EQ(WdmUnitCount(), 0u);
    // The open handle still reaches the unit's context until it closes.
    EXPECT_EQ(sample_rate(process, open.handle, &rate), STATUS_SUCCESS);
    EXPECT_EQ(process.close(open.handle), STATUS_SUCCESS);
    // The last close takes the link and the device object.
    EXPECT_EQ(unit_names(), std::vector<std::string>{});
    process.exit();
}

// A stop for a resource change and the start after it: the unit runs again
// with the contexts of its first start, and its open handle is answered.
TEST_F(WdmShellTest, AStopAndTheStartAfterItRunTheUnitAgain) {
    DeviceContext* device = plug_started();
    ASSERT_NE(device, nullptr);
    winsim::Process process = kernel_.process(1);
    HANDLE handle = open_unit1(process);
    void* midiOutPool = device->MidiOut.Pipe.Pool;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(kernel_.stop_device(1), STATUS_SUCCESS);
        EXPECT_EQ(device->DeviceState, kDeviceRunning);
        EXPECT_NE(device->Timer.Enabled, 0);
        EXPECT_NE(device->Engine.Worker.Started, 0);
        EXPECT_EQ(device->MidiOut.Pipe.Pool, midiOutPool);
        int32_t rate = 0;
        EXPECT_EQ(sample_rate(process, handle, &rate), STATUS_SUCCESS);
        EXPECT_EQ(rate, 44100);
        WaveOpenRequest request = ring_open();
        EXPECT_EQ(kernel_request(device->Self, TVKD_IOCTL_WAVE_OUT_OPEN, &request, sizeof request),
                  STATUS_SUCCESS);
        EXPECT_NE(request.Result, 0);
        WaveStreamRequest close = {};
        EXPECT_EQ(kernel_request(device->Self, TVKD_IOCTL_WAVE_OUT_CLOSE, &close, sizeof close), STATUS_SUCCESS);
    }
    EXPECT_EQ(process.close(handle), STATUS_SUCCESS);
    process.exit();
}

// A removal while a request of the unit is in progress (the test holds the
// unit's control event as that request would): the ASIO client's shared
// memory is released only once the request is over, so that the request never
// sees its client change under it.
TEST_F(WdmShellTest, ARemovalReleasesTheAsioBufferOnlyAfterTheRequestInProgress) {
    auto [unit, process, handle] = open_first_unit();
    ASSERT_NE(handle, nullptr);
    auto* input = reinterpret_cast<int32_t*>(process.map(8));
    input[1] = 64;
    uint8_t* memory = process.map(8 * 64 * 4);
    winsim::Request map =
        process.ioctl_async(handle, TVKD_IOCTL_ASIO_MAP_BUFFER, input, 8, memory, 8 * 64 * 4);
    ASSERT_FALSE(map.done());
    DeviceContext* context = AdapterRecordOf(process.device_of(handle))->Context;
    ASSERT_NE(context, nullptr);

    KeWaitForSingleObject(&context->ControlEvent, Executive, KernelMode, FALSE, nullptr);
    std::thread removal([&] { EXPECT_EQ(unit.unplug(), STATUS_SUCCESS); });
    Deadline deadline;
    while (kernel_.waiting_on(&context->ControlEvent) == 0 && !deadline.passed()) std::this_thread::yield();
    EXPECT_FALSE(deadline.passed());
    EXPECT_FALSE(map.done()) << "the buffer went while a request of the unit was in progress";
    KeSetEvent(&context->ControlEvent, IO_NO_INCREMENT, FALSE);
    removal.join();
    EXPECT_EQ(map.wait().status, STATUS_SUCCESS);
    EXPECT_EQ(process.close(handle), STATUS_SUCCESS);
    process.exit();
}

// A stop and a start again (a rebalance) while a handle holds the unit event
// it handed over for ASIO: the stop sets the event, the event stays the
// handle's, and its close gives the reference back.
TEST_F(WdmShellTest, AStopAndStartAgainKeepTheAsioUnitEventOfAnOpenHandle) {
    auto [unit, process, handle] = open_first_unit();
    ASSERT_NE(handle, nullptr);
    HANDLE event = process.create_event(false);
    auto* record = reinterpret_cast<int32_t*>(process.map(24));
    record[4] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(event));
    ASSERT_EQ(process.ioctl(handle, TVKD_IOCTL_ASIO_ATTACH, record, 24, record, 24).status, STATUS_SUCCESS);
    EXPECT_EQ(process.event_references(event), 1);

    PDEVICE_OBJECT device = process.device_of(handle);
    EXPECT_EQ(tvkd_test::send_irp(device, IRP_MJ_PNP, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(process.event_sets(event), 1u) << "the host is told that its unit stopped";
    EXPECT_EQ(tvkd_test::send_irp(device, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(process.event_references(event), 1);
    EXPECT_EQ(process.close(handle), STATUS_SUCCESS);
    EXPECT_EQ(process.event_references(event), 0);
    process.exit();
}

TEST_F(WdmShellTest, TheSettingsLiveUnderTheHardwareKey) {
    kernel_.set_registry_dword(settings_key(), "BufSize2", 6);
    winsim::UsbUnit unit = bus().plug(driver_);
    ASSERT_EQ(unit.plug_status(), STATUS_SUCCESS);
    winsim::Process process = kernel_.process(1);
    winsim::OpenResult open = process.open("\\\\.\\Tvkd6360001");
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto* config = reinterpret_cast<int32_t*>(process.map(sizeof(DriverConfigRequest)));
    ASSERT_EQ(process
                  .ioctl(open.handle, TVKD_IOCTL_GET_CONFIG, config, sizeof(DriverConfigRequest), config,
                         sizeof(DriverConfigRequest))
                  .status,
              STATUS_SUCCESS);
    DriverConfigRequest reply;
    std::memcpy(&reply, config, sizeof reply);
    EXPECT_EQ(reply.Config.BufSize, 6);
    process.exit();
    EXPECT_FALSE(kernel_.registry_key_exists("SYSTEM\\CurrentControlSet\\Services\\Tvkd6360\\Parameters"));
}

// The opens whose record carries a flat address, each sent from user mode
// with a word that names memory of the sender: refused as a DirectSound
// request from user mode is, the record unanswered, nothing attached.
TEST_F(WdmShellTest, UserModeSendersOfTheAddressCarryingOpensAreRefused) {
    struct Open {
        const char* name;
        ULONG code;
        ULONG bytes;
        int address_word;
    };
    const Open opens[] = {{"wave out", TVKD_IOCTL_WAVE_OUT_OPEN, sizeof(WaveOpenRequest), 8},
                          {"wave in", TVKD_IOCTL_WAVE_IN_OPEN, sizeof(WaveOpenRequest), 8},
                          {"MIDI out", TVKD_IOCTL_MIDI_OUT_OPEN, 12, 2},
                          {"MIDI in", TVKD_IOCTL_MIDI_IN_OPEN, 20, 4}};
    winsim::UsbUnit unit = bus().plug(driver_);
    ASSERT_EQ(unit.plug_status(), STATUS_SUCCESS);
    winsim::Process process = kernel_.process(1);
    winsim::OpenResult open = process.open("\\\\.\\Tvkd6360001");
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto* target = process.map(4096);
    for (const Open& o : opens) {
        SCOPED_TRACE(o.name);
        std::vector<int32_t> words(o.bytes / 4, 0);
        if (o.code == TVKD_IOCTL_WAVE_OUT_OPEN || o.code == TVKD_IOCTL_WAVE_IN_OPEN)
            std::memcpy(&words[2], &kDefaultWaveFormat, sizeof kDefaultWaveFormat);
        words[o.address_word] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(target));
        auto* record = process.map(o.bytes);
        std::memcpy(record, words.data(), o.bytes);
        EXPECT_EQ(process.ioctl(open.handle, o.code, record, o.bytes, record, o.bytes).status,
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(std::memcmp(record, words.data(), o.bytes), 0);
        auto* busy = reinterpret_cast<int32_t*>(process.map(sizeof(BusyReply)));
        busy[0] = -1;
        EXPECT_EQ(process.ioctl(open.handle, TVKD_IOCTL_QUERY_BUSY, busy, 4, busy, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(busy[0], 0);
    }
    // From kernel mode a wave open needs its ring block.
    DeviceContext* device = AdapterRecordOf(kernel_.devices(driver_).front())->Context;
    for (ULONG code : {TVKD_IOCTL_WAVE_OUT_OPEN, TVKD_IOCTL_WAVE_IN_OPEN}) {
        WaveOpenRequest request = ring_open();
        request.RingAddress = 0;
        request.Result = 7;
        EXPECT_EQ(kernel_request(device->Self, code, &request, sizeof request), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(request.Result, 0);
    }
    auto* busy = reinterpret_cast<int32_t*>(process.map(sizeof(BusyReply)));
    EXPECT_EQ(process.ioctl(open.handle, TVKD_IOCTL_QUERY_BUSY, busy, 4, busy, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(busy[0], 0);
    EXPECT_EQ(process.close(open.handle), STATUS_SUCCESS);
    process.exit();
}

// The requests that carry a wave buffer in an MDL are answered at once with
// STATUS_NOT_IMPLEMENTED, from either mode, a stream open or not: the
// buffers travel through the rings.
TEST_F(WdmShellTest, TheWaveBufferRequestsAreNotImplemented) {
    DeviceContext* device = plug_started();
    ASSERT_NE(device, nullptr);
    winsim::Process process = kernel_.process(1);
    HANDLE handle = open_unit1(process);
    struct Stream {
        ULONG open, buffer, close;
    };
    for (const Stream& s : {Stream{TVKD_IOCTL_WAVE_OUT_OPEN, TVKD_IOCTL_WAVE_OUT_WRITE, TVKD_IOCTL_WAVE_OUT_CLOSE},
                            Stream{TVKD_IOCTL_WAVE_IN_OPEN, TVKD_IOCTL_WAVE_IN_ADD_BUFFER, TVKD_IOCTL_WAVE_IN_CLOSE}}) {
        for (bool opened : {false, true}) {
            SCOPED_TRACE(testing::Message() << std::hex << s.buffer << (opened ? " with the stream open" : ""));
            WaveOpenRequest request = ring_open();
            if (opened) {
                ASSERT_EQ(kernel_request(device->Self, s.open, &request, sizeof request), STATUS_SUCCESS);
            }
            auto* record = reinterpret_cast<WaveBufferRequest*>(process.map(sizeof(WaveBufferRequest)));
            uint32_t claimed = 256;
            std::memcpy(record->ClientHeader + 4, &claimed, sizeof claimed);
            uint8_t* data = process.map(256);
            winsim::IoResult result = process.ioctl(handle, s.buffer, record, sizeof *record, data, 256);
            EXPECT_EQ(result.status, STATUS_NOT_IMPLEMENTED);
            if (opened) {
                WaveStreamRequest close = {};
                EXPECT_EQ(kernel_request(device->Self, s.close, &close, sizeof close), STATUS_SUCCESS);
            }
        }
    }
    EXPECT_EQ(process.close(handle), STATUS_SUCCESS);
    process.exit();
}

// ---- Power

struct PowerStep {
    UCHAR minor;
    SYSTEM_POWER_STATE state;
    NTSTATUS status;
    DEVICE_POWER_STATE device;  // the unit's device power state afterwards
    LONG unit;                  // its device state afterwards
};

struct PowerCase {
    const char* name;
    bool stream;          // a wave-out stream attached first
    size_t fail_request;  // PoRequestPowerIrp's nth call fails (0: none)
    std::vector<PowerStep> steps;
};

constexpr UCHAR kQuery = IRP_MN_QUERY_POWER;
constexpr UCHAR kSet = IRP_MN_SET_POWER;

// clang-format off
const PowerCase kPowerCases[] = {
    {"standby and resume with nothing attached", false, 0,
     {{kQuery, PowerSystemSleeping3, STATUS_SUCCESS, PowerDeviceD0, kDeviceRunning},
      {kSet, PowerSystemSleeping3, STATUS_SUCCESS, PowerDeviceD3, kDevicePoweredDown},
      {kSet, PowerSystemWorking, STATUS_SUCCESS, PowerDeviceD0, kDeviceRunning}}},
    {"standby refused while a wave stream is attached", true, 0,
     {{kQuery, PowerSystemSleeping3, STATUS_INVALID_DEVICE_STATE, PowerDeviceD0, kDeviceRunning}}},
    {"hibernate and resume", false, 0,
     {{kSet, PowerSystemHibernate, STATUS_SUCCESS, PowerDeviceD3, kDevicePoweredDown},
      {kSet, PowerSystemWorking, STATUS_SUCCESS, PowerDeviceD0, kDeviceRunning}}},
    {"shutdown tears the unit down, and its removal again harmlessly", false, 0,
     {{kSet, PowerSystemShutdown, STATUS_SUCCESS, PowerDeviceD3, kDeviceRemoved}}},
    {"no device request: the system request goes on, the device state as it was", false, 1,
     {{kSet, PowerSystemSleeping1, STATUS_SUCCESS, PowerDeviceD0, kDevicePoweredDown}}},
};
// clang-format on

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class WdmPowerTest : public WdmShellTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(WdmPowerTest, SystemRequests) {
    const PowerCase& c = GetParam();
    winsim::UsbUnit unit = bus().plug(driver_);
    ASSERT_EQ(unit.plug_status(), STATUS_SUCCESS);
    DeviceContext* device = AdapterRecordOf(kernel_.devices(driver_).front())->Context;
    if (c.stream) {
        WaveOpenRequest request = ring_open();
        ASSERT_EQ(kernel_request(device->Self, TVKD_IOCTL_WAVE_OUT_OPEN, &request, sizeof request),
                  STATUS_SUCCESS);
    }
    if (c.fail_request) kernel_.fail_power_request(c.fail_request);
    for (const PowerStep& step : c.steps) {
        SCOPED_TRACE(testing::Message() << (step.minor == kQuery ? "query " : "set ") << step.state);
        EXPECT_EQ(kernel_.system_power(unit.number(), step.minor, step.state).status, step.status);
        ASSERT_TRUE(kernel_.wait_work_items());
        EXPECT_EQ(device->Power.DeviceState, step.device);
        EXPECT_EQ(device->DeviceState, step.unit);
        // The timer and the worker run exactly while the unit runs.
        EXPECT_EQ(device->Timer.Enabled != 0, step.unit == kDeviceRunning);
        EXPECT_EQ(device->Engine.Worker.Started != 0, step.unit != kDeviceRemoved);
    }
}

INSTANTIATE_TEST_SUITE_P(Power, WdmPowerTest, ::testing::ValuesIn(kPowerCases), case_name<PowerCase>);

}  // namespace
}  // namespace tvkd98_test
