// The fast-path gate: readiness rows, verdicts and their report, the verdict
// cache with its watched Rescale slots, and the gate modes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chip_helpers.h"
#include "helpers.h"

namespace zoa_native {
namespace {

using test::chipOf;
using test::interpretedFrames;
using test::makeChip;
using zoa::Instr;
using zoa::test::control;
using zoa::test::word;
using Interp = zoa::Interpreter<17>;

// One refusal: the text batchedFrameBlocker must return, the change that makes a fresh chip
// unready, and the clock count asked for. 768 is an accepted count, so only the rows about the
// count itself override it.
struct Row {
    const char* text;
    std::function<void(Interp&)> refuse;
    u32 clocks = 768;
};

TEST(Gate, ReadinessRowsInOrder) {
    // Turns a change to one core into a change to the whole chip. The index and the function are
    // captured by value because the returned lambda is called after this one has returned.
    auto core = [](u32 c, std::function<void(zoa::CoreRuntime&)> f) {
        return [c, f](Interp& in) { f(in.runtime->cores[c]); };
    };
    // Apart from the order rows at the end, a row breaks one condition. Repeated texts are
    // separate causes of the same refusal: core 0 counts as stopped through either of two host
    // registers or through holdLatch.
    const Row rows[] = {
        {"clock count out of range", [](Interp&) {}, 0},
        {"clock count out of range", [](Interp&) {}, 769},
        {"frameCycle != 0", [](Interp& in) { in.runtime->frameCycle = 3; }},
        {"receive input set", [](Interp& in) { in.receive = [](u8) { return 0; }; }},
        {"dsp clock stopped", [](Interp& in) { in.externalClock = 0, in.hostWrite(0x2002, 0x10); }},
        {"core 0 stopped", [](Interp& in) { in.hostWrite(0x2004, 0x87); }},
        {"core 0 stopped", [](Interp& in) { in.runtime->holdLatch = 1; }},
        {"core 0 stopped", [](Interp& in) { in.hostWrite(0x2002, 0x91); }},
        {"core 1 stopped", [](Interp& in) { in.hostWrite(0x2004, 0x47); }},
        {"config2 & 0x40", [](Interp& in) { in.hostWrite(0x2002, 0xD0); }},
        {"config5 & 0x60", [](Interp& in) { in.hostWrite(0x2005, 0x40); }},
        {"core pc != 0", core(1, [](zoa::CoreRuntime& k) { k.pc = 4; })},
        {"core pcjumpat >= 0", core(0, [](zoa::CoreRuntime& k) { k.jat = 0; })},
        {"accumulator head != 0", core(1, [](zoa::CoreRuntime& k) { k.accB.head = 2; })},
        {"accumulator outputClear", core(0, [](zoa::CoreRuntime& k) { k.accA.oc = 1; })},
        {"skipfield set", core(1, [](zoa::CoreRuntime& k) { k.skN = 0x20; })},
        {"predicate/compare pending", core(0, [](zoa::CoreRuntime& k) { k.prR = 4; })},
        {"predicate/compare pending", core(1, [](zoa::CoreRuntime& k) { k.cmpP = 1; })},
        {"iramPos differs between cores", core(1, [](zoa::CoreRuntime& k) { k.iramPos = 1; })},
        // Earlier rows win: core 0's pc is tested before core 1's skip field.
        {"core pc != 0",
         [](Interp& in) {
             in.runtime->cores[1].skP = 1;
             in.runtime->cores[0].pc = 1;
         }},
        {"core pcjumpat >= 0",
         [](Interp& in) {
             // Core 0's pending jump is reported although core 1's pc is also non-zero, so the
             // conditions are tested core by core and not condition by condition across both
             // cores.
             in.runtime->cores[0].jat = 9;
             in.runtime->cores[1].pc = 1;
         }},
    };
    for (const Row& row : rows) {
        // Each row gets a new interpreter, since the change it makes would otherwise still be
        // there for the next row.
        auto chip = std::make_unique<Interp>();
        chip->externalClock = 1;
        // The chip has to be ready before the row acts; otherwise the text found below could come
        // from the setup and not from the row's change.
        ASSERT_EQ(chip->batchedFrameBlocker(768), nullptr);
        row.refuse(*chip);
        const char* blocker = chip->batchedFrameBlocker(row.clocks);
        ASSERT_NE(blocker, nullptr) << row.text;
        EXPECT_STREQ(blocker, row.text);
        EXPECT_FALSE(chip->batchedFrameReady(row.clocks));
    }
    auto chip = std::make_unique<Interp>();
    chip->externalClock = 1;
    // With the rows for 0 and 769 above, accepting 1 here and 768 below pins the range of clock
    // counts to 1..768 at both ends.
    EXPECT_TRUE(chip->batchedFrameReady(1));
    chip->runtime->cores[0].prV = 1;  // not tested
    chip->runtime->cores[1].cmpN = 1;
    EXPECT_TRUE(chip->batchedFrameReady(768));
}

// A frame that fails a readiness test still runs, interpreted, but leaves no verdict behind:
// gate.valid stays false, so the next frame goes through the readiness tests again.
TEST(Gate, RefusedFrameIsInterpretedAndReported) {
    for (const u32 clocks : {0u, 769u}) {
        auto chip = makeChip();
        chip->runProgram(clocks);
        EXPECT_EQ(chip->gateReport(), "not ready: clock count out of range");
        EXPECT_EQ(interpretedFrames(chip), 1u);
        EXPECT_EQ(chipOf(chip).dispatcher.compiledPath, 0u);
        EXPECT_FALSE(chipOf(chip).gate.valid);
    }
    auto chip = makeChip();
    // The same two steps as the "dsp clock stopped" row: the external clock is taken away first,
    // then the register write stops the chip's own.
    chip->setExternalClock(false);
    chip->hostWrite(0x2002, 0x10);
    chip->runProgram(768);
    chip->sync();
    chip->runProgram(768);  // nothing cached: tested again
    EXPECT_EQ(chip->gateReport(), "not ready: dsp clock stopped");
    EXPECT_EQ(interpretedFrames(chip), 2u);
}

// The gate turns each history so that its head is 0 without changing the order of the values.
// Entry i takes the old hist[(head + i) % 3]: with head 2, the entries 10, 11, 12 become 12, 10,
// 11. A count of 0 is refused, so the turn does not depend on the frame being ready.
TEST(Gate, PipelineHeadsAreNormalisedKeepingTheOutputs) {
    auto chip = makeChip();
    zoa::Accumulator& a = chipOf(chip).runtime().cores[1].accA;
    a.hist[0] = 10, a.hist[1] = 11, a.hist[2] = 12, a.head = 2;
    chip->runProgram(0);
    EXPECT_EQ(a.head, 0u);
    EXPECT_EQ(a.hist[0], 12);
    EXPECT_EQ(a.hist[1], 10);
    EXPECT_EQ(a.hist[2], 11);
}

// Core 1 publishes MUL 0 at clocks 100 and 500; core 0 reads it at 300.
void orderViolation(ChipBase& chip) {
    // Program indexes from 1024 up belong to core 1. The two publications lie on either side of
    // core 0's read, so running either core's whole frame before the other's would give the read a
    // wrong value. The probe counts three shared accesses: two publications and one read.
    chip.writePMem32(1024 + 100, word(13, 0xA0));
    chip.writePMem32(1024 + 500, word(13, 0xA0));
    chip.writePMem32(300, word(12, 1, 0x00));
}

// Every case runs one frame on a fresh chip and checks the verdict, its exact report and how the
// frame was run. A refusing verdict is as valid, and as cacheable, as an accepting one.
TEST(Gate, ProbeVerdictsAndTheirReport) {
    struct Case {
        const char* name;
        std::function<void(ChipBase&)> program;
        bool compiled;
        std::string report;
    };
    const Case cases[] = {
        {"empty program", [](ChipBase&) {}, true,
         "probe: 1512 executions, 0 coefficient publications, 0 shared accesses, 0 pc mismatches; rule holds"},
        {"core 0 reads a register core 1 publishes later", orderViolation, false,
         "probe: 1512 executions, 2 coefficient publications, 3 shared accesses, 0 pc mismatches; "
         "rule fails: resource 512 read by core 0 at key 2403"},
        {"both cores store one GRAM word, core 0 first",
         [](ChipBase& c) {
             // The stores come at clocks 10 and 20 of the same frame, so core 1's value is the one
             // that must remain in word 9. Nothing reads the word, which is why the rule fails in
             // the final state and not at a read.
             c.writePMem32(10, word(10, 9));
             c.writePMem32(1024 + 20, word(10, 9));
         },
         false,
         "probe: 1512 executions, 0 coefficient publications, 2 shared accesses, 0 pc mismatches; "
         "rule fails in the final state of resource 9"},
        {"narrow program with a conditional branch goes to the probe",
         [](ChipBase& c) {
             // Clearing the wide bit makes the branch unconditional. It takes effect after slots
             // 11 and 12, so clock 13 runs slot 40 and the core is 27 slots ahead from then on. It
             // passes slot 767 after clock 740, and clocks 741 to 755 execute nothing: 1512 - 15 =
             // 1497 executions.
             c.hostWrite(0x2003, 0x00);
             c.writePMem32(10, control(Instr::BranchIfZero, false, 40));
         },
         true,
         "probe: 1497 executions, 0 coefficient publications, 0 shared accesses, 0 pc mismatches; rule holds"},
        {"wide program with a conditional branch goes to the branch rule",
         [](ChipBase& c) { c.writePMem32(1024 + 10, control(Instr::BranchIfNegative, false, 40)); }, true,
         "branches: static order rule holds (core 0 branches 0, core 1 branches 1, 0 shared resources ordered)"},
        {"branch rule refusal",
         [](ChipBase& c) { c.writePMem32(10, control(Instr::BranchIfZero, false, 11)); }, false,
         "branches: rule fails: core 0 branch at pc 10 is not a forward jump"},
    };
    for (const Case& c : cases) {
        auto chip = makeChip();
        Chip<17>& k = chipOf(chip);
        c.program(*chip);
        // A probe must leave the dispatcher's path as it was, so the value is taken before the
        // frame and compared afterwards, without assuming what a new chip starts with.
        const u32 pathBefore = k.dispatcher.compiledPath;
        chip->runProgram(768);
        EXPECT_EQ(chip->gateReport(), c.report) << c.name;
        EXPECT_TRUE(k.gate.valid) << c.name;
        EXPECT_EQ(k.gate.compiled, c.compiled) << c.name;
        // The frame is complete whichever way it was decided or run, so a caller sees no
        // difference between a probed frame and an ordinary one.
        EXPECT_EQ(k.runtime().frameCycle, 768u) << c.name;
        // The start of the report tells which of the two deciders was at work, and so which
        // counters must have moved.
        const bool probed = c.report.starts_with("probe: ");
        // A probed frame ran once, inside the probe; the branch rule sends it down a path.
        EXPECT_EQ(interpretedFrames(chip), probed ? 0u : 1u) << c.name;
        EXPECT_EQ(k.dispatcher.compiledPath, probed ? pathBefore : (c.compiled ? 1u : 0u)) << c.name;
    }
}

// The first frame is decided by the probe and not counted as interpreted. The three after it reuse
// the refusing verdict and go to the interpreter, giving a count of 3 with an unchanged report.
TEST(Gate, CachedVerdictDecidesLaterFrames) {
    auto chip = makeChip();
    Chip<17>& k = chipOf(chip);
    orderViolation(*chip);
    chip->runProgram(768);
    const std::string report = chip->gateReport();
    // The probed frame ends with frameCycle at 768, while a frame is only ready at 0, so a sync
    // separates the frames here and in the tests below.
    chip->sync();
    for (u32 frame = 0; frame < 3; ++frame) {
        chip->runProgram(768);
        chip->sync();
    }
    EXPECT_EQ(chip->gateReport(), report);
    EXPECT_EQ(interpretedFrames(chip), 3u);
    EXPECT_EQ(k.dispatcher.compiledPath, 0u);
    // Another clock count misses the cache.
    chip->runProgram(700);
    // The new count was decided afresh: the cache now holds 700, and the interpreted count stays
    // at 3 because this frame ran inside the probe.
    EXPECT_EQ(k.gate.clocks, 700u);
    EXPECT_EQ(interpretedFrames(chip), 3u);
}

TEST(Gate, CachedVerdictOutlivesALaterRefusal) {
    auto chip = makeChip();
    chip->runProgram(768);
    chip->sync();
    // A fresh decision would now stop at "receive input set". The cached verdict is used before
    // the readiness tests, so the old report stays and the dispatcher still takes the compiled
    // path; the frame is interpreted only because runJit declines it.
    chip->setReceive([](void*, u8) { return 0; }, nullptr);
    chip->runProgram(768);
    EXPECT_EQ(chipOf(chip).dispatcher.compiledPath, 1u);  // runJit applies its own tests
    EXPECT_EQ(chip->gateReport(),
              "probe: 1512 executions, 0 coefficient publications, 0 shared accesses, 0 pc mismatches; rule holds");
    EXPECT_EQ(interpretedFrames(chip), 1u);
}

TEST(Gate, WatchedRescaleSlots) {
    // Only a Rescale slot's register index invalidates the verdict; a Mac
    // slot's coefficient byte does not, and neither moves programVersion.
    struct Case {
        const char* name;
        u32 index;
        u32 word;
        bool decidedAgain;
    };
    // The register index starts at bit 5 of the word. 3 << 5 changes it from 1 to 3, while (1 <<
    // 5) | 7 keeps index 1 and changes only the bits below it.
    const Case cases[] = {
        {"Rescale register index", 1024 + 40, control(Instr::Rescale, false, 3 << 5), true},
        {"Rescale low coefficient bits", 1024 + 40, control(Instr::Rescale, false, (1 << 5) | 7), false},
        {"Mac coefficient", 12, word(0, 5, 0x33), false},
    };
    for (const Case& c : cases) {
        auto chip = makeChip();
        Chip<17>& k = chipOf(chip);
        chip->writePMem32(1024 + 40, control(Instr::Rescale, false, 1 << 5));
        chip->writePMem32(12, word(0, 5, 0x11));
        chip->runProgram(768);
        chip->sync();
        // Only the Rescale is watched; the Mac written to slot 12 is not. The key is the program
        // index, 1024 + 40, and the stored index is the 1 written above.
        ASSERT_EQ(k.gate.watchedSlots.size(), 1u);
        EXPECT_EQ(k.gate.watchedSlots[0].key, 1024 + 40);
        EXPECT_EQ(k.gate.watchedSlots[0].core, 1);
        EXPECT_EQ(k.gate.watchedIndexes[0], 1);
        // The version has to stay the same across the write. If it moved, a new decision could be
        // due to that and would prove nothing about the watched slot.
        const u64 version = k.interpreter().programVersion;
        chip->writePMem32(static_cast<u16>(c.index), c.word);
        ASSERT_EQ(k.interpreter().programVersion, version) << c.name;
        chip->runProgram(768);
        // A decided (probed) frame leaves the interpreted count alone; a cached
        // compiled-path frame is counted by the dispatcher.
        EXPECT_EQ(interpretedFrames(chip), c.decidedAgain ? 0u : 1u) << c.name;
    }
}

// Only the exact strings "off" and "lockstep" select a mode. Other capitals, a trailing space or
// an empty value leave the gate in its normal mode, just like an unset variable.
TEST(Gate, ModesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        bool off, lockstep;
    };
    const Case cases[] = {{std::nullopt, false, false}, {"off", true, false}, {"lockstep", false, true},
                          {"OFF", false, false},        {"off ", false, false}, {"", false, false},
                          {"Lockstep", false, false}};
    for (const Case& c : cases) {
        auto chip = makeChip(c.value);
        EXPECT_EQ(chipOf(chip).gateOff, c.off) << c.value.value_or("(unset)");
        EXPECT_EQ(chipOf(chip).gateLockstep, c.lockstep) << c.value.value_or("(unset)");
    }
}

// The gate is not consulted at all: the stopped clock would be a readiness refusal, yet the path
// is compiled in each frame and the report stays empty. The interpreted count still reaches 3, so
// compiledPath tells the path chosen and not how the frame finally ran.
TEST(Gate, OffModeRunsEveryFrameCompiledWithoutAReport) {
    auto chip = makeChip(std::string("off"));
    chip->setExternalClock(false);
    chip->hostWrite(0x2002, 0x10);  // would be refused
    for (u32 frame = 0; frame < 3; ++frame) {
        chip->runProgram(768);
        EXPECT_EQ(chipOf(chip).dispatcher.compiledPath, 1u);
        chip->sync();
    }
    EXPECT_EQ(chip->gateReport(), "");
    EXPECT_EQ(interpretedFrames(chip), 3u);  // runJit interpreted them
}

// Both settings keep frames away from the compiled path without deciding anything, so there is no
// report. Seventy frames show that no number of repeats in this range leads to a compile request.
TEST(Gate, LockstepModeAndDisabledGateInterpretEveryFrame) {
    auto lockstep = makeChip(std::string("lockstep"));
    auto disabled = makeChip(std::nullopt, 0);
    EXPECT_EQ(chipOf(disabled).dispatcher.compiledPath, 0u);
    for (u32 frame = 0; frame < 70; ++frame)
        for (test::ChipPtr* c : {&lockstep, &disabled}) {
            (*c)->runProgram(768);
            (*c)->sync();
        }
    // Pointers let one loop check the same two chips that ran above.
    for (test::ChipPtr* c : {&lockstep, &disabled}) {
        u64 s[5];
        (*c)->stats(s);
        EXPECT_EQ(s[0], 70u);
        EXPECT_EQ(s[2], 0u);  // never asked the compiler
        EXPECT_EQ(chipOf(*c).dispatcher.compiledPath, 0u);
        EXPECT_EQ((*c)->gateReport(), "");
    }
}

}  // namespace
}  // namespace zoa_native
