#pragma once
// The compiler's warm-up and the learned entry points. Before the engine
// reports running, the worker hands the compiler the guest entry points it
// will need, so that the first minutes do not run interpreted. They come from
// two keys files in the cache folder:
//
// - the hot file, written once per package and threshold by a learning run:
//   a copy of the machine with a compiler of its own plays a fixed MIDI script
//   for 7.5 s of emulated time, and the entry points it compiled are kept;
// - the learned file, which grows while the user plays: the `Learner` merges
//   the entry points compiled so far into it at most once a minute on a
//   "kwo-learn" thread, and once more when the engine stops.
//
// A keys file (little-endian): the magic "KWOJIT03", a u32 count, then count
// records of 5 bytes (u32 guest address, u8 key), nothing else.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/compiler.h"
#include "kwo/error.h"
#include "machine/machine.h"

namespace kwo_engine::warm {

using compiler::Entry;
using Instant = std::chrono::steady_clock::time_point;

// For sets of entry points (the merges keep first occurrences).
struct EntryHash {
    size_t operator()(const Entry& e) const {
        return std::hash<uint64_t>{}(uint64_t{e.address} << 8 | e.key);
    }
};

inline constexpr char KEYS_MAGIC[8] = {'K', 'W', 'O', 'J', 'I', 'T', '0', '3'};
inline constexpr size_t KEYS_HEADER = 12;
inline constexpr size_t KEYS_RECORD = 5;
// The learned file keeps the newest entries up to this many.
inline constexpr size_t LEARNED_MAX = 32768;
// The hot file's threshold is never below this.
inline constexpr uint32_t LEARN_THRESHOLD_MIN = 64;
// The learning run: 7.5 s of emulated time, in runs of at most 10 ms.
inline constexpr uint64_t LEARN_CYCLES = 1'800'000'000;
inline constexpr uint64_t LEARN_STEP_CYCLES = 2'400'000;
// The learner saves at most this often.
inline constexpr std::chrono::seconds LEARN_PERIOD{60};
inline constexpr const char* BAD_KEYS = "bad JIT entry-point cache";

// The entry points of a keys file in file order, repeats included; the
// system's text of an I/O error, or BAD_KEYS for a file of the wrong form.
kwo::Result<std::vector<Entry>> read_keys(const std::filesystem::path& path);
// Writes a keys file through a temporary name in the same folder
// ("….keys.{pid}.{n}.tmp", kwo::replace_file) renamed into place; the
// temporary file is removed when either step fails.
kwo::Status write_keys(const std::filesystem::path& path, std::span<const Entry> entries);
// Merges `entries` (first occurrences, in order) with those stored at `path`
// that are not among them, and writes the first LEARNED_MAX of the result. A
// missing or broken stored file counts as empty.
kwo::Status save_learned(const std::filesystem::path& path, std::vector<Entry> entries);

// "{hash}-v7-jit-hot{L}.keys" with L = max(hot_after, 64).
std::filesystem::path hot_path(const std::filesystem::path& cache_dir, const std::string& hash,
                               uint32_t hot_after);
// "{hash}-v7-jit-learned.keys".
std::filesystem::path learned_path(const std::filesystem::path& cache_dir, const std::string& hash);

// One message of the learning script: seconds after the start, and its bytes.
struct Timed {
    double seconds = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Timed&) const = default;
};
// The learning run's 144 messages on MIDI channel 1, in time order: for each
// of programs 0 to 15 a program change, a C major chord and a single note.
std::vector<Timed> learning_script();

// Hands the compiler of `machine` the entry points of the hot file (learning
// them first on a copy of the machine when there is none) and of the learned
// file. Sets the compiler's threshold to max(hot_after, 1) in any case; does
// nothing more without a compiler or with `warm` off. Every failure is
// silent; a stop request ends it early. With KWO_WARM_LOG set (to anything)
// one report line goes to standard error.
void warm_up(machine::Machine& machine, compiler::Door& door, uint32_t hot_after, bool warm,
             const std::filesystem::path& cache_dir, const std::string& hash, const std::atomic<bool>& stop);

// Keeps the learned file up to date while the engine plays. Driven by the
// worker: `step` on each pass of the play loop once the output has been full,
// `finish` when the loop ends. At most one "kwo-learn" thread at a time.
struct Learner {
    // A "kwo-learn" thread and whether its body has returned.
    struct Thread {
        std::thread handle;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::filesystem::path path;  // the learned file
    Instant last;                // the last check
    uint64_t last_count = 0;     // installed entries at the last save
    std::optional<Thread> thread;

    Learner(std::filesystem::path learned, Instant now, uint64_t installed)
        : path(std::move(learned)), last(now), last_count(installed) {}
    Learner(const Learner&) = delete;
    Learner& operator=(const Learner&) = delete;
    // Waits for a thread still saving.
    ~Learner();

    // After LEARN_PERIOD whole seconds since the last check: when the
    // installed count moved and no save is running, saves the compiled entry
    // points on a new thread. A thread that cannot start loses those keys.
    void step(machine::Machine& machine, compiler::Door& door, Instant now);
    // Joins the last thread, then saves on the calling thread when the
    // installed count moved since the last save.
    void finish(machine::Machine& machine, compiler::Door& door);

  private:
    void join();
};

}  // namespace kwo_engine::warm
