// One host instance as the format wrappers drive it: the live-instance
// count, the log level an instance leaves behind, and the instance lock that
// keeps audio-thread calls from ever waiting.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kwo/log.h"
#include "plugin/instance.h"
#include "support.h"

namespace {

using kwo_plugin::INSTANCES;
using kwo_plugin::framework::Instance;

TEST(Instance, CountsLiveInstances) {
    plugin_test::SettingsEnv env;
    // The counter is shared by the whole process, so the test compares with its value at the start
    // and not with zero.
    const uint64_t before = INSTANCES.load();
    auto a = std::make_unique<Instance>();
    auto b = std::make_unique<Instance>();
    auto c = std::make_unique<Instance>();
    EXPECT_EQ(INSTANCES.load(), before + 3);
    // Two of the three go, the first and the last made, which leaves one above the starting count.
    a.reset();
    c.reset();
    EXPECT_EQ(INSTANCES.load(), before + 1);
}

TEST(Instance, WithoutKwoLogInfoTheLevelDropsToWarningsForGood) {
    plugin_test::SettingsEnv env;
    // The level is global, so it is kept here and put back at the end for the tests that follow.
    const auto level = kwo::log::level();
    kwo::log::set_level(kwo::log::Level::Info);
    env.env.set("KWO_LOG_INFO", "");
    { Instance kept; }
    EXPECT_EQ(kwo::log::level(), kwo::log::Level::Info) << "an empty value counts as set";
    // Unsetting the variable differs from emptying it: only now does creating an instance lower
    // the level.
    env.env.set("KWO_LOG_INFO", std::nullopt);
    { Instance lowered; }
    EXPECT_EQ(kwo::log::level(), kwo::log::Level::Warn);
    env.env.set("KWO_LOG_INFO", "1");
    { Instance later; }
    EXPECT_EQ(kwo::log::level(), kwo::log::Level::Warn) << "nothing raises it again";
    kwo::log::set_level(level);
}

TEST(Instance, AudioCallsNeverWaitForTheLock) {
    plugin_test::SettingsEnv env;
    Instance instance;
    ASSERT_TRUE(instance.activate(44'100, 64));
    // The samples start at 1.0, so zeros afterwards show that process() wrote silence and did not
    // merely return.
    std::vector<float> left(64, 1.0f), right(64, 1.0f);
    float* channels[2] = {left.data(), right.data()};
    kwo_plugin::AudioBuffer buffer{channels, 2, 64};
    const uint64_t calls = instance.emulator().perf->calls.load();
    {
        // This thread holds the lock until the audio thread has been joined, so a call that waited
        // for it would hang the test.
        std::lock_guard taken(instance.lock());  // a state load in progress, say
        std::thread audio([&] {
            instance.process(buffer, {}, {});
            // try_reset() reports that it did nothing. Once the lock is free, the same call
            // succeeds below.
            EXPECT_FALSE(instance.try_reset());
        });
        audio.join();
    }
    EXPECT_EQ(left[0], 0.0f);
    EXPECT_EQ(right[63], 0.0f);
    EXPECT_EQ(instance.emulator().perf->calls.load(), calls) << "the block routine did not run";
    EXPECT_TRUE(instance.try_reset());
}

TEST(Instance, AStateLoadWhileActiveReactivatesAndAFailedOneChangesNothing) {
    plugin_test::SettingsEnv env;
    Instance source;
    // Lowest means 1,024 frames, so loading this state has to change the latency from the default
    // 4,096.
    source.params()->buffer.choose(kwo_plugin::buffer::Buffer::Lowest);
    source.params()->params.output.set_value(-3.5f);
    const std::string saved = source.save_state();

    Instance instance;
    ASSERT_TRUE(instance.activate(44'100, 512));
    EXPECT_EQ(instance.latency().latency.load(), 4'096u);
    // Activation may have raised the flag, so it is cleared here to let the checks below see the
    // loads alone.
    instance.latency().changed.store(false);
    // A mark that the reset clears: still set, it would show that no reset ran.
    instance.emulator().clock.clock_running = true;

    EXPECT_FALSE(instance.load_state("{\"version\":\"0.1.10\",\"params\":[]}"));
    EXPECT_EQ(instance.params()->params.output.value(), 0.0f);
    EXPECT_FALSE(instance.latency().changed.load());

    ASSERT_TRUE(instance.load_state(saved));
    EXPECT_EQ(instance.params()->params.output.value(), -3.5f);
    EXPECT_TRUE(instance.latency().changed.load());
    EXPECT_EQ(instance.latency().latency.load(), 1'024u);
    EXPECT_FALSE(instance.emulator().clock.clock_running) << "the reset ran";
    EXPECT_EQ(instance.save_state(), saved);
}

}  // namespace
