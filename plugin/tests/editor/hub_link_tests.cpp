// The Hub link over a real, engine-less Hub.
#include <gtest/gtest.h>

#include "plugin/tests/editor/editor_fixture.h"

namespace editor_test {
namespace {

TEST(SharedHub, ReadsTheSlotAndWritesTheMuteWindowOnTheEditorsClock) {
    QuietSettings env;
    auto clock = std::make_shared<ManualClock>();
    auto hub = hub::Hub::create();
    editor::SharedHub link(hub, clock);
    {
        std::lock_guard g(hub->slot_lock);
        hub->slot.card.value = 2;
        hub->slot.running_card.value = 1;
    }
    EXPECT_EQ(link.slot_card().value, 2);
    EXPECT_EQ(link.running_card().value, 2) << "without an engine, the card asked for";

    // The link's time is the Hub's age, moved on by the editor's clock.
    const uint64_t t0 = link.now_ns();
    clock->advance(3s);
    EXPECT_EQ(link.now_ns(), t0 + 3'000'000'000ull);
    clock->advance(-10s);
    EXPECT_LE(link.now_ns(), t0) << "never before the link was made";

    hub->output_silent = true;
    link.hold_mute(1'000);
    EXPECT_EQ(hub->mute_since.load(), 1'000u);
    EXPECT_EQ(hub->mute_until.load(), 500'001'000u);
    EXPECT_FALSE(link.output_silent());
    link.end_mute(2'000);
    EXPECT_EQ(hub->mute_until.load(), 2'000u);
    link.request_panic();
    EXPECT_TRUE(hub->panic_requested.load());

    // Without an engine everything is dropped or neutral.
    EXPECT_FALSE(link.send_midi_raw({0xC0, 1}));
    EXPECT_FALSE(link.panel_input(kwo_engine::panel::Analog{0, 512}));
    EXPECT_FALSE(link.framebuffer().has_value());
    EXPECT_FALSE(link.synth_state(0).has_value());
    EXPECT_EQ(link.sysex_queued(), 0u);
    EXPECT_FALSE(link.snapshot().status.has_value());
    hub->stop();
}

}  // namespace
}  // namespace editor_test
