#pragma once
// One plug-in instance, whichever format the host loaded: activation, the
// per-block routine, the MIDI clock and the instance's shared objects (the
// Hub, the parameters and fields, the performance counters).
//
//   KwoEmulator plugin;                      // a new Hub, parameters, counters
//   plugin.initialize(48'000.0, 512);        // activation, never on the audio thread
//   plugin.reset();                          // processing starts
//   plugin.process(buffer, events, transport);  // audio thread, every block
//   plugin.deactivate();
//   // destruction stops the Hub
//
// The framework never overlaps two calls on one instance.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/audio_port.h"
#include "engine/resample.h"
#include "plugin/hub.h"
#include "plugin/kwo_params.h"
#include "plugin/midi.h"
#include "plugin/perf.h"

namespace kwo_plugin {

namespace editor {
class Monitor;
}

// The host's buffer for one block: `channels` pointers of the main bus,
// each `frames` samples; it holds the input on entry and takes the output.
struct AudioBuffer {
    float* const* channels = nullptr;
    uint32_t channel_count = 0;
    uint32_t frames = 0;
};

// What a block returns: the instrument sounds without input, so the host is
// to keep calling.
enum class ProcessStatus : uint8_t { KeepAlive };

class KwoEmulator {
  public:
    // KwoEmulator::default(): a new Hub, the parameters (whose "buffer",
    // "card" and "machine-state" reach that Hub), fresh counters.
    KwoEmulator();
    KwoEmulator(const KwoEmulator&) = delete;
    KwoEmulator& operator=(const KwoEmulator&) = delete;
    // Stops the Hub: the engine and the instance's threads end.
    ~KwoEmulator();

    // Activation (also re-run by a state load while active): rate and
    // maximum block, resamplers, lead, the engine, the helper threads and the
    // reported latency. False when a resampler cannot be built.
    bool initialize(double rate, uint32_t max_block);
    // The HD wish, the card and the package for the Hub.
    void start_engine();
    // The instance's editor: the persisted size pinned to the persisted
    // skin, a new editor state, the toolkit editor around it, wrapped in the
    // Monitor the framework keeps. The editor library defines it, beside the
    // Monitor (editor/editor_window.cpp); nothing in the shell calls it, so
    // the shell links without the editor.
    std::unique_ptr<editor::Monitor> editor();
    // The package start_engine uses (see kwo_plugin::choose_package).
    std::optional<std::string> choose_package();
    // The clock counts as stopped; no message is sent.
    void reset();
    // Deactivation: a refresh in the background, then the park.
    void deactivate();

    // The per-block routine (audio thread).
    ProcessStatus process(AudioBuffer& buffer, std::span<const midi::NoteEvent> events,
                          const midi::Transport& transport);

    // The block's clock messages for `transport` over `b` samples; tells a
    // present port whether the host drives the clock.
    void prepare_clock(const midi::Transport& transport, uint32_t b);
    // Queues the clock messages from `start` whose time is at most
    // `last_time`; returns the index of the first one left.
    size_t relay_clock(size_t start, uint32_t last_time, double ratio);

    // ---- fields ----
    std::shared_ptr<hub::Hub> hub;
    std::shared_ptr<KwoParams> params;
    std::shared_ptr<perf::Perf> perf;
    midi::Relay relay;
    std::optional<kwo_engine::AudioPort> port;
    std::optional<kwo_engine::HostResampler> host_resampler;
    std::optional<kwo_engine::InputResampler> input_resampler;
    std::vector<kwo_engine::StereoFrame> out_scratch;
    std::vector<kwo_engine::StereoFrame> in_scratch;
    double host_rate = 44'100.0;
    uint32_t max_block = 0;  // the host's maximum block, from activation
    uint64_t largest_block = 0;
    uint64_t reported_fill = 0;
    float fade_level = 1.0f;
    float fade_out_step = 1.0f / 441.0f;
    float fade_in_step = 1.0f / 1323.0f;
    std::array<std::optional<uint8_t>, 5> sent_controllers{};
    // clock_events, clock_running, clock_position, clock_tick,
    // free_run_phase and daw_sync.
    midi::Clock clock;
    // The latency reported to the host, in host samples.
    framework::LatencyCell latency;

  private:
    // The latency for `fill` engine frames, into the cell and the Hub's
    // readout; `fill` becomes the reported fill.
    void report_latency(uint64_t fill);
    // How far ahead of the popped count the resampled output runs, for the
    // stamps of this block's MIDI (0 without a host resampler).
    uint64_t flush_offset();
};

// The per-sample gain of `db`: 10^(dB / 20), 0 at -100 dB or less.
float gain_of(float db);

}  // namespace kwo_plugin
