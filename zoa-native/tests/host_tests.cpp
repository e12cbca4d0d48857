// The host port: program commits in the four write modes, configuration side
// effects and the host read register.
#include <gtest/gtest.h>

#include "helpers.h"

namespace zoa {
namespace {

using test::setAcc;

// A chip with shortcuts for host writes. The chip must be declared before rt: members are
// initialised in declaration order, and rt refers to the runtime that the chip owns.
struct Host {
    std::unique_ptr<Interpreter<17>> chip = test::makeChip<17>();
    Runtime<17>& rt = *chip->runtime;
    // Writes to consecutive host addresses, so the values land in lanes 0, 1, 2, 3 in turn when
    // the address is a multiple of 4.
    void bytes(u32 address, std::initializer_list<u8> values) {
        for (u8 v : values) chip->hostWrite(address++, v);
    }
    // Latches b0..b3 and commits at program index p.
    void commit(u32 p, u8 b0, u8 b1, u8 b2, u8 b3) { bytes(p * 4, {b0, b1, b2, b3}); }
    // Bit 10 of a program index selects the core and the low ten bits the slot: 1026 is
    // pmem[1][2].
    u32 at(u32 p) const { return chip->pmem[p >> 10][p & 0x3FF]; }
};

// Four byte lanes form a word, lane 0 lowest, and writing lane 3 commits it. Address 0x1008 is
// index 1026. Core 0 keeps 24 bits of 0x44332211, giving 0x332211; core 1 keeps 28, giving
// 0x4332211. lastHostIndex holds the slot within the core, hence 2 for both.
TEST(HostPort, WholeWordCommit) {
    Host h;
    h.bytes(0x0008, {0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(h.at(2), 0x332211u);
    h.bytes(0x1008, {0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(h.at(1026), 0x4332211u);
    EXPECT_EQ(h.chip->lastHostIndex[0], 2u);
    EXPECT_EQ(h.chip->lastHostIndex[1], 2u);
    // lane 3 alone commits the same latch again: nothing changes
    const u64 v = h.chip->programVersion;
    h.chip->hostWrite(0x100B, 0x44);
    EXPECT_EQ(h.chip->programVersion, v);
    // lanes may be written in any order; the latch keeps its bytes
    h.bytes(0x0012, {0x55});
    // Lane 1 is never written for this word, so its 0x22 is left in the latch from the commits
    // above and shows up in the middle of 0x552266.
    h.bytes(0x0010, {0x66});
    h.bytes(0x0013, {0});
    EXPECT_EQ(h.at(4), 0x552266u);
}

// One commit on a program filled with known words. The expect list names only the slots worth
// checking, including slots that must keep their old word.
struct CommitCase {
    const char* what;
    u8 mode;
    bool mirror;
    u32 index;
    u8 b0, b1, b2, b3;
    std::vector<std::pair<u32, u32>> expect;  // program index, word
};

TEST(HostPort, CommitModes) {
    // Non-zero fill words make it visible which bits a commit replaces and which it keeps. Both
    // have bits 23 to 27 clear, so OR-ing a field into them gives the exact expected word.
    const u32 base = 0x0ABCDE;  // a core-0 word present beforehand in the touched slots
    const u32 base1 = 0x5ABCDE;
    auto field = [](u32 f) { return f << 23; };
    // latch 0xF8,0xFF,0xFF,0x0F in mode 2 gives fields 0x1F each
    const std::vector<CommitCase> cases = {
        {"mode 1, slot 10",
         1,
         false,
         10,
         0xFF,
         0xFF,
         0xFF,
         0x00,
         {{10, (base & ~0x3FFu) | 0x3FF}, {11, (base & ~0x3FFu) | 0x3FF}}},
        {"mode 1 splits 20 bits",
         1,
         false,
         10,
         0x34,
         0x12,
         0x0A,
         0x00,
         {{10, (base & ~0x3FFu) | 0x234}, {11, (base & ~0x3FFu) | 0x04 | 0xA << 6}}},
        {"mode 1 at core 0 slot 1023 runs into core 1",
         1,
         false,
         1023,
         0xFF,
         0xFF,
         0xFF,
         0,
         {{1023, (base & ~0x3FFu) | 0x3FF}, {1024, (base1 & ~0x3FFu) | 0x3FF}}},
        {"mode 2, core 1 slot 1019 fills 2043..2047",
         2,
         false,
         1024 + 1019,
         0xF8,
         0xFF,
         0xFF,
         0x0F,
         {{2043, base1 | field(0x1F)}, {2047, base1 | field(0x1F)}}},
        {"mode 2, core 1 slot 1020 is ignored",
         2,
         false,
         1024 + 1020,
         0xF8,
         0xFF,
         0xFF,
         0x0F,
         {{2044, base1}, {2047, base1}}},
        // the mirrored copy stores the words built from the first core's
        {"mode 1 mirrored",
         1,
         true,
         5,
         0xFF,
         0xFF,
         0xFF,
         0,
         {{5, (base & ~0x3FFu) | 0x3FF},
          {1029, (base & ~0x3FFu) | 0x3FF},
          {6, (base & ~0x3FFu) | 0x3FF},
          {1030, (base & ~0x3FFu) | 0x3FF}}},
        {"mode 0 mirrored", 0, true, 5, 0x01, 0x02, 0x03, 0xF4, {{5, 0x030201}, {1029, 0x4030201}}},
        {"mode 0 at slot 767 is not clamped further", 0, false, 767, 1, 0, 0, 0, {{767, 1}, {768, base}}},
    };
    for (const CommitCase& c : cases) {
        SCOPED_TRACE(c.what);
        Host h;
        for (u32 p = 0; p < 2048; ++p) h.chip->setWord(p, p < 1024 ? base : base1);
        // Bits 0 and 1 select the write mode and bit 3 the mirroring into the other core.
        h.chip->hostWrite(0x2003, static_cast<u8>(0x50 | c.mode | (c.mirror ? 0x08 : 0)));
        h.commit(c.index, c.b0, c.b1, c.b2, c.b3);
        for (const auto& [p, w] : c.expect) EXPECT_EQ(h.at(p), w) << "index " << p;
        if (c.mirror) {
            // A mirrored commit records the same slot for both cores, whichever of them was
            // addressed.
            EXPECT_EQ(h.chip->lastHostIndex[0], c.index & 0x3FF);
            EXPECT_EQ(h.chip->lastHostIndex[1], c.index & 0x3FF);
        }
    }
}

// Near the end of the 768 slots the five fields no longer have a slot each: 767 ends up with f4 =
// 5 and not with f1 = 2. The program starts out zero, so the field is the whole word.
TEST(HostPort, ModeTwoAtSlot766EndsWithTheLastField) {
    Host h;
    h.chip->hostWrite(0x2003, 0x52);
    // fields f0..f4 = 1, 2, 3, 4, 5
    const u32 v = 1 | 2 << 5 | 3 << 10 | 4 << 15 | 5u << 20;
    // The three lowest latch bits are not part of any field, so the packed value is shifted up
    // past them.
    const u32 latch = v << 3;
    h.commit(1024 + 766, latch & 0xFF, (latch >> 8) & 0xFF, (latch >> 16) & 0xFF, latch >> 24);
    EXPECT_EQ(h.at(1024 + 766), 1u << 23);
    EXPECT_EQ(h.at(1024 + 767), 5u << 23);
}

// In write mode 3 a lane 3 write reads instead of committing: 0x1013 / 4 is index 1028, whose word
// goes to the mailbox while the program keeps it unchanged.
TEST(HostPort, ReadBackModeCopiesAWordIntoTheMailbox) {
    Host h;
    h.chip->setWord(1028, 0x0A0B0C0);
    h.chip->hostWrite(0x2003, 0x53);
    h.chip->hostWrite(0x1013, 0);
    EXPECT_EQ(h.rt.mboxWord(), 0x0A0B0C0u);
    EXPECT_EQ(h.at(1028), 0x0A0B0C0u);
    // config[4] & 0x30 is clear after reset: the read register is the mailbox
    const u8 lanes[4] = {0xC0, 0xB0, 0xA0, 0x00};
    for (u32 a = 0; a < 4; ++a) EXPECT_EQ(h.chip->hostRead(a), lanes[a]);
}

// Register 0x2004 selects the source, 0x10 for core 0 and 0x20 for core 1. The running value is 0
// and the whole history is set, so the results come from the delayed value. -0x900000 is clamped
// to the 24-bit minimum, whose sign fills lane 3.
TEST(HostPort, ReadRegisterFromAnAccumulator) {
    Host h;
    setAcc(h.rt.cores[0].accA, 0, -0x900000);
    setAcc(h.rt.cores[1].accA, 0, 0x12345);
    h.chip->hostWrite(0x2004, 0x10);
    h.chip->hostWrite(0x2003, 0x52);
    EXPECT_EQ(h.chip->readHostReg(), static_cast<u32>(-0x800000));
    EXPECT_EQ(h.chip->hostRead(3), 0xFF);
    h.chip->hostWrite(0x2004, 0x20);
    EXPECT_EQ(h.chip->readHostReg(), 0x12345u);
    h.chip->hostWrite(0x2003, 0x51);
    // Write mode 1 clears the low ten bits of the value, so 0x12345 reads as 0x12000.
    EXPECT_EQ(h.chip->readHostReg(), 0x12345u & 0xFFFFFC00);
    h.rt.cores[1].accA.oc = 1;
    EXPECT_EQ(h.chip->readHostReg(), 0u);
    h.chip->hostWrite(0x2003, 0x50);  // write mode 0: the mailbox again
    h.rt.setMboxWord(0xDEADBEEF);
    EXPECT_EQ(h.chip->readHostReg(), 0xDEADBEEFu);
}

// Bit 6 acts only when it goes from 0 to 1. Core 0's position then drops by 16 modulo 256, so 0x05
// becomes 0xF5, while core 1's stays. GRAM contents move along so that each cell is still found
// under the new position.
TEST(HostPort, FreezeOnBitSixTurningOn) {
    Host h;
    h.rt.cores[0].iramPos = 0x05;
    h.rt.cores[1].iramPos = 0x18;
    h.rt.gram[0x05] = 77;  // cell 5 under position 5
    h.rt.eram.pos = 0x12345;
    h.chip->hostWrite(0x2001, 0x40);
    EXPECT_EQ(h.rt.cores[0].iramPos, 0xF5u);
    EXPECT_EQ(h.rt.cores[1].iramPos, 0x18u);
    EXPECT_EQ(h.rt.gram[5 + 256], 77);  // cell 5 < 0xF5 now lies at 261
    EXPECT_EQ(h.rt.eram.pos, 0x01235u);
    // The bit is already set, so this repeat must not move the position again.
    h.chip->hostWrite(0x2001, 0x40);
    EXPECT_EQ(h.rt.cores[0].iramPos, 0xF5u);
    // Clearing the bit arms it again: the next write moves core 0 from 0xF5 to 0xE5, and its other
    // two bits set the two interrupt sources.
    h.chip->hostWrite(0x2001, 0x00);
    h.chip->hostWrite(0x2001, 0x70);
    EXPECT_EQ(h.rt.cores[0].iramPos, 0xE5u);
    EXPECT_EQ(h.chip->dintSource, 1);
    EXPECT_EQ(h.chip->irqSource, 1);
    for (const auto& [from, to] : {std::pair{0x00000u, 0x7FFF0u}, {0x7FFFFu, 0x7FFFFu}}) {
        Host g;
        g.rt.eram.pos = from;
        g.chip->hostWrite(0x2001, 0x40);
        EXPECT_EQ(g.rt.eram.pos, to);
    }
}

// Bits 5 and 6 select the cores to clear, so 0x60 gives coreClear 3 and 0x30 gives 1. A selected
// core loses its IRAM contents and has the output of both accumulators held clear.
TEST(HostPort, CoreClearRegister) {
    Host h;
    h.rt.cores[0].iram[3] = 5;
    h.rt.cores[1].iram[7] = 6;
    h.chip->hostWrite(0x2005, 0x60);
    EXPECT_EQ(h.chip->coreClear, 3);
    EXPECT_EQ(h.rt.cores[0].iram[3], 0);
    EXPECT_EQ(h.rt.cores[1].iram[7], 0);
    for (const CoreRuntime& k : h.rt.cores) EXPECT_TRUE(k.accA.oc && k.accB.oc);
    h.chip->hostWrite(0x2005, 0x30);  // core 0 only, and sb
    EXPECT_EQ(h.chip->coreClear, 1);
    // Core 1's bit is off in this write, which releases its accumulators; core 0 stays cleared.
    EXPECT_FALSE(h.rt.cores[1].accA.oc);
    EXPECT_TRUE(h.rt.cores[0].accA.oc);
    EXPECT_EQ(h.rt.eram.sb, 1);
    EXPECT_EQ(h.rt.eram.modeWide, 1);
}

TEST(HostPort, CompressionSwitchReencodesOnlyWhenTurningOn) {
    Host h;
    h.chip->hostWrite(0x2003, 0x00);
    EXPECT_EQ(h.rt.eram.cmp, 0);
    h.rt.eram.words[9] = 0x7FFFFF;
    h.chip->hostWrite(0x2003, 0x40);
    EXPECT_EQ(h.rt.eram.companion[9], 0xDFFF);
    // The word changes while compression is on. Writing the same bit again is no transition, so
    // the companion keeps the old code 0xDFFF until the switch goes off and on.
    h.rt.eram.words[9] = 0x10;
    h.chip->hostWrite(0x2003, 0x40);
    EXPECT_EQ(h.rt.eram.companion[9], 0xDFFF);
    h.chip->hostWrite(0x2003, 0x00);
    EXPECT_EQ(h.rt.eram.companion[9], 0xDFFF);
    // This is a new transition from off to on, made without the host register, and it encodes the
    // current word 0x10.
    h.chip->setEramCompression(true);
    EXPECT_EQ(h.rt.eram.companion[9], 0x0001);
    h.chip->setEramCompression(false);
    EXPECT_EQ(h.rt.eram.cmp, 0);
    EXPECT_EQ(h.rt.eram.mm, 0x00);  // mm is not touched
}

// Direct writes obey the word widths too: byte 7 is lane 3 of index 1, which core 0 does not keep,
// while core 1 keeps the low four bits of 0xAB.
TEST(HostPort, DirectProgramWrites) {
    Host h;
    h.chip->writePMem(0x0007, 0xAB);
    EXPECT_EQ(h.at(1), 0u);
    h.chip->writePMem(0x1007, 0xAB);
    EXPECT_EQ(h.at(1025), 0xB000000u);
    h.chip->writePMem32(0x0805, 0xFFFFFFFF);  // index masked to 11 bits
    EXPECT_EQ(h.at(5), 0xFFFFFFu);
    // Direct writes are not host commits, so the last host index still has its initial value.
    EXPECT_EQ(h.chip->lastHostIndex[0], 0xFFFFFFFFu);
}

// 0x2008 and 0x3FFF lie beyond the configuration registers and change nothing. 0x6003 wraps to
// 0x2003, where 0x12 means write mode 2 with the wide bit 0x10 set and compression, bit 0x40, off.
TEST(HostPort, IgnoredAddressesAndModeBits) {
    Host h;
    h.chip->hostWrite(0x2008, 0xFF);
    h.chip->hostWrite(0x3FFF, 0xFF);
    h.chip->hostWrite(0x6003, 0x12);  // the address wraps at 0x4000
    EXPECT_EQ(h.chip->config[3], 0x12);
    EXPECT_EQ(h.chip->writeMode, 2);
    EXPECT_EQ(h.chip->wideProgram, 1);
    EXPECT_EQ(h.rt.eram.mm, 0x00);
    EXPECT_EQ(h.rt.eram.cmp, 0);
    EXPECT_EQ(h.chip->hashStage, h.rt.eram.latency);
    EXPECT_TRUE(h.chip->hashValid);
}

}  // namespace
}  // namespace zoa
