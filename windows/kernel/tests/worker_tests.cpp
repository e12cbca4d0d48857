// The unit's worker: each poster gets the result of its own command, however
// many post at once, and a worker that never started answers at once.
#include <gmock/gmock.h>

#include <thread>

#include "windows/kernel/tests/kernel_test.h"

namespace tvkd_test {
namespace {

class WorkerTest : public KernelTest {};

// Three threads post at once, each a command with a result of its own: a
// streaming stop (1), a streaming code the engine does not know (0) and a
// power-up (1). The code slot and done event of a kind are shared, so a poster
// that took another's code or result would see the other's answer.
TEST_F(WorkerTest, PostsFromThreeThreadsEachGetTheirOwnResult) {
    DeviceContext* device = plug_running(1);
    ASSERT_NE(device, nullptr);
    StreamingEngine* engine = &device->Engine;
    constexpr LONG kUnknownCode = 9;
    constexpr int kRounds = 300;
    commands_.clear();

    std::atomic<int> wrong{0};
    auto poster = [&](LONG (*post)(StreamingEngine*, LONG), LONG code, LONG expected) {
        return std::thread([&wrong, engine, post, code, expected] {
            for (int round = 0; round < kRounds; ++round) {
                if (post(engine, code) != expected) {
                    ++wrong;
                }
            }
        });
    };
    std::thread stop = poster(PostStreamingCommand, kStreamStop, 1);
    std::thread unknown = poster(PostStreamingCommand, kUnknownCode, 0);
    std::thread power = poster(PostLifecycleCommand, kPowerUp, 1);
    stop.join();
    unknown.join();
    power.join();
    EXPECT_EQ(wrong.load(), 0);

    // Every command reached its handler once per post.
    EXPECT_EQ(commands_.count(WorkerCommand::Streaming, kStreamStop), size_t{kRounds});
    EXPECT_EQ(commands_.count(WorkerCommand::Streaming, kUnknownCode), size_t{kRounds});
    EXPECT_EQ(commands_.count(WorkerCommand::Lifecycle, kPowerUp), size_t{kRounds});
}

TEST_F(WorkerTest, PostToAWorkerThatNeverStartedAnswers0AtOnce) {
    auto engine_memory = std::make_unique<StreamingEngine>();
    StreamingEngine& engine = *engine_memory;
    SettingsLink config{};
    engine.Initialize(nullptr, nullptr, &config, nullptr, 0);
    EXPECT_EQ(PostStreamingCommand(&engine, kStreamStop), 0);
    EXPECT_EQ(PostLifecycleCommand(&engine, kPowerUp), 0);
    EXPECT_EQ(commands_.events().size(), 0u);
}

}  // namespace
}  // namespace tvkd_test
