// Data access paths: P4 alias, the CCN block, store queues, the array area
// and the push and pop helpers.
#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace {

using namespace sh4::testing;
using sh4::Cpu;
using sh4::Exception;
using Access = sh4::RecordingBus::Access;
using sh4::RecordingBus;

// Outside the on-chip ranges the bus sees the address with its top three bits cleared, so
// 0x8C000010 and 0xAC000012 reach the same word at 0x0C000010, and its upper half reads back as
// 0x1122. The last read, 0xDEFFFFFF, sits just below the store queue area and just below the
// physical alias at 0x1F000000, so it must still go out as an ordinary access.
TEST(Memory, ExternalAccessesUseThePhysicalAddress) {
    RecordingBus bus;
    Cpu cpu;
    ASSERT_TRUE(cpu.write32(bus, 0x8C000010, 0x11223344));
    ASSERT_TRUE(cpu.read16(bus, 0xAC000012));
    cpu.write8(bus, 0x0C000013, 0x55);
    ASSERT_TRUE(cpu.read8(bus, 0xDEFFFFFF));
    const std::vector<Access> want = {
        {true, 4, 0x0C000010, 0x11223344},
        {false, 2, 0x0C000012, 0x1122},
        {true, 1, 0x0C000013, 0x55},
        {false, 1, 0x1EFFFFFF, 0},
    };
    EXPECT_EQ(bus.log, want);
    EXPECT_EQ(cpu.p4_writes, 0u);
    EXPECT_EQ(cpu.ccn_reads, 0u);
}

// Narrow reads pick little-endian lanes out of the 32-bit register: byte 0x1D is bits 15-8 of CCR
// at 0x1C, and halfword 0x12 is the upper half of MMUCR at 0x10.
TEST(Memory, CcnLanesAndCounting) {
    RecordingBus bus;
    Cpu cpu;
    cpu.ccn.ccr = 0x0000AB00;
    cpu.ccn.mmucr = 0x12340000;
    cpu.ccn.qacr0 = 0x1C;
    EXPECT_EQ(*cpu.read8(bus, 0xFF00001D), 0xABu);
    EXPECT_EQ(*cpu.read16(bus, 0xFF000012), 0x1234u);
    EXPECT_EQ(*cpu.read32(bus, 0xFF00002C), 0u);
    EXPECT_EQ(*cpu.read32(bus, 0xFF000030), 0u);
    EXPECT_EQ(*cpu.read32(bus, 0x1F000038), 0x1Cu);  // P4 alias
    EXPECT_EQ(*cpu.read32(bus, 0xBF000038), 0x1Cu);
    // Each of the six reads counts once whatever its width, including those at 0x2C and 0x30 that
    // give zero and those made through an alias.
    EXPECT_EQ(cpu.ccn_reads, 6u);
    EXPECT_TRUE(bus.log.empty());
}

TEST(Memory, CcnWriteRules) {
    RecordingBus bus;
    Cpu cpu;
    ASSERT_TRUE(cpu.write32(bus, 0xFF00002C, 0xFFFFFFFF));
    EXPECT_EQ(cpu.p4_writes, 1u);
    // A write to 0x2C changes no register, yet it is still counted as a P4 write.
    EXPECT_EQ(cpu.ccn, sh4::cpu::Ccn{});
    ASSERT_TRUE(cpu.write32(bus, 0xFF00001C, 0xFFFFFFFF));
    // CCR drops bits 11 and 3 when written, so all ones read back as 0xFFFFF7F7.
    EXPECT_EQ(*cpu.read32(bus, 0xFF00001C), 0xFFFFF7F7u);
    // A byte write merges into the register and still applies its rule.
    cpu.write8(bus, 0xFF00001C, 0xFF);
    EXPECT_EQ(cpu.ccn.ccr, 0xFFFFF7F7u);
    cpu.write8(bus, 0xFF00001D, 0x00);
    EXPECT_EQ(cpu.ccn.ccr, 0xFFFF00F7u);
    ASSERT_TRUE(cpu.write16(bus, 0xFF000022, 0xBEEF));  // TRA high half
    EXPECT_EQ(cpu.ccn.tra, 0xBEEF0000u);
    // These registers have no write mask: what is written must be stored and read back unchanged.
    const std::pair<uint32_t, uint32_t sh4::cpu::Ccn::*> plain[] = {
        {0xFF000000, &sh4::cpu::Ccn::pteh},   {0xFF000004, &sh4::cpu::Ccn::ptel},
        {0xFF000008, &sh4::cpu::Ccn::ttb},    {0xFF00000C, &sh4::cpu::Ccn::tea},
        {0xFF000014, &sh4::cpu::Ccn::basra},  {0xFF000018, &sh4::cpu::Ccn::basrb},
        {0xFF000024, &sh4::cpu::Ccn::expevt}, {0xFF000028, &sh4::cpu::Ccn::intevt},
        {0xFF000034, &sh4::cpu::Ccn::ptea},   {0xFF000038, &sh4::cpu::Ccn::qacr0},
        {0xFF00003C, &sh4::cpu::Ccn::qacr1},
    };
    for (auto [a, field] : plain) {
        // The value is derived from the address, so it differs for each register and a value left
        // by the previous pass cannot satisfy the checks.
        ASSERT_TRUE(cpu.write32(bus, a, 0xFFFFFFFF - a));
        EXPECT_EQ(cpu.ccn.*field, 0xFFFFFFFF - a) << std::hex << a;
        EXPECT_EQ(*cpu.read32(bus, a), 0xFFFFFFFF - a);
    }
    EXPECT_TRUE(bus.log.empty());
}

TEST(Memory, MmucrWarnsOnce) {
    RecordingBus bus;
    Cpu cpu;
    ::testing::internal::CaptureStderr();
    // The message quotes the value as written, 0x105, while the register keeps 0x101 because bit 2
    // is not stored. The exact comparison of the captured text also proves that the second write
    // printed nothing.
    ASSERT_TRUE(cpu.write32(bus, 0xFF000010, 0x00000105));
    ASSERT_TRUE(cpu.write32(bus, 0xFF000010, 0x00000105));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "sh4: MMUCR.AT set (0x00000105); MMU not emulated, identity mapping kept\n");
    EXPECT_EQ(cpu.ccn.mmucr, 0x00000101u);
    EXPECT_TRUE(cpu.mmu_warned);
}

// The check looks at the merged register, so setting bit 0 through a single byte lane is enough to
// warn. The new Cpu starts with its own unset warning flag.
TEST(Memory, MmucrByteWriteWarns) {
    RecordingBus bus;
    Cpu cpu;
    ::testing::internal::CaptureStderr();
    cpu.write8(bus, 0xFF000010, 0x01);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "sh4: MMUCR.AT set (0x00000001); MMU not emulated, identity mapping kept\n");
}

// Two kinds of P4 address outside the register block are told apart here. The array area swallows
// writes and reads as zero without reaching the bus, while other on-chip addresses go to the bus
// with their full P4 address instead of the physical one.
TEST(Memory, ArraysAndUnmappedP4) {
    RecordingBus bus;
    Cpu cpu;
    ASSERT_TRUE(cpu.write32(bus, 0xF4000010, 0x12345678));
    EXPECT_EQ(*cpu.read32(bus, 0xF4000010), 0u);
    EXPECT_TRUE(bus.log.empty());
    EXPECT_EQ(cpu.p4_writes, 1u);
    bus.ram.write32(0xFF000040, 0x0BADF00D);
    bus.log.clear();
    EXPECT_EQ(*cpu.read32(bus, 0xFF000040), 0x0BADF00Du);
    ASSERT_TRUE(cpu.write16(bus, 0xFFD80004, 0x1234));
    cpu.write8(bus, 0x1FE00001, 0x56);  // alias of 0xFFE00001
    ASSERT_TRUE(cpu.write32(bus, 0xFFC00008, 0x89ABCDEF));
    const std::vector<Access> want = {
        {false, 4, 0xFF000040, 0x0BADF00D},
        {true, 2, 0xFFD80004, 0x1234},
        {true, 1, 0xFFE00001, 0x56},
        {true, 4, 0xFFC00008, 0x89ABCDEF},
    };
    EXPECT_EQ(bus.log, want);
    EXPECT_EQ(cpu.ccn_reads, 0u);
    // One array write plus three writes passed to the bus; being dropped does not exempt a write
    // from the count.
    EXPECT_EQ(cpu.p4_writes, 4u);
}

// The low six address bits select the byte among the sixteen queue words: 0x24 / 4 = 9, which is
// word 1 of the second queue. Higher bits are ignored, so 0xE3FFFFE4 names the same word.
TEST(Memory, StoreQueueWrites) {
    RecordingBus bus;
    Cpu cpu;
    ASSERT_TRUE(cpu.write32(bus, 0xE0000024, 0x11223344));
    EXPECT_EQ(cpu.sq[9], 0x11223344u);
    ASSERT_TRUE(cpu.write16(bus, 0xE0000026, 0xAABB));
    EXPECT_EQ(cpu.sq[9], 0xAABB3344u);
    cpu.write8(bus, 0xE0000000, 0x7F);
    EXPECT_EQ(cpu.sq[0], 0x7Fu);
    EXPECT_EQ(*cpu.read32(bus, 0xE3FFFFE4), 0xAABB3344u);  // the area repeats
    EXPECT_TRUE(bus.log.empty());
    EXPECT_EQ(cpu.p4_writes, 3u);
}

TEST(Memory, StoreQueueFlush) {
    RecordingBus bus;
    Cpu cpu;
    // Bits 4-2 of QACR supply physical bits 28-26: 0x0C gives 3, or 0x0C000000. Address bits 25-5
    // of 0xE1234560 add 0x01234560, for a destination of 0x0D234560. Bit 5 is set, which selects
    // the second queue, its QACR1 and words 8 to 15.
    cpu.ccn.qacr1 = 0x0000000C;
    for (unsigned i = 0; i < 16; ++i) cpu.sq[i] = 0x100 + i;
    cpu.store_queue_flush(bus, 0xE1234560);
    ASSERT_EQ(bus.log.size(), 8u);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(bus.log[i], (Access{true, 4, 0x0D234560 + 4 * i, 0x108 + i}));
    // A flush counts as one P4 write, not as the eight bus writes it produces.
    EXPECT_EQ(cpu.p4_writes, 1u);
    // Flushing again writes the same words; an address outside the area does nothing.
    cpu.store_queue_flush(bus, 0xE123457C);
    EXPECT_EQ(bus.log.size(), 16u);
    // The low five bits are dropped, so 0xE123457C flushes the same 32-byte block as 0xE1234560.
    EXPECT_EQ(bus.log[8].address, 0x0D234560u);
    cpu.store_queue_flush(bus, 0x8C000000);
    EXPECT_EQ(bus.log.size(), 16u);
    EXPECT_EQ(cpu.p4_writes, 2u);
}

TEST(Memory, PrefFlushesThroughTheStep) {
    RecordingBus bus;
    Cpu cpu = poisoned_cpu();
    cpu.ccn.qacr0 = 0x10;  // physical bits 28-26 = 4
    cpu.sq[0] = 0xCAFE;
    cpu.r[1] = 0xE0000000;
    cpu.r[2] = DATA + 1;  // not the queue area: nothing happens, nothing faults
    bus.ram.put_code(CODE & 0x1FFFFFFF, {0x0183 /* pref @r1 */, 0x0283 /* pref @r2 */});
    ASSERT_FALSE(sh4::step(cpu, bus));
    ASSERT_FALSE(sh4::step(cpu, bus));
    // The log also holds the opcode fetches, so only the writes are kept for comparison.
    std::vector<Access> writes;
    for (const Access& a : bus.log)
        if (a.write) writes.push_back(a);
    ASSERT_EQ(writes.size(), 8u);
    EXPECT_EQ(writes[0], (Access{true, 4, 0x10000000, 0xCAFE}));
    EXPECT_EQ(cpu.p4_writes, 1u);
}

// The pointer register moves only once the access has succeeded. A push from 0x8C000002 fails at
// 0x8BFFFFFE, the decremented address, and leaves the register as it was, so the instruction can
// be run again after the exception.
TEST(Memory, PushAndPop) {
    RecordingBus bus;
    Cpu cpu;
    cpu.r[15] = 0x8C000002;
    EXPECT_EQ(cpu.push32(bus, 15, 1).error(), Exception::write_error(0x8BFFFFFE));
    EXPECT_EQ(cpu.r[15], 0x8C000002u);
    cpu.r[15] = 0x8C000001;
    EXPECT_EQ(cpu.pop32(bus, 15).error(), Exception::read_error(0x8C000001));
    EXPECT_EQ(cpu.r[15], 0x8C000001u);
    cpu.r[15] = 0x8C000100;
    ASSERT_TRUE(cpu.push32(bus, 15, 0xABCD));
    EXPECT_EQ(cpu.r[15], 0x8C0000FCu);
    EXPECT_EQ(*cpu.pop32(bus, 15), 0xABCDu);
    EXPECT_EQ(cpu.r[15], 0x8C000100u);
    // A push into the on-chip area takes the on-chip route.
    cpu.r[3] = 0xE0000008;
    ASSERT_TRUE(cpu.push32(bus, 3, 0x77));
    EXPECT_EQ(cpu.sq[1], 0x77u);
    EXPECT_EQ(cpu.p4_writes, 1u);
}

// Alignment is tested before the address is routed, so a refused access touches neither a register
// nor a counter nor the bus. The error carries the address as the program gave it, not its
// physical form.
TEST(Memory, MisalignedAccessesFailEvenInP4) {
    RecordingBus bus;
    Cpu cpu;
    EXPECT_EQ(cpu.read16(bus, 0xFF000011).error(), Exception::read_error(0xFF000011));
    EXPECT_EQ(cpu.read32(bus, 0xE0000002).error(), Exception::read_error(0xE0000002));
    EXPECT_EQ(cpu.write32(bus, 0xFF00001E, 0).error(), Exception::write_error(0xFF00001E));
    EXPECT_EQ(cpu.write16(bus, 0x8C000001, 0).error(), Exception::write_error(0x8C000001));
    EXPECT_TRUE(cpu.read8(bus, 0xFF000011));
    EXPECT_EQ(cpu.ccn_reads, 1u);  // only the byte read counted
    EXPECT_EQ(cpu.p4_writes, 0u);
    EXPECT_TRUE(bus.log.empty());
}

}  // namespace
