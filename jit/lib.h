#pragma once
// The SH-4 compiler object and its entry table.
#include <cstdint>

namespace sh4_jit {

// The CPU mode a block is compiled for, one byte: FPSCR.PR, SZ, FR in bits 0
// to 2, SR.FD in bit 3, SR.RB and MD in bits 4 and 5, FPSCR.DN in bit 6.
using Key = std::uint8_t;

constexpr Key key_of(std::uint32_t sr, std::uint32_t fpscr) {
    return static_cast<Key>(((fpscr >> 19) & 7u) | (((sr >> 15) & 1u) << 3) | (((sr >> 29) & 3u) << 4) |
                            (((fpscr >> 18) & 1u) << 6));
}

}  // namespace sh4_jit
