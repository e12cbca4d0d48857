#pragma once
// The instrument's physical memory map as the processor reaches it: the one
// home of the addresses that the board routes, that the compiler fetches
// instructions from and that its RAM map points into.
//
// The processor's external space is 29 bits wide, in areas of 64 MiB (area n
// at n × 0x04000000), and repeats in P0 to P3; P4 (from 0xE0000000) is on
// chip. The board wires flash to area 0, the DSP's sample and control
// windows to area 1, RAM to areas 2 (NQ only) and 3, and the DSP's host
// port, the UART, the NAND flash and the video controller to areas 4 and 6.
#include <cstdint>

namespace sh4::memory_map {

inline constexpr uint32_t PHYS_MASK = 0x1FFFFFFF;

inline constexpr uint32_t FLASH_END = 0x04000000;
inline constexpr uint32_t DSP_INPUT_WINDOW = 0x04000000;
inline constexpr uint32_t DSP_OUTPUT_WINDOW = 0x04010000;
inline constexpr uint32_t DSP_OUTPUT_END = 0x04020000;
inline constexpr uint32_t AREA2_BASE = 0x08000000;
inline constexpr uint32_t AREA2_SIZE = 0x04000000;
inline constexpr uint32_t SDRAM_BASE = 0x0C000000;
inline constexpr uint32_t SDRAM_SIZE = 0x04000000;
inline constexpr uint32_t SDRAM_LAST = SDRAM_BASE + SDRAM_SIZE - 1;
inline constexpr uint32_t HOST_PORT_BASE = 0x10000000;
inline constexpr uint32_t HOST_PORT_END = 0x10003000;
inline constexpr uint32_t UART_BASE = 0x11000000;
inline constexpr uint32_t NAND_DATA = 0x12000000;
inline constexpr uint32_t NAND_LATCH = 0x13000000;
inline constexpr uint32_t VIDEO_BASE = 0x18000000;
inline constexpr uint32_t VIDEO_END = 0x18020000;
inline constexpr uint32_t ONCHIP_BASE = 0xE0000000;

}  // namespace sh4::memory_map
