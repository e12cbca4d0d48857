#pragma once
// One host instance of the plug-in as both format wrappers drive it: the
// instance lock around a KwoEmulator, the activation state, and the
// process-wide count of live instances.
//
// Main-thread calls (activation, deactivation, state save and load, a
// parameter flush while inactive) take the lock, waiting at most for the
// block in progress. Audio-thread calls only try it: a block that finds it
// taken writes silence and returns at once, a reset is skipped. So calls on
// one instance never overlap, and the audio thread never waits.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kwo/error.h"
#include "plugin/emulator.h"

namespace kwo_plugin {

// Live instances of the process, of both formats together.
extern std::atomic<uint64_t> INSTANCES;

namespace framework {

// Logging for the process, once: information messages on (CLAP init, VST3
// ModuleEntry).
void install_logger();

class Instance {
  public:
    // KwoEmulator::default(): without KWO_LOG_INFO the process's log level
    // drops to warnings for good; the instance counts in INSTANCES.
    Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    // Stops the Hub; the last instance of the process shuts the release
    // check down.
    ~Instance();

    // ---- main thread ----
    bool activate(double rate, uint32_t max_block);
    void deactivate();
    bool active() const { return active_.load(std::memory_order_acquire); }
    double rate() const { return rate_; }
    uint32_t max_block() const { return max_block_; }
    std::string save_state();
    // Applies the document; while active, re-runs the activation and the
    // reset here. A failed load changes nothing.
    kwo::Status load_state(std::string_view text);

    // ---- audio thread ----
    // One block, or silence when the lock is taken.
    ProcessStatus process(AudioBuffer& buffer, std::span<const midi::NoteEvent> events,
                          const midi::Transport& transport);
    // The host's reset; skipped (false) when the lock is taken.
    bool try_reset();

    // The lock, for a wrapper's own calls (parameter flushes).
    std::mutex& lock() { return lock_; }
    // Only under the lock (or when no other call can run).
    KwoEmulator& emulator() { return *emulator_; }
    // What other threads may use at any time.
    const std::shared_ptr<hub::Hub>& hub() const { return emulator_->hub; }
    const std::shared_ptr<KwoParams>& params() const { return emulator_->params; }
    framework::LatencyCell& latency() { return emulator_->latency; }

  private:
    std::mutex lock_;
    std::atomic<bool> active_{false};
    double rate_ = 44'100.0;
    uint32_t max_block_ = 0;
    std::unique_ptr<KwoEmulator> emulator_;
};

// Silence into every channel of `buffer`.
void write_silence(AudioBuffer& buffer);

// The host's input channel `in` copied into the output channel `out` before
// a block runs in place on the output: silence when the host gave no input
// channel, nothing to do when the host hands the same buffer both ways.
void take_input(float* out, const float* in, uint32_t frames);

}  // namespace framework

}  // namespace kwo_plugin
