/*
 * Exercises the SH7750 on-chip register model: refresh counter, port A, timers, watchdog,
 * interrupt arbitration, DMA window and serial ports. A test builds its own Sh7750, sets state
 * through write() or straight in the fields, and checks the result through read() or the fields.
 * Timers, watchdog and transmitters advance when cycle_acc holds CPU cycles and tick_pclks() is
 * called. Four cycles make one peripheral clock (pclk), hence the "pclks * 4" below. pending()
 * then picks one interrupt from the timer, watchdog and DMA flags and the priority registers.
 */
#include "machine/sh7750.h"

#include <gtest/gtest.h>

namespace machine {
namespace {

using namespace sh7750;

TEST(Sh7750, RefreshCounterCountsReadsAndIgnoresWrites) {
    Sh7750 m;
    EXPECT_EQ(m.read(RFCR, 2), 1u);
    EXPECT_EQ(m.read(RFCR, 2), 2u);
    m.write(RFCR, 2, 0xA400);
    EXPECT_EQ(m.read(RFCR, 2), 3u);
    // Three reads are done, so i = 3 to 1022 adds 1,020 and brings the count to 1,023; the next
    // read wraps to 0.
    for (int i = 3; i < 1023; ++i) m.read(RFCR, 2);
    EXPECT_EQ(m.read(RFCR, 2), 0u);  // the 1,024th read wraps
}

TEST(Sh7750, PortAMixesOutputsAndInputPins) {
    Sh7750 m;
    // With no pin set as an output the read shows the input levels: 0x4100 is pins 14 and 8 high.
    EXPECT_EQ(m.read(PDTRA, 2), 0x4100u);
    EXPECT_EQ(m.read(PDTRA + 1, 1), 0x41u);
    EXPECT_EQ(m.read(PDTRA + 2, 2), 0u);
    m.write(PCTRA, 4, 0x00000001);  // pin 0 is an output
    // The latch takes all 16 bits, but only pin 0 drives its own, so the read is 0x4100 | 0x0001.
    m.write(PDTRA, 2, 0xFFFF);
    EXPECT_EQ(m.read(PDTRA, 2), 0x4101u);
    m.port_a_pin14 = false;
    EXPECT_EQ(m.read(PDTRA, 2), 0x0101u);
    m.write(PCTRA, 4, 1u << 28);  // pin 14 is an output driving the written 1
    // PCTRA has two bits per pin, which puts pin 14 at bit 28. As an output it shows the latched 1
    // although port_a_pin14 is false, and pin 0, an input again, no longer shows its 1.
    EXPECT_EQ(m.read(PDTRA, 2), 0x4100u);
}

TEST(Sh7750, TimerUnderflowFlagIsOnlyClearedBySoftware) {
    struct Case {
        uint16_t before, written, after;
    };
    // clang-format off
    const Case cases[] = {
        {0x0100, 0x0120, 0x0120},  // writing 1 keeps a set UNF
        {0x0100, 0x0020, 0x0020},  // writing 0 clears it
        {0x0000, 0x0120, 0x0020},  // writing 1 never sets it
        {0x0000, 0xFFFF, 0xFEFF},
    };
    // clang-format on
    for (const Case& c : cases) {
        Sh7750 m;
        // Set in the field, because a register write cannot raise UNF.
        m.timers[0].tcr = c.before;
        m.write(TCR0, 2, c.written);
        EXPECT_EQ(m.read(TCR0, 2), c.after) << std::hex << c.before << " " << c.written;
    }
}

TEST(Sh7750, TimerCountsArithmetically) {
    struct Case {
        uint32_t tcor, tcnt;
        uint16_t tcr;
        // prescale holds the pclks already gathered towards the next count, so it stays below the
        // divider that TPSC selects.
        uint64_t prescale, pclks;
        uint32_t tcnt_after;
        bool unf;
        uint64_t prescale_after;
    };
    // clang-format off
    const Case cases[] = {
        // 28 pclks at /4 are 7 counts: 2 -> underflow, reload 9, ends at 9 - ((7-2-1) mod 10)
        {9, 2, 0, 0, 28, 5, true, 0},
        {9, 7, 0, 0, 28, 0, false, 0},        // exactly down to 0: no underflow yet
        {9, 6, 0, 0, 28, 9, true, 0},         // one step past 0 reloads TCOR
        {9, 2, 0, 3, 2, 1, false, 1},         // prescaler remainder carries
        {0, 0, 0, 0, 400, 0, true, 0},        // TCOR 0 stays at 0
        {0xFFFFFFFF, 0, 0, 0, 4, 0xFFFFFFFF, true, 0},  // modulo 2^32
        {99, 50, 1, 0, 16 * 1000, 50, true, 0},         // /16: 1000 counts, ten reloads
        {99, 50, 4, 1000, 24, 49, false, 0},  // /1024: the 1,024th pclk makes one count
        {99, 50, 7, 0, 8, 48, false, 0},      // TPSC 7 divides by 4
    };
    // clang-format on
    for (const Case& c : cases) {
        Sh7750 m;
        m.timers[0] = {c.tcor, c.tcnt, c.tcr, c.prescale};
        m.tstr = 1;
        // In the fourth case, prescale 3 plus 2 pclks makes 5, which at /4 is one count with 1
        // left over.
        m.cycle_acc = c.pclks * 4;
        m.tick_pclks();
        const Timer& t = m.timers[0];
        SCOPED_TRACE(testing::Message() << "tcor " << c.tcor << " tcnt " << c.tcnt << " pclks " << c.pclks);
        EXPECT_EQ(t.tcnt, c.tcnt_after);
        EXPECT_EQ((t.tcr & TCR_UNF) != 0, c.unf);
        EXPECT_EQ(t.prescale, c.prescale_after);
        EXPECT_EQ(m.cycle_acc, 0u);
    }
}

TEST(Sh7750, StoppedTimerKeepsItsCount) {
    Sh7750 m;
    m.timers[1] = {9, 5, 0, 2};
    // 400 cycles are 100 pclks, enough for several underflows if the timer ran; with its tstr bit
    // clear not even the prescaler may move.
    m.cycle_acc = 400;
    m.tick_pclks();
    EXPECT_EQ(m.timers[1].tcnt, 5u);
    EXPECT_EQ(m.timers[1].prescale, 2u);
}

TEST(Sh7750, CycleAccumulatorKeepsPartialPeripheralClocks) {
    Sh7750 m;
    m.tstr = 1;
    m.timers[0].tcnt = 10;
    // Three cycles are short of one pclk and must stay in the accumulator, or frequent small ticks
    // would lose time.
    m.cycle_acc = 3;
    m.tick_pclks();
    EXPECT_EQ(m.cycle_acc, 3u);
    EXPECT_EQ(m.timers[0].prescale, 0u);
    m.cycle_acc += 1;
    m.tick_pclks();
    EXPECT_EQ(m.cycle_acc, 0u);
    EXPECT_EQ(m.timers[0].prescale, 1u);
}

TEST(Sh7750, NextTimerEventIsTheNextUnderflow) {
    Sh7750 m;
    EXPECT_FALSE(m.cycles_to_timer_event());
    m.tstr = 1;
    m.timers[0] = {9, 2, 0, 1};
    // (2 + 1) << 2 = 12 pclks less the 1 counted = 11 pclks = 44 cycles
    EXPECT_EQ(m.cycles_to_timer_event(), 44u);
    // Cycles waiting in the accumulator count as already elapsed: 44 - 3 = 41.
    m.cycle_acc = 3;
    EXPECT_EQ(m.cycles_to_timer_event(), 41u);
    // Ticking exactly that far underflows; one cycle less does not.
    m.cycle_acc = 43;
    // 43 cycles are 10 pclks with 3 cycles left. With the 1 in the prescaler that makes 11: two
    // counts down to 0 and 3 pclks over. The next cycle completes the twelfth pclk and the
    // underflow.
    m.tick_pclks();
    EXPECT_FALSE(m.timers[0].tcr & TCR_UNF);
    m.cycle_acc += 1;
    m.tick_pclks();
    EXPECT_TRUE(m.timers[0].tcr & TCR_UNF);
}

TEST(Sh7750, WatchdogRegistersNeedTheirKey) {
    Sh7750 m;
    // The high byte of the write is the key, 0x5A for WTCNT and 0xA5 for WTCSR; without it the
    // write is dropped. Reads return the low byte alone.
    m.write(WTCNT, 2, 0x0012);
    EXPECT_EQ(m.read(WTCNT, 2), 0u);
    m.write(WTCNT, 2, 0x5A12);
    EXPECT_EQ(m.read(WTCNT, 2), 0x12u);
    m.write(WTCSR, 2, 0x0087);
    EXPECT_EQ(m.read(WTCSR, 2), 0u);
    m.write(WTCSR, 2, 0xA5FF);  // overflow flags cannot be set by software
    // 0xFF without the two overflow flags, 0x10 and 0x08, leaves 0xE7.
    EXPECT_EQ(m.read(WTCSR, 2), 0xE7u);
    m.wtcsr |= WTCSR_IOVF;
    m.write(WTCSR, 2, 0xA588);  // writing 1 keeps IOVF
    EXPECT_EQ(m.read(WTCSR, 2), 0x88u);
    m.write(WTCSR, 2, 0xA580);  // writing 0 clears it
    EXPECT_EQ(m.read(WTCSR, 2), 0x80u);
}

TEST(Sh7750, WatchdogOverflows) {
    struct Case {
        uint8_t wtcsr, wtcnt;
        uint64_t pclks;
        uint8_t wtcnt_after, wtcsr_after;
    };
    // clang-format off
    const Case cases[] = {
        {0x80, 0xFF, 32, 0x00, 0x88},   // interval mode, /32: IOVF
        {0x80, 0xFF, 31, 0xFF, 0x80},   // one pclk short
        {0xC0, 0xFF, 32, 0x00, 0xD0},   // watchdog mode: WOVF only
        {0x81, 0x00, 64 * 300, 44, 0x89},  // /64: 300 counts wrap and keep counting
        {0x00, 0xFF, 1000, 0xFF, 0x00}, // stopped
    };
    // clang-format on
    for (const Case& c : cases) {
        Sh7750 m;
        m.wtcsr = c.wtcsr;
        m.wtcnt = c.wtcnt;
        // In the fourth case 64 * 300 pclks at /64 are 300 counts; the 8-bit counter wraps once at
        // 256 and ends at 44.
        m.cycle_acc = c.pclks * 4;
        m.tick_pclks();
        EXPECT_EQ(m.wtcnt, c.wtcnt_after) << int(c.wtcsr);
        EXPECT_EQ(m.wtcsr, c.wtcsr_after) << int(c.wtcsr);
    }
    Sh7750 m;
    m.wtcsr = 0x80;
    m.wtcnt = 0xFF;
    // One count remains before the wrap: 32 pclks of 4 cycles each.
    EXPECT_EQ(m.cycles_to_timer_event(), 128u);
    m.cycle_acc = 128;
    m.tick_pclks();
    // The top digit of IPRB is the watchdog's level; at 0 the raised IOVF would not be reported.
    m.write(IPRB, 2, 0x1000);
    EXPECT_EQ(m.pending(), (Pending{1, 0x560}));
}

TEST(Sh7750, InterruptArbitration) {
    struct Case {
        const char* what;
        uint32_t ipra, iprb, iprc;
        uint16_t tcr0, tcr1, tcr2;
        uint8_t wtcsr;
        uint32_t chcr3;
        std::optional<Pending> expected;
    };
    // A timer requests an interrupt only while both its flag and its enable bit are set.
    constexpr uint16_t U = TCR_UNF | TCR_UNIE;
    // clang-format off
    const Case cases[] = {
        {"no priority registers", 0, 0, 0, U, U, U, 0x08, 0x6, std::nullopt},
        {"equal levels keep the earlier", 0x5500, 0, 0, U, U, 0, 0, 0, Pending{5, 0x400}},
        {"higher level wins", 0x5600, 0, 0, U, U, 0, 0, 0, Pending{6, 0x420}},
        {"UNF without UNIE", 0x5000, 0, 0, TCR_UNF, 0, 0, 0, 0, std::nullopt},
        {"UNIE without UNF", 0x5000, 0, 0, TCR_UNIE, 0, 0, 0, 0, std::nullopt},
        {"TMU2", 0x0030, 0, 0, 0, 0, U, 0, 0, Pending{3, 0x440}},
        {"interval timer", 0x1000, 0x2000, 0, U, 0, 0, 0x08, 0, Pending{2, 0x560}},
        {"watchdog mode raises no ITI", 0x1000, 0x2000, 0, U, 0, 0, 0x48, 0, Pending{1, 0x400}},
        {"DMA end of channel 3", 0, 0, 0x0400, 0, 0, 0, 0, 0x6, Pending{4, 0x6A0}},
        {"DMA end needs IE", 0, 0, 0x0400, 0, 0, 0, 0, 0x2, std::nullopt},
        {"level 0 source skipped", 0x0F00, 0, 0, U, 0, 0, 0, 0, std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        Sh7750 m;
        // A zero leaves the register unwritten, so those cases also rely on the priorities
        // starting at 0.
        if (c.ipra) m.write(IPRA, 2, c.ipra);
        if (c.iprb) m.write(IPRB, 2, c.iprb);
        if (c.iprc) m.write(IPRC, 2, c.iprc);
        // The flags go straight into the fields, since software writes cannot set UNF or the
        // watchdog flags.
        m.timers[0].tcr = c.tcr0;
        m.timers[1].tcr = c.tcr1;
        m.timers[2].tcr = c.tcr2;
        m.wtcsr = c.wtcsr;
        // In CHCR, 0x2 is the transfer-end flag and 0x4 its interrupt enable, so 0x6 requests and
        // 0x2 alone does not.
        m.dmac.channels[3].chcr = c.chcr3;
        EXPECT_EQ(m.pending(), c.expected) << c.what;
    }
}

TEST(Sh7750, StrayAccessesAreCountedOutsideModulePages) {
    Sh7750 m;
    EXPECT_EQ(m.read(0xF0000000, 4), 0u);
    EXPECT_EQ(m.stray_accesses.at(0xF0000000), 1u);
    m.write(0xF0000000, 4, 7);
    EXPECT_EQ(m.read(0xF0000000, 4), 7u);
    // Reads and writes count alike: read, write, read makes 3. The stray write is still stored and
    // read back.
    EXPECT_EQ(m.stray_accesses.at(0xF0000000), 3u);
    // These three addresses lie in module pages, so they add no entry to the map.
    m.read(0xFE080010, 4);
    m.read(0xFF800028, 2);
    m.read(0xFFD80000, 1);
    EXPECT_EQ(m.stray_accesses.size(), 1u);
    // This one is past the end of its module's window and is counted.
    m.read(0xFE080100, 4);
    EXPECT_EQ(m.stray_accesses.count(0xFE080100), 1u);
}

TEST(Sh7750, RegisterStoreServesLanes) {
    Sh7750 m;
    m.write(ICR, 4, 0x11223344);
    EXPECT_EQ(m.read(ICR, 4), 0x11223344u);
    // Lanes are little-endian: offset 2 is the upper half and offset 1 is the second-lowest byte.
    EXPECT_EQ(m.read(ICR + 2, 2), 0x1122u);
    EXPECT_EQ(m.read(ICR + 1, 1), 0x33u);
    m.write(ICR + 2, 2, 0xABCD);
    m.write(ICR + 0, 1, 0xEE);
    EXPECT_EQ(m.read(ICR, 4), 0xABCD33EEu);
    // A write to the high byte must reach the register's own field, not just the store.
    m.write(SCSCR2 + 1, 1, 0x5A);
    EXPECT_EQ(m.scscr2, 0x5A00u);
    EXPECT_EQ(m.read(SCSCR2, 2), 0x5A00u);
    // TMU registers match only their exact address; other offsets are store cells.
    m.write(TCOR0 + 12, 4, 1234);
    // The timers' registers are 12 bytes apart, so TCOR0 + 12 is TCOR1.
    EXPECT_EQ(m.timers[1].tcor, 1234u);
    m.write(0xFFD8002C, 4, 99);  // TCPR2
    EXPECT_EQ(m.read(0xFFD8002C, 4), 99u);
    // TCPR2 comes right after TCR2 and must not spill into it.
    EXPECT_EQ(m.timers[2].tcr, 0u);
}

TEST(Sh7750, DmacWindowMergesLanes) {
    Sh7750 m;
    m.write(0xFFA00000, 4, 0x0C001000);  // SAR0
    // Replaces the upper half only: 0x0C001000 becomes 0x0D001000.
    m.write(0xFFA00002, 2, 0x0D00);
    EXPECT_EQ(m.dmac.channels[0].sar, 0x0D001000u);
    EXPECT_EQ(m.read(0xFFA00003, 1), 0x0Du);
    m.write(0xFFA00040, 2, 0xFFFF);  // DMAOR keeps 0x8307
    EXPECT_EQ(m.read(0xFFA00040, 4), 0x8307u);
}

TEST(Sh7750, SerialCharacterTimes) {
    struct Case {
        std::optional<uint32_t> mode, rate;
        uint64_t pclks;
    };
    // clang-format off
    const Case cases[] = {
        {std::nullopt, std::nullopt, 640},
        {0x28, 0, 768},
        {0x01, 4, 12800},
        {0x00, 29, 19200},
        {0x43, 0, 9 * 4096},
    };
    // clang-format on
    for (const Case& c : cases) {
        Sh7750 m;
        if (c.mode) m.write(SCSMR2, 2, *c.mode);
        if (c.rate) m.write(SCBRR2, 1, *c.rate);
        // The times are frame bits * 64 * 4^(mode & 3) * (rate + 1). A frame has 10 bits, plus one
        // each for 0x20 (parity) and 0x08 (second stop bit), less one for 0x40 (7-bit data). Mode
        // 0x28 gives 12 * 64 = 768; rate 29 gives 10 * 64 * 30 = 19,200.
        EXPECT_EQ(m.scif_char_pclks(), c.pclks);
    }
}

TEST(Sh7750, SciTransmitterBusyTime) {
    Sh7750 m;
    m.write(SCBRR1, 1, 29);
    // 0x84 is transmit-data-empty and transmit-end together; both drop while a character is being
    // sent.
    EXPECT_EQ(m.read(SCSSR1, 2) & 0x84, 0x84u);
    m.write(SCTDR1, 1, 0x90);
    EXPECT_EQ(m.read(SCSSR1, 2) & 0x84, 0u);
    m.cycle_acc = 4 * 10000;
    m.tick_pclks();
    m.write(SCTDR1, 1, 0x40);  // written while busy: logged, busy time unchanged
    // 10,000 + 9,199 is one pclk short of the 19,200 that a character takes at rate 29.
    m.cycle_acc = 4 * 9199;
    m.tick_pclks();
    EXPECT_EQ(m.read(SCSSR1, 2) & 0x84, 0u);
    m.cycle_acc = 4;
    m.tick_pclks();
    EXPECT_EQ(m.read(SCSSR1, 2) & 0x84, 0x84u);
    EXPECT_EQ(m.sci_tx_log, (std::vector<uint8_t>{0x90, 0x40}));
}

TEST(Sh7750, ScifFifoAndTrigger) {
    Sh7750 m;
    // The FIFO holds 16; the 17th byte is logged but not queued, so the upper byte of SCFDR2 reads
    // 16.
    for (int i = 0; i < 17; ++i) m.write(SCFTDR2, 1, i);
    EXPECT_EQ(m.scif_tx_log.size(), 17u);
    EXPECT_EQ(m.read(SCFDR2, 2), 0x1000u);
    EXPECT_EQ(m.read(SCFSR2, 2) & 0x60, 0u);
    // Nine left: TDFE still clear; one character later eight remain and it sets.
    m.cycle_acc = 4 * 640 * 7;
    m.tick_pclks();
    EXPECT_EQ(m.scif_tx_fifo.size(), 9u);
    EXPECT_EQ(m.read(SCFSR2, 2) & 0x60, 0u);
    m.cycle_acc = 4 * 640;
    m.tick_pclks();
    EXPECT_EQ(m.read(SCFSR2, 2) & 0x60, 0x20u);
    m.write(SCFCR2, 2, 0x30);  // trigger 0: TDFE only when empty
    // Eight characters still wait, which is above the new trigger, so TDFE drops again.
    EXPECT_EQ(m.read(SCFSR2, 2) & 0x60, 0u);
    m.cycle_acc = 4 * 640 * 8;
    m.tick_pclks();
    EXPECT_EQ(m.read(SCFSR2, 2) & 0x60, 0x60u);
    // With the timers stopped and the FIFO drained there is nothing left to wait for.
    EXPECT_FALSE(m.cycles_to_timer_event());
}

TEST(Sh7750, SerialReceive) {
    Sh7750 m;
    const uint8_t midi[] = {0x90, 0x40, 0x7F};
    // Port 1 feeds the SCI and port 2 the SCIF; bytes for other numbers, here 0 and 3, are
    // dropped.
    m.serial_rx_push(1, midi);
    m.serial_rx_push(0, midi);
    m.serial_rx_push(3, midi);
    EXPECT_EQ(m.read(SCSSR1, 2) & 0x40, 0x40u);
    EXPECT_EQ(m.read(SCRDR1, 1), 0x90u);
    EXPECT_EQ(m.read(SCRDR1, 1), 0x40u);
    EXPECT_EQ(m.read(SCRDR1, 1), 0x7Fu);
    // Reading an empty receiver gives 0, and the receive-full flag 0x40 is down.
    EXPECT_EQ(m.read(SCRDR1, 1), 0u);
    EXPECT_EQ(m.read(SCSSR1, 2) & 0x40, 0u);
    EXPECT_TRUE(m.scif_rx.empty());
    std::vector<uint8_t> many(20, 1);
    m.serial_rx_push(2, many);
    // 20 bytes were pushed, but the register reports no more than the 16 that the FIFO holds.
    EXPECT_EQ(m.read(SCFDR2, 2), 16u);
    EXPECT_EQ(m.read(SCFSR2, 2) & 0x03, 0x03u);
}

}  // namespace
}  // namespace machine
