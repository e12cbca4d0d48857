#pragma once
// The plug-in core's tests on the test OS: a settings folder of the test's
// own over the warmed cache, waiting for the engine through the Hub, a host
// audio thread that plays blocks at real time, and the pitch of what came out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "os_fixture.h"
#include "plugin/emulator.h"

namespace plugin_os {

namespace fs = std::filesystem;
using kwo_engine::StereoFrame;
using kwo_plugin::KwoEmulator;

// XDG_DATA_HOME at a temporary folder whose "KWO Emulator/cache" is a link to
// the warmed cache, so that an engine loads its boot snapshot instead of
// booting; KWO_PACKAGE names nq unless the environment already names a
// package. Both come back as they were on destruction.
class Settings {
  public:
    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The cache link points at a folder that is there.
    bool warm() const;
    // "$XDG_DATA_HOME/KWO Emulator".
    fs::path folder() const { return dir_ / "KWO Emulator"; }

  private:
    testos::TempDir dir_;
    std::optional<std::string> old_data_home_;
    std::optional<std::string> old_package_;
};

// The engine's status as the editor reads it (Hub::snapshot), polled until it
// is Running or Failed or `timeout` passes; none while no engine exists.
std::optional<kwo_engine::Status> wait_started(kwo_plugin::hub::Hub& hub,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(120));
bool is_running(const std::optional<kwo_engine::Status>& s);
bool from_snapshot(const std::optional<kwo_engine::Status>& s);
std::string describe(const std::optional<kwo_engine::Status>& s);
// The running engine's restore report, read under the slot lock; none without
// an engine.
std::optional<kwo_engine::RestoreReport> restore_report(kwo_plugin::hub::Hub& hub);

// Activation as the framework runs it (initialize, then reset), then
// wait_started; none when initialize fails.
std::optional<kwo_engine::Status> activate(KwoEmulator& plugin, double rate, uint32_t max_block);

// Loads nq's boot-snapshot payload into the process's cache of it, as a host
// has it after its first save, so that a refresh is not the one that waits
// for the load (which can outlast the refresh's 1.5 s under load).
void load_base();

// An activated instance whose engine is expected to run, with the boot
// payload loaded (load_base). `before` runs on the inactive instance first
// (a state load, say).
struct Active {
    explicit Active(double rate, uint32_t max_block, const std::function<void(KwoEmulator&)>& before = {});

    KwoEmulator plugin;
    std::optional<kwo_engine::Status> status;
};

// The host's audio thread: stereo blocks of `block` samples at `rate`, each
// one due a block's duration after the one before (the thread sleeps until
// then), with silent input and an idle transport. Every output frame is kept.
class Host {
  public:
    Host(KwoEmulator& plugin, double rate, uint32_t block);

    // One block with `events` (times within the block), on the block's due
    // time and once the engine has produced what the block takes: on a busy
    // machine the host waits for the engine, as no test means to starve it.
    void block(std::span<const kwo_plugin::midi::NoteEvent> events = {});
    // Blocks until `done` holds; false when `timeout` of playing passes first.
    bool play_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Blocks until `seconds` more of output are there.
    void play_for(double seconds);
    // The plug-in holds a port whose engine is ready.
    bool ready() const;
    // Plays until the port is ready and the engine's ring has come down from
    // its first goal (a second of output) to the target fill, from where a
    // note sounds after the reported latency; false after `timeout`.
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    double rate() const { return rate_; }
    uint32_t block_frames() const { return block_; }
    // out[i] is the host's output sample i.
    std::vector<StereoFrame> out;

  private:
    // Frames the engine of the port has produced beyond what the port took;
    // none without a ready port of the engine in the slot.
    std::optional<uint64_t> queued() const;
    // Waits, at most 10 s, until the engine's output covers the next block;
    // after one such wait runs out the host no longer waits.
    void wait_for_engine();

    KwoEmulator& plugin_;
    double rate_;
    uint32_t block_;
    std::vector<float> left_, right_;
    uint64_t blocks_ = 0;
    std::chrono::steady_clock::time_point start_{};
    bool engine_stalled_ = false;
};

// A note on at the start of a block, on MIDI channel 1 (index 0, the only
// one the test OS plays).
kwo_plugin::midi::NoteEvent note_on(uint8_t key, double velocity = 0.8);
kwo_plugin::midi::NoteEvent note_off(uint8_t key);

// The first output frame from `from` whose magnitude exceeds `level`.
std::optional<size_t> onset(const std::vector<StereoFrame>& frames, size_t from, double level = 0.05);
// The fundamental measure.py finds in `count` frames from `from`, sampled at
// `rate`; none without python.
std::optional<double> fundamental(const std::vector<StereoFrame>& frames, size_t from, size_t count,
                                  double rate);
double cents(double hz, double reference);

}  // namespace plugin_os
