#pragma once
// The engine: one emulated instrument run by a worker thread "kwo-engine".
//
//   auto handle = Engine::start(config);        // kwo::Result<EngineHandle>
//   auto port = handle->take_audio_port();       // to the host's audio thread
//   handle->status(); handle->stats();           // from the plug-in side
//   // dropping the handle stops the worker and waits for it
//
// The worker and the plug-in side meet only through `Shared` (shared.h), the
// rings of the audio port and two channels (panel input, state requests).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/audio_port.h"
#include "engine/shared.h"
#include "engine/worker_start.h"
#include "kwo/error.h"

namespace kwo_engine {

class EngineHandle;

namespace engine {

// The body of the worker thread, the one place the start record enters.
using WorkerBody = std::function<void(WorkerStart start)>;

namespace detail {
// Engine::start with another body (tests); Engine::start uses worker_body().
kwo::Result<EngineHandle> start_with(Config config, WorkerBody body);
WorkerBody worker_body();
}  // namespace detail

}  // namespace engine

class Engine {
  public:
    // Builds the shared record, the rings and the channels and starts
    // "kwo-engine"; the error is a failed thread start, with nothing left running.
    static kwo::Result<EngineHandle> start(engine::Config config);
};

class EngineHandle {
  public:
    EngineHandle(EngineHandle&& o) noexcept;
    EngineHandle& operator=(EngineHandle&& o) noexcept;
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;
    // Sets the stop flag, joins the worker, then closes and joins the delta threads.
    ~EngineHandle();

    Status status() const;
    Stats stats() const;
    std::optional<std::vector<uint32_t>> framebuffer() const;
    std::optional<std::pair<SynthState, uint64_t>> synth_state(uint64_t since) const;
    std::optional<std::shared_ptr<const SynthCatalog>> synth_catalog() const;
    // (bytes, flags, generation, kind)
    std::optional<std::tuple<Bytes, Bytes, uint64_t, uint8_t>> card_image(uint64_t since) const;
    // (names, generation, kind)
    std::optional<std::tuple<std::vector<std::optional<std::string>>, uint64_t, uint8_t>> card_patch_names(
        uint64_t since) const;
    RestoreReport restore_report() const;
    std::optional<PatchLoad> take_patch_load();
    std::string dsp_gate() const;
    uint64_t sysex_queued() const;
    uint64_t sysex_file_remaining() const;
    // At most how long the latest panel input waited for the worker, in
    // emulated cycles.
    uint64_t panel_wait() const;
    void set_framebuffer_enabled(bool on);
    void set_hd_enabled(bool on);
    bool send_panel_input(PanelInput input);
    bool send_midi_raw(Bytes message);
    bool send_sysex_file(std::vector<Bytes> messages);
    bool cancel_sysex_file();
    bool load_patches(std::vector<p00::PatchFile> files);
    StateRequester state_requester() const;

    // The audio port, once: the Hub hands it to the audio thread.
    std::optional<AudioPort> take_audio_port();

    std::chrono::steady_clock::time_point started() const { return started_; }
    CardMode card() const { return card_; }
    const std::shared_ptr<Shared>& shared() const { return shared_; }

  private:
    friend kwo::Result<EngineHandle> engine::detail::start_with(engine::Config, engine::WorkerBody);
    EngineHandle(Sender<PanelInput> panel, Sender<StateRequest> requests, std::shared_ptr<Shared> shared,
                 std::shared_ptr<std::atomic<bool>> stop, std::thread worker, AudioPort port, CardMode card);
    void shut_down();

    Sender<PanelInput> panel_;
    Sender<StateRequest> requests_;
    std::chrono::steady_clock::time_point started_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::optional<std::thread> worker_;
    std::optional<AudioPort> port_;
    CardMode card_;
};

namespace engine {
using kwo_engine::Engine;
using kwo_engine::EngineHandle;

namespace detail {
// Stand-in worker until the machine runs here: keeps the output ring at its
// goal with frames whose left value counts frames (exact up to 2^24) and
// whose right value is a 441 Hz sine, drains the input and MIDI rings, sets
// Running, and ends on the stop flag. What it took is counted in `tally`.
struct SyntheticTally {
    std::atomic<uint64_t> input_frames{0};
    std::atomic<uint64_t> input_out_of_order{0};  // input frames whose left value was not their index
    std::atomic<uint64_t> midi_messages{0};
    std::atomic<uint64_t> midi_out_of_order{0};  // messages stamped before the previous one
    std::atomic<uint64_t> passes{0};
};
void synthetic_worker(WorkerStart start, SyntheticTally* tally);
}  // namespace detail

}  // namespace engine

}  // namespace kwo_engine
