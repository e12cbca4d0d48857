#pragma once
// The per-thread CPU sampler of the performance log: every tick it reads
// each thread's lifetime CPU time and lists the threads that used at least
// 5 % of one CPU since the previous tick, largest first, at most 12.
//
// The readings come through two seams: `MachThreads` (the task's thread
// ports and what `thread_info` and the pthread layer say of each) and
// `Rusage` (the process's own CPU times and involuntary context switches).
// The system forms are macOS's (threads_apple.cpp); on Linux `read_threads`
// gives an empty list and the logger samples nothing.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kwo_plugin::threads {

// One thread's sample.
struct Reading {
    std::string name;     // its pthread name, or "tid" and its id
    uint64_t id = 0;      // the system-wide thread id
    uint64_t cpu_ns = 0;  // user plus system time
    bool operator==(const Reading&) const = default;
};

// `thread_info` THREAD_BASIC_INFO's times.
struct BasicInfo {
    int32_t user_s = 0, user_us = 0, system_s = 0, system_us = 0;
};

// `pthread_from_mach_thread_np` and `pthread_getname_np` of one port.
struct PthreadName {
    enum Kind : uint8_t { NoPthread, Failed, Named };
    Kind kind = NoPthread;
    std::array<char, 64> bytes{};  // Named: the buffer as the call left it
};

class MachThreads {
  public:
    using Port = uint32_t;
    virtual ~MachThreads() = default;
    // `task_threads` on the own task: the thread ports, or none.
    virtual std::optional<std::vector<Port>> task_threads() = 0;
    virtual std::optional<BasicInfo> basic_info(Port port) = 0;
    // THREAD_IDENTIFIER_INFO's thread id.
    virtual std::optional<uint64_t> identifier(Port port) = 0;
    virtual PthreadName pthread_name(Port port) = 0;
    // `mach_port_deallocate` of one port.
    virtual void release_port(Port port) = 0;
    // `vm_deallocate` of the list the last task_threads gave, `bytes` long.
    virtual void release_list(uint64_t bytes) = 0;
};

// `getrusage(RUSAGE_SELF)`'s CPU times and `ru_nivcsw`.
struct RusageReading {
    int64_t utime_s = 0, utime_us = 0, stime_s = 0, stime_us = 0, nivcsw = 0;
};

class Rusage {
  public:
    virtual ~Rusage() = default;
    virtual std::optional<RusageReading> read() = 0;
};

// seconds × 10^9 + microseconds × 10^3, a negative part counting as 0,
// saturating at the largest u64.
uint64_t cpu_ns(int64_t seconds, int64_t micros);
// A thread's or the process's user plus system time, saturating.
uint64_t cpu_ns(const BasicInfo& info);
uint64_t cpu_ns(const RusageReading& r);

// The text of a pthread name buffer: the bytes before the first NUL, each
// maximal invalid UTF-8 subpart replaced by one U+FFFD.
std::string name_text(const std::array<char, 64>& bytes);

// Every thread of `mach` in list order; none when the list itself fails. A
// thread whose basic or identifier info fails gives no reading; every port
// is released once and the list with 4 bytes per port.
std::optional<std::vector<Reading>> read_threads_with(MachThreads& mach);
// The system's threads: macOS's Mach calls; on Linux an empty list.
std::vector<Reading> read_threads();

#if __APPLE__
// The system forms of the seams (threads_apple.cpp).
std::unique_ptr<MachThreads> system_mach_threads();
std::unique_ptr<Rusage> system_rusage();
#endif

// A listed thread: its name and its share in per cent of one CPU.
struct Listed {
    std::string name;
    double share = 0.0;
    bool operator==(const Listed&) const = default;
};

inline constexpr double LIST_SHARE = 5.0;
inline constexpr size_t MAX_LISTED = 12;

// The previous sample: thread id to CPU time, the threads of the last
// sample and no others.
class ThreadSampler {
  public:
    // Each reading's CPU since the previous sample (all of it for a thread
    // new since then); listed, once a tick has completed and the interval
    // is positive, when its share is at least 5 %. The readings become the
    // previous sample. Largest share first (equal shares in list order), at
    // most 12.
    std::vector<Listed> sample(const std::vector<Reading>& readings, double interval_s, bool tick_completed);

  private:
    std::unordered_map<uint64_t, uint64_t> previous_;
};

// share = CPU ns / (interval s × 10^9) × 100, in that order.
double share_of(uint64_t cpu_ns, double interval_s);

// " NAME=SHARE%" per listed thread (spaces in the name as "_", the share a
// whole number), or " -" when none is.
std::string per_thread_text(const std::vector<Listed>& listed);

// The process reading of the main line's trailing text.
class ProcessReading {
  public:
    // The first reading, when the logger starts.
    void start(Rusage& rusage);
    // A tick's reading: " cpu=N% nivcsw=+M" when it and the previous one
    // succeeded and the interval is positive, else "".
    std::string trailing(Rusage& rusage, double interval_s);

  private:
    void keep(const std::optional<RusageReading>& r);
    uint64_t cpu_ns_ = 0;
    uint64_t nivcsw_ = 0;
    bool ok_ = false;
};

}  // namespace kwo_plugin::threads
