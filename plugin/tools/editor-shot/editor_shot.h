#pragma once
// kwo-editor-shot's two plug-in formats behind one face: each loads the
// plug-in, processes silence at real-time pace, opens the editor in a parent
// window and answers the host's side of it on the main thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace editor_shot {

[[noreturn]] void die(const std::string& message);

// The editor's resize requests, from whatever thread makes them.
struct Resizes {
    std::mutex lock;
    std::optional<std::pair<uint32_t, uint32_t>> pending;
    void request(uint32_t w, uint32_t h) {
        std::lock_guard guard(lock);
        pending = std::pair{w, h};
    }
    std::optional<std::pair<uint32_t, uint32_t>> take() {
        std::lock_guard guard(lock);
        return std::exchange(pending, std::nullopt);
    }
};

// The parameter gestures the host heard of: begins, values, ends.
struct Gestures {
    std::atomic<uint32_t> begin{0}, value{0}, end{0};
};

class Side {
  public:
    virtual ~Side() = default;
    // Loads FILE's bytes as the state, activates at 48 kHz with 256-frame
    // blocks and starts processing.
    virtual void start(const std::optional<std::string>& state) = 0;
    virtual void set_scale(double factor) = 0;
    virtual std::pair<uint32_t, uint32_t> size() = 0;
    virtual void open(uint32_t parent) = 0;
    virtual void set_size(uint32_t w, uint32_t h) = 0;
    virtual void close() = 0;
    // The host's main-thread duties: callbacks, run-loop handlers.
    virtual void pump() = 0;
    // Stops processing, deactivates, saves the state and destroys the
    // instance; returns the state.
    virtual std::string finish() = 0;

    Resizes resizes;
    Gestures gestures;
};

std::unique_ptr<Side> clap_side(const std::string& path);
std::unique_ptr<Side> vst3_side(const std::string& path);

constexpr uint32_t BLOCK = 256;
constexpr double RATE = 48'000;

}  // namespace editor_shot
