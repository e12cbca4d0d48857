#pragma once
// The engine's tests on the test OS: configurations, waiting on the status,
// the warmed cache, and the host's side of an audio port.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "testos_machine.h"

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
// "Running", "Failed: TEXT", ... for messages.
std::string describe(const kwo_engine::Status& s);

}  // namespace engine_os
