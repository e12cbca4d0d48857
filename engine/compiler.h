#pragma once
// The engine's one door to the SH-4 compiler: every call the worker makes of
// it goes through here. This build has no compiler: every machine runs on the
// interpreter, `available` is false and the calls that would reach a
// compiler report that there is none.
#include <cstdint>
#include <optional>

#include "kwo/error.h"
#include "machine/machine.h"

namespace kwo_engine::compiler {

// The counters the play loop publishes.
struct Counters {
    uint64_t submitted = 0;     // regions handed to the compile workers
    uint64_t installed = 0;     // entries installed
    uint64_t block_steps = 0;   // guest instructions run in compiled blocks
    uint64_t interp_steps = 0;  // interpreter steps while the compiler is on
};

// Whether this build has the compiler at all.
bool available();
// Whether this machine has one.
bool present(const machine::Machine& m);
// Creates the machine's compiler (synchronous compilation).
kwo::Status enable(machine::Machine& m);
// Background compilation on or off.
kwo::Status set_async(machine::Machine& m, bool on);
// Stores the block-timing flag (and forwards it to a compiler).
void set_block_timing(machine::Machine& m, bool on);
// The number of active compile threads; nothing without a compiler.
void set_compile_threads(machine::Machine& m, unsigned n);
// Regions handed to workers and not yet installed.
uint64_t pending(const machine::Machine& m);
// The counters, when the machine has a compiler.
std::optional<Counters> counters(const machine::Machine& m);

}  // namespace kwo_engine::compiler
