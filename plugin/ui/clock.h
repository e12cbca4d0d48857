#pragma once
// The editor's monotonic clock. One clock is injected into the editor state,
// its page state and the toolkit's context; tests and the headless tools
// drive a manual one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kwo_plugin::ui {

// A monotonic instant: nanoseconds on the editor's clock.
using Instant = std::chrono::nanoseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};
// The steady clock of the process.
std::shared_ptr<const Clock> steady_clock();
// A clock that moves only when told to.
class ManualClock : public Clock {
  public:
    explicit ManualClock(Instant start = Instant(1'000'000'000)) : ns_(start.count()) {}
    Instant now() const override { return Instant(ns_.load()); }
    void advance(Instant d) { ns_.fetch_add(d.count()); }
    void set(Instant t) { ns_.store(t.count()); }

  private:
    std::atomic<int64_t> ns_;
};

}  // namespace kwo_plugin::ui
