// The play loop's parts that need no machine: the adaptive target fill and
// the rests at a full ring as values stepped with explicit instants, the MIDI
// schedule, the cache's names.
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

// The worker's rests from `from` to `until` against a host that takes a
// block of frames every `period`, from `first` on, until `stop` (none after
// it); each rest lasts until the plan's time or, resting for the host's pop,
// until the next block (20 ms at most, as the worker's rests). All instants
// count from the plan's start. What the rests came to.
struct RestRun {
    uint64_t pop_rests = 0;    // rests the host's pop ended (a system call of the host's)
    uint64_t timed_rests = 0;  // rests that ended at their time
    uint64_t late = 0;         // rests that found more than one block taken
    uint64_t empty = 0;        // timed rests that found no block taken
    std::chrono::nanoseconds worst_delay{0};  // the longest from a block to the rest's end
    worker::Instant end{};                    // when the last rest ended
};

RestRun simulate_rests(worker::RestPlan& plan, worker::Instant from, std::chrono::microseconds period,
                       std::chrono::microseconds first, std::chrono::milliseconds stop,
                       std::chrono::milliseconds until) {
    const worker::Instant t0{};
    const uint64_t block = 470;
    RestRun r;
    // The first block after `t`, or none.
    auto block_after = [&](worker::Instant t) -> std::optional<worker::Instant> {
        if (t < t0 + first) return t0 + first;
        const int64_t k = (t - (t0 + first)) / period + 1;
        const worker::Instant b = t0 + first + k * period;
        if (b >= t0 + stop) return std::nullopt;
        return b;
    };
    worker::Instant now = from;
    while (now < t0 + until) {
        // The worker refills at once after a rest that found the ring low.
        const std::optional<worker::Instant> timed = plan.timed_until(now);
        const std::optional<worker::Instant> next_block = block_after(now);
        worker::Instant end;
        if (timed) {
            end = std::min(*timed, now + std::chrono::milliseconds(20));
        } else {
            end = next_block ? std::min(*next_block, now + std::chrono::milliseconds(20))
                             : now + std::chrono::milliseconds(20);
        }
        uint64_t blocks = 0;
        worker::Instant last = now;
        for (auto b = block_after(now); b && *b <= end; b = block_after(*b)) {
            ++blocks;
            last = *b;
        }
        if (blocks > 1) ++r.late;
        if (blocks != 0) r.worst_delay = std::max<std::chrono::nanoseconds>(r.worst_delay, end - last);
        if (timed) {
            ++r.timed_rests;
            if (blocks == 0 && end == *timed) ++r.empty;
            plan.after_timed_rest(end, blocks * block, blocks != 0);
        } else {
            if (blocks != 0) ++r.pop_rests;
            plan.after_pop_rest(end, blocks * block, blocks != 0);
        }
        now = end + std::chrono::microseconds(50);  // the refill
    }
    r.end = now;
    return r;
}

// Once two rests have timed the blocks, most rests end by their time just
// after a block, each taking one block; about every dozenth finds the block
// not yet taken and the next rest times the blocks again at the host's pop.
TEST(RestPlan, TimedRestsFollowTheHostsBlocks) {
    using std::chrono::microseconds;
    worker::RestPlan plan;
    const RestRun r = simulate_rests(plan, {}, microseconds(10'667), microseconds(3'000), seconds(100), seconds(10));
    EXPECT_EQ(r.late, 0u);
    EXPECT_GT(r.timed_rests, 800u);
    EXPECT_LT(r.pop_rests, r.timed_rests / 6);
    EXPECT_GE(r.pop_rests, 2u);
    EXPECT_LE(r.worst_delay, worker::RestPlan::AFTER + microseconds(100));
    EXPECT_NEAR(double(plan.period.count()), 10'667'000.0, 10'000.0);
}

// A host that stops taking frames: the timed rests stop at the first block
// that does not come, and the worker rests for the host's pop (at most its
// time) until the blocks come again, at another period, which is learned.
TEST(RestPlan, AHostThatStopsOrChangesItsBlocksIsTimedAgain) {
    using std::chrono::microseconds;
    worker::RestPlan plan;
    RestRun r = simulate_rests(plan, {}, microseconds(10'667), microseconds(0), seconds(2), seconds(3));
    EXPECT_EQ(r.late, 0u);
    EXPECT_FALSE(plan.timed_until(worker::Instant{} + seconds(3)));
    r = simulate_rests(plan, r.end, microseconds(5'805), microseconds(3'200'000), seconds(100), seconds(6));
    EXPECT_EQ(r.late, 0u);
    EXPECT_NEAR(double(plan.period.count()), 5'805'000.0, 10'000.0);
    EXPECT_LE(r.worst_delay, worker::RestPlan::AFTER + microseconds(100));
    // At once blocks twice as far apart: a timed rest that finds nothing
    // gives way to a rest until the pop, never to a late one.
    r = simulate_rests(plan, r.end, microseconds(11'610), microseconds(6'005'000), seconds(100), seconds(9));
    EXPECT_EQ(r.late, 0u);
    EXPECT_NEAR(double(plan.period.count()), 11'610'000.0, 20'000.0);
    EXPECT_LT(r.pop_rests, r.timed_rests / 6);
    // And at once twice as close again: the first timed rest finds two
    // blocks taken (the worker's host wakes it before, once the ring is half
    // empty), and the blocks are timed again.
    r = simulate_rests(plan, r.end, microseconds(5'805), microseconds(9'002'000), seconds(100), seconds(12));
    EXPECT_LE(r.late, 1u);
    EXPECT_NEAR(double(plan.period.count()), 5'805'000.0, 10'000.0);
    EXPECT_LT(r.pop_rests, r.timed_rests / 6);
}

// Blocks further apart than the worker's longest rest: a timed rest that
// ends at that limit before the block keeps the block's time.
TEST(RestPlan, RestsShorterThanTheBlocksKeepTheirTime) {
    using std::chrono::microseconds;
    worker::RestPlan plan;
    const RestRun r = simulate_rests(plan, {}, microseconds(42'667), microseconds(1'000), seconds(100), seconds(10));
    EXPECT_EQ(r.late, 0u);
    EXPECT_LT(r.pop_rests, 60u) << "of about 234 blocks";
    EXPECT_LE(r.worst_delay, worker::RestPlan::AFTER + microseconds(100));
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
