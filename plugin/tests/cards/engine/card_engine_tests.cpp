// The card pages' state, randomiser and run through the real Hub and engine
// on the test OS in MD-1 and MD-2 mode. The test does the editor shell's
// per-frame steps itself (the queue count and mute flag, the card image of
// the state's generation, sync_from_engine, the run's frame, the dispatch of
// its actions) between the blocks of a host playing in real time (an engine
// whose output nobody takes only runs while MIDI traffic is pending, so its
// card would never be read again), and asserts outcomes, not timings.
#include <gtest/gtest.h>

#include <fstream>

#include "plugin/hub.h"
#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/random.h"
#include "plugin/tests/cards/support/hub_card.h"
#include "plugin/update.h"
#include "plugin_os.h"

namespace {

using namespace kwo_plugin;
using namespace std::chrono_literals;
using kwo_engine::Bytes;
namespace card = native_ui::card;
using Status = card::random_run::Status;
using kwo_plugin::KwoEmulator;

constexpr uint32_t BLOCK = 512;
constexpr double RATE = 44'100.0;

// An activated instance in the card mode, its engine kept running by a host
// that plays blocks in real time on the test's thread between the frames.
class CardOnTheEngine : public ::testing::TestWithParam<uint8_t> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(settings.warm()) << "no warmed cache";
        std::ofstream(settings.folder() / "update.txt") << "enabled = false\n";
        update::STARTED.store(true);
        kind = GetParam();
        active.emplace(RATE, BLOCK, [&](KwoEmulator& p) { p.params->card.set(kind == 0 ? "md1" : "md2"); });
        ASSERT_TRUE(plugin_os::is_running(active->status)) << plugin_os::describe(active->status);
        hub = active->plugin.hub;
        host.emplace(active->plugin, RATE, BLOCK);
        ASSERT_TRUE(host->settle());
    }
    void TearDown() override {
        host.reset();
        active.reset();
    }

    // One frame of the editor shell's card steps; the run's status.
    Status frame() {
        state.sysex_queued = hub->sysex_queued();
        state.output_muted = hub->output_silent.load();
        std::optional<kwo_engine::CardImage> image;
        if (auto got = hub->card_image(state.generation)) {
            auto& [bytes, known, generation, k] = *got;
            if (k == kind) {
                image.emplace(k);
                image->bytes = std::move(bytes);
                image->known = std::move(known);
                image->generation = generation;
            }
        }
        state.sync_from_engine(std::move(image), false);
        native_ui::Actions actions;
        const Status status = card::advance(state, actions);
        dispatch(actions);
        return status;
    }
    void dispatch(native_ui::Actions& actions) {
        for (native_ui::NativeAction& a : actions) {
            if (auto* m = std::get_if<native_ui::NativeAction::MidiRaw>(&a.value))
                hub->send_midi_raw(std::move(m->bytes));
            else if (std::holds_alternative<native_ui::NativeAction::HoldMute>(a.value))
                hub->hold_mute();
            else if (std::holds_alternative<native_ui::NativeAction::RenewMute>(a.value))
                hub->renew_mute();
            else if (std::holds_alternative<native_ui::NativeAction::EndMute>(a.value))
                hub->end_mute();
        }
    }
    // About 16 ms of audio, then a frame.
    Status play_frame() {
        host->play_for(0.016);
        host->out.clear();
        return frame();
    }
    // Frames until `done` or the time-out.
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds timeout = 120s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            play_frame();
            if (done()) return true;
        }
        return false;
    }
    // Frames until the run ends; how it ended.
    Status run_to_end() {
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < end) {
            const Status s = play_frame();
            if (s == Status::Verified || s == Status::NotVerified) return s;
        }
        return Status::Going;
    }
    std::optional<kwo_engine::CardImage> engine_image() { return card_test::engine_image(*hub); }
    // Waits for an engine image other than generation `after` (the run's
    // readback may have brought it already) and says whether it holds `want`,
    // as received, at every section byte.
    ::testing::AssertionResult next_image_holds(uint64_t after, const Bytes& want) {
        std::optional<kwo_engine::CardImage> img;
        const bool fresh = frames_until([&] {
            img = engine_image();
            return img && img->generation != after;
        });
        if (!fresh) return ::testing::AssertionFailure() << "no new image";
        return card_test::holds_sections(*img, kind, want);
    }

    plugin_os::Settings settings;
    std::optional<plugin_os::Active> active;
    std::optional<plugin_os::Host> host;
    std::shared_ptr<hub::Hub> hub;
    card::CardUiState state;
    uint8_t kind = 0;
};

TEST_P(CardOnTheEngine, AnEditARollAndItsUndoReachTheCard) {
    ASSERT_TRUE(frames_until([&] { return state.complete && state.kind == kind; }))
        << plugin_os::describe(hub->snapshot().status);
    const Bytes original = state.image;

    // An edit, as a page writes it.
    const size_t offset = kind == 0 ? 13 : 391;
    const uint8_t value = uint8_t((original[offset] + 5) & 0x7F);
    native_ui::Actions actions;
    const uint8_t edit[] = {value};
    state.set_bytes(actions, offset, edit);
    ASSERT_EQ(actions.size(), 1u);
    dispatch(actions);
    ASSERT_TRUE(frames_until([&] {
        const auto img = engine_image();
        return img && img->bytes[offset] == value;
    })) << "the engine's re-read shows the edit";
    const Bytes before = state.image;

    // A roll with a fixed seed; for MD-2 one that changes a type byte.
    state.amount = 1;
    uint64_t seed = 39;
    const auto changes_type = [&](uint64_t s) {
        const auto rolled = card::random::roll(kind, state.image, state.amount, s);
        if (!rolled) return false;
        for (const size_t o : card::random::type_offsets(kind))
            if ((*rolled)[o] != state.image[o]) return true;
        return false;
    };
    if (kind == 1)
        while (!changes_type(seed)) ++seed;
    card::random::press_roll(state, seed);
    ASSERT_TRUE(state.run.has_value());
    const Bytes target = state.run->target_image;
    EXPECT_EQ(state.run->phases, kind == 1 ? 2 : 1);
    const uint64_t generation = engine_image()->generation;
    EXPECT_EQ(run_to_end(), Status::Verified);
    EXPECT_TRUE(next_image_holds(generation, target));
    ASSERT_EQ(state.undo_image, before);

    // UNDO restores the image from before the roll.
    ASSERT_TRUE(frames_until([&] { return state.generation != 0 && state.complete; }));
    card::random::press_undo(state);
    ASSERT_TRUE(state.run.has_value());
    const uint64_t rolled_generation = engine_image()->generation;
    EXPECT_EQ(run_to_end(), Status::Verified);
    EXPECT_TRUE(next_image_holds(rolled_generation, before));
    EXPECT_FALSE(state.undo_image.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cards, CardOnTheEngine, ::testing::Values(uint8_t{0}, uint8_t{1}),
                         [](const auto& info) { return info.param == 0 ? "Md1" : "Md2"; });

}  // namespace
