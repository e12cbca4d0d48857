#pragma once
// The SH-4 compiler object: the table of compiled entry points keyed by guest
// address and mode, with its direct-mapped cache, hotness counters, stop
// bitmaps, page index for invalidation and statistics.
//
// Everything runs on the thread that owns the machine. What reads the board
// is a template over the board's type, which needs `sdram` and `area2_ram`
// (`data()`, `size()`), `read(address, width)` and `mark_code_page(address)`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jit/codegen.h"
#include "jit/discover.h"
#include "jit/key.h"
#include "jit/region.h"
#include "jit/worker.h"
#include "kwo/error.h"
#include "kwo/fatal.h"
#include "kwo/strfmt.h"

namespace sh4_jit {

using discover::StepInfo;
using region::Region;

// The id of an empty cache slot.
inline constexpr std::uint32_t NO_ENTRY = 0xFFFFFFFF;
inline constexpr std::size_t CACHE_SLOTS = 4096;
inline constexpr std::size_t STOP_BYTES = 8192;
// Above this many installs the next compile flushes first, and regions stop
// growing.
inline constexpr std::uint64_t MAX_INSTALLS = 65535;

// The cache slot (and statistics record) of (pc, key).
constexpr std::size_t slot_index(std::uint32_t pc, Key key) {
    return (((pc >> 13) ^ (pc >> 1)) & 0xFFF) ^ key;
}

// Stop bitmaps alias addresses 128 KiB apart: bit (A >> 1) & 7 of byte
// (A >> 4) & 0x1FFF.
constexpr std::size_t stop_byte(std::uint32_t address) { return (address >> 4) & 0x1FFF; }
constexpr std::uint8_t stop_bit(std::uint32_t address) { return std::uint8_t(1u << ((address >> 1) & 7)); }

struct CacheSlot {
    std::uint32_t address = 0;
    std::uint32_t id = NO_ENTRY;
    Key key = 0;
};

// The statistics of one cache slot. Compiled code reads these records to
// chain to the next entry, so their layout is fixed.
struct SlotStats {
    std::uint32_t address = 0;
    std::uint32_t key = 0;
    std::uint64_t code = 0;
    std::uint64_t cost = 0;
    std::uint64_t visits = 0;  // dispatches of this address and key since the record changed owner
};
static_assert(sizeof(SlotStats) == 32);
static_assert(offsetof(SlotStats, address) == 0);
static_assert(offsetof(SlotStats, key) == 4);
static_assert(offsetof(SlotStats, code) == 8);
static_assert(offsetof(SlotStats, cost) == 16);
static_assert(offsetof(SlotStats, visits) == 24);

// One installed compiled entry point.
struct Entry {
    std::vector<std::uint32_t> pages;  // the region's pages
    std::vector<StepInfo> steps;       // every step of every unit, in region order
    std::vector<std::uint8_t> exit_kinds;
    worker::Code code = nullptr;
    std::vector<std::uint64_t> exit_counts;  // updated by the compiled code: never reallocated
    std::uint64_t runs = 0;
    std::uint64_t early_exits = 0;
    std::uint32_t address = 0;
    std::uint32_t cost = 0;  // the first unit's step count
    bool is_region = false;
    bool region_tried = false;
    Key key = 0;
};

// A background build not yet installed.
struct Pending {
    std::vector<std::uint32_t> pages;
    std::vector<std::uint32_t> addresses;  // every step of the block
    std::uint64_t seq = 0;
};

// The host pointers through which compiled code reaches the RAM images, with
// the windows they were built for.
struct RamMap {
    std::array<std::uint8_t*, 256> pointers{};
    const std::uint8_t* sdram = nullptr;
    std::uint32_t sdram_base = 0;
    std::uint32_t sdram_size = 0;
    const std::uint8_t* area2 = nullptr;
    std::uint32_t area2_base = 0;
    std::uint32_t area2_size = 0;
};

// Reads an environment number: blanks trimmed, an optional "+", then decimal
// digits only, within 64 bits. Anything else, or an absent variable, is none.
std::optional<std::uint64_t> env_number(const char* text);

class Jit {
  public:
    // In synchronous mode, with SH4_JIT_REGION_HOT, SH4_JIT_PROFILE and
    // SH4_JIT_WORKERS read now; fails when no code module can be made.
    static kwo::Result<std::unique_ptr<Jit>> create();

    Jit(const Jit&) = delete;
    Jit& operator=(const Jit&) = delete;
    // Writes the profile to standard error when SH4_JIT_PROFILE is set now,
    // then releases everything (the workers are joined).
    ~Jit();

    // ---- the run unit's steps

    // The entry of (pc, key) from the cache, else from the maps (a region
    // wins over a block), without touching anything.
    std::optional<std::uint32_t> find(std::uint32_t pc, Key key) const;
    // Dispatch to entry `id` found for (pc, key): counts the visit, grows a
    // region once the block is hot enough, and fills the cache slot and its
    // statistics. Returns the entry to run, the new region's when one grew.
    template <class Board>
    std::uint32_t enter(Board& board, std::uint32_t pc, Key key, std::uint32_t id);
    // find, then enter.
    template <class Board>
    std::optional<std::uint32_t> lookup(Board& board, std::uint32_t pc, Key key);
    // Grows a region from (pc, key) and defines it; its id when installed.
    template <class Board>
    std::optional<std::uint32_t> grow_region(Board& board, std::uint32_t pc, Key key);
    // An address without an entry: counts the visit and, once hot, discovers,
    // compiles and enters it. The entry to run, or none to interpret.
    template <class Board>
    std::optional<std::uint32_t> compile_hot(Board& board, std::uint32_t pc, Key key,
                                             bool came_from_compiled);
    // The entry visit of (pc, key), the one the run unit makes at every
    // dispatch: with workers, finished builds are collected first; then the
    // entry is entered when compiled, otherwise counted and, once hot,
    // compiled at once (no workers) or submitted. The entry to run, or none
    // to interpret.
    template <class Board>
    std::optional<std::uint32_t> visit(Board& board, std::uint32_t pc, Key key, bool came_from_compiled);

    // ---- asynchronous mode

    // Starts or stops the worker pool; either switch clears all compiled
    // code and pending builds. The error text when no code module can be
    // made or a thread cannot be spawned: the mode stays synchronous.
    kwo::Status set_async(bool on);
    // The hook every worker thread calls first; takes effect at the next start.
    void set_worker_start(worker::StartHook hook) { worker_start = hook; }
    // Receives every finished build: verifies it against guest memory and
    // installs it, or records the failure.
    template <class Board>
    void collect(Board& board);
    // An address without an entry in asynchronous mode: counts it and, once
    // hot, discovers it and submits it to the workers.
    template <class Board>
    void submit_hot(Board& board, std::uint32_t pc, Key key, bool came_from_compiled);
    // Records `region` as pending and sends it to a worker; a submission no
    // worker takes is withdrawn at once. Whether a worker took it.
    bool submit(Region region, std::vector<std::uint32_t> pages);

    // ---- the table

    bool tier_up(std::uint32_t address, Key key, bool came_from_compiled);
    void set_hot_after(std::uint32_t n);
    template <class Board>
    std::optional<std::uint32_t> define(Board& board, const Region& region, bool is_region);
    template <class Board>
    std::uint32_t install(Board& board, const Region& region, bool is_region, worker::Built built);
    std::uint32_t info(std::uint32_t id) const;
    void remove(std::uint32_t id);
    void uncover(const Pending& pending);
    void invalidate_pages(std::span<const std::uint32_t> addresses);
    void invalidate_all();
    void clear();
    void flush();
    std::vector<At> block_keys() const;

    // ---- stops and settings

    void set_loop_stops(bool on);
    void set_temp_stops(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b);
    void set_extra_stops(std::vector<std::uint32_t> stops);
    void set_block_timing(bool on);
    void set_compile_threads(std::size_t n);
    void rebuild_stops();

    bool is_stop(std::uint32_t address) const { return stops[stop_byte(address)] & stop_bit(address); }

    // ---- state, in table order

    std::optional<worker::Worker> workers;
    codegen::Module module;
    std::vector<std::optional<Entry>> entries;
    std::vector<std::uint32_t> free_ids;
    std::array<CacheSlot, CACHE_SLOTS> entry_cache{};
    std::array<SlotStats, CACHE_SLOTS> slot_stats{};
    std::vector<std::uint32_t> extra_stops;
    std::optional<std::uint32_t> temp_stop_a;
    std::optional<std::uint32_t> temp_stop_b;
    std::unordered_map<At, std::uint32_t, AtHash> blocks;
    std::unordered_map<At, std::uint32_t, AtHash> regions;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> page_entries;
    std::array<std::uint8_t, STOP_BYTES> stops{};
    std::array<std::uint8_t, STOP_BYTES> base_stops{};
    std::unordered_map<At, std::uint32_t, AtHash> hot;
    std::unordered_map<At, Pending, AtHash> pending;
    std::unordered_set<At, AtHash> failed;
    std::unordered_map<std::uint32_t, std::uint32_t> covered;
    std::unordered_map<std::uint32_t, std::uint32_t> inside;
    std::optional<RamMap> ram_map;
    std::uint64_t installs = 0;
    std::uint64_t defined = 0;
    std::uint64_t region_hot = 0;
    std::uint64_t submitted_seq = 0;
    std::uint64_t in_flight = 0;
    std::uint64_t workers_wanted = 2;

    // Statistics; never reset.
    std::uint64_t blocks_compiled = 0;
    std::uint64_t blocks_failed = 0;
    std::uint64_t flushes = 0;
    std::uint64_t invalidated = 0;
    std::uint64_t block_runs = 0;
    std::uint64_t block_steps = 0;
    std::uint64_t interpreted_units = 0;
    std::uint64_t exits_mmio = 0;
    std::uint64_t exits_code = 0;
    std::uint64_t exits_exception = 0;
    std::uint64_t complete_runs = 0;
    std::uint64_t block_entries = 0;
    std::uint64_t compile_nanos = 0;
    std::uint64_t regions_formed = 0;
    std::uint64_t region_units = 0;
    std::uint64_t regions_failed = 0;
    std::uint64_t async_submitted = 0;
    std::uint64_t async_installed = 0;
    std::uint64_t pending_dropped = 0;
    std::uint64_t async_stale = 0;
    std::uint64_t pending_hits = 0;

    codegen::StepFunc step_func = 0;
    worker::StartHook worker_start = nullptr;
    std::uint32_t hot_after = 1;
    bool profile = false;
    bool loop_stops = false;
    bool from_compiled = false;
    bool block_timing = false;

  private:
    Jit() = default;
    // The entry table's side of install, once the pages are marked.
    std::uint32_t install_entry(const Region& region, std::vector<std::uint32_t> pages, bool is_region,
                                worker::Built built);
    void set_loop_stops_of(std::span<const StepInfo> steps);
    // One finished build: dropped when superseded, else installed when the
    // guest code is unchanged.
    template <class Board>
    void receive(Board& board, worker::Done done);
    bool anything_compiled() const { return installs != 0 || !pending.empty(); }
};

// ---- templates

template <class Board>
std::optional<std::uint32_t> Jit::define(Board& board, const Region& region, bool is_region) {
    if (region.units.empty()) kwo::fatal("region has no units");
    const std::string name =
        kwo::strfmt("sh4_%s_%llu", is_region ? "region" : "block", static_cast<unsigned long long>(defined));
    ++defined;
    kwo::Result<worker::Built> built = kwo::fail("%s", ir::PANICKED);
    try {
        built = worker::build(module, step_func, name, region, region_hot != 0, region_hot, profile, block_timing);
    } catch (const ir::Panic&) {
        built = kwo::fail("%s", ir::PANICKED);
    }
    if (!built) {
        std::fprintf(stderr, "jit: block %08x not compiled: %s\n", region.units[0].address,
                     built.error().display().c_str());
        ++blocks_failed;
        return std::nullopt;
    }
    compile_nanos += built->compile_nanos;
    return install(board, region, is_region, std::move(*built));
}

template <class Board>
std::uint32_t Jit::install(Board& board, const Region& region, bool is_region, worker::Built built) {
    if (region.units.empty()) kwo::fatal("region has no units");
    std::vector<std::uint32_t> pages = region_pages(region);
    for (std::uint32_t page : pages) board.mark_code_page(page * 4096);
    return install_entry(region, std::move(pages), is_region, std::move(built));
}

template <class Board>
std::uint32_t Jit::enter(Board& board, std::uint32_t pc, Key key, std::uint32_t id) {
    const std::size_t slot = slot_index(pc, key);
    const SlotStats& old = slot_stats[slot];
    const std::uint64_t visits = (old.address == pc && old.key == key) ? old.visits + 1 : 1;
    if (!workers && region_hot >= 1 && visits >= region_hot) {
        const Entry& e = *entries[id];
        if (!e.is_region && !e.region_tried) {
            if (std::optional<std::uint32_t> grown = grow_region(board, pc, key))
                id = *grown;
            else
                entries[id]->region_tried = true;
        }
    }
    const Entry& e = *entries[id];
    entry_cache[slot] = CacheSlot{pc, id, key};
    slot_stats[slot] = SlotStats{pc, key, reinterpret_cast<std::uint64_t>(e.code), e.cost, visits};
    return id;
}

template <class Board>
std::optional<std::uint32_t> Jit::lookup(Board& board, std::uint32_t pc, Key key) {
    const std::optional<std::uint32_t> id = find(pc, key);
    if (!id) return std::nullopt;
    return enter(board, pc, key, *id);
}

template <class Board>
std::optional<std::uint32_t> Jit::grow_region(Board& board, std::uint32_t pc, Key key) {
    if (workers || installs > MAX_INSTALLS) return std::nullopt;
    Region grown = region::grow(board, pc, key, extra_stops);
    if (grown.units.size() < 2) return std::nullopt;
    grown.collect_returns();
    std::optional<std::uint32_t> id = define(board, grown, true);
    if (!id) ++regions_failed;
    return id;
}

template <class Board>
std::optional<std::uint32_t> Jit::compile_hot(Board& board, std::uint32_t pc, Key key,
                                              bool came_from_compiled) {
    // A build that failed fails again: that address stays interpreted until
    // the table is cleared.
    if (failed.contains({pc, key})) return std::nullopt;
    if (!tier_up(pc, key, came_from_compiled)) return std::nullopt;
    std::vector<StepInfo> steps = discover::discover_with_stops(board, pc, key, extra_stops);
    if (steps.empty()) return std::nullopt;
    if (installs > MAX_INSTALLS) flush();
    const Region single = Region::single(pc, key, std::move(steps));
    const std::optional<std::uint32_t> id = define(board, single, false);
    if (!id) {
        failed.insert({pc, key});
        return std::nullopt;
    }
    return enter(board, pc, key, *id);
}

template <class Board>
std::optional<std::uint32_t> Jit::visit(Board& board, std::uint32_t pc, Key key, bool came_from_compiled) {
    if (workers) collect(board);
    if (std::optional<std::uint32_t> id = lookup(board, pc, key)) return id;
    if (!workers) return compile_hot(board, pc, key, came_from_compiled);
    submit_hot(board, pc, key, came_from_compiled);
    return std::nullopt;
}

template <class Board>
void Jit::collect(Board& board) {
    while (workers) {
        std::optional<worker::Done> done = workers->try_recv();
        if (!done) return;
        receive(board, std::move(*done));
    }
}

template <class Board>
void Jit::receive(Board& board, worker::Done done) {
    if (in_flight > 0) --in_flight;
    if (done.region.units.empty()) kwo::fatal("finished build has no units");
    const At at{done.region.units[0].address, done.region.units[0].key};
    auto it = pending.find(at);
    if (it == pending.end() || it->second.seq != done.seq) return;
    uncover(it->second);
    pending.erase(it);
    if (!done.result) {
        std::fprintf(stderr, "jit: block %08x not compiled: %s\n", at.first,
                     done.result.error().display().c_str());
        ++blocks_failed;
        failed.insert(at);
        return;
    }
    // The code the build was made from must still stand in guest memory.
    for (const region::Unit& unit : done.region.units)
        for (const StepInfo& s : unit.steps) {
            const std::optional<std::uint16_t> word = discover::fetch(board, s.address);
            if (!word || *word != s.opcode ||
                (s.has_slot && discover::fetch_slot(board, s.address + 2) != s.slot_opcode) ||
                (s.has_literal && discover::literal_of(board, discover::op_of(s.opcode), s.address, s.opcode) !=
                                      std::optional<std::uint32_t>(s.literal))) {
                ++async_stale;
                return;
            }
        }
    ++async_installed;
    compile_nanos += done.result->compile_nanos;
    install(board, done.region, false, std::move(*done.result));
}

template <class Board>
void Jit::submit_hot(Board& board, std::uint32_t pc, Key key, bool came_from_compiled) {
    // One build per (pc, key) at a time, and none starting inside a pending
    // block in any mode.
    if (pending.contains({pc, key}) || covered.contains(pc)) {
        ++pending_hits;
        return;
    }
    if (failed.contains({pc, key})) return;
    if (!tier_up(pc, key, came_from_compiled)) return;
    std::vector<StepInfo> steps = discover::discover_with_stops(board, pc, key, extra_stops);
    if (steps.empty()) return;
    if (installs > MAX_INSTALLS) flush();
    Region single = Region::single(pc, key, std::move(steps));
    // Marked now, so that a guest write during the build drops the record.
    std::vector<std::uint32_t> pages = region_pages(single);
    for (std::uint32_t page : pages) board.mark_code_page(page * 4096);
    submit(std::move(single), std::move(pages));
}

}  // namespace sh4_jit
