#include "engine/usage.h"

#include <sys/resource.h>

namespace kwo_engine::usage {

std::optional<ProcessUsage> process_usage() {
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
    auto positive = [](long v) { return v < 0 ? uint64_t{0} : uint64_t(v); };
    return ProcessUsage{positive(u.ru_minflt), positive(u.ru_majflt), positive(u.ru_maxrss) * 1024};
}

}  // namespace kwo_engine::usage
