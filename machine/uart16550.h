#pragma once
// The NQ edition's 16550-compatible UART with 16-byte FIFOs, timed at the bit
// level in CPU cycles. Transmitted bytes go to a capture buffer (or back into
// the receiver in loopback); a paced input queue feeds the receiver.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "kwo/record.h"

namespace machine {

namespace uart16550 {

struct UartStats {
    uint64_t tx_bytes = 0;
    uint64_t tx_overruns = 0;
    uint64_t rx_bytes = 0;
    uint64_t rx_overruns = 0;
    uint64_t divisor_writes = 0;
    bool operator==(const UartStats&) const = default;
};

inline constexpr size_t OUTPUT_LIMIT = 65536;
inline constexpr size_t FIFO_BYTES = 16;

template <class V>
void fields(V& v, UartStats& s) {
    v(s.tx_bytes, s.tx_overruns, s.rx_bytes, s.rx_overruns, s.divisor_writes);
}

}  // namespace uart16550

class Uart16550 {
  public:
    uint8_t dll = 0;
    uint8_t dlm = 0;
    uint8_t ier = 0;
    uint8_t lcr = 0;
    uint8_t mcr = 0;
    uint8_t scr = 0;
    bool fifo_enabled = false;
    uint8_t fifo_trigger = 0;
    std::deque<uint8_t> rx_fifo;
    bool overrun = false;
    std::optional<uint64_t> rx_timeout;
    bool timeout_pending = false;
    std::deque<uint8_t> input;
    std::optional<uint64_t> input_countdown;
    std::deque<uint8_t> tx_fifo;
    std::optional<uint8_t> tx_shift;
    uint64_t tx_countdown = 0;
    bool thre_pending = false;
    std::vector<uint8_t> output;
    uart16550::UartStats stats;

    bool operator==(const Uart16550&) const = default;

    uint8_t read(uint32_t address);
    void write(uint32_t address, uint8_t value);
    void tick(uint64_t cycles);
    void push_rx(uint8_t byte);
    // CPU cycles to the next countdown, none when nothing counts down.
    std::optional<uint64_t> cycles_to_event() const;
    // The interrupt request line.
    bool interrupt() const;

    uint64_t character_cycles() const;
    uint64_t receive_timeout() const { return 4 * character_cycles(); }

  private:
    bool dlab() const { return lcr & 0x80; }
    size_t capacity() const { return fifo_enabled ? uart16550::FIFO_BYTES : 1; }
    size_t trigger_level() const;
    bool received_data() const { return (ier & 1) && rx_fifo.size() >= trigger_level(); }
    bool character_timeout() const { return (ier & 1) && timeout_pending && !rx_fifo.empty(); }
    void start_next_byte();
    void transmit(uint8_t byte);
    void fifo_control(uint8_t value);
    void clear_receiver();
};

// Saved form, in member order. The FIFOs hold at most their capacity (16 bytes
// with FIFOs on, 1 with them off), the trigger code selects one of four levels
// and the capture stops at its limit.
template <class V>
void fields(V& v, Uart16550& u) {
    v(u.dll, u.dlm, u.ier, u.lcr, u.mcr, u.scr, u.fifo_enabled, u.fifo_trigger);
    v.check(u.fifo_trigger < 4, u.fifo_trigger, "a FIFO trigger code below 4");
    const size_t capacity = u.fifo_enabled ? uart16550::FIFO_BYTES : 1;
    v(u.rx_fifo);
    v.check(u.rx_fifo.size() <= capacity, u.rx_fifo.size(),
            "a receive FIFO within its capacity (16, or 1 without FIFOs)");
    v(u.overrun, u.rx_timeout, u.timeout_pending, u.input, u.input_countdown, u.tx_fifo);
    v.check(u.tx_fifo.size() <= capacity, u.tx_fifo.size(),
            "a transmit FIFO within its capacity (16, or 1 without FIFOs)");
    v(u.tx_shift, u.tx_countdown, u.thre_pending, u.output);
    v.check(u.output.size() <= uart16550::OUTPUT_LIMIT, u.output.size(),
            "a UART capture of at most 65536 bytes");
    v(u.stats);
}

}  // namespace machine
