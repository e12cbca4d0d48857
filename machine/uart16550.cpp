/*
 * Emulates a 16550-style serial port through register accesses and cycle countdowns. A transmitted
 * byte passes from write through the FIFO into the shifter, and tick finishes it after one
 * character time, sending it to output or, in loopback, to the receiver. Received bytes enter
 * through push_rx and leave by reads of register 0. The interrupt line and the identification
 * register draw on the same pending state, which reads and writes change as side effects.
 */
#include "machine/uart16550.h"

#include <algorithm>

namespace machine {

// Counting half bits allows for 1.5 stop bits. With lcr 3 and divisor 1 a character has 2 * (1 +
// 8) + 2 = 20 half bits, or 6400 cycles; with lcr 4 it has 15, or 4800. A zero divisor counts as
// 1, so the result is never zero.
uint64_t Uart16550::character_cycles() const {
    const uint64_t divisor = std::max<uint64_t>(dll + 256u * dlm, 1);
    const uint64_t data_bits = 5 + (lcr & 3);
    const uint64_t parity = (lcr >> 3) & 1;
    const uint64_t stop_half_bits = !(lcr & 4) ? 2 : (lcr & 3) == 0 ? 3 : 4;
    const uint64_t half_bits = 2 * (1 + data_bits + parity) + stop_half_bits;
    return half_bits * 320 * divisor;
}

size_t Uart16550::trigger_level() const {
    if (!fifo_enabled) return 1;
    static constexpr size_t LEVELS[4] = {1, 4, 8, 14};
    return LEVELS[fifo_trigger & 3];
}

bool Uart16550::interrupt() const {
    // The line needs bit 0x08 set and loopback, bit 0x10, off. Register 2 still reports pending
    // causes when the line is held off.
    if ((mcr & 0x18) != 0x08) return false;
    return ((ier & 4) && overrun) || received_data() || character_timeout() || ((ier & 2) && thre_pending);
}

// Empty when no countdown is running. tx_countdown has a meaning only while tx_shift holds a byte.
std::optional<uint64_t> Uart16550::cycles_to_event() const {
    std::optional<uint64_t> best;
    auto offer = [&](uint64_t v) {
        if (!best || v < *best) best = v;
    };
    if (tx_shift) offer(tx_countdown);
    if (rx_timeout) offer(*rx_timeout);
    if (input_countdown) offer(*input_countdown);
    return best;
}

// Leaves overrun set; reading register 5 clears that.
void Uart16550::clear_receiver() {
    rx_fifo.clear();
    rx_timeout.reset();
    timeout_pending = false;
}

uint8_t Uart16550::read(uint32_t address) {
    switch (address & 7) {
        case 0: {
            if (dlab()) return dll;
            uint8_t byte = 0;
            if (!rx_fifo.empty()) {
                byte = rx_fifo.front();
                rx_fifo.pop_front();
            }
            timeout_pending = false;
            // Each read restarts the timeout while bytes remain and stops it once the FIFO is
            // empty.
            if (fifo_enabled && !rx_fifo.empty())
                rx_timeout = receive_timeout();
            else
                rx_timeout.reset();
            return byte;
        }
        case 1:
            return dlab() ? dlm : ier;
        case 2: {
            uint8_t id = 0x1;
            // Causes are tested in order of priority. Only a read that reports the empty
            // transmitter clears thre_pending, so with received data also waiting it survives for
            // a later read.
            if ((ier & 4) && overrun) {
                id = 0x6;
            } else if (received_data()) {
                id = 0x4;
            } else if (character_timeout()) {
                id = 0xC;
            } else if ((ier & 2) && thre_pending) {
                id = 0x2;
                thre_pending = false;
            }
            return uint8_t((fifo_enabled ? 0xC0 : 0x00) | id);
        }
        case 3:
            return lcr;
        case 4:
            return mcr;
        case 5: {
            uint8_t status = 0;
            if (!rx_fifo.empty()) status |= 0x01;
            if (overrun) status |= 0x02;
            if (tx_fifo.empty()) status |= 0x20;
            // While the last byte is shifting out, 0x20 is set but 0x40 is not.
            if (tx_fifo.empty() && !tx_shift) status |= 0x40;
            overrun = false;
            return status;
        }
        case 6: {
            // In loopback the modem control outputs come back as status inputs: mcr 0x1B reads as
            // 0xB0.
            if (!(mcr & 0x10)) return 0;
            return uint8_t(((mcr & 0x02) ? 0x10 : 0) | ((mcr & 0x01) ? 0x20 : 0) | ((mcr & 0x04) ? 0x40 : 0) |
                           ((mcr & 0x08) ? 0x80 : 0));
        }
        default:
            return scr;
    }
}

void Uart16550::write(uint32_t address, uint8_t value) {
    switch (address & 7) {
        case 0:
            if (dlab()) {
                dll = value;
                stats.divisor_writes += 1;
            } else {
                transmit(value);
            }
            break;
        case 1:
            if (dlab()) {
                dlm = value;
                stats.divisor_writes += 1;
            } else {
                const uint8_t old = ier;
                ier = value & 0x0F;
                // Enabling this interrupt with an empty FIFO raises it at once; writing the bit
                // again while it is set does not.
                if ((ier & 2) && !(old & 2) && tx_fifo.empty()) thre_pending = true;
            }
            break;
        case 2:
            fifo_control(value);
            break;
        case 3:
            lcr = value;
            break;
        case 4:
            mcr = value & 0x1F;
            break;
        case 7:
            scr = value;
            break;
        default:
            break;
    }
}

// A full FIFO loses its newest queued byte to the new one. On an idle port the byte moves straight
// to the shifter, which sets thre_pending again, so the flag must be cleared first.
void Uart16550::transmit(uint8_t byte) {
    thre_pending = false;
    if (tx_fifo.size() >= capacity()) {
        tx_fifo.pop_back();
        stats.tx_overruns += 1;
    }
    tx_fifo.push_back(byte);
    if (!tx_shift) start_next_byte();
}

void Uart16550::start_next_byte() {
    if (tx_fifo.empty()) return;
    tx_shift = tx_fifo.front();
    tx_fifo.pop_front();
    tx_countdown = character_cycles();
    // Pending as soon as the FIFO empties, while the byte is still being sent, which leaves a
    // character time to refill it.
    if (tx_fifo.empty()) thre_pending = true;
}

// Switching the FIFO on or off drops queued bytes in both directions, but a byte in the shifter
// still goes out. With bit 0 clear the other bits are ignored and the old trigger stays.
void Uart16550::fifo_control(uint8_t v) {
    const bool enable = v & 1;
    if (enable != fifo_enabled) {
        clear_receiver();
        if (!tx_fifo.empty()) {
            tx_fifo.clear();
            thre_pending = true;
        }
    }
    fifo_enabled = enable;
    if (!fifo_enabled) return;
    fifo_trigger = v >> 6;
    if (v & 2) clear_receiver();
    if ((v & 4) && !tx_fifo.empty()) {
        tx_fifo.clear();
        thre_pending = true;
    }
}

void Uart16550::push_rx(uint8_t byte) {
    stats.rx_bytes += 1;
    if (rx_fifo.size() >= capacity()) {
        overrun = true;
        stats.rx_overruns += 1;
        // With the FIFO on, the new byte is lost and the timeout is not restarted; with it off,
        // the new byte displaces the oldest.
        if (fifo_enabled) return;
        rx_fifo.pop_front();
    }
    rx_fifo.push_back(byte);
    if (fifo_enabled) rx_timeout = receive_timeout();
}

// Advances from event to event, so several can fall within one call. With two bytes queued at 6400
// cycles each, tick(10000) finishes the first and leaves the second 2800 cycles.
void Uart16550::tick(uint64_t n) {
    while (n > 0) {
        const auto next = cycles_to_event();
        if (!next) return;
        const uint64_t step = *next;
        auto subtract = [&](uint64_t d) {
            if (tx_shift) tx_countdown -= d;
            if (rx_timeout) *rx_timeout -= d;
            if (input_countdown) *input_countdown -= d;
        };
        if (step > n) {
            subtract(n);
            return;
        }
        subtract(step);
        // Events due on the same cycle run in this order. A looped-back byte can thus restart the
        // timeout before it is tested, whereas an input byte arrives after it has fired.
        if (tx_shift && tx_countdown == 0) {
            const uint8_t byte = *tx_shift;
            tx_shift.reset();
            stats.tx_bytes += 1;
            if (mcr & 0x10)
                push_rx(byte);
            else if (output.size() < uart16550::OUTPUT_LIMIT)
                output.push_back(byte);
            start_next_byte();
        }
        if (rx_timeout && *rx_timeout == 0) {
            rx_timeout.reset();
            timeout_pending = true;
        }
        if (input_countdown && *input_countdown == 0) {
            if (input.empty()) {
                input_countdown.reset();
            } else {
                const uint8_t byte = input.front();
                input.pop_front();
                push_rx(byte);
                // The countdown stops with the last byte, so whoever refills input must also set
                // input_countdown.
                if (!input.empty())
                    input_countdown = character_cycles();
                else
                    input_countdown.reset();
            }
        }
        n -= step;
    }
}

}  // namespace machine
