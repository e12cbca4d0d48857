// The Hub's audio-port hand-off neither allocates nor frees on the audio
// thread, whichever way it goes: nothing fresh, both returned places taken,
// a caller with or without a port, and a busy hand-off.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "counting.h"
#include "engine/audio_port.h"
#include "plugin/hub.h"

namespace {

using kwo_engine::AudioPort;
using kwo_plugin::hub::Hub;
using no_alloc::counter;

AudioPort loose_port() { return kwo_engine::make_audio_port(64, std::make_shared<kwo_engine::Shared>(64, 1)).port; }

// The counted calls of one exchange and its outcome.
struct Counted {
    bool changed;
    uint64_t calls;
};
Counted exchange(Hub& hub, std::optional<AudioPort>& port) {
    no_alloc::Counting counting;
    const bool changed = hub.exchange_audio(port);
    return {changed, counter.total()};
}

TEST(HubNoAlloc, ExchangeAudioAllocatesAndFreesNothing) {
    auto hub = Hub::create();
    std::optional<AudioPort> port;

    auto r = exchange(*hub, port);  // nothing fresh
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.calls, 0u);

    hub->handoff.fresh = loose_port();
    r = exchange(*hub, port);  // a caller without a port
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.calls, 0u);

    hub->handoff.fresh = loose_port();
    r = exchange(*hub, port);  // the caller's port goes back
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.calls, 0u);

    hub->handoff.fresh = loose_port();
    hub->handoff.returned[1] = loose_port();
    r = exchange(*hub, port);  // both places taken
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.calls, 0u);

    std::optional<bool> busy;
    {
        std::lock_guard held(hub->handoff_lock);
        std::thread audio([&] {
            const auto b = exchange(*hub, port);
            EXPECT_EQ(b.calls, 0u);
            busy = b.changed;
        });
        audio.join();
    }
    EXPECT_EQ(busy, std::optional<bool>(false));
    hub->stop();
}

}  // namespace
