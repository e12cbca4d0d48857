#pragma once
// The guest-register cache of one emission: each guest register lives either
// in the Cpu record or, for the whole function, in a virtual register; the
// cache emits every read and write of a guest register and records which
// registers the emission touched.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "jit/ir.h"

namespace sh4_jit::regcache {

// Masks over the guest register numbers 0 to 50 (see jit/footprint.h).
struct Touch {
    uint64_t read = 0;   // registers the emission read
    uint64_t wrote = 0;  // registers it wrote

    // "Touch { read: 5, wrote: 1 }", both masks in decimal.
    std::string debug() const;
    constexpr bool operator==(const Touch&) const = default;
};

// The byte offset of guest register `index` in the Cpu record (T: SR).
std::uint32_t cpu_offset(unsigned index);

// A cached register is a 32-bit integer register, floats by bit pattern:
// moves between a float value and its variable go one way only (integer to
// SSE register, or SSE register to integer register), never from a spilled
// SSE variable to an integer register, which SSE2 cannot encode.
struct Slot {
    bool cached = false;
    asmjit::x86::Gp gp;
};

// What the emission knows at one point of the code about each cached
// register: whether its variable holds the register's value on every path
// to here (`loaded`: read from the Cpu record or written since), whether
// that value is newer than the Cpu record's (`dirty`, a subset of loaded),
// and for float registers whether it can be no denormal (`flushed`).
struct CacheState {
    std::uint64_t loaded = 0;
    std::uint64_t dirty = 0;
    std::uint64_t flushed = 0;
};

class RegCache {
  public:
    // Caches the registers of `cached`, each read from the Cpu record where a
    // path first uses it, and writes back those of `writeback` that a path
    // changed at its exits. Loads the Cpu record's address from the run
    // context.
    RegCache(ir::Function& f, std::uint64_t cached, std::uint64_t writeback);

    // A copy of the register's value as a 32-bit integer (floats by bit pattern).
    asmjit::x86::Gp get(unsigned index);
    // A copy of a float register's value.
    asmjit::x86::Xmm get_f32(unsigned index);
    // Writes a 32-bit integer (a float register takes it bit for bit).
    void set(unsigned index, asmjit::x86::Gp value);
    void set(unsigned index, std::uint32_t value);
    // Writes a float register from a float value.
    void set_f32(unsigned index, asmjit::x86::Xmm value);

    // The register in the Cpu record, whatever is cached.
    asmjit::x86::Gp mem_get(unsigned index);
    asmjit::x86::Xmm mem_get_f32(unsigned index);
    void mem_set(unsigned index, asmjit::x86::Gp value);
    void mem_set(unsigned index, asmjit::x86::Xmm value);
    asmjit::x86::Gp mem_get_t();
    void mem_set_t(asmjit::x86::Gp t);

    // Stores every cached register of writeback AND `filter` (T last) whose
    // variable is newer than the Cpu record on this path; they are then equal.
    void store_back(std::uint64_t filter);
    // The Cpu record now holds `writes` (an interpreter step wrote them):
    // their variables are read again where they are next used.
    void reload(std::uint64_t writes);
    // Reads every cached register of `mask` not yet loaded on this path.
    void load(std::uint64_t mask);
    // Emits what brings this path to `target`, whose loaded and dirty sets
    // a join or a loop head expects of every path into it: stores what only
    // this path holds newer, reads what only the target holds. Then the
    // state is the target's (its flushed set included: the caller sees that
    // it holds on this path).
    void conform(const CacheState& target);

    // T was just set from the flags' condition `cond` (set_t_cond): until
    // an instruction that may change the flags, they tell T.
    void note_t_flags(asmjit::x86::CondCode cond, asmjit::BaseNode* after) {
        t_cond_ = cond;
        t_cond_after_ = after;
    }
    // The condition that is T when the flags still tell it here.
    std::optional<asmjit::x86::CondCode> t_flags(const asmjit::x86::Compiler& cc) const;

    CacheState state() const { return {loaded, dirty, flushed}; }
    void restore(const CacheState& s) {
        loaded = s.loaded;
        dirty = s.dirty;
        flushed = s.flushed;
    }

    bool is_cached(unsigned index) const { return slots[check(index)].cached; }

    std::array<Slot, 51> slots{};
    std::uint64_t writeback = 0;
    Touch touch;
    std::uint64_t flushed = 0;
    std::uint64_t loaded = 0;
    std::uint64_t dirty = 0;
    // The limits are read from the run context where they are tested.
    asmjit::x86::Gp cpu;

  private:
    static unsigned check(unsigned index);
    // The variable of cached register `index`, read first when this path
    // has not loaded it.
    const Slot& loaded_slot(unsigned index);
    asmjit::x86::Mem place(unsigned index) const;
    ir::Function& f_;
    asmjit::x86::CondCode t_cond_ = asmjit::x86::CondCode::kE;
    asmjit::BaseNode* t_cond_after_ = nullptr;
};

}  // namespace sh4_jit::regcache
