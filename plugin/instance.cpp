/*
 * Puts one KwoEmulator behind a mutex for the host's threads and keeps the process-wide instance
 * count. The constructor counts the instance in before it builds the emulator, and the destructor
 * takes it off the count once the emulator is gone. activate stores the sample rate and block
 * size, which load_state uses again to initialise a running emulator with the restored parameters.
 * process reaches the emulator only between a successful activate and the next deactivate.
 */
#include "plugin/instance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kwo/log.h"
#include "plugin/update.h"

namespace kwo_plugin {

std::atomic<uint64_t> INSTANCES{0};

namespace framework {

void install_logger() {
    static std::once_flag once;
    std::call_once(once, [] { kwo::log::set_level(kwo::log::Level::Info); });
}

namespace {

// KwoEmulator::default() steps 1 and 2.
void count_in() {
    if (std::getenv("KWO_LOG_INFO") == nullptr && kwo::log::enabled(kwo::log::Level::Info))
        kwo::log::set_level(kwo::log::Level::Warn);
    INSTANCES.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

void write_silence(AudioBuffer& buffer) {
    if (buffer.channels == nullptr) return;
    for (uint32_t c = 0; c < buffer.channel_count; ++c)
        if (float* samples = buffer.channels[c]) std::fill(samples, samples + buffer.frames, 0.0f);
}

// memmove rather than memcpy, because the two channels may overlap without being the same pointer.
void take_input(float* out, const float* in, uint32_t frames) {
    if (in == nullptr)
        std::fill_n(out, frames, 0.0f);
    else if (in != out)
        std::memmove(out, in, frames * sizeof(float));
}

Instance::Instance() {
    count_in();
    emulator_ = std::make_unique<KwoEmulator>();
}

Instance::~Instance() {
    {
        std::lock_guard guard(lock_);
        emulator_.reset();  // stops the Hub
    }
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last live
    // instance.
    if (INSTANCES.fetch_sub(1, std::memory_order_acq_rel) == 1) update::shutdown();
}

bool Instance::activate(double rate, uint32_t max_block) {
    std::lock_guard guard(lock_);
    if (!emulator_->initialize(rate, max_block)) return false;
    rate_ = rate;
    max_block_ = max_block;
    // Set last, so that a failed initialize leaves the flag and the stored rate and block size as
    // they were.
    active_.store(true, std::memory_order_release);
    return true;
}

void Instance::deactivate() {
    std::lock_guard guard(lock_);
    // The exchange makes a repeated call, or one without a successful activate, return before it
    // reaches the emulator.
    if (!active_.exchange(false, std::memory_order_acq_rel)) return;
    emulator_->deactivate();
}

std::string Instance::save_state() { return emulator_->params->save_state(); }

kwo::Status Instance::load_state(std::string_view text) {
    std::lock_guard guard(lock_);
    auto loaded = emulator_->params->load_state(text);
    if (!loaded) return loaded;
    if (active_.load(std::memory_order_acquire) && emulator_->initialize(rate_, max_block_)) emulator_->reset();
    return {};
}

ProcessStatus Instance::process(AudioBuffer& buffer, std::span<const midi::NoteEvent> events,
                                const midi::Transport& transport) {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock() || !active_.load(std::memory_order_acquire)) {
        write_silence(buffer);
        return ProcessStatus::KeepAlive;
    }
    return emulator_->process(buffer, events, transport);
}

bool Instance::try_reset() {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    emulator_->reset();
    return true;
}

}  // namespace framework

}  // namespace kwo_plugin
