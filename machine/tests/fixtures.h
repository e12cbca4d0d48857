#pragma once
// Small helpers shared by the board and machine tests.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "machine/board.h"

namespace machine::test {

// A flash image of `size` bytes holding `code` (opcode words) from offset 0.
inline std::vector<uint8_t> flash_with(std::initializer_list<uint16_t> code, size_t size = 0x10000) {
    std::vector<uint8_t> image(size, 0xFF);
    size_t at = 0;
    for (uint16_t w : code) {
        image[at++] = uint8_t(w);
        image[at++] = uint8_t(w >> 8);
    }
    return image;
}

inline Board make_board(Model model = Model::Base) {
    Board b(std::vector<uint8_t>(0x10000, 0xFF), model, std::nullopt);
    b.trace_io = false;
    return b;
}

}  // namespace machine::test
