// The entry table: lookup, tier-up, stops, invalidation and the environment,
// on the real board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "jit/lib.h"
#include "machine/tests/jit/fixture.h"

namespace {

using sh4_jit::At;
using sh4_jit::Jit;
using sh4_jit::Key;
using sh4_jit::NO_ENTRY;
using sh4_jit::Region;
using sh4_jit::slot_index;
using sh4_jit::discover::StepInfo;

// Exercises the table of compiled code from outside, mostly without compiling: made-up regions of
// NOPs are paired with dummy host functions, installed, and the table's public state is read back.
// An install fills the maps, a lookup fills the direct-mapped cache and counts visits, and
// removal, invalidation and clearing must undo all of it together. check_invariants recomputes the
// redundant structures from the live entries to catch any that drift apart. Other tests put real
// SH-4 words on the board and go through compile_hot, which counts visits, discovers steps, builds
// and enters the result. The rest cover the environment variables and the stop bitmaps.
constexpr std::uint16_t NOP = 0x0009;

// Distinct host functions, so that entries differ in their code pointers.
template <int N>
std::uint64_t code_fn(std::uint64_t) {
    return 0;
}
// The tests only compare these pointers to tell which install an entry or record came from.
constexpr sh4_jit::worker::Code CODES[] = {code_fn<0>, code_fn<1>, code_fn<2>, code_fn<3>};

// Jit::create reads the SH4_JIT_ variables, so a test that sets them must do it before this call.
std::unique_ptr<Jit> make_jit() {
    auto jit = Jit::create();
    EXPECT_TRUE(jit);
    return std::move(*jit);
}

// Steps lie two bytes apart, with no slot word and not delayed: nops(0x8C000100, 3) covers
// 0x8C000100, 0x8C000102 and 0x8C000104.
std::vector<StepInfo> nops(std::uint32_t address, std::size_t n) {
    std::vector<StepInfo> steps;
    for (std::size_t i = 0; i < n; ++i) steps.push_back({address + 2 * std::uint32_t(i), NOP, 0, false});
    return steps;
}

// A region of one unit of n NOPs per start, in order; unit 0 is the entry.
Region region_of(std::initializer_list<std::pair<std::uint32_t, std::size_t>> units, Key key = 0) {
    // The index is taken before the unit is appended, so it equals the unit's position. Two equal
    // starts would break that match: emplace ignores the second while the unit is still added.
    Region r;
    for (const auto& [address, n] : units) {
        r.index.emplace(At{address, key}, r.units.size());
        r.units.emplace_back(address, key, nops(address, n));
    }
    return r;
}

// Stands in for a finished build. exit_kinds gets one 0 per unit and a closing 2, so three units
// give {0, 0, 0, 2}, which InstallRecordsTheEntry expects back.
sh4_jit::worker::Built built(const Region& r, int code = 0) {
    sh4_jit::worker::Built b;
    b.exit_kinds.assign(r.units.size(), 0);
    b.exit_kinds.push_back(2);
    b.code = CODES[code];
    return b;
}

// The number of units decides the map: one unit is installed as a block, two or more as a region.
std::uint32_t install(Jit& jit, machine::Board& board, const Region& r, int code = 0) {
    return jit.install(board, r, r.units.size() > 1, built(r, code));
}

// The table's invariants: map entries name live entries of their own address
// and key, cache slots hold nothing or such an entry, page lists name exactly
// the entries' pages, and `inside` counts every step of every live entry.
void check_invariants(const Jit& jit) {
    // Checks run from the maps to the entries and not back, because a live entry may be unmapped:
    // a second install at the same address and key takes over the map and leaves the older entry
    // alive.
    std::set<std::uint32_t> mapped;
    for (const auto* map : {&jit.blocks, &jit.regions})
        for (const auto& [at, id] : *map) {
            // A failed ASSERT returns from this function only. The caller goes on, which is why
            // the random test looks at HasFailure afterwards.
            ASSERT_LT(id, jit.entries.size());
            ASSERT_TRUE(jit.entries[id]) << id;
            EXPECT_EQ(jit.entries[id]->address, at.first);
            EXPECT_EQ(jit.entries[id]->key, at.second);
            EXPECT_EQ(jit.entries[id]->is_region, map == &jit.regions);
            EXPECT_TRUE(mapped.insert(id).second) << "id " << id << " mapped twice";
        }
    for (std::size_t i = 0; i < jit.entry_cache.size(); ++i) {
        const sh4_jit::CacheSlot& s = jit.entry_cache[i];
        // An empty slot is fine, since install does not fill the cache. A filled one must not
        // outlive its entry, or a lookup could hand out an id that was freed or reused.
        if (s.id == NO_ENTRY) continue;
        ASSERT_LT(s.id, jit.entries.size());
        ASSERT_TRUE(jit.entries[s.id]) << "slot " << i;
        EXPECT_EQ(jit.entries[s.id]->address, s.address);
        EXPECT_EQ(jit.entries[s.id]->key, s.key);
    }
    // Multisets keep duplicates, so an id listed twice for one page shows up as a difference.
    std::map<std::uint32_t, std::multiset<std::uint32_t>> pages;
    std::map<std::uint32_t, std::uint32_t> inside;
    std::uint64_t live = 0;
    for (std::uint32_t id = 0; id < jit.entries.size(); ++id) {
        if (!jit.entries[id]) continue;
        ++live;
        for (std::uint32_t p : jit.entries[id]->pages) pages[p].insert(id);
        // Overlapping entries add up: a step address shared by two live entries must be counted 2,
        // and removing one of them must leave 1.
        for (const StepInfo& s : jit.entries[id]->steps) ++inside[s.address];
    }
    std::map<std::uint32_t, std::multiset<std::uint32_t>> listed;
    for (const auto& [p, ids] : jit.page_entries) listed[p] = {ids.begin(), ids.end()};
    // Whole maps are compared, so a page whose last entry has gone must lose its key. An empty
    // list left behind fails here, and so does a zero count in `inside` below.
    EXPECT_EQ(listed, pages);
    const std::map<std::uint32_t, std::uint32_t> counted(jit.inside.begin(), jit.inside.end());
    EXPECT_EQ(counted, inside);
    // Despite the name, this counts the entries now live, not the installs made so far.
    EXPECT_EQ(jit.installs, live);
}

// Each test gets a fresh board and table. Tests that loop over cases declare a local `jit` that
// hides this one, so that no case sees the entries or counts of another.
class JitTable : public ::testing::Test {
  protected:
    std::unique_ptr<machine::Board> board = jit_test::plain_board();
    std::unique_ptr<Jit> jit = make_jit();
};

// The expected values agree with the halfword number folded onto its upper bits in 12 bits, then
// xored with the key. For 0x8C003236 that is 0x91B ^ 1 = 0x91A, and for 0x8C002000 with key 0x7F
// it is 1 ^ 0x7F = 0x7E.
TEST_F(JitTable, SlotIndexXorsTheKey) {
    struct Case {
        std::uint32_t pc;
        Key key;
        std::size_t index;
    };
    const Case cases[] = {
        {0x8C001234, 0, 0x91A},    {0x8C001234, 5, 0x91F}, {0x8C002000, 0, 0x001},
        {0x8C002000, 0x7F, 0x07E}, {0x8C003236, 0, 0x91A},  // collides with the first
    };
    for (const Case& c : cases) EXPECT_EQ(slot_index(c.pc, c.key), c.index) << std::hex << c.pc;
}

// Keys 0 and 1 differ in the lowest index bit, so the two modes cannot evict each other. The
// record's cost is the step count of the entry's first unit, here 3.
TEST_F(JitTable, TwoModesOfOneAddressUseTwoSlots) {
    const std::uint32_t pc = 0x8C001234;
    const std::uint32_t a = install(*jit, *board, region_of({{pc, 2}}, 0), 0);
    const std::uint32_t b = install(*jit, *board, region_of({{pc, 3}}, 1), 1);
    EXPECT_EQ(jit->lookup(*board, pc, 0), a);
    EXPECT_EQ(jit->lookup(*board, pc, 1), b);
    EXPECT_EQ(jit->entry_cache[slot_index(pc, 0)].id, a);
    EXPECT_EQ(jit->entry_cache[slot_index(pc, 1)].id, b);
    EXPECT_EQ(jit->slot_stats[slot_index(pc, 1)].cost, 3u);
    EXPECT_EQ(jit->slot_stats[slot_index(pc, 1)].code, reinterpret_cast<std::uint64_t>(CODES[1]));
    check_invariants(*jit);
}

// Losing a cache slot must not lose the entry: the maps still hold both, and the next lookup
// refills the slot. The visit count belongs to the slot's present owner, so the first address
// comes back with 1 and not 3.
TEST_F(JitTable, CollidingAddressesEvictEachOtherAndRefillFromTheMaps) {
    const std::uint32_t p1 = 0x8C001234, p2 = 0x8C003236;
    ASSERT_EQ(slot_index(p1, 0), slot_index(p2, 0));
    const std::size_t slot = slot_index(p1, 0);
    const std::uint32_t a = install(*jit, *board, region_of({{p1, 1}}), 0);
    const std::uint32_t b = install(*jit, *board, region_of({{p2, 1}}), 1);
    EXPECT_EQ(jit->entry_cache[slot].id, NO_ENTRY);  // install leaves the cache to the lookup
    EXPECT_EQ(jit->lookup(*board, p1, 0), a);
    EXPECT_EQ(jit->lookup(*board, p1, 0), a);
    EXPECT_EQ(jit->slot_stats[slot].visits, 2u);
    EXPECT_EQ(jit->lookup(*board, p2, 0), b);
    EXPECT_EQ(jit->entry_cache[slot].address, p2);
    EXPECT_EQ(jit->slot_stats[slot].visits, 1u);  // the record changed owner
    EXPECT_EQ(jit->find(p1, 0), a);               // a miss served from the map
    EXPECT_EQ(jit->lookup(*board, p1, 0), a);
    EXPECT_EQ(jit->entry_cache[slot].address, p1);
    EXPECT_EQ(jit->entry_cache[slot].id, a);
    // The find above did not count as a visit, or this would be 2.
    EXPECT_EQ(jit->slot_stats[slot].visits, 1u);
    EXPECT_EQ(jit->find(0x8C005238, 0), std::nullopt);
    check_invariants(*jit);
}

// A block and a region can be live at one address and key because they sit in separate maps.
// Removing the region therefore uncovers the block again without a new build.
TEST_F(JitTable, RegionEntryWinsOverBlockEntry) {
    const std::uint32_t pc = 0x8C000100;
    const std::uint32_t block = install(*jit, *board, region_of({{pc, 2}}), 0);
    const std::uint32_t region = install(*jit, *board, region_of({{pc, 2}, {pc + 0x40, 1}}), 1);
    EXPECT_EQ(jit->find(pc, 0), region);
    EXPECT_EQ(jit->blocks.at({pc, 0}), block);
    EXPECT_EQ(jit->regions.at({pc, 0}), region);
    EXPECT_EQ(jit->regions_formed, 1u);
    EXPECT_EQ(jit->region_units, 2u);
    EXPECT_EQ(jit->blocks_compiled, 1u);
    // Only blocks are listed as keys.
    EXPECT_EQ(jit->block_keys(), std::vector<At>({{pc, 0}}));
    jit->remove(region);
    EXPECT_EQ(jit->find(pc, 0), block);
    check_invariants(*jit);
}

// The second install takes over the map entry while the first id stays live. Removing the first
// must compare ids before it touches the map, the cache slot or the record, or it would unhook its
// successor.
TEST_F(JitTable, RemoveOfARemappedIdLeavesTheMapAlone) {
    const std::uint32_t pc = 0x8C000100;
    const std::size_t slot = slot_index(pc, 0);
    const std::uint32_t old_id = install(*jit, *board, region_of({{pc, 2}}), 0);
    const std::uint32_t new_id = install(*jit, *board, region_of({{pc, 4}}), 1);
    EXPECT_EQ(jit->lookup(*board, pc, 0), new_id);
    jit->remove(old_id);
    EXPECT_EQ(jit->blocks.at({pc, 0}), new_id);
    EXPECT_EQ(jit->entry_cache[slot].id, new_id);
    EXPECT_EQ(jit->slot_stats[slot].code, reinterpret_cast<std::uint64_t>(CODES[1]));
    EXPECT_EQ(jit->info(new_id), 4u);
    check_invariants(*jit);
    // Removing the mapped id empties the slot and the record, but keeps the visits.
    jit->remove(new_id);
    EXPECT_EQ(jit->find(pc, 0), std::nullopt);
    EXPECT_EQ(jit->entry_cache[slot].id, NO_ENTRY);
    const sh4_jit::SlotStats& st = jit->slot_stats[slot];
    EXPECT_EQ(std::vector<std::uint64_t>({st.address, st.key, st.code, st.cost, st.visits}),
              std::vector<std::uint64_t>({0, 0, 0, 0, 1}));
    // Ids are reused last in, first out; removing an empty slot changes nothing.
    jit->remove(new_id);
    EXPECT_EQ(jit->free_ids, std::vector<std::uint32_t>({old_id, new_id}));
    EXPECT_EQ(install(*jit, *board, region_of({{pc, 1}})), new_id);
    check_invariants(*jit);
}

// Separates two ways of emptying the table. invalidate_all frees the entries one by one and keeps
// the failed set, while clear drops the entry list itself and the failed set. Both keep the visit
// counts and the stops.
TEST_F(JitTable, ClearRestartsIdsWhileInvalidateAllKeepsHotFailedAndStops) {
    jit->set_hot_after(3);
    EXPECT_FALSE(jit->tier_up(0x8C000800, 0, true));
    jit->failed.insert({0x8C000900, 0});
    jit->set_extra_stops({0x8C000A00});
    jit->set_temp_stops(0x8C000B00, std::nullopt);
    const std::vector<std::uint32_t> ids = {install(*jit, *board, region_of({{0x8C000000, 1}})),
                                            install(*jit, *board, region_of({{0x8C001000, 1}}))};
    EXPECT_EQ(ids, std::vector<std::uint32_t>({0, 1}));
    jit->pending[{0x8C002000, 0}] = sh4_jit::Pending{{0x0C002}, {0x8C002000}, 0};
    // Goes with the pending build above, whose one step address has to be counted here for the
    // drop to take it out again.
    jit->covered[0x8C002000] = 1;
    const auto stops = jit->stops;

    jit->invalidate_all();
    EXPECT_EQ(jit->invalidated, 2u);
    EXPECT_EQ(jit->pending_dropped, 1u);
    EXPECT_TRUE(jit->pending.empty() && jit->covered.empty() && jit->blocks.empty());
    EXPECT_EQ(jit->hot.size(), 1u);
    EXPECT_EQ(jit->failed.size(), 1u);
    EXPECT_EQ(jit->stops, stops);
    // Id 1 and not 0, because the id freed last is handed out first.
    EXPECT_EQ(install(*jit, *board, region_of({{0x8C000000, 1}})), 1u);  // freed ids are reused
    check_invariants(*jit);

    jit->clear();
    EXPECT_TRUE(jit->entries.empty() && jit->free_ids.empty() && jit->failed.empty());
    EXPECT_EQ(jit->installs, 0u);
    EXPECT_EQ(jit->hot.size(), 1u);
    EXPECT_EQ(jit->stops, stops);
    // With the entry list and the free list both gone, numbering starts again at 0.
    EXPECT_EQ(install(*jit, *board, region_of({{0x8C000000, 1}})), 0u);
    EXPECT_EQ(jit->invalidated, 2u);  // statistics are never reset
    check_invariants(*jit);
}

// Runs 3000 mixed operations from a fixed seed and checks the table after each, so a failure names
// the first operation that broke it. Few pages and starts are used on purpose to make overlaps,
// replacements and id reuse frequent.
TEST_F(JitTable, RandomSequenceKeepsTheInvariants) {
    std::mt19937 rng(2026);
    // The distribution includes both ends, so this gives 0 to n - 1 and n must not be 0.
    const auto pick = [&](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
    };
    // Starts on four pages, seen through P1 and P2, in two modes.
    const auto start = [&]() {
        // Eight neighbouring starts with up to four steps each overlap often, and the two segments
        // give different addresses on the same physical page.
        return (pick(2) ? 0x8C000000u : 0xAC000000u) + 0x1000 * pick(4) + 2 * pick(8);
    };
    for (int op = 0; op < 3000; ++op) {
        switch (pick(8)) {
            case 0:
            case 1:
                install(*jit, *board, region_of({{start(), 1 + pick(4)}}, Key(pick(2))), int(pick(4)));
                break;
            case 2: {
                const Key key = Key(pick(2));
                const std::uint32_t a = start();
                std::uint32_t b = start();
                // Two units at one start would leave the region's index and unit list out of step,
                // so the second moves up by 0x100, still on its page.
                if (b == a) b += 0x100;
                install(*jit, *board, region_of({{a, 1 + pick(3)}, {b, 1 + pick(3)}}, key), int(pick(4)));
                break;
            }
            case 3:
                // The range goes one past the last id, so ids that were never given out are tried
                // as well as freed ones. Both must be ignored. The extra one also keeps pick's
                // argument above 0 on an empty table.
                jit->remove(pick(std::uint32_t(jit->entries.size()) + 1));
                break;
            case 4: {
                // A physical address, so entries installed through P1 and through P2 go together.
                const std::vector<std::uint32_t> pages = {0x0C000000u + 0x1000 * pick(4)};
                jit->invalidate_pages(pages);
                break;
            }
            case 5:
            case 6:
                jit->lookup(*board, start(), Key(pick(2)));
                break;
            case 7:
                // A full wipe comes about once in 80 operations, some 37 times in the run, which
                // gives the table time to fill in between.
                if (pick(10) == 0) pick(2) ? jit->clear() : jit->invalidate_all();
                break;
        }
        check_invariants(*jit);
        if (::testing::Test::HasFailure()) FAIL() << "after operation " << op;
    }
}

// EXPECT_DEATH runs its statement in a child process, so the table here is still usable after each
// one. An id that was never given out and one that was freed end with the same message.
TEST(JitTableDeath, InfoOfAnEmptySlotAndInstallWithoutUnitsAreFatal) {
    auto board = jit_test::plain_board();
    auto jit = make_jit();
    EXPECT_DEATH(jit->info(0), "block id is not live");
    const std::uint32_t id = install(*jit, *board, region_of({{0x8C000000, 1}}));
    jit->remove(id);
    EXPECT_DEATH(jit->info(id), "block id is not live");
    EXPECT_DEATH(jit->install(*board, Region{}, false, {}), "region has no units");
    EXPECT_DEATH(jit->define(*board, Region{}, false), "region has no units");
}

// Pages are physical page numbers without duplicates: the first and third units both lie on
// 0x0C000 and the second on 0x0C003. The steps of all units are joined, 3 + 2 + 1 = 6, so steps[3]
// opens the second unit, while the cost is that of the entry unit alone.
TEST_F(JitTable, InstallRecordsTheEntry) {
    const Region r = region_of({{0x8C000FF0, 3}, {0xAC003000, 2}, {0x0C000800, 1}});
    const std::uint32_t id = install(*jit, *board, r, 2);
    const sh4_jit::Entry& e = *jit->entries[id];
    EXPECT_EQ(e.pages, std::vector<std::uint32_t>({0x0C000, 0x0C003}));
    EXPECT_EQ(e.steps.size(), 6u);
    EXPECT_EQ(e.steps[3].address, 0xAC003000u);
    EXPECT_EQ(e.exit_kinds, std::vector<std::uint8_t>({0, 0, 0, 2}));
    EXPECT_EQ(e.code, CODES[2]);
    EXPECT_EQ(e.address, 0x8C000FF0u);
    EXPECT_EQ(e.cost, 3u);
    EXPECT_TRUE(e.is_region);
    EXPECT_FALSE(e.region_tried);
    // The board now reports writes to both pages.
    board->write16(0x0C003000, 1);
    board->write16(0x0C000000, 1);
    board->write16(0x0C001000, 1);
    // Reported as page base addresses in the order written. The write to 0x0C001000 is missing
    // because no entry has code on that page.
    EXPECT_EQ(board->written_code_pages, std::vector<std::uint32_t>({0x0C003000, 0x0C000000}));
}

// ---- tier-up

TEST_F(JitTable, TierUpCountsVisitsInUnitsOf1024) {
    struct Case {
        const char* name;
        std::uint32_t hot_after;
        bool from_compiled;
        bool inside_installed_code;
        std::uint32_t visits;
    };
    // clang-format off
    const Case cases[] = {
        {"threshold 1", 1, false, true, 1},
        {"from compiled code", 3, true, false, 3},
        {"from the interpreter", 3, false, false, 3},
        {"from compiled code into installed code", 3, true, true, 3},
        {"from the interpreter into installed code", 3, false, true, 3072},
        {"threshold 0 counts as 1", 0, false, true, 1},
    };
    // clang-format on
    const std::uint32_t pc = 0x8C000104;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto jit = make_jit();
        // Four steps from 0x8C000100 reach 0x8C000106, so the tested address lies inside the block
        // without being its start.
        if (c.inside_installed_code) install(*jit, *board, region_of({{0x8C000100, 4}}));
        jit->set_hot_after(c.hot_after);
        // The visit that returns true is included in the count. The limit of 10000 ends the loop
        // if the address never gets hot.
        std::uint32_t visits = 1;
        while (!jit->tier_up(pc, 0, c.from_compiled) && visits < 10000) ++visits;
        EXPECT_EQ(visits, c.visits);
        EXPECT_FALSE(jit->hot.contains({pc, 0}));  // a hot address leaves the counters
    }
}

TEST_F(JitTable, TierUpSaturates) {
    // 0x400000 visits would be 2^32 units: the threshold saturates instead of
    // wrapping to 0.
    jit->set_hot_after(0x400000);
    EXPECT_FALSE(jit->tier_up(0x8C000000, 0, true));
    // The count saturates too, and the saturated count reaches the threshold.
    jit->hot[{0x8C000000, 0}] = 0xFFFFFF00;
    EXPECT_TRUE(jit->tier_up(0x8C000000, 0, true));
    jit->set_hot_after(0x3FFFFF);
    // The threshold is now 0x3FFFFF * 1024 = 0xFFFFFC00. One visit adds 0x400 and gives
    // 0xFFFFF400, still below it. The count is written after set_hot_after because that call drops
    // all counts.
    jit->hot[{0x8C000000, 0}] = 0xFFFFF000;
    EXPECT_FALSE(jit->tier_up(0x8C000000, 0, true));
    EXPECT_EQ(jit->hot.at({0x8C000000, 0}), 0xFFFFF400u);
}

// Clearing the table keeps the counts of addresses not yet hot: two visits before the clear and
// one after make three. Setting the threshold drops them even when the value stays 3.
TEST_F(JitTable, CountsAfterClearAndSetHotAfter) {
    jit->set_hot_after(3);
    const std::uint32_t counting = 0x8C000000, was_hot = 0x8C000100;
    EXPECT_FALSE(jit->tier_up(counting, 0, true));
    EXPECT_FALSE(jit->tier_up(counting, 0, true));
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(jit->tier_up(was_hot, 0, true));
    EXPECT_TRUE(jit->tier_up(was_hot, 0, true));
    jit->clear();
    // The address still counting keeps its count; the one that was hot starts again.
    EXPECT_FALSE(jit->tier_up(was_hot, 0, true));
    EXPECT_TRUE(jit->tier_up(counting, 0, true));
    // A new threshold drops every count.
    EXPECT_FALSE(jit->tier_up(counting, 0, true));
    jit->set_hot_after(3);
    EXPECT_TRUE(jit->hot.empty());
    EXPECT_FALSE(jit->tier_up(was_hot, 0, true));
    EXPECT_FALSE(jit->tier_up(was_hot, 0, true));
    EXPECT_TRUE(jit->tier_up(was_hot, 0, true));
}

// NOP, NOP, RTS, NOP at 0x8C000100.
void put_block(machine::Board& board) { jit_test::put_words(board, 0x8C000100, {NOP, NOP, 0x000B, NOP}); }

// The first call only counts and the second reaches the threshold and builds. The block costs 3
// for its four words because RTS and its delay slot are one step.
TEST_F(JitTable, CompileHotDefinesAndEntersTheBlock) {
    put_block(*board);
    const std::uint32_t pc = 0x8C000100;
    jit->set_hot_after(2);
    EXPECT_EQ(jit->compile_hot(*board, pc, 0, false), std::nullopt);
    const std::optional<std::uint32_t> id = jit->compile_hot(*board, pc, 0, false);
    ASSERT_TRUE(id);
    EXPECT_EQ(jit->info(*id), 3u);
    EXPECT_EQ(jit->blocks_compiled, 1u);
    EXPECT_EQ(jit->defined, 1u);
    EXPECT_EQ(jit->entry_cache[slot_index(pc, 0)].id, *id);
    // compile_hot enters the new block in the cache itself and counts this as its first visit.
    EXPECT_EQ(jit->slot_stats[slot_index(pc, 0)].visits, 1u);
    EXPECT_EQ(jit->lookup(*board, pc, 0), id);
    // Nothing to discover: interpret.
    jit->set_hot_after(1);
    EXPECT_EQ(jit->compile_hot(*board, 0x04000000, 0, false), std::nullopt);
    EXPECT_EQ(jit->compile_hot(*board, 0x8C000101, 0, false), std::nullopt);
    EXPECT_EQ(jit->defined, 1u);
    check_invariants(*jit);
}

// A failure is remembered per address and key, so the three visits cost one build, and the same
// address with key 1 is still tried. flush forgets the failures but not the statistics, hence
// blocks_failed stays 1.
TEST_F(JitTable, AFailedBuildIsNotRetriedUntilTheTableIsCleared) {
    put_block(*board);
    ASSERT_TRUE(jit->compile_hot(*board, 0x8C000100, 0, false));
    // The next build reuses the first one's function name, which the module
    // refuses: that build fails.
    jit->defined = 0;
    const std::uint32_t pc = 0x8C000102;
    // The failed build may write to stderr, so its output is kept out of the test log. The capture
    // must be ended below before another can start.
    testing::internal::CaptureStderr();
    for (int visit = 0; visit < 3; ++visit) EXPECT_EQ(jit->compile_hot(*board, pc, 0, false), std::nullopt) << visit;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(jit->blocks_failed, 1u);
    EXPECT_EQ(jit->defined, 1u);  // one build was attempted
    EXPECT_TRUE(jit->failed.contains({pc, 0}));
    // Another mode of that address is another build.
    EXPECT_TRUE(jit->compile_hot(*board, pc, 1, false));
    // A flush starts a fresh module, and the address is built again.
    jit->flush();
    EXPECT_TRUE(jit->compile_hot(*board, pc, 0, false));
    EXPECT_EQ(jit->blocks_failed, 1u);
    check_invariants(*jit);
}

// The flush comes before the new block is installed, not after. That is why the block gets id 0 in
// the emptied table and is the only one counted.
TEST_F(JitTable, CompileHotFlushesAboveTheInstallLimit) {
    put_block(*board);
    jit->installs = sh4_jit::MAX_INSTALLS + 1;  // as if that many were installed
    const std::optional<std::uint32_t> id = jit->compile_hot(*board, 0x8C000100, 0, false);
    EXPECT_EQ(jit->flushes, 1u);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(jit->installs, 1u);
}

// compile_hot makes visit 1, lookups 2 to 4 return the block, and the fifth grows the region and
// already returns it. The BSR's target is 0x8C000104 + 2 * 3 = 0x8C00010A, the RTS labelled sub.
TEST_F(JitTable, RegionsGrowAfterRegionHotDispatches) {
    // BSR sub / NOP / ADD / RTS / NOP / sub: RTS / NOP: two units from 0x8C000100.
    jit_test::put_words(*board, 0x8C000100, {0xB003, NOP, 0x321C, 0x000B, NOP, 0x000B, NOP});
    // Straight code, one unit: growth gives up.
    jit_test::put_words(*board, 0x8C000200, {NOP, 0x000B, NOP});
    jit->region_hot = 5;
    const std::uint32_t pc = 0x8C000100;
    const std::optional<std::uint32_t> block = jit->compile_hot(*board, pc, 0, false);
    ASSERT_TRUE(block);
    for (int visit = 2; visit <= 4; ++visit) EXPECT_EQ(jit->lookup(*board, pc, 0), block) << visit;
    const std::optional<std::uint32_t> region = jit->lookup(*board, pc, 0);
    ASSERT_TRUE(region);
    EXPECT_NE(*region, *block);
    EXPECT_TRUE(jit->entries[*region]->is_region);
    EXPECT_FALSE(jit->entries[*block]->region_tried);  // the growth installed a region
    EXPECT_EQ(jit->entry_cache[slot_index(pc, 0)].id, *region);
    // The count carries on from block to region, as address and key are the same.
    EXPECT_EQ(jit->slot_stats[slot_index(pc, 0)].visits, 5u);
    EXPECT_EQ(jit->regions_formed, 1u);
    EXPECT_EQ(jit->region_units, 2u);
    EXPECT_EQ(jit->lookup(*board, pc, 0), region);

    const std::uint32_t single = 0x8C000200;
    const std::optional<std::uint32_t> lone = jit->compile_hot(*board, single, 0, false);
    // Visit 5 tries to grow and gives up, and the block is still what the lookup returns, then and
    // on visit 6.
    for (int visit = 2; visit <= 6; ++visit) EXPECT_EQ(jit->lookup(*board, single, 0), lone);
    EXPECT_TRUE(jit->entries[*lone]->region_tried);
    EXPECT_EQ(jit->regions_failed, 0u);  // too small is not a failure
    EXPECT_EQ(jit->regions_formed, 1u);
    check_invariants(*jit);
}

// ---- the environment

class JitEnvironment : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so a variable left set would change the tables
    // that later tests create.
    void TearDown() override {
        for (const char* name : {"SH4_JIT_REGION_HOT", "SH4_JIT_WORKERS", "SH4_JIT_PROFILE"}) unsetenv(name);
    }
    static void set(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

// A number may have white space around it and one plus sign. Anything else, including a minus
// sign, inner spaces or a value above 64 bits, gives the default: 0 for the region threshold and 2
// for the workers. The profile flag only asks whether the variable is set, so "" and "0" turn it
// on.
TEST_F(JitEnvironment, NumbersAndFlags) {
    struct Case {
        const char* region_hot;
        const char* workers;
        const char* profile;
        std::uint64_t want_region_hot;
        std::uint64_t want_workers;
        bool want_profile;
    };
    // clang-format off
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 0, 2, false},
        {"abc", "", "", 0, 2, true},
        {"0", "x", "0", 0, 2, true},
        {"+5", "0", nullptr, 5, 0, false},
        {" 5 ", "4", nullptr, 5, 4, false},
        {"\t+17\n", " +4", nullptr, 17, 4, false},
        {"18446744073709551615", "-1", nullptr, 18446744073709551615u, 2, false},
        {"18446744073709551616", "99999999999999999999", nullptr, 0, 2, false},  // 65 bits
        {"+", "++4", nullptr, 0, 2, false},
        {"5 5", "4x", nullptr, 0, 2, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.region_hot ? c.region_hot : "(unset)") << " / "
                                        << (c.workers ? c.workers : "(unset)"));
        set("SH4_JIT_REGION_HOT", c.region_hot);
        set("SH4_JIT_WORKERS", c.workers);
        set("SH4_JIT_PROFILE", c.profile);
        auto jit = make_jit();
        EXPECT_EQ(jit->region_hot, c.want_region_hot);
        EXPECT_EQ(jit->workers_wanted, c.want_workers);
        EXPECT_EQ(jit->profile, c.want_profile);
        EXPECT_EQ(jit->hot_after, 1u);
        // Creating a table only notes how many workers are wanted and starts none.
        EXPECT_FALSE(jit->workers);
    }
}

// ---- stops

TEST_F(JitTable, StopBitmapAliases128KiBApart) {
    struct Case {
        std::uint32_t stop;
        std::size_t byte;
        std::uint8_t bit;
    };
    const Case cases[] = {
        {0x8C000000, 0, 0x01}, {0x8C00000E, 0, 0x80}, {0x8C000012, 1, 0x02}, {0x8C01FFF0, 0x1FFF, 0x01}};
    for (const Case& c : cases) {
        auto jit = make_jit();
        jit->set_extra_stops({c.stop});
        EXPECT_EQ(jit->stops[c.byte], c.bit) << std::hex << c.stop;
        EXPECT_EQ(jit->base_stops[c.byte], c.bit);
        EXPECT_EQ(std::count_if(jit->stops.begin(), jit->stops.end(), [](std::uint8_t b) { return b != 0; }),
                  1);
        for (std::uint32_t alias : {c.stop + 0x20000, c.stop - 0x20000, c.stop ^ 0xA0000000})
            EXPECT_TRUE(jit->is_stop(alias)) << std::hex << alias;
        // Bit 16 is still part of the index, so half the span away is a different bit, and so is
        // the neighbouring halfword.
        EXPECT_FALSE(jit->is_stop(c.stop + 0x10000));
        EXPECT_FALSE(jit->is_stop(c.stop ^ 2));
    }
}

// A target is the branch address + 4 + 2 * displacement, so BF 0x8BFA with displacement -6 gives A
// - 8. It counts as backward when it is not above the branch itself. BT/S 0x8DFF has displacement
// -1 but lands on A + 2, so it sets no stop. Register jumps have no fixed target and set none
// either.
TEST_F(JitTable, LoopStopsAreBackwardBranchTargets) {
    constexpr std::uint32_t A = 0x8C000100;
    struct Case {
        const char* name;
        std::uint16_t opcode;
        std::optional<std::uint32_t> stop;
    };
    // clang-format off
    const Case cases[] = {
        {"BF back", 0x8BFA, A - 8},  {"BF/S back", 0x8FFE, A},  {"BT back", 0x89FC, A - 4},
        {"BT/S back", 0x8DF0, A - 28}, {"BRA back", 0xAFFE, A}, {"BSR back", 0xBF00, A + 4 - 512},
        {"BRA to itself", 0xAFFE, A}, {"BF forward", 0x8B02, std::nullopt}, {"BT/S to the next", 0x8DFF, std::nullopt},
        {"BRA forward", 0xA010, std::nullopt}, {"BSR forward", 0xB001, std::nullopt},
        {"BRAF", 0x0123, std::nullopt}, {"JMP", 0x412B, std::nullopt}, {"ADD", 0x321C, std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto jit = make_jit();
        Region r = Region::single(
            A, 0, {{A, c.opcode, NOP, sh4_jit::discover::is_delayed(sh4_jit::discover::op_of(c.opcode))}});
        jit->set_loop_stops(true);
        install(*jit, *board, r);
        const auto set_bytes =
            std::count_if(jit->stops.begin(), jit->stops.end(), [](std::uint8_t b) { return b != 0; });
        EXPECT_EQ(set_bytes, c.stop ? 1 : 0);
        if (c.stop) {
            EXPECT_TRUE(jit->is_stop(*c.stop));
        }
        // Without temporary stops the working bitmap and the base bitmap are the same.
        EXPECT_EQ(jit->stops, jit->base_stops);
        jit->set_loop_stops(false);
        EXPECT_EQ(std::count(jit->stops.begin(), jit->stops.end(), 0), 8192);
        jit->set_loop_stops(true);  // rebuilt from the live entries
        if (c.stop) {
            EXPECT_TRUE(jit->is_stop(*c.stop));
        }
    }
}

// An entry installed while loop stops are off leaves no bit, but switching them on goes through
// the live entries and finds its branch.
TEST_F(JitTable, LoopStopsOnlyWhileOn) {
    install(*jit, *board, Region::single(0x8C000100, 0, {{0x8C000100, 0xAFFE, NOP, true}}));
    EXPECT_FALSE(jit->is_stop(0x8C000100));
    jit->set_loop_stops(true);
    EXPECT_TRUE(jit->is_stop(0x8C000100));
}

// 0x8C000100 and 0x8C000102 are bits 0 and 1 of one byte. Temporary stops go into `stops` only, so
// dropping one means taking the byte back from base_stops. Zeroing it would lose the loop stop
// beside it.
TEST_F(JitTable, TemporaryStopSharingAByteWithALoopStop) {
    jit->set_loop_stops(true);
    install(*jit, *board,
            Region::single(0x8C000100, 0, {{0x8C000100, 0xAFFE, NOP, true}}));  // loop stop 0x8C000100
    jit->set_temp_stops(0x8C000102, 0x8C000200);
    EXPECT_TRUE(jit->is_stop(0x8C000100));
    EXPECT_TRUE(jit->is_stop(0x8C000102));
    EXPECT_TRUE(jit->is_stop(0x8C000200));
    EXPECT_EQ(jit->base_stops[sh4_jit::stop_byte(0x8C000102)], 0x01);
    jit->set_temp_stops(std::nullopt, 0x8C000200);
    EXPECT_TRUE(jit->is_stop(0x8C000100));  // restored from the base bitmap
    EXPECT_FALSE(jit->is_stop(0x8C000102));
    EXPECT_TRUE(jit->is_stop(0x8C000200));
    // A rebuild keeps the temporary stops.
    jit->set_loop_stops(false);
    EXPECT_FALSE(jit->is_stop(0x8C000100));
    EXPECT_TRUE(jit->is_stop(0x8C000200));
    jit->set_temp_stops(std::nullopt, std::nullopt);
    EXPECT_EQ(std::count(jit->stops.begin(), jit->stops.end(), 0), 8192);
}

// A flush needs both a new list that is not empty and something compiled or pending. In the other
// cases only the bitmap is rebuilt and installed entries survive.
TEST_F(JitTable, ExtraStopsFlushOnlyWhenNewAndNotEmpty) {
    install(*jit, *board, region_of({{0x8C000000, 1}}));
    jit->set_extra_stops({0x8C000040});
    EXPECT_EQ(jit->flushes, 1u);
    EXPECT_EQ(jit->installs, 0u);
    EXPECT_TRUE(jit->is_stop(0x8C000040));
    install(*jit, *board, region_of({{0x8C000000, 1}}));
    jit->set_extra_stops({0x8C000040});  // the same list
    EXPECT_EQ(jit->flushes, 1u);
    jit->set_extra_stops({});  // only rebuilds
    EXPECT_EQ(jit->flushes, 1u);
    EXPECT_EQ(jit->installs, 1u);
    EXPECT_FALSE(jit->is_stop(0x8C000040));
    // clear does not count as a flush, so the next increase comes from the pending build alone.
    jit->clear();
    jit->pending[{0x8C000000, 0}] = {};
    jit->set_extra_stops({0x8C000080});  // something pending
    EXPECT_EQ(jit->flushes, 2u);
    EXPECT_TRUE(jit->pending.empty());
    jit->set_extra_stops({0x8C0000C0});  // nothing compiled
    EXPECT_EQ(jit->flushes, 2u);
    EXPECT_TRUE(jit->is_stop(0x8C0000C0));
    EXPECT_FALSE(jit->is_stop(0x8C000080));
}

// Only a change of the setting flushes, and only if something is installed or pending. Asking
// again for the present value leaves the entries alone.
TEST_F(JitTable, BlockTimingFlushesOnlyWhatIsCompiled) {
    jit->set_block_timing(true);
    EXPECT_EQ(jit->flushes, 0u);
    EXPECT_TRUE(jit->block_timing);
    install(*jit, *board, region_of({{0x8C000000, 1}}));
    jit->set_block_timing(true);
    EXPECT_EQ(jit->flushes, 0u);
    jit->set_block_timing(false);
    EXPECT_EQ(jit->flushes, 1u);
    EXPECT_EQ(jit->installs, 0u);
    jit->pending[{0x8C000000, 0}] = {};
    jit->set_block_timing(true);
    EXPECT_EQ(jit->flushes, 2u);
    jit->set_compile_threads(3);  // no workers: nothing to limit
    EXPECT_FALSE(jit->workers);
}

// ---- invalidation

TEST_F(JitTable, APageWriteRemovesEveryEntryWithAUnitOnIt) {
    const std::uint32_t on_page = install(*jit, *board, region_of({{0x8C003010, 2}}));
    const std::uint32_t first_elsewhere =
        install(*jit, *board, region_of({{0x8C001000, 1}, {0x8C003100, 1}}), 1);
    const std::uint32_t other = install(*jit, *board, region_of({{0x8C001100, 1}}), 2);
    // Puts the second entry in the cache, so that check_invariants at the end would notice a slot
    // left behind by the removal.
    jit->lookup(*board, 0x8C001000, 0);
    jit->pending[{0x8C003200, 0}] = sh4_jit::Pending{{0x0C003}, {0x8C003200, 0x8C003202}, 4};
    jit->pending[{0x8C001200, 0}] = sh4_jit::Pending{{0x0C001}, {0x8C001200}, 5};
    // 0x8C003202 has a count of 2, one more than the dropped build accounts for. Dropping that
    // build must lower it to 1, while 0x8C003200 goes from 1 to 0 and loses its key.
    jit->covered = {{0x8C003200, 1}, {0x8C003202, 2}, {0x8C001200, 1}};
    const std::vector<std::uint32_t> written = {0x0C003000};
    jit->invalidate_pages(written);
    EXPECT_FALSE(jit->entries[on_page]);
    EXPECT_FALSE(jit->entries[first_elsewhere]);
    EXPECT_TRUE(jit->entries[other]);
    EXPECT_EQ(jit->find(0x8C001000, 0), std::nullopt);
    EXPECT_EQ(jit->invalidated, 2u);
    EXPECT_EQ(jit->pending_dropped, 1u);
    EXPECT_EQ(jit->pending.size(), 1u);
    EXPECT_TRUE(jit->pending.contains({0x8C001200, 0}));
    const std::unordered_map<std::uint32_t, std::uint32_t> covered = {{0x8C003202, 1}, {0x8C001200, 1}};
    EXPECT_EQ(jit->covered, covered);
    check_invariants(*jit);
}

// The segment bits of an address play no part in page matching: code entered through any of the
// three views is removed by a write through any view listed with it. The offset in the page does
// not matter either, as the last case of P1 code writes at 0xFFE.
TEST_F(JitTable, OnePageThroughP0P1AndP2) {
    struct Case {
        std::uint32_t code;
        std::uint32_t write;
    };
    const Case cases[] = {
        {0x8C020000, 0x8C020010}, {0x8C020000, 0xAC020010}, {0x8C020000, 0x0C020FFE},
        {0xAC020000, 0x8C020800}, {0x0C020000, 0xAC020002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " written at " << c.write);
        auto board = jit_test::plain_board();
        auto jit = make_jit();
        const std::uint32_t id = install(*jit, *board, region_of({{c.code, 4}}));
        EXPECT_EQ(jit->entries[id]->pages, std::vector<std::uint32_t>{0x0C020});
        board->write16(c.write & 0x1FFFFFFF, 0x1234);  // the processor's physical address
        // Takes the list and leaves the board's own empty, so the pages are handled once.
        const std::vector<std::uint32_t> written = std::exchange(board->written_code_pages, {});
        EXPECT_EQ(written, std::vector<std::uint32_t>{0x0C020000});
        jit->invalidate_pages(written);
        EXPECT_FALSE(jit->entries[id]);
        // The page's key must go with its last entry, not stay with an empty list.
        EXPECT_TRUE(jit->page_entries.empty());
    }
}

}  // namespace
