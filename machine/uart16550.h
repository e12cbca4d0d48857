#pragma once
// The 16550 UART of the NQ edition. Placeholder: registers read 0, writes are
// dropped, it has no events and never requests an interrupt.
#include <cstdint>
#include <optional>

namespace machine {

class Uart16550 {
public:
    uint8_t read(uint32_t address) { return 0; }
    void write(uint32_t address, uint8_t value) {}
    void tick(uint64_t cycles) {}
    void push_rx(uint8_t byte) {}
    // CPU cycles to the next countdown that changes what the guest sees.
    std::optional<uint64_t> cycles_to_event() const { return std::nullopt; }
    // The interrupt line.
    bool interrupt() const { return false; }
};

}  // namespace machine
