#pragma once
// Log lines: "KWO Emulator: <LEVEL> <target>: <message>" on standard error.
// The target is the module path ("sh4::cpu", "machine::board").
// Warnings and errors are on by default; set_level(Level::Info) adds
// information messages (the plug-in does so when KWO_LOG_INFO is set).
#include <functional>
#include <string>

#include "kwo/printf_format.h"

namespace kwo::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

void set_level(Level level);
Level level();
inline bool enabled(Level l) { return static_cast<int>(l) <= static_cast<int>(level()); }

// Replaces the standard-error sink (tests). An empty function restores it.
using Sink = std::function<void(Level, const char* target, const std::string& message)>;
void set_sink(Sink sink);

void write(Level level, const char* target, const char* fmt, ...) KWO_PRINTF_FORMAT(3, 4);

}  // namespace kwo::log

#define KWO_LOG(lvl, target, ...)                                              \
    do {                                                                       \
        if (::kwo::log::enabled(lvl)) ::kwo::log::write(lvl, target, __VA_ARGS__); \
    } while (0)
#define KWO_ERROR(target, ...) KWO_LOG(::kwo::log::Level::Error, target, __VA_ARGS__)
#define KWO_WARN(target, ...) KWO_LOG(::kwo::log::Level::Warn, target, __VA_ARGS__)
#define KWO_INFO(target, ...) KWO_LOG(::kwo::log::Level::Info, target, __VA_ARGS__)
#define KWO_DEBUG(target, ...) KWO_LOG(::kwo::log::Level::Debug, target, __VA_ARGS__)
