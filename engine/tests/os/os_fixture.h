#pragma once
// The engine's tests on the test OS: configurations, waiting on the status,
// the warmed cache, and the host's side of an audio port.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "testos_machine.h"

// Skips the test when the standard package `name` was not built.
#define NEED_PACKAGE(name)                                                                             \
    do {                                                                                               \
        if (!testos::have_package(name)) GTEST_SKIP() << "test OS package " << (name) << " not built"; \
    } while (0)

namespace engine_os {

namespace fs = std::filesystem;
using kwo_engine::EngineHandle;
using kwo_engine::engine::Config;

// Short enough for the test OS, which is up within 0.1 s.
inline constexpr uint64_t TEST_BOOT_CYCLES = 240'000'000;

// The Hub's values but a short boot, a fill of 4,096 frames and `cache`.
Config config_for(const fs::path& package, const fs::path& cache, kwo_engine::CardMode card = {});

// The folder that engine_os_warm_cache fills: nq's plain, MD-1 and MD-2
// snapshots and base's plain one, for TEST_BOOT_CYCLES.
fs::path warm_cache();
// Copies the warmed cache into `to` (created); false when it is not there.
bool copy_warm_cache(const fs::path& to);

// Polls the status every millisecond until `done` holds or `timeout` passes;
// gives the last status seen.
kwo_engine::Status wait_for(const EngineHandle& h, const std::function<bool(const kwo_engine::Status&)>& done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(120));
// Until Running or Failed.
kwo_engine::Status wait_started(const EngineHandle& h,
                                std::chrono::milliseconds timeout = std::chrono::seconds(120));
// Every distinct status from now until Running or Failed, polled every
// 100 microseconds (the last one is Running or Failed unless `timeout` passed).
std::vector<kwo_engine::Status> watch(const EngineHandle& h,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(120));
// The files of a folder, by name.
std::vector<std::string> files_in(const fs::path& dir);
// The file's bytes (empty when it cannot be read).
std::vector<uint8_t> read_bytes(const fs::path& path);
// The package's hash as the engine names its cache files, or "error: TEXT".
std::string hash_of(const fs::path& package);
// "Running", "Failed: TEXT", ... for messages.
std::string describe(const kwo_engine::Status& s);

// The host's side of a running engine: it takes the handle's audio port and
// pulls the output in blocks of at most BLOCK frames as fast as the worker
// produces them, never asking for more than is there (frames_produced minus
// popped), so it never under-runs unless told to. Every frame taken is kept.
class Host {
  public:
    static constexpr uint64_t BLOCK = 512;

    explicit Host(EngineHandle& h);
    kwo_engine::AudioPort& port() { return *port_; }
    // Frames produced and not yet taken.
    uint64_t available() const;
    // Takes min(`most`, available) frames; gives how many.
    uint64_t pull(uint64_t most = UINT64_MAX);
    // One call that asks for `missing` frames more than there are: an underrun
    // of exactly that many frames, the ring emptied.
    void starve(uint64_t missing);
    // Pulls as the frames come until `popped` reaches `frames`; false on time-out.
    bool pull_to(uint64_t frames, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Pulls as the frames come until `done` holds; false on time-out. Like the
    // plug-in's audio thread it waits for the engine to be ready, and it takes
    // a block whenever the ring holds its target fill: a host that emptied the
    // ring as fast as the machine fills it would keep the worker in its chunk
    // loop, where panel input and patch loads wait.
    bool play_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Without pulling, until the engine is ready and the worker has filled the
    // ring to its target fill, where it rests; false on time-out.
    bool wait_full(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Every frame taken: frames[i] is the port's frame i (its popped count
    // before the frame was taken).
    std::vector<kwo_engine::StereoFrame> frames;

  private:
    EngineHandle& h_;
    std::optional<kwo_engine::AudioPort> port_;
    std::vector<kwo_engine::StereoFrame> block_;
};

}  // namespace engine_os
