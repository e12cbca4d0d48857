/*
 * Decides when interpreted guest code is worth compiling, and keeps the table of compiled code and
 * the stop bitmaps. A dispatch asks `find` first; on a miss `tier_up` counts the visit, and a hot
 * address is built at once or handed to a worker through `submit`. Either way the finished code
 * reaches `install_entry`, which links it into the address maps, the page index and the `inside`
 * counts, and `remove` undoes those links one by one. Pending builds are tracked apart, in
 * `pending` and `covered`, which must change together.
 */
#include "jit/lib.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "jit/profile.h"

namespace sh4_jit {

std::optional<std::uint64_t> env_number(const char* text) {
    if (!text) return std::nullopt;
    std::string_view s(text);
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // One sign is dropped, and only after the blanks, so "+ 5" is refused at its inner blank and a
    // lone "+" ends as none.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 read so
        // far, a next digit of 5 gives exactly UINT64_MAX and passes; for 6 the limit is one lower
        // and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

kwo::Result<std::unique_ptr<Jit>> Jit::create() {
    kwo::Result<std::pair<codegen::Module, codegen::StepFunc>> made = codegen::new_module();
    if (!made) return std::unexpected(made.error());
    std::unique_ptr<Jit> jit(new Jit());
    jit->module = std::move(made->first);
    jit->step_func = made->second;
    // 0 turns region growth off, since `enter` grows regions only from a value of 1 up.
    jit->region_hot = env_number(std::getenv("SH4_JIT_REGION_HOT")).value_or(0);
    jit->profile = std::getenv("SH4_JIT_PROFILE") != nullptr;
    jit->workers_wanted = env_number(std::getenv("SH4_JIT_WORKERS")).value_or(2);
    return jit;
}

Jit::~Jit() {
    // Read again: the flag taken at creation only decides whether code counts its exits.
    if (std::getenv("SH4_JIT_PROFILE")) std::fputs(profile::report(*this).c_str(), stderr);
}

// ---- lookup and tier-up

std::optional<std::uint32_t> Jit::find(std::uint32_t pc, Key key) const {
    const CacheSlot& slot = entry_cache[slot_index(pc, key)];
    // The id must be tested too: an empty slot holds address 0 and mode 0, which would match a
    // lookup of exactly that pair, and `remove` clears only the id of a slot.
    if (slot.key == key && slot.address == pc && slot.id != NO_ENTRY) return slot.id;
    if (auto r = regions.find({pc, key}); r != regions.end()) return r->second;
    if (auto b = blocks.find({pc, key}); b != blocks.end()) return b->second;
    return std::nullopt;
}

bool Jit::tier_up(std::uint32_t address, Key key, bool came_from_compiled) {
    if (hot_after <= 1) return true;
    // An instruction inside installed code reached from the interpreter is
    // usually a return into the middle of a block: it counts 1/1024 visit.
    const std::uint32_t step = (!came_from_compiled && inside.contains(address)) ? 1 : 1024;
    // Counts are kept in 1/1024 visits. With `hot_after` 3 the threshold is 3072: three ordinary
    // visits reach it, or 3072 visits inside installed code.
    std::uint32_t& count = hot[{address, key}];
    count = count > 0xFFFFFFFFu - step ? 0xFFFFFFFFu : count + step;
    // 0x3FFFFF * 1024 is 0xFFFFFC00, the last product that fits 32 bits. Larger settings use the
    // value at which the count saturates, so they can still be reached.
    const std::uint32_t threshold = hot_after > 0x3FFFFF ? 0xFFFFFFFFu : hot_after * 1024;
    if (count < threshold) return false;
    // The counter starts over, so an address whose code is dropped later must become hot again.
    hot.erase({address, key});
    return true;
}

void Jit::set_hot_after(std::uint32_t n) {
    hot_after = std::max<std::uint32_t>(n, 1);
    hot.clear();
}

// ---- the table

std::uint32_t Jit::install_entry(const Region& region, std::vector<std::uint32_t> pages, bool is_region,
                                 worker::Built built) {
    Entry e;
    for (const region::Unit& unit : region.units)
        e.steps.insert(e.steps.end(), unit.steps.begin(), unit.steps.end());
    for (const StepInfo& s : e.steps) ++inside[s.address];
    if (loop_stops) set_loop_stops_of(e.steps);
    std::uint32_t id;
    // Freed ids are reused, so an id kept across a `remove` may come to name another entry.
    if (!free_ids.empty()) {
        id = free_ids.back();
        free_ids.pop_back();
    } else {
        id = static_cast<std::uint32_t>(entries.size());
        entries.emplace_back();
    }
    const region::Unit& first = region.units.front();
    e.pages = pages;
    e.exit_kinds = std::move(built.exit_kinds);
    e.code = built.code;
    // Moving the vector hands over its buffer, so the counters stay at the address compiled code
    // writes to, even when `entries` grows and moves its elements.
    e.exit_counts = std::move(built.exit_counts);
    e.address = first.address;
    e.key = first.key;
    e.cost = static_cast<std::uint32_t>(first.steps.size());
    e.is_region = is_region;
    entries[id] = std::move(e);
    if (is_region) {
        // A block at the same address and mode keeps its own entry. `find` prefers the region, and
        // falls back to the block if only the region is removed.
        regions[{first.address, first.key}] = id;
        ++regions_formed;
        region_units += region.units.size();
    } else {
        blocks[{first.address, first.key}] = id;
        ++blocks_compiled;
    }
    for (std::uint32_t page : pages) page_entries[page].push_back(id);
    ++installs;
    return id;
}

std::uint32_t Jit::info(std::uint32_t id) const {
    if (id >= entries.size() || !entries[id]) kwo::fatal("block id is not live");
    return entries[id]->cost;
}

// Takes an entry out of every table that `install_entry` and `enter` put it in; a dead or unknown
// id is ignored. The host code itself is not released here.
void Jit::remove(std::uint32_t id) {
    if (id >= entries.size() || !entries[id]) return;
    Entry e = std::move(*entries[id]);
    entries[id].reset();
    for (const StepInfo& s : e.steps) {
        auto it = inside.find(s.address);
        if (it != inside.end() && --it->second == 0) inside.erase(it);
    }
    auto& map = e.is_region ? regions : blocks;
    // A later install may have put its own id under this pair, and that mapping must survive.
    if (auto it = map.find({e.address, e.key}); it != map.end() && it->second == id) map.erase(it);
    const std::size_t slot = slot_index(e.address, e.key);
    if (entry_cache[slot].id == id) entry_cache[slot].id = NO_ENTRY;
    SlotStats& stats = slot_stats[slot];
    // Compiled code chains through this record, so it must not keep the address of removed code.
    // The record is compared by code address, as another entry may own the slot by now.
    if (stats.code == reinterpret_cast<std::uint64_t>(e.code)) {
        stats.address = 0;
        stats.key = 0;
        stats.code = 0;
        stats.cost = 0;
    }
    for (std::uint32_t page : e.pages) {
        auto it = page_entries.find(page);
        if (it == page_entries.end()) continue;
        std::erase(it->second, id);
        if (it->second.empty()) page_entries.erase(it);
    }
    free_ids.push_back(id);
    --installs;
}

// Takes back what `submit` counted for this record, step by step. Pending blocks may overlap, so
// an address stays covered until the last of them is gone.
void Jit::uncover(const Pending& p) {
    for (std::uint32_t a : p.addresses) {
        auto it = covered.find(a);
        if (it != covered.end() && --it->second == 0) covered.erase(it);
    }
}

void Jit::invalidate_pages(std::span<const std::uint32_t> addresses) {
    for (std::uint32_t address : addresses) {
        const std::uint32_t page = address >> 12;
        // `remove` edits this very list and erases it when empty, so it is looked up anew each
        // round. The listed ids must be live: `remove` ignores a dead one, and the loop would not
        // end.
        for (;;) {
            auto it = page_entries.find(page);
            if (it == page_entries.end() || it->second.empty()) break;
            remove(it->second.back());
            ++invalidated;
        }
        for (auto it = pending.begin(); it != pending.end();) {
            const std::vector<std::uint32_t>& pages = it->second.pages;
            if (std::find(pages.begin(), pages.end(), page) == pages.end()) {
                ++it;
                continue;
            }
            // The worker still finishes its build, but `receive` then finds no matching record and
            // discards it. That is also where `in_flight` goes down, not here.
            uncover(it->second);
            it = pending.erase(it);
            ++pending_dropped;
        }
    }
}

// Unlike `clear`, this keeps the `failed` set and counts what it drops.
void Jit::invalidate_all() {
    for (std::uint32_t id = 0; id < entries.size(); ++id) {
        if (!entries[id]) continue;
        remove(id);
        ++invalidated;
    }
    pending_dropped += pending.size();
    pending.clear();
    covered.clear();
}

// Empties the table but leaves the hotness counters, the stop bitmaps, the statistics and the code
// module. Forgetting `failed` gives those addresses another try.
void Jit::clear() {
    entries.clear();
    free_ids.clear();
    blocks.clear();
    regions.clear();
    page_entries.clear();
    pending.clear();
    covered.clear();
    inside.clear();
    failed.clear();
    entry_cache.fill(CacheSlot{});
    slot_stats.fill(SlotStats{});
    installs = 0;
}

void Jit::flush() {
    clear();
    ++flushes;
    if (workers) {
        // Each worker replaces its module; builds queued before the Restart
        // come back from the old one and find no pending record.
        workers->restart();
        return;
    }
    kwo::Result<std::pair<codegen::Module, codegen::StepFunc>> made = codegen::new_module();
    // On failure the old module and step function stay in use, with an empty table.
    if (!made) {
        std::fprintf(stderr, "jit: cannot restart code generation: %s\n", made.error().display().c_str());
        return;
    }
    module = std::move(made->first);
    step_func = made->second;
}

std::vector<At> Jit::block_keys() const {
    std::vector<At> keys;
    keys.reserve(blocks.size());
    for (const auto& [at, id] : blocks) keys.push_back(at);
    return keys;
}

// ---- stops

void Jit::set_loop_stops_of(std::span<const StepInfo> steps) {
    using discover::Op;
    for (const StepInfo& s : steps) {
        const Op op = discover::op_of(s.opcode);
        std::uint32_t target;
        if (op == Op::Bf || op == Op::BfS || op == Op::Bt || op == Op::BtS)
            target = discover::target8(s.address, s.opcode);
        else if (op == Op::Bra || op == Op::Bsr)
            target = discover::target12(s.address, s.opcode);
        else
            continue;
        // Only backward branches count, including a branch to itself: their targets are the loop
        // heads.
        if (target > s.address) continue;
        // Both maps get the bit, as `set_temp_stops` restores bytes from `base_stops`. Address
        // 0x8C010024 sets mask 0x04 in byte 0x1002.
        base_stops[stop_byte(target)] |= stop_bit(target);
        stops[stop_byte(target)] |= stop_bit(target);
    }
}

// Builds the maps in layers: loop and extra stops form the base, and temporary stops are added to
// `stops` alone. Bits are shared between addresses, so a loop or extra stop cannot be cleared
// singly.
void Jit::rebuild_stops() {
    base_stops.fill(0);
    if (loop_stops)
        for (const std::optional<Entry>& e : entries)
            if (e) set_loop_stops_of(e->steps);
    for (std::uint32_t a : extra_stops) base_stops[stop_byte(a)] |= stop_bit(a);
    stops = base_stops;
    for (const std::optional<std::uint32_t>& t : {temp_stop_a, temp_stop_b})
        if (t) stops[stop_byte(*t)] |= stop_bit(*t);
}

void Jit::set_loop_stops(bool on) {
    if (on == loop_stops) return;
    loop_stops = on;
    rebuild_stops();
}

void Jit::set_temp_stops(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
    if (a == temp_stop_a && b == temp_stop_b) return;
    // Both old stops are undone before either new one is set, because a whole byte is restored:
    // 0x1000 and 0x1002 share byte 0x100, so restoring it for one would wipe the other.
    for (const std::optional<std::uint32_t>& t : {temp_stop_a, temp_stop_b})
        if (t) stops[stop_byte(*t)] = base_stops[stop_byte(*t)];
    temp_stop_a = a;
    temp_stop_b = b;
    for (const std::optional<std::uint32_t>& t : {temp_stop_a, temp_stop_b})
        if (t) stops[stop_byte(*t)] |= stop_bit(*t);
}

void Jit::set_extra_stops(std::vector<std::uint32_t> list) {
    // The order of the list matters here: the same stops in another order count as a change.
    if (list == extra_stops) return;
    extra_stops = std::move(list);
    // Code discovered before may run across a new stop.
    if (!extra_stops.empty() && anything_compiled()) flush();
    rebuild_stops();
}

// ---- settings

void Jit::set_block_timing(bool on) {
    if (on == block_timing) return;
    block_timing = on;
    // Timing is chosen when code is built, so existing code and pending builds with the old
    // setting must go.
    if (anything_compiled()) flush();
}

// Without a pool this does nothing, and the number is not remembered for the next one.
void Jit::set_compile_threads(std::size_t n) {
    if (workers) workers->set_active(n);
}

// ---- asynchronous mode

kwo::Status Jit::set_async(bool on) {
    if (on == workers.has_value()) return {};
    clear();
    // Results of the old pool will not be received, so nothing else would bring this count down.
    in_flight = 0;
    if (!on) {
        workers.reset();  // joins the threads; their results are never installed
        return {};
    }
    // Only tests that a module can be made; it is discarded at once. If this or the spawn fails,
    // the table is already cleared.
    if (kwo::Result<std::pair<codegen::Module, codegen::StepFunc>> probe = codegen::new_module(); !probe)
        return std::unexpected(probe.error());
    kwo::Result<worker::Worker> pool =
        worker::Worker::spawn(std::size_t(std::max<std::uint64_t>(workers_wanted, 1)), worker_start);
    if (!pool) return std::unexpected(pool.error());
    workers.emplace(std::move(*pool));
    return {};
}

bool Jit::submit(Region region, std::vector<std::uint32_t> pages) {
    if (!workers || region.units.empty()) return false;
    const At at{region.units[0].address, region.units[0].key};
    const std::uint64_t seq = submitted_seq++;
    Pending p{std::move(pages), {}, seq};
    for (const region::Unit& unit : region.units)
        for (const StepInfo& s : unit.steps) p.addresses.push_back(s.address);
    for (std::uint32_t a : p.addresses) ++covered[a];
    // `emplace` would keep an existing record, so the old one goes first. If build 7 is replaced
    // by build 9, result 7 no longer matches the record's number and is dropped.
    if (auto old = pending.find(at); old != pending.end()) {
        uncover(old->second);
        pending.erase(old);
    }
    auto [it, inserted] = pending.emplace(at, std::move(p));
    if (!workers->submit(worker::Msg{std::move(region), seq, profile, block_timing})) {
        // No worker is left to answer: leaving the record would keep the
        // address pending for good.
        uncover(it->second);
        pending.erase(it);
        return false;
    }
    ++async_submitted;
    ++in_flight;
    return true;
}

}  // namespace sh4_jit
