#include "jit/codegen.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <optional>

#include "jit/footprint.h"
#include "jit/inline.h"
#include "jit/region.h"
#include "jit/runtime.h"
#include "sh4/cpu.h"

namespace sh4_jit::codegen {

using namespace asmjit;
using discover::Op;
using discover::StepInfo;
using inlining::Lower;
using inlining::StepMode;
using inlining::Vars;
using inlining::Word;

kwo::Result<std::pair<Module, StepFunc>> new_module() {
    const auto step = reinterpret_cast<StepFunc>(&runtime::jit_step);
    auto module = std::make_unique<ir::Module>(step);
    if (module->environment().arch() != Arch::kX64) return kwo::fail("the host is not x86-64");
    return std::pair<Module, StepFunc>{std::move(module), step};
}

namespace {

// The context of one emission.
struct Cx {
    ir::Function& f;
    const region::Region& region;
    bool count_leaves;
    std::uint64_t region_hot;
    unsigned slack;
    std::uint64_t* exit_counts;
    regcache::RegCache cache;
    Vars vars;
    Lower l;
    std::vector<Label> unit_blocks;
    std::vector<std::uint8_t> exit_kinds;
    Label exit_block;   // stores the run variables, then as exit_stored
    Label exit_stored;  // returns 0
    // The loop heads of the current unit (see emit_unit).
    struct Head {
        std::size_t step = 0;  // where the loop starts
        std::size_t last = 0;  // the last step that branches back to it
        // Whether its first step may leave before it sets the four words,
        // which a branch back must then set; unknown until that step is
        // emitted.
        bool words_live = true;
        bool decided = false;
        // The way in from the step before the head: the words still to be
        // put into their registers there once they prove live, and where.
        BaseNode* fall_in = nullptr;
        Vars fall_in_vars;
        Label label;
        regcache::CacheState state;  // what the head holds
    };
    std::vector<Head> heads;
    // Whether the step being emitted has a way out before its end (a slow
    // path or an interpreter step).
    bool step_exits = false;
    // Whether the first step of the first unit has one: the function's entry
    // must then read the four words into their registers, which that unit
    // expects to hold them (see emit_region).
    bool entry_words_live = true;
    // Out-of-line code (slow paths, budget exits), emitted after the units.
    std::vector<std::function<void()>> deferred;
    x86::Compiler& cc;

    Cx(ir::Function& fn, const region::Region& r, bool leaves, std::uint64_t hot, unsigned sl,
       std::uint64_t* counts, std::uint64_t cached, std::uint64_t writeback)
        : f(fn), region(r), count_leaves(leaves), region_hot(hot), slack(sl), exit_counts(counts),
          cache(fn, cached, writeback), vars(Vars::declare(fn.cc)), l{fn, cache, vars}, cc(fn.cc) {}

    void bump(std::size_t index) {
        if (!exit_counts) return;
        x86::Gp p = cc.newUIntPtr("t");
        cc.mov(p, reinterpret_cast<std::uint64_t>(exit_counts + index));
        cc.inc(x86::qword_ptr(p));
    }

    std::size_t add_kind(std::uint8_t kind) {
        exit_kinds.push_back(kind);
        return exit_kinds.size() - 1;
    }

    // Branches to `to` when (value + add) >= limit, unsigned; for counters.
    void jump_unless_fits(const inlining::Counter& c, std::int64_t add, x86::Mem limit, Label to, bool strict) {
        x86::Gp v = vars.value_plus(cc, c, add);
        cc.cmp(v, limit);
        if (strict)
            cc.jae(to);  // fits when v < limit
        else
            cc.ja(to);  // fits when v <= limit
    }

    // The cycles that must still fit under the cycle limit before steps
    // `from` to the end of unit `u` run: none with block timing (a unit then
    // runs to its end once entered), else all that these steps can take, so
    // that no step inside a unit needs a test of its own.
    std::int64_t need(std::size_t u, std::size_t from = 0) const {
        if (slack == 0) return 0;
        std::int64_t c = 0;
        const std::vector<StepInfo>& steps = region.units[u].steps;
        for (std::size_t t = from; t < steps.size(); ++t) c += steps[t].has_slot ? 2 : 1;
        return std::max<std::int64_t>(c, slack);
    }

    x86::Mem limit_of(std::int32_t offset) const { return x86::qword_ptr(f.ctx, offset); }

    // Jumps to `stop` when the address is a stop, else falls through.
    void stop_test(Word address, Label stop) {
        x86::Gp stops = cc.newUIntPtr("t");
        cc.mov(stops, x86::qword_ptr(f.ctx, RC_STOPS));
        if (address.known) {
            const std::uint32_t h = (address.value >> 1) & 0xFFFF;
            cc.test(x86::byte_ptr(stops, int32_t(h >> 3)), 1u << (h & 7));
            cc.jnz(stop);
            return;
        }
        x86::Gp h = cc.newUInt64("t");
        cc.mov(h.r32(), address.reg);
        cc.shr(h.r32(), 1);
        cc.and_(h.r32(), 0xFFFF);
        x86::Gp byte = cc.newUInt64("t");
        cc.mov(byte, h);
        cc.shr(byte, 3);
        x86::Gp bits = cc.newGpd("t");
        cc.movzx(bits, x86::byte_ptr(stops, byte));
        cc.and_(h.r32(), 7);
        cc.bt(bits, h.r32());
        cc.jc(stop);
    }

    // Jumps to `to` unless pc equals `w` (folded when pc is known).
    // Returns false when the test can never hold.
    bool pc_is(std::uint32_t w, Label to) {
        if (vars.pc.known) {
            if (vars.pc.value != w) {
                cc.jmp(to);
                return false;
            }
            return true;
        }
        vars.pc_in_register(cc);
        cc.cmp(vars.pc.reg, w);
        cc.jne(to);
        return true;
    }

    void emit_edge(std::size_t target, bool check_pc, std::uint32_t w, std::size_t kind_index, Label fallback) {
        const Vars before = vars;
        if (check_pc && vars.pc.known && vars.pc.value != w) return;  // never taken: falls through
        if (check_pc && !pc_is(w, fallback)) return;
        jump_unless_fits(vars.cycles, need(target), limit_of(RC_CYCLE_LIMIT), fallback, true);
        jump_unless_fits(vars.steps, std::int64_t(region.units[target].steps.size()), limit_of(RC_STEP_LIMIT),
                         fallback, false);
        // The stops are live: one set after the build (a loop or temporary
        // stop) must end compiled code there, also on an edge.
        stop_test({vars.pc.reg, true, region.units[target].address}, fallback);
        // A unit is entered with every register in the Cpu record.
        const regcache::CacheState held = cache.state();
        cache.store_back(~0ull);
        vars.materialize(cc);
        bump(kind_index);
        cc.jmp(unit_blocks[target]);
        vars = before;
        cache.restore(held);
    }

    // The leave through the exit kind `kind` (appended when none is given:
    // a unit end emitted on two paths counts both through one kind).
    void emit_leave(Key key, std::optional<std::size_t> given = std::nullopt) {
        cache.store_back(~0ull);
        vars.store(cc, f.ctx, cache.cpu);
        const std::size_t kind = given ? *given : add_kind(2);
        bump(kind);
        Label none = cc.newLabel();
        // The PC just stored: its constant or its register.
        vars.pc_in_register(cc);
        const Word pc = vars.pc;
        stop_test(pc, none);
        x86::Gp record = cc.newUIntPtr("t");
        cc.mov(record, x86::qword_ptr(f.ctx, RC_SLOT_STATS));
        // The record's fields, at a constant displacement when pc is known.
        std::int32_t at = 0;
        if (pc.known) {
            at = std::int32_t((((pc.value >> 1) ^ (pc.value >> 13) ^ key) & 4095) * SLOT_SIZE);
        } else {
            x86::Gp s = cc.newUInt64("t"), t = cc.newGpd("t");
            cc.mov(s.r32(), pc.reg);
            cc.shr(s.r32(), 1);
            cc.mov(t, pc.reg);
            cc.shr(t, 13);
            cc.xor_(s.r32(), t);
            cc.xor_(s.r32(), unsigned(key));
            cc.and_(s.r32(), 4095);
            cc.shl(s, 5);
            cc.add(record, s);
        }
        if (count_leaves) {
            x86::Gp visits = cc.newUInt64("t");
            cc.mov(visits, x86::qword_ptr(record, at + SLOT_VISITS));
            cc.add(visits, 1);
            cc.mov(x86::qword_ptr(record, at + SLOT_VISITS), visits);
            x86::Gp hot = cc.newUInt64("t");
            cc.mov(hot, region_hot);
            cc.cmp(visits, hot);
            cc.je(none);
        }
        if (pc.known) {
            // Address and key side by side: one compare.
            x86::Gp owner = cc.newUInt64("t");
            cc.mov(owner, std::uint64_t(key) << 32 | pc.value);
            cc.cmp(x86::qword_ptr(record, at + SLOT_ADDRESS), owner);
            cc.jne(none);
        } else {
            cc.cmp(x86::dword_ptr(record, at + SLOT_ADDRESS), pc.reg);
            cc.jne(none);
            cc.cmp(x86::dword_ptr(record, at + SLOT_KEY), unsigned(key));
            cc.jne(none);
        }
        x86::Gp code = cc.newUInt64("t");
        cc.mov(code, x86::qword_ptr(record, at + SLOT_CODE));
        // A record holds code whenever it has an owner: only an empty one
        // (address and key 0) has none, which a known other PC never matches.
        if (!pc.known || (pc.value == 0 && key == 0)) {
            cc.test(code, code);
            cc.jz(none);
        }
        // The counters were stored just now: the registers hold what the run
        // context holds. The next entry's first unit takes at most two cycles
        // a step, all of which must fit (see need).
        x86::Gp cost = cc.newUInt64("t");
        cc.mov(cost, x86::qword_ptr(record, at + SLOT_COST));
        x86::Gp cycles = vars.value_plus(cc, vars.cycles, 0);
        if (slack != 0) cc.lea(cycles, x86::ptr(cycles, cost, 1));
        cc.cmp(cycles, x86::qword_ptr(f.ctx, RC_CYCLE_LIMIT));
        cc.jae(none);
        x86::Gp steps = vars.value_plus(cc, vars.steps, 0);
        cc.add(steps, cost);
        cc.cmp(steps, x86::qword_ptr(f.ctx, RC_STEP_LIMIT));
        cc.ja(none);
        cc.ret(code);
        cc.bind(none);
        x86::Gp zero = cc.newUInt64("t");
        cc.xor_(zero.r32(), zero.r32());
        cc.ret(zero);
    }

    // A label that stores what this path holds newer than the Cpu record and
    // returns 0 (after an interpreter step that said to leave, whose run
    // variables are in memory). Paths that hold the same registers newer
    // share one.
    std::unordered_map<std::uint64_t, Label> exit_stubs;

    Label exit_stub() {
        const std::uint64_t dirty = cache.dirty & cache.writeback;
        if (dirty == 0) return exit_stored;
        auto [it, fresh] = exit_stubs.try_emplace(dirty);
        if (fresh) {
            it->second = cc.newLabel();
            deferred.push_back([this, dirty, stub = it->second] {
                cc.bind(stub);
                cache.restore({dirty, dirty, 0});
                cache.store_back(~0ull);
                cc.jmp(exit_stored);
            });
        }
        return it->second;
    }

    // Leaves inside a unit for `target`, in the mode `key`: along the edge
    // to its unit when the region has one, else through a leave.
    void leave_to(std::uint32_t target, Key key) {
        if (auto it = region.index.find({target, key}); it != region.index.end()) {
            const std::size_t kind = add_kind(1);
            Label fallback = cc.newLabel();
            emit_edge(it->second, false, target, kind, fallback);
            cc.bind(fallback);
        }
        emit_leave(key);
    }

    // The memory pattern: `fast` runs with the host address; the slow path is
    // the interpreter step at `a`. Returns with the builder after the join.
    template <class Fast>
    void memory(const inlining::MemAccess& access, std::uint32_t a, const footprint::Footprint& fp, Fast fast) {
        step_exits = true;
        const regcache::CacheState held = cache.state();
        const Vars before = vars;
        Label slow = cc.newLabel(), join = cc.newLabel();
        x86::Gp host = check_ram(l, access, slow);
        fast(host);
        // The join keeps what the fast path loaded (the slow path reads it
        // too, out of the way) and what either path knows flushed.
        regcache::CacheState joined = cache.state();
        joined.flushed &= held.flushed & ~fp.writes;
        const Vars after = vars;
        // The slow path's step writes every word in memory: the fast path
        // must have set each.
        for (const Word* w : {&after.pc, &after.cur_insn, &after.last_step, &after.in_slot})
            if (w->clean) ir::panic("a memory step left a run variable unset");
        cc.bind(join);
        deferred.push_back([this, slow, join, before, after, a, fp, held, joined] {
            cc.bind(slow);
            cache.restore(held);
            Vars v = before;
            Lower sl{f, cache, v};
            x86::Gp status = inlining::helper_call(sl, a, fp.reads, fp.writes);
            cc.test(status, 1);
            cc.jnz(exit_stub());
            // The step ran to its end without leaving: the run variables in
            // memory now hold what the fast path computes.
            if (!after.pc.known) cc.mov(after.pc.reg, x86::dword_ptr(cache.cpu, int32_t(offsetof(sh4::Cpu, pc))));
            cache.conform(joined);
            cc.jmp(join);
        });
        cache.restore(joined);
    }

    // An interpreter step; leaves through an exit stub when it says so.
    void helper_step(const StepInfo& s, const footprint::Footprint& fp) {
        step_exits = true;
        const Op op = discover::op_of(s.opcode);
        const Vars before = vars;
        const runtime::PlainStep plain = s.has_slot || (s.address & 1) ? nullptr : runtime::plain_step(op);
        if (plain) {
            // Never leaves: no status to test.
            inlining::plain_call(l, reinterpret_cast<std::uint64_t>(plain), s.address, s.opcode, fp.reads,
                                 fp.writes);
        } else {
            x86::Gp status = inlining::helper_call(l, s.address, fp.reads, fp.writes);
            cc.test(status, 1);
            cc.jnz(exit_stub());
        }
        if (s.has_slot || discover::is_branch(op) || discover::breaks_chain(op)) {
            vars.load(cc, f.ctx, cache.cpu);
        } else {
            // A plain instruction that neither raised nor left: it advanced
            // the run variables by exactly one step. The callback advanced
            // the counters in the run context; they are read back from there
            // rather than kept across the call (see helper_call).
            vars = before;
            finish_dyn(vars, {vars.pc.reg, true, s.address + 2}, s.address, 0, 1, 1, s.address);
            cc.mov(vars.cycles.reg, x86::qword_ptr(f.ctx, RC_CYCLES));
            cc.mov(vars.steps.reg, x86::qword_ptr(f.ctx, RC_STEPS));
            vars.cycles.delta = vars.steps.delta = 0;
        }
    }

    // Jumps to `to` unless the conditional branch `op` is taken: T is 1 for
    // bt and bt/s, 0 for bf and bf/s. Right after the comparison that set T
    // the flags still tell, without a test of T.
    void jump_unless_taken(Op op, Label to) {
        const bool on_one = op == Op::Bt || op == Op::BtS;
        x86::Gp t = cache.get(footprint::T);
        if (std::optional<x86::CondCode> c = cache.t_flags(cc)) {
            cc.j(on_one ? x86::negateCond(*c) : *c, to);
            return;
        }
        cc.test(t, t);
        if (on_one)
            cc.jz(to);
        else
            cc.jnz(to);
    }

    // The loop head of the current unit at `address` in mode `key` that the
    // branch at step `from` may go back to: one at or before that step.
    const Head* head_at(const region::Unit& unit, std::uint32_t address, Key key, std::size_t from) const {
        for (const Head& h : heads)
            if (h.step <= from && unit.steps[h.step].address == address && unit.keys[h.step] == key) return &h;
        return nullptr;
    }

    // Goes back to the loop head `h` of unit u when the PC is its address
    // and the steps from there to the unit's end fit; falls through with the
    // state unchanged otherwise.
    void loop_back(std::size_t u, const Head& h) {
        const region::Unit& unit = region.units[u];
        const std::size_t head = h.step;
        const std::uint32_t target = unit.steps[head].address;
        Label no = cc.newLabel();
        const Vars before = vars;
        const regcache::CacheState held = cache.state();
        if (pc_is(target, no)) {
            jump_unless_fits(vars.cycles, need(u, head), limit_of(RC_CYCLE_LIMIT), no, true);
            jump_unless_fits(vars.steps, std::int64_t(unit.steps.size() - head), limit_of(RC_STEP_LIMIT), no,
                             false);
            stop_test({vars.pc.reg, true, target}, no);
            cache.conform(h.state);
            vars.materialize(cc, !h.decided || h.words_live);
            cc.jmp(h.label);
        }
        cc.bind(no);
        vars = before;
        cache.restore(held);
    }

    void emit_unit(std::size_t u);
    void emit_unit_end(std::size_t u, std::vector<std::size_t>& kinds);
};

footprint::Footprint step_footprint(const StepInfo& s, Key key) {
    const Op op = discover::op_of(s.opcode);
    footprint::Footprint fp = footprint::of_op(op, s.opcode, key);
    if (s.has_slot) {
        const Op slot = discover::op_of(s.slot_opcode);
        if (discover::is_branch(slot) || slot == Op::Trapa) return {footprint::EVERYTHING, footprint::EVERYTHING};
        const footprint::Footprint sf = footprint::of_op(slot, s.slot_opcode, key);
        fp.reads |= sf.reads;
        fp.writes |= sf.writes;
    }
    return fp;
}

// The registers that the inline code of step s may name: its footprint, or
// for an operation whose footprint is every register (a memory access, which
// may raise) the registers its fields name. A register left out is only read
// again where the loop uses it.
std::uint64_t named_registers(const StepInfo& s, Key key) {
    const auto named = [&](std::uint16_t opcode) {
        const footprint::Footprint fp = footprint::of_op(discover::op_of(opcode), opcode, key);
        if (fp.reads != footprint::EVERYTHING) return fp.reads | fp.writes;
        std::uint64_t r = 1ull << sh4::decode::field_n(opcode) | 1ull << sh4::decode::field_m(opcode) | 1ull;
        const Op op = discover::op_of(opcode);
        if (op == Op::StsLPr || op == Op::LdsLPr) r |= 1ull << footprint::PR;
        return r;
    };
    return named(s.opcode) | (s.has_slot ? named(s.slot_opcode) : 0);
}

// The registers that step s may leave newer than the Cpu record: its
// footprint's writes, or for an operation whose footprint is every register
// (a memory access, which may raise; its slow path reloads what it wrote)
// every register but the integer registers its fields do not name.
std::uint64_t written_registers(const StepInfo& s, Key key) {
    const footprint::Footprint fp = step_footprint(s, key);
    if (fp.writes != footprint::EVERYTHING) return fp.writes;
    return named_registers(s, key) | (footprint::EVERYTHING & ~0xFFFFull);
}

std::optional<std::uint32_t> loop_target_of(const StepInfo& step, bool last) {
    if (!may_chain_after(step)) return std::nullopt;
    switch (discover::op_of(step.opcode)) {
        case Op::Bf: case Op::BfS: case Op::Bt: case Op::BtS: return discover::target8(step.address, step.opcode);
        case Op::Bra: case Op::Bsr:
            if (last) return discover::target12(step.address, step.opcode);
            return std::nullopt;
        default: return std::nullopt;
    }
}

// The loop heads of a unit: the steps that a branch of the unit goes back
// to in the mode they have there, the last step's branch or a conditional
// branch inside the unit; each with the last step that goes back to it.
std::vector<std::pair<std::size_t, std::size_t>> loop_heads(const region::Unit& unit) {
    std::vector<std::pair<std::size_t, std::size_t>> heads;
    const std::size_t count = unit.steps.size();
    for (std::size_t t = 0; t < count; ++t) {
        const bool last = t + 1 == count;
        std::optional<std::uint32_t> target = loop_target_of(unit.steps[t], last);
        if (!target) continue;
        const Key after = last ? unit.exit_key : unit.keys[t];
        for (std::size_t p = 0; p <= t; ++p)
            if (unit.steps[p].address == *target) {
                if (unit.keys[p] != after) break;
                auto it = std::find_if(heads.begin(), heads.end(), [&](const auto& h) { return h.first == p; });
                if (it == heads.end())
                    heads.emplace_back(p, t);
                else
                    it->second = t;
                break;
            }
    }
    return heads;
}

void Cx::emit_unit(std::size_t u) {
    const region::Unit& unit = region.units[u];
    cc.bind(unit_blocks[u]);
    vars.at_join();
    bump(u);
    cache.restore({});

    heads.clear();
    for (const auto& [step, last] : loop_heads(unit)) {
        Head h;
        h.step = step;
        h.last = last;
        h.label = cc.newLabel();
        heads.push_back(h);
    }

    const std::size_t count = unit.steps.size();
    for (std::size_t t = 0; t < count; ++t) {
        const StepInfo& s = unit.steps[t];
        const Key k = unit.keys[t];
        const StepMode mode = StepMode::from_key(k);
        const std::uint32_t a = s.address;
        const Op op = discover::op_of(s.opcode);
        const bool last = t + 1 == count;
        for (Head& h : heads)
            if (!h.decided && h.step + 1 == t) {
                h.words_live = step_exits;
                h.decided = true;
                if (h.words_live) {
                    BaseNode* const end = cc.setCursor(h.fall_in);
                    h.fall_in_vars.materialize(cc);
                    cc.setCursor(end);
                }
            }
        if (u == 0 && t == 1) entry_words_live = step_exits;
        step_exits = false;
        for (Head& h : heads) {
            if (h.step != t) continue;
            // The loop head holds in its variable every register that the
            // steps of the loop use, those the function writes as newer than
            // the Cpu record: each pass keeps them so, and exits store what
            // they may have changed. The others are stored before the loop
            // when changed and are not live in it, which leaves their host
            // registers to the loop.
            std::uint64_t used = 0, written = 0;
            for (std::size_t p = t; p <= h.last; ++p) {
                used |= named_registers(unit.steps[p], unit.keys[p]);
                written |= written_registers(unit.steps[p], unit.keys[p]);
            }
            // The four words go into their registers on the way in only
            // when the head's first step may leave before it sets them,
            // which is known once that step is emitted (the last step of
            // the unit is never followed by that decision: it sets them now).
            const bool defer_words = t + 1 < count;
            vars.materialize(cc, !defer_words);
            cache.load(used);
            const std::uint64_t held = cache.loaded & used;
            // Held newer than the Cpu record: what already is, and what a
            // pass through the loop may change. A register the loop never
            // writes stays as it came in, and an exit stores it only then.
            cache.conform({held, (cache.dirty | (cache.writeback & written)) & held, 0});
            h.state = cache.state();
            h.fall_in = cc.cursor();
            h.fall_in_vars = vars;
            cc.bind(h.label);
            vars.at_join();
        }
        const footprint::Footprint fp = step_footprint(s, k);
        const std::uint16_t plan = inlining::plan(s.opcode, s.slot_opcode, k);
        const std::uint8_t low = plan & 0xFF, high = plan >> 8;
        const bool conditional = op == Op::Bf || op == Op::Bt || op == Op::BfS || op == Op::BtS;
        if (conditional && !last && low != inlining::PLAN_INTERPRETER) {
            // A conditional branch inside the unit: the taken way leaves
            // (after its slot, for bt/s and bf/s), the other goes on at the
            // next instruction (the slot, run as an instruction of its own).
            Label not_taken = cc.newLabel();
            jump_unless_taken(op, not_taken);
            const Vars before = vars;
            const regcache::CacheState held = cache.state();
            const std::uint32_t target = discover::target8(a, s.opcode);
            if (s.has_slot) {
                const Op slot = Op(high);
                const inlining::MemAccess acc = inlining::mem_access(l, slot, a + 2, s.slot_opcode, mode.sz);
                const auto taken = [&](bool host_present, x86::Gp host) {
                    inlining::effect(l, slot, s.slot_opcode, a + 2, host_present, host, mode);
                    finish_dyn(vars, {vars.pc.reg, true, target}, a + 2, 1, 2, 2, a);
                };
                if (acc.present)
                    memory(acc, a, fp, [&](x86::Gp host) { taken(true, host); });
                else
                    taken(false, x86::Gp());
            } else {
                finish_dyn(vars, {vars.pc.reg, true, target}, a, 0, 1, 1, a);
            }
            if (const Head* h = head_at(unit, target, k, t); h && may_chain_after(s)) loop_back(u, *h);
            leave_to(target, k);
            cc.bind(not_taken);
            vars = before;
            cache.restore(held);
            finish_dyn(vars, {vars.pc.reg, true, a + 2}, a, 0, 1, 1, a);
            continue;
        }
        if (low == inlining::PLAN_INTERPRETER) {
            helper_step(s, fp);
            if (conditional && !last) {
                // Run by the interpreter, the branch went on at the next
                // instruction or left for its target.
                const std::uint32_t target = discover::target8(a, s.opcode);
                if (target != a + 2) {
                    vars.pc_in_register(cc);
                    Label stay = cc.newLabel();
                    cc.cmp(vars.pc.reg, a + 2);
                    cc.je(stay);
                    const Vars before = vars;
                    const regcache::CacheState held = cache.state();
                    vars.pc = {vars.pc.reg, true, target};
                    leave_to(target, k);
                    cc.bind(stay);
                    vars = before;
                    cache.restore(held);
                }
                vars.pc = {vars.pc.reg, true, a + 2};
            }
        } else if (low == inlining::PLAN_INLINE && s.has_literal) {
            // A PC-relative load of data on the unit's page: its value.
            cache.set(sh4::decode::field_n(s.opcode), s.literal);
            finish_dyn(vars, {vars.pc.reg, true, a + 2}, a, 0, 1, 1, a);
        } else if (low == inlining::PLAN_INLINE) {
            const Op x = Op(high);
            const inlining::MemAccess acc = inlining::mem_access(l, x, a, s.opcode, mode.sz);
            if (!acc.present) {
                inlining::effect(l, x, s.opcode, a, false, x86::Gp(), mode);
                finish_dyn(vars, {vars.pc.reg, true, a + 2}, a, 0, 1, 1, a);
            } else {
                memory(acc, a, fp, [&](x86::Gp host) {
                    inlining::effect(l, x, s.opcode, a, true, host, mode);
                    finish_dyn(vars, {vars.pc.reg, true, a + 2}, a, 0, 1, 1, a);
                });
            }
        } else if (high == inlining::PLAN_NO_SLOT || op == Op::BfS || op == Op::BtS) {
            // Bf or Bt as the last step, or BfS or BtS (always the last) with
            // its slot inline. Each way ends the unit on its own, with its PC
            // a constant: the unit's end then folds its PC tests and the
            // leave's stop test and slot. Both ways share the end's exit kinds.
            const bool delayed = op == Op::BfS || op == Op::BtS;
            Label not_taken = cc.newLabel();
            jump_unless_taken(op, not_taken);
            const Vars before = vars;
            const regcache::CacheState held = cache.state();
            const Word target{vars.pc.reg, true, discover::target8(a, s.opcode)};
            if (delayed) {
                const Op slot = Op(high);
                const inlining::MemAccess acc = inlining::mem_access(l, slot, a + 2, s.slot_opcode, mode.sz);
                const auto taken = [&](bool host_present, x86::Gp host) {
                    inlining::effect(l, slot, s.slot_opcode, a + 2, host_present, host, mode);
                    finish_dyn(vars, target, a + 2, 1, 2, 2, a);
                };
                if (acc.present)
                    memory(acc, a, fp, [&](x86::Gp host) { taken(true, host); });
                else
                    taken(false, x86::Gp());
            } else {
                finish_dyn(vars, target, a, 0, 1, 1, a);
            }
            std::vector<std::size_t> kinds;
            emit_unit_end(u, kinds);
            cc.bind(not_taken);
            vars = before;
            cache.restore(held);
            finish_dyn(vars, {vars.pc.reg, true, a + 2}, a, 0, 1, 1, a);
            emit_unit_end(u, kinds);
            return;
        } else {  // an unconditional delayed branch with its slot inline
            const Op slot = Op(high);
            const inlining::MemAccess acc = inlining::mem_access(l, slot, a + 2, s.slot_opcode, mode.sz);
            if (acc.present)
                memory(acc, a, fp, [&](x86::Gp host) {
                    inlining::InlineEmitter::emit(l, op, s.opcode, a, slot, s.slot_opcode, a + 2, true, host, mode);
                });
            else
                inlining::InlineEmitter::emit(l, op, s.opcode, a, slot, s.slot_opcode, a + 2, false, x86::Gp(),
                                              mode);
        }
    }

    std::vector<std::size_t> kinds;
    emit_unit_end(u, kinds);
}

// The end of unit u from the current state: the loop back, the edges to the
// end candidates, the leave. `kinds` holds the exit kinds of these edges and
// the leave; empty, they are appended now and recorded there, so that a
// second emission of the same end (the other way of a closing conditional
// branch) counts through the same kinds.
void Cx::emit_unit_end(std::size_t u, std::vector<std::size_t>& kinds) {
    const region::Unit& unit = region.units[u];
    const StepInfo& last = unit.steps.back();
    const bool first = kinds.empty();
    std::size_t next_kind = 0;
    const auto kind_of = [&](std::uint8_t kind) {
        if (first) kinds.push_back(add_kind(kind));
        return kinds[next_kind++];
    };
    if (!may_chain_after(last)) {
        cache.store_back(~0ull);
        vars.materialize(cc);
        cc.jmp(exit_block);
        return;
    }
    if (const std::optional<std::uint32_t> target = loop_target_of(last, true)) {
        // A PC known to be elsewhere never loops.
        const Head* h = head_at(unit, *target, unit.exit_key, unit.steps.size() - 1);
        if (h && (!vars.pc.known || vars.pc.value == *target)) loop_back(u, *h);
    }
    for (std::uint32_t w : region.end_candidates(u)) {
        auto it = region.index.find({w, unit.exit_key});
        if (it == region.index.end()) continue;
        const std::size_t kind = kind_of(1);
        Label fallback = cc.newLabel();
        emit_edge(it->second, true, w, kind, fallback);
        cc.bind(fallback);
    }
    emit_leave(unit.exit_key, kind_of(2));
}

}  // namespace

Compiled emit_region(ir::Function& f, const region::Region& region, bool count_leaves, std::uint64_t region_hot,
                     unsigned slack, std::uint64_t* exit_counts, std::uint64_t cached, std::uint64_t writeback) {
    if (region.units.empty()) ir::panic("region has no units");
    Cx cx(f, region, count_leaves, region_hot, slack, exit_counts, cached, writeback);
    x86::Compiler& cc = f.cc;
    cx.exit_block = cc.newLabel();
    cx.exit_stored = cc.newLabel();
    for (std::size_t u = 0; u < region.units.size(); ++u) {
        cx.unit_blocks.push_back(cc.newLabel());
        cx.exit_kinds.push_back(0);
    }
    cx.vars.load(cc, f.ctx, cx.cache.cpu);
    // The words are in memory at the entry (the run loop or the leave of the
    // function handing over stored them), and the first unit expects them in
    // their registers. Its first step sets each before anything reads it
    // unless it can leave early, through a slow path or an interpreter step
    // that stores them first; only then does the entry read them, which is
    // known once that step is emitted.
    const Vars loaded = cx.vars;
    BaseNode* const entry = cc.cursor();
    cc.jmp(cx.unit_blocks[0]);
    for (std::size_t u = 0; u < region.units.size(); ++u) {
        cx.emit_unit(u);
        if (u == 0 && region.units[0].steps.size() == 1) cx.entry_words_live = cx.step_exits;
    }
    if (cx.entry_words_live) {
        BaseNode* const end = cc.setCursor(entry);
        Vars at_entry = loaded;
        at_entry.materialize(cc);
        cc.setCursor(end);
    }
    // Deferred code may defer more (none does today); run until empty.
    for (std::size_t i = 0; i < cx.deferred.size(); ++i) {
        std::function<void()> d = std::move(cx.deferred[i]);
        d();
    }
    // Every path into the exit blocks has stored its registers.
    cc.bind(cx.exit_block);
    cx.vars.at_join();
    cx.vars.store(cc, f.ctx, cx.cache.cpu);
    cc.bind(cx.exit_stored);
    x86::Gp zero = cc.newUInt64("t");
    cc.xor_(zero.r32(), zero.r32());
    cc.ret(zero);
    f.end();
    return Compiled{cx.cache.touch, cx.exit_kinds};
}

}  // namespace sh4_jit::codegen
