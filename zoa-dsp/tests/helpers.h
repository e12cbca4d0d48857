#pragma once
// Building ZOA programs and driving the host port in tests.
#include <cstdint>
#include <memory>

#include "zoa-dsp/zoa.h"

namespace zoa_dsp::test {

// A program word from its fields: ERAM control (bits 23-27), opcode (18-22),
// operand a (10-17), shift field (8-9), coefficient (0-7).
constexpr uint32_t word(uint32_t opcode, uint32_t a, uint32_t coef = 0, uint32_t shift = 0,
                        uint32_t eram = 0) {
    return eram << 23 | opcode << 18 | a << 10 | shift << 8 | (coef & 0xFF);
}

inline void write_config(zoa::Zoa& z, uint32_t byte, uint8_t value) { z.host_write(0x2000 + byte, value); }

// Writes the four bytes of a word to a slot, as the CPU does, lowest address
// first; to either engine.
template <class E>
void write_port_word(E& z, uint32_t core, uint32_t slot, uint32_t w) {
    const uint32_t base = core * 0x1000 + slot * 4;
    for (uint32_t k = 0; k < 4; ++k) z.host_write(base + k, static_cast<uint8_t>(w >> (8 * k)));
}

// Writes a program word in host mode 0 and leaves host mode as it was.
inline void write_slot(zoa::Zoa& z, uint32_t core, uint32_t slot, uint32_t w) {
    const uint8_t saved = z.config[3];
    if (z.host_mode != 0) write_config(z, 3, saved & ~3);
    write_port_word(z, core, slot, w);
    if (z.host_mode != (saved & 3)) write_config(z, 3, saved);
}

// Points the host's last written slot at empty slots, so the tail clocks'
// read-back adds nothing.
inline void park_host_slot(zoa::Zoa& z) {
    write_slot(z, 0, 1000, 0);
    write_slot(z, 1, 1000, 0);
}

// One frame followed by the frame sync, as the DSP device runs them.
inline void frame(zoa::Zoa& z) {
    z.run_program();
    z.sync();
}

}  // namespace zoa_dsp::test
