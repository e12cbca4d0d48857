#pragma once
// The quality-of-service class a thread asks the system for as the first
// step of its body: the engine worker asks for user-interactive, the state
// refreshers, the delta encoder and the SH-4 compile workers for utility.
// Only macOS has such classes; on Linux no backend is installed and the same
// call sites ask for nothing.
//
// Every request goes through one process-wide backend pointer (the default:
// `pthread_set_qos_class_self_np` on macOS, none elsewhere). A refused
// request is ignored and not logged; the thread keeps the class it had.
#include <cstdint>

namespace kwo_engine::qos {

// The system's own class values; the relative priority is always 0.
enum class QosClass : uint32_t {
    UserInteractive = 0x21,
    Utility = 0x11,
};

// Sets the calling thread's class; 0 when granted.
using Backend = int (*)(QosClass qos_class, int relative_priority);

// Installs `backend` (nullptr: ask nothing) and returns the one it replaces.
// Tests only: they record the requests, then put the previous one back.
Backend set_backend(Backend backend);

// Asks for the utility class; true when the backend granted it (false
// without a backend).
bool set_utility();
// Asks for the user-interactive class; the outcome is not used.
void set_user_interactive();

#if __APPLE__
// The macOS default backend (qos_apple.cpp).
int system_backend(QosClass qos_class, int relative_priority);
#endif

}  // namespace kwo_engine::qos
