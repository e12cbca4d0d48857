/*
 * Carries the mode through a trace and derives which units can follow one another inside one
 * compiled function. Unit's constructor walks the opcodes once, leaving a mode per step and an
 * exit mode; the successor queries then pair addresses with those modes to name entry points.
 * Going on past a unit's end or a call depends on codegen::may_chain_after. collect_returns must
 * have run on the current units before end_candidates is asked about one ending in RTS.
 */
#include "jit/region.h"

#include <algorithm>

#include "kwo/fatal.h"

namespace sh4_jit::region {

using discover::Op;
using discover::op_of;

Unit::Unit(std::uint32_t address_, Key key_, std::vector<StepInfo> steps_)
    : steps(std::move(steps_)), address(address_), key(key_) {
    keys.reserve(steps.size());
    Key k = key;
    for (const StepInfo& s : steps) {
        keys.push_back(k);
        // With FD set, FRCHG and FSCHG raise instead of toggling, so the mode passes through
        // unchanged. The push comes before this test so that keys keeps one entry per step.
        if (k & KEY_FD) continue;
        const Op op = op_of(s.opcode);
        if (op == Op::Frchg) k ^= KEY_FR;
        if (op == Op::Fschg) k ^= KEY_SZ;
    }
    exit_key = k;
}

std::vector<std::uint32_t> end_successors(std::span<const StepInfo> steps) {
    if (steps.empty()) return {};
    const StepInfo& last = steps.back();
    if (!codegen::may_chain_after(last)) return {};
    const Op op = op_of(last.opcode);
    switch (op) {
        case Op::Bf:
        case Op::BfS:
        case Op::Bt:
        case Op::BtS:
            return {discover::target8(last.address, last.opcode), last.address + 2};
        case Op::Bra:
        case Op::Bsr:
            return {discover::target12(last.address, last.opcode)};
        default:
            if (discover::is_branch(op) || last.has_slot) return {};
            return {last.address + 2};
    }
}

Region Region::single(std::uint32_t address, Key key, std::vector<StepInfo> steps) {
    Region region;
    region.units.emplace_back(address, key, std::move(steps));
    region.index.emplace(At{address, key}, 0);
    region.collect_returns();
    return region;
}

const Unit& Region::unit_at(std::size_t u) const {
    if (u >= units.size()) kwo::fatal("no unit at this region position");
    return units[u];
}

namespace {

bool is_call(Op op) { return op == Op::Bsr || op == Op::Bsrf || op == Op::Jsr; }

}  // namespace

std::vector<At> Region::successors(std::size_t u) const {
    const Unit& unit = unit_at(u);
    std::vector<At> out;
    // Stops before the last step, whose branch end_successors handles below. Comparing i + 1 also
    // keeps an empty unit from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < unit.steps.size(); ++i) {
        const StepInfo& s = unit.steps[i];
        const Op op = op_of(s.opcode);
        if (op == Op::Bf || op == Op::Bt || op == Op::BfS || op == Op::BtS)
            out.emplace_back(discover::target8(s.address, s.opcode), unit.keys[i]);
    }
    for (std::size_t i = 0; i < unit.steps.size(); ++i) {
        const StepInfo& s = unit.steps[i];
        // The return point lies past the two-byte call and its two-byte slot: a call at 0x8C001000
        // returns to 0x8C001004.
        if (s.has_slot && is_call(op_of(s.opcode)) && codegen::may_chain_after(s))
            out.emplace_back(s.address + 4, unit.keys[i]);
    }
    for (std::uint32_t a : end_successors(unit.steps)) out.emplace_back(a, unit.exit_key);
    return out;
}

std::vector<std::uint32_t> Region::end_candidates(std::size_t u) const {
    const Unit& unit = unit_at(u);
    std::vector<std::uint32_t> out = end_successors(unit.steps);
    if (unit.steps.empty()) return out;
    const StepInfo& last = unit.steps.back();
    // The result carries addresses without modes, so return points of another mode must be dropped
    // here; the caller could not tell them apart.
    if (op_of(last.opcode) == Op::Rts && codegen::may_chain_after(last))
        for (const At& r : returns)
            if (r.second == unit.exit_key) out.push_back(r.first);
    return out;
}

void Region::collect_returns() {
    returns.clear();
    for (const Unit& unit : units)
        for (std::size_t i = 0; i < unit.steps.size(); ++i) {
            const StepInfo& s = unit.steps[i];
            if (!s.has_slot || !is_call(op_of(s.opcode)) || !codegen::may_chain_after(s)) continue;
            const At point{s.address + 4, unit.keys[i]};
            if (std::find(returns.begin(), returns.end(), point) == returns.end()) returns.push_back(point);
        }
}

}  // namespace sh4_jit::region

namespace sh4_jit {

std::vector<std::uint32_t> region_pages(const region::Region& region) {
    std::vector<std::uint32_t> pages;
    for (const region::Unit& unit : region.units) {
        // Masking to 17 bits drops the area bits: 0x8C001000 and 0xAC001000 both give page
        // 0x0C001.
        const std::uint32_t page = (unit.address >> 12) & 0x1FFFF;
        if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
    }
    return pages;
}

}  // namespace sh4_jit
