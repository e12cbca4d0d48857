/*
 * Reads the standard library's steady clock and hands it out behind the shared, read-only Clock
 * interface.
 */
#include "plugin/ui/clock.h"

namespace kwo_plugin::ui {

namespace {

class SteadyClock : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
};

}  // namespace

std::shared_ptr<const Clock> steady_clock() { return std::make_shared<const SteadyClock>(); }

}  // namespace kwo_plugin::ui
