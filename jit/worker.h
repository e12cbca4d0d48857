#pragma once
// Building a region into a compiled function, and the compile workers.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jit/codegen.h"
#include "jit/region.h"
#include "kwo/error.h"

namespace sh4_jit::worker {

// A compiled function: its argument is the address of the run context, its
// result 0 (back to the run loop) or the next function to call.
using Code = std::uint64_t (*)(std::uint64_t context);

// A compiled region ready to install.
struct Built {
    std::vector<std::uint8_t> exit_kinds;    // 0 unit entry, 1 region edge, 2 leave
    std::vector<std::uint64_t> exit_counts;  // one counter per exit kind when profiling
    Code code = nullptr;
    std::uint64_t compile_nanos = 0;
};

// Builds `region` as the function `name` of `module`. `count_leaves` makes
// the code count visits in the slot statistics at its leaves.
kwo::Result<Built> build(codegen::Module& module, codegen::StepFunc step_func, const std::string& name,
                         const region::Region& region, bool count_leaves, std::uint64_t region_hot,
                         bool profile, bool block_timing);

// The address SH4_JIT_DISASM names: hexadecimal, 32 bits, with an optional
// leading "0x" and then "+"; none for anything else.
std::optional<std::uint32_t> disasm_address(const char* text);

// An unbounded multi-producer queue with blocking and non-blocking receive.
// Closing it wakes a blocked receiver and makes every later send fail; what
// is queued can still be received.
template <class T>
class Channel {
  public:
    // False when the channel is closed: the value is given back in `value`.
    bool send(T& value) {
        {
            std::lock_guard lock(mutex);
            if (closed) return false;
            queue.push_back(std::move(value));
        }
        ready.notify_one();
        return true;
    }
    // Waits for a value; none once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return closed || !queue.empty(); });
        return take();
    }
    std::optional<T> try_recv() {
        std::lock_guard lock(mutex);
        return take();
    }
    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_all();
    }

  private:
    std::optional<T> take() {
        if (queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(queue.front()));
        queue.pop_front();
        return v;
    }
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    bool closed = false;
};

// One message to a worker: a region to build, or a Restart (a region-less
// message) that replaces the worker's code module.
struct Msg {
    std::optional<region::Region> region;  // none for Restart
    std::uint64_t seq = 0;
    bool profile = false;
    bool block_timing = false;
};

// One answer: the region asked for, its build or the error text, and the
// sequence number of the submission.
struct Done {
    region::Region region;
    kwo::Result<Built> result;
    std::uint64_t seq = 0;
};

// Called first on every worker thread, before it makes its code module.
using StartHook = void (*)();

// The error text of a build on a worker without a code module.
inline constexpr const char* NO_MODULE = "no code generator on the compile thread";

// The compile-worker pool of asynchronous mode. Each thread owns its code
// module, takes messages from its own channel and answers on the shared
// result channel; everything else belongs to the thread that owns the pool.
class Worker {
  public:
    // Spawns `n` threads named "sh4-jit-compile-<index>"; the system's error
    // text when one cannot be spawned (the threads spawned so far are joined).
    static kwo::Result<Worker> spawn(std::size_t n, StartHook start);

    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&&) noexcept = delete;
    Worker(const Worker&) = delete;
    // Stops and joins every thread; results still queued are dropped.
    ~Worker();

    // Sends a Build round robin over the active workers. A worker that has
    // ended refuses it and the next one is offered it; false when none took it.
    bool submit(Msg msg);
    // A finished build, or none when nothing is waiting.
    std::optional<Done> try_recv() { return done_rx->try_recv(); }
    // Sends Restart to every worker; one that has ended is skipped.
    void restart();
    // Active workers: 1 for 0, else at most the number spawned.
    void set_active(std::size_t n);

    std::shared_ptr<Channel<Done>> done_rx;
    std::vector<std::shared_ptr<Channel<Msg>>> senders;
    std::vector<std::thread> threads;
    std::vector<std::string> names;  // the full names; the system keeps 15 bytes
    std::shared_ptr<std::atomic<bool>> stop;
    std::size_t next = 0;
    std::size_t active = 0;

  private:
    Worker() = default;
    void shut_down();
};

}  // namespace sh4_jit::worker
