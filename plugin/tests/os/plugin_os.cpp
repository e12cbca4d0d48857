/*
 * Runs a plug-in instance in real time as a host would and measures what it plays. A Settings
 * object has to exist first, because it points the environment at a temporary folder with the
 * warmed cache, where load_base then looks. Active starts the engine and waits for its status;
 * Host then calls process block by block, paced by the clock and by the engine's progress, and
 * appends every frame to out. The onset and pitch helpers work on that recording afterwards.
 */
#include "plugin_os.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <variant>

#include "engine/cache.h"
#include "engine/state.h"
#include "machine/tools/wav.h"
#include "plugin/config.h"

namespace plugin_os {

namespace {

// An unset variable gives nullopt and an empty one an empty string, so put_env can restore either
// exactly.
std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void put_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

}  // namespace

Settings::Settings() : old_data_home_(get_env("XDG_DATA_HOME")), old_package_(get_env("KWO_PACKAGE")) {
    std::error_code ec;
    fs::create_directories(folder(), ec);
    EXPECT_FALSE(ec) << ec.message();
    fs::create_directory_symlink(engine_os::warm_cache(), folder() / "cache", ec);
    EXPECT_FALSE(ec) << ec.message();
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    // An empty KWO_PACKAGE counts as unset here; a package the caller chose stays in force.
    if (!old_package_ || old_package_->empty()) setenv("KWO_PACKAGE", testos::package_zip("nq").c_str(), 1);
}

Settings::~Settings() {
    put_env("XDG_DATA_HOME", old_data_home_);
    put_env("KWO_PACKAGE", old_package_);
}

// is_directory follows the link, so a link to a missing cache gives false. The constructor only
// records failures and carries on, so tests check this before they start an engine.
bool Settings::warm() const {
    std::error_code ec;
    return !engine_os::warm_cache().empty() && fs::is_directory(folder() / "cache", ec);
}

// On timeout this returns the last status seen, which may be empty or still short of Running or
// Failed, so callers must check it.
std::optional<kwo_engine::Status> wait_started(kwo_plugin::hub::Hub& hub, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto s = hub.snapshot().status;
        const bool done = s && (std::holds_alternative<kwo_engine::Running>(*s) ||
                                std::holds_alternative<kwo_engine::Failed>(*s));
        if (done || std::chrono::steady_clock::now() >= end) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool is_running(const std::optional<kwo_engine::Status>& s) {
    return s && std::holds_alternative<kwo_engine::Running>(*s);
}

bool from_snapshot(const std::optional<kwo_engine::Status>& s) {
    return is_running(s) && std::get<kwo_engine::Running>(*s).from_snapshot;
}

std::string describe(const std::optional<kwo_engine::Status>& s) {
    return s ? engine_os::describe(*s) : std::string("no engine");
}

std::optional<kwo_engine::RestoreReport> restore_report(kwo_plugin::hub::Hub& hub) {
    // The lock keeps the slot's engine in place between the check and the call.
    std::lock_guard g(hub.slot_lock);
    if (!hub.slot.engine) return std::nullopt;
    return hub.slot.engine->restore_report();
}

std::optional<kwo_engine::Status> activate(KwoEmulator& plugin, double rate, uint32_t max_block) {
    const bool ok = plugin.initialize(rate, max_block);
    EXPECT_TRUE(ok);
    if (!ok) return std::nullopt;
    plugin.reset();
    return wait_started(*plugin.hub);
}

void load_base() {
    const fs::path package = testos::package_zip("nq");
    // The path the engine names in its captures: the cache link of the
    // settings folder, not the warmed cache it points at. The process keeps
    // one base by path, so another path would be loaded again by the first
    // save.
    const auto settings = kwo_plugin::config::app_support_dir();
    // ASSERT_TRUE leaves only this function; the caller goes on with the failure recorded.
    ASSERT_TRUE(settings);
    const fs::path cache = *settings / "cache";
    const auto base = kwo_engine::state::base_with_crc(
        kwo_engine::cache::snapshot_path_for(cache, engine_os::hash_of(package), {}));
    EXPECT_TRUE(base) << base.error().display();
}

Active::Active(double rate, uint32_t max_block, const std::function<void(KwoEmulator&)>& before) {
    // Runs ahead of initialize, so a state loaded here is in place when the engine starts.
    if (before) before(plugin);
    status = activate(plugin, rate, max_block);
    EXPECT_TRUE(is_running(status)) << describe(status);
    load_base();
}

Host::Host(KwoEmulator& plugin, double rate, uint32_t block)
    : plugin_(plugin), rate_(rate), block_(block), left_(block), right_(block) {}

void Host::block(std::span<const kwo_plugin::midi::NoteEvent> events) {
    const auto now = std::chrono::steady_clock::now();
    if (blocks_ == 0) start_ = now;
    // Due times count from the first block, so sleep errors don't add up: block 100 of 512 frames
    // at 44,100 Hz is due 1.161 s after the start. A late block runs at once, and the following
    // ones catch up.
    const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(double(blocks_) * block_ / rate_));
    std::this_thread::sleep_until(due);
    wait_for_engine();
    ++blocks_;

    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
    float* channels[2] = {left_.data(), right_.data()};
    kwo_plugin::AudioBuffer buffer{channels, 2, block_};
    plugin_.process(buffer, events, kwo_plugin::midi::Transport{});
    for (uint32_t i = 0; i < block_; ++i) out.push_back({left_[i], right_[i]});
}

bool Host::play_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The timeout is measured in played blocks, not wall time, so waiting for a slow engine
    // doesn't use it up. 10 s at 44,100 Hz in blocks of 512 is 861.3, rounded up to 862. The
    // condition is tested once more after the last block.
    const uint64_t most = uint64_t(std::ceil(double(timeout.count()) / 1000.0 * rate_ / block_));
    for (uint64_t i = 0; !done(); ++i) {
        if (i == most) return false;
        block();
    }
    return true;
}

void Host::play_for(double seconds) {
    // Only whole blocks are played, so the end can overshoot: 0.3 s at 44,100 Hz is 13,230 frames,
    // which takes 26 blocks of 512, or 13,312 frames.
    const size_t end = out.size() + size_t(std::ceil(seconds * rate_));
    while (out.size() < end) block();
}

bool Host::ready() const { return plugin_.port && plugin_.port->is_ready(); }

std::optional<uint64_t> Host::queued() const {
    if (!ready()) return std::nullopt;
    // The port of the engine now in the slot, not one left from an engine
    // that has gone.
    uint64_t produced = 0;
    {
        std::lock_guard g(plugin_.hub->slot_lock);
        const auto& engine = plugin_.hub->slot.engine;
        if (!engine || engine->shared() != plugin_.port->shared()) return std::nullopt;
        produced = engine->stats().frames_produced;
    }
    const uint64_t popped = plugin_.port->popped();
    // Both counts are unsigned; without the clamp, a popped count ahead of produced would wrap to
    // a huge queue and wait_for_engine would see plenty.
    return produced > popped ? produced - popped : 0;
}

// Holds a block back until the engine has rendered enough for it, so a slow engine delays the test
// instead of leaving a gap in the sound. A block of 512 at 48,000 Hz takes 471 engine frames, so
// it waits for 727.
void Host::wait_for_engine() {
    if (engine_stalled_) return;
    // The engine frames of one block, and room for the host resampler's
    // steps; less than the smallest target fill (1,024 frames).
    const uint64_t need = uint64_t(std::ceil(block_ * 44'100.0 / rate_)) + 256;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto q = queued();
        // With no current port there is nothing to wait for, and blocks must keep running because
        // process is what takes a fresh port.
        if (!q || *q >= need) return;
        if (std::chrono::steady_clock::now() >= until) {
            // Later blocks skip the wait, so a stuck engine costs the ten seconds once and not on
            // every block.
            engine_stalled_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool Host::settle(std::chrono::milliseconds timeout) {
    return play_until(
        [&] {
            // Settled means any surplus beyond the target fill and one block has been played off;
            // a missing port counts as not settled.
            const auto q = queued();
            return q && *q <= plugin_.port->target_fill() + block_;
        },
        timeout);
}

kwo_plugin::midi::NoteEvent note_on(uint8_t key, double velocity) {
    kwo_plugin::midi::NoteEvent e;
    e.kind = kwo_plugin::midi::EventKind::NoteOn;
    e.channel = 0;
    e.key = key;
    e.value = velocity;
    return e;
}

kwo_plugin::midi::NoteEvent note_off(uint8_t key) {
    kwo_plugin::midi::NoteEvent e = note_on(key, 0.5);
    e.kind = kwo_plugin::midi::EventKind::NoteOff;
    return e;
}

// The index returned counts from the start of frames, not from `from`, so callers subtract their
// own starting point.
std::optional<size_t> onset(const std::vector<StereoFrame>& frames, size_t from, double level) {
    for (size_t i = from; i < frames.size(); ++i)
        if (std::fabs(frames[i].left) > level || std::fabs(frames[i].right) > level) return i;
    return std::nullopt;
}

std::optional<double> fundamental(const std::vector<StereoFrame>& frames, size_t from, size_t count,
                                  double rate) {
    // Without Python there is no measurement and no failure, so callers must treat an empty result
    // as a skipped check.
    if (testos::python().empty()) return std::nullopt;
    std::vector<std::pair<int32_t, int32_t>> pairs;
    auto sample = [](float v) {
        // Full scale times 2^31 is one more than int32_t can hold, so the upper bound stops at
        // 2,147,483,647; -1.0 fits exactly.
        return int32_t(std::lround(std::clamp(double(v), -1.0, 0x7FFFFFFFp-31) * 0x1p31));
    };
    for (size_t i = from; i < std::min(frames.size(), from + count); ++i)
        pairs.emplace_back(sample(frames[i].left), sample(frames[i].right));
    testos::TempDir dir;
    const fs::path wav = dir / "tone.wav";
    if (auto ok = machine::wav::write_float_wav(wav.string(), pairs.data(), pairs.size()); !ok) {
        ADD_FAILURE() << ok.error().display();
        return std::nullopt;
    }
    auto found = testos::run_measure({"fundamental", wav.string()});
    if (!found) {
        ADD_FAILURE() << found.error().display();
        return std::nullopt;
    }
    // The file says 44,100 Hz: a tone sampled at `rate` reads scaled by
    // 44,100 / rate.
    const auto hz = testos::json_number(*found, "frequency");
    if (!hz) return std::nullopt;
    // A 440 Hz tone recorded at 48,000 Hz is read as 404.25 Hz, and this scales it back to 440.
    return *hz * rate / double(machine::wav::SAMPLE_RATE);
}

// An octave is 1,200 cents, so 880 against 440 gives 1200; a flat tone gives a negative value,
// which is why callers compare the magnitude.
double cents(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

}  // namespace plugin_os
