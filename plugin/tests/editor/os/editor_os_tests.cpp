// The editor with the real Hub and engine on the test OS: the HD skin takes
// the engine's first synth state and follows an edit sent as a native action;
// the panel skin, whose pages are never ready, shows the instrument's screen.
#include <gtest/gtest.h>

#include "editor_os_fixture.h"

namespace {

using namespace editor_os_test;

TEST_F(EditorOnTheTestOs, TheHdSkinTakesTheEnginesStateAndAnEditComesBack) {
    start("hd");
    // The engine already publishes while it loads its boot snapshot; the
    // editor takes what it publishes whatever the status.
    ASSERT_TRUE(frames_until([&] {
        return state->page_state.synced && plugin_os::is_running(hub->snapshot().status);
    })) << plugin_os::describe(hub->snapshot().status);
    EXPECT_EQ(state->page_state.synth.patch_number, 0);
    EXPECT_EQ(state->page_state.synth.name, "TEST 001");
    EXPECT_TRUE(editor::pages_ready(*state));
    const uint64_t first = state->page_state.seen_generation;

    // Coarse tune +12 semitones, as a page would send it.
    native_ui::Actions actions{native_ui::NativeAction::MidiRaw{
        kwo_engine::dt1_biased(kwo_engine::synth_address(0x00, 13), 12, 64)}};
    editor::dispatch(*state, actions);
    ASSERT_TRUE(frames_until([&] { return state->page_state.synth.coarse == 12; }, 30s));
    EXPECT_GT(state->page_state.seen_generation, first);
    EXPECT_EQ(state->page_state.synth.name, "TEST 001");
}

TEST_F(EditorOnTheTestOs, ThePanelSkinUploadsTheScreen) {
    start("lcd");
    const auto lit = [&] {
        const auto* tex = ctx->recording()->find(*state->screen_texture);
        if (!tex || tex->uploads < 2) return false;
        for (size_t i = 0; i < tex->image.rgba.size(); i += 4)
            if (tex->image.rgba[i] | tex->image.rgba[i + 1] | tex->image.rgba[i + 2]) return true;
        return false;
    };
    ASSERT_TRUE(frames_until(lit)) << plugin_os::describe(hub->snapshot().status);
    EXPECT_FALSE(editor::pages_ready(*state));
    EXPECT_FALSE(state->last_framebuffer.empty());
    EXPECT_EQ(ctx->recording()->find(*state->screen_texture)->name, "kwo-lcd");
}

}  // namespace
