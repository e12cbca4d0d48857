/*
 * Forwards the engine's compiler calls to the compiler owned by the machine passed in, through one
 * shared object without state. A machine may have no compiler yet: the calls that reach into it
 * directly then do nothing or return an empty result, and the rest are left to the machine itself.
 */
#include "engine/compiler.h"

#include "engine/qos.h"
#include "jit/lib.h"

namespace kwo_engine::compiler {

namespace {

void utility_worker_start() { qos::set_utility(); }

// The machine's own SH-4 compiler.
class MachineCompiler final : public Door {
  public:
    bool present(const machine::Machine& m) const override { return m.jit != nullptr; }
    kwo::Status enable(machine::Machine& m) override { return m.enable_jit(); }
    kwo::Status set_async(machine::Machine& m, bool on) override {
        // The compile workers the switch starts ask for the utility class.
        if (on && m.jit) m.jit->set_worker_start(&utility_worker_start);
        // The start hook is set before this call because the workers started by the switch are
        // meant to run it.
        return m.set_jit_async(on);
    }
    void set_block_timing(machine::Machine& m, bool on) override { m.set_block_timing(on); }
    void set_compile_threads(machine::Machine& m, unsigned n) override {
        if (m.jit) m.jit->set_compile_threads(n);
    }
    // Zero means either nothing in flight or no compiler; present() tells the two apart.
    uint64_t pending(const machine::Machine& m) const override { return m.jit ? m.jit->in_flight : 0; }
    std::optional<Counters> counters(const machine::Machine& m) const override {
        if (!m.jit) return std::nullopt;
        const sh4_jit::Jit& j = *m.jit;
        // Positional: the order must match the fields of Counters, all of one type, so a swap
        // would compile unnoticed.
        return Counters{j.async_submitted, j.blocks_compiled, j.block_steps, j.interpreted_units};
    }
    void set_hot_after(machine::Machine& m, uint32_t n) override {
        if (m.jit) m.jit->set_hot_after(n);
    }
    void visit_entry(machine::Machine& m, Entry e) override {
        if (m.jit) m.jit->visit(m.board, e.address, e.key, false);
    }
    std::vector<Entry> block_keys(const machine::Machine& m) const override {
        std::vector<Entry> out;
        if (!m.jit) return out;
        for (const sh4_jit::At& at : m.jit->block_keys()) out.push_back({at.first, at.second});
        return out;
    }
};

}  // namespace

Door& machine_compiler() {
    // Stateless: every compiler lives in its machine.
    static MachineCompiler door;
    return door;
}

}  // namespace kwo_engine::compiler
