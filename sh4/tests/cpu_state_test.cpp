// The CPU record: power-on state, record comparison and the CCN index.
#include <gtest/gtest.h>

#include <cstddef>

#include "cpu_fixture.h"

namespace {

using sh4::Cpu;
using namespace sh4::cpu;

// A fresh record starts at 0xA0000000, which is physical address 0 once the top three bits are
// masked off. In the status value, 0x70000000 is MD, RB and BL together, and 0xF0 is interrupt
// mask level 15.
TEST(CpuState, PowerOn) {
    const Cpu c;
    EXPECT_EQ(c.sr, 0x700000F0u);
    EXPECT_EQ(c.pc, 0xA0000000u);
    EXPECT_EQ(c.fpscr, 0x00040001u);
    Cpu zero;
    zero.sr = 0;
    zero.pc = 0;
    zero.fpscr = 0;
    for (uint32_t v : zero.r) EXPECT_EQ(v, 0u);
    EXPECT_EQ(zero.ccn, Ccn{});
    EXPECT_FALSE(zero.sleeping || zero.in_delay_slot || zero.mmu_warned);
    EXPECT_EQ(zero.instructions + zero.p4_writes + zero.ccn_reads + zero.exceptions, 0u);
}

// The saved fields keep their declared order (the snapshot relies on it).
TEST(CpuState, SavedFieldOrder) {
    // Listed in the order the record must have. A field moved in the struct has to be moved here
    // as well, and that changes the saved layout.
    const size_t offsets[] = {
        offsetof(Cpu, r),
        offsetof(Cpu, r_bank),
        offsetof(Cpu, sr),
        offsetof(Cpu, gbr),
        offsetof(Cpu, vbr),
        offsetof(Cpu, ssr),
        offsetof(Cpu, spc),
        offsetof(Cpu, sgr),
        offsetof(Cpu, dbr),
        offsetof(Cpu, mach),
        offsetof(Cpu, macl),
        offsetof(Cpu, pr),
        offsetof(Cpu, pc),
        offsetof(Cpu, fpscr),
        offsetof(Cpu, fpul),
        offsetof(Cpu, fr),
        offsetof(Cpu, ccn),
        offsetof(Cpu, cur_pc),
        offsetof(Cpu, in_delay_slot),
        offsetof(Cpu, sleeping),
        offsetof(Cpu, sq),
        offsetof(Cpu, mmu_warned),
        offsetof(Cpu, instructions),
    };
    // Only strict growth is required, so padding between fields is accepted while two swapped
    // fields fail.
    for (size_t i = 1; i < std::size(offsets); ++i) EXPECT_LT(offsets[i - 1], offsets[i]) << i;
    // This block is stricter: 32-bit words without gaps, so qacr1, at position 13, must sit at
    // byte 52. Position is not the register index that ccn_index returns, which is 15 for the
    // address of QACR1, 0xFF00003C.
    const size_t ccn[] = {offsetof(Ccn, pteh),   offsetof(Ccn, ptel),   offsetof(Ccn, ttb),
                          offsetof(Ccn, tea),    offsetof(Ccn, mmucr),  offsetof(Ccn, basra),
                          offsetof(Ccn, basrb),  offsetof(Ccn, ccr),    offsetof(Ccn, tra),
                          offsetof(Ccn, expevt), offsetof(Ccn, intevt), offsetof(Ccn, ptea),
                          offsetof(Ccn, qacr0),  offsetof(Ccn, qacr1)};
    for (size_t i = 0; i < std::size(ccn); ++i) EXPECT_EQ(ccn[i], 4 * i);
}

// The index is address bits 2 to 5 and is filled in even when the address lies outside the block,
// so callers must look at in_block first. 0xFF00002F gives 0x2F >> 2 = 11 with the low two bits
// dropped; 0xFF000040 is just past the end and wraps to 0.
TEST(CpuState, CcnIndex) {
    struct Case {
        uint32_t a;
        bool in_block;
        uint32_t index;
    };
    const Case cases[] = {
        {0xFF00003C, true, 15}, {0xFF000040, false, 0}, {0x1F000010, false, 4},
        {0xFF000000, true, 0},  {0xFF00002F, true, 11}, {0xFE00001C, false, 7},
    };
    for (const Case& c : cases) {
        const CcnIndex k = Cpu::ccn_index(c.a);
        EXPECT_EQ(k.in_block, c.in_block) << std::hex << c.a;
        EXPECT_EQ(k.index, c.index) << std::hex << c.a;
    }
}

// One field group changed at a time: which skip bit hides it.
TEST(CpuState, SameStateExcept) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(Cpu&);
        uint64_t hiding_bit;  // 0: never hidden; ~0: never compared
    };
    const uint64_t NEVER_COMPARED = ~0ull;
    // Bit n of the skip mask hides general register n, as r0, r7 and r15 show, while the SKIP_
    // values hide whole groups. The banked registers have no bit of their own. The case xf15
    // changes fr[31], since both floating-point banks share one array.
    const Case cases[] = {
        {"r0", [](Cpu& c) { c.r[0] ^= 1; }, 1ull << 0},
        {"r7", [](Cpu& c) { c.r[7] ^= 1; }, 1ull << 7},
        {"r15", [](Cpu& c) { c.r[15] ^= 1; }, 1ull << 15},
        {"fpscr", [](Cpu& c) { c.fpscr ^= 1; }, SKIP_FPU},
        {"fpul", [](Cpu& c) { c.fpul ^= 1; }, SKIP_FPU},
        {"fr0", [](Cpu& c) { c.fr[0] ^= 1; }, SKIP_FPU},
        {"xf15", [](Cpu& c) { c.fr[31] ^= 1; }, SKIP_FPU},
        {"ssr", [](Cpu& c) { c.ssr ^= 1; }, SKIP_SYSTEM},
        {"spc", [](Cpu& c) { c.spc ^= 1; }, SKIP_SYSTEM},
        {"sgr", [](Cpu& c) { c.sgr ^= 1; }, SKIP_SYSTEM},
        {"dbr", [](Cpu& c) { c.dbr ^= 1; }, SKIP_SYSTEM},
        {"tea", [](Cpu& c) { c.ccn.tea ^= 1; }, SKIP_EVENTS},
        {"tra", [](Cpu& c) { c.ccn.tra ^= 1; }, SKIP_EVENTS},
        {"expevt", [](Cpu& c) { c.ccn.expevt ^= 1; }, SKIP_EVENTS},
        {"intevt", [](Cpu& c) { c.ccn.intevt ^= 1; }, SKIP_EVENTS},
        {"r_bank", [](Cpu& c) { c.r_bank[3] ^= 1; }, 0},
        {"sr", [](Cpu& c) { c.sr ^= 1; }, 0},
        {"gbr", [](Cpu& c) { c.gbr ^= 1; }, 0},
        {"vbr", [](Cpu& c) { c.vbr ^= 1; }, 0},
        {"mach", [](Cpu& c) { c.mach ^= 1; }, 0},
        {"macl", [](Cpu& c) { c.macl ^= 1; }, 0},
        {"pr", [](Cpu& c) { c.pr ^= 1; }, 0},
        {"pc", [](Cpu& c) { c.pc ^= 2; }, 0},
        {"mmucr", [](Cpu& c) { c.ccn.mmucr ^= 1; }, 0},
        {"qacr1", [](Cpu& c) { c.ccn.qacr1 ^= 1; }, 0},
        {"pteh", [](Cpu& c) { c.ccn.pteh ^= 1; }, 0},
        {"in_delay_slot", [](Cpu& c) { c.in_delay_slot = !c.in_delay_slot; }, 0},
        {"sleeping", [](Cpu& c) { c.sleeping = !c.sleeping; }, 0},
        {"sq", [](Cpu& c) { c.sq[15] ^= 1; }, 0},
        {"mmu_warned", [](Cpu& c) { c.mmu_warned = !c.mmu_warned; }, 0},
        {"cur_pc", [](Cpu& c) { c.cur_pc ^= 2; }, NEVER_COMPARED},
        {"instructions", [](Cpu& c) { ++c.instructions; }, NEVER_COMPARED},
        {"p4_writes", [](Cpu& c) { ++c.p4_writes; }, NEVER_COMPARED},
        {"ccn_reads", [](Cpu& c) { ++c.ccn_reads; }, NEVER_COMPARED},
        {"exceptions", [](Cpu& c) { ++c.exceptions; }, NEVER_COMPARED},
    };
    // Each case changes its own copy of this record, so differences never add up from one case to
    // the next.
    const Cpu a = sh4::testing::poisoned_cpu();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cpu b = a;
        c.change(b);
        // These fields may differ between two records that count as equal. The case has to end
        // here, because the checks below expect the change to be seen.
        if (c.hiding_bit == NEVER_COMPARED) {
            EXPECT_TRUE(Cpu::same_architectural_state(a, b));
            continue;
        }
        // A hiding_bit of 0 makes the inverted mask below all ones, so such a field must still
        // show when everything that can be skipped is skipped. For r7 the mask is all ones but bit
        // 7.
        EXPECT_FALSE(Cpu::same_architectural_state(a, b));
        // Every other skip bit, and bits the comparison ignores, still see it.
        EXPECT_FALSE(Cpu::same_state_except(a, b, ~c.hiding_bit));
        // The converse: the one bit or group is enough to hide the change on its own.
        if (c.hiding_bit) {
            EXPECT_TRUE(Cpu::same_state_except(a, b, c.hiding_bit));
        }
    }
}

// Floating-point values compare as words: equal NaNs are equal, +0 and -0 differ.
TEST(CpuState, FpRegistersCompareBitForBit) {
    Cpu a, b;
    // A quiet NaN with a payload bit. Compared as floats, it would differ from itself and two
    // identical records would never match.
    a.fr[4] = b.fr[4] = 0x7FC00001;
    EXPECT_TRUE(Cpu::same_architectural_state(a, b));
    // The bit pattern of -0.0, which a float comparison would treat as equal to +0.0.
    b.fr[5] = 0x80000000;
    EXPECT_FALSE(Cpu::same_architectural_state(a, b));
    EXPECT_TRUE(Cpu::same_state_except(a, b, SKIP_FPU));
}

}  // namespace
