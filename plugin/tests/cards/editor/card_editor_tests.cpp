// The card pages in the editor shell: editor::update with scripted input in
// MD-2 mode over the real Hub and engine on the test OS, the engine kept
// running by a host that plays blocks in real time between the frames (an
// engine whose output nobody takes only runs while MIDI is pending and never
// reads the card again). RANDOM on HOME rolls the card to a verified end and
// UNDO brings the image from before the roll back.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "kwo/log.h"
#include "plugin/editor.h"
#include "plugin/tests/cards/support/hub_card.h"
#include "plugin/tests/pages/rig.h"
#include "plugin/update.h"
#include "plugin_os.h"

namespace {

using namespace kwo_plugin;
using namespace std::chrono_literals;
using kwo_engine::Bytes;
namespace card = native_ui::card;

constexpr uint32_t BLOCK = 512;
constexpr double RATE = 44'100.0;

struct NoHost : editor::ParamSetter {
    void begin(std::string_view) override {}
    void set_normalized(std::string_view, float) override {}
    void end(std::string_view) override {}
};

class CardEditor : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(settings.warm()) << "no warmed cache";
        std::ofstream(settings.folder() / "update.txt") << "enabled = false\n";
        update::STARTED.store(true);
        kwo::log::set_sink([this](kwo::log::Level level, const char* target, const std::string& message) {
            if (level > kwo::log::Level::Warn) return;
            const std::lock_guard lock(log_mutex);
            warnings.push_back(std::string(target) + ": " + message);
        });
        active.emplace(RATE, BLOCK, [](KwoEmulator& p) {
            p.params->card.set("md2");
            p.params->skin.set("hd");
        });
        ASSERT_TRUE(plugin_os::is_running(active->status)) << plugin_os::describe(active->status);
        hub = active->plugin.hub;
        host.emplace(active->plugin, RATE, BLOCK);
        ASSERT_TRUE(host->settle());
        state.emplace(std::make_shared<editor::SharedHub>(hub, clock), active->plugin.params, clock);
        editor::build(*ctx, *state);
    }
    void TearDown() override {
        state.reset();
        host.reset();
        active.reset();
        kwo::log::set_sink({});
    }

    // About 16 ms of audio, then one editor frame with `in` (the pointer
    // stays where it was).
    void frame(ui::RawInput in = {}) {
        host->play_for(0.016);
        host->out.clear();
        if (in.pointer) pointer = in.pointer;
        in.pointer = pointer;
        ctx->run_frame(in, [&](ui::Ui& ui) { editor::update(ui, setter, *state); });
    }
    void click(ui::Vec2 p) {
        ui::RawInput in;
        in.pointer = p;
        frame(in);
        frame(in);
        in.buttons = {{0, true}};
        frame(in);
        in.buttons = {{0, false}};
        frame(in);
    }
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds timeout = 120s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            frame();
            if (done()) return true;
        }
        return false;
    }
    // The centre of a button of the randomiser row: the box of its text.
    std::optional<ui::Vec2> button(const std::string& text) {
        const auto box = pages_rig::find_text(ctx->shapes(), text);
        if (!box) return std::nullopt;
        return box->center();
    }
    std::optional<kwo_engine::CardImage> engine_image() { return card_test::engine_image(*hub); }
    // Waits for an engine image other than generation `after` and says
    // whether it holds `want`, as received, at every section byte.
    ::testing::AssertionResult next_image_holds(uint64_t after, const Bytes& want) {
        std::optional<kwo_engine::CardImage> img;
        if (!frames_until([&] {
                img = engine_image();
                return img && img->generation != after;
            }))
            return ::testing::AssertionFailure() << "no new image";
        return card_test::holds_sections(*img, card::KIND_MD2, want);
    }
    std::vector<std::string> card_warnings() {
        const std::lock_guard lock(log_mutex);
        std::vector<std::string> out;
        for (const std::string& w : warnings)
            if (w.find("native_ui::card") != std::string::npos) out.push_back(w);
        return out;
    }

    plugin_os::Settings settings;
    std::optional<plugin_os::Active> active;
    std::optional<plugin_os::Host> host;
    std::shared_ptr<hub::Hub> hub;
    std::shared_ptr<const native_ui::Clock> clock = native_ui::steady_clock();
    std::unique_ptr<ui::Context> ctx = ui::Context::headless(clock);
    std::optional<editor::State> state;
    NoHost setter;
    std::optional<ui::Vec2> pointer;
    std::mutex log_mutex;
    std::vector<std::string> warnings;
};

TEST_F(CardEditor, RandomOnHomeRollsTheCardAndUndoBringsItBack) {
    card::CardUiState& cs = state->card_state;
    ASSERT_TRUE(frames_until([&] { return editor::pages_ready(*state) && button("RANDOM").has_value(); }))
        << plugin_os::describe(hub->snapshot().status);
    EXPECT_EQ(cs.kind, card::KIND_MD2);
    EXPECT_EQ(cs.md2_page, 0u);
    const Bytes before = cs.image;

    cs.amount = 1;
    click(*button("RANDOM"));
    ASSERT_TRUE(cs.run.has_value()) << "the roll started a run";
    EXPECT_FALSE(cs.run->undo);
    const Bytes target = cs.run->target_image;
    EXPECT_NE(target, before);
    const uint64_t generation = engine_image()->generation;
    ASSERT_TRUE(frames_until([&] { return !cs.run.has_value(); }));
    EXPECT_TRUE(card_warnings().empty()) << card_warnings().front();
    EXPECT_TRUE(next_image_holds(generation, target));
    ASSERT_EQ(cs.undo_image, before);

    ASSERT_TRUE(frames_until([&] { return cs.complete && button("UNDO").has_value(); }));
    click(*button("UNDO"));
    ASSERT_TRUE(cs.run.has_value()) << "UNDO started a run";
    EXPECT_TRUE(cs.run->undo);
    const uint64_t rolled = engine_image()->generation;
    ASSERT_TRUE(frames_until([&] { return !cs.run.has_value(); }));
    EXPECT_TRUE(card_warnings().empty()) << card_warnings().front();
    EXPECT_TRUE(next_image_holds(rolled, before));
    EXPECT_FALSE(cs.undo_image.has_value());
}

}  // namespace
