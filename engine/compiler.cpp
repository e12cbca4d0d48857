#include "engine/compiler.h"

namespace kwo_engine::compiler {

namespace {

class NoCompiler final : public Door {
  public:
    bool available() const override { return false; }
    bool present(const machine::Machine&) const override { return false; }
    kwo::Status enable(machine::Machine&) override {
        return kwo::fail("the SH-4 compiler is not part of this build");
    }
    kwo::Status set_async(machine::Machine&, bool) override { return kwo::fail("the JIT is not enabled"); }
    void set_block_timing(machine::Machine& m, bool on) override { m.block_timing = on; }
    void set_compile_threads(machine::Machine&, unsigned) override {}
    uint64_t pending(const machine::Machine&) const override { return 0; }
    std::optional<Counters> counters(const machine::Machine&) const override { return std::nullopt; }
    void set_hot_after(machine::Machine&, uint32_t) override {}
    void visit_entry(machine::Machine&, Entry) override {}
    std::vector<Entry> block_keys(const machine::Machine&) const override { return {}; }
};

}  // namespace

Door& none() {
    // Stateless: nothing of one engine reaches another through it.
    static NoCompiler door;
    return door;
}

}  // namespace kwo_engine::compiler
