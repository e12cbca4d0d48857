#pragma once
// Units and regions: a discovered trace with the mode at every step, and the
// set of units compiled into one host function, with the rules by which units
// follow one another.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "jit/codegen.h"
#include "jit/discover.h"
#include "jit/key.h"

namespace sh4_jit::region {

using discover::StepInfo;

// The most units and steps of one region.
inline constexpr std::size_t MAX_UNITS = 64;
inline constexpr std::size_t MAX_REGION_STEPS = 1024;

// One discovered trace inside one page.
struct Unit {
    std::vector<StepInfo> steps;
    std::vector<Key> keys;  // the mode before each step
    std::uint32_t address = 0;
    Key key = 0;
    Key exit_key = 0;  // the mode after the last step

    Unit() = default;
    // Records the mode of each step: FRCHG and FSCHG toggle FR and SZ while
    // the FPU is enabled.
    Unit(std::uint32_t address, Key key, std::vector<StepInfo> steps);
};

// The successors of a unit's last step that compiled code may continue at,
// taken branch first: none when the step may not be chained after.
std::vector<std::uint32_t> end_successors(std::span<const StepInfo> steps);

// The units of one compiled function; unit 0 is the entry.
struct Region {
    std::vector<Unit> units;
    std::vector<At> returns;  // return points of the calls in the region
    std::unordered_map<At, std::size_t, AtHash> index;

    // One unit from the given steps, its return points collected.
    static Region single(std::uint32_t address, Key key, std::vector<StepInfo> steps);

    // Adds the unit at (address, key) when it fits; `total` is the running
    // step count of the growth. True when the unit is in the region afterwards.
    template <class Board>
    bool add(Board& board, std::uint32_t address, Key key, std::span<const std::uint32_t> stops,
             std::size_t& total);

    // Entry points that may follow unit u: taken conditional branches, the
    // return points of calls, and the end successors in the exit mode.
    std::vector<At> successors(std::size_t u) const;
    // The addresses unit u's code may chain to at its end: its end successors,
    // and after a chainable RTS the return points of its exit mode.
    std::vector<std::uint32_t> end_candidates(std::size_t u) const;
    // Replaces `returns` with the return points of every chainable call.
    void collect_returns();

  private:
    const Unit& unit_at(std::size_t u) const;
};

template <class Board>
bool Region::add(Board& board, std::uint32_t address, Key key, std::span<const std::uint32_t> stops,
                 std::size_t& total) {
    if (!units.empty() && discover::contains(stops, address)) return false;
    if (index.contains({address, key})) return true;
    if (units.size() >= MAX_UNITS) return false;
    std::vector<StepInfo> steps = discover::discover_with_stops(board, address, key, stops);
    if (steps.empty()) return false;
    if (total + steps.size() > MAX_REGION_STEPS) return false;
    total += steps.size();
    index.emplace(At{address, key}, units.size());
    units.emplace_back(address, key, std::move(steps));
    return true;
}

// A region grown the way the run unit grows a hot entry: the unit at
// (address, key), then every successor of every unit in order, units added
// meanwhile included. Return points are not collected.
template <class Board>
Region grow(Board& board, std::uint32_t address, Key key, std::span<const std::uint32_t> stops) {
    Region region;
    std::size_t total = 0;
    region.add(board, address, key, stops, total);
    for (std::size_t u = 0; u < region.units.size(); ++u)
        for (const At& next : region.successors(u)) region.add(board, next.first, next.second, stops, total);
    return region;
}

}  // namespace sh4_jit::region

namespace sh4_jit {

// The distinct page numbers of the units' start addresses, in first-seen
// order. Pages are physical (29-bit), so one page seen through P0, P1 and P2
// is one number.
std::vector<std::uint32_t> region_pages(const region::Region& region);

}  // namespace sh4_jit
