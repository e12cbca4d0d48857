// Discovery and region growth on the real board, compared as jit-scan text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jit/discover.h"
#include "jit/lib.h"
#include "jit/region.h"
#include "machine/tests/jit/fixture.h"
#include "machine/tools/scan.h"
#include "kwo/strfmt.h"

namespace {

using jit_test::Place;

// One discovery case. key is the mode the unit starts in, and region picks the form of the text:
// false lists the steps of one unit, true lists units, return points, end candidates and pages.
struct Case {
    const char* name;
    std::vector<Place> places;
    bool nq;
    std::uint32_t start;
    sh4_jit::Key key;
    std::vector<std::uint32_t> stops;
    bool region;
    std::string expected;
};

// Builds a new board for each case, so snippets placed by one row can't leak into the next. The
// whole text is compared, so the order of lines matters too.
void run(const Case& c) {
    SCOPED_TRACE(c.name);
    auto board = jit_test::board_with(c.nq, c.places);
    EXPECT_EQ(sh4_jit::scan::scan(*board, c.start, c.key, c.stops, c.region), c.expected);
}

// A P1 address at the start of a 4 KiB page, so S + 0xFFE is the page's last halfword. The pages
// lines show physical page numbers: 0x0C010000 >> 12 gives c010.
constexpr std::uint32_t S = 0x8C010000;

class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no case tries to open a
        // snippet that wasn't assembled.
        if (!jit_test::have_snippets()) GTEST_SKIP() << "no SH-4 cross assembler";
    }
};

// P0, P1 and P2 reach the same memory: 0x0C010000 and 0xAC010000 both read the snippet placed at
// 0x8C010000, but the text keeps the address as asked for. An odd start, a device address or a
// hole without memory yields no step.
TEST_F(Discovery, WhereCodeIsFetchedFrom) {
    // A step line holds the address, the instruction, its delay slot or a dash, and the mode
    // before the step. end has no address here because the target of RTS is known only at run
    // time.
    const std::string straight_at =
        "step %08x 321c - 00\nstep %08x 331c - 00\nstep %08x 000b 0009 00\nexit 00\nend\n";
    const auto straight = [&](std::uint32_t a) {
        return kwo::strfmt("scan %08x 00\n", a) + kwo::strfmt(straight_at.c_str(), a, a + 2, a + 4);
    };
    const auto empty = [](std::uint32_t a) { return kwo::strfmt("scan %08x 00\nempty\n", a); };
    // clang-format off
    const Case cases[] = {
        {"SDRAM through P1", {{"straight", S}}, false, S, 0, {}, false, straight(S)},
        {"SDRAM through P2", {{"straight", S}}, false, 0xAC010000, 0, {}, false, straight(0xAC010000)},
        {"SDRAM through P0", {{"straight", S}}, false, 0x0C010000, 0, {}, false, straight(0x0C010000)},
        {"flash through P2", {{"straight", 0xA0000100}}, false, 0xA0000100, 0, {}, false, straight(0xA0000100)},
        {"area-2 RAM of the NQ", {{"straight", 0x88000040}}, true, 0x88000040, 0, {}, false, straight(0x88000040)},
        {"last word of area-2 RAM", {}, true, 0x8BFFFFFE, 0, {}, false,
         "scan 8bfffffe 00\nstep 8bfffffe 0000 - 00\nexit 00\nend\n"},
        {"odd start", {{"straight", S}}, false, S + 1, 0, {}, false, empty(S + 1)},
        {"above flash", {}, false, 0x04000000, 0, {}, false, empty(0x04000000)},
        {"above flash through P2", {}, false, 0xA4000000, 0, {}, false, empty(0xA4000000)},
        {"below area 2", {}, false, 0x07FFFFFE, 0, {}, false, empty(0x07FFFFFE)},
        {"area 2 without RAM", {}, false, 0x88000000, 0, {}, false, empty(0x88000000)},
        {"devices", {}, true, 0x10000000, 0, {}, false, empty(0x10000000)},
        {"devices through P2", {}, true, 0xB0000000, 0, {}, false, empty(0xB0000000)},
        {"top of P4", {}, true, 0xFFFFF000, 0, {}, false, empty(0xFFFFF000)},
    };
    // clang-format on
    for (const Case& c : cases) run(c);
}

// A branch and its slot form one step. At S + 0xFFE the slot would lie on the next page, so the
// unit is empty; at S + 0xFFC the pair fits and the target 0x8C011000 becomes the end address. BRA
// affc at S + 4 goes to S + 4 + 4 - 8 = S, which is already in the unit, so the unit ends there.
// FRCHG turns mode 00 into 04, and FSCHG then makes it 06.
TEST_F(Discovery, UnitEnds) {
    // BRA a001 at S + 2 goes to S + 2 + 4 + 2 = S + 8, so S + 6 has no step.
    const std::string followed =
        "scan 8c010000 00\nstep 8c010000 321c - 00\nstep 8c010002 a001 0009 00\n"
        "step 8c010008 331c - 00\nstep 8c01000a 000b 0009 00\nexit 00\nend\n";
    // clang-format off
    const Case cases[] = {
        {"BRA at a page's last halfword", {{"page_end", S + 0xFFE}}, false, S + 0xFFE, 0, {}, false,
         "scan 8c010ffe 00\nempty\n"},
        {"BRA to the next page is not followed", {{"page_end", S + 0xFFC}}, false, S + 0xFFC, 0, {}, false,
         "scan 8c010ffc 00\nstep 8c010ffc a000 0009 00\nexit 00\nend 8c011000\n"},
        {"cut at the page end", {{"straight", S + 0xFFC}}, false, S + 0xFFC, 0, {}, false,
         "scan 8c010ffc 00\nstep 8c010ffc 321c - 00\nstep 8c010ffe 331c - 00\nexit 00\nend 8c011000\n"},
        {"BRA followed to its target", {{"stops", S}}, false, S, 0, {}, false, followed},
        {"a stop at the start is not refused", {{"stops", S}}, false, S, 0, {S}, false, followed},
        {"a stop at the BRA target ends after the BRA", {{"stops", S}}, false, S, 0, {S + 8}, false,
         "scan 8c010000 00\nstep 8c010000 321c - 00\nstep 8c010002 a001 0009 00\nexit 00\nend 8c010008\n"},
        {"a stop at the next instruction", {{"stops", S}}, false, S, 0, {0x12345678, S + 2}, false,
         "scan 8c010000 00\nstep 8c010000 321c - 00\nexit 00\nend 8c010002\n"},
        {"BRA back into the unit", {{"loop_back", S}}, false, S, 0, {}, false,
         "scan 8c010000 00\nstep 8c010000 321c - 00\nstep 8c010002 4310 - 00\nstep 8c010004 affc 0009 00\n"
         "exit 00\nend 8c010000\n"},
        {"FRCHG and FSCHG switch the mode", {{"fpu", S}}, false, S, 0, {}, false,
         "scan 8c010000 00\nstep 8c010000 321c - 00\nstep 8c010002 fbfd - 00\nstep 8c010004 f3fd - 04\n"
         "step 8c010006 f210 - 06\nstep 8c010008 000b 0009 06\nexit 06\nend\n"},
        {"with SR.FD the first FPU instruction ends the unit", {{"fpu", S}}, false, S, 0x08, {}, false,
         "scan 8c010000 08\nstep 8c010000 321c - 08\nstep 8c010002 fbfd - 08\nexit 08\nend 8c010004\n"},
        {"with SR.FD FADD ends the unit after itself", {{"fpu", S}}, false, S + 6, 0x08, {}, false,
         "scan 8c010006 08\nstep 8c010006 f210 - 08\nexit 08\nend 8c010008\n"},
        {"a BSR whose slot loads FPSCR", {{"bsr_fpscr", S}}, false, S, 0, {}, false,
         "scan 8c010000 00\nstep 8c010000 b002 416a 00\nexit 00\nend\n"},
        {"a BSR is followed into the subroutine", {{"bsr", S}}, false, S, 0, {}, false,
         "scan 8c010000 00\nstep 8c010000 b003 0009 00\nstep 8c01000a 000b 0009 00\nexit 00\nend\n"},
        {"an illegal instruction", {}, false, S, 0x30, {}, false,
         "scan 8c010000 30\nstep 8c010000 0000 - 30\nexit 30\nend\n"},
    };
    // clang-format on
    for (const Case& c : cases) run(c);
}

// The limit ends the unit although more additions follow. 64 steps of 2 bytes cover 0x80 bytes,
// which puts the end address at S + 0x80.
TEST_F(Discovery, SixtyFourStepsAtMost) {
    std::string expected = "scan 8c010000 00\n";
    for (std::uint32_t i = 0; i < 64; ++i) expected += kwo::strfmt("step %08x 321c - 00\n", S + 2 * i);
    expected += "exit 00\nend 8c010080\n";
    run({"64 of 70 additions", {{"long", S}}, false, S, 0, {}, false, expected});
}

// A unit line gives start, mode and step count; a cand line gives the end candidates of the unit
// at that position. In these rows the return points of followed calls appear under each unit: BSR
// at S adds S + 4 to both cand 0 and cand 1. A successor refused by a stop gets no unit but stays
// a candidate, as 8c010008 does.
TEST_F(Discovery, Regions) {
    // clang-format off
    const Case cases[] = {
        {"nothing to discover", {}, false, 0x04000000, 0, {}, true, "scan 04000000 00\npages\n"},
        {"one unit", {{"bsr_fpscr", S}}, false, S, 0, {}, true,
         "scan 8c010000 00\nunit 8c010000 00 1\ncand 0\npages c010\n"},
        {"a call's return point", {{"bsr", S}}, false, S, 0, {}, true,
         "scan 8c010000 00\nunit 8c010000 00 2\nunit 8c010004 00 2\nreturn 8c010004 00\n"
         "cand 0 8c010004\ncand 1 8c010004\npages c010\n"},
        {"two calls and one call seen twice", {{"calls", S}}, false, S, 0, {}, true,
         "scan 8c010000 00\nunit 8c010000 00 4\nunit 8c010006 00 2\nunit 8c01000a 00 2\nunit 8c01000e 00 1\n"
         "return 8c01000a 00\nreturn 8c01000e 00\n"
         "cand 0 8c01000a 8c01000e\ncand 1 8c01000a 8c01000e\ncand 2 8c01000a 8c01000e\ncand 3 8c01000a 8c01000e\n"
         "pages c010\n"},
        {"units on two pages", {{"page_end", S + 0xFFC}, {"straight", S + 0x1000}}, false, S + 0xFFC, 0, {}, true,
         "scan 8c010ffc 00\nunit 8c010ffc 00 1\nunit 8c011000 00 3\ncand 0 8c011000\ncand 1\npages c010 c011\n"},
        {"a stop refuses a successor", {{"stops", S}}, false, S, 0, {S + 8}, true,
         "scan 8c010000 00\nunit 8c010000 00 2\ncand 0 8c010008\npages c010\n"},
        {"a region in area-2 RAM through P2", {{"bsr", 0xA8000000}}, true, 0xA8000000, 0, {}, true,
         "scan a8000000 00\nunit a8000000 00 2\nunit a8000004 00 2\nreturn a8000004 00\n"
         "cand 0 a8000004\ncand 1 a8000004\npages 8000\n"},
    };
    // clang-format on
    for (const Case& c : cases) run(c);
}

TEST_F(Discovery, SixtyFourUnitsAtMost) {
    // 64 BT at S + 128, each to its own one-step target: t0..t31 before the
    // chain, t32..t63 after it. The chain's successors are t0..t62, then its
    // last BT's t63 and fall-through (t32 again): t63 is one unit too many.
    const auto t = [](std::uint32_t i) { return i < 32 ? S + 4 * i : S + 256 + 4 * (i - 32); };
    // The chain is itself the first unit and just fills the 64-step limit.
    std::string expected = "scan 8c010080 00\nunit 8c010080 00 64\n";
    for (std::uint32_t i = 0; i < 63; ++i) expected += kwo::strfmt("unit %08x 00 1\n", t(i));
    // Of the chain's branches, only the last one adds end candidates, target first: t63 = S + 256
    // + 4 * 31 = 0x8C01017C, then the fall-through 0x8C010100.
    expected += kwo::strfmt("cand 0 %08x 8c010100\n", t(63));
    for (std::uint32_t i = 1; i < 64; ++i) expected += kwo::strfmt("cand %u\n", i);
    expected += "pages c010\n";
    run({"64 units", {{"units64", S}}, false, S + 128, 0, {}, true, expected});
}

// Growth has to move on to the next successor after a refusal: 963 + 63 is over 1,024, but 963 + 1
// = 964 is not.
TEST_F(Discovery, StepTotalRefusesAUnitAndGrowthGoesOn) {
    // 17 BT and an RTS (18 steps) to t0..t16: t0..t15 are 63-step units, t16
    // one step. 18 + 15 * 63 = 963; t15 would make 1,026 and is refused; t16
    // still fits.
    std::string expected = "scan 8c010000 00\nunit 8c010000 00 18\n";
    for (std::uint32_t k = 0; k < 15; ++k) expected += kwo::strfmt("unit %08x 00 63\n", S + 40 + 4 * k);
    expected += "unit 8c010068 00 1\n";
    // 17 lines for 1 + 15 + 1 units. cand 0 is empty although t15 was refused, because a
    // conditional branch adds end candidates only as the last step, and here that is the RTS.
    for (std::uint32_t i = 0; i < 17; ++i) expected += kwo::strfmt("cand %u\n", i);
    expected += "pages c010\n";
    run({"1,024 steps", {{"steps1024", S}}, false, S, 0, {}, true, expected});
}

// The rules on hand-made steps, where a snippet would only obscure them.
TEST(RegionRules, SuccessorsAndEndCandidates) {
    using sh4_jit::At;
    using sh4_jit::discover::StepInfo;
    // A step is its address, instruction, slot instruction and whether it has a slot. successors
    // pairs each address with the mode there, while candidates holds bare addresses.
    struct Row {
        const char* name;
        std::vector<StepInfo> steps;
        sh4_jit::Key key;
        std::vector<At> successors;
        std::vector<std::uint32_t> candidates;
    };
    // Targets count from the branch address plus 4. An untaken BT/S or BF/S goes on at its own
    // address plus 2, where the slot instruction is an ordinary step, so BF/S 8FFE at A + 2 gives
    // the target A + 2 + 4 - 4 = A + 2 and the fall-through A + 4.
    constexpr std::uint32_t A = 0x8C000100;
    // clang-format off
    const Row rows[] = {
        {"BT inside, BF/S last", {{A, 0x8902, 0, false}, {A + 2, 0x8FFE, 0x0009, true}}, 0,
         {{A + 8, 0}, {A + 2, 0}, {A + 4, 0}}, {A + 2, A + 4}},
        {"BT/S inside, RTS last", {{A, 0x8D02, 0x0009, true}, {A + 2, 0x0009, 0, false}, {A + 4, 0x000B, 0x0009, true}},
         0, {{A + 8, 0}}, {}},
        {"BT as last step", {{A, 0x8901, 0, false}}, 0, {{A + 6, 0}, {A + 2, 0}}, {A + 6, A + 2}},
        {"JSR: return point only", {{A, 0x410B, 0x0009, true}}, 0x10, {{A + 4, 0x10}}, {}},
        {"JSR with an RTE slot", {{A, 0x410B, 0x002B, true}}, 0, {}, {}},
        {"BRA with an FSCHG slot", {{A, 0xA010, 0xF3FD, true}}, 0, {}, {}},
        {"SLEEP", {{A, 0x001B, 0, false}}, 0, {}, {}},
        {"TRAPA", {{A, 0xC320, 0, false}}, 0, {}, {}},
        {"LDC to SR", {{A, 0x410E, 0, false}}, 0, {}, {}},
        {"LDC.L to SR", {{A, 0x4107, 0, false}}, 0, {}, {}},
        {"LDS.L to FPSCR", {{A, 0x4166, 0, false}}, 0, {}, {}},
        {"BRAF", {{A, 0x0123, 0x0009, true}}, 0, {}, {}},
        {"RTS", {{A, 0x000B, 0x0009, true}}, 0, {}, {}},
        {"plain instruction, FRCHG in mode 0", {{A, 0xFBFD, 0, false}}, 0, {{A + 2, 0x04}}, {A + 2}},
        {"FRCHG under SR.FD", {{A, 0xFBFD, 0, false}}, 0x08, {{A + 2, 0x08}}, {A + 2}},
        {"BSR followed, then RTS", {{A, 0xB07F, 0x0009, true}, {A + 0x102, 0x000B, 0x0009, true}}, 0,
         {{A + 4, 0}}, {A + 4}},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The region holds one unit, so 0 is its only valid position. front() needs at least one
        // step in each row.
        const sh4_jit::Region region = sh4_jit::Region::single(r.steps.front().address, r.key, r.steps);
        EXPECT_EQ(region.successors(0), r.successors);
        EXPECT_EQ(region.end_candidates(0), r.candidates);
    }
}

// EXPECT_DEATH runs the call in a child process and matches the message on its standard error, so
// the test program survives. Position 1 is the first one past the single unit.
TEST(RegionRules, AskingForAMissingUnitIsFatal) {
    const sh4_jit::Region region = sh4_jit::Region::single(0x8C000000, 0, {{0x8C000000, 0x0009, 0, false}});
    EXPECT_DEATH(region.successors(1), "no unit at this region position");
    EXPECT_DEATH(region.end_candidates(7), "no unit at this region position");
}

}  // namespace
