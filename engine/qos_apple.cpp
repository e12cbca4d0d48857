// The macOS backend of the thread classes: the system's own call on the
// calling thread. Compiled only in the macOS build.
#if __APPLE__
#include <pthread/qos.h>

#include "engine/qos.h"

namespace kwo_engine::qos {

static_assert(static_cast<uint32_t>(QosClass::UserInteractive) == QOS_CLASS_USER_INTERACTIVE);
static_assert(static_cast<uint32_t>(QosClass::Utility) == QOS_CLASS_UTILITY);

int system_backend(QosClass qos_class, int relative_priority) {
    return pthread_set_qos_class_self_np(static_cast<qos_class_t>(qos_class), relative_priority);
}

}  // namespace kwo_engine::qos
#endif
