#include "engine/qos.h"

#include <atomic>

namespace kwo_engine::qos {

namespace {

// Process-wide, like the log sink: which call a request reaches.
#if __APPLE__
std::atomic<Backend> BACKEND{&system_backend};
#else
std::atomic<Backend> BACKEND{nullptr};
#endif

bool ask(QosClass qos_class) {
    const Backend backend = BACKEND.load(std::memory_order_acquire);
    return backend != nullptr && backend(qos_class, 0) == 0;
}

}  // namespace

Backend set_backend(Backend backend) { return BACKEND.exchange(backend, std::memory_order_acq_rel); }

bool set_utility() { return ask(QosClass::Utility); }

void set_user_interactive() { (void)ask(QosClass::UserInteractive); }

}  // namespace kwo_engine::qos
