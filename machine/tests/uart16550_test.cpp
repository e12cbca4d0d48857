/*
 * Checks the serial port model in simulated cycles. Tests program it through register writes, move
 * time on with tick, and look at registers, the output buffer or the model's fields. One bit lasts
 * 640 cycles times the divisor, so a fresh device sends its 7-bit frame (start, 5 data, stop) in
 * 4480 cycles, the step used wherever the line settings are left alone.
 */
#include "machine/uart16550.h"

#include <gtest/gtest.h>

namespace machine {
namespace {

// Offset 2 has two names because reads there give IIR and writes go to FCR. Offset 0 is shared
// too: read(THR) below takes a received byte.
constexpr uint32_t THR = 0, IER = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6;

Uart16550 with_divisor(uint16_t divisor, uint8_t lcr) {
    Uart16550 u;
    // Bit 7 of LCR turns offsets 0 and 1 into the divisor's low and high bytes, so it has to be
    // set first. The last LCR write must clear it, or later writes to offset 0 would not transmit.
    u.write(LCR, 0x80);
    u.write(0, uint8_t(divisor));
    u.write(1, uint8_t(divisor >> 8));
    u.write(LCR, lcr);
    return u;
}

TEST(Uart16550, CharacterTimes) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        uint64_t cycles;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0x00, 4480},            // divisor 0 counts as 1; 5 data bits, 1 stop bit
        {12, 0x03, 76800},          // 8N1 at 31,250 baud
        {1, 0x04, 15 * 320},        // 5 data bits, 1.5 stop bits
        {1, 0x07, 2 * 9 * 320 + 4 * 320},  // 8 data bits, 2 stop bits
        {1, 0x0B, 2 * 10 * 320 + 2 * 320}, // 8 data bits, parity
    };
    // clang-format on
    for (const Case& c : cases) {
        Uart16550 u = with_divisor(c.divisor, c.lcr);
        EXPECT_EQ(u.character_cycles(), c.cycles) << c.divisor << " " << int(c.lcr);
    }
}

TEST(Uart16550, TransmitWithRegistersZero) {
    Uart16550 u;
    u.write(THR, 0x41);
    EXPECT_TRUE(u.thre_pending);
    EXPECT_EQ(u.cycles_to_event(), 4480u);
    u.tick(4479);
    EXPECT_TRUE(u.output.empty());
    u.tick(1);
    EXPECT_EQ(u.output, (std::vector<uint8_t>{0x41}));
    EXPECT_EQ(u.stats.tx_bytes, 1u);
    EXPECT_FALSE(u.cycles_to_event());
}

TEST(Uart16550, LineStatusFollowsTwoCharacters) {
    Uart16550 u = with_divisor(12, 0x03);
    u.write(THR, 1);
    u.write(THR, 2);
    EXPECT_EQ(u.read(LSR), 0x00);
    u.tick(76799);
    EXPECT_EQ(u.read(LSR), 0x00);
    u.tick(1);
    // Bit 5 means the holding register is empty, bit 6 that the shift register is empty too. At
    // 76800 cycles byte 2 has just moved into the shift register, so only bit 5 is set.
    EXPECT_EQ(u.read(LSR), 0x20);
    u.tick(76800);
    EXPECT_EQ(u.read(LSR), 0x60);
    EXPECT_EQ(u.output, (std::vector<uint8_t>{1, 2}));
}

TEST(Uart16550, TransmitOverrunReplacesTheWaitingByte) {
    Uart16550 u;
    u.write(THR, 1);  // into the shift register
    u.write(THR, 2);  // waits
    u.write(THR, 3);  // replaces 2
    EXPECT_EQ(u.stats.tx_overruns, 1u);
    // One tick spans both characters, so the waiting byte has to start inside the call, when the
    // first one ends.
    u.tick(2 * 4480);
    EXPECT_EQ(u.output, (std::vector<uint8_t>{1, 3}));
}

TEST(Uart16550, LoopbackAndCharacterTimeout) {
    Uart16550 u;
    u.write(MCR, 0x10);
    u.write(FCR, 0x41);  // FIFOs on, trigger code 1 (level 4)
    u.write(IER, 0x01);
    u.write(THR, 0x5A);
    u.tick(4480);
    EXPECT_TRUE(u.output.empty());
    EXPECT_EQ(u.read(LSR) & 1, 1);
    EXPECT_EQ(u.read(IIR), 0xC1);  // one byte is below the trigger: nothing yet
    // The timeout needs four silent character times after the byte arrives: 4 * 4480 = 17920
    // cycles.
    u.tick(4 * 4480 - 1);
    EXPECT_EQ(u.read(IIR), 0xC1);
    u.tick(1);
    EXPECT_EQ(u.read(IIR), 0xCC);
    EXPECT_FALSE(u.interrupt());  // loopback keeps the line low
    EXPECT_EQ(u.read(THR), 0x5A);
    EXPECT_EQ(u.read(IIR), 0xC1);
    EXPECT_EQ(u.read(MSR), 0x00);
    u.write(MCR, 0x1F);
    EXPECT_EQ(u.read(MSR), 0xF0);
}

TEST(Uart16550, ReceiveTriggerAndOverrun) {
    Uart16550 u;
    u.write(FCR, 0x81);  // trigger code 2: 8 bytes
    u.write(IER, 0x05);
    u.write(MCR, 0x08);
    for (int i = 0; i < 7; ++i) u.push_rx(uint8_t(i));
    EXPECT_EQ(u.read(IIR), 0xC1);
    EXPECT_FALSE(u.interrupt());
    u.push_rx(7);
    EXPECT_EQ(u.read(IIR), 0xC4);
    EXPECT_TRUE(u.interrupt());
    for (int i = 8; i < 17; ++i) u.push_rx(uint8_t(i));
    EXPECT_EQ(u.rx_fifo.size(), 16u);
    EXPECT_EQ(u.rx_fifo.back(), 15);  // the 17th was dropped
    EXPECT_EQ(u.stats.rx_overruns, 1u);
    // Line status outranks received data, so 0xC6 is reported although the FIFO is above its
    // trigger level. The first LSR read below clears the overrun bit.
    EXPECT_EQ(u.read(IIR), 0xC6);
    EXPECT_EQ(u.read(LSR) & 0x02, 0x02);
    EXPECT_EQ(u.read(LSR) & 0x02, 0x00);
    // With FIFOs off the held byte is replaced.
    Uart16550 v;
    v.push_rx(1);
    v.push_rx(2);
    EXPECT_EQ(v.rx_fifo, (std::deque<uint8_t>{2}));
    EXPECT_TRUE(v.overrun);
}

TEST(Uart16550, ThrEmptyInterruptIsReportedOnce) {
    Uart16550 u;
    u.write(MCR, 0x08);
    // Enabling this interrupt while the holding register is already empty raises it at once; the
    // IIR read that returns 0x02 clears it.
    u.write(IER, 0x02);
    EXPECT_TRUE(u.interrupt());
    EXPECT_EQ(u.read(IIR), 0x02);
    EXPECT_EQ(u.read(IIR), 0x01);
    EXPECT_FALSE(u.interrupt());
    u.write(MCR, 0x00);  // OUT2 clear: the line stays low
    u.thre_pending = true;
    EXPECT_FALSE(u.interrupt());
}

TEST(Uart16550, EmptyReceiveReadAndOutputLimit) {
    Uart16550 u;
    u.timeout_pending = true;
    u.rx_timeout = 5;
    EXPECT_EQ(u.read(THR), 0);
    EXPECT_FALSE(u.timeout_pending);
    EXPECT_FALSE(u.rx_timeout);
    // Output starts out full, so the sent byte is counted in tx_bytes but not stored.
    u.output.assign(uart16550::OUTPUT_LIMIT, 0);
    u.write(THR, 9);
    u.tick(4480);
    EXPECT_EQ(u.output.size(), uart16550::OUTPUT_LIMIT);
    EXPECT_EQ(u.stats.tx_bytes, 1u);
}

TEST(Uart16550, PacedInput) {
    Uart16550 u;
    u.input = {1, 2};
    u.input_countdown = 10;
    u.tick(10);
    EXPECT_EQ(u.rx_fifo, (std::deque<uint8_t>{1}));
    // After the first delivery the countdown reloads with one character time; it becomes empty
    // once the input runs out.
    EXPECT_EQ(u.input_countdown, 4480u);
    u.read(THR);
    u.tick(4480);
    EXPECT_EQ(u.rx_fifo, (std::deque<uint8_t>{2}));
    EXPECT_FALSE(u.input_countdown);
}

}  // namespace
}  // namespace machine
