#pragma once
// SysEx files (.syx): complete system-exclusive messages one after another,
// played into the instrument's MIDI input.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/synth_dt1.h"
#include "kwo/error.h"

namespace kwo_engine::syx {

inline constexpr size_t MAX_FILE = 4'194'304;

enum class SyxError { Empty, TooLarge, Unterminated, NotSysex };

const char* message(SyxError e);
inline kwo::Error to_error(SyxError e) { return kwo::Error(message(e)); }

// Who a file is for.
enum Target : uint8_t { TARGET_MD1 = 0, TARGET_SYNTH = 1, TARGET_MD2 = 2, TARGET_UNKNOWN = 3 };

// The messages, each from its F0 through its F7, real-time bytes inside kept.
std::expected<std::vector<Bytes>, SyxError> split(std::span<const uint8_t> bytes);
// Decided by the first message of the maker (F0 41).
uint8_t target(std::span<const Bytes> messages);

}  // namespace kwo_engine::syx
