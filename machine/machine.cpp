#include "machine/machine.h"

#include <algorithm>

#include "jit/lib.h"
#include "jit/runtime.h"
#include "machine/device_time.h"

namespace machine {

using sh4::Flow;

Machine::Machine(board::Blank blank) : board(blank), run_target(0) {}

Machine::~Machine() = default;
Machine::Machine(Machine&&) noexcept = default;
Machine& Machine::operator=(Machine&&) noexcept = default;

Machine::Machine(std::vector<uint8_t> flash_image, Model model,
                 std::optional<std::vector<uint8_t>> nand_image)
    : board(std::move(flash_image), model, std::move(nand_image)) {}

void Machine::run_cycles(uint64_t target) {
    run_target = target;
    board.lazy = !board.no_lazy;
    board.settled = board.lag_target = cycles;
    board.new_epoch();
    bool ran = false;
    while (cycles < target) {
        ran = true;
        // The burst takes many steps per unit; an HD recorder must see every unit.
        if (board.lazy && !jit && !hd_recorder && !idle_skip && !loop_profile && !profile &&
            instruction_limit == NO_LIMIT && !cpu.sleeping && board.cap_epoch == board.epoch &&
            run_burst(target))
            continue;
        // With the instruction limit reached no unit can run: the chunk ends
        // here instead of spinning.
        if (unit_body(NO_LIMIT) == 0) break;
    }
    if (ran && board.lag_target != board.settled) board.flush_lag_slow();
    board.lazy = false;
    board.new_epoch();
}

uint64_t Machine::unit(uint64_t limit) { return unit_body(limit); }

void Machine::step_inner() { step_body(); }

inline uint64_t Machine::unit_body(uint64_t limit) {
    const uint64_t left = instructions < instruction_limit ? instruction_limit - instructions : 0;
    const uint64_t budget = std::min(limit, left);
    if (budget == 0) return 0;
    if (hd_recorder) [[unlikely]]
        observe_hd_gfx();
    if (jit) [[unlikely]]
        return jit_unit(budget);
    const uint64_t before = instructions;
    step_body();
    return instructions - before;
}

kwo::Status Machine::enable_jit() {
    kwo::Result<std::unique_ptr<sh4_jit::Jit>> made = sh4_jit::Jit::create();
    if (!made) return std::unexpected(made.error());
    (*made)->set_block_timing(block_timing);
    if (hd_recorder) (*made)->set_extra_stops({hd_gfx::HOOK_ADDRESSES.begin(), hd_gfx::HOOK_ADDRESSES.end()});
    jit = std::move(*made);
    return {};
}

kwo::Status Machine::set_jit_async(bool on) {
    if (!jit) return kwo::fail("the JIT is not enabled");
    return jit->set_async(on);
}

void Machine::set_block_timing(bool on) {
    block_timing = on;
    if (jit) jit->set_block_timing(on);
}

void Machine::advance_devices(uint64_t from, uint64_t to) { device_time(from, to); }

uint64_t Machine::interpret_unit() {
    ++jit->interpreted_units;
    const uint64_t before = instructions;
    step_body();
    return instructions - before;
}

uint64_t Machine::jit_unit(uint64_t b) {
    sh4_jit::Jit& j = *jit;
    if (profile) b = std::min<uint64_t>(b, PROFILE_INTERVAL - instructions % PROFILE_INTERVAL);
    if (j.loop_stops != idle_skip) j.set_loop_stops(idle_skip);
    uint64_t u = b;
    if (idle_skip) {
        u = std::min<uint64_t>(b, 256);
        if (idle::Detector::candidate(detector.slots, cpu)) {
            const uint64_t before = instructions;
            observe_and_skip();
            if (instructions != before) return instructions - before;
        }
    }
    if (!board.written_code_pages.empty()) {
        std::vector<uint32_t> pages = std::move(board.written_code_pages);
        board.written_code_pages.clear();
        j.invalidate_pages(pages);
    }
    if (board.flash_written) {
        board.flash_written = false;
        j.invalidate_all();
    }
    if (cpu.sleeping) return interpret_unit();
    if (!(cpu.sr & sh4::cpu::SR_BL)) {
        const PendingInterrupt p = board.pending();
        if (p.present && ((cpu.sr & sh4::cpu::SR_IMASK) >> 4) < p.priority) return interpret_unit();
    }
    const bool came_from_compiled = j.from_compiled;
    j.from_compiled = false;

    const uint32_t pc = cpu.pc;
    const sh4_jit::Key key = sh4_jit::key_of(cpu.sr, cpu.fpscr);
    const uint64_t cap = board.lazy && board.event_cap_epoch == board.epoch
                             ? board.event_cap
                             : event_cap_miss(board, panel_cursor, cycles);
    const uint64_t stop = std::min(cap, run_target);
    // Without block timing compiled code has no test of its own before each
    // step: a unit runs only when every cycle it can take (two a step at
    // most) ends before the stop. Close to the stop a block compiled now
    // might not fit, so none is compiled there.
    const uint64_t room = stop > cycles ? stop - cycles : 0;
    const bool exact = !block_timing && stop != NO_LIMIT;
    if (exact && room <= 2 * sh4_jit::discover::MAX_STEPS && !j.find(pc, key)) return interpret_unit();
    const std::optional<uint32_t> id = j.visit(board, pc, key, came_from_compiled);
    if (!id) return interpret_unit();
    const uint32_t cost = j.info(*id);
    if (u < cost) return interpret_unit();
    if (stop != NO_LIMIT && !(block_timing ? cycles < stop : 2 * uint64_t(cost) < room)) return interpret_unit();

    // The compiled run.
    sample();
    const sh4_jit::runtime::RamWindow sdram{board.sdram.data(), sh4_jit::runtime::SDRAM_BASE,
                                            sh4_jit::runtime::SDRAM_SIZE};
    const sh4_jit::runtime::RamWindow area2 =
        board.area2_ram.size() == 0
            ? sh4_jit::runtime::RamWindow{}
            : sh4_jit::runtime::RamWindow{board.area2_ram.data(), sh4_jit::runtime::AREA2_BASE,
                                          uint32_t(board.area2_ram.size())};
    if (!j.ram_map || j.ram_map->sdram != sdram.image || j.ram_map->sdram_size != sdram.size ||
        j.ram_map->area2 != area2.image || j.ram_map->area2_base != area2.base ||
        j.ram_map->area2_size != area2.size) {
        sh4_jit::RamMap m;
        m.pointers = sh4_jit::runtime::ram_map(sdram, area2);
        m.sdram = sdram.image;
        m.sdram_base = sdram.base;
        m.sdram_size = sdram.size;
        m.area2 = area2.image;
        m.area2_base = area2.base;
        m.area2_size = area2.size;
        j.ram_map = m;
    }
    if (board.code_pages.empty()) board.code_pages.assign(1024, 0);
    sh4_jit::Entry& e = *j.entries[*id];
    const uint64_t cycle_limit = stop == NO_LIMIT ? NO_LIMIT : stop - cycles;
    const sh4_jit::runtime::RunResult r = sh4_jit::runtime::run_code(
        e.code, Host{this}, j.slot_stats.data(), j.ram_map->pointers.data(), board.code_pages.data(),
        j.stops.data(), cycles, instructions, cycle_limit, u);
    ++j.block_runs;
    j.block_steps += r.steps;
    j.block_entries += r.calls;
    if (r.exit_flags & sh4_jit::runtime::EXIT_MMIO) ++j.exits_mmio;
    if (r.exit_flags & sh4_jit::runtime::EXIT_CODE) ++j.exits_code;
    if (r.exit_flags & sh4_jit::runtime::EXIT_EXCEPTION) ++j.exits_exception;
    j.from_compiled = true;
    ++e.runs;
    if (r.exit_flags)
        ++e.early_exits;
    else
        ++j.complete_runs;
    board.trace_pc = r.last_step;
    board.observer_stamp = instructions + r.steps - 1;
    const uint64_t now = cycles + r.cycles;
    if (now != r.device_time) device_time(r.device_time, now);
    instructions += r.steps;
    cycles = now;
    return r.steps;
}

void Machine::set_switch(panel::Switch s, bool pressed) {
    const uint8_t n = panel::switch_number(s);
    board.panel.queue(cycles, uint32_t(0x90 + pressed) | uint32_t(n / 8) << 8 | uint32_t(n % 8) << 16);
}

void Machine::tap_switch(panel::Switch s) { board.panel.tap_switch(cycles, s); }

void Machine::set_knob(uint8_t index, uint8_t value) {
    if (index >= 8) return;
    board.panel.queue(cycles, 0xC0u | uint32_t(index) << 8 | uint32_t(std::min<uint8_t>(value, 127)) << 16);
}

void Machine::turn_dial(int8_t steps) {
    const uint32_t message = steps > 0 ? 0x00010095u : 0x0F0F0095u;
    const unsigned count = steps < 0 ? unsigned(-int(steps)) : unsigned(steps);
    for (unsigned k = 0; k < count; ++k) board.panel.queue(cycles + k * panel::DIAL_SPACING, message);
}

void Machine::sample() {
    if (profile && instructions % PROFILE_INTERVAL == 0) (*profile)[cpu.pc] += 1;
}


inline void Machine::device_time(uint64_t from, uint64_t to) {
    if (board.lazy && board.cap_epoch == board.epoch && to < board.cap) {
        board.lag_target = to;
        return;
    }
    advance_slow(board, panel_cursor, from, to);
}

inline uint64_t Machine::execute() {
    const uint32_t pc = cpu.pc;
    sh4::Outcome r = cpu.exec_one(board, pc, false);
    if (!r) [[unlikely]] {
        cpu.raise(r.error(), pc, false, pc);
    } else if (r->kind == Flow::Kind::Next) {
        cpu.pc = pc + 2;
    } else if (r->kind == Flow::Kind::Branch) {
        cpu.pc = r->target;
    } else {
        sh4::Outcome s = cpu.exec_one(board, pc + 2, true);
        if (!s) [[unlikely]]
            cpu.raise(s.error(), pc + 2, true, pc);
        else
            cpu.pc = r->target;
        return 2;
    }
    return 1;
}

// The same steps as step_inner, for as long as the board's epoch stands
// still: the cached cap and pending interrupt stay valid, so each step only
// moves lag_target. Anything else ends the burst and goes the general way.
// The board lowers burst_stop to 0 whenever its epoch moves, so one compare
// per step covers both the end of the burst and a device access.
[[gnu::flatten]] bool Machine::run_burst(uint64_t target) {
    const uint64_t epoch = board.epoch;
    const uint64_t cap = board.cap;
    const uint64_t stop = std::min(target, cap);
    // A step must leave when SR.BL is clear and IMASK is below the pending
    // interrupt's level (16 when the cache is stale). With BL set the masked
    // SR is at least SR_BL, above every limit, so one compare decides both;
    // with nothing pending (limit 0) no SR can take an interrupt.
    const uint32_t threshold = board.pending_epoch != epoch  ? 16
                               : board.pending_cache.present ? board.pending_cache.priority
                                                             : 0;
    const uint32_t limit = threshold << 4;
    constexpr uint32_t SR_ACCEPT = sh4::cpu::SR_BL | sh4::cpu::SR_IMASK;
    uint64_t cyc = cycles;
    uint64_t ins = instructions;
    bool ran = false;
    if (cyc >= stop) return false;
    board.burst_stop = stop;
    for (;;) {
        if (limit != 0 && (cpu.sr & SR_ACCEPT) < limit) break;
        board.trace_pc = cpu.pc;
        board.observer_stamp = ins;
        const uint64_t from = cyc;
        cyc += execute();
        ins += 1;
        ran = true;
        if (cyc >= board.burst_stop) [[unlikely]] {
            if (board.epoch != epoch || cyc >= cap) {
                cycles = cyc;
                instructions = ins;
                device_time(from, cyc);
                return true;
            }
            board.lag_target = cyc;
            break;
        }
        board.lag_target = cyc;
        if (cpu.sleeping) break;
    }
    cycles = cyc;
    instructions = ins;
    return ran;
}

inline void Machine::step_body() {
    const uint32_t start_pc = cpu.pc;
    if (profile) [[unlikely]]
        sample();
    board.trace_pc = cpu.pc;
    board.observer_stamp = instructions;

    uint64_t cost = 1;
    bool entered = false;
    if (!(cpu.sr & sh4::cpu::SR_BL)) {
        PendingInterrupt p = board.pending();
        if (p.present && ((cpu.sr & sh4::cpu::SR_IMASK) >> 4) < p.priority) {
            cpu.accept_interrupt(board, p.code);
            entered = true;
        }
    }
    if (!entered && !cpu.sleeping) cost = execute();

    const uint64_t from = cycles;
    instructions += 1;
    cycles += cost;
    device_time(from, cycles);

    if (!idle_skip && !loop_profile) return;
    if (cpu.pc < start_pc) {
        idle_backedge(start_pc);
        return;
    }
    if (idle_skip && cpu.sleeping) sleep_skip();
}

// Jumps a sleeping processor to one cycle before the next device event.
void Machine::sleep_skip() {
    if (board.pending().present) return;
    const uint64_t cap = board.lazy && board.event_cap_epoch == board.epoch
                             ? board.event_cap
                             : event_cap_miss(board, panel_cursor, cycles);
    const uint64_t stop = std::min(cap, run_target);
    if (stop == NO_EVENT) return;
    const uint64_t to_stop = stop > cycles + 1 ? stop - (cycles + 1) : 0;
    const uint64_t to_limit = instruction_limit > instructions ? instruction_limit - instructions : 0;
    const uint64_t n = std::min(to_stop, to_limit);
    if (n == 0) return;
    if (profile) {
        uint64_t first = (instructions + PROFILE_INTERVAL - 1) / PROFILE_INTERVAL * PROFILE_INTERVAL;
        if (first < instructions + n)
            (*profile)[cpu.pc] += (instructions + n - 1 - first) / PROFILE_INTERVAL + 1;
    }
    device_time(cycles, cycles + n);
    skipped_cycles += n;
    cycles += n;
    instructions += n;
}

}  // namespace machine
