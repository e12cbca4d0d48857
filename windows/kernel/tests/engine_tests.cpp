// The streaming engine: clients attaching and detaching (the commands they
// post, the timer resolution, the tap lists), starts that fail at each step,
// the worker's command tables, a BufSize change while streams run, a first
// attachment racing the last detachment, and a detachment after the worker
// has ended.
#include <thread>

#include "windows/kernel/device_context.h"
#include "windows/kernel/settings.h"
#include "windows/kernel/tests/stream_test.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;

// A tap that gives nothing and takes nothing: only its place in the lists
// counts.
class NamedTap final : public RingTap {
  public:
    void Write(const UCHAR*, LONG, LONG) override {}
    LONG Read(LONG*, LONG) override { return 0; }
    void Add(LONG*, LONG) override {}
    void CycleStart() override {}
    void Advance(LONG) override {}
};

// A client with one output tap on channels 0 and 1 and one input tap on
// channel 0.
class NamedClient final : public ClientStream {
  public:
    explicit NamedClient(char name) : name_(name) {
        Attachment.Clear();
        for (NamedTap* tap : {&out_[0], &out_[1], &in_}) {
            tap->Next = nullptr;
            tap->Owner = this;
            tap->Primary = tap == &out_[0];
        }
        Attachment.Output[0] = &out_[0];
        Attachment.Output[1] = &out_[1];
        Attachment.Input[0] = &in_;
    }
    char name() const { return name_; }

  private:
    char name_;
    NamedTap out_[2];
    NamedTap in_;
};

// The owners of a tap list, in list order.
std::string owners(RingTap* head) {
    std::string text;
    for (RingTap* tap = head; tap; tap = tap->Next) {
        text += static_cast<NamedClient*>(tap->Owner)->name();
    }
    return text;
}

class EngineTest : public StreamTest {
  protected:
    void SetUp() override { plug_unit(); }

    // The streaming commands the worker ran since the last call.
    std::vector<LONG> streaming_commands() {
        std::vector<LONG> codes;
        for (const WorkerEvent& event : commands_.events()) {
            if (event.kind == WorkerCommand::Streaming) {
                codes.push_back(event.code);
            }
        }
        commands_.clear();
        return codes;
    }
    // The timer resolution calls since the last call: "set" and "released".
    std::vector<std::string> resolution_calls() {
        std::vector<winsim::TimerResolutionCall> calls = kernel().timer_resolution_calls();
        std::vector<std::string> out;
        for (size_t i = resolution_seen_; i < calls.size(); ++i) {
            out.push_back(calls[i].set ? "set " + std::to_string(calls[i].desired) : "released");
        }
        resolution_seen_ = calls.size();
        return out;
    }
    LONG running_streams() {
        SpinLockGuard lock(&device_->Settings.Settings->Lock);
        return device_->Settings.Settings->RunningStreams;
    }
    // Streams run: both interfaces streaming and the engine running.
    bool streaming() {
        return TvkdReadUnlocked(&engine()->Running) == 1 && unit().alternate(1) == 1 &&
               unit().alternate(2) == 1;
    }
    // Nothing of a stream is left: pipes idle, nothing in flight or
    // allocated, the stream error clear.
    void expect_stopped() {
        EXPECT_EQ(TvkdReadUnlocked(&engine()->Running), 0);
        EXPECT_NE(unit().alternate(1), 1);
        EXPECT_NE(unit().alternate(2), 1);
        EXPECT_EQ(unit().pending(kCaptureEndpoint) + unit().pending(kPlaybackEndpoint), 0u);
        EXPECT_EQ(engine()->Capture.InFlight + engine()->Playback.InFlight, 0);
        for (LONG i = 0; i < kPlaybackPoolSize; ++i) {
            EXPECT_EQ(engine()->Playback.At(i)->Irp, nullptr);
        }
        for (LONG i = 0; i < kCapturePoolSize; ++i) {
            EXPECT_EQ(engine()->Capture.At(i)->Irp, nullptr);
        }
        EXPECT_EQ(stream_error(), 0);
    }

    size_t resolution_seen_ = 0;
};

struct EngineStep {
    char op;  // 'a' attach, 'd' detach
    char client;
    LONG result;  // of an attach
    std::vector<LONG> commands;
    std::vector<std::string> resolution;
    const char* order;  // the owners of output channel 0's taps afterwards
};

struct EngineCase {
    const char* name;
    std::vector<EngineStep> steps;
};

const std::vector<std::string> kSet = {"set 10000"};
const std::vector<std::string> kReleased = {"released"};

const EngineCase kEngineCases[] = {
    {"FirstAttachmentStartsOnceAndTheLastDetachmentStops",
     {
         {'a', 'A', 1, {kStreamReset, kStreamStart}, kSet, "A"},
         {'a', 'B', 1, {}, {}, "AB"},  // joins the running streams
         {'a', 'A', 0, {}, {}, "AB"},  // attached already
         {'d', 'C', 0, {}, {}, "AB"},  // never attached: nothing
         {'d', 'A', 0, {}, {}, "B"},   // not the last
         {'d', 'A', 0, {}, {}, "B"},   // twice: nothing
         {'d', 'B', 0, {kStreamStop}, kReleased, ""},
         {'a', 'C', 1, {kStreamReset, kStreamStart}, kSet, "C"},
         {'d', 'C', 0, {kStreamStop}, kReleased, ""},
     }},
    {"TapsKeepTheirOrderAndComeOutOfTheMiddle",
     {
         {'a', 'A', 1, {kStreamReset, kStreamStart}, kSet, "A"},
         {'a', 'B', 1, {}, {}, "AB"},
         {'a', 'C', 1, {}, {}, "ABC"},
         {'d', 'B', 0, {}, {}, "AC"},
         {'a', 'B', 1, {}, {}, "ACB"},
         {'d', 'A', 0, {}, {}, "CB"},
         {'d', 'B', 0, {}, {}, "C"},
         {'d', 'C', 0, {kStreamStop}, kReleased, ""},
     }},
};

class EngineCaseTest : public EngineTest, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(EngineCaseTest, Sequence) {
    std::map<char, std::unique_ptr<NamedClient>> clients;
    for (char name : {'A', 'B', 'C'}) {
        clients[name] = std::make_unique<NamedClient>(name);
    }
    streaming_commands();
    resolution_calls();
    int index = 0;
    for (const EngineStep& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++) + ": " + step.op + step.client);
        ClientAttachment* record = &clients[step.client]->Attachment;
        if (step.op == 'a') {
            EXPECT_EQ(EngineAttachClient(engine(), record), step.result);
        } else {
            EngineDetachClient(engine(), record);
        }
        EXPECT_EQ(streaming_commands(), step.commands);
        EXPECT_EQ(resolution_calls(), step.resolution);
        SpinLockGuard lock(&engine()->DataLock);
        EXPECT_EQ(owners(engine()->OutputTaps[0]), step.order);
        EXPECT_EQ(owners(engine()->OutputTaps[1]), step.order);
        EXPECT_EQ(owners(engine()->InputTaps[0]), step.order);
        EXPECT_EQ(engine()->AttachCount, static_cast<LONG>(3 * std::string(step.order).size()));
        EXPECT_EQ(TvkdReadUnlocked(&engine()->Running), std::string(step.order).empty() ? 0 : 1);
    }
    expect_stopped();
    EXPECT_EQ(running_streams(), 0);
}

INSTANTIATE_TEST_SUITE_P(Attachments, EngineCaseTest, ::testing::ValuesIn(kEngineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that fails at each of its steps leaves the pipes stopped, nothing
// allocated, the engine not running, the client detached, the resolution
// given back and no stream counted.
TEST_F(EngineTest, AStartThatFailsAtAnyStepLeavesNothingRunning) {
    // The control requests of a unit's start, after which the streams'
    // alternate settings are selected: capture, then playback.
    size_t start_requests = traffic(1).size();
    struct Failure {
        const char* step;
        std::function<void(EngineTest&)> inject;  // once the unit runs
        int fail_request;                         // of the unit's control requests, from its start
    };
    const Failure failures[] = {
        {"allocation", [](EngineTest& t) { t.kernel().fail_pool_allocation(1, kTvkdTag); }, 0},
        {"capture activation", {}, static_cast<int>(start_requests) + 1},
        {"playback activation", {}, static_cast<int>(start_requests) + 2},
        {"initial queue", [](EngineTest& t) { t.unit().refuse_after_open(kCaptureEndpoint, 2); }, 0},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.step);
        restart({});
        winsim::UsbUnitOptions options;
        options.fail_request = failure.fail_request;
        plug_unit(options);
        size_t blocks = 0;
        for (const winsim::PoolTag& tag : kernel().pool()) {
            blocks += tag.blocks;
        }
        if (failure.inject) {
            failure.inject(*this);
        }
        NamedClient client('A');
        resolution_seen_ = 0;
        resolution_calls();
        EXPECT_EQ(EngineAttachClient(engine(), &client.Attachment), 0);
        EXPECT_EQ(client.Attachment.Attached, 0);
        EXPECT_EQ(engine()->AttachCount, 0);
        EXPECT_EQ(engine()->OutputTaps[0], nullptr);
        EXPECT_EQ(resolution_calls(), (std::vector<std::string>{"set 10000", "released"}));
        expect_stopped();
        EXPECT_EQ(running_streams(), 0);
        size_t after = 0;
        for (const winsim::PoolTag& tag : kernel().pool()) {
            after += tag.blocks;
        }
        EXPECT_EQ(after, blocks);
        kernel().clear_failures();
    }
}

// The worker's command tables, posted directly.
struct CommandStep {
    char kind;  // 's' streaming, 'l' lifecycle
    LONG code;
    LONG result;
    bool streaming;  // the streams run afterwards
    LONG running;
    LONG counted;  // the driver's running-stream count
};

struct CommandCase {
    const char* name;
    std::vector<CommandStep> steps;
};

const CommandCase kCommandCases[] = {
    {"StartWhilePoweredDownCountsNoStream",
     {
         {'l', kPowerDown, 1, false, 0, 0},
         {'s', kStreamStart, 0, false, 0, 0},
         {'s', kStreamStop, 1, false, 0, 0},
         {'l', kPowerUp, 1, false, 0, 0},
     }},
    {"PowerDownKeepsRunningAndPowerUpRestarts",
     {
         {'s', kStreamStart, 1, true, 1, 1},
         {'l', kPowerDown, 1, false, 1, 1},
         {'l', kPowerUp, 1, true, 1, 1},
         {'s', kStreamStop, 1, false, 0, 0},
     }},
    {"RemovalOfRunningStreamsCountsThemStopped",
     {
         {'s', kStreamStart, 1, true, 1, 1},
         {'l', kPowerDown, 1, false, 1, 1},
         {'l', kRemoved, 1, false, 0, 0},
         {'s', kStreamStop, 1, false, 0, 0},   // the last detachment's: nothing to count
         {'s', kStreamStart, 0, false, 0, 0},  // removed
     }},
    {"TerminateOfRunningStreamsCountsThemStopped",
     {
         {'s', kStreamStart, 1, true, 1, 1},
         {'l', kTerminate, 0, false, 0, 0},
         {'s', kStreamStop, 0, false, 0, 0},  // the worker has ended: at once
         {'l', kPowerUp, 0, false, 0, 0},
     }},
    {"ResetAndOtherCodes",
     {
         {'s', kStreamReset, 1, false, 0, 0},
         {'s', 7, 0, false, 0, 0},
         {'l', 9, 0, false, 0, 0},
     }},
};

class CommandCaseTest : public EngineTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandCaseTest, Table) {
    int index = 0;
    for (const CommandStep& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        LONG result = step.kind == 's' ? PostStreamingCommand(engine(), step.code)
                                       : PostLifecycleCommand(engine(), step.code);
        EXPECT_EQ(result, step.result);
        EXPECT_EQ(streaming(), step.streaming);
        EXPECT_EQ(TvkdReadUnlocked(&engine()->Running), step.running);
        EXPECT_EQ(running_streams(), step.counted);
        if (step.streaming) {
            // Transfers flow: a capture completes and is answered.
            clock(10);
            EXPECT_FALSE(cycles().empty());
        } else {
            EXPECT_EQ(unit().pending(kCaptureEndpoint) + unit().pending(kPlaybackEndpoint), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandCaseTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A new BufSize becomes the transfers' length only once every stream stopped.
TEST_F(EngineTest, ABufSizeSetWhileTwoClientsStreamWaitsForBothToStop) {
    set_buf_size(4);  // 3 ms
    ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 100, 100)), 1);
    ASSERT_EQ(attach_rec(441), 1);
    DriverConfigRequest request{};
    ASSERT_EQ(ConfigGet(device_->Settings.Settings, &request), STATUS_SUCCESS);
    request.Config.BufSize = 6;  // 6 ms
    ASSERT_EQ(ConfigSet(&device_->Settings, &request), STATUS_SUCCESS);
    clock(20);
    EXPECT_EQ(engine()->Capture.At(0)->Packets, 3);
    detach(ClientKind::Play);
    clock(20);
    EXPECT_EQ(engine()->Capture.At(0)->Packets, 3);
    for (const Cycle& cycle : cycles()) {
        EXPECT_EQ(cycle.capture.packet_lengths.size(), 3u);
    }
    detach(ClientKind::Rec);
    unit().take_transfers();
    ASSERT_EQ(attach_rec(441), 1);
    clock(20);
    EXPECT_EQ(engine()->Capture.At(0)->Packets, 6);
    std::vector<Cycle> after = cycles();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].capture.packet_lengths.size(), 6u);
    detach(ClientKind::Rec);
}

// A first attachment racing the last detachment on two threads: the streams
// run exactly while a client is attached, and nothing is left at the end.
TEST_F(EngineTest, AFirstAttachmentRacingTheLastDetachment) {
    NamedClient a('A'), b('B');
    std::atomic<int> wrong{0};
    auto round_trips = [&](NamedClient* client) {
        return std::thread([&, client] {
            for (int round = 0; round < 100; ++round) {
                if (EngineAttachClient(engine(), &client->Attachment) != 1 || !streaming()) {
                    ++wrong;
                }
                EngineDetachClient(engine(), &client->Attachment);
            }
        });
    };
    std::thread first = round_trips(&a), second = round_trips(&b);
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
    expect_stopped();
    EXPECT_EQ(running_streams(), 0);
    EXPECT_EQ(device_->TimerResolution.Users, 0);
    EXPECT_EQ(engine()->AttachCount, 0);
}

// Clients still attached when the unit goes away detach later; the worker
// has ended by then, and the detachment's stop answers at once.
TEST_F(EngineTest, ADetachmentAfterTheWorkerEndedReturnsAtOnce) {
    ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 100, 100)), 1);
    clock(10);
    EXPECT_EQ(running_streams(), 1);
    StreamingEngine* removed = engine();
    EXPECT_EQ(run("unplug 1").front(), "unplug 1 status=0x00000000");
    EXPECT_TRUE(KeReadStateEvent(&removed->Worker.Ended));
    EXPECT_EQ(running_streams(), 0);  // the removal stopped the stream's count
    // The tool's handle kept the engine; its close at the detachment frees it.
    detach(ClientKind::Play);
    EXPECT_EQ(kernel().timer_resolution_calls().back().set, false);
}

}  // namespace
}  // namespace tvkd_test
