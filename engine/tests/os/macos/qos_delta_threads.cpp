// A real state save of the test package: its delta encoder "kwo-delta" asks
// for the utility class, and no other thread asks for anything meanwhile.
#include <gtest/gtest.h>

#include <variant>

#include "engine/state.h"
#include "engine/tests/macos/qos_recorder.h"
#include "os_fixture.h"

namespace {

using namespace engine_os;

TEST(QosOsThreads, TheDeltaEncoderAsksForUtility) {
    NEED_PACKAGE("base");
    testos::TempDir dir;
    auto config = config_for(testos::package_zip("base"), dir.path());
    config.warm = false;
    auto h = kwo_engine::Engine::start(config);
    ASSERT_TRUE(h) << h.error().display();
    const auto s = wait_started(*h);
    ASSERT_TRUE(std::holds_alternative<kwo_engine::Running>(s)) << describe(s);

    qos_test::QosRecorder recorder;
    const auto saved = h->state_requester().request_timed(std::chrono::seconds(60));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(saved->delta.empty());
    EXPECT_EQ(recorder.calls(), std::vector<qos_test::QosCall>{qos_test::utility("kwo-delta")});
}

}  // namespace
