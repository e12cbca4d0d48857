#pragma once
// The Hub's helper threads: the closable signal its periodic threads sleep
// on, so that closing it wakes them at once, and the list of the threads it
// started, joined when the list closes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kwo_plugin::helpers {

// The closable signal the hub's threads sleep on.
class Signal {
  public:
    // Waits at most `d`; false when the signal is closed (at once if it
    // already is).
    bool sleep(std::chrono::nanoseconds d);
    // Final; wakes every sleeper.
    void close();
    bool closed();

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool closed_ = false;
};

// The hub's helper threads.
class Helpers {
  public:
    Helpers() : signal_(std::make_shared<Signal>()) {}
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() { close_and_join(); }

    const std::shared_ptr<Signal>& signal() const { return signal_; }
    // Starts a thread named `name` (at most 15 bytes) running `body`; reaps
    // finished ones first. When the helpers are closed, or the thread cannot
    // start (a warning names it), `body` is dropped unstarted, which runs the
    // destructors of what it holds on this thread. Returns whether it started.
    bool spawn(const char* name, std::function<void()> body);
    // Closes the signal and the list, then joins every thread (a helper that
    // calls this is released, not joined). An exception that escapes a body
    // is logged and swallowed on its own thread.
    void close_and_join();
    // Threads in the list (finished ones not yet reaped count); for tests.
    size_t count();
    // Threads in the list whose body has not yet returned; for tests that
    // wait for a helper to be done.
    size_t running();

  private:
    std::shared_ptr<Signal> signal_;
    std::mutex lock_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<std::atomic<bool>>> finished_;
};

}  // namespace kwo_plugin::helpers
