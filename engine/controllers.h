#pragma once
// The messages that point the instrument's controller-assign settings at the
// control changes 20..24 the plug-in's controller parameters send, and the
// clock-source message.
#include <vector>

#include "engine/synth_dt1.h"

namespace kwo_engine::controllers {

// Control numbers 20..24 carry "c1", "c2", "pad_x", "pad_y" and "beam".
inline constexpr uint8_t FIRST_CONTROL = 20;
// System parameter 02 00 00 08: 1 when the host transport drives the MIDI clock.
inline constexpr uint32_t CLOCK_SOURCE_ADDRESS = 0x08000002;

// Six synth DT1s, one per assign setting, in a fixed order.
std::vector<Bytes> setup_messages();
Bytes clock_source_message(bool external_clock);

}  // namespace kwo_engine::controllers
