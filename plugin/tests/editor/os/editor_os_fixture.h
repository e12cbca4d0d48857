#pragma once
// The editor on the real Hub and engine with the test OS's nq package: a
// warmed cache, the release check off, a headless context and frames 15 ms
// apart on the steady clock.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "plugin/editor.h"
#include "plugin/update.h"
#include "plugin_os.h"

namespace editor_os_test {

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

}  // namespace editor_os_test
