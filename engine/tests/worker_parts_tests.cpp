// The play loop's parts that need no machine: the adaptive target fill as a
// value stepped with explicit instants, the MIDI schedule, the cache's names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/cache.h"
#include "engine/usage.h"
#include "engine/worker.h"

namespace {

using namespace kwo_engine;
using std::chrono::milliseconds;
using std::chrono::seconds;
using worker::FillAdapter;

// One pass of the loop: at `at` (from the start), the shared setting and
// missing-frame count, whether the engine is ready; the target expected.
struct FillStep {
    milliseconds at;
    uint64_t setting;
    uint64_t missing;
    bool ready;
    uint64_t target;
};

struct FillCase {
    const char* name;
    uint64_t fill;
    uint64_t fill_limit;
    std::vector<FillStep> steps;
};

// clang-format off
const FillCase FILL_CASES[] = {
    {"misses before ready do not count", 4096, 22050, {
        {milliseconds(0), 4096, 0, false, 4096},
        {milliseconds(300), 4096, 700, false, 4096},
        {milliseconds(600), 4096, 700, true, 4096}}},
    {"100 missing frames raise by one block", 4096, 22050, {
        {milliseconds(0), 4096, 0, true, 4096},
        {milliseconds(300), 4096, 100, true, 4608}}},
    {"600 missing frames raise by two blocks", 4096, 22050, {
        {milliseconds(0), 4096, 0, true, 4096},
        {milliseconds(300), 4096, 600, true, 5120}}},
    {"misses within 250 ms of a raise wait for the next", 4096, 22050, {
        {milliseconds(0), 4096, 0, true, 4096},
        {milliseconds(300), 4096, 100, true, 4608},
        {milliseconds(400), 4096, 200, true, 4608},
        {milliseconds(500), 4096, 800, true, 4608},
        {milliseconds(550), 4096, 800, true, 5632}}},  // 700 waiting: two blocks
    {"a raise within 250 ms of the start waits", 4096, 22050, {
        {milliseconds(100), 4096, 10, true, 4096},
        {milliseconds(250), 4096, 10, true, 4608}}},
    {"15 s without misses lower by 256 down to the setting", 4096, 22050, {
        {milliseconds(0), 4096, 0, true, 4096},
        {milliseconds(300), 4096, 600, true, 5120},
        {milliseconds(15'299), 4096, 600, true, 5120},
        {milliseconds(15'300), 4096, 600, true, 4864},
        {milliseconds(30'299), 4096, 600, true, 4864},
        {milliseconds(30'300), 4096, 600, true, 4608},
        {milliseconds(45'300), 4096, 600, true, 4352},
        {milliseconds(60'300), 4096, 600, true, 4096},
        {milliseconds(75'300), 4096, 600, true, 4096}}},
    {"a new miss restarts the 15 s", 4096, 22050, {
        {milliseconds(0), 4096, 0, true, 4096},
        {milliseconds(300), 4096, 100, true, 4608},
        {milliseconds(10'000), 4096, 101, true, 5120},
        {milliseconds(24'999), 4096, 101, true, 5120},
        {milliseconds(25'000), 4096, 101, true, 4864}}},
    {"lowering the setting below the target takes it at once", 4096, 22050, {
        {milliseconds(0), 4096, 0, true, 4096},
        {milliseconds(300), 4096, 1000, true, 5120},
        {milliseconds(400), 2048, 1000, true, 2048}}},
    {"raising the setting lifts only a lower target", 4096, 22050, {
        {milliseconds(0), 4096, 0, true, 4096},
        {milliseconds(300), 4096, 2000, true, 6144},
        {milliseconds(400), 5000, 2000, true, 6144},
        {milliseconds(500), 8000, 2000, true, 8000}}},
    {"the cap bounds setting and raises", 4096, 6000, {
        {milliseconds(0), 9000, 0, true, 6000},
        {milliseconds(300), 9000, 5000, true, 6000}}},
    {"a fill above the limit is its own cap", 30000, 22050, {
        {milliseconds(0), 30000, 0, true, 30000},
        {milliseconds(300), 40000, 0, true, 30000}}},
};
// clang-format on

TEST(FillAdapter, Steps) {
    const auto t0 = worker::Clock::now();
    for (const FillCase& c : FILL_CASES) {
        FillAdapter fill(c.fill, c.fill_limit, 0, t0);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const FillStep& s = c.steps[i];
            EXPECT_EQ(fill.step(s.setting, s.missing, s.ready, t0 + s.at), s.target)
                << c.name << ", step " << i;
        }
    }
}

TEST(Schedule, CyclesAndOrder) {
    EXPECT_EQ(worker::cycle_of(1000, 0), 1000u);
    EXPECT_EQ(worker::cycle_of(0, 44'100), 240'000'000u);
    EXPECT_EQ(worker::cycle_of(0, 1), 5442u);  // 240,000,000 / 44,100 truncated
    EXPECT_EQ(worker::cycle_of(7, UINT64_MAX / 1000), UINT64_MAX / ENGINE_RATE + 7);
    EXPECT_EQ(worker::cycle_of(UINT64_MAX - 1, 44'100), UINT64_MAX);

    // Equal cycles keep their arrival order; an earlier one goes before them.
    worker::Schedule s;
    auto entry = [](uint8_t tag, uint64_t cycle) {
        return worker::Scheduled{TimedMidi{0, 1, {tag, 0, 0}}, cycle};
    };
    for (auto e : {entry(1, 50), entry(2, 10), entry(3, 50), entry(4, 30), entry(5, 10), entry(6, 60)})
        worker::schedule_insert(s, e);
    std::vector<uint8_t> order;
    for (const auto& e : s) order.push_back(e.midi.bytes[0]);
    EXPECT_EQ(order, (std::vector<uint8_t>{2, 5, 4, 1, 3, 6}));
}

TEST(Cache, NamesAndTemporaryFiles) {
    const std::string h(64, 'a');
    const std::filesystem::path dir = "/c";
    EXPECT_EQ(cache::snapshot_path_for(dir, h, CardMode{}), dir / (h + "-v7.snap"));
    EXPECT_EQ(cache::snapshot_path_for(dir, h, CardMode{CardMode::MD1}), dir / (h + "-md1-v7.snap"));
    EXPECT_EQ(cache::snapshot_path_for(dir, h, CardMode{CardMode::MD2}), dir / (h + "-md2-v7.snap"));

    // Unique per writer, beside the snapshot, named after it.
    const auto snap = cache::snapshot_path_for(dir, h, CardMode{});
    std::set<std::string> names;
    const std::string prefix = h + "-v7." + std::to_string(::getpid()) + ".";
    for (int i = 0; i < 3; ++i) {
        const auto tmp = cache::temporary_path_for(snap);
        EXPECT_EQ(tmp.parent_path(), dir);
        const std::string name = tmp.filename().string();
        EXPECT_TRUE(name.starts_with(prefix)) << name;
        EXPECT_TRUE(name.ends_with(".snap.tmp")) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 3u);
}

TEST(Usage, PeakResidentSizeIsInBytes) {
    std::vector<uint8_t> touched(64u << 20, 1);  // 64 MiB, every page written
    auto u = usage::process_usage();
    ASSERT_TRUE(u);
    EXPECT_GE(u->peak_rss_bytes, touched.size());
    EXPECT_LT(u->peak_rss_bytes, uint64_t(1) << 40);
    EXPECT_GT(u->minor_faults, 0u);
}

}  // namespace
