#pragma once
// The process's own resource usage, for the performance figures.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kwo_engine::usage {

struct ProcessUsage {
    uint64_t minor_faults = 0;
    uint64_t major_faults = 0;
    uint64_t peak_rss_bytes = 0;
    bool operator==(const ProcessUsage&) const = default;
};

// Page faults and peak resident size of the whole process; none when the
// system does not tell.
std::optional<ProcessUsage> process_usage();

// One thread's processor time and its waits so far.
struct ThreadUsage {
    uint64_t id = 0;           // the system's thread id
    std::string name;          // as the system names it (at most 15 characters)
    uint64_t cpu_ns = 0;       // time run on a processor
    uint64_t wakeups = 0;      // times it gave the processor up to wait (and so woke again)
    uint64_t preemptions = 0;  // times it was switched out while it could still run
    bool operator==(const ThreadUsage&) const = default;
};

// Every thread of the process, in id order; empty when the system does not tell.
std::vector<ThreadUsage> thread_usage();
// The processor time of the whole process so far, threads that ended included.
std::optional<uint64_t> process_cpu_ns();

// What each thread of `after` used since `before`, in id order: a thread
// that `before` does not hold counts from its start; one that ended in
// between is not there (process_cpu_ns still counts it).
std::vector<ThreadUsage> since(const std::vector<ThreadUsage>& before, const std::vector<ThreadUsage>& after);

}  // namespace kwo_engine::usage
