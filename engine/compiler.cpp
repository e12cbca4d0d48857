#include "engine/compiler.h"

namespace kwo_engine::compiler {

bool available() { return false; }
bool present(const machine::Machine&) { return false; }
kwo::Status enable(machine::Machine&) { return kwo::fail("the SH-4 compiler is not part of this build"); }
kwo::Status set_async(machine::Machine&, bool) { return kwo::fail("the JIT is not enabled"); }
void set_block_timing(machine::Machine& m, bool on) { m.block_timing = on; }
void set_compile_threads(machine::Machine&, unsigned) {}
uint64_t pending(const machine::Machine&) { return 0; }
std::optional<Counters> counters(const machine::Machine&) { return std::nullopt; }

}  // namespace kwo_engine::compiler
