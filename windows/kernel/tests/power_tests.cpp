// The unit's power changes as the port class sends them: each sequence's
// steps in order (the timer's stops and starts, the worker's commands with the
// device state and the settings' save as each runs, the MIDI transports, the
// 1 ms resolution as the kernel counts it), and what the unit is left with:
// its device state, its timer, its streams at the unit and the requests held.
// The sequences that remove the unit end in its teardown, which the end
// checks find complete.
#include <gmock/gmock.h>

#include <mutex>

#include "windows/kernel/tests/stream_test.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAreArray;


class PowerTest : public StreamTest {
  protected:
    // The steps of the sequences: "attach" (must start or join the streams),
    // "attach-fails", "detach", "d0".."d3", "refuse-start" (the unit fails
    // its next control request, the streaming alternate setting of the next
    // start), "clock" (100 ms), "unplug".
    void step(const std::string& name) {
        SCOPED_TRACE(name);
        if (name == "attach" || name == "attach-fails") {
            EXPECT_EQ(attach(ClientKind::Play, constant_frames(441, 0x1000, -0x1000)),
                      name == "attach" ? 1 : 0);
            attached_ = name == "attach";
        } else if (name == "detach") {
            detach(ClientKind::Play);
            attached_ = false;
        } else if (name.size() == 2 && name[0] == 'd') {
            std::vector<std::string> answer = run("power 1 " + name);
            ASSERT_FALSE(answer.empty());
            EXPECT_EQ(answer.front(), "power 1 status=0x00000000");
        } else if (name == "refuse-start") {
            unit().fail_control_request(1);
        } else if (name == "clock") {
            clock(100);
        } else if (name == "unplug") {
            EXPECT_EQ(unit().unplug(), STATUS_SUCCESS);
            device_ = nullptr;
        } else {
            FAIL() << "no such step";
        }
    }

    // Records every step of the power path from now on.
    void watch() {
        kernel().set_registry_dword(kSettingsKey, "BufSize2", 0xBEEF);  // a value the save replaces
        DeviceContext* device = device_;
        timer_.observe([this](const TimerEvent& event) {
            if (event.event != EngineTimerEvent::Tick) {
                note(event.event == EngineTimerEvent::Start ? "timer start" : "timer stop");
            }
        });
        log_.observe([this, device](const StandinEvent& event) {
            const char* transport = event.subject == &device->MidiOut ? " out" : " in";
            switch (event.call) {
                case StandinCall::StartMidiTransport:
                    note(std::string("start midi") + transport);
                    break;
                case StandinCall::StopMidiTransport:
                    note(std::string("stop midi") + transport);
                    break;
                case StandinCall::EmptyMidiOutRing:
                    note("empty midi out");
                    break;
                default:
                    break;
            }
        });
        commands_.observe([this, device](const WorkerEvent& event) {
            if (event.kind == WorkerCommand::Lifecycle) {
                note("lifecycle " + std::to_string(event.code) +
                     " state=" + std::to_string(TvkdReadUnlocked(&device->DeviceState)) + saved());
            } else if (event.kind == WorkerCommand::Streaming) {
                note("streaming " + std::to_string(event.code));
            }
        });
        kernel().on_timer_resolution([this](const winsim::TimerResolutionCall& call) {
            note("resolution requests=" + std::to_string(call.requests));
        });
    }

    std::string saved() {
        std::optional<winsim::RegistryValue> value = kernel().registry_value(kSettingsKey, "BufSize2");
        bool replaced = value && value->data != std::vector<uint8_t>{0xEF, 0xBE, 0, 0};
        if (replaced) {
            kernel().set_registry_dword(kSettingsKey, "BufSize2", 0xBEEF);  // each save seen once
        }
        return replaced ? " saved" : "";
    }

    void note(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(std::move(line));
    }

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    // Ticks and transfers at the unit over the next 50 ms.
    std::pair<uint64_t, size_t> activity() {
        auto runs = [&] {
            return kernel().dpc_runs(&device_->Timer.Pairs[0].Dpc) +
                   kernel().dpc_runs(&device_->Timer.Pairs[1].Dpc);
        };
        uint64_t before = runs();
        unit().take_transfers();
        clock(50);
        return {runs() - before, unit().take_transfers().size()};
    }

    bool attached_ = false;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// What a unit in the sequence's end state is left with.
struct Left {
    LONG state;
    bool timer;      // enabled, and ticking
    bool streaming;  // transfers at the unit
    int requests;    // resolution requests the driver holds
};

struct PowerCase {
    const char* name;
    std::vector<std::string> before;  // not recorded
    std::vector<std::string> steps;
    std::vector<std::string> trace;
    std::optional<Left> left;  // none: the unit was removed
};

// The power-down and power-up of a unit with a client streaming.
const std::vector<std::string> kDown = {"timer stop", "lifecycle 1 state=2 saved", "stop midi out",
                                        "stop midi in", "resolution requests=0"};
const std::vector<std::string> kUp = {"resolution requests=1", "start midi in", "empty midi out",
                                      "lifecycle 0 state=2", "timer start"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const PowerCase kPowerCases[] = {
    {"D0InD0DoesNothing", {"attach"}, {"d0", "clock"}, {}, Left{kDeviceRunning, true, true, 1}},
    {"D3WhileStreaming", {"attach"}, {"d3"}, kDown, Left{kDevicePoweredDown, false, false, 0}},
    {"D0AfterD3", {"attach"}, {"d3", "clock", "d0"}, join({kDown, kUp}), Left{kDeviceRunning, true, true, 1}},
    // Without a client the power path requests no resolution.
    {"D3AndD0WithoutAClient",
     {},
     {"d3", "d0"},
     {"timer stop", "lifecycle 1 state=2 saved", "stop midi out", "stop midi in", "start midi in",
      "empty midi out", "lifecycle 0 state=2", "timer start"},
     Left{kDeviceRunning, true, false, 0}},
    // The power-up's streams cannot start: the engine is powered down again,
    // the device and its timer are still set for D0.
    {"APowerUpWhoseStreamsCannotStartPostsPowerDown",
     {"attach", "d3", "refuse-start"},
     {"d0"},
     {"resolution requests=1", "start midi in", "empty midi out", "lifecycle 0 state=2",
      "lifecycle 1 state=2", "timer start"},
     Left{kDeviceRunning, true, false, 1}},
    // A second low-power state finds everything stopped and gives nothing back
    // again; nor does a client that leaves meanwhile.
    {"D1ThenD3AndAClientLeaving",
     {"attach"},
     {"d1", "d3", "detach"},
     join({kDown,
           {"timer stop", "lifecycle 1 state=2 saved", "stop midi out", "stop midi in", "streaming 1"}}),
     Left{kDevicePoweredDown, false, false, 0}},
    {"AClientLeavingInD3IsNotBackAtD0",
     {"attach", "d3", "detach"},
     {"d0"},
     {"start midi in", "empty midi out", "lifecycle 0 state=2", "timer start"},
     Left{kDeviceRunning, true, false, 0}},
    // The start is refused while powered down; the resolution stays given back.
    {"AClientAttachingInD3Fails",
     {"d3"},
     {"attach-fails"},
     {"streaming 2", "streaming 0", "streaming 1"},
     Left{kDevicePoweredDown, false, false, 0}},
    {"RemovalInD3",
     {"attach", "d3", "detach"},
     {"unplug"},
     {"timer stop", "lifecycle 3 state=4 saved", "stop midi out", "stop midi in"},
     std::nullopt},
    {"RemovalWhileStreamingAfterD0",
     {"attach", "d3", "d0"},
     {"unplug"},
     {"timer stop", "lifecycle 3 state=4 saved", "stop midi out", "stop midi in"},
     std::nullopt},
};

class PowerSequenceTest : public PowerTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerSequenceTest, Sequence) {
    const PowerCase& c = GetParam();
    plug_unit();
    for (const std::string& name : c.before) {
        step(name);
    }
    watch();
    for (const std::string& name : c.steps) {
        step(name);
    }
    kernel().settle_threads();
    EXPECT_THAT(seen(), ElementsAreArray(c.trace));
    if (!c.left) {
        // A client that stayed leaves after the removal.
        return;
    }
    timer_.observe({});
    EXPECT_EQ(TvkdReadUnlocked(&device_->DeviceState), c.left->state);
    EXPECT_EQ(device_->Timer.Enabled, c.left->timer ? 1 : 0);
    auto [ticks, transfers] = activity();
    EXPECT_EQ(ticks > 0, c.left->timer) << ticks << " ticks";
    EXPECT_EQ(transfers > 0, c.left->streaming) << transfers << " transfers";
    std::vector<winsim::TimerResolutionCall> calls = kernel().timer_resolution_calls();
    EXPECT_EQ(calls.empty() ? 0 : calls.back().requests, c.left->requests);
    kernel().on_timer_resolution({});
    if (attached_) {
        if (c.left->state == kDevicePoweredDown) {
            step("d0");
        }
        step("detach");
    }
}

INSTANTIATE_TEST_SUITE_P(Power, PowerSequenceTest, ::testing::ValuesIn(kPowerCases),
                         [](const ::testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

// The unit's timer ticks about once in 15.625 ms without a client and once a
// millisecond with one; it stands still from a power-down to the power-up,
// and the resolution follows the client across both.
TEST_F(PowerTest, TicksAndTheResolutionAcrossAPowerCycle) {
    plug_unit();
    auto second = [&] {
        run("clock 1000");
        std::vector<winsim::TimerResolutionCall> calls = kernel().timer_resolution_calls();
        std::vector<std::string> ticks = run("ticks 1");
        return (ticks.empty() ? std::string("none") : ticks.front()) +
               " requests=" + std::to_string(calls.empty() ? 0 : calls.back().requests);
    };
    std::vector<std::string> seconds = {second()};
    step("attach");
    seconds.push_back(second());
    step("d3");
    seconds.push_back(second());
    step("d0");
    seconds.push_back(second());
    step("detach");
    seconds.push_back(second());
    EXPECT_THAT(seconds, ::testing::ElementsAre("ticks 1 n=64 requests=0", "ticks 1 n=1000 requests=1",
                                                "ticks 1 n=0 requests=0", "ticks 1 n=1000 requests=1",
                                                "ticks 1 n=64 requests=0"));
}

}  // namespace
}  // namespace tvkd_test
