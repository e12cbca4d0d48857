/*
 * Filters and delivers log lines through process-wide state: an atomic level read without a lock,
 * and a replaceable sink behind a mutex.
 */
#include "kwo/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kwo/strfmt.h"

namespace kwo::log {
namespace {

// Process-wide configuration, shared by every instance in the process.
std::atomic<int> g_level{static_cast<int>(Level::Warn)};
std::mutex g_sink_mutex;
// Built on first use, so a line logged during static initialization finds a constructed sink.
Sink& sink_slot() {
    static Sink s;
    return s;
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
    }
    return "?";
}

}  // namespace

void set_level(Level l) { g_level.store(static_cast<int>(l), std::memory_order_relaxed); }
Level level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

void set_sink(Sink s) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    sink_slot() = std::move(s);
}

// Does not test the level itself; the KWO_LOG macro does that before the arguments are evaluated.
void write(Level l, const char* target, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vstrfmt(fmt, ap);
    va_end(ap);
    // Held while the sink runs, so lines never interleave, but a sink must not log or call
    // set_sink: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (sink_slot()) {
        sink_slot()(l, target, msg);
        return;
    }
    std::fprintf(stderr, "KWO Emulator: %s %s: %s\n", level_name(l), target, msg.c_str());
}

}  // namespace kwo::log
