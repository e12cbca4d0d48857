// The door to the machine's compiler, on a machine whose flash holds a loop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/compiler.h"
#include "jit/lib.h"

namespace kwo_engine::compiler {
namespace {

// bra $ with a nop in its slot, at the reset address.
machine::Machine looping_machine() {
    std::vector<uint8_t> flash(1u << 20, 0xFF);
    const uint8_t loop[] = {0xFE, 0xAF, 0x09, 0x00};
    std::copy(std::begin(loop), std::end(loop), flash.begin());
    machine::Machine m(std::move(flash), machine::Model::Base, std::nullopt);
    m.board.trace_io = false;
    return m;
}

Entry reset_entry(const machine::Machine& m) { return {m.cpu.pc, sh4_jit::key_of(m.cpu.sr, m.cpu.fpscr)}; }

TEST(MachineCompiler, CompilesAtOnceOrThroughTheWorkers) {
    Door& door = machine_compiler();
    machine::Machine m = looping_machine();
    EXPECT_FALSE(door.present(m));
    EXPECT_EQ(door.counters(m), std::nullopt);
    EXPECT_FALSE(door.set_async(m, true));  // no compiler yet
    ASSERT_TRUE(door.enable(m));
    EXPECT_TRUE(door.present(m));
    const Entry e = reset_entry(m);
    door.visit_entry(m, e);
    EXPECT_EQ(door.block_keys(m), std::vector<Entry>{e});
    EXPECT_EQ(door.counters(m)->installed, 1u);
    EXPECT_EQ(door.counters(m)->submitted, 0u);

    // With workers the visit submits, and a later visit installs.
    ASSERT_TRUE(door.set_async(m, true));
    door.set_compile_threads(m, 1);
    EXPECT_TRUE(door.block_keys(m).empty());
    door.visit_entry(m, e);
    EXPECT_EQ(door.counters(m)->submitted, 1u);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (door.pending(m) != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        door.visit_entry(m, e);
    }
    EXPECT_EQ(door.pending(m), 0u);
    EXPECT_EQ(door.block_keys(m), std::vector<Entry>{e});
    EXPECT_EQ(door.counters(m)->installed, 2u);

    m.run_cycles(100'000);
    EXPECT_GT(door.counters(m)->block_steps, 0u);
    door.set_block_timing(m, true);
    EXPECT_TRUE(m.block_timing);
}

}  // namespace
}  // namespace kwo_engine::compiler
