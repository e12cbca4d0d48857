#pragma once
// The host side of compiled code: the one callback through which compiled
// code has the interpreter execute a guest instruction, the bus such an
// instruction reaches memory and devices through while device time stays
// exact, the RAM map, and the run of compiled code from the run loop.
//
// Everything is a template over the host type, which provides:
//   sh4::Cpu& cpu();  Board& board();
//   void advance(uint64_t from, uint64_t to);        // devices from -> to
//   void set_current(uint32_t pc, uint64_t index);   // the instruction devices see
// and whose board has the processor's bus operations, `sdram`, `area2_ram`
// and `written_code_pages`.
#include <array>
#include <cstdint>

#include "jit/codegen.h"
#include "sh4/cpu.h"
#include "sh4/memory_map.h"

namespace sh4_jit::runtime {

// Called by compiled code as "sh4_jit_step": hands the step to the run
// context's callback and returns its status unchanged.
extern "C" std::uint32_t jit_step(codegen::RunContext* ctx, std::uint32_t address) __asm__("sh4_jit_step");

// Exit flags of a run.
inline constexpr std::uint8_t EXIT_MMIO = 1;       // a device was accessed
inline constexpr std::uint8_t EXIT_CODE = 2;       // a write hit a page holding compiled code
inline constexpr std::uint8_t EXIT_EXCEPTION = 4;  // an interpreted instruction raised

// The callback's own record, one per run.
template <class Host>
struct StepContext {
    sh4::Cpu* cpu = nullptr;
    Host host;
    codegen::RunContext* run = nullptr;
    std::uint64_t base_cycle = 0;
    std::uint64_t base_insns = 0;
    std::uint64_t device_time = 0;
    std::uint32_t pc = 0;
    std::uint8_t exit_flags = 0;
    bool synced = false;
    bool leave = false;
};

// A RAM window of the board: image, guest base and size (all 0 when absent).
struct RamWindow {
    std::uint8_t* image = nullptr;
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    bool operator==(const RamWindow&) const = default;
};

using sh4::memory_map::AREA2_BASE;
using sh4::memory_map::FLASH_END;
using sh4::memory_map::SDRAM_BASE;
using sh4::memory_map::SDRAM_LAST;
using sh4::memory_map::SDRAM_SIZE;

// 256 host pointers, one per 16 MiB of guest address space: the host address
// of the chunk's first byte when the whole chunk lies in a RAM window. The
// 29-bit physical space repeats in the seven 512 MiB areas below P4.
std::array<std::uint8_t*, 256> ram_map(RamWindow sdram, RamWindow area2);

// The processor's bus for an interpreted instruction.
template <class Host>
class Wrap {
  public:
    explicit Wrap(StepContext<Host>& s) : s_(s) {}

    // Brings device time to the compiled code's current cycle; the run ends
    // after the current instruction.
    void sync() {
        s_.synced = true;
        s_.leave = true;
        s_.exit_flags |= EXIT_MMIO;
        const std::uint64_t cur = s_.base_cycle + s_.run->cycles;
        if (s_.device_time < cur) {
            if (s_.run->steps != 0) s_.host.set_current(s_.run->last_step, s_.base_insns + s_.run->steps - 1);
            s_.host.advance(s_.device_time, cur);
            s_.device_time = cur;
        }
        s_.host.set_current(s_.pc, s_.base_insns + s_.run->steps);
    }

    std::uint8_t read8(std::uint32_t a) {
        before_read(a);
        return s_.host.board().read8(a);
    }
    std::uint16_t read16(std::uint32_t a) {
        before_read(a);
        return s_.host.board().read16(a);
    }
    std::uint32_t read32(std::uint32_t a) {
        before_read(a);
        return s_.host.board().read32(a);
    }
    void write8(std::uint32_t a, std::uint8_t v) {
        before_write(a);
        s_.host.board().write8(a, v);
        after_write();
    }
    void write16(std::uint32_t a, std::uint16_t v) {
        before_write(a);
        s_.host.board().write16(a, v);
        after_write();
    }
    void write32(std::uint32_t a, std::uint32_t v) {
        before_write(a);
        s_.host.board().write32(a, v);
        after_write();
    }
    void acknowledge_interrupt(std::uint32_t code) { s_.host.board().acknowledge_interrupt(code); }
    void mark_code_page(std::uint32_t a) { s_.host.board().mark_code_page(a); }
    bool is_plain_memory(std::uint32_t a, bool is_write) const {
        return s_.host.board().is_plain_memory(a, is_write);
    }

  private:
    bool in_ram(std::uint32_t a) const {
        auto& b = s_.host.board();
        return (a >= SDRAM_BASE && a <= SDRAM_LAST) ||
               (a >= AREA2_BASE && a - AREA2_BASE < b.area2_ram.size());
    }
    void before_read(std::uint32_t a) {
        if (!s_.synced && !in_ram(a) && a >= FLASH_END) sync();
    }
    void before_write(std::uint32_t a) {
        if (!s_.synced && !in_ram(a)) sync();
    }
    void after_write() {
        if (!s_.host.board().written_code_pages.empty()) {
            s_.leave = true;
            s_.exit_flags |= EXIT_CODE;
        }
    }
    StepContext<Host>& s_;
};

// One guest instruction (a delayed branch with its slot) in the interpreter.
// Status: bit 0 leave, bits 1 and up the instructions executed.
template <class Host>
[[gnu::flatten]] std::uint32_t step_thunk(void* user_data, std::uint32_t a) {
    auto& s = *static_cast<StepContext<Host>*>(user_data);
    s.pc = a;
    s.synced = false;
    s.leave = false;
    sh4::Cpu& cpu = *s.cpu;
    Wrap<Host> bus(s);
    std::uint32_t count = 1;
    bool exception = false;
    const sh4::Outcome r = cpu.exec_one(bus, a, false);
    if (!r) {
        cpu.raise(r.error(), a, false, a);
        exception = true;
    } else if (r->kind == sh4::Flow::Kind::Next) {
        cpu.pc = a + 2;
    } else if (r->kind == sh4::Flow::Kind::Branch) {
        cpu.pc = r->target;
    } else {
        count = 2;
        const sh4::Outcome slot = cpu.exec_one(bus, a + 2, true);
        if (!slot) {
            cpu.raise(slot.error(), a + 2, true, a);
            exception = true;
        } else {
            cpu.pc = r->target;
        }
    }
    s.run->cycles += count;
    s.run->steps += 1;
    s.run->last_step = a;
    if (exception) s.exit_flags |= EXIT_EXCEPTION;
    return count * 2 + ((exception || s.leave) ? 1 : 0);
}

// A plain step: an instruction outside a delay slot that reads and writes
// processor registers only, never raises and continues at the next address.
// Compiled code calls the interpreter's routine for the operation directly
// with the opcode it was compiled from: no fetch, no decode, no bus and no
// callback through the run context. The effect on the processor and the run
// context is step_thunk's for the same instruction, and so is the status
// (always one instruction executed, never a leave).
using PlainStep = std::uint32_t (*)(codegen::RunContext* run, std::uint32_t address, std::uint32_t opcode);

// The routine for `op`, or null when the operation is not plain.
PlainStep plain_step(sh4::decode::Op op);

// Runs compiled code from `code` until it hands control back: saves the
// callee-saved registers, which compiled functions do not preserve, keeps the
// run context's address above the return address for the hand-overs between
// functions (see ir::Module::define) and calls the code.
extern "C" std::uint64_t sh4_jit_enter(codegen::RunContext* run, std::uint64_t code);

// Calls a compiled function and every function it hands over to. Compiled
// code carries no type signature in front of it, which clang's function
// sanitizer would read, so the call goes through the entry routine.
inline std::uint64_t call_compiled(std::uint64_t code, codegen::RunContext* run) {
    return sh4_jit_enter(run, code);
}

// What a run of compiled code did.
struct RunResult {
    std::uint64_t cycles = 0;
    std::uint64_t steps = 0;
    std::uint64_t calls = 0;
    std::uint64_t device_time = 0;
    std::uint32_t last_step = 0;
    std::uint8_t exit_flags = 0;
};

// Runs compiled code from `code` until it hands control back: fills the two
// records, calls the code and every function it chains to.
template <class Host>
RunResult run_code(std::uint64_t (*code)(std::uint64_t), Host host, void* slot_stats,
                   std::uint8_t* const* ram, std::uint64_t* code_pages, const std::uint8_t* stops,
                   std::uint64_t base_cycle, std::uint64_t base_insns, std::uint64_t cycle_limit,
                   std::uint64_t step_limit) {
    codegen::RunContext run;
    StepContext<Host> s{&host.cpu(), host, &run, base_cycle, base_insns, base_cycle, 0, 0, false, false};
    run.user_data = &s;
    run.callback = &step_thunk<Host>;
    run.cpu = s.cpu;
    run.slot_stats = slot_stats;
    run.cycle_limit = cycle_limit;
    run.step_limit = step_limit;
    run.ram_map = ram;
    run.code_pages = code_pages;
    run.stops = stops;
    RunResult out;
    // Compiled code relies on the IEEE default of the SSE unit.
    sh4::fpu::FpEnvGuard env;
    call_compiled(reinterpret_cast<std::uint64_t>(code), &run);
    out.calls = 1 + run.handovers;
    out.cycles = run.cycles;
    out.steps = run.steps;
    out.device_time = s.device_time;
    out.last_step = run.last_step;
    out.exit_flags = s.exit_flags;
    return out;
}

}  // namespace sh4_jit::runtime
