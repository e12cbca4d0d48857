#pragma once
// Building ZOA program words and loading them through the DSP host port, as
// the CPU does.
#include <cstdint>
#include <vector>

#include "machine/dsp.h"

namespace machine::test {

// A program word from its fields: ERAM control (bits 23-27), opcode (18-22),
// operand (10-17), shift field (8-9), coefficient (0-7).
constexpr uint32_t zoa_word(uint32_t opcode, uint32_t operand, uint32_t coef = 0, uint32_t shift = 0,
                            uint32_t eram = 0) {
    return eram << 23 | opcode << 18 | operand << 10 | shift << 8 | (coef & 0xFF);
}

inline constexpr uint32_t HOST_PORT = 0x10000000;

// Writes one program word byte by byte, lowest address first, in host mode 0.
inline void load_slot(Dsp& d, uint32_t core, uint32_t slot, uint32_t word) {
    const uint32_t base = HOST_PORT + core * 0x1000 + slot * 4;
    for (uint32_t k = 0; k < 4; ++k) d.host_write(base + k, uint8_t(word >> (8 * k)));
}

// The pass-through program of core 0: GRAM input slot 33 + 2i (where the ring
// step leaves the word written at 32 + 2i) goes to output slots 160 + 2i and
// 144 + 2i. A load is visible to the pipelined read three clocks later.
inline std::vector<uint32_t> pass_through_program() {
    std::vector<uint32_t> slots;
    for (uint32_t i = 0; i < 8; ++i) {
        slots.push_back(zoa_word(9, 33 + 2 * i, 64, 1));  // A = GRAM × 64 >> 6
        slots.push_back(0);
        slots.push_back(0);
        slots.push_back(zoa_word(10, 160 + 2 * i, 0, 2));  // GRAM = A; the MAC clears B
        slots.push_back(zoa_word(10, 144 + 2 * i, 0, 2));
    }
    return slots;
}

}  // namespace machine::test
