// The chip object through its flat functions and the owning handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "chip_helpers.h"
#include "helpers.h"
#include "zoa-native/lib.h"

namespace zoa_native {
namespace {

using test::chipOf;
using test::ChipPtr;
using test::makeChip;

// Exercises a whole chip from outside, first through the flat functions and the ChipBase methods,
// then through the owning NativeZoa handle. The tests cover creation, memory access, reset,
// interrupt edges, the receive callback, state images and the gate report. Much of it follows one
// frame cycle: the host writes, runProgram executes, sync moves the rings by one, and the results
// are read back. Because of that move, a value written to GRAM slot 95 is found at slot 96 after a
// sync.
TEST(Chip, CreateAcceptsOnlyTheFourWidths) {
    // A refused width yields a null pointer, so there is nothing to destroy here.
    for (const u32 bits : {1u, 16u, 20u, 32u}) EXPECT_EQ(zoa_native_create(bits, 1, 0), nullptr) << bits;
    for (const u32 bits : {0u, 17u, 18u, 19u}) {
        ChipPtr chip(zoa_native_create(bits, 1, 0));
        ASSERT_NE(chip, nullptr) << bits;
        chip->setExternalClock(true);
        chip->runProgram(768);
        chip->sync();
        EXPECT_EQ(chip->dintEdgeCount(), 0u);
    }
    ChipPtr tiny = makeChip<0>();
    // Width 0 still has an array of one word, which keeps words[0] readable.
    EXPECT_EQ(zoa::EramRuntime<0>::SIZE, 1u);
    EXPECT_EQ(chipOf<0>(tiny).runtime().eram.words[0], 0u);
    // Destroying a null chip must be accepted.
    zoa_native_destroy(nullptr);
}

TEST(Chip, CreationState) {
    // Created directly because makeChip would already have turned on the external clock, one of
    // the values checked here.
    ChipPtr chip(zoa_native_create(19, 1, 0));
    Chip<19>& k = chipOf<19>(chip);
    EXPECT_EQ(k.interpreter().externalClock, 0);
    EXPECT_EQ(k.interpreter().dintFrameCycles, 768u);
    EXPECT_EQ(k.interpreter().inhibitFastPath, 1);
    EXPECT_EQ(chip->inhibitedFrames(), 0u);
    EXPECT_FALSE(k.interpreter().receive);
    EXPECT_TRUE(k.gateEnabled);
    EXPECT_FALSE(k.gate.valid);
    EXPECT_EQ(chip->gateReport(), "");
    EXPECT_EQ(k.dispatcher.compiledPath, 1u);
    EXPECT_TRUE(k.dispatcher.worker.synchronous());
    EXPECT_FALSE(k.dispatcher.worker.threadRunning());
    // The last argument selects compiling on a separate thread, which is running as soon as the
    // chip exists.
    ChipPtr async(zoa_native_create(17, 1, 1));
    EXPECT_TRUE(chipOf(async).dispatcher.worker.threadRunning());
}

TEST(Chip, GramIramAndConfigAccess) {
    ChipPtr chip = makeChip();
    zoa_native_write_gram(chip.get(), 0x12345678, 95);
    EXPECT_EQ(zoa_native_read_gram(chip.get(), 95), 0x12345678);  // full word, no masking
    // A run of slots is the single accesses in a row, the slot wrapping as a byte.
    const i32 values[4] = {-1, 7, 0x7FFFFFFF, 3};
    // The third slot is 250 + 2 * 3 = 256, which wraps to 0, and the fourth is then 3.
    zoa_native_write_gram_run(chip.get(), values, 250, 3, 4);  // 250, 253, 0, 3
    const u8 slots[4] = {250, 253, 0, 3};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(zoa_native_read_gram(chip.get(), slots[i]), values[i]) << i;
    i32 back[4] = {};
    zoa_native_read_gram_run(chip.get(), 250, 3, 4, back);
    EXPECT_TRUE(std::equal(back, back + 4, values));
    // The run did not touch slot 95, which still has its earlier value.
    EXPECT_EQ(zoa_native_read_gram(chip.get(), 95), 0x12345678);
    chip->writeIram(1, -5, 200);
    chip->writeIram(7, 9, 201);  // any core but 0 is core 1
    EXPECT_EQ(chip->readIram(1, 200), -5);
    EXPECT_EQ(chip->readIram(1, 201), 9);
    EXPECT_EQ(chip->readIram(0, 200), 0);
    chip->sync();  // the rings move one back
    EXPECT_EQ(chip->readGram(96), 0x12345678);
    // The value written at 200 is now seen at 201, where 9 was before the sync.
    EXPECT_EQ(chip->readIram(1, 201), -5);
    chip->hostWrite(0x2001, 0x0F);
    // The register index wraps at 8, so 9 reads register 1, the one just written at 0x2001.
    EXPECT_EQ(chip->config(9), 0x0F);
    EXPECT_EQ(chip->config(1), 0x0F);
}

// Reset clears the program and the dispatcher's stability tracking, but keeps the host's settings,
// the last gate report and the statistics.
TEST(Chip, ResetKeepsWhatResetMustKeep) {
    ChipPtr chip = makeChip();
    Chip<17>& k = chipOf(chip);
    chip->setDintFrameCycles(500);
    chip->setInhibitFastPath(false);
    chip->writePMem32(3, zoa::test::word(1, 3, 0x40));
    // Seventy frames are enough to fill the statistics and the report, so that keeping them can be
    // told apart from starting anew.
    for (u32 i = 0; i < 70; ++i) {
        chip->runProgram(768);
        chip->sync();
    }
    u64 before[5];
    chip->stats(before);
    const std::string report = chip->gateReport();
    // Without a count above zero here, the zero expected after the reset would prove nothing.
    ASSERT_NE(k.dispatcher.stableFrames, 0u);
    chip->reset();
    // The all-ones value is also the one set at construction, so the dispatcher is back to having
    // seen no program version.
    EXPECT_EQ(k.dispatcher.seenVersion, ~0ull);
    EXPECT_EQ(k.dispatcher.stableFrames, 0u);
    EXPECT_EQ(k.interpreter().pmem[0][3], 0u);
    EXPECT_EQ(k.interpreter().dintFrameCycles, 500u);
    EXPECT_EQ(k.interpreter().inhibitFastPath, 0);
    EXPECT_EQ(k.interpreter().externalClock, 1);
    EXPECT_EQ(chip->gateReport(), report);
    u64 after[5];
    chip->stats(after);
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
}

TEST(Chip, DintEdgesCrossAsTriples) {
    ChipPtr chip = makeChip();
    chip->writePMem32(1, zoa::test::word(1, 3, 0x80));  // core 0 A goes negative
    chip->writePMem32(10, zoa::test::control(zoa::Instr::SetDint));
    chip->runProgram(768);
    chip->sync();
    ASSERT_EQ(zoa_native_dint_edge_count(chip.get()), 1u);
    u32 out[3] = {9, 9, 9};
    // The array starts as nines so that an element the call fails to write shows up.
    zoa_native_dint_edge(chip.get(), 0, out);
    // The instruction sits in slot 10, yet the edge carries 768, the length of the frame.
    EXPECT_EQ(out[0], 768u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(out[2], 3u);
    EXPECT_EQ(chip->readDint(), 3);
    zoa_native_drain_dint_edges(chip.get());
    EXPECT_EQ(chip->dintEdgeCount(), 0u);
    // Draining empties the log only. The pin level stays at 3, the last element of the triple.
    EXPECT_EQ(chip->readDint(), 3);
}

TEST(Chip, ReceiveCallbackFeedsGram) {
    ChipPtr chip = makeChip();
    i32 value = 0x00800000;
    // The callback gets the address of value, so changing value later changes what the next sync
    // stores.
    chip->setReceive([](void* ctx, u8) { return *static_cast<i32*>(ctx); }, &value);
    chip->sync();  // stores slot 95, then the rings move one back
    // The received word is sign-extended from 24 bits: 0x00800000 has bit 23 set and becomes
    // -8388608.
    EXPECT_EQ(chip->readGram(96), -8388608);
    value = 0x12345678;
    chip->sync();
    // Only the low 24 bits survive. Bit 23 of 0x345678 is clear, so the result stays positive.
    EXPECT_EQ(chip->readGram(96), 0x00345678);
    // With no callback the sync no longer stores into slot 95, and the 7 the host writes there
    // survives.
    chip->setReceive(nullptr, &value);
    chip->writeGram(7, 95);
    chip->sync();
    EXPECT_EQ(chip->readGram(96), 7);
}

TEST(Chip, ExportImageCopiesWhatFits) {
    ChipPtr chip = makeChip();
    // A null buffer is a pure size query, even with a nonzero capacity.
    const i64 size = zoa_native_export_image(chip.get(), nullptr, 100);
    ASSERT_GT(size, 0);
    EXPECT_EQ(size, static_cast<i64>(zoa::StateImage<17>::FIXED_SIZE));
    // Eight spare bytes of 0xEE behind the image reveal a write past its end.
    std::vector<u8> full(static_cast<size_t>(size) + 8, 0xEE);
    EXPECT_EQ(zoa_native_export_image(chip.get(), full.data(), 0), size);
    EXPECT_EQ(full[0], 0xEE);  // cap 0 copies nothing
    EXPECT_EQ(zoa_native_export_image(chip.get(), full.data(), full.size()), size);
    EXPECT_EQ(full[static_cast<size_t>(size)], 0xEE);
    std::vector<u8> cut(static_cast<size_t>(size), 0xEE);
    // With room for one byte less, the call copies size - 1 bytes but still returns the full size,
    // so a caller can detect the cut.
    EXPECT_EQ(zoa_native_export_image(chip.get(), cut.data(), cut.size() - 1), size);
    EXPECT_TRUE(std::equal(cut.begin(), cut.end() - 1, full.begin()));
    EXPECT_EQ(cut.back(), 0xEE);
    chipOf(chip).interpreter().edgeCount = 9;  // more than the log can hold
    // A state that cannot be written as an image gives -1 instead of a size.
    EXPECT_EQ(zoa_native_export_image(chip.get(), full.data(), full.size()), -1);
}

TEST(Chip, ImportRefusesEmptyInputAndKeepsTheChip) {
    ChipPtr chip = makeChip();
    chip->writeGram(4, 1);
    std::vector<u8> before;
    ASSERT_TRUE(chip->exportImage(before));
    const u8 byte = 1;
    // A null pointer and a zero length both give code 3, whatever the other argument says.
    EXPECT_EQ(zoa_native_import_image(chip.get(), nullptr, 10), 3);
    EXPECT_EQ(zoa_native_import_image(chip.get(), &byte, 0), 3);
    std::vector<u8> truncated(before.begin(), before.begin() + 100);
    EXPECT_NE(zoa_native_import_image(chip.get(), truncated.data(), truncated.size()), 0);
    std::vector<u8> after;
    ASSERT_TRUE(chip->exportImage(after));
    // A refused import must leave the chip as it was, so the images before and after are compared
    // whole.
    EXPECT_TRUE(before == after);
}

// The function returns the full text length without the terminator, however little fits. A nonzero
// capacity always leaves a terminated string.
TEST(Chip, GateReportCopyRules) {
    ChipPtr chip = makeChip();
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zoa_native_gate_report(chip.get(), buffer, sizeof buffer), 0u);  // empty report
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 'x');
    // A frame of zero clocks is the simplest way to get a known, fixed report.
    chip->runProgram(0);
    const std::string text = "not ready: clock count out of range";
    std::memset(buffer, 'x', sizeof buffer);
    // Capacity 0 writes nothing, not even the terminator.
    EXPECT_EQ(zoa_native_gate_report(chip.get(), buffer, 0), text.size());
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(zoa_native_gate_report(chip.get(), buffer, 1), text.size());
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 'x');
    // Capacity 11 leaves ten characters and the terminator.
    EXPECT_EQ(zoa_native_gate_report(chip.get(), buffer, 11), text.size());
    EXPECT_STREQ(buffer, "not ready:");
    // The text has 35 characters, so a capacity of 35 holds 34 of them plus the terminator.
    EXPECT_EQ(zoa_native_gate_report(chip.get(), buffer, text.size()), text.size());  // cut by one
    EXPECT_EQ(std::string(buffer), text.substr(0, text.size() - 1));
    EXPECT_EQ(zoa_native_gate_report(chip.get(), buffer, sizeof buffer), text.size());
    EXPECT_EQ(std::string(buffer), text);
    EXPECT_EQ(zoa_native_gate_report(chip.get(), nullptr, 10), text.size());
}

TEST(NativeZoa, CreateAndErrors) {
    auto bad = NativeZoa::create(16, 1, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Error::Kind::UnsupportedEram);
    EXPECT_EQ(bad.error().value(), 16);
    EXPECT_EQ(bad.error().debug(), "UnsupportedEram(16)");
    // A negative width is refused too, not taken by its magnitude.
    EXPECT_FALSE(NativeZoa::create(-17, 1, 0));
    auto zoa = NativeZoa::create(19, 1, 0);
    ASSERT_TRUE(zoa);
    EXPECT_EQ(zoa->eram_bits(), 19);
    const u8 junk[20] = {};
    auto refused = zoa->import_image(junk);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::BadImage);
    EXPECT_GT(refused.error().value(), 0);
    EXPECT_EQ(refused.error().debug(), "BadImage(" + std::to_string(refused.error().value()) + ")");
    // An empty image gives the same code 3 as the flat import function.
    EXPECT_EQ(zoa->import_image({}).error(), Error::badImage(3));
}

TEST(NativeZoa, FrameLoopAsTheBoardDrivesIt) {
    auto made = NativeZoa::create(19, 1, 0);
    ASSERT_TRUE(made);
    NativeZoa zoa = std::move(*made);
    zoa.set_external_clock(true);
    zoa.host_write(0x2001, 0x05);
    EXPECT_EQ(zoa.host_read(0x0000), 0);  // the mailbox word
    EXPECT_TRUE(zoa.drain_dint_edges().empty());
    EXPECT_TRUE(zoa.dint_edges().empty());
    for (u32 frame = 0; frame < 3; ++frame) {
        zoa.run_program(768);
        // Frame 0 reads the initial 0. Frame 1 reads the 1 written to slot 9 during frame 0 and
        // shifted to slot 10 by the sync, and so on.
        EXPECT_EQ(zoa.read_gram(10), static_cast<i32>(frame));
        zoa.write_gram(static_cast<i32>(frame + 1), 9);  // slot 9 becomes slot 10 after the sync
        zoa.sync();
        EXPECT_TRUE(zoa.drain_dint_edges().empty());
    }
    const std::array<u64, 5> stats = zoa.statistics();
    EXPECT_EQ(stats[0] + stats[1], 2u);  // the first frame ran inside the probe
    EXPECT_EQ(zoa.gate_report(),
              "probe: 1512 executions, 0 coefficient publications, 0 shared accesses, 0 pc mismatches; rule holds");

    // The handle must stay usable after a move, with the chip state intact.
    NativeZoa moved = std::move(zoa);
    const std::vector<u8> image = moved.export_image();
    EXPECT_EQ(image.size(), zoa::StateImage<19>::FIXED_SIZE);
    auto other = NativeZoa::create(19, 1, 0);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->import_image(image));
    EXPECT_EQ(other->export_image(), image);
    // The last loop pass wrote 3 to slot 9 and synced, so the imported copy reads it at slot 10.
    EXPECT_EQ(other->read_gram(10), 3);
}

// A program word written through the host port, byte by byte.
void hostWord(NativeZoa& zoa, u32 core, u32 slot, u32 word) {
    // The address is the core in bit 12, the slot from bit 2 and the byte number below, low byte
    // first. Core 0 slot 10 covers addresses 0x28 to 0x2B.
    for (u32 b = 0; b < 4; ++b) zoa.host_write(core << 12 | slot << 2 | b, static_cast<u8>(word >> (8 * b)));
}

TEST(NativeZoa, EdgeListsKeepOrDrainTheLog) {
    auto zoa = NativeZoa::create(17, 1, 0);
    ASSERT_TRUE(zoa);
    zoa->set_external_clock(true);
    hostWord(*zoa, 0, 1, zoa::test::word(1, 3, 0x80));  // core 0 A goes negative
    hostWord(*zoa, 0, 10, zoa::test::control(zoa::Instr::SetDint));
    zoa->run_program(768);
    zoa->sync();
    const std::vector<DintEdge> expected = {{768, 2, 3}};
    EXPECT_EQ(zoa->dint_edges(), expected);
    EXPECT_EQ(zoa->dint_edges(), expected);  // reading leaves the log
    EXPECT_EQ(zoa->drain_dint_edges(), expected);
    EXPECT_TRUE(zoa->dint_edges().empty());
}

}  // namespace
}  // namespace zoa_native
