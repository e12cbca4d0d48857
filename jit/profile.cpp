/*
 * Turns the counters and entries of a Jit into a text report without changing them. It first
 * gathers the entries that have run and the number of steps they stand for; that number is the
 * denominator of the percentages that follow. Per-operation totals are collected in maps and pass
 * through largest and joined to become sorted, shortened lists. Region figures come from a
 * separate walk over the entries, and the listing of the costliest blocks closes the report.
 */
#include "jit/profile.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "jit/inline.h"
#include "jit/lib.h"
#include "sh4/decode.h"
#include "sh4/disasm.h"

namespace sh4_jit::profile {

namespace {

using ull = unsigned long long;

// Totals by operation name, largest first, ties in name order.
using Totals = std::map<std::string, std::uint64_t>;

// The map yields its names in order, and the stable sort keeps that order among equal totals.
std::vector<std::pair<std::string, std::uint64_t>> largest(const Totals& totals, std::size_t n) {
    std::vector<std::pair<std::string, std::uint64_t>> list(totals.begin(), totals.end());
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (list.size() > n) list.resize(n);
    return list;
}

// The format receives a percentage of t, which must not be zero. At most 24 names are listed, so
// the shares shown can add up to less than 100.
std::string joined(const Totals& totals, double t, const char* format) {
    std::string out;
    for (const auto& [name, total] : largest(totals, 24)) {
        if (!out.empty()) out += ", ";
        out += name + " " + kwo::strfmt(format, double(total) * 100.0 / t);
    }
    return out;
}

// Whether the step runs through the interpreter in compiled code of `key`:
// exactly the steps the code generator plans as interpreter steps.
bool is_helper_step(const StepInfo& s, Key key) {
    // Only the low byte of the plan is compared, so anything plan returns above it is ignored. The
    // slot opcode and the key take part, so the same opcode can count as a helper in one block and
    // not in another.
    return (inlining::plan(s.opcode, s.slot_opcode, key) & 0xFF) == inlining::PLAN_INTERPRETER;
}

}  // namespace

std::string report(const Jit& jit) {
    std::vector<const Entry*> live;
    std::uint64_t executed = 0;
    for (const std::optional<Entry>& e : jit.entries)
        if (e && e->runs > 0) {
            live.push_back(&*e);
            // Each run counts with the entry's full number of steps: 10 steps run 3 times add 30.
            // The step mix adds runs once per step, so its totals sum to this same number.
            executed += e->steps.size() * e->runs;
        }
    // With nothing executed the totals are zero too, and dividing by 1 prints zeros instead of
    // failing.
    const double t = executed == 0 ? 1.0 : double(executed);

    std::string out = kwo::strfmt(
        "jit profile: %llu block runs, %llu block steps, %zu live blocks run, exits: complete %llu mmio %llu "
        "code %llu exception %llu\n",
        ull(jit.block_runs), ull(jit.block_steps), live.size(), ull(jit.complete_runs), ull(jit.exits_mmio),
        ull(jit.exits_code), ull(jit.exits_exception));

    Totals mix, helpers;
    std::uint64_t helper_total = 0;
    for (const Entry* e : live)
        for (const StepInfo& s : e->steps) {
            const std::string name = sh4::decode::op_name(sh4::decode::decode(s.opcode));
            mix[name] += e->runs;
            if (is_helper_step(s, e->key)) {
                helpers[name] += e->runs;
                helper_total += e->runs;
            }
        }
    out += "jit profile: step mix: " + joined(mix, t, "%.1f%%") + "\n";

    out += kwo::strfmt(
        "jit profile: %llu block entries (%.1f steps per entry), %llu blocks compiled in %.0f ms\n",
        ull(jit.block_entries),
        double(jit.block_steps) / double(std::max<std::uint64_t>(jit.block_entries, 1)),
        ull(jit.blocks_compiled), double(jit.compile_nanos) / 1e6);

    std::uint64_t region_runs = 0;
    std::uint64_t by_kind[3] = {0, 0, 0};
    for (const std::optional<Entry>& e : jit.entries) {
        if (!e || !e->is_region) continue;
        region_runs += e->runs;
        // The two lists are read in parallel, so the shorter one sets the limit. Kinds of 3 and
        // above are skipped to stay inside by_kind.
        const std::size_t n = std::min(e->exit_counts.size(), e->exit_kinds.size());
        for (std::size_t i = 0; i < n; ++i)
            if (e->exit_kinds[i] < 3) by_kind[e->exit_kinds[i]] += e->exit_counts[i];
    }
    out += kwo::strfmt(
        "jit profile: regions formed %llu (%llu units), failed %llu, live region runs %llu; unit entries "
        "%llu, "
        "region edges taken %llu, chain exits from regions %llu\n",
        ull(jit.regions_formed), ull(jit.region_units), ull(jit.regions_failed), ull(region_runs),
        ull(by_kind[0]), ull(by_kind[1]), ull(by_kind[2]));

    // Helper shares are taken against all block steps, not against the helper total, so they can
    // be compared directly with the step mix.
    out +=
        kwo::strfmt("jit profile: helper steps %.2f%% of block steps: ", double(helper_total) * 100.0 / t) +
        joined(helpers, t, "%.2f%%") + "\n";

    std::vector<const Entry*> hottest = live;
    std::stable_sort(hottest.begin(), hottest.end(), [](const Entry* a, const Entry* b) {
        // The order follows steps times runs, not runs alone: 20 steps run 10 times (200) come
        // before 3 steps run 50 times (150).
        return a->steps.size() * a->runs > b->steps.size() * b->runs;
    });
    if (hottest.size() > 12) hottest.resize(12);
    for (const Entry* e : hottest) {
        out += kwo::strfmt(
            "jit profile: block %08x key %02x: %zu steps, %llu runs (%llu early), %.1f%% of steps\n",
            e->address, unsigned(e->key), e->steps.size(), ull(e->runs), ull(e->early_exits),
            double(e->steps.size() * e->runs) * 100.0 / t);
        for (const StepInfo& s : e->steps)
            out += kwo::strfmt("    %08x: %04x  %s\n", s.address, unsigned(s.opcode),
                               sh4::disasm::disassemble(s.opcode, s.address).c_str());
    }
    return out;
}

}  // namespace sh4_jit::profile
