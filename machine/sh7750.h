#pragma once
// The SH7750's on-chip peripheral modules as the guest sees them in P4:
// refresh counter, port A, watchdog, the three TMU channels, the serial ports,
// the DMA controller and a plain register store for everything else.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kwo/record.h"
#include "machine/dmac.h"

namespace machine {

namespace sh7750 {

// One TMU channel.
struct Timer {
    uint32_t tcor = 0xFFFFFFFF;
    uint32_t tcnt = 0xFFFFFFFF;
    uint16_t tcr = 0;
    uint64_t prescale = 0;
    bool operator==(const Timer&) const = default;
};

template <class V>
void fields(V& v, Timer& t) {
    v(t.tcor, t.tcnt, t.tcr, t.prescale);
}

// Fibonacci hashing of a register address; no seed.
struct AddrHasher {
    size_t operator()(uint32_t address) const { return size_t(uint64_t(address) * 0x9E3779B97F4A7C15ull); }
};

// The on-chip interrupt that wins arbitration.
struct Pending {
    uint8_t priority = 0;
    uint32_t code = 0;
    bool operator==(const Pending&) const = default;
};

// Register addresses the modules model.
inline constexpr uint32_t RFCR = 0xFF800028;
inline constexpr uint32_t PCTRA = 0xFF80002C;
inline constexpr uint32_t PDTRA = 0xFF800030;
inline constexpr uint32_t WTCNT = 0xFFC00008;
inline constexpr uint32_t WTCSR = 0xFFC0000C;
inline constexpr uint32_t ICR = 0xFFD00000;
inline constexpr uint32_t IPRA = 0xFFD00004;
inline constexpr uint32_t IPRB = 0xFFD00008;
inline constexpr uint32_t IPRC = 0xFFD0000C;
inline constexpr uint32_t IPRD = 0xFFD00010;
inline constexpr uint32_t TOCR = 0xFFD80000;
inline constexpr uint32_t TSTR = 0xFFD80004;
inline constexpr uint32_t TCOR0 = 0xFFD80008;  // channel k at + 12k
inline constexpr uint32_t TCNT0 = 0xFFD8000C;
inline constexpr uint32_t TCR0 = 0xFFD80010;
inline constexpr uint32_t SCSMR1 = 0xFFE00000;
inline constexpr uint32_t SCBRR1 = 0xFFE00004;
inline constexpr uint32_t SCSCR1 = 0xFFE00008;
inline constexpr uint32_t SCTDR1 = 0xFFE0000C;
inline constexpr uint32_t SCSSR1 = 0xFFE00010;
inline constexpr uint32_t SCRDR1 = 0xFFE00014;
inline constexpr uint32_t SCSMR2 = 0xFFE80000;
inline constexpr uint32_t SCBRR2 = 0xFFE80004;
inline constexpr uint32_t SCSCR2 = 0xFFE80008;
inline constexpr uint32_t SCFTDR2 = 0xFFE8000C;
inline constexpr uint32_t SCFSR2 = 0xFFE80010;
inline constexpr uint32_t SCFRDR2 = 0xFFE80014;
inline constexpr uint32_t SCFCR2 = 0xFFE80018;
inline constexpr uint32_t SCFDR2 = 0xFFE8001C;

// TMU control register fields.
inline constexpr uint16_t TCR_TPSC = 0x0007;
inline constexpr uint16_t TCR_UNIE = 0x0020;
inline constexpr uint16_t TCR_UNF = 0x0100;

// Watchdog control/status register fields.
inline constexpr uint8_t WTCSR_TME = 0x80;
inline constexpr uint8_t WTCSR_WT = 0x40;
inline constexpr uint8_t WTCSR_WOVF = 0x10;
inline constexpr uint8_t WTCSR_IOVF = 0x08;
inline constexpr uint8_t WTCSR_CKS = 0x07;

// A 32-bit cell seen through a 1-, 2- or 4-byte access (little-endian lanes).
constexpr uint32_t lane_read(uint32_t cell, uint32_t address, uint8_t width) {
    if (width == 4) return cell;
    if (width == 2) return (address & 2) ? cell >> 16 : cell & 0xFFFF;
    return (cell >> (8 * (address & 3))) & 0xFF;
}
constexpr uint32_t lane_merge(uint32_t old, uint32_t address, uint8_t width, uint32_t value) {
    if (width == 4) return value;
    if (width == 2) {
        unsigned shift = (address & 2) ? 16 : 0;
        return (old & ~(0xFFFFu << shift)) | ((value & 0xFFFF) << shift);
    }
    unsigned shift = 8 * (address & 3);
    return (old & ~(0xFFu << shift)) | ((value & 0xFF) << shift);
}

// TMU prescaler shift for a TPSC value: /4, /16, /64, /256, /1024.
constexpr unsigned tpsc_shift(uint16_t tcr) {
    unsigned tpsc = tcr & TCR_TPSC;
    return tpsc <= 4 ? 2 + 2 * tpsc : 2;
}

}  // namespace sh7750

class Sh7750 {
  public:
    std::unordered_map<uint32_t, uint32_t, sh7750::AddrHasher> registers;
    uint32_t scscr1 = 0;
    uint32_t scscr2 = 0;
    std::array<sh7750::Timer, 3> timers{};
    uint8_t tstr = 0;
    uint64_t cycle_acc = 0;
    uint16_t rfcr = 0;
    std::vector<uint8_t> scif_tx_log;
    std::vector<uint8_t> sci_tx_log;
    std::deque<uint8_t> sci_rx;
    std::deque<uint8_t> scif_rx;
    uint64_t sci_tx_busy = 0;
    std::deque<uint8_t> scif_tx_fifo;
    uint64_t scif_char_left = 0;
    std::map<uint32_t, uint64_t> stray_accesses;
    uint16_t port_a_input = 0x4100;
    bool port_a_pin14 = true;
    uint8_t wtcnt = 0;
    uint8_t wtcsr = 0;
    uint64_t wdt_prescale = 0;
    Dmac dmac;

    bool operator==(const Sh7750&) const = default;

    uint32_t read(uint32_t address, uint8_t width);
    void write(uint32_t address, uint8_t width, uint32_t value);

    // Turns whole groups of four accumulated CPU cycles into peripheral clocks.
    void tick_pclks();
    // CPU cycles until the next timer, watchdog or serial event.
    std::optional<uint64_t> cycles_to_timer_event() const;
    // The highest-priority on-chip interrupt request.
    std::optional<sh7750::Pending> pending() const;

    // Serial ports: channel 1 is the SCI, channel 2 the SCIF.
    void serial_rx_push(uint8_t channel, std::span<const uint8_t> bytes);
    uint64_t scif_char_pclks() const;
    uint32_t scif_tx_flags() const;

    // A register-store cell, 0 when never written.
    uint32_t cell(uint32_t address) const {
        auto it = registers.find(address & ~3u);
        return it == registers.end() ? 0 : it->second;
    }
    bool has_cell(uint32_t address) const { return registers.contains(address & ~3u); }

  private:
    uint16_t port_a_value() const;
    uint64_t sci_char_pclks() const;
    unsigned scif_tx_trigger() const;
    void serial_tick(uint64_t pclks);
    bool serial_read(uint32_t address, uint32_t& value);
    bool serial_write(uint32_t address, uint32_t value);
};

// The register store is only ever looked up by cell address (two low bits clear);
// the peripheral clock is taken from the accumulator whenever it reaches 4, and the
// SCIF transmit FIFO holds 16 bytes.
template <class V>
void fields(V& v, Sh7750& s) {
    v(s.registers);
    if constexpr (!V::writing) {
        std::optional<uint32_t> stray;
        for (const auto& [address, value] : s.registers)
            if ((address & 3) && (!stray || address < *stray)) stray = address;
        v.check(!stray, stray.value_or(0), "register store addresses with the two low bits clear");
    }
    v(s.scscr1, s.scscr2, s.timers, s.tstr, s.cycle_acc);
    v.check(s.cycle_acc < 4, s.cycle_acc, "a cycle accumulator below 4");
    v(s.rfcr, s.scif_tx_log, s.sci_tx_log, s.sci_rx, s.scif_rx, s.sci_tx_busy, s.scif_tx_fifo);
    v.check(s.scif_tx_fifo.size() <= 16, s.scif_tx_fifo.size(), "an SCIF transmit FIFO of at most 16 bytes");
    v(s.scif_char_left, s.stray_accesses, s.port_a_input, s.port_a_pin14, s.wtcnt, s.wtcsr, s.wdt_prescale,
      s.dmac);
}

namespace sh7750 {
using machine::Sh7750;
}

}  // namespace machine
