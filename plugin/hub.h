#pragma once
// The Hub: the one object through which every thread of a plug-in instance
// reaches its emulation engine. It starts, replaces, parks and stops engines,
// hands a new engine's audio port to the audio thread without blocking it,
// keeps the saved state (saved_state.h) and runs the instance's helper
// threads "kwo-state", "kwo-flush", "kwo-park", "kwo-stop" and "kwo-perf".
//
//   auto hub = Hub::create();
//   hub->ensure_package_and_card(path, card);   // activation: start or keep
//   Hub::start_refresher(hub);                  // "kwo-state", once per hub
//   hub->exchange_audio(port);                  // audio thread, every block
//   Hub::park(hub);                             // deactivation
//   hub->stop();                                // the instance goes
//
// Lock order: slot before handoff, slot before saved.text and saved.pending;
// saved.refresh_lock before slot, saved.text, saved.last_refresh and the
// performance log's queue (slot released before the others). Every other
// lock is a leaf. The audio thread only ever tries `handoff`.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "kwo/error.h"
#include "plugin/helpers.h"
#include "plugin/saved_state.h"

namespace kwo_plugin::hub {

using kwo_engine::AudioPort;
using kwo_engine::CardMode;
using kwo_engine::EngineHandle;
using helpers::Helpers;
using helpers::Signal;

// The running engine and what it was asked for.
struct Slot {
    std::optional<EngineHandle> engine;
    std::optional<std::filesystem::path> package;
    std::optional<std::string> start_error;
    CardMode card{};          // the card last asked for
    CardMode running_card{};  // the card of the engine last started
};

// Audio ports on their way to and from the audio thread. Up to two ports the
// audio thread gave back wait in `returned`, so that the newest port can be
// taken even when one came back while an engine was starting; another thread
// drops them, never the audio thread.
struct Handoff {
    std::optional<AudioPort> fresh;
    std::array<std::optional<AudioPort>, 2> returned;
};

// What the editor shows of the engine.
struct Snapshot {
    std::optional<kwo_engine::Stats> stats;
    std::optional<std::filesystem::path> package;
    std::optional<std::string> error;
    std::optional<kwo_engine::Status> status;
};

// The running engine's statistics and its DSP gate report, read together.
struct EngineFigures {
    kwo_engine::Stats stats;
    std::string gate;
};

// The outcome of one refresh, for tests and the log.
enum class Refresh : uint8_t { Skipped, Ok, Failed };

inline constexpr const char* NO_SETTINGS_FOLDER = "no application support folder for the snapshot cache";

// The engine Config the hub passes for `package`, `card`, the settings
// folder's cache, the initial fill and the saved state.
kwo_engine::engine::Config engine_config(const std::filesystem::path& package, CardMode card,
                                         const std::filesystem::path& settings_dir, uint64_t fill,
                                         std::optional<kwo_engine::Bytes> saved_state);
// Buffer frames of a buffer mode: 4,096, 2,048 and 1,024 for 0, 1 and 2,
// 4,096 for any other value.
uint64_t buffer_frames(uint8_t buffer_mode);
// Whether two package paths name the same components: repeated separators,
// a trailing separator and "." components (but a leading one) do not count;
// ".." is a component.
bool same_package(const std::filesystem::path& a, const std::filesystem::path& b);

class Hub {
  public:
    // What starts an engine; tests replace it before the first start.
    using Starter = std::function<kwo::Result<EngineHandle>(kwo_engine::engine::Config)>;

    // Hub::new: the data model's initial values; sets state::epoch().
    static std::shared_ptr<Hub> create();
    Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;
    ~Hub();

    void set_starter(Starter starter) { starter_ = std::move(starter); }
    // How long "kwo-park" waits before it drops a parked engine; tests
    // shorten it before they park.
    std::chrono::nanoseconds park_delay = std::chrono::seconds(5);

    // ---- engine accessors: forwarded under the slot lock; the neutral value
    // without an engine ----
    std::optional<std::tuple<kwo_engine::Bytes, kwo_engine::Bytes, uint64_t, uint8_t>> card_image(uint64_t since);
    std::optional<std::vector<uint32_t>> framebuffer();
    bool panel_input(kwo_engine::PanelInput input);
    std::optional<std::pair<kwo_engine::SynthState, uint64_t>> synth_state(uint64_t since);
    bool load_patches(std::vector<kwo_engine::p00::PatchFile> files);
    uint64_t sysex_queued();
    bool send_midi_raw(kwo_engine::Bytes message);
    void set_hd_wanted(bool on);
    std::optional<std::shared_ptr<const kwo_engine::SynthCatalog>> synth_catalog();
    bool send_sysex_file(std::vector<kwo_engine::Bytes> messages);
    std::optional<kwo_engine::PatchLoad> take_patch_load();
    std::optional<std::tuple<std::vector<std::optional<std::string>>, uint64_t, uint8_t>> card_patch_names(
        uint64_t since);
    bool cancel_sysex_file();
    uint64_t sysex_file_remaining();
    void set_framebuffer_wanted(bool on);

    // ---- the engine ----
    // Audio thread only: swaps in a fresh port when one waits and a returned
    // place is free, giving the caller's previous port back. Never blocks,
    // allocates or frees; false when nothing changed (including a busy lock).
    bool exchange_audio(std::optional<AudioPort>& port);
    // Replaces the engine (the old one is dropped on "kwo-stop"). `fresh`
    // discards the pending restore bytes instead of passing them on.
    void set_package_and_card(const std::filesystem::path& package, CardMode card, bool fresh);
    // Starts an engine unless one runs for the same package and card.
    void ensure_package_and_card(const std::filesystem::path& package, CardMode card);
    // The editor's card selector.
    void set_card(CardMode card);
    std::optional<std::filesystem::path> package();
    Snapshot snapshot();
    // The performance log's sample: none without an engine.
    std::optional<EngineFigures> engine_figures();
    // Deactivation: the engine goes 5 s later unless the instance is
    // activated again meanwhile.
    static void park(const std::shared_ptr<Hub>& hub);
    // The instance goes: everything ends, and no engine or thread starts
    // afterwards.
    void stop();
    // Drops `handle` on "kwo-stop", or here when that cannot start.
    void stop_in_background(EngineHandle handle);
    // Takes the returned ports out under the hand-off lock and drops them
    // outside it ("kwo-state" does so on every tick).
    void drop_returned_ports();

    // ---- saved state (hub_refresh.cpp) ----
    static void start_refresher(const std::shared_ptr<Hub>& hub);
    Refresh run_refresh(state::Instant now);
    static void save_soon(const std::shared_ptr<Hub>& hub);
    // The host's saved state. When an engine runs and was not started from
    // these bytes, it is restarted with them, for `package` when given (the
    // package the restored fields choose), else for the slot's package.
    void offer_restore(std::vector<uint8_t> bytes, std::optional<std::filesystem::path> package = std::nullopt);
    // "Saved state not used: {}. Started fresh." while the running engine's
    // restore failed.
    std::optional<std::string> restore_note();

    // ---- the editor's output mute (times in ns since `started`) ----
    uint64_t since_started() const;
    // Opens a window when none is open (now on, output-silent cleared), then
    // keeps it at least 0.5 s past now but never more than 30 s past its
    // start. Sums saturate at the largest u64.
    void hold_mute();
    // Restarts an open window's 30 s limit from now.
    void renew_mute();
    // Ends the window now.
    void end_mute();
    // The same at a given `now`.
    void hold_mute_at(uint64_t now);
    void renew_mute_at(uint64_t now);
    void end_mute_at(uint64_t now);

    // ---- fields (see the data model) ----
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    Helpers helpers;
    std::mutex slot_lock;
    Slot slot;
    std::mutex handoff_lock;
    Handoff handoff;
    std::atomic<uint64_t> engine_starts{0};
    std::atomic<uint64_t> lead_frames{0};
    std::atomic<uint8_t> buffer_mode{0};
    state::SavedState saved;
    std::atomic<uint64_t> generation{0};
    std::atomic<uint64_t> mute_until{0};
    std::atomic<uint64_t> mute_since{0};
    std::atomic<float> latency_ms{0.0f};
    std::atomic<bool> framebuffer_wanted{false};
    std::atomic<bool> hd_wanted{true};
    std::atomic<bool> panic_requested{false};
    std::atomic<bool> parked{false};
    std::atomic<bool> output_silent{false};

  private:
    Starter starter_;
};

}  // namespace kwo_plugin::hub
