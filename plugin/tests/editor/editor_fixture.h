#pragma once
// The editor tests' fixture: a settings folder of the test's own whose
// "update.txt" turns the release check off, a manual clock, an engine-less
// Hub under real KwoParams, the fake link, a headless toolkit context and the
// editor state made and built as the window would.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kwo/log.h"
#include "plugin/editor.h"
#include "plugin/tests/editor/fake_link.h"
#include "plugin/tests/support.h"
#include "plugin/update.h"

namespace editor_test {

using namespace std::chrono_literals;
using native_ui::ManualClock;

// A settings folder holding "update.txt" with "enabled = false".
struct QuietSettings : plugin_test::SettingsEnv {
    QuietSettings() {
        std::filesystem::create_directories(settings());
        std::ofstream(settings() / "update.txt") << "enabled = false\n";
    }
};

// Host gestures as texts: "begin input", "set output 0.5", "end c1".
struct RecordingSetter : editor::ParamSetter {
    std::vector<std::string> calls;
    void begin(std::string_view id) override { calls.push_back("begin " + std::string(id)); }
    void set_normalized(std::string_view id, float v) override {
        calls.push_back(kwo::strfmt("set %.*s %g", int(id.size()), id.data(), double(v)));
    }
    void end(std::string_view id) override { calls.push_back("end " + std::string(id)); }
};

// Information lines logged under the editor's target.
struct LogCapture {
    LogCapture() : old_level(kwo::log::level()) {
        kwo::log::set_level(kwo::log::Level::Info);
        kwo::log::set_sink([this](kwo::log::Level, const char* target, const std::string& message) {
            if (std::string_view(target) == editor::LOG_TARGET) lines.push_back(message);
        });
    }
    ~LogCapture() {
        kwo::log::set_sink({});
        kwo::log::set_level(old_level);
    }
    kwo::log::Level old_level;
    std::vector<std::string> lines;
};

class EditorTest : public ::testing::Test {
  protected:
    EditorTest() { kwo_plugin::update::STARTED.store(true); }
    ~EditorTest() override {
        state.reset();
        hub->stop();
    }

    // State::new and editor::build.
    editor::State& make() {
        state.emplace(link, params, clock);
        editor::build(*ctx, *state);
        return *state;
    }
    // One frame of editor::update, then 15 ms pass.
    void frame(const ui::RawInput& input = {}) {
        ctx->run_frame(input, [&](ui::Ui& ui) { editor::update(ui, setter, *state); });
        clock->advance(15ms);
    }
    // A synth state of `patch` published as generation `g`.
    static std::pair<kwo_engine::SynthState, uint64_t> synth(uint16_t patch, uint64_t g,
                                                             std::string name = "P") {
        kwo_engine::SynthState s;
        s.patch_number = patch;
        s.name = std::move(name);
        s.generation = g;
        return {s, g};
    }
    void set_field(kwo_plugin::TextField& field, std::string_view text) { field.set(text); }
    // A running engine with a published (black) screen: the canvas shows the
    // instrument's screen instead of the animated start-up overlay.
    void show_screen() {
        link->snap.status = kwo_engine::Running{};
        link->fb = std::vector<uint32_t>(76'800, 0);
    }

    QuietSettings env;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<hub::Hub> hub = hub::Hub::create();
    std::shared_ptr<KwoParams> params = std::make_shared<KwoParams>(hub);
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::unique_ptr<ui::Context> ctx = ui::Context::headless(clock);
    RecordingSetter setter;
    std::optional<editor::State> state;
};

}  // namespace editor_test
