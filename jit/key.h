#pragma once
// The CPU mode a block is compiled for, and the (address, mode) pairs by which
// the compiler's tables find code.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace sh4_jit {

// The CPU mode a block is compiled for, one byte: FPSCR.PR, SZ, FR in bits 0
// to 2, SR.FD in bit 3, SR.RB and MD in bits 4 and 5, FPSCR.DN in bit 6.
using Key = std::uint8_t;

constexpr Key key_of(std::uint32_t sr, std::uint32_t fpscr) {
    return static_cast<Key>(((fpscr >> 19) & 7u) | (((sr >> 15) & 1u) << 3) | (((sr >> 29) & 3u) << 4) |
                            (((fpscr >> 18) & 1u) << 6));
}

// Mode bits that code inside a unit may change or test.
inline constexpr Key KEY_SZ = 0x02;  // toggled by FSCHG
inline constexpr Key KEY_FR = 0x04;  // toggled by FRCHG
inline constexpr Key KEY_FD = 0x08;  // the FPU is disabled

// A guest address together with the mode its code runs in.
using At = std::pair<std::uint32_t, Key>;

struct AtHash {
    std::size_t operator()(const At& at) const {
        return std::hash<std::uint64_t>{}((std::uint64_t(at.first) << 8) | at.second);
    }
};

}  // namespace sh4_jit
