// The SCI (channel 1, MIDI) and the SCIF (channel 2, front-panel link). The
// line is not modelled: written bytes land in a log at once, received bytes are
// readable at once, and the transmitter's busy time only drives the flags.
#include <algorithm>

#include "machine/sh7750.h"

namespace machine {

using namespace sh7750;

namespace {

// Peripheral clocks for one character: start bit, 7 or 8 data bits, optional parity and 1 or 2
// stop bits, times the clocks per bit. Mode 0 with rate 7 gives 10 * (8 << 6) = 5120. A rate
// register never written counts as rate 0.
uint64_t char_pclks(uint32_t mode, bool has_rate, uint32_t rate) {
    uint64_t bits = 1 + ((mode & 0x40) ? 7 : 8) + ((mode & 0x20) ? 1 : 0) + ((mode & 0x08) ? 2 : 1);
    uint64_t factor = has_rate ? uint64_t(rate) + 1 : 1;
    return bits * (factor << (2 * (mode & 3) + 6));
}

}  // namespace

uint64_t Sh7750::sci_char_pclks() const { return char_pclks(cell(SCSMR1), has_cell(SCBRR1), cell(SCBRR1)); }

uint64_t Sh7750::scif_char_pclks() const { return char_pclks(cell(SCSMR2), has_cell(SCBRR2), cell(SCBRR2)); }

// Fill level at or below which the FIFO asks for more data; bits 4 and 5 of SCFCR2 choose it.
unsigned Sh7750::scif_tx_trigger() const {
    if (!has_cell(SCFCR2)) return 8;
    static constexpr unsigned TRIGGERS[4] = {8, 4, 2, 0};
    return TRIGGERS[(cell(SCFCR2) >> 4) & 3];
}

// An empty FIFO sets both bits; one filled up to the trigger sets 0x20 alone.
uint32_t Sh7750::scif_tx_flags() const {
    if (scif_tx_fifo.empty()) return 0x60;
    return scif_tx_fifo.size() <= scif_tx_trigger() ? 0x20 : 0;
}

void Sh7750::serial_rx_push(uint8_t channel, std::span<const uint8_t> bytes) {
    if (channel == 1) sci_rx.insert(sci_rx.end(), bytes.begin(), bytes.end());
    if (channel == 2) scif_rx.insert(scif_rx.end(), bytes.begin(), bytes.end());
}

// One call may finish several characters. With three queued, 100 clocks left, 640 per character
// and p = 800, two leave the FIFO and the third has 580 left.
void Sh7750::serial_tick(uint64_t p) {
    sci_tx_busy = sci_tx_busy > p ? sci_tx_busy - p : 0;
    if (p == 0 || scif_tx_fifo.empty()) return;
    uint64_t budget = p;
    // Without a fresh character time the front byte would leave at no cost.
    if (scif_char_left == 0) scif_char_left = scif_char_pclks();
    for (;;) {
        if (scif_char_left > budget) {
            scif_char_left -= budget;
            return;
        }
        budget -= scif_char_left;
        scif_tx_fifo.pop_front();
        if (scif_tx_fifo.empty()) {
            scif_char_left = 0;
            return;
        }
        scif_char_left = scif_char_pclks();
        if (budget == 0) return;
    }
}

bool Sh7750::serial_read(uint32_t address, uint32_t& value) {
    switch (address) {
        case SCTDR1:
        case SCFTDR2:
            value = cell(address);
            return true;
        case SCSSR1:
            // The masked bits follow the transmitter and the receive queue, so what the guest
            // stored there never shows.
            value = (cell(address) & ~0xC4u) | (sci_tx_busy == 0 ? 0x84 : 0) | (sci_rx.empty() ? 0 : 0x40);
            return true;
        case SCRDR1:
            value = 0;
            if (!sci_rx.empty()) {
                value = sci_rx.front();
                sci_rx.pop_front();
            }
            return true;
        case SCFSR2:
            value = (cell(address) & ~0x63u) | (scif_rx.empty() ? 0 : 0x03) | scif_tx_flags();
            return true;
        case SCFRDR2:
            value = 0;
            if (!scif_rx.empty()) {
                value = scif_rx.front();
                scif_rx.pop_front();
            }
            return true;
        case SCFDR2:
            // The receive queue has no bound of its own, so the reported count is capped at 16.
            value = uint32_t(scif_tx_fifo.size() << 8) | uint32_t(std::min<size_t>(scif_rx.size(), 16));
            return true;
        default:
            return false;
    }
}

bool Sh7750::serial_write(uint32_t address, uint32_t value) {
    switch (address) {
        case SCTDR1:
            sci_tx_log.push_back(uint8_t(value));
            // A byte written while the transmitter is busy is logged but does not lengthen the
            // busy time.
            if (sci_tx_busy == 0) sci_tx_busy = sci_char_pclks();
            return true;
        case SCFTDR2:
            scif_tx_log.push_back(uint8_t(value));
            // A byte that finds 16 waiting is logged but not queued, which keeps the limit the
            // saved record checks.
            if (scif_tx_fifo.size() <= 15) {
                if (scif_tx_fifo.empty()) scif_char_left = scif_char_pclks();
                scif_tx_fifo.push_back(uint8_t(value));
            }
            return true;
        case SCSSR1:
        case SCFSR2:
            registers[address] = value;
            return true;
        case SCRDR1:
        case SCFRDR2:
        case SCFDR2:
            // Returning true swallows the write, so it does not reach the cell store.
            return true;
        default:
            return false;
    }
}

}  // namespace machine
