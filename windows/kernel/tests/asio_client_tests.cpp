// The ASIO client as a host drives it through its requests: the events it
// hands the kernel, the shared sample memory of a pending map request, the
// start of the units and the group, the buffer switch across units, and what
// is left when a host disappears.
#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "windows/kernel/asio_client.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/settings.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"
#include "windows/kernel/sync_group.h"
#include "windows/kernel/tests/kernel_test.h"
#include "windows/kernel/tools/sim_portclass.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_test {
namespace {

constexpr UCHAR kCaptureEndpoint = 0x82;
constexpr LONG kHalf = 432;

LONG word_of(HANDLE handle) { return static_cast<LONG>(reinterpret_cast<uintptr_t>(handle)); }

// One host process's view of one unit: its handle and the records it sends.
class AsioHost {
  public:
    AsioHost(winsim::Kernel& kernel, ULONG process, int unit) : process_(kernel.process(process)) {
        std::string path = "\\\\.\\Tvkd736000" + std::to_string(unit);
        winsim::OpenResult opened = process_.open(path);
        EXPECT_EQ(opened.status, STATUS_SUCCESS) << path;
        handle_ = opened.handle;
    }

    struct Answer {
        NTSTATUS status;
        std::vector<int32_t> words;
    };
    // A record of words in the process's memory, sent in place.
    Answer send(ULONG code, std::vector<int32_t> words) {
        size_t bytes = words.size() * 4;
        auto* record = reinterpret_cast<int32_t*>(process_.map(bytes));
        std::memcpy(record, words.data(), bytes);
        winsim::IoResult result =
            process_.ioctl(handle_, code, record, static_cast<ULONG>(bytes), record, static_cast<ULONG>(bytes));
        return {result.status, std::vector<int32_t>(record, record + words.size())};
    }
    NTSTATUS status(ULONG code, std::vector<int32_t> words) { return send(code, std::move(words)).status; }

    HANDLE event() { return process_.create_event(false); }

    // ATTACH with the unit event (and the reset-request event when given).
    Answer attach(HANDLE unit, HANDLE reset = nullptr) {
        return send(TVKD_IOCTL_ASIO_ATTACH, {0, reset ? 1 : 0, word_of(reset), 0, word_of(unit), 0});
    }

    // MAP_BUFFER of N over bytes of sample memory: the pending request.
    struct Map {
        std::optional<winsim::Request> request;
        uint8_t* memory = nullptr;
        size_t bytes = 0;
    };
    Map map(LONG half, size_t bytes) {
        Map m;
        auto* input = reinterpret_cast<int32_t*>(process_.map(8));
        input[0] = 0;
        input[1] = half;
        m.memory = process_.map(bytes);
        m.bytes = bytes;
        m.request = process_.ioctl_async(handle_, TVKD_IOCTL_ASIO_MAP_BUFFER, input, 8, m.memory,
                                         static_cast<ULONG>(bytes));
        return m;
    }

    // The host's order for a unit: attach, frame clock, map, start the unit.
    Map start_unit(HANDLE unitEvent, HANDLE reset, LONG half, LONG width) {
        EXPECT_EQ(attach(unitEvent, reset).status, STATUS_SUCCESS);
        EXPECT_EQ(status(TVKD_IOCTL_SYNC_FRAME_CLOCK, {0, 1}), STATUS_SUCCESS);
        Map m = map(half, 8 * static_cast<size_t>(half) * width);
        EXPECT_FALSE(m.request->done());
        EXPECT_EQ(status(TVKD_IOCTL_ASIO_START, {0, 0, 0, 0}), STATUS_SUCCESS);
        return m;
    }
    NTSTATUS arm(HANDLE bufferSwitch) { return status(TVKD_IOCTL_ASIO_START, {0, word_of(bufferSwitch), 0, 1}); }
    // GET_POSITION: [2] and [3].
    std::pair<int32_t, int32_t> position(int32_t now) {
        Answer a = send(TVKD_IOCTL_ASIO_GET_POSITION, {0, now, 0, 0});
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        return {a.words[2], a.words[3]};
    }

    winsim::Process& process() { return process_; }
    HANDLE handle() const { return handle_; }

  private:
    winsim::Process process_;
    HANDLE handle_ = nullptr;
};

class AsioClientTest : public KernelTest {
  protected:
    // A host in a process that the test's end ends.
    AsioHost make(ULONG process, int unit) {
        processes_.push_back(process);
        return AsioHost(kernel(), process, unit);
    }
    void TearDown() override {
        for (ULONG process : processes_) {
            kernel().process(process).exit();
        }
        KernelTest::TearDown();
    }
    void SetUp() override {
        for (int plug = 1; plug <= units_; ++plug) {
            ASSERT_NE(plug_running(plug), nullptr);
        }
    }
    void clock(int64_t ms) {
        kernel().advance_settled(ms * winsim::kMillisecond);
        session_->take_events();
    }
    int64_t now_ms() { return kernel().interrupt_time() / winsim::kMillisecond; }
    UnitSyncGroup* group() { return TvkdDriverState().SyncGroup; }
    AsioClientStream* client(int plug) { return &context_of(plug)->Engine.AsioClient; }
    void set_option2(int plug, LONG option2) {
        DriverConfigRequest request{};
        DeviceContext* device = context_of(plug);
        ASSERT_EQ(ConfigGet(device->Settings.Settings, &request), STATUS_SUCCESS);
        request.Config.Option2 = option2;
        ASSERT_EQ(ConfigSet(&device->Settings, &request), STATUS_SUCCESS);
    }
    // The ms of virtual time at which each set of the event came, stepping a
    // millisecond at a time for ms; with the group's half read after each.
    struct Switch {
        int64_t at;
        int32_t half;
    };
    std::vector<Switch> watch(AsioHost& host, HANDLE event, int64_t ms) {
        std::vector<Switch> seen;
        uint64_t sets = host.process().event_sets(event);
        for (int64_t i = 0; i < ms; ++i) {
            clock(1);
            uint64_t now = host.process().event_sets(event);
            if (now != sets) {
                EXPECT_EQ(now, sets + 1) << "two switches within a millisecond";
                seen.push_back({now_ms(), host.position(0).second});
                sets = now;
            }
        }
        return seen;
    }
    int units_ = 1;
    std::vector<ULONG> processes_;
};

TEST_F(AsioClientTest, AttachAndDetachTokens) {
    AsioHost host = make(1, 1);
    HANDLE reset = host.event(), unit = host.event(), other = host.event();
    LONG baseline = host.process().event_references(reset);
    AsioHost::Answer attached = host.attach(unit, reset);
    ASSERT_EQ(attached.status, STATUS_SUCCESS);
    EXPECT_NE(attached.words[3], 0);
    EXPECT_NE(attached.words[5], 0);
    EXPECT_EQ(host.process().event_references(reset), baseline + 1);
    EXPECT_EQ(host.process().event_references(unit), baseline + 1);

    struct Case {
        const char* name;
        std::vector<int32_t> record;
        NTSTATUS status;
        std::vector<int32_t> answer;
    };
    const int32_t r = attached.words[3], u = attached.words[5];
    const Case cases[] = {
        // The group holds a reset-request event and the client a unit event.
        {"second reset event", {0, 1, word_of(other), 0, word_of(other), 0}, STATUS_INVALID_PARAMETER,
         {0, 1, word_of(other), 0, word_of(other), 0}},
        {"second unit event", {0, 0, 0, 0, word_of(other), 0}, STATUS_INVALID_PARAMETER,
         {0, 0, 0, 0, word_of(other), 0}},
        // Tokens that are not the ones held forget nothing; the words are cleared.
        {"wrong tokens", {0, 1, 0, r + 4, 0, u + 4}, STATUS_SUCCESS, {0, 1, 0, 0, 0, 0}},
        {"token 0", {0, 1, 0, 0, 0, 0}, STATUS_SUCCESS, {0, 1, 0, 0, 0, 0}},
        {"[1] 0 leaves [3]", {0, 0, 0, r, 0, 7}, STATUS_SUCCESS, {0, 0, 0, r, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG code = c.status == STATUS_SUCCESS ? TVKD_IOCTL_ASIO_DETACH : TVKD_IOCTL_ASIO_ATTACH;
        AsioHost::Answer a = host.send(code, c.record);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.words, c.answer);
        EXPECT_EQ(host.process().event_references(reset), baseline + 1);
        EXPECT_EQ(host.process().event_references(unit), baseline + 1);
        EXPECT_EQ(host.process().event_references(other), baseline);
    }
    // The unit event alone, then the reset-request event: each released.
    EXPECT_EQ(host.send(TVKD_IOCTL_ASIO_DETACH, {0, 0, 0, 0, 0, u}).words, (std::vector<int32_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(host.process().event_references(unit), baseline);
    EXPECT_EQ(host.process().event_references(reset), baseline + 1);
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_DETACH, {0, 1, 0, r, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(host.process().event_references(reset), baseline);
    EXPECT_EQ(group()->ResetRequestEvent, nullptr);
}

// A failed unit-event step gives the group's reset-request event back, so
// that the next host's attach can hand it one again.
TEST_F(AsioClientTest, AFailedAttachLeavesTheGroupFree) {
    AsioHost host = make(1, 1);
    HANDLE reset = host.event(), unit = host.event();
    LONG baseline = host.process().event_references(reset);
    struct Case {
        const char* name;
        LONG unitHandle;  // 0: the host's unit event
        bool holdsUnitEvent;
    };
    const Case cases[] = {
        {"a handle that is none", 0x4444, false},
        {"the device handle", word_of(host.handle()), false},
        {"the client holds a unit event", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t token = 0;
        if (c.holdsUnitEvent) {
            AsioHost::Answer held = host.attach(unit);
            ASSERT_EQ(held.status, STATUS_SUCCESS);
            token = held.words[5];
        }
        AsioHost::Answer a = host.send(TVKD_IOCTL_ASIO_ATTACH,
                                       {0, 1, word_of(reset), 0, c.unitHandle ? c.unitHandle : word_of(unit), 0});
        EXPECT_EQ(a.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(a.words[3], 0);
        EXPECT_EQ(group()->ResetRequestEvent, nullptr);
        EXPECT_EQ(host.process().event_references(reset), baseline);
        if (c.holdsUnitEvent) {
            ASSERT_EQ(host.status(TVKD_IOCTL_ASIO_DETACH, {0, 0, 0, 0, 0, token}), STATUS_SUCCESS);
        }
    }
    // The client's unit event is gone again: the full attach works.
    AsioHost::Answer a = host.attach(unit, reset);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_DETACH, {0, 1, 0, a.words[3], 0, a.words[5]}), STATUS_SUCCESS);
}

// The map request takes N and memory that holds all four regions; one map
// at a time; the unit starts only over mapped memory, once.
TEST_F(AsioClientTest, MapAndStartRefusals) {
    AsioHost host = make(1, 1);
    struct Case {
        const char* name;
        LONG half;
        size_t bytes;
        LONG option2;
    };
    const Case refused[] = {
        {"N 0", 0, 4096, 1},
        {"N negative", -432, 4096, 1},
        {"memory one byte short", kHalf, 8 * kHalf * 4 - 1, 1},
        {"16-bit memory one byte short", kHalf, 8 * kHalf * 2 - 1, 0},
        {"N whose regions overflow 32 bits", 0x20000000, 4096, 1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        set_option2(1, c.option2);
        AsioHost::Map m = host.map(c.half, c.bytes);
        ASSERT_TRUE(m.request->done());
        EXPECT_EQ(m.request->wait().status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_START, {0, 0, 0, 0}), STATUS_INVALID_PARAMETER);
    }
    // 16-bit samples: 4 x 864 x 2 = 6,912 bytes at N = 432 are enough.
    set_option2(1, 0);
    EXPECT_EQ(host.send(TVKD_IOCTL_GET_SAMPLE_BYTES, {0, 0}).words[1], 2);
    AsioHost::Map first = host.map(kHalf, 6912);
    EXPECT_FALSE(first.request->done());
    AsioHost::Map second = host.map(kHalf, 6912);
    ASSERT_TRUE(second.request->done());
    EXPECT_EQ(second.request->wait().status, STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(first.request->done());
    EXPECT_EQ(client(1)->HalfLength, kHalf);
    EXPECT_EQ(client(1)->BufferLength, 2 * kHalf);

    // Streams that cannot start: the start fails, the client stays in state 1, detached.
    session_->unit(1)->refuse_after_open(kCaptureEndpoint, 1);
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_START, {0, 0, 0, 0}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client(1)->State, kAsioAttached);
    EXPECT_EQ(client(1)->Attachment.Attached, 0);
    EXPECT_EQ(group()->Clients[0], nullptr);

    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_START, {0, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_START, {0, 0, 0, 0}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client(1)->State, kAsioAttached);
    EXPECT_EQ(group()->Clients[0], client(1));
    // An arm with a handle that is no event.
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_START, {0, 0x4444, 0, 1}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(group()->Armed, 0);

    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_RELEASE_BUFFER, {}), STATUS_SUCCESS);
    ASSERT_TRUE(first.request->done());
    EXPECT_EQ(first.request->wait().status, STATUS_SUCCESS);
    EXPECT_EQ(client(1)->Attachment.Attached, 0);
    EXPECT_EQ(TvkdReadUnlocked(&context_of(1)->Engine.Running), 0);
    // A release without a map answers success.
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_RELEASE_BUFFER, {}), STATUS_SUCCESS);
}

// One unit, N = 432: the event every 432 frames with halves 0, 1, 0, ...;
// the input halves hold the unit's capture frames in the host's width; the
// output regions are what the unit plays, frame after frame.
TEST_F(AsioClientTest, OneUnitSwitchesEvery432Frames) {
    for (LONG width : {4, 2}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        set_option2(1, width == 4);
        AsioHost host = make(width, 1);
        HANDLE bufferSwitch = host.event(), unit = host.event();
        AsioHost::Map m = host.start_unit(unit, nullptr, kHalf, width);
        // The host's output: sample i of the 2N in region 2 is i + 1, in region 3 -(i + 1).
        for (LONG i = 0; i < 2 * kHalf; ++i) {
            int32_t left = (i + 1) << 8, right = -(i + 1) << 8;
            uint8_t* out = m.memory + 4 * kHalf * width + i * width;
            if (width == 4) {
                std::memcpy(out, &left, 4);
                std::memcpy(out + 2 * kHalf * width, &right, 4);
            } else {
                int16_t l = static_cast<int16_t>(i + 1), r = static_cast<int16_t>(-(i + 1));
                std::memcpy(out, &l, 2);
                std::memcpy(out + 2 * kHalf * width, &r, 2);
            }
        }
        ASSERT_EQ(host.arm(bufferSwitch), STATUS_SUCCESS);
        session_->unit(1)->take_played();

        std::vector<Switch> switches = watch(host, bufferSwitch, 200);
        ASSERT_GE(switches.size(), 18u);
        for (size_t k = 0; k < switches.size(); ++k) {
            EXPECT_EQ(switches[k].half, static_cast<int32_t>(k % 2)) << k;
            if (k > 0) {
                // The 3 ms transfers cross 432 frames 9 or 12 ms apart.
                EXPECT_GE(switches[k].at - switches[k - 1].at, 9) << k;
                EXPECT_LE(switches[k].at - switches[k - 1].at, 12) << k;
            }
        }
        double mean = double(switches.back().at - switches.front().at) / double(switches.size() - 1);
        EXPECT_NEAR(mean, 432.0 / 44.1, 0.5);

        // The half the host owns now holds N consecutive capture frames.
        int32_t owned = 1 - host.position(0).second;
        auto sample = [&](int region, LONG i) {
            const uint8_t* at = m.memory + region * 2 * kHalf * width + (owned * kHalf + i) * width;
            if (width == 4) {
                int32_t v;
                std::memcpy(&v, at, 4);
                EXPECT_EQ(v & 0xFF, 0);
                return v >> 8;
            }
            int16_t v;
            std::memcpy(&v, at, 2);
            return int32_t(v);
        };
        auto device = [&](int channel, uint64_t index) {
            int32_t s = winsim::UsbUnit::capture_sample(channel, index);
            return width == 4 ? s : s >> 8;
        };
        uint64_t produced = uint64_t(now_ms()) * 45;
        std::optional<uint64_t> first;
        for (uint64_t k = 0; k < produced && !first; ++k) {
            bool all = true;
            for (LONG i = 0; i < kHalf && all; ++i) {
                all = sample(0, i) == device(0, k + i) && sample(1, i) == device(1, k + i);
            }
            if (all) first = k;
        }
        EXPECT_TRUE(first) << "no run of capture frames in the host's input half";

        // Played: from the first frame with sound, every frame the next of
        // the host's 2N, left and right.
        std::vector<int32_t> left, right;
        for (const winsim::PlayedPacket& packet : session_->unit(1)->played()) {
            for (ULONG f = 0; f < packet.frames(); ++f) {
                if (!left.empty() || packet.sample(f, 0) != 0) {
                    left.push_back(packet.sample(f, 0));
                    right.push_back(packet.sample(f, 1));
                }
            }
        }
        ASSERT_GT(left.size(), size_t(4 * kHalf));
        int32_t scale = width == 4 ? 1 : 256;
        for (size_t k = 1; k < left.size(); ++k) {
            int32_t expected = left[k - 1] / scale % (2 * kHalf) + 1;
            ASSERT_EQ(left[k], expected * scale) << k;
            ASSERT_EQ(right[k], -expected * scale) << k;
        }

        EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_STOP, {0, 0, 0}), STATUS_SUCCESS);
        EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_STOP, {0, 1, 0}), STATUS_SUCCESS);
        EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_RELEASE_BUFFER, {}), STATUS_SUCCESS);
        EXPECT_EQ(m.request->wait().status, STATUS_SUCCESS);
        // The memory stays as the release left it.
        std::vector<uint8_t> after(m.memory, m.memory + m.bytes);
        clock(50);
        EXPECT_EQ(std::vector<uint8_t>(m.memory, m.memory + m.bytes), after);
        EXPECT_EQ(host.process().exit(), STATUS_SUCCESS);
    }
}

// GET_POSITION answers the last switch on the caller's clock.
TEST_F(AsioClientTest, PositionFiveMillisecondsAfterASwitch) {
    AsioHost host = make(1, 1);
    HANDLE bufferSwitch = host.event(), unit = host.event();
    AsioHost::Map m = host.start_unit(unit, nullptr, kHalf, 4);
    ASSERT_EQ(host.arm(bufferSwitch), STATUS_SUCCESS);
    std::vector<Switch> switches = watch(host, bufferSwitch, 30);
    ASSERT_FALSE(switches.empty());
    LONG switchTime;
    {
        SpinLockGuard lock(&group()->HalfLock);
        switchTime = group()->GroupSwitchTime;
    }
    ASSERT_LE(now_ms() - switchTime, 5) << "the next switch is too far";
    // Not another switch in between: 9 ms at least separate two.
    clock(switchTime + 5 - now_ms());
    std::pair<int32_t, int32_t> at = host.position(1000000);
    EXPECT_EQ(at.first, 999995);
    EXPECT_EQ(at.second, switches.back().half);
    // On a clock near its wrap: a 32-bit difference.
    EXPECT_EQ(host.position(INT32_MIN + 2).first, static_cast<int32_t>(uint32_t(INT32_MIN) + 2 - 5));
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_RELEASE_BUFFER, {}), STATUS_SUCCESS);
}

// The reset-request event is set when a new configuration is stored, and
// again when it becomes active at the last stop.
TEST_F(AsioClientTest, AConfigurationChangeSetsTheResetRequestEvent) {
    AsioHost host = make(1, 1);
    HANDLE reset = host.event(), unit = host.event();
    AsioHost::Map m = host.start_unit(unit, reset, kHalf, 4);
    clock(20);
    EXPECT_EQ(host.process().event_sets(reset), 0u);
    std::vector<int32_t> config = host.send(TVKD_IOCTL_GET_CONFIG, std::vector<int32_t>(9, 0)).words;
    config[1] = 7;
    ASSERT_EQ(host.status(TVKD_IOCTL_SET_CONFIG, config), STATUS_SUCCESS);
    EXPECT_EQ(host.process().event_sets(reset), 1u);
    EXPECT_EQ(host.send(TVKD_IOCTL_ASIO_GET_BUFFER_SIZES, {0, 0, 0, 0}).words[0], 432);
    EXPECT_EQ(host.send(TVKD_IOCTL_ASIO_GET_PENDING_BUFFER_SIZES, {0, 0, 0, 0}).words[0], 1440);
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_STOP, {0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(host.process().event_sets(reset), 2u);
    EXPECT_EQ(host.send(TVKD_IOCTL_ASIO_GET_BUFFER_SIZES, {0, 0, 0, 0}).words[0], 1440);
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_RELEASE_BUFFER, {}), STATUS_SUCCESS);
}

// A host that goes without its release and detach: the map request ends,
// the client leaves the engine and every event it handed the kernel is
// released, so that the next host can attach.
TEST_F(AsioClientTest, AHostThatDisappearsLeavesNothing) {
    enum class End { Close, CloseOnly, Exit, Cancel };
    struct Case {
        const char* name;
        End end;
        NTSTATUS mapStatus;
    };
    const Case cases[] = {
        {"handle closed", End::Close, STATUS_SUCCESS},
        {"handle closed, no cleanup", End::CloseOnly, STATUS_SUCCESS},
        {"process ended", End::Exit, STATUS_CANCELLED},
        {"map cancelled, then closed", End::Cancel, STATUS_CANCELLED},
    };
    ULONG process = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsioHost host = make(++process, 1);
        HANDLE reset = host.event(), unit = host.event(), bufferSwitch = host.event();
        LONG baseline = host.process().event_references(reset);
        AsioHost::Map m = host.start_unit(unit, reset, kHalf, 4);
        ASSERT_EQ(host.arm(bufferSwitch), STATUS_SUCCESS);
        clock(30);
        ASSERT_GT(host.process().event_sets(bufferSwitch), 0u);
        switch (c.end) {
            case End::Close:
                EXPECT_EQ(host.process().close(host.handle()), STATUS_SUCCESS);
                break;
            case End::CloseOnly:
                EXPECT_EQ(host.process().close_only(host.handle()), STATUS_SUCCESS);
                break;
            case End::Exit:
                EXPECT_EQ(host.process().exit(), STATUS_SUCCESS);
                break;
            case End::Cancel:
                m.request->cancel();
                ASSERT_TRUE(eventually([&] { return m.request->done(); }));
                // Out of the cycle at once; off the engine with the handle.
                EXPECT_EQ(client(1)->State, kAsioIdle);
                EXPECT_EQ(client(1)->BufferLength, 0);
                EXPECT_EQ(host.process().close(host.handle()), STATUS_SUCCESS);
                break;
        }
        ASSERT_TRUE(m.request->done());
        EXPECT_EQ(m.request->wait().status, c.mapStatus);
        if (c.end != End::Exit) {
            EXPECT_EQ(host.process().event_references(reset), baseline);
            EXPECT_EQ(host.process().event_references(unit), baseline);
            EXPECT_EQ(host.process().event_references(bufferSwitch), baseline);
        }
        EXPECT_EQ(group()->ResetRequestEvent, nullptr);
        EXPECT_EQ(group()->BufferSwitchEvent, nullptr);
        EXPECT_EQ(group()->Clients[0], nullptr);
        EXPECT_EQ(client(1)->UnitEvent, nullptr);
        EXPECT_EQ(client(1)->Attachment.Attached, 0);
        clock(10);
        EXPECT_EQ(TvkdReadUnlocked(&context_of(1)->Engine.Running), 0);
        if (c.end != End::Exit) {
            host.process().exit();
        }
    }
    // The next host attaches with its reset-request event.
    AsioHost next = make(99, 1);
    EXPECT_EQ(next.attach(next.event(), next.event()).status, STATUS_SUCCESS);
}

// A constant 16-bit stereo source for a render pin: left 0x4000, right -0x4000.
VOID ConstantSource(PVOID, PUCHAR data, ULONG index, ULONG bytes) {
    for (ULONG at = 0; at < bytes; ++at) {
        ULONG byte = index + at;
        auto value = static_cast<uint16_t>(byte % 4 < 2 ? 0x4000 : -0x4000);
        data[at] = static_cast<UCHAR>(value >> (8 * (byte % 2)));
    }
}

// A port-class render pin and the ASIO client on one unit: the engine sums
// their outputs, clamped to 24 bits.
TEST_F(AsioClientTest, ARenderPinAndTheAsioClientAreSummed) {
    std::vector<uint8_t> format = tvkd_sim::pcm_data_format(2, 16);
    PcPin* pin = nullptr;
    ASSERT_EQ(PcOpenPin(function_device(1), u"Wave1-1", 1, reinterpret_cast<PKSDATAFORMAT>(format.data()), &pin),
              STATUS_SUCCESS);
    PcSetPinData(pin, ConstantSource, nullptr);
    ASSERT_EQ(PcSetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    clock(50);

    AsioHost host = make(1, 1);
    HANDLE bufferSwitch = host.event();
    AsioHost::Map m = host.start_unit(host.event(), nullptr, kHalf, 4);
    for (LONG i = 0; i < 2 * kHalf; ++i) {
        int32_t left = 0x500000 << 8, right = -0x100000 * 256;
        std::memcpy(m.memory + (4 * kHalf + i) * 4, &left, 4);
        std::memcpy(m.memory + (6 * kHalf + i) * 4, &right, 4);
    }
    ASSERT_EQ(host.arm(bufferSwitch), STATUS_SUCCESS);
    clock(200);
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_STOP, {0, 0, 0}), STATUS_SUCCESS);
    clock(50);
    PcClosePin(pin);

    std::map<std::pair<int32_t, int32_t>, size_t> seen;
    for (const winsim::PlayedPacket& packet : session_->unit(1)->played()) {
        for (ULONG f = 0; f < packet.frames(); ++f) {
            ++seen[{packet.sample(f, 0), packet.sample(f, 1)}];
        }
    }
    const std::pair<int32_t, int32_t> pinAlone{0x400000, -0x400000}, both{0x7FFFFF, -0x500000}, silence{0, 0};
    EXPECT_GT(seen[pinAlone], size_t(80 * 44));
    EXPECT_GT(seen[both], size_t(180 * 44));
    for (const auto& [frame, count] : seen) {
        EXPECT_TRUE(frame == pinAlone || frame == both || frame == silence)
            << frame.first << "," << frame.second << " x" << count;
    }
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_RELEASE_BUFFER, {}), STATUS_SUCCESS);
}

TEST_F(AsioClientTest, TheFrameClockOffsetFollowsTheUnitsOwnFrameNumber) {
    EXPECT_EQ(run("plug frame-base=5000").front(), "plug 2 status=0x00000000");
    AsioHost first = make(1, 1), second = make(1, 2);
    for (AsioHost* host : {&first, &second}) {
        EXPECT_EQ(host->status(TVKD_IOCTL_SYNC_FRAME_CLOCK, {0, 1}), STATUS_SUCCESS);
    }
    EXPECT_EQ(client(2)->FrameClockOffset - client(1)->FrameClockOffset, 5000);
    // Frame and interrupt time move together.
    clock(7);
    LONG before = client(1)->FrameClockOffset;
    EXPECT_EQ(first.status(TVKD_IOCTL_SYNC_FRAME_CLOCK, {0, 1}), STATUS_SUCCESS);
    EXPECT_EQ(client(1)->FrameClockOffset, before);
    // Any other word clears it.
    for (int32_t word : {0, 2, -1}) {
        EXPECT_EQ(second.status(TVKD_IOCTL_SYNC_FRAME_CLOCK, {0, 1}), STATUS_SUCCESS);
        EXPECT_EQ(second.status(TVKD_IOCTL_SYNC_FRAME_CLOCK, {0, word}), STATUS_SUCCESS);
        EXPECT_EQ(client(2)->FrameClockOffset, 0) << word;
    }
}

class TwoUnitTest : public AsioClientTest {
  protected:
    TwoUnitTest() { units_ = 2; }
};

// Two units: one event per half, set by the last to cross; both write the
// same capture frames into their halves.
TEST_F(TwoUnitTest, OneEventPerHalfForBothUnits) {
    AsioHost first = make(1, 1), second = make(1, 2);
    HANDLE bufferSwitch = first.event();
    AsioHost::Map a = first.start_unit(first.event(), first.event(), kHalf, 4);
    clock(4);
    AsioHost::Map b = second.start_unit(first.event(), nullptr, kHalf, 4);
    ASSERT_EQ(first.arm(bufferSwitch), STATUS_SUCCESS);
    std::vector<Switch> switches = watch(first, bufferSwitch, 200);
    ASSERT_GE(switches.size(), 18u);
    for (size_t k = 0; k < switches.size(); ++k) {
        EXPECT_EQ(switches[k].half, static_cast<int32_t>(k % 2)) << k;
    }
    EXPECT_EQ(client(1)->State, kAsioRunning);
    EXPECT_EQ(client(2)->State, kAsioRunning);
    // Their transfers end in different milliseconds: within one transfer's frames.
    auto apart = [&] {
        LONG distance = (client(1)->Position - client(2)->Position + 2 * kHalf) % (2 * kHalf);
        return std::min(distance, 2 * kHalf - distance);
    };
    EXPECT_LE(apart(), 3 * 45);

    // A failed capture transfer on unit 2: unit 1 keeps switching; after the
    // watchdog's restart unit 2 runs again at unit 1's position.
    session_->unit(2)->fail_frames(kCaptureEndpoint, uint64_t(now_ms()) + 2, 1);
    uint64_t sets = first.process().event_sets(bufferSwitch);
    clock(10);
    EXPECT_EQ(client(2)->State, kAsioRealign);
    EXPECT_EQ(TvkdReadUnlocked(&context_of(2)->Engine.StreamError), 1);
    EXPECT_GT(first.process().event_sets(bufferSwitch), sets);
    std::vector<Switch> during = watch(first, bufferSwitch, 200);
    EXPECT_NEAR(double(during.size()), 200 * 44.1 / 432, 1.5);
    for (size_t k = 1; k < during.size(); ++k) {
        EXPECT_NE(during[k].half, during[k - 1].half) << k;
    }
    EXPECT_EQ(client(2)->State, kAsioRunning);
    EXPECT_LE(apart(), 3 * 45) << "more than a transfer apart";

    for (AsioHost* host : {&first, &second}) {
        EXPECT_EQ(host->status(TVKD_IOCTL_ASIO_STOP, {0, 0, 0}), STATUS_SUCCESS);
        EXPECT_EQ(host->status(TVKD_IOCTL_ASIO_RELEASE_BUFFER, {}), STATUS_SUCCESS);
    }
    EXPECT_EQ(first.status(TVKD_IOCTL_ASIO_STOP, {0, 1, 0}), STATUS_SUCCESS);
}

// Unplugging a unit during a stream of two: its unit event set, its map
// request completed, the other unit switching on alone.
TEST_F(TwoUnitTest, UnplugDuringAStreamOfTwoUnits) {
    AsioHost first = make(1, 1), second = make(1, 2);
    HANDLE bufferSwitch = first.event(), unit2 = first.event();
    AsioHost::Map a = first.start_unit(first.event(), first.event(), kHalf, 4);
    AsioHost::Map b = second.start_unit(unit2, nullptr, kHalf, 4);
    ASSERT_EQ(first.arm(bufferSwitch), STATUS_SUCCESS);
    clock(30);
    EXPECT_EQ(run("unplug 2").front(), "unplug 2 status=0x00000000");
    EXPECT_EQ(first.process().event_sets(unit2), 1u);
    ASSERT_TRUE(b.request->done());
    EXPECT_EQ(b.request->wait().status, STATUS_SUCCESS);
    EXPECT_EQ(group()->Clients[1], nullptr);
    std::vector<Switch> alone = watch(first, bufferSwitch, 100);
    EXPECT_NEAR(double(alone.size()), 100 * 44.1 / 432, 1.5);
    // The removed unit's handle still stops.
    EXPECT_EQ(second.status(TVKD_IOCTL_ASIO_STOP, {0, 0, 0}), STATUS_SUCCESS);
    // The last unit of the group: the group forgets its buffer-switch event.
    ASSERT_NE(group()->BufferSwitchEvent, nullptr);
    EXPECT_EQ(run("unplug 1").front(), "unplug 1 status=0x00000000");
    EXPECT_EQ(group()->BufferSwitchEvent, nullptr);
    ASSERT_TRUE(a.request->done());
    EXPECT_EQ(a.request->wait().status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace tvkd_test

namespace tvkd_test {
namespace {

// Four units on frame counters of their own (one near the 32-bit wrap), each
// capturing the same ramp at the same virtual time, started milliseconds
// apart, the last one long after the group started: one event per half, and
// every unit's input holds the frames the others hold at the same position.
class FourUnitTest : public AsioClientTest {
  protected:
    FourUnitTest() { units_ = 0; }
    // Channel 0 of the ramp of step 1 is the capture frame's index.
    std::vector<int32_t> input(const AsioHost::Map& m) {
        std::vector<int32_t> frames(2 * kHalf);
        std::memcpy(frames.data(), m.memory, frames.size() * 4);
        for (int32_t& frame : frames) {
            frame >>= 8;
        }
        return frames;
    }
};

TEST_F(FourUnitTest, UnitsOnDifferentFrameBasesSwitchTogether) {
    const uint32_t bases[] = {0, 1000, 123457, 0xFFFFF800};
    for (uint32_t base : bases) {
        EXPECT_EQ(run("plug in-ramp=1 frame-base=" + std::to_string(base)).front().substr(7),
                  "status=0x00000000");
        clock(1);
    }
    AsioHost host = make(1, 1);
    std::vector<AsioHost> others;
    for (int plug = 2; plug <= 4; ++plug) {
        others.push_back(make(1, plug));
    }
    HANDLE bufferSwitch = host.event();
    std::vector<AsioHost::Map> maps;
    maps.push_back(host.start_unit(host.event(), host.event(), kHalf, 4));
    for (int k = 0; k < 2; ++k) {
        clock(2);
        maps.push_back(others[k].start_unit(host.event(), nullptr, kHalf, 4));
    }
    ASSERT_EQ(host.arm(bufferSwitch), STATUS_SUCCESS);
    int64_t armed = now_ms();
    std::vector<Switch> switches = watch(host, bufferSwitch, 100);
    // A late join: 100 ms, more than N frames, after the group started.
    maps.push_back(others[2].start_unit(host.event(), nullptr, kHalf, 4));
    // Its first cycle lands where the others stand: every frame it wrote is
    // the one the first unit holds at that position, or (where the first
    // unit's next transfer has not come yet) the one 2N frames after it.
    for (int ms = 0; ms < 100 && client(4)->State != kAsioRunning; ++ms) {
        std::vector<Switch> step = watch(host, bufferSwitch, 1);
        switches.insert(switches.end(), step.begin(), step.end());
    }
    ASSERT_EQ(client(4)->State, kAsioRunning);
    {
        std::vector<int32_t> late = input(maps[3]), first = input(maps[0]);
        size_t written = 0;
        for (LONG i = 0; i < 2 * kHalf; ++i) {
            if (late[i] != 0) {
                ++written;
                int32_t lead = late[i] - first[i];
                ASSERT_TRUE(std::abs(lead) <= 15 || std::abs(lead - 2 * kHalf) <= 15)
                    << "position " << i << ": " << late[i] << " where the first unit has " << first[i];
            }
        }
        EXPECT_GT(written, 0u);
    }
    std::vector<Switch> more = watch(host, bufferSwitch, 100);
    switches.insert(switches.end(), more.begin(), more.end());
    EXPECT_NEAR(double(switches.size()), double(now_ms() - armed) * 44.1 / 432, 2.0);
    for (size_t k = 1; k < switches.size(); ++k) {
        EXPECT_NE(switches[k].half, switches[k - 1].half) << k;
    }
    for (int plug = 1; plug <= 4; ++plug) {
        EXPECT_EQ(client(plug)->State, kAsioRunning) << plug;
    }
    // The half the host owns, on every unit: the same capture frames at the
    // same positions, give or take the frames of a millisecond's rounding.
    // The late unit counts 44 frames a millisecond of the time it missed
    // (the rate / 1000 of the position rule): 0.1 frame a millisecond behind.
    LONG owned = 1 - host.position(0).second;
    std::vector<int32_t> first = input(maps[0]);
    for (size_t unit = 1; unit < maps.size(); ++unit) {
        std::vector<int32_t> frames = input(maps[unit]);
        int32_t tolerance = unit == 3 ? 4 + 110 / 10 : 4;
        for (LONG i = owned * kHalf; i < (owned + 1) * kHalf; ++i) {
            ASSERT_NEAR(frames[i], first[i], tolerance) << "unit " << unit + 1 << " position " << i;
        }
    }
    EXPECT_EQ(host.status(TVKD_IOCTL_ASIO_STOP, {0, 1, 0}), STATUS_SUCCESS);
    for (AsioHost* h : {&host, &others[0], &others[1], &others[2]}) {
        EXPECT_EQ(h->status(TVKD_IOCTL_ASIO_RELEASE_BUFFER, {}), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace tvkd_test
