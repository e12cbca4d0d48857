#pragma once
// The process's own resource usage, for the performance figures.
#include <cstdint>
#include <optional>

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

}  // namespace kwo_engine::usage
