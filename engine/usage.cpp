/*
 * Gathers processor time, page faults and context switches for the process and its threads, from
 * getrusage and the files under /proc/self/task. thread_usage walks that folder, has cpu_ns_of
 * read the time of each thread, and returns a sorted list. The counters run from the start of the
 * thread or process, so a caller that wants an interval takes two lists and passes them to since,
 * the earlier one first. Nothing is kept between calls.
 */
#include "engine/usage.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kwo_engine::usage {

std::optional<ProcessUsage> process_usage() {
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
    auto positive = [](long v) { return v < 0 ? uint64_t{0} : uint64_t(v); };
    // Linux gives ru_maxrss in units of 1024 bytes: 2048 becomes 2097152.
    return ProcessUsage{positive(u.ru_minflt), positive(u.ru_majflt), positive(u.ru_maxrss) * 1024};
}

namespace {

// A thread's time on a processor in nanoseconds: the first field of its
// schedstat, or else its user and system ticks from stat.
std::optional<uint64_t> cpu_ns_of(const std::string& folder) {
    std::ifstream schedstat(folder + "/schedstat");
    unsigned long long ns = 0;
    // The extraction also fails when the file could not be opened, which leads on to stat.
    if (schedstat >> ns) return ns;
    std::ifstream stat(folder + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The name in parentheses may hold blanks: the fields start after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        if (!(fields >> field)) return std::nullopt;
    if (!(fields >> utime >> stime)) return std::nullopt;
    const long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    // Nanoseconds a tick, times the ticks: at 100 ticks a second, 250 ticks give 250 * 10,000,000
    // ns = 2.5 s.
    return (utime + stime) * (1'000'000'000ull / static_cast<unsigned long long>(hz));
}

}  // namespace

std::vector<ThreadUsage> thread_usage() {
    std::vector<ThreadUsage> found;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return found;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        const unsigned long long id = std::strtoull(e->d_name, &end, 10);
        // Skips "." and "..": a name must be a number to its last character.
        if (end == e->d_name || *end != '\0') continue;
        const std::string folder = std::string("/proc/self/task/") + e->d_name;
        const auto cpu = cpu_ns_of(folder);
        if (!cpu) continue;  // ended meanwhile
        ThreadUsage t;
        t.id = id;
        t.cpu_ns = *cpu;
        std::ifstream comm(folder + "/comm");
        std::getline(comm, t.name);
        std::ifstream status(folder + "/status");
        for (std::string line; std::getline(status, line);) {
            // The key must stand at the start of the line, so the nonvoluntary line does not match
            // the voluntary key. A key that is not found leaves its count at 0.
            auto value = [&](const char* key, uint64_t& out) {
                const std::string k = key;
                if (line.compare(0, k.size(), k) == 0)
                    out = std::strtoull(line.c_str() + k.size(), nullptr, 10);
            };
            value("voluntary_ctxt_switches:", t.wakeups);
            value("nonvoluntary_ctxt_switches:", t.preemptions);
        }
        found.push_back(std::move(t));
    }
    closedir(dir);
    std::sort(found.begin(), found.end(),
              [](const ThreadUsage& a, const ThreadUsage& b) { return a.id < b.id; });
    return found;
}

std::optional<uint64_t> process_cpu_ns() {
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
    auto ns = [](const timeval& t) {
        return uint64_t(t.tv_sec) * 1'000'000'000ull + uint64_t(t.tv_usec) * 1'000ull;
    };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

std::vector<ThreadUsage> since(const std::vector<ThreadUsage>& before,
                               const std::vector<ThreadUsage>& after) {
    std::vector<ThreadUsage> out;
    for (const ThreadUsage& a : after) {
        ThreadUsage d = a;
        const auto b =
            std::find_if(before.begin(), before.end(), [&](const ThreadUsage& t) { return t.id == a.id; });
        if (b != before.end()) {
            // A thread id can be reused, and then the later count may be the smaller one: 5 less 8
            // gives 0 instead of wrapping round.
            auto minus = [](uint64_t x, uint64_t y) { return x > y ? x - y : 0; };
            d.cpu_ns = minus(a.cpu_ns, b->cpu_ns);
            d.wakeups = minus(a.wakeups, b->wakeups);
            d.preemptions = minus(a.preemptions, b->preemptions);
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kwo_engine::usage
