// The static branch order rule: verdicts and messages over small programs.
#include <gtest/gtest.h>

#include <vector>

#include "helpers.h"
#include "zoa-native/chip.h"

namespace zoa_native {
namespace {

using zoa::Instr;
using zoa::test::control;
using zoa::test::word;
using Rule = BranchRule<17>;

// Checks BranchRule's verdict and its exact message on tiny programs made of a few Slot entries.
// The table test loads each program into a new interpreter, sets the branch target width and calls
// Rule::check, which reports both whether the rule holds and why. Small constexpr builders encode
// the words, and holdsWith composes the text for a passing verdict from its three counts. Two
// further tests pin how a GRAM address turns into a resource number and how resource numbers turn
// into names.
struct Slot {
    u32 core, pc, word;
};

constexpr u32 branch(u32 target) { return control(Instr::Branch, false, target); }
constexpr u32 branchIfZero(u32 target) { return control(Instr::BranchIfZero, false, target); }
// Operation 8 is the reading side of the GRAM cases and operation 10 below the writing side. Two
// reads of one slot create no ordered resource, while a read and a write do.
constexpr u32 loadGram(u32 a) { return word(8, a); }
constexpr u32 storeGram(u32 a) { return word(10, a); }
// The register number goes into the top three bits of the low byte, so register 3 gives 3 << 5 =
// 0x60. rescale places its register the same way.
constexpr u32 coefficient(u32 reg) { return word(12, 0, reg << 5); }
constexpr u32 rescale(u32 reg) { return control(Instr::Rescale, false, reg << 5); }

// The pointers are borrowed. The message of a passing case points into a string that must outlive
// the table.
struct RuleCase {
    const char* name;
    std::vector<Slot> slots;
    // Decides whether target bits 8 and 9 count. 0x105 is slot 261 when wide, but slot 5 when
    // narrow, which lies behind a branch at pc 10.
    bool wide;
    bool holds;
    const char* message;
};

// The returned pointer refers to one buffer per thread that the next call overwrites, so a caller
// must copy the text before calling again.
const char* holdsWith(u32 b0, u32 b1, u32 k) {
    static thread_local std::string text;
    text = "branches: static order rule holds (core 0 branches " + std::to_string(b0) + ", core 1 branches " +
           std::to_string(b1) + ", " + std::to_string(k) + " shared resources ordered)";
    return text.c_str();
}

TEST(BranchRule, VerdictsAndMessages) {
    // Each text is copied into its own string here because holdsWith reuses its buffer. The cases
    // then keep pointers into these five strings.
    const std::string none = holdsWith(0, 0, 0);
    const std::string oneForward = holdsWith(1, 0, 0);
    const std::string twoForward = holdsWith(2, 0, 0);
    const std::string oneOrdered = holdsWith(0, 0, 1);
    const std::string branchOrdered = holdsWith(1, 0, 1);
    const RuleCase cases[] = {
        {"no branches", {}, true, true, none.c_str()},
        {"target two ahead", {{0, 10, branch(12)}}, true, false,
         "branches: rule fails: core 0 branch at pc 10 is not a forward jump"},
        {"target three ahead", {{0, 10, branch(13)}}, true, true, oneForward.c_str()},
        {"target beyond the program", {{1, 10, branch(800)}}, true, false,
         "branches: rule fails: core 1 branch at pc 10 is not a forward jump"},
        {"branch at 765", {{0, 765, branch(767)}}, true, false,
         "branches: rule fails: core 0 branch at pc 765 is not a forward jump"},
        {"narrow program masks target bits 8 and 9", {{0, 10, branch(0x105)}}, false, false,
         "branches: rule fails: core 0 branch at pc 10 is not a forward jump"},
        {"wide program keeps them", {{0, 10, branch(0x105)}}, true, true, oneForward.c_str()},
        {"branch in the second delay slot", {{1, 10, branch(40)}, {1, 12, branchIfZero(50)}}, true, false,
         "branches: rule fails: core 1 branches at pc 10 and 12 overlap"},
        {"branch in the first delay slot", {{0, 10, branch(40)}, {0, 11, branch(50)}}, true, false,
         "branches: rule fails: core 0 branches at pc 10 and 11 overlap"},
        {"branches three apart", {{0, 10, branch(40)}, {0, 13, branch(50)}}, true, true, twoForward.c_str()},
        {"core 1 writes GRAM at core 0's reading clock", {{0, 5, loadGram(7)}, {1, 5, storeGram(7)}}, true, false,
         "branches: rule fails: GRAM slot 7: core 1 access at pc 5 is not before core 0 access with clock bound 5"},
        {"core 1 writes GRAM one clock earlier", {{0, 5, loadGram(7)}, {1, 4, storeGram(7)}}, true, true,
         oneOrdered.c_str()},
        {"GRAM word only read by both", {{0, 5, loadGram(7)}, {1, 9, loadGram(7)}}, true, true, none.c_str()},
        // Skipping 16 slots lets core 0 reach pc 30 at clock 14.
        {"skipped slots lower core 0's bound",
         {{0, 2, branch(20)}, {0, 30, loadGram(3)}, {1, 14, storeGram(3)}},
         true, false,
         "branches: rule fails: GRAM slot 3: core 1 access at pc 14 is not before core 0 access with clock bound 14"},
        {"core 1 just before the lowered bound", {{0, 2, branch(20)}, {0, 30, loadGram(3)}, {1, 13, storeGram(3)}},
         true, true, branchOrdered.c_str()},
        {"Rescale right after a coefficient slot reads its register",
         {{0, 5, coefficient(3)}, {0, 6, rescale(0)}, {1, 10, word(13, 0xA0)}}, true, false,
         "branches: rule fails: coefficient 0: core 1 access at pc 10 is not before core 0 access with clock bound 6"},
        {"Rescale after another slot reads nothing",
         {{0, 5, coefficient(3)}, {0, 7, rescale(0)}, {1, 10, word(13, 0xA0)}}, true, true, none.c_str()},
        {"SetVo in core 0 touches nothing", {{0, 5, control(Instr::SetVo)}, {1, 10, control(Instr::SetVo)}}, true,
         true, none.c_str()},
        {"core 1's SetVo after core 0 reads vo", {{0, 5, coefficient(6)}, {1, 10, control(Instr::SetVo)}}, true,
         false,
         "branches: rule fails: varOffset: core 1 access at pc 10 is not before core 0 access with clock bound 5"},
        {"mailbox written by both", {{0, 700, control(Instr::SetMbox)}, {1, 20, control(Instr::SetMbox)}}, true,
         true, oneOrdered.c_str()},
    };
    // Each case gets a new interpreter, so no word or setting carries over from the case before.
    for (const RuleCase& c : cases) {
        auto chip = std::make_unique<zoa::Interpreter<17>>();
        // Core 1's program starts 1024 words after core 0's, so core 1 at pc 14 is word 1038.
        for (const Slot& s : c.slots) chip->setWord(s.core * 1024 + s.pc, s.word);
        chip->wideProgram = c.wide ? 1 : 0;
        const Rule::Result r = Rule::check(*chip);
        EXPECT_EQ(r.holds, c.holds) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
}

// A GRAM address is relative to the ring position, so two cores conflict when address plus
// position agree, not just the addresses.
TEST(BranchRule, GramResourcesFollowTheRingPosition) {
    auto chip = std::make_unique<zoa::Interpreter<17>>();
    chip->setWord(5, loadGram(7));
    chip->setWord(1024 + 5, storeGram(7));
    // Both cores get the same position, so address 7 on each side names slot 200 + 7 = 207 and the
    // conflict remains.
    chip->runtime->cores[0].iramPos = chip->runtime->cores[1].iramPos = 200;
    EXPECT_EQ(Rule::check(*chip).message,
              "branches: rule fails: GRAM slot 207: core 1 access at pc 5 is not before core 0 access with clock "
              "bound 5");
}

// Pins the numbering at its edges: 0 to 511 are GRAM slots, 512 to 519 coefficients, 520
// varOffset. The last pair shows that a number beyond 521 is also named mailbox.
TEST(BranchRule, ResourceNames) {
    const std::pair<u32, const char*> names[] = {{0, "GRAM slot 0"},  {511, "GRAM slot 511"}, {512, "coefficient 0"},
                                                 {519, "coefficient 7"}, {520, "varOffset"},    {521, "mailbox"},
                                                 {600, "mailbox"}};
    for (const auto& [r, name] : names) EXPECT_EQ(Rule::resourceName(r), name) << r;
}

}  // namespace
}  // namespace zoa_native
