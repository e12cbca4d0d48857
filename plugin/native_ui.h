#pragma once
// The native synth pages' shared records: the actions that drawing code
// returns instead of acting, the engine information the pages show, and the
// page state with its mirror of the engine's current patch.
//
// Everything here belongs to the editor window thread; nothing is shared with
// other threads. Times come from the one injected clock of the editor
// (ui/clock.h).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/catalog.h"
#include "engine/synth_state.h"
#include "plugin/native_ui/random_run.h"
#include "plugin/params.h"
#include "plugin/ui/clock.h"

namespace kwo_plugin::ui {
class Ui;
struct Rect;
}  // namespace kwo_plugin::ui

namespace kwo_plugin::native_ui {

using kwo_engine::Bytes;
using kwo_engine::SynthCatalog;
using kwo_engine::SynthState;
using ui::Clock;
using ui::Instant;
using ui::ManualClock;
using ui::steady_clock;


// The one way drawing code asks for a side effect.
struct NativeAction {
    struct MidiRaw {
        Bytes bytes;
        bool operator==(const MidiRaw&) const = default;
    };
    struct ShowLcd {
        bool operator==(const ShowLcd&) const = default;
    };
    struct ToggleSetup {
        bool operator==(const ToggleSetup&) const = default;
    };
    struct Panic {
        bool operator==(const Panic&) const = default;
    };
    struct HoldMute {
        bool operator==(const HoldMute&) const = default;
    };
    struct RenewMute {
        bool operator==(const RenewMute&) const = default;
    };
    struct EndMute {
        bool operator==(const EndMute&) const = default;
    };
    struct GainGesture {
        ControllerEdit edit;
        bool operator==(const GainGesture&) const = default;
    };
    struct ControllerGesture {
        ControllerEdit edit;
        bool operator==(const ControllerGesture&) const = default;
    };
    using Value = std::variant<MidiRaw, ShowLcd, ToggleSetup, Panic, HoldMute, RenewMute, EndMute,
                               GainGesture, ControllerGesture>;

    template <class T>
    NativeAction(T v) : value(std::move(v)) {}
    Value value;
    bool operator==(const NativeAction&) const = default;
};
using Actions = std::vector<NativeAction>;

// A frame's first actions: the mute end its run asked for, then the renewal,
// each flag cleared as its action goes out.
void take_mute_actions(bool& end_mute_pending, bool& renew_mute_pending, Actions& actions);

// One gain parameter as the pages show it.
struct Level {
    std::string text;         // display text with its unit
    float value = 0;          // normalised
    float default_value = 0;  // normalised
    bool operator==(const Level&) const = default;
};

// What the pages, the system keys and the panel show of the engine.
struct EngineInfo {
    std::string line;
    std::array<Level, 2> levels{};  // input, output
    std::optional<std::string> update;
    uint8_t tone = 0;  // 0 no package, 1 starting, 2 ready, 3 error or drop-outs
    std::array<uint8_t, 5> controllers{};
    bool operator==(const EngineInfo&) const = default;
};

struct UndoSnapshot {
    uint16_t patch = 0;
    SynthState state;
};

struct Picker {
    uint8_t kind = 0;
    uint8_t payload = 0;
    bool operator==(const Picker&) const = default;
};

struct RunProgress {
    std::array<bool, 16> zones_done{};
    float fraction = 0;
    std::optional<uint8_t> current;
    bool undoing = false;
    bool mute_settled = false;
    bool operator==(const RunProgress&) const = default;
};

// How long a patch selection waits for its patch, and how long after an edit
// a state of the same patch is held back.
inline constexpr Instant SELECT_WAIT = std::chrono::seconds(2);
inline constexpr Instant EDIT_HOLD = std::chrono::milliseconds(350);

// The HD pages' state.
struct NativeUiState {
    // The default state on the process's steady clock.
    NativeUiState();
    explicit NativeUiState(std::shared_ptr<const Clock> clock);

    std::shared_ptr<const Clock> clock;

    std::optional<random_run::Run> run;
    std::optional<UndoSnapshot> undo;
    bool end_mute_pending = false;
    bool renew_mute_pending = false;
    SynthState synth;
    std::string patch_search;
    std::string picker_filter;
    Bytes last_emitted;
    EngineInfo info;
    std::optional<Instant> last_edit;
    std::optional<std::pair<uint16_t, Instant>> pending_select;
    uint64_t seen_generation = 0;
    uint64_t sysex_queued = 0;
    float random_amount = 0.25f;
    std::optional<Picker> picker;
    uint8_t filter_sel = 0;
    bool synced = false;
    bool mute_settled = false;
    uint8_t osc_sel = 0;
    uint8_t page = 0;
    uint8_t zone = 0;

    // Selects a patch by program change (ignored while a run is active).
    void select_patch(Actions& actions, uint16_t patch, const SynthCatalog* catalog);
    // Offers an engine state to the mirror.
    void sync_from_engine(std::optional<SynthState> state, bool pointer_down);
    // Queues one outgoing message unless it repeats the last one.
    void emit(Actions& actions, Bytes message);
    // The random run's progress, or none without a run.
    std::optional<RunProgress> progress() const;
    // Drops a run in progress; its mute ends at the next frame.
    void cancel_run();
    // Forgets everything taken from the engine; the mirror, page, zone and
    // amount stay.
    void forget_engine();

  private:
    Instant now() const { return clock->now(); }
};

namespace random_run {
// Starts a run towards `target` now, replacing any present one: waiting
// for the mute, no messages yet, `engine_state` as given; the next frame
// renews the mute window.
void start(NativeUiState& state, SynthState target, bool is_undo,
           std::optional<SynthState> engine_state = std::nullopt);
// One step of the random run present in `state` at `now`, before the frame
// draws: waits for the mute, queues the messages, waits for the engine to
// take them, verifies its state against the target and lets the sound
// settle; the mute actions of each frame go to `actions`.
void advance(NativeUiState& state, Instant now, Actions& actions);
}  // namespace random_run

// The native pages in `rect` (the HD area): status strip, system keys, the
// current page, the picker layer and the navigation line. Returns the
// actions the frame produced, in order.
Actions draw(ui::Ui& ui, const ui::Rect& rect, NativeUiState& state, const SynthCatalog* catalog);

}  // namespace kwo_plugin::native_ui
