// The editor with the real Hub and engine on the test OS: the HD skin takes
// the engine's first synth state and follows an edit sent as a native action;
// the panel skin, whose pages are never ready, shows the instrument's screen.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "plugin/editor.h"
#include "plugin/update.h"
#include "plugin_os.h"

namespace {

using namespace kwo_plugin;
using namespace std::chrono_literals;

struct NoHost : editor::ParamSetter {
    void begin(std::string_view) override {}
    void set_normalized(std::string_view, float) override {}
    void end(std::string_view) override {}
};

class EditorOnTheTestOs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(settings.warm()) << "no warmed cache";
        std::ofstream(settings.folder() / "update.txt") << "enabled = false\n";
        update::STARTED.store(true);
    }
    void TearDown() override {
        state.reset();
        hub->stop();
    }

    void start(const char* skin) {
        params->skin.set(skin);
        hub->ensure_package_and_card(testos::package_zip("nq"), kwo_engine::CardMode{});
        hub->set_framebuffer_wanted(true);  // as an open window does
        state.emplace(std::make_shared<editor::SharedHub>(hub, clock), params, clock);
        editor::build(*ctx, *state);
    }
    // Frames 15 ms apart until `done` or the time-out; whether it came.
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds timeout = 120s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            ctx->run_frame({}, [&](ui::Ui& ui) { editor::update(ui, setter, *state); });
            if (done()) return true;
            std::this_thread::sleep_for(15ms);
        }
        return false;
    }

    plugin_os::Settings settings;
    std::shared_ptr<const native_ui::Clock> clock = native_ui::steady_clock();
    std::shared_ptr<hub::Hub> hub = hub::Hub::create();
    std::shared_ptr<KwoParams> params = std::make_shared<KwoParams>(hub);
    std::unique_ptr<ui::Context> ctx = ui::Context::headless(clock);
    std::optional<editor::State> state;
    NoHost setter;
};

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
