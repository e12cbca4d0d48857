// The guest program tmu_count, built with the cross compiler: it sets VBR,
// the interrupt priorities and two TMU channels, sleeps, and counts the
// underflow interrupts in SDRAM.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "machine/machine.h"

namespace machine {
namespace {

#ifdef KWO_MACHINE_GUEST_DIR
// A file that cannot be opened gives an empty vector, so the size check in SetUp is where a
// missing image has to be noticed.
std::vector<uint8_t> guest_image(const char* name) {
    std::ifstream in(std::string(KWO_MACHINE_GUEST_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
#endif

class GuestTest : public testing::Test {
  protected:
    // A skip or a fatal assertion here keeps the test body from running, so the tests may rely on
    // `image` being loaded.
    void SetUp() override {
#ifndef KWO_MACHINE_GUEST_DIR
        GTEST_SKIP() << "no SH-4 cross toolchain: guest images were not built";
#else
        image = guest_image("tmu_count.bin");
        ASSERT_TRUE(Board::check_images(image.size(), Model::Base, std::nullopt));
#endif
    }
    // Each call starts a fresh machine at reset; `image` stays in the fixture for the next boot.
    Machine boot(Model model = Model::Base) {
        Machine m(image, model, std::nullopt);
        m.board.trace_io = false;
        return m;
    }
    // Runs until the program has started its timers; returns that cycle.
    static uint64_t run_to_timer_start(Machine& m) {
        while (m.board.sh7750.tstr != 3 && m.cycles < 100000) m.run_cycles(m.cycles + 1);
        // The loop also ends here after 100,000 cycles without a start, so the caller has to check
        // tstr itself.
        return m.cycles;
    }
    // The guest's result block starts at 0x0C000100: word 0 is a marker, 1 and 2 count the TMU0
    // and TMU1 interrupts, 3 other interrupts and 4 exceptions.
    static uint32_t result(const Machine& m, unsigned word) {
        return *m.board.ram_value(0x0C000100 + 4 * word, 4);
    }

    std::vector<uint8_t> image;
};

// TMU0: TCOR 999 at peripheral clock / 4; TMU1: TCOR 99 at / 64.
constexpr uint64_t TMU0_PERIOD = (999 + 1) * 4 * 4;
// A down-counter underflows after TCOR + 1 counts. TMU0 gives 1000 * 4 * 4 = 16,000 cycles and
// TMU1 100 * 64 * 4 = 25,600, the last factor being CPU cycles per peripheral clock.
constexpr uint64_t TMU1_PERIOD = (99 + 1) * 64 * 4;

TEST_F(GuestTest, CountsMatchTheTimerArithmetic) {
    for (Model model : {Model::Base, Model::Nq}) {
        SCOPED_TRACE(model == Model::Nq ? "NQ edition" : "base model");
        Machine m = boot(model);
        const uint64_t start = run_to_timer_start(m);
        ASSERT_EQ(m.board.sh7750.tstr, 3);
        EXPECT_EQ(m.cpu.vbr & 0xFFF, 0u);
        // 403000 is 25 TMU0 periods and 3000 cycles, or 15 TMU1 periods and 19000 cycles, so the
        // counts expected there are 25 and 15.
        const uint64_t offsets[] = {403000, 1210000, 2005000, 4811000};
        for (uint64_t offset : offsets) {
            // Stay clear of the moment an underflow is raised and handled.
            ASSERT_GT(offset % TMU0_PERIOD, 500u);
            ASSERT_LT(offset % TMU0_PERIOD, TMU0_PERIOD - 500);
            ASSERT_GT(offset % TMU1_PERIOD, 500u);
            ASSERT_LT(offset % TMU1_PERIOD, TMU1_PERIOD - 500);
            // run_cycles takes an absolute cycle to reach, hence the start is added.
            m.run_cycles(start + offset);
            SCOPED_TRACE(offset);
            EXPECT_EQ(result(m, 0), 0x544D5530u);
            EXPECT_EQ(result(m, 1), offset / TMU0_PERIOD);
            EXPECT_EQ(result(m, 2), offset / TMU1_PERIOD);
            EXPECT_EQ(result(m, 3), 0u);  // no other interrupt
            EXPECT_EQ(result(m, 4), 0u);  // no exception
            // The board's own tally per event code must match the handler's count, so an interrupt
            // that is lost or taken twice shows on one side.
            EXPECT_EQ(m.board.interrupt_acks.at(0x400), offset / TMU0_PERIOD);
            EXPECT_EQ(m.board.interrupt_acks.at(0x420), offset / TMU1_PERIOD);
        }
        // Holds because every offset is at least 500 cycles from an underflow, when the handler is
        // done and the program sleeps again.
        EXPECT_TRUE(m.cpu.sleeping);
        EXPECT_FALSE(m.board.flash_written);
        EXPECT_TRUE(m.board.access_stats.empty());
    }
}

TEST_F(GuestTest, LazyAndEagerDeviceTimeEndAlike) {
    struct Variant {
        bool no_lazy, idle_skip;
    };
    // The first variant, lazy device time without idle skipping, is the reference for the other
    // three.
    const Variant variants[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    std::vector<Machine> runs;
    for (const Variant& v : variants) {
        Machine m = boot();
        m.board.no_lazy = v.no_lazy;
        m.idle_skip = v.idle_skip;
        // Several chunks, as the engine runs it.
        for (uint64_t target = 300001; target <= 2100001; target += 600000) m.run_cycles(target);
        runs.push_back(std::move(m));
    }
    const Machine& ref = runs[0];
    EXPECT_GT(result(ref, 1), 100u);
    // Shows that idle skipping really took place; without it the comparisons below would prove
    // nothing about the shortcut.
    EXPECT_EQ(runs[2].skipped_cycles > 0, true);
    for (size_t i = 1; i < runs.size(); ++i) {
        const Machine& m = runs[i];
        SCOPED_TRACE(testing::Message()
                     << "no_lazy " << variants[i].no_lazy << " idle_skip " << variants[i].idle_skip);
        // Skipped cycles still have to be counted, so the totals agree whether sleep was stepped
        // through or jumped over.
        EXPECT_EQ(m.cycles, ref.cycles);
        EXPECT_EQ(m.instructions, ref.instructions);
        EXPECT_TRUE(sh4::Cpu::same_architectural_state(m.cpu, ref.cpu));
        EXPECT_TRUE(m.board.sh7750 == ref.board.sh7750);
        EXPECT_EQ(m.board.interrupt_acks, ref.board.interrupt_acks);
        EXPECT_EQ(m.board.irl_sources, ref.board.irl_sources);
        EXPECT_EQ(m.board.dsp.frames, ref.board.dsp.frames);
        EXPECT_EQ(m.board.dsp.output, ref.board.dsp.output);
        EXPECT_EQ(m.board.settled, ref.board.settled);
        EXPECT_EQ(std::memcmp(m.board.sdram.data(), ref.board.sdram.data(), SDRAM_SIZE), 0);
    }
}

}  // namespace
}  // namespace machine
