// One audio frame of the two cores: 756 executing clocks and 12 tail clocks.
#include "zoa-dsp/zoa.h"

namespace zoa_dsp::zoa {

using runtime::sext24;
using runtime::sext30;

namespace {

// Indexed by the two bits above a program word's low byte (bits 8 and 9). The last step drops from
// 5 to 3, so the shift can't be computed as 7 minus the field.
constexpr uint8_t kShiftByField[4] = {7, 6, 5, 3};

// Branch-free choices for the per-slot fields that vary from slot to slot and
// would otherwise cost a mispredicted branch each.
inline int32_t choose(bool c, int32_t if_set, int32_t if_clear) {
    // The mask is all ones for true and zero for false. Both values are evaluated by the caller
    // before one is picked, so both expressions must be valid to evaluate whatever the condition.
    const int32_t mask = -static_cast<int32_t>(c);
    return (if_set & mask) | (if_clear & ~mask);
}

inline runtime::Accumulator& choose(bool c, runtime::Accumulator& if_set, runtime::Accumulator& if_clear) {
    const auto a = reinterpret_cast<uintptr_t>(&if_set), b = reinterpret_cast<uintptr_t>(&if_clear);
    // b ^ (a ^ b) gives a, and b ^ 0 gives b, so the condition picks an address without a branch.
    // The result refers to one of the two arguments and lives no longer than it does.
    return *reinterpret_cast<runtime::Accumulator*>(b ^ ((a ^ b) & (0 - static_cast<uintptr_t>(c))));
}

// b must not be zero, and a + b - 1 must fit in 64 bits.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Source 6 puts the low 12 bits of the external RAM's vo in bits 11 to 22, so it is never
// negative. Source 7 shares mul[5] with source 5. Callers cut the 8 or 7 bits they need out of the
// result.
int32_t Zoa::coefficient_value(uint32_t source, uint32_t type) const {
    const auto& rt = runtime;
    int32_t v;
    if (source == 6)
        v = static_cast<int32_t>((static_cast<uint32_t>(rt.eram.vo) << 11) & 0x7FF800);
    else if (source == 7)
        v = rt.mul[5];
    else
        v = rt.mul[source & 7];
    // Complements the low 23 bits and keeps the sign: 0x100000 becomes 0x6FFFFF, and -1 becomes
    // -0x800000. Type 8 below complements the whole value, so there 0 becomes -1.
    if (type == 16) return v < 0 ? ~(v & 0x7FFFFF) : (v & 0x7FFFFF) ^ 0x7FFFFF;
    if (type == 8) return ~v;
    return v;
}

// Walks backwards so that an entry can build on the one after it: ops 5, 0, 0, 3 give runs 0, 2,
// 1, 0. A zero entry means the slot holds an instruction. Cores are kSlots + 1 entries apart here,
// but kSlots apart in decoded.
void Zoa::rebuild_nop_runs() {
    for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t base = c * (kSlots + 1);
        uint16_t next = 0;
        for (int s = kSlots - 1; s >= 0; --s) {
            next = decoded[c * kSlots + s].op != 0 ? 0 : static_cast<uint16_t>(next + 1);
            nop_runs[base + s] = next;
        }
        bool blocked = false;
        for (uint32_t s = 0; s < kFrameClocks; ++s) {
            const Instr& d = decoded[c * kSlots + s];
            // Control kinds 0 to 3 are the jumps. Even a single one rules out the recorded
            // inhibited frame, which walks the slots in a straight line.
            if (d.kind <= 3 && d.control) blocked = true;
        }
        fast_path_blocked[c] = blocked;
    }
    // The recorded events come from decoded, so they are stale once the program changes; the next
    // inhibited frame records them again.
    inhibit_cache.reset();
    program_dirty = false;
}

// Rounding up gives the first clock not before the scaled point. With 512 cycles per frame and the
// clock on, start is 25.33, so 26, and end is 366.67, so 367. A long frame can put end beyond the
// 768 clocks of a run: 1152 cycles give 57 and 825.
FrameSetup Zoa::frame_setup() const {
    FrameSetup f;
    f.clocked = (config[2] & 0x80) || external_clock;
    const bool latch = runtime.frame_latch;
    // Core 0 has one more stop condition than core 1, bit 0 of config[2]; the latch stops both.
    f.enabled[0] = !(!(config[4] & 0x40) || latch || (config[2] & 0x01));
    f.enabled[1] = !(!(config[4] & 0x80) || latch);
    const uint64_t frame = dint_frame_cycles;
    if (f.clocked) {
        f.start = static_cast<uint32_t>(ceil_div(38 * frame, 768));
        f.end = static_cast<uint32_t>(ceil_div(550 * frame, 768));
    } else {
        f.start = static_cast<uint32_t>(ceil_div(294 * frame, 1024));
        f.end = static_cast<uint32_t>(ceil_div(806 * frame, 1024));
    }
    return f;
}

void Zoa::run_program() {
    auto& rt = runtime;
    for (auto& core : rt.cores) {
        core.acc_a.canonicalize();
        core.acc_b.canonicalize();
    }
    // Must come before the fast-path test and the clock loop, since both read the tables built
    // here.
    if (program_dirty) rebuild_nop_runs();
    // The latch is taken only at clock 0, so a run that starts mid-frame keeps the value it began
    // with. It must be set before frame_setup(), which derives the enables from it.
    if (rt.sync_clocks == 0) rt.frame_latch = (config[2] & 0x40) != 0;
    const FrameSetup f = frame_setup();
    for (uint32_t c = 0; c < 2; ++c) {
        inhibited_now[c] = (core_inhibit >> c) & 1;
        if (inhibited_now[c]) rt.cores[c].iram.fill(0);
    }
    // The recorded frame assumes both cores start at slot 0 on clock 0 with no jump pending or in
    // the program. Anything else goes through clock().
    if (core_inhibit == 3 && inhibit_fast_path && rt.sync_clocks == 0 && f.enabled[0] && f.enabled[1] &&
        f.clocked && !fast_path_blocked[0] && !fast_path_blocked[1] && rt.cores[0].pc == 0 &&
        rt.cores[1].pc == 0 && rt.cores[0].jat < 0 && rt.cores[1].jat < 0) {
        run_inhibited_frame(f);
        return;
    }
    // The largest count that can still take 768 more clocks without wrapping: 0xFFFFFCFF + 0x300
    // is 0xFFFFFFFF.
    if (rt.sync_clocks > 0xFFFFFCFFu) return;
    // The loop tests for equality, so clock() must never step over stop. A fast-forward ends at
    // kExecClocks at the latest, and stop is at least kFrameClocks.
    const uint32_t stop = rt.sync_clocks + kFrameClocks;
    while (rt.sync_clocks != stop) clock(f);
}

// Bit 1 of the state drops at start if irq_changed is set and rises again at end; bit 0 is carried
// along. From state 3 this gives 1 at start and 3 at end. If irq_changed is clear, bit 1 is set at
// both points.
void Zoa::dint_step(const FrameSetup& f, uint32_t count) {
    auto& rt = runtime;
    if (count != f.start && count != f.end) return;
    const uint8_t low = rt.dint_state & 1;
    const uint8_t next = (rt.irq_changed && count >= f.start && count < f.end) ? low : (low | 2);
    if (next == rt.dint_state) return;
    // A full log drops the entry, but the state still changes.
    if (dint_log.size() < kDintLogLimit)
        dint_log.push_back({static_cast<uint16_t>(count), rt.dint_state, next});
    rt.dint_state = next;
}

// Finds the largest n for which the next n clocks do nothing but advance counters and pipelines,
// then applies them at once. Returns false with nothing changed if there is no such stretch, and
// clock() then does a normal step.
bool Zoa::try_fast_forward(const FrameSetup& f, uint32_t t) {
    auto& rt = runtime;
    // Cheapest test first: a core standing on an instruction rules it out.
    for (uint32_t c = 0; c < 2; ++c)
        if (f.enabled[c] && (rt.cores[c].pc > 767 || nop_runs[c * (kSlots + 1) + rt.cores[c].pc] == 0))
            return false;
    if (t >= kExecClocks || receive || core_inhibit != 0 || !f.clocked || !rt.eram.idle()) return false;
    // dint_step() acts only on the exact counts start and end, so a skip may land on one but not
    // cross it. At t = 10 with start = 38, n is at most 28.
    uint32_t n = kExecClocks - t;
    if (f.start > t)
        n = std::min(n, f.start - t);
    else if (f.end > t)
        n = std::min(n, f.end - t);
    for (uint32_t c = 0; c < 2; ++c) {
        if (!f.enabled[c]) continue;
        const auto& core = rt.cores[c];
        // fast_forward() shifts skP and skN but doesn't touch cmpP or prR, so those must be clear
        // before clocks are skipped.
        if (core.pc > 767 || core.cmpP || core.prR != 0) return false;
        const uint16_t run = nop_runs[c * (kSlots + 1) + core.pc];
        if (run == 0) return false;
        n = std::min(n, 768 - core.pc);
        // The skip may reach the jump's slot but not pass it, because the redirect happens when
        // clock() fetches at jat. With pc 10 and jat 12, n is at most 2.
        if (core.jat >= 0) {
            if (core.jat <= static_cast<int32_t>(core.pc)) return false;
            n = std::min(n, static_cast<uint32_t>(core.jat) - core.pc);
        }
        n = std::min<uint32_t>(n, run);
    }
    if (n == 0) return false;
    fast_forward(0, n, f.enabled[0]);
    fast_forward(1, n, f.enabled[1]);
    // Matches the single increment that clock() makes for an idle external RAM.
    rt.eram.cyc += n;
    rt.sync_clocks += n;
    dint_step(f, rt.sync_clocks);
    return true;
}

void Zoa::fast_forward(uint32_t c, uint32_t n, bool enabled) {
    auto& core = runtime.cores[c];
    if (!enabled) {
        // As clock by clock: up to 768, and a stopped core (pc above 767) keeps its pc.
        if (core.pc < kFrameClocks) core.pc = std::min(core.pc + n, kFrameClocks);
        return;
    }
    core.pc += n;
    core.lm30 = false;
    // n can run to hundreds, and shifting by the operand's width or more is undefined in C++, so
    // long skips clear the registers directly.
    if (n < 16) {
        core.skP >>= n;
        core.skN >>= n;
    } else {
        core.skP = 0;
        core.skN = 0;
    }
    for (auto* a : {&core.acc_a, &core.acc_b}) {
        // The accumulator doesn't change during the skip, so three pushes fill the whole history
        // with its value and further ones only turn the head. With head 1 and n = 7, the head ends
        // at 2.
        if (n < 3) {
            for (uint32_t i = 0; i < n; ++i) a->push();
        } else {
            a->hist = {a->acc, a->acc, a->acc};
            a->head = (a->head + n) % 3;
        }
    }
}

void Zoa::clock(const FrameSetup& f) {
    auto& rt = runtime;
    const uint32_t t = rt.sync_clocks;
    // Only a clock at which every enabled core stands on an empty slot can skip ahead.
    const auto& c0 = rt.cores[0];
    const auto& c1 = rt.cores[1];
    const bool empty0 = !f.enabled[0] || (c0.pc <= 767 && nop_runs[c0.pc] != 0);
    const bool empty1 = !f.enabled[1] || (c1.pc <= 767 && nop_runs[kSlots + 1 + c1.pc] != 0);
    if (empty0 && empty1 && try_fast_forward(f, t)) return;
    // With no clock, only the count and the dint state move on; the cores and the external RAM
    // stand still.
    if (!f.clocked) {
        rt.sync_clocks = t + 1;
        dint_step(f, t + 1);
        return;
    }
    // Fetch; a pending jump redirects the slot at jat.
    std::array<const Instr*, 2> slot{};
    // Only looks up the slot. step_core() makes the same jat test again, and there the jump is
    // consumed and pc moves. An entry stays null for a disabled core or one past slot 767.
    for (uint32_t c = 0; c < 2; ++c) {
        const auto& core = rt.cores[c];
        if (!f.enabled[c] || core.pc > 767) continue;
        const uint32_t index =
            static_cast<int32_t>(core.pc) == core.jat ? static_cast<uint32_t>(core.jto) : core.pc;
        slot[c] = &decoded[c * kSlots + index];
    }
    const bool executing = t < kExecClocks;
    bool conflict = false;
    if (executing) {
        conflict = slot[0] && slot[1] && slot[0]->gram_access && slot[1]->gram_access;
        // Runs before either core steps, so both multiplier loads see the accumulators as the
        // previous clock left them. If both cores load the same index, core 1's value stays. A
        // stalled core 0 loads here too, and again when its slot is fetched anew.
        for (uint32_t c = 0; c < 2; ++c)
            if (slot[c] && (slot[c]->mul_cores >> c & 1))
                rt.mul[slot[c]->mul_index] = rt.cores[c].acc(slot[c]->mul_acc).pipeline_sat24();
    }
    // The external RAM steps before the cores, so a vo or wl written by a slot is first seen by
    // the step of the next clock. The control comes from core 1's slot at pc itself, even when a
    // pending jump redirects the fetch.
    uint8_t e = 0;
    const auto& core1 = rt.cores[1];
    if (executing && f.enabled[1] && core1.pc < 768) e = decoded[kSlots + core1.pc].eram_ctl;
    if (e == 0 && rt.eram.idle())
        ++rt.eram.cyc;  // the pipeline's idle clock, without the call
    else
        rt.eram.step(t, f.enabled[1], e);

    if (conflict) {
        // Core 0 stalls for one clock; its pending jump moves with it.
        auto& core0 = rt.cores[0];
        // jat never moves onto the stalled slot: at pc 10, a jat of 12 becomes 11, while 11 stays.
        if (core0.jat > static_cast<int32_t>(core0.pc) + 1) core0.jat -= 1;
        // pc is left alone, so the same slot is fetched again next clock, while the pipelines
        // advance as they do for an empty slot.
        core0.predicate(false);
        core0.lm30 = false;
        core0.push_both();
    } else {
        step_core<0>(f.enabled[0], executing, slot[0]);
    }
    step_core<1>(f.enabled[1], executing, slot[1]);
    rt.sync_clocks = t + 1;
    if (t + 1 == f.start || t + 1 == f.end) dint_step(f, t + 1);
}

// Handles one clock from kExecClocks on. It reads raw program words rather than decoded slots,
// with the coefficient in the low byte and the shift field above it.
void Zoa::tail_clock(uint32_t c) {
    auto& core = runtime.cores[c];
    const uint32_t t = runtime.sync_clocks;
    // A core whose pc passed 767 only advances its pipelines.
    if (core.pc <= 767) {
        const uint32_t w = program[c][core.pc];
        core.pc += 1;
        if (t == 756 || t == 757) {
            // The two ring words at the head of IRAM pass through the multiplier.
            const bool second = t == 757 && !(config[1] & 0x40);
            const int32_t v = sext24(static_cast<uint32_t>(core.iram[core.pos + (second ? 255 : 0)]));
            const int32_t product = v * static_cast<int8_t>(w & 0xFF);
            // Kept for the read-back clocks from 758 on, which multiply this value.
            core.lmi = v;
            core.acc_a.acc = sext30(static_cast<uint32_t>(core.acc_a.acc) +
                                    static_cast<uint32_t>(product >> kShiftByField[(w >> 8) & 3]));
        } else if (t >= 758 && t <= 767 && host_slot[c] >= 0) {
            // Read-back of the host's last written slot through the multiplier
            const int64_t k = int64_t{host_slot[c]} + (t - 758) / 2;
            const uint32_t index = host_slot[c] >= 768 ? static_cast<uint32_t>(k & 0x3FF)
                                                       : static_cast<uint32_t>(std::min<int64_t>(k, 767));
            const uint32_t hw = program[c][index];
            // The product wraps at 32 bits, as every product of the multiplier does.
            const int32_t product =
                static_cast<int32_t>(static_cast<uint32_t>(core.lmi) *
                                     static_cast<uint32_t>(int32_t{static_cast<int8_t>(hw & 0xFF)}));
            const uint32_t p = static_cast<uint32_t>(product >> kShiftByField[(hw >> 8) & 3]);
            core.acc_a.acc = sext30(static_cast<uint32_t>(core.acc_a.acc) + p);
        }
    }
    core.predicate(false);
    core.lm30 = false;
    core.push_both();
}

// Order matters within a slot: stores and operand selection come first, then the MAC, then the
// pipeline push that records the new accumulators.
template <uint32_t c>
void Zoa::step_core(bool enabled, bool executing, const Instr* slot) {
    auto& rt = runtime;
    auto& core = rt.cores[c];
    if (!enabled) {
        if (core.pc <= 767) core.pc += 1;
        return;
    }
    if (!executing) {
        tail_clock(c);
        return;
    }
    // The core has passed slot 767 during the executing clocks; unlike in the tail, even its
    // pipelines stand still.
    if (slot == nullptr) return;

    uint32_t i = core.pc;
    // Clearing jat makes the jump fire once. The slot passed in was already fetched from jto, so
    // only the index and pc have to follow.
    if (static_cast<int32_t>(core.pc) == core.jat) {
        i = static_cast<uint32_t>(core.jto);
        core.jat = -1;
    }
    core.pc = i + 1;
    const Instr& s = *slot;
    // Skips the MAC and leaves lmi as it was.
    if (s.op == common::cls::kNop) {
        core.predicate(false);
        core.lm30 = false;
        core.push_both();
        return;
    }

    const uint32_t address = core.pos + s.addr;
    int32_t d = choose(s.has_imm, static_cast<int32_t>(s.imm), core.iram[address]);
    int32_t m = static_cast<int8_t>(s.coef);
    auto sat = [&](uint8_t sel) { return core.acc(sel).pipeline_sat24(); };

    switch (s.op) {
        case common::cls::kStore:
            d = sat(s.src_sel);
            store(c, address, d);
            break;
        case common::cls::kGramRead:
            d = rt.gram[address];
            break;
        case common::cls::kGramWrite:
            rt.gram[address] = sat(s.src_sel);
            break;
        case common::cls::kCoef:
            // The coef byte is split here: bits 5 to 7 name the source, bits 3 and 4 the type, and
            // bit 2 asks for a store. With bits 2 to 4 all set, the stored value is just a
            // full-scale sign: 5 gives 0x7FFFFF and -5 gives -0x800000.
            if (s.coef & 0x04) {
                int32_t v = sat(s.acc_sel);
                if ((s.coef & 0x1C) == 0x1C) v = v >= 0 ? 0x7FFFFF : -0x800000;
                store(c, address, v);
                d = v;
            }
            // Remembered so that a control slot of kind 6 right after this one can rebuild the
            // same coefficient and use its lower bits.
            core.lct = s.coef & 0x18;
            m = static_cast<int8_t>(coefficient_value(s.coef >> 5, s.coef & 0x18) >> 16);
            break;
        case common::cls::kControl:
            if (s.control) control(c, s, i, d, m);
            break;
        case common::cls::kGramCopy: {
            const int32_t v = sat(s.src_sel);
            rt.gram[address] = v;
            d = v;
            break;
        }
        case common::cls::kRawStore:
            d = core.acc_a.oc ? 0 : sext24(static_cast<uint32_t>(core.acc_a.raw()));
            store(c, address, d);
            break;
        case common::cls::kRectify:
            d = std::max(sat(0), 0);
            store(c, address, d);
            break;
        case common::cls::kInvert:
            // The result is never negative: 1 becomes 0x7FFFFE and -1 becomes 0.
            d = ~d & 0x7FFFFF;
            break;
        case common::cls::kMagnitudeN: {
            const int32_t v = sat(0);
            store(c, address, v);
            // Gives 0x7FFFFF minus the magnitude computed by kMagnitude: 5 becomes 0x7FFFFA and -5
            // becomes 0x7FFFFB. IRAM gets the unfolded value.
            d = (v ^ (~v >> 31)) & 0x7FFFFF;
            break;
        }
        case common::cls::kMagnitude: {
            const int32_t v = sat(0);
            store(c, address, v);
            // A negative value is complemented, not negated, so -5 gives 4 and -0x800000 still
            // fits as 0x7FFFFF.
            d = (v ^ (v >> 31)) & 0x7FFFFF;
            break;
        }
        default:  // classes 1, 10, 11: nothing before the MAC
            break;
    }

    // MAC; the skip registers zero the operand after a comparison.
    const bool skip = ((core.cmpN ? core.skN : core.skP) & 1) != 0;
    d = choose(skip, 0, d);
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(sext24(static_cast<uint32_t>(d))) *
                                                 static_cast<uint32_t>(m)) >>
                            s.shift;
    auto& x = choose(s.acc_sel != 0, core.acc_b, core.acc_a);
    // The sum is formed unsigned because signed overflow is undefined, then wrapped to 30 bits.
    x.acc = sext30(static_cast<uint32_t>(choose(s.clear != 0, 0, x.acc)) + static_cast<uint32_t>(product));

    core.predicate(s.op == common::cls::kCompare);
    // Holds the operand after the skip, so a kind 6 slot that follows a skipped one multiplies
    // zero.
    core.lmi = d;
    core.lm30 = s.op == common::cls::kCoef;
    core.push_both();
}

void Zoa::execute_core(uint32_t c, bool enabled, bool executing, const Instr* slot) {
    if (c == 0)
        step_core<0>(enabled, executing, slot);
    else
        step_core<1>(enabled, executing, slot);
}

// Runs before the MAC of the same slot, and changes to d and m feed that MAC. slot_index is the
// slot really executed, which after a redirect is the jump target.
void Zoa::control(uint32_t c, const Instr& s, uint32_t slot_index, int32_t& d, int32_t& m) {
    auto& rt = runtime;
    auto& core = rt.cores[c];
    const auto& y = core.acc(s.acc_sel);
    const int32_t raw = y.raw();
    bool jump = false;
    switch (s.kind) {
        // Without wide_operand, kinds 0 to 2 ignore their condition and jump like kind 3.
        case 0:
            jump = !wide_operand || raw == 0;
            break;
        case 1:
            jump = !wide_operand || raw < 0;
            break;
        case 2:
            jump = !wide_operand || raw >= 0;
            break;
        case 3:
            jump = true;
            break;
        case 4:
            core.dint = y.oc ? 0 : static_cast<uint32_t>(raw) >> 31;
            break;
        case 5:
            core.irq1 = y.oc ? false : raw < 0;
            break;
        case 6:
            // Second half of a wider multiply. After a coefficient of 0x123456, the kCoef slot
            // used the top byte 0x12; this one uses the next seven bits, 0x1A, on the operand
            // shifted down by 7. Without a kCoef slot just before, m stays the slot's own
            // coefficient.
            d = core.lmi >> 7;
            if (core.lm30) m = (coefficient_value(s.coef >> 5, core.lct) >> 9) & 0x7F;
            break;
        case 7:
            if (c == 1) rt.eram.vo = raw;
            break;
        case 10: {
            // Low byte first; the fourth byte repeats the sign, so -2 is stored as FE FF FF FF.
            const uint32_t v = static_cast<uint32_t>(y.pipeline_sat24());
            rt.mbox = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 24)};
            break;
        }
        case 11:
            if (c == 1) rt.eram.wl = y.pipeline_sat24();
            break;
        case 12:
        case 13:
        case 14:
        case 15: {
            // Only core 1 sees the external RAM's read value; core 0 stores zero. The address is
            // forced into the top 16 words of the page, so 0x03 becomes 0xF3.
            const int32_t v = c == 1 ? rt.eram.rl : 0;
            store(c, core.pos + (s.addr | 0xF0), v);
            d = v;
            break;
        }
        default:  // 8, 9
            break;
    }
    if (jump) {
        // Delayed: the next two slots still execute.
        core.jto = static_cast<int32_t>(wide_operand ? (s.word & 0x3FF) : (s.word & 0xFF));
        // A jump in slot 10 redirects the fetch at 13. From slot 765 on, jat is 768 or more, which
        // no fetch reaches. A later jump replaces one still pending.
        core.jat = static_cast<int32_t>(slot_index + 3);
    }
}

// Dry run of the program from slot 0 with every accumulator taken as zero, noting the writes that
// remain as zero writes. GRAM events hold the address without pos, which is added at replay.
// Events come out in clock order, which the replay relies on.
void Zoa::record_inhibited_frame() {
    using namespace interp::effect;
    inhibit_events.clear();
    uint32_t p0 = 0, p1 = 0;
    auto events_of = [&](uint16_t t, uint8_t core, const Instr& s) {
        if (s.op == common::cls::kGramWrite || s.op == common::cls::kGramCopy) {
            inhibit_events.push_back({t, core, s.addr, kGramZero});
        } else if (s.op == common::cls::kControl && s.control) {
            switch (s.kind) {
                case 4:
                    inhibit_events.push_back({t, core, 0, kDintZero});
                    break;
                case 5:
                    inhibit_events.push_back({t, core, 0, kIrqZero});
                    break;
                case 7:
                    if (core == 1) inhibit_events.push_back({t, 1, 0, kOffsetZero});
                    break;
                case 10:
                    inhibit_events.push_back({t, core, 0, kMboxZero});
                    break;
                case 11:
                    if (core == 1) inhibit_events.push_back({t, 1, 0, kWriteZero});
                    break;
                default:
                    break;
            }
        }
    };
    for (uint32_t t = 0; t < kFrameClocks; ++t) {
        if (t >= kExecClocks) {
            // A core that stalled ends short of 768: with 5 stalls, p0 is 751 after the executing
            // clocks and 763 after the tail.
            if (p0 < 768) ++p0;
            if (p1 < 768) ++p1;
            continue;
        }
        const uint16_t clock = static_cast<uint16_t>(t);
        const Instr* s0 = p0 <= 767 ? &decoded[p0] : nullptr;
        const Instr* s1 = p1 <= 767 ? &decoded[kSlots + p1] : nullptr;
        if (s0 && (s0->mul_cores & 1)) inhibit_events.push_back({clock, 0, s0->mul_index, kMulZero});
        if (s1 && (s1->mul_cores & 2)) inhibit_events.push_back({clock, 1, s1->mul_index, kMulZero});
        // A stalled core 0 records no slot events and keeps its place, as in clock(), but its
        // multiplier load above is still recorded.
        const bool stall = s0 && s1 && s0->gram_access && s1->gram_access;
        if (s0 && !stall) {
            events_of(clock, 0, *s0);
            ++p0;
        }
        if (s1) {
            events_of(clock, 1, *s1);
            ++p1;
        }
    }
    inhibit_cache = InhibitCache{kFrameClocks, p0, p1};
}

// Replays the recorded writes beside a live external RAM, in place of stepping the cores. Relies
// on the conditions run_program() checks before calling it.
void Zoa::run_inhibited_frame(const FrameSetup& f) {
    using namespace interp::effect;
    auto& rt = runtime;
    if (!inhibit_cache || inhibit_cache->clocks != kFrameClocks) record_inhibited_frame();
    rt.frame_latch = (config[2] & 0x40) != 0;
    for (auto& core : rt.cores) {
        for (auto* a : {&core.acc_a, &core.acc_b}) {
            a->acc = 0;
            a->hist = {};
        }
        core.lmi = 0;
        core.skP = core.skN = 0;
        core.prR = core.prV = 0;
        core.lm30 = core.cmpP = core.cmpN = false;
    }
    size_t next = 0;
    for (uint32_t t = 0; t < kFrameClocks; ++t) {
        // Core 1 never stalls and has no jumps here, so its slot number equals the clock.
        const uint8_t e = t < kExecClocks ? decoded[kSlots + t].eram_ctl : 0;
        if (e == 0 && rt.eram.idle())
            ++rt.eram.cyc;
        else
            rt.eram.step(t, true, e);
        // Applied after the external RAM's step, the same order as in clock(). One cursor is
        // enough because the events are sorted by clock.
        for (; next < inhibit_events.size() && inhibit_events[next].clock == t; ++next) {
            const auto& ev = inhibit_events[next];
            switch (ev.effect) {
                case kGramZero:
                    rt.gram[rt.cores[ev.core].pos + ev.parameter] = 0;
                    break;
                case kMulZero:
                    rt.mul[ev.parameter] = 0;
                    break;
                case kDintZero:
                    rt.cores[ev.core].dint = 0;
                    break;
                case kIrqZero:
                    rt.cores[ev.core].irq1 = false;
                    break;
                case kOffsetZero:
                    rt.eram.vo = 0;
                    break;
                case kMboxZero:
                    rt.mbox = {};
                    break;
                case kWriteZero:
                    rt.eram.wl = 0;
                    break;
                default:
                    break;
            }
        }
    }
    rt.cores[0].pc = inhibit_cache->pc0;
    rt.cores[1].pc = inhibit_cache->pc1;
    inhibited_frames += 1;
    // The loop above doesn't advance sync_clocks, so the dint points are visited afterwards, start
    // before end. A point beyond 768 isn't reached in this frame and is left out.
    if (f.start <= 768 && rt.sync_clocks < f.start) {
        rt.sync_clocks = f.start;
        dint_step(f, f.start);
    }
    if (f.end <= 768 && rt.sync_clocks < f.end) {
        rt.sync_clocks = f.end;
        dint_step(f, f.end);
    }
    rt.sync_clocks = kFrameClocks;
}

}  // namespace zoa_dsp::zoa
