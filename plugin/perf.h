#pragma once
// The performance log "perf.log" in the settings folder: every 2 s the
// instance's "kwo-perf" thread appends the lines queued since its last pass
// (engine statistics, DSP gate changes, saved-state refreshes), a block line
// of what the host's audio thread did, and a threads line. The file is
// deleted when it grows past 2 MiB. KWO_PERF_LOG=0 turns the logger off.
//
// Two places of those lines belong to the platform (`PlatformLines`): the
// block line's trailing text and the threads line's per-thread text. The
// Linux form leaves them "" and " -"; the macOS form gives the process's CPU
// share and involuntary context switches, and the busiest threads.
//
// The process routine records each block into `Perf` with atomic additions
// and compare-and-swap maxima, never waiting; the logger takes the counters
// with atomic exchanges.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/shared.h"
#include "plugin/helpers.h"
#include "plugin/threads.h"

namespace kwo_plugin::hub {
class Hub;
}  // namespace kwo_plugin::hub

namespace kwo_plugin::perf {

using Clock = std::chrono::steady_clock;

inline constexpr const char* LOG_FILE = "perf.log";
inline constexpr uint64_t MAX_LOG_BYTES = 2'097'152;
inline constexpr size_t MAX_QUEUED = 256;

// The process-wide origin of `Perf::last_start`, set on first use.
Clock::time_point epoch();

// What one process call took, for Perf::record.
struct BlockTiming {
    Clock::time_point t0;  // start
    Clock::time_point t1;  // end of the port exchange, target fill and latency
    Clock::time_point t2;  // end of the MIDI hand-off
    Clock::time_point t3;  // end
    uint32_t frames = 0;   // block length in host frames
    double host_rate = 44'100.0;
    uint64_t events = 0;   // host note events taken
};

// The platform's part of each tick's lines, owned by the logger thread.
class PlatformLines {
  public:
    virtual ~PlatformLines() = default;
    // When the logger starts: the first process reading.
    virtual void start() = 0;
    // The block line's trailing text, `interval_s` after the previous tick.
    virtual std::string trailing(double interval_s) = 0;
    // The threads line's per-thread text; `tick_completed` tells whether an
    // earlier tick has completed.
    virtual std::string per_thread(double interval_s, bool tick_completed) = 0;
    // The tick's lines have been handled (written or lost).
    virtual void tick_done() = 0;
};

// "" and " -", reading nothing.
std::unique_ptr<PlatformLines> linux_lines();
// The process reading over `rusage` and the thread sampler over `mach`. A
// failed thread list shows " -" and keeps the previous sample: the next
// tick's shares are measured since that sample was taken. Threads are listed
// once an earlier tick has read them.
std::unique_ptr<PlatformLines> macos_lines(std::unique_ptr<threads::MachThreads> mach,
                                           std::unique_ptr<threads::Rusage> rusage);
// This build's form: macOS's over the system's calls, else Linux's.
std::unique_ptr<PlatformLines> build_lines();

// The counters of one instance; times in ns.
struct Perf {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> busy{0};
    std::atomic<uint64_t> max_time{0};
    std::atomic<uint64_t> over_budget{0};
    std::atomic<uint64_t> worst{0};       // per mille of the block's duration
    std::atomic<uint64_t> last_start{0};  // stamp + 1 since epoch(); never reset
    std::atomic<uint64_t> max_gap{0};
    std::atomic<uint64_t> gap_worst{0};  // per mille
    std::atomic<uint64_t> block_min{0};  // 0: none yet
    std::atomic<uint64_t> block_max{0};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> max_events{0};
    std::atomic<uint64_t> max_exchange{0};
    std::atomic<uint64_t> max_midi{0};
    std::atomic<uint64_t> max_render{0};
    std::atomic<bool> logger_started{false};

    // Audio thread: one block's statistics. Lock-free, no allocation.
    void record(const BlockTiming& timing);

    // Starts "kwo-perf" through `helpers` unless KWO_PERF_LOG is "0", there
    // is no settings folder, or this Perf already has a logger.
    static void start_logger(const std::shared_ptr<Perf>& perf, helpers::Helpers& helpers);
    // The body of "kwo-perf": a tick on `path` every 2 s until the signal
    // closes or the record is gone.
    static void start_logger_to(const std::filesystem::path& path,
                                const std::shared_ptr<helpers::Signal>& signal, const std::weak_ptr<Perf>& perf,
                                std::unique_ptr<PlatformLines> lines = build_lines());
};

// The counters a logger pass takes (every one but last_start exchanged with 0).
struct Taken {
    uint64_t calls = 0, frames = 0, busy = 0, max_time = 0, over_budget = 0, worst = 0, max_gap = 0,
             gap_worst = 0, block_min = 0, block_max = 0, events = 0, max_events = 0, max_exchange = 0,
             max_midi = 0, max_render = 0;
};
Taken take(Perf& perf);

// Queues one line (without its line end); dropped when 256 are queued.
void note_line(std::string line);
// Takes every queued line out.
std::vector<std::string> take_lines();

// Wall-clock seconds since the Unix epoch (0 before it).
double wall_seconds();

// The line texts; `wall` in seconds since the Unix epoch, `dt` the seconds
// since the previous pass.
std::string block_line(uint64_t wall_whole_seconds, double dt, const Taken& taken,
                       std::string_view trailing = {});
std::string threads_line(double wall, std::string_view per_thread = " -");
std::string engine_line(double wall, double dt, const kwo_engine::Stats& previous, const kwo_engine::Stats& current);
std::string gate_line(double wall, const std::string& gate);
// A refresh: "ok" with the delta's sizes and times, or "failed" (delta
// absent) with zeros there; the process-usage differences either way.
struct UsageDelta {
    uint64_t minflt = 0;
    uint64_t majflt = 0;
    uint64_t peak_rss = 0;  // bytes
};
std::string refresh_line(double wall, const kwo_engine::StateDelta* delta, std::chrono::nanoseconds refresh_wall,
                         const UsageDelta& usage);

// One logger pass on `path`: deletes the file when it is over 2 MiB, then
// appends `lines` each followed by a line feed (the folder is not created;
// an open failure loses them).
void append_lines(const std::filesystem::path& path, const std::vector<std::string>& lines);

// The logger's state between ticks.
class Logger {
  public:
    // Takes the platform's first reading.
    Logger(std::filesystem::path path, std::weak_ptr<Perf> perf, std::unique_ptr<PlatformLines> lines);
    // One tick, `interval_s` after the previous one: takes the counters and
    // lets go of the record, builds the block line, samples the platform's
    // threads, then appends the queued lines and both of its own. False
    // (nothing done) when the record is gone.
    bool tick(double interval_s);

  private:
    std::filesystem::path path_;
    std::weak_ptr<Perf> perf_;
    std::unique_ptr<PlatformLines> lines_;
    bool tick_completed_ = false;
};

// The engine statistics sample "kwo-state" takes every 2 s: an engine line
// from the second sample on, and a DSP gate line whenever the gate text
// changes.
class EngineSampler {
  public:
    void sample(hub::Hub& hub);
    // A parked tick: the next sample queues no engine line.
    void forget() { previous_.reset(); }

  private:
    struct Sample {
        Clock::time_point at;
        kwo_engine::Stats stats;
    };
    std::optional<Sample> previous_;
    std::string last_gate_;
};

}  // namespace kwo_plugin::perf
