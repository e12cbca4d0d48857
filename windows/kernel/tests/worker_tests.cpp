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
    log_.clear();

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
    int stops = 0, unknowns = 0, powers = 0;
    for (const StandinEvent& event : log_.events()) {
        stops += event.call == StandinCall::StreamingCommand && event.argument == kStreamStop;
        unknowns += event.call == StandinCall::StreamingCommand && event.argument == kUnknownCode;
        powers += event.call == StandinCall::LifecycleCommand && event.argument == kPowerUp;
    }
    EXPECT_EQ(stops, kRounds);
    EXPECT_EQ(unknowns, kRounds);
    EXPECT_EQ(powers, kRounds);
}

TEST_F(WorkerTest, PostToAWorkerThatNeverStartedAnswers0AtOnce) {
    StreamingEngine engine{};
    engine.Initialize(nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(PostStreamingCommand(&engine, kStreamStop), 0);
    EXPECT_EQ(PostLifecycleCommand(&engine, kPowerUp), 0);
    EXPECT_EQ(log_.count(StandinCall::StreamingCommand), 0u);
    EXPECT_EQ(log_.count(StandinCall::LifecycleCommand), 0u);
}

}  // namespace
}  // namespace tvkd_test
