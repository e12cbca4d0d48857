// The host-port observer: word assembly, commands, the bounded log, and the
// board handing it the CPU's DSP accesses.
#include <gtest/gtest.h>

#include "machine/tests/fixtures.h"
#include "machine/zoa.h"

namespace machine {
namespace {

zoa::Zoa enabled_observer() {
    zoa::Zoa z;
    z.enabled = true;
    return z;
}

TEST(ZoaObserver, DisabledObservesNothing) {
    zoa::Zoa z;
    // One access for each kind of address: a data word, the command register and a sample window.
    z.observe(1, 2, 0x10000000, 4, 0x11223344, false);
    z.observe(1, 2, 0x10002000, 4, 0x41000000, false);
    z.observe(1, 2, 0x04000000, 4, 0, false);
    EXPECT_TRUE(z.entries.empty());
    EXPECT_TRUE(z.commands.empty());
    EXPECT_EQ(z.control_writes, 0u);
    EXPECT_EQ(z.fifo_bytes, 0u);
}

TEST(ZoaObserver, BytesAssembleIntoWords) {
    zoa::Zoa z = enabled_observer();
    for (uint32_t i = 0; i < 4; ++i)
        z.observe(10 + i, 0x8C000000 + 2 * i, 0x10000000 + i, 1, 0xA0 + i, false);
    ASSERT_EQ(z.entries.size(), 1u);
    // The entry appears when the word's top byte arrives, and carries the stamp and program
    // counter of that last access (13 and 0x8C000006). Bytes are placed by address, lowest first,
    // hence 0xA3A2A1A0. Words seen before a command is written are filed under command 0.
    EXPECT_EQ(std::get<zoa::WordEntry>(z.entries[0]),
              (zoa::WordEntry{13, 0x8C000006, 0xA3A2A1A0, 0x0000, 0, 0}));
    EXPECT_EQ(z.commands.at(0), (zoa::CmdCount{1, 0}));
    EXPECT_EQ(z.last_words.at({0, 0x0000}), 0xA3A2A1A0u);
    EXPECT_FALSE(z.pending_valid);

    // A byte to another word discards the partial word.
    z.observe(0, 0, 0x10000010, 2, 0x2211, false);
    z.observe(0, 0, 0x10000020, 1, 0x55, false);
    EXPECT_EQ(z.pending_addr, 0x0008u);  // word address truncated to 16 bits
    // These two bytes reach the top of the word, which completes it even though its low half is no
    // longer held; the missing bits read as zero.
    z.observe(0, 0, 0x10000012, 2, 0x4433, false);
    ASSERT_EQ(z.entries.size(), 2u);
    EXPECT_EQ(std::get<zoa::WordEntry>(z.entries[1]).word, 0x44330000u);  // the 0x2211 half was lost
}

TEST(ZoaObserver, CommandByteKeysTheWords) {
    zoa::Zoa z = enabled_observer();
    z.observe(0, 0, 0x10000000, 2, 0x3412, false);  // a partial word before the command
    // The command is the byte at 0x10002003, the top byte of this 32-bit write, so 0x41000000
    // selects 0x41. The write also throws away the half word still pending.
    z.observe(5, 0x100, 0x10002000, 4, 0x41000000, false);
    EXPECT_TRUE(z.command_valid);
    EXPECT_EQ(z.command, 0x41);
    EXPECT_FALSE(z.pending_valid);
    EXPECT_EQ(z.control_writes, 1u);
    ASSERT_EQ(z.entries.size(), 1u);
    EXPECT_EQ(std::get<zoa::ControlEntry>(z.entries[0]),
              (zoa::ControlEntry{5, 0x100, 0x10002000, 0x41000000, 4}));
    z.observe(6, 0x104, 0x10001008, 4, 0xCAFEF00D, false);
    z.observe(7, 0x108, 0x10001008, 4, 0xCAFEF00D, true);
    // CmdCount holds writes, then reads; the same word written and read under 0x41 gives one of
    // each.
    EXPECT_EQ(z.commands.at(0x41), (zoa::CmdCount{1, 1}));
    EXPECT_EQ(z.last_words.at({0x41, 0x10001008 >> 2 & 0xFFFF}), 0xCAFEF00Du);
    EXPECT_EQ(std::get<zoa::WordEntry>(z.entries[2]).read, 1);
    // Reads of configuration bytes and bytes beyond 5 are not control writes.
    z.observe(0, 0, 0x10002000, 4, 0, true);
    z.observe(0, 0, 0x10002006, 1, 0, false);
    EXPECT_EQ(z.control_writes, 1u);
}

TEST(ZoaObserver, SampleWindowsAndControlWrites) {
    struct Case {
        uint32_t address;
        uint8_t size;
        bool read;
        uint64_t fifo_bytes;
        uint64_t control_writes;
    };
    // Addresses 0x04000000 to 0x0401FFFF are sample windows, where bytes are counted in both
    // directions but not logged. From 0x04020000 to 0x0403FFFF only writes matter, and each makes
    // one log entry, which is why the entry count is compared with control_writes. The last two
    // addresses lie outside both ranges and leave no mark.
    const Case cases[] = {
        {0x04010000, 2, true, 2, 0},  {0x04000000, 4, false, 4, 0}, {0x0401FFFC, 4, true, 4, 0},
        {0x04020000, 4, false, 0, 1}, {0x0403FFFF, 1, false, 0, 1}, {0x04020000, 4, true, 0, 0},
        {0x04040000, 4, false, 0, 0}, {0x10003000, 4, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        zoa::Zoa z = enabled_observer();
        z.observe(1, 2, c.address, c.size, 0x12345678, c.read);
        EXPECT_EQ(z.fifo_bytes, c.fifo_bytes);
        EXPECT_EQ(z.control_writes, c.control_writes);
        EXPECT_EQ(z.entries.size(), c.control_writes);
    }
}

TEST(ZoaObserver, FullLogOnlyCountsDrops) {
    zoa::Zoa z = enabled_observer();
    // With room for one entry, the second word and the command write are both dropped. Counts,
    // last words and the current command must still be updated, so a full log loses only the
    // detailed record.
    z.limit = 1;
    z.observe(0, 0, 0x10000000, 4, 1, false);
    z.observe(0, 0, 0x10000004, 4, 2, false);
    z.observe(0, 0, 0x10002003, 1, 7, false);
    EXPECT_EQ(z.entries.size(), 1u);
    EXPECT_EQ(z.dropped, 2u);
    EXPECT_EQ(z.commands.at(0).writes, 2u);
    EXPECT_EQ(z.last_words.at({0, 1}), 2u);
    EXPECT_EQ(z.control_writes, 1u);
    EXPECT_EQ(z.command, 7);
}

TEST(ZoaObserver, BoardHandsItTheDspAccesses) {
    Board b = test::make_board(Model::Nq);
    EXPECT_FALSE(b.observer.enabled);
    EXPECT_EQ(b.observer.limit, 2'000'000u);
    b.observer.enabled = true;
    // The board passes these two fields on as the entry's stamp and program counter, so they are
    // given values that can be recognised in the log.
    b.observer_stamp = 99;
    b.trace_pc = 0x8C001234;
    b.write32(0x10000000, 0x00123456);  // a program word through the host port
    (void)b.read32(0x10002000);         // ignored configuration read
    b.write32(DSP_INPUT_WINDOW, 5);     // sample window
    (void)b.read16(0x04010000);
    b.write8(0x04020000, 1);   // control write
    b.write32(0x0C000000, 1);  // RAM: not observed
    ASSERT_EQ(b.observer.entries.size(), 2u);
    EXPECT_EQ(std::get<zoa::WordEntry>(b.observer.entries[0]),
              (zoa::WordEntry{99, 0x8C001234, 0x00123456, 0x0000, 0, 0}));
    // Four bytes written to the input window plus two read from 0x04010000.
    EXPECT_EQ(b.observer.fifo_bytes, 6u);
    EXPECT_EQ(b.observer.control_writes, 1u);
    // The base model has no sample windows to observe.
    Board base = test::make_board(Model::Base);
    base.observer.enabled = true;
    base.write32(DSP_INPUT_WINDOW, 5);
    EXPECT_EQ(base.observer.fifo_bytes, 0u);
}

}  // namespace
}  // namespace machine
