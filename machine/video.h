#pragma once
// The NQ edition's video controller (window 0x18000000-0x1801FFFF).
// Placeholder: reads give 0 and writes are dropped.
#include <cstdint>

namespace machine {

class Video {
public:
    uint8_t read8(uint32_t offset) const { return 0; }
    uint16_t read16(uint32_t offset) const { return 0; }
    uint32_t read32(uint32_t offset) const { return 0; }
    void write8(uint32_t offset, uint8_t value) {}
    void write16(uint32_t offset, uint16_t value) {}
    void write32(uint32_t offset, uint32_t value) {}
};

}  // namespace machine
