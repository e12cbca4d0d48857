#pragma once
// A card link without an engine, for the card tests and card-run: the editor
// shell's per-frame steps, the engine's outbox paced as in a card mode with
// its periodic re-read, the card answering at once (or late, or never, or
// altering type bytes), and the Hub's output mute, all on one fake clock.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/sysex_outbox.h"
#include "plugin/native_ui/card.h"

namespace card_test {

using kwo_engine::Bytes;
using kwo_engine::CardImage;
using kwo_plugin::native_ui::Actions;
using kwo_plugin::native_ui::Instant;
using kwo_plugin::native_ui::ManualClock;
using kwo_plugin::native_ui::card::CardUiState;
namespace random_run = kwo_plugin::native_ui::card::random_run;

enum class CardBehaviour : uint8_t {
    Nominal,      // applies data sets, answers each request at once
    Lagging,      // each answer `lag` late
    AlterType,    // stores (v + 1) mod (max + 1) for every write to an MD-2 type offset
    Silent,       // applies data sets, never answers
    NeverDrains,  // the engine delivers nothing: its queue never empties
};

// What one frame did.
struct Frame {
    Actions actions;
    random_run::Status status = random_run::Status::Idle;
    // The phase built in this frame (from 0) and the number of phases then.
    std::optional<std::pair<uint8_t, uint8_t>> built;
    float progress = 0;  // the run's, after the step; 0 without a run
    Instant at{0};
    // The run's step after the frame, none once it has ended.
    std::optional<random_run::Run::Step> step;
};

class FakeCardLink {
  public:
    static constexpr Instant FRAME = std::chrono::milliseconds(16);

    FakeCardLink(std::shared_ptr<ManualClock> clock, uint8_t kind, Bytes card, CardBehaviour behaviour,
                 Instant lag = Instant(0));

    // One editor frame at the clock's time, the engine brought up to it
    // first; the clock then moves on by one frame.
    Frame frame(CardUiState& state);
    // Frames until the run ends (at most `limit` frames); the frames.
    std::vector<Frame> run_to_end(CardUiState& state, size_t limit = 100'000);

    // The card's memory.
    const Bytes& card() const { return card_; }
    const CardImage& engine_image() const { return image_; }
    bool output_muted() const;

    // Counts of the mute actions dispatched.
    size_t renews = 0, holds = 0, ends = 0;

  private:
    void engine_until(Instant t);
    void engine_step(Instant t);
    void deliver(const Bytes& message, Instant t);
    void midi_raw(Bytes message, Instant t);
    void dispatch(Actions& actions, Instant t);

    std::shared_ptr<ManualClock> clock_;
    uint8_t kind_;
    Bytes card_;
    CardBehaviour behaviour_;
    Instant lag_;

    kwo_engine::SysexOutbox outbox_;
    kwo_engine::SysexParser parser_;
    CardImage image_;
    Instant engine_time_;
    Instant next_send_{0};
    Instant next_redump_;
    // The card's answer bytes on their way, with their arrival times.
    std::deque<std::pair<Instant, uint8_t>> wire_;

    // The mute window, as the Hub keeps it.
    Instant mute_start_{0}, mute_end_{0}, muted_from_{0};
};

}  // namespace card_test
