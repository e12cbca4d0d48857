// The compiler's warm-up on a booted test OS with the machine's compiler and
// its background workers: every entry point of the hot file is submitted (or
// found inside a block already submitted) at its first visit, and the run
// loop installs the builds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/warm.h"
#include "jit/lib.h"
#include "os_fixture.h"

namespace {

using namespace engine_os;
using kwo_engine::compiler::Entry;
namespace warm = kwo_engine::warm;

TEST(WarmUpWorkers, TheHotFilesEntriesAreSubmittedAtTheirFirstVisitAndInstalled) {
    NEED_PACKAGE("nq");
    auto booted = testos::boot("nq");
    ASSERT_TRUE(booted) << booted.error().display();
    ASSERT_TRUE((*booted)->run_until_ready());
    machine::Machine& m = (*booted)->machine();
    kwo_engine::compiler::Door& door = kwo_engine::compiler::machine_compiler();

    // Entry points of the OS, compiled synchronously on a copy.
    auto copy = m.fork();
    ASSERT_TRUE(copy);
    ASSERT_TRUE(door.enable(**copy));
    (**copy).run_cycles((**copy).cycles + 4'800'000);
    const std::vector<Entry> entries = door.block_keys(**copy);
    ASSERT_GT(entries.size(), 10u);
    testos::TempDir cache;
    const std::string hash = "5e1f";
    ASSERT_TRUE(warm::write_keys(warm::hot_path(cache.path(), hash, 1), entries));

    ASSERT_TRUE(door.enable(m));
    ASSERT_TRUE(door.set_async(m, true));
    std::atomic<bool> stop{false};
    warm::warm_up(m, door, 1, true, cache.path(), hash, stop);
    const sh4_jit::Jit& j = *m.jit;
    EXPECT_GT(j.async_submitted, 0u);
    EXPECT_EQ(j.async_submitted + j.pending_hits, entries.size())
        << "each entry was submitted or found inside a block already submitted";
    EXPECT_EQ(j.blocks_compiled, j.async_installed) << "nothing was compiled on this thread";

    // The run loop's visits install the builds as they come back.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (door.pending(m) != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m.run_cycles(m.cycles + 10'000);
    }
    EXPECT_EQ(door.pending(m), 0u);
    EXPECT_GT(j.async_installed, 0u);
    for (const Entry& e : entries)
        EXPECT_TRUE(j.find(e.address, e.key) || j.inside.contains(e.address))
            << std::hex << e.address << " is compiled, or inside compiled code";
    m.run_cycles(m.cycles + 2'400'000);
    EXPECT_GT(door.counters(m)->block_steps, 0u);
}

}  // namespace
