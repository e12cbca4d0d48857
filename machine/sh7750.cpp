/*
 * Serves the guest's accesses to the on-chip registers and keeps the timers, the watchdog and the
 * interrupt requests up to date. read and write try the registers with behaviour of their own
 * first, then the serial helpers, and fall back to the plain cell store. CPU cycles gathered in
 * cycle_acc become peripheral clocks in tick_pclks, which moves the counters and sets their flags.
 * cycles_to_timer_event predicts from the same state when the next such change is due. pending
 * latches nothing: it works out the winning request anew from flags, enables and priority cells.
 */
#include "machine/sh7750.h"

namespace machine {

using namespace sh7750;

namespace {

// Pages of P4 where on-chip modules live; accesses elsewhere are counted as stray.
bool is_module_page(uint32_t address) {
    switch (address & 0xFFFF0000) {
        case 0xFF200000:
        case 0xFF800000:
        case 0xFF900000:
        case 0xFF940000:
        case 0xFFA00000:
        case 0xFFC00000:
        case 0xFFC80000:
        case 0xFFD00000:
        case 0xFFD80000:
        case 0xFFE00000:
        case 0xFFE80000:
        case 0xFFF00000:
            return true;
        default:
            break;
    }
    uint32_t block = address & 0xFFFFFF00;
    return block == 0xFE080000 || block == 0xFE100000;
}

// The bounds are inclusive, so the register at 0xFFA00040 still belongs to the controller.
bool in_dmac(uint32_t address) { return address >= 0xFFA00000 && address <= 0xFFA00040; }

// Which TMU register of which channel an address names, if any.
struct TimerReg {
    unsigned channel;
    unsigned reg;  // 0 TCOR, 1 TCNT, 2 TCR
};
// Channels lie 12 bytes apart with three 4-byte registers each. Address 0xFFD80018 has offset 16,
// which gives channel 1 and register 1, its TCNT. Unaligned addresses name no timer and end up in
// the cell store.
std::optional<TimerReg> timer_reg(uint32_t address) {
    if (address < TCOR0 || address > TCR0 + 24 || (address & 3)) return std::nullopt;
    uint32_t offset = address - TCOR0;
    return TimerReg{offset / 12, (offset % 12) / 4};
}

}  // namespace

// Bit 2n of PCTRA makes pin n an output, so PCTRA = 5 gives mask 3, pins 0 and 1. Outputs read
// back what was written to PDTRA, the other pins read the outside level. Pin 14 is taken from
// port_a_pin14, whatever port_a_input holds there.
uint16_t Sh7750::port_a_value() const {
    uint32_t pctra = cell(PCTRA);
    uint16_t mask = 0;
    for (unsigned n = 0; n < 16; ++n) mask |= uint16_t(((pctra >> (2 * n)) & 1) << n);
    uint16_t outputs = uint16_t(cell(PDTRA) & mask);
    uint16_t pins = uint16_t((port_a_input & 0xBFFF) | (port_a_pin14 ? 0x4000 : 0));
    return uint16_t(outputs | (pins & ~mask));
}

uint32_t Sh7750::read(uint32_t address, uint8_t width) {
    // Counting does not stop the access; it is still answered below.
    if (!is_module_page(address)) stray_accesses[address] += 1;

    // Each read moves the counter on by one, so a guest that polls it sees it advance; after 0x3FF
    // it wraps to 0.
    if (address == RFCR) {
        rfcr = (rfcr + 1) & 0x3FF;
        return rfcr;
    }
    if ((address & ~3u) == PDTRA) return lane_read(port_a_value(), address, width);
    if (in_dmac(address)) return lane_read(dmac.read(address & ~3u), address, width);
    if (address == WTCNT) return wtcnt;
    if (address == WTCSR) return wtcsr;
    if (address == TSTR) return tstr;
    if (auto t = timer_reg(address)) {
        const Timer& tm = timers[t->channel];
        return t->reg == 0 ? tm.tcor : t->reg == 1 ? tm.tcnt : tm.tcr;
    }
    if ((address & ~3u) == SCSCR1) return lane_read(scscr1, address, width);
    if ((address & ~3u) == SCSCR2) return lane_read(scscr2, address, width);
    uint32_t value;
    // Must come before the cell store: status bits are computed live, and a read of a receive data
    // register takes a byte out of its queue.
    if (serial_read(address, value)) return value;
    return lane_read(cell(address), address, width);
}

void Sh7750::write(uint32_t address, uint8_t width, uint32_t value) {
    if (!is_module_page(address)) stray_accesses[address] += 1;

    if ((address & ~3u) == PDTRA || address == RFCR) {
        // RFCR's store cell takes the write; the counter itself keeps running.
        uint32_t& c = registers[address & ~3u];
        c = lane_merge(c, address, width, value);
        return;
    }
    if (in_dmac(address)) {
        // A narrow write is widened with the register's present content, because the controller is
        // handed whole 32-bit values.
        uint32_t merged = lane_merge(dmac.read(address & ~3u), address, width, value);
        dmac.write(address & 0xFFA0007C, merged);
        return;
    }
    if (address == WTCNT) {
        // The upper byte must be 0x5A here and 0xA5 for WTCSR; a write without its key is dropped.
        if ((value & 0xFF00) == 0x5A00) wtcnt = uint8_t(value);
        return;
    }
    if (address == WTCSR) {
        // WOVF and IOVF can only be cleared by software.
        if ((value & 0xFF00) == 0xA500) wtcsr = uint8_t((value & 0xE7) | (value & wtcsr & 0x18));
        return;
    }
    if (address == TSTR) {
        tstr = uint8_t(value);
        return;
    }
    if (auto t = timer_reg(address)) {
        Timer& tm = timers[t->channel];
        if (t->reg == 0) {
            tm.tcor = value;
        } else if (t->reg == 1) {
            tm.tcnt = value;
        } else {
            // UNF can only be cleared by software.
            tm.tcr = uint16_t((value & 0xFEFF) | (value & tm.tcr & TCR_UNF));
        }
        return;
    }
    if ((address & ~3u) == SCSCR1) {
        scscr1 = lane_merge(scscr1, address, width, value);
        return;
    }
    if ((address & ~3u) == SCSCR2) {
        scscr2 = lane_merge(scscr2, address, width, value);
        return;
    }
    if (serial_write(address, value)) return;
    uint32_t& c = registers[address & ~3u];
    c = lane_merge(c, address, width, value);
}

// The remainder below four stays in cycle_acc, so no cycle is lost: 11 cycles give 2 clocks and
// leave 3.
void Sh7750::tick_pclks() {
    uint64_t pclks = cycle_acc / 4;
    cycle_acc &= 3;
    serial_tick(pclks);
    for (unsigned k = 0; k < 3; ++k) {
        if (!((tstr >> k) & 1)) continue;
        Timer& tm = timers[k];
        unsigned s = tpsc_shift(tm.tcr);
        // The prescaler carries the clocks that do not fill a whole count. With shift 2, prescale
        // 3 and 6 new clocks, p is 9: two counts, and 1 is carried over.
        uint64_t p = tm.prescale + pclks;
        uint64_t counts = p >> s;
        tm.prescale = p & ((uint64_t(1) << s) - 1);
        if (counts == 0) continue;
        if (counts <= tm.tcnt) {
            tm.tcnt -= uint32_t(counts);
        } else {
            // Counting down one step at a time and reloading TCOR on every step
            // that would go below zero lands here.
            tm.tcr |= TCR_UNF;
            // One count is spent on the reload itself. With tcnt 2, tcor 9 and 5 counts the timer
            // goes 1, 0, 9, 8, 7; here r is 2 and the result 9 - 2 = 7. The period is computed in
            // 64 bits because tcor + 1 would wrap to 0 for 0xFFFFFFFF.
            uint64_t r = counts - tm.tcnt - 1;
            tm.tcnt = uint32_t(tm.tcor - r % (uint64_t(tm.tcor) + 1));
        }
    }
    if (wtcsr & WTCSR_TME) {
        unsigned s = (wtcsr & WTCSR_CKS) + 5;
        uint64_t p = wdt_prescale + pclks;
        uint64_t counts = p >> s;
        wdt_prescale = p & ((uint64_t(1) << s) - 1);
        if (counts != 0) {
            uint64_t sum = wtcnt + counts;
            wtcnt = uint8_t(sum);
            // The counter wraps at 256, and the mode bit decides which flag records it. Several
            // wraps in one call leave the same single flag.
            if (sum >= 256) wtcsr |= (wtcsr & WTCSR_WT) ? WTCSR_WOVF : WTCSR_IOVF;
        }
    }
}

std::optional<uint64_t> Sh7750::cycles_to_timer_event() const {
    std::optional<uint64_t> best;
    auto offer = [&](uint64_t pclks) {
        // Cycles already waiting in cycle_acc count towards the first clock, so they are taken
        // off.
        uint64_t cycles = pclks * 4 - cycle_acc;
        if (!best || cycles < *best) best = cycles;
    };
    for (unsigned k = 0; k < 3; ++k) {
        if (!((tstr >> k) & 1)) continue;
        const Timer& tm = timers[k];
        // The underflow comes one count after zero, hence tcnt + 1. With tcnt 0, shift 2 and
        // prescale 1 it is 3 clocks away.
        offer(((uint64_t(tm.tcnt) + 1) << tpsc_shift(tm.tcr)) - tm.prescale);
    }
    if (wtcsr & WTCSR_TME) offer((uint64_t(256 - wtcnt) << ((wtcsr & WTCSR_CKS) + 5)) - wdt_prescale);
    if (sci_tx_busy != 0) offer(sci_tx_busy);
    if (!scif_tx_fifo.empty()) offer(scif_char_left);
    return best;
}

std::optional<Pending> Sh7750::pending() const {
    std::optional<Pending> best;
    auto offer = [&](bool condition, uint32_t ipr, unsigned shift, uint32_t code) {
        if (!condition) return;
        uint8_t level = uint8_t((cell(ipr) >> shift) & 0xF);
        if (level == 0) return;
        // The comparison is strict, so among equal levels the source offered first wins. The order
        // of the calls below is therefore part of the arbitration, and level 0 masks a source.
        if (!best || level > best->priority) best = Pending{level, code};
    };
    auto tuni = [&](unsigned k) { return (timers[k].tcr & (TCR_UNF | TCR_UNIE)) == (TCR_UNF | TCR_UNIE); };
    // An overflow requests an interrupt in interval mode only, so WT has to be clear.
    offer((wtcsr & (WTCSR_WT | WTCSR_IOVF)) == WTCSR_IOVF, IPRB, 12, 0x560);
    offer(tuni(0), IPRA, 12, 0x400);
    offer(tuni(1), IPRA, 8, 0x420);
    offer(tuni(2), IPRA, 4, 0x440);
    offer((scscr1 & 0x80) && sci_tx_busy == 0, IPRB, 4, 0x520);
    offer((scscr1 & 0x40) && !sci_rx.empty(), IPRB, 4, 0x500);
    offer((scscr2 & 0x80) && scif_tx_fifo.size() <= scif_tx_trigger(), IPRC, 4, 0x760);
    offer((scscr2 & 0x40) && !scif_rx.empty(), IPRC, 4, 0x720);
    // The four DMA channels share one priority field and get the codes 0x640, 0x660, 0x680 and
    // 0x6A0.
    for (unsigned n = 0; n < 4; ++n) {
        uint32_t chcr = dmac.channels[n].chcr;
        offer((chcr & (dmac::CHCR_IE | dmac::CHCR_TE)) == (dmac::CHCR_IE | dmac::CHCR_TE), IPRC, 8,
              0x640 + 0x20 * n);
    }
    return best;
}

}  // namespace machine
