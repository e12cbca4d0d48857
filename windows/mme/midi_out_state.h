// The MIDI-out parser state a client keeps between its requests, advanced by
// the driver itself when the kernel had no room and took nothing: the state
// the kernel's own parse would have left, so that the next message parses as
// if the dropped one had been sent. Plain C++ with no Windows header.
#pragma once

#include <stdint.h>

namespace mme {

// A short message's word (byte 0 first); a real-time message (first byte
// 0xF8 or above) leaves the state as it was.
uint32_t MidiOutStateAfterShort(uint32_t state, uint32_t message);

// The bytes of a long message, one at a time.
uint32_t MidiOutStateAfterLong(uint32_t state, const uint8_t* bytes, uint32_t count);

// After a reset the kernel could not take: no status, nothing collected.
uint32_t MidiOutStateAfterReset(uint32_t state);

}  // namespace mme
