/*
 * Gives tests an engine config, waits on a started engine by polling its status, and plays the
 * part of the audio host that drains its port. Each wait compares a steady-clock deadline with
 * freshly read state and sleeps briefly between looks, so the engine has to make progress on its
 * own. Host finds what it can read by subtracting the port's popped count from the engine's
 * produced count, and appends the frames it pops to one growing record.
 */
#include "os_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/cache.h"

#ifndef KWO_ENGINE_WARM_CACHE
#define KWO_ENGINE_WARM_CACHE ""
#endif

namespace engine_os {

Config config_for(const fs::path& package, const fs::path& cache, kwo_engine::CardMode card) {
    // Fields not set here keep Config's defaults; callers adjust the returned copy, such as warm
    // or idle_skip, before starting an engine.
    Config c;
    c.package = package;
    c.cache_dir = cache;
    c.boot_cycles = TEST_BOOT_CYCLES;
    c.fill = 4096;
    c.card = card;
    return c;
}

fs::path warm_cache() { return fs::path(KWO_ENGINE_WARM_CACHE); }

bool copy_warm_cache(const fs::path& to) {
    std::error_code ec;
    if (warm_cache().empty() || !fs::is_directory(warm_cache(), ec)) return false;
    fs::create_directories(to, ec);
    // Clears or replaces the error left by create_directories, so the result reflects the copy
    // alone.
    fs::copy(warm_cache(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    return !ec;
}

kwo_engine::Status wait_for(const EngineHandle& h, const std::function<bool(const kwo_engine::Status&)>& done,
                            std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto s = h.status();
        // The status is tested before the clock, so even a zero timeout gets one look. A timeout
        // returns the last status unmarked, and the caller must check it.
        if (done(s) || std::chrono::steady_clock::now() >= end) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

kwo_engine::Status wait_started(const EngineHandle& h, std::chrono::milliseconds timeout) {
    return wait_for(
        h,
        [](const kwo_engine::Status& s) {
            return std::holds_alternative<kwo_engine::Running>(s) ||
                   std::holds_alternative<kwo_engine::Failed>(s);
        },
        timeout);
}

std::vector<kwo_engine::Status> watch(const EngineHandle& h, std::chrono::milliseconds timeout) {
    std::vector<kwo_engine::Status> seen;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto s = h.status();
        // Only consecutive repeats are dropped; a state that comes and goes between two polls is
        // not recorded.
        if (seen.empty() || !(seen.back() == s)) seen.push_back(s);
        if (std::holds_alternative<kwo_engine::Running>(s) || std::holds_alternative<kwo_engine::Failed>(s) ||
            std::chrono::steady_clock::now() >= end)
            return seen;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    // Directory iteration order is unspecified, so sorting makes lists comparable.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
    // A file that cannot be opened yields an empty vector, so check for that before comparing two
    // results.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hash_of(const fs::path& package) {
    auto h = kwo_engine::cache::hash_file(package);
    return h ? *h : "error: " + h.error().display();
}

std::string describe(const kwo_engine::Status& s) {
    using namespace kwo_engine;
    if (std::holds_alternative<Starting>(s)) return "Starting";
    if (auto* b = std::get_if<Booting>(&s)) return "Booting " + std::to_string(b->progress);
    if (std::holds_alternative<Loading>(s)) return "Loading";
    if (auto* r = std::get_if<Running>(&s))
        return std::string("Running from_snapshot=") + (r->from_snapshot ? "1" : "0");
    return "Failed: " + std::get<Failed>(s).text;
}

Host::Host(EngineHandle& h) : h_(h), port_(h.take_audio_port()) {}

uint64_t Host::available() const { return h_.stats().frames_produced - port_->popped(); }

uint64_t Host::pull(uint64_t most) {
    uint64_t taken = 0;
    // The available count is read again each round. With two and a half BLOCKs ready and a larger
    // limit, the rounds take BLOCK, BLOCK, half, then stop at zero unless more arrived.
    for (uint64_t n; (n = std::min({available(), most - taken, BLOCK})) > 0; taken += n) {
        block_.resize(n);
        port_->pop_frames(block_);
        frames.insert(frames.end(), block_.begin(), block_.end());
    }
    return taken;
}

void Host::starve(uint64_t missing) {
    // Asks for more than is ready to force a short read; only the frames actually delivered are
    // kept.
    block_.resize(available() + missing);
    const size_t got = port_->pop_frames(block_);
    frames.insert(frames.end(), block_.begin(), block_.begin() + std::ptrdiff_t(got));
}

bool Host::pull_to(uint64_t frames_wanted, std::chrono::milliseconds timeout) {
    // The target is compared with the port's running count, not with frames pulled by this call,
    // and whole-block pulls can overshoot it.
    return play_until([&] { return port_->popped() >= frames_wanted; }, timeout);
}

bool Host::play_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // Reading only once the target fill is reached keeps a backlog in the port.
        const bool due = port_->is_ready() && available() >= port_->target_fill();
        if (!due || pull(BLOCK) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

bool Host::wait_full(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Nothing is popped here, so the fill can only grow from the engine's side.
    while (!(port_->is_ready() && available() >= port_->target_fill())) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace engine_os
