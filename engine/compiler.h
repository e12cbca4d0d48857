#pragma once
// The engine's one door to the SH-4 compiler: every call the worker, the
// warm-up and the learner make of it goes through a `Door`. The engine's
// door is `machine_compiler()`, the machine's own compiler; tests hand the
// warm-up and the learner scripted doors.
#include <cstdint>
#include <optional>
#include <vector>

#include "kwo/error.h"
#include "machine/machine.h"

namespace kwo_engine::compiler {

// The counters the play loop publishes and the warm-up compares.
struct Counters {
    uint64_t submitted = 0;     // regions handed to the compile workers
    uint64_t installed = 0;     // entries installed
    uint64_t block_steps = 0;   // guest instructions run in compiled blocks
    uint64_t interp_steps = 0;  // interpreter steps while the compiler is on
};

// A guest entry point: its address and the CPU-mode key it runs under
// (FPSCR.PR, SZ, FR in bits 0 to 2, SR.FD in bit 3, SR.RB and MD in bits 4
// and 5, FPSCR.DN in bit 6).
struct Entry {
    uint32_t address = 0;
    uint8_t key = 0;
    bool operator==(const Entry&) const = default;
};

class Door {
  public:
    virtual ~Door() = default;

    // Whether this machine has one.
    virtual bool present(const machine::Machine& m) const = 0;
    // Creates the machine's compiler (synchronous compilation).
    virtual kwo::Status enable(machine::Machine& m) = 0;
    // Background compilation on or off.
    virtual kwo::Status set_async(machine::Machine& m, bool on) = 0;
    // Stores the block-timing flag (and forwards it to a compiler).
    virtual void set_block_timing(machine::Machine& m, bool on) = 0;
    // The number of active compile threads; nothing without a compiler.
    virtual void set_compile_threads(machine::Machine& m, unsigned n) = 0;
    // Regions handed to workers and not yet installed.
    virtual uint64_t pending(const machine::Machine& m) const = 0;
    // The counters, when the machine has a compiler.
    virtual std::optional<Counters> counters(const machine::Machine& m) const = 0;
    // The hotness threshold, at least 1; the entry counters start again.
    virtual void set_hot_after(machine::Machine& m, uint32_t n) = 0;
    // The run loop's visit of an entry point: an uncompiled one that is hot
    // is compiled (or queued); compiled, pending and failed ones are left.
    virtual void visit_entry(machine::Machine& m, Entry e) = 0;
    // Every installed entry point (no defined order).
    virtual std::vector<Entry> block_keys(const machine::Machine& m) const = 0;
};

// The door to the machine's own compiler (`Machine::enable_jit`,
// `set_jit_async`, `set_block_timing` and its `sh4_jit::Jit`). It holds no
// state: every compiler lives in its machine, so one door serves every engine.
Door& machine_compiler();

}  // namespace kwo_engine::compiler
