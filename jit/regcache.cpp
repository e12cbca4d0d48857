/*
 * Emits the reads and writes of guest registers, using virtual registers for the cached ones and
 * the Cpu record for the others. The loaded and dirty masks describe the path being emitted, not
 * the running program, so calls must come in the order of the code they produce. get and set fill
 * these masks, store_back brings the record up to date, reload forgets variables the record has
 * overtaken, and conform makes paths agree where they meet. T needs its own routes throughout
 * because it is one bit of SR.
 */
#include "jit/regcache.h"

#include <cinttypes>
#include <cstddef>

#include "jit/codegen.h"
#include "jit/footprint.h"
#include "kwo/strfmt.h"
#include "sh4/cpu.h"

namespace sh4_jit::regcache {

using namespace asmjit;
using footprint::FIRST_FLOAT;
using footprint::T;

std::string Touch::debug() const {
    return kwo::strfmt("Touch { read: %" PRIu64 ", wrote: %" PRIu64 " }", read, wrote);
}

std::uint32_t cpu_offset(unsigned index) {
    if (index < 16) return std::uint32_t(offsetof(sh4::Cpu, r) + 4 * index);
    if (index == T) return offsetof(sh4::Cpu, sr);
    if (index == footprint::PR) return offsetof(sh4::Cpu, pr);
    if (index == footprint::FPUL) return offsetof(sh4::Cpu, fpul);
    // Any index not matched above is taken as a float register, so it must be at least
    // FIRST_FLOAT: FIRST_FLOAT + 3 lies 12 bytes into fr.
    return std::uint32_t(offsetof(sh4::Cpu, fr) + 4 * (index - FIRST_FLOAT));
}

// Runs before an index selects a slot or shifts a mask; it returns the index so that it can stand
// inside the subscript.
unsigned RegCache::check(unsigned index) {
    if (index >= footprint::REGISTER_COUNT)
        ir::panic(kwo::strfmt("guest register index %u out of bounds", index));
    return index;
}

x86::Mem RegCache::place(unsigned index) const { return x86::dword_ptr(cpu, int32_t(cpu_offset(index))); }

RegCache::RegCache(ir::Function& f, std::uint64_t cached, std::uint64_t wb) : writeback(wb), f_(f) {
    x86::Compiler& cc = f.cc;
    cpu = cc.newUIntPtr("cpu");
    cc.mov(cpu, x86::qword_ptr(f.ctx, codegen::RC_CPU));
    // Nothing is read here: a register is read where a path first uses it.
    for (unsigned i = 0; i < footprint::REGISTER_COUNT; ++i) {
        if (!(cached >> i & 1)) continue;
        Slot& s = slots[i];
        s.cached = true;
        s.gp = cc.newGpd("g");
    }
}

const Slot& RegCache::loaded_slot(unsigned index) {
    const Slot& s = slots[index];
    if (!(loaded >> index & 1)) {
        f_.cc.mov(s.gp, place(index));
        // SR holds other bits beside T. Masking once at the load leaves the variable as 0 or 1,
        // but the and also changes the host flags.
        if (index == T) f_.cc.and_(s.gp, 1);
        loaded |= 1ull << index;
    }
    return s;
}

x86::Gp RegCache::get(unsigned index) {
    const Slot& s = slots[check(index)];
    touch.read |= 1ull << index;
    if (!s.cached) return index == T ? mem_get_t() : mem_get(index);
    // Callers compute in place on what they get, so handing out the slot's own variable would
    // corrupt the cached value.
    x86::Gp v = f_.cc.newGpd("v");
    f_.cc.mov(v, loaded_slot(index).gp);
    return v;
}

x86::Xmm RegCache::get_f32(unsigned index) {
    const Slot& s = slots[check(index)];
    touch.read |= 1ull << index;
    if (!s.cached) return mem_get_f32(index);
    if (index < FIRST_FLOAT) ir::panic("an integer register read as a float");
    x86::Xmm v = f_.cc.newXmmSs("v");
    f_.cc.movd(v, loaded_slot(index).gp);
    return v;
}

void RegCache::set(unsigned index, x86::Gp value) {
    const Slot& s = slots[check(index)];
    touch.wrote |= 1ull << index;
    // A new T no longer matches the remembered flags, so note_t_flags has to be called after the
    // set, not before it.
    if (index == T) t_cond_after_ = nullptr;
    if (!s.cached) {
        if (index == T)
            mem_set_t(value);
        else
            mem_set(index, value);
        return;
    }
    // The whole register is replaced, so no earlier load is needed. Setting loaded along with
    // dirty keeps dirty a subset of loaded.
    f_.cc.mov(s.gp, value);
    loaded |= 1ull << index;
    dirty |= 1ull << index;
}

void RegCache::set(unsigned index, std::uint32_t value) {
    x86::Gp v = f_.cc.newGpd("t");
    f_.cc.mov(v, value);
    set(index, v);
}

void RegCache::set_f32(unsigned index, x86::Xmm value) {
    const Slot& s = slots[check(index)];
    touch.wrote |= 1ull << index;
    if (index < FIRST_FLOAT) ir::panic("an integer register written as a float");
    if (!s.cached) {
        mem_set(index, value);
        return;
    }
    f_.cc.movd(s.gp, value);
    loaded |= 1ull << index;
    dirty |= 1ull << index;
}

x86::Gp RegCache::mem_get(unsigned index) {
    if (check(index) == T) ir::panic("T has no own offset");
    x86::Gp v = f_.cc.newGpd("t");
    f_.cc.mov(v, place(index));
    return v;
}

x86::Xmm RegCache::mem_get_f32(unsigned index) {
    if (check(index) == T) ir::panic("T has no own offset");
    x86::Xmm v = f_.cc.newXmmSs("t");
    f_.cc.movd(v, place(index));
    return v;
}

void RegCache::mem_set(unsigned index, x86::Gp value) {
    // A plain store at T's place would overwrite all of SR.
    if (check(index) == T) ir::panic("T has no own offset");
    f_.cc.mov(place(index), value);
}

void RegCache::mem_set(unsigned index, x86::Xmm value) {
    if (check(index) == T) ir::panic("T has no own offset");
    f_.cc.movd(place(index), value);
}

x86::Gp RegCache::mem_get_t() {
    x86::Gp v = f_.cc.newGpd("t");
    f_.cc.mov(v, place(T));
    f_.cc.and_(v, 1);
    return v;
}

// t must be 0 or 1, because it is combined into SR unmasked and any higher bit would land there.
void RegCache::mem_set_t(x86::Gp t) {
    x86::Gp sr = f_.cc.newGpd("t");
    f_.cc.mov(sr, place(T));
    f_.cc.and_(sr, ~1u);
    f_.cc.or_(sr, t);
    f_.cc.mov(place(T), sr);
}

void RegCache::store_back(std::uint64_t filter) {
    // With writeback 0111, filter 0110 and dirty 1100 in binary, m is 0100 and dirty ends as 1000.
    // The loaded bits stay set, as the variables still hold the right values.
    const std::uint64_t m = writeback & filter & dirty;
    for (unsigned i = 0; i < footprint::REGISTER_COUNT; ++i) {
        if (i == T || !(m >> i & 1) || !slots[i].cached) continue;
        mem_set(i, slots[i].gp);
    }
    if ((m >> T & 1) && slots[T].cached) mem_set_t(slots[T].gp);
    dirty &= ~m;
}

// A dirty value among these registers is dropped, not stored, since the record is now the newer
// side.
void RegCache::reload(std::uint64_t writes) {
    if (writes >> T & 1) t_cond_after_ = nullptr;
    loaded &= ~writes;
    dirty &= ~writes;
    flushed &= ~writes;
}

void RegCache::load(std::uint64_t mask) {
    for (unsigned i = 0; i < footprint::REGISTER_COUNT; ++i)
        if ((mask >> i & 1) && slots[i].cached) loaded_slot(i);
}

std::optional<x86::CondCode> RegCache::t_flags(const x86::Compiler& cc) const {
    if (!t_cond_after_) return std::nullopt;
    // Moves leave the flags alone, and so do the register allocator's.
    for (BaseNode* n = t_cond_after_;; n = n->next()) {
        if (n == cc.cursor()) return t_cond_;
        if (!n->next() || n->next()->type() != NodeType::kInst) return std::nullopt;
        const InstId id = n->next()->as<InstNode>()->id();
        if (id != x86::Inst::kIdMov && id != x86::Inst::kIdMovzx) return std::nullopt;
    }
}

// For example, with registers 0 and 1 loaded and dirty here, and a target with 0 and 2 loaded and
// 0 dirty, register 1 is stored, register 2 is read, and register 1 then counts as not loaded. A
// register that is clean here but dirty in the target needs no code: a later store merely repeats
// an equal value.
void RegCache::conform(const CacheState& target) {
    store_back(~target.dirty);
    load(target.loaded);
    restore(target);
}

}  // namespace sh4_jit::regcache
