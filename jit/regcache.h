#pragma once
// The guest-register cache of one emission: each guest register lives either
// in the Cpu record or, for the whole function, in a virtual register; the
// cache emits every read and write of a guest register and records which
// registers the emission touched.
#include <array>
#include <cstdint>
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

class RegCache {
  public:
    // Caches the registers of `cached` (defined from the Cpu record now) and
    // writes back those of `writeback` at exits. Loads the values every
    // emission uses from the run context.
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

    // Stores every cached register of writeback AND `filter` (T last).
    void store_back(std::uint64_t filter);
    // Redefines every cached register of `writes` from the Cpu record.
    void reload(std::uint64_t writes);

    bool is_cached(unsigned index) const { return slots[check(index)].cached; }

    std::array<Slot, 51> slots{};
    std::uint64_t writeback = 0;
    Touch touch;
    std::uint64_t flushed = 0;
    // The limits are read from the run context where they are tested.
    asmjit::x86::Gp cpu;

  private:
    static unsigned check(unsigned index);
    asmjit::x86::Mem place(unsigned index) const;
    ir::Function& f_;
};

}  // namespace sh4_jit::regcache
