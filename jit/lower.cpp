// The lowering primitives: run variables, memory accesses, calls into the
// interpreter, the pieces several effects share, and the dispatch of an
// effect to the file of its class.
#include "jit/lower.h"

#include <optional>

#include "jit/codegen.h"
#include "kwo/strfmt.h"

namespace sh4_jit::inlining {

using namespace asmjit;

namespace {

bool is_fmov_memory(Op op) {
    return op == Op::FmovLoad || op == Op::FmovStore || op == Op::FmovPop || op == Op::FmovPush ||
           op == Op::FmovLoadR0 || op == Op::FmovStoreR0;
}

}  // namespace

unsigned size_of(Op op) {
    switch (op) {
        case Op::MovBStore: case Op::MovBLoad: case Op::MovBPush: case Op::MovBPop: case Op::MovBStoreDisp:
        case Op::MovBLoadDisp: case Op::MovBStoreR0: case Op::MovBLoadR0: case Op::MovBStoreGbr:
        case Op::MovBLoadGbr: return 1;
        case Op::MovWPc: case Op::MovWStore: case Op::MovWLoad: case Op::MovWPush: case Op::MovWPop:
        case Op::MovWStoreDisp: case Op::MovWLoadDisp: case Op::MovWStoreR0: case Op::MovWLoadR0:
        case Op::MovWStoreGbr: case Op::MovWLoadGbr: return 2;
        default: return 4;
    }
}

x86::Gp imm32(x86::Compiler& cc, std::uint32_t v) {
    x86::Gp r = cc.newGpd("t");
    cc.mov(r, v);
    return r;
}

// ---- run variables

Vars Vars::declare(x86::Compiler& cc) {
    Vars v;
    v.cycles.reg = cc.newUInt64("cycles");
    v.steps.reg = cc.newUInt64("steps");
    v.pc.reg = cc.newGpd("pc");
    v.cur_insn.reg = cc.newGpd("cur_insn");
    v.last_step.reg = cc.newGpd("last_step");
    v.in_slot.reg = cc.newGpd("in_slot");
    return v;
}

void Vars::load(x86::Compiler& cc, x86::Gp context, x86::Gp cpu_record) {
    ctx = context;
    cpu = cpu_record;
    cc.mov(cycles.reg, x86::qword_ptr(ctx, codegen::RC_CYCLES));
    cc.mov(steps.reg, x86::qword_ptr(ctx, codegen::RC_STEPS));
    cycles.delta = steps.delta = 0;
    // The words are mostly set again by the next step before anything
    // reads them: they are read from their places only where needed.
    for (Word* w : {&pc, &cur_insn, &last_step, &in_slot}) {
        w->known = false;
        w->clean = true;
    }
}

namespace {

// A clean word's register, read from its place.
void read_clean(x86::Compiler& cc, const Vars& v, Word& w) {
    if (&w == &v.last_step)
        cc.mov(w.reg, x86::dword_ptr(v.ctx, codegen::RC_LAST_STEP));
    else if (&w == &v.pc)
        cc.mov(w.reg, x86::dword_ptr(v.cpu, CPU_PC));
    else if (&w == &v.cur_insn)
        cc.mov(w.reg, x86::dword_ptr(v.cpu, CPU_CUR_PC));
    else
        cc.movzx(w.reg, x86::byte_ptr(v.cpu, CPU_IN_SLOT));
    w.clean = false;
}

}  // namespace

void Vars::pc_in_register(x86::Compiler& cc) {
    if (pc.clean) read_clean(cc, *this, pc);
}

x86::Gp Vars::value_plus(x86::Compiler& cc, const Counter& c, std::int64_t add) const {
    x86::Gp r = cc.newUInt64("t");
    const std::int64_t d = c.delta + add;
    if (d == 0)
        cc.mov(r, c.reg);
    else
        cc.lea(r, x86::ptr(c.reg, int32_t(d)));
    return r;
}

void Vars::store(x86::Compiler& cc, x86::Gp ctx, x86::Gp cpu, bool words) const {
    const auto counter = [&](const Counter& c, x86::Mem m) {
        cc.mov(m, c.delta == 0 ? c.reg : value_plus(cc, c, 0));
    };
    const auto word = [&](const Word& w, x86::Mem m) {
        if (w.clean) return;
        if (w.known)
            cc.mov(m, w.value);
        else
            cc.mov(m, m.size() == 1 ? w.reg.r8() : w.reg);
    };
    // The processor's instruction count and the run's cycles advance
    // together in compiled code and in the step callback, so the count is
    // kept in memory only: it grows by what cycles grew since last stored.
    const x86::Gp now = cycles.delta == 0 ? cycles.reg : value_plus(cc, cycles, 0);
    const x86::Gp grown = cc.newUInt64("t");
    cc.mov(grown, now);
    cc.sub(grown, x86::qword_ptr(ctx, codegen::RC_CYCLES));
    cc.add(x86::qword_ptr(cpu, CPU_INSTRUCTIONS), grown);
    cc.mov(x86::qword_ptr(ctx, codegen::RC_CYCLES), now);
    counter(steps, x86::qword_ptr(ctx, codegen::RC_STEPS));
    if (!words) return;
    word(last_step, x86::dword_ptr(ctx, codegen::RC_LAST_STEP));
    word(pc, x86::dword_ptr(cpu, CPU_PC));
    word(cur_insn, x86::dword_ptr(cpu, CPU_CUR_PC));
    word(in_slot, x86::byte_ptr(cpu, CPU_IN_SLOT));
}

void Vars::materialize(x86::Compiler& cc, bool words) {
    for (Counter* c : {&cycles, &steps}) {
        if (c->delta != 0) cc.add(c->reg, int32_t(c->delta));
        c->delta = 0;
    }
    if (!words) return;
    for (Word* w : {&pc, &cur_insn, &last_step, &in_slot}) {
        if (w->clean) read_clean(cc, *this, *w);
        if (w->known) cc.mov(w->reg, w->value);
        w->known = false;
    }
}

void Vars::at_join() {
    for (Counter* c : {&cycles, &steps}) c->delta = 0;
    for (Word* w : {&pc, &cur_insn, &last_step, &in_slot}) w->known = w->clean = false;
}

void finish_dyn(Vars& vars, Word next_pc, std::uint32_t executed, std::uint8_t in_slot, unsigned instructions,
                unsigned cycles, std::uint32_t step_address) {
    vars.pc = next_pc;
    vars.cur_insn = {vars.cur_insn.reg, true, executed};
    vars.in_slot = {vars.in_slot.reg, true, in_slot};
    (void)instructions;  // equal to cycles: the count follows cycles when stored
    vars.cycles.delta += cycles;
    vars.steps.delta += 1;
    vars.last_step = {vars.last_step.reg, true, step_address};
}

// ---- memory

MemAccess mem_access(Lower& l, Op op, std::uint32_t a, std::uint16_t opcode, bool sz) {
    x86::Compiler& cc = l.f.cc;
    const unsigned n = field_n(opcode), m = field_m(opcode);
    const std::uint32_t disp8 = opcode & 0xFF, disp4 = opcode & 0xF;
    const unsigned size = size_of(op);
    MemAccess acc;
    acc.present = true;
    acc.width = std::uint8_t(is_fmov_memory(op) ? (sz ? 8 : 4) : size);
    // Sums by lea, which leaves the flags and needs no copy of the
    // register first; the 32-bit result wraps as the guest's addition does.
    const auto reg_plus = [&](unsigned r, std::uint32_t add) {
        x86::Gp w = l.cache.get(r);
        if (!add) return w;
        x86::Gp v = cc.newGpd("t");
        cc.lea(v, x86::ptr(w.r64(), std::int32_t(add)));
        return v;
    };
    const auto r0_plus = [&](unsigned r) {
        x86::Gp v = cc.newGpd("t");
        cc.lea(v, x86::ptr(l.cache.get(0).r64(), l.cache.get(r).r64()));
        return v;
    };
    switch (op) {
        case Op::MovWPc: case Op::MovLPc:
            acc.known = true;
            acc.value = op == Op::MovWPc ? a + 4 + 2 * disp8 : (a & 0xFFFFFFFCu) + 4 + 4 * disp8;
            acc.address = imm32(cc, acc.value);
            break;
        case Op::MovBStore: case Op::MovWStore: case Op::MovLStore: case Op::FmovStore:
            acc.address = reg_plus(n, 0);
            acc.write = true;
            break;
        case Op::MovBLoad: case Op::MovWLoad: case Op::MovLLoad: case Op::MovBPop: case Op::MovWPop:
        case Op::MovLPop: case Op::FmovLoad: case Op::FmovPop:
            acc.address = reg_plus(m, 0);
            break;
        case Op::LdcLGbr: case Op::LdcLVbr: case Op::LdcLSsr: case Op::LdcLSpc: case Op::LdcLDbr:
        case Op::LdsLMach: case Op::LdsLMacl: case Op::LdsLPr: case Op::LdsLFpul: case Op::LdsLFpscr:
            acc.address = reg_plus(n, 0);
            break;
        case Op::MovBPush: case Op::MovWPush: case Op::MovLPush: case Op::FmovPush:
            acc.address = reg_plus(n, std::uint32_t(-int32_t(acc.width)));
            acc.write = true;
            break;
        case Op::StsLPr: case Op::StcLGbr: case Op::StcLVbr: case Op::StcLSsr: case Op::StcLSpc:
        case Op::StcLSgr: case Op::StcLDbr: case Op::StsLMach: case Op::StsLMacl: case Op::StsLFpul:
        case Op::StsLFpscr:
            acc.address = reg_plus(n, std::uint32_t(-4));
            acc.write = true;
            break;
        case Op::MovBStoreDisp: case Op::MovWStoreDisp:
            acc.address = reg_plus(m, disp4 * size);
            acc.write = true;
            break;
        case Op::MovLStoreDisp:
            acc.address = reg_plus(n, disp4 * 4);
            acc.write = true;
            break;
        case Op::MovBLoadDisp: case Op::MovWLoadDisp: case Op::MovLLoadDisp:
            acc.address = reg_plus(m, disp4 * size);
            break;
        case Op::MovBStoreR0: case Op::MovWStoreR0: case Op::MovLStoreR0: case Op::FmovStoreR0:
            acc.address = r0_plus(n);
            acc.write = true;
            break;
        case Op::MovBLoadR0: case Op::MovWLoadR0: case Op::MovLLoadR0: case Op::FmovLoadR0:
            acc.address = r0_plus(m);
            break;
        case Op::MovBStoreGbr: case Op::MovWStoreGbr: case Op::MovLStoreGbr:
            acc.address = gbr_addr(l, disp8 * size);
            acc.write = true;
            break;
        case Op::MovBLoadGbr: case Op::MovWLoadGbr: case Op::MovLLoadGbr:
            acc.address = gbr_addr(l, disp8 * size);
            break;
        default: return MemAccess{};
    }
    return acc;
}

x86::Gp gbr_addr(Lower& l, std::uint32_t displacement) {
    x86::Gp v = l.f.cc.newGpd("t");
    l.f.cc.mov(v, x86::dword_ptr(l.cache.cpu, int32_t(offsetof(sh4::Cpu, gbr))));
    if (displacement) l.f.cc.add(v, displacement);
    return v;
}

namespace {

// check_ram for a constant address: the tests whose outcome the address
// decides are decided here.
x86::Gp check_ram_at(Lower& l, const MemAccess& access, Label slow) {
    x86::Compiler& cc = l.f.cc;
    const std::uint32_t a = access.value;
    x86::Gp base = cc.newUIntPtr("t");
    cc.mov(base, x86::qword_ptr(l.f.ctx, codegen::RC_RAM_MAP));
    cc.mov(base, x86::qword_ptr(base, int32_t((a >> 24) * 8)));
    x86::Gp host = cc.newUIntPtr("t");
    cc.lea(host, x86::ptr(base, int32_t(a & 0x00FFFFFF)));
    cc.test(base, base);
    cc.jz(slow);
    if (access.width > 1 && (a & (access.width - 1)) != 0) cc.jmp(slow);
    if (access.write) {
        const std::uint32_t phys = a & 0x1FFFFFFF;
        x86::Gp word = cc.newUInt64("t");
        cc.mov(word, x86::qword_ptr(l.f.ctx, codegen::RC_CODE_PAGES));
        cc.mov(word, x86::qword_ptr(word, int32_t((phys >> 18) * 8)));
        cc.bt(word, (phys >> 12) & 63);
        cc.jc(slow);
    }
    return host;
}

}  // namespace

x86::Gp check_ram(Lower& l, const MemAccess& access, Label slow) {
    x86::Compiler& cc = l.f.cc;
    if (access.known) return check_ram_at(l, access, slow);
    x86::Gp index = cc.newUInt64("t");
    cc.mov(index.r32(), access.address);
    cc.shr(index.r32(), 24);
    // The map and code-page pointers are read from the run context at each
    // access rather than held for the whole function, which leaves their
    // host registers to the cached guest registers.
    x86::Gp base = cc.newUIntPtr("t");
    cc.mov(base, x86::qword_ptr(l.f.ctx, codegen::RC_RAM_MAP));
    cc.mov(base, x86::qword_ptr(base, index, 3));
    x86::Gp offset = cc.newUInt64("t");
    cc.mov(offset.r32(), access.address);
    cc.and_(offset.r32(), 0x00FFFFFF);
    x86::Gp host = cc.newUIntPtr("t");
    cc.lea(host, x86::ptr(base, offset));
    cc.test(base, base);
    cc.jz(slow);
    if (access.width > 1) {
        cc.test(access.address, access.width - 1);
        cc.jnz(slow);
    }
    if (access.write) {
        x86::Gp phys = cc.newUInt64("t");
        cc.mov(phys.r32(), access.address);
        cc.and_(phys.r32(), 0x1FFFFFFF);
        x86::Gp word = cc.newUInt64("t");
        x86::Gp wi = cc.newUInt64("t");
        cc.mov(wi, phys);
        cc.shr(wi, 18);
        cc.mov(word, x86::qword_ptr(l.f.ctx, codegen::RC_CODE_PAGES));
        cc.mov(word, x86::qword_ptr(word, wi, 3));
        cc.shr(phys, 12);
        cc.bt(word, phys);
        cc.jc(slow);
    }
    return host;
}

x86::Gp load_sx(Lower& l, x86::Gp host, unsigned width) {
    x86::Gp v = l.f.cc.newGpd("t");
    switch (width) {
        case 1: l.f.cc.movsx(v, x86::byte_ptr(host)); break;
        case 2: l.f.cc.movsx(v, x86::word_ptr(host)); break;
        case 4: l.f.cc.mov(v, x86::dword_ptr(host)); break;
        default: ir::panic("no integer memory type for this width");
    }
    return v;
}

void store_w(Lower& l, x86::Gp host, unsigned width, x86::Gp value) {
    switch (width) {
        case 1: l.f.cc.mov(x86::byte_ptr(host), value.r8()); break;
        case 2: l.f.cc.mov(x86::word_ptr(host), value.r16()); break;
        case 4: l.f.cc.mov(x86::dword_ptr(host), value); break;
        default: ir::panic("no integer memory type for this width");
    }
}

namespace {

// Calls `target` with the run context, the step's address and (for a plain
// step) its opcode, the registers it may read or write in the Cpu record and
// the run variables in memory; reloads what it may write. Its status.
x86::Gp call_step(Lower& l, std::uint64_t target, const FuncSignature& sig, std::uint32_t address,
                  std::optional<std::uint16_t> opcode, std::uint64_t reads, std::uint64_t writes) {
    x86::Compiler& cc = l.f.cc;
    l.cache.store_back(reads | writes);
    // A plain step's routine writes PC, the current instruction, the slot
    // flag and the last step itself.
    l.vars.store(cc, l.f.ctx, l.cache.cpu, !opcode);
    InvokeNode* call = nullptr;
    cc.invoke(&call, imm(target), sig);
    x86::Gp status = cc.newGpd("status");
    call->setArg(0, l.f.ctx);
    call->setArg(1, imm(address));
    if (opcode) call->setArg(2, imm(*opcode));
    call->setRet(0, status);
    // The Cpu record's address is read again from the run context instead of
    // being kept across the call: the register allocator keeps values that
    // live across a call in registers the call clobbers, and would save and
    // restore it around every step.
    cc.mov(l.cache.cpu, x86::qword_ptr(l.f.ctx, codegen::RC_CPU));
    l.cache.reload(writes);
    return status;
}

}  // namespace

x86::Gp helper_call(Lower& l, std::uint32_t address, std::uint64_t reads, std::uint64_t writes) {
    return call_step(l, l.f.step_address, ir::StepSig(CallConvId::kHost), address, std::nullopt, reads, writes);
}

x86::Gp plain_call(Lower& l, std::uint64_t routine, std::uint32_t address, std::uint16_t opcode,
                   std::uint64_t reads, std::uint64_t writes) {
    using PlainSig = FuncSignatureT<std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t>;
    return call_step(l, routine, PlainSig(CallConvId::kHost), address, opcode, reads, writes);
}

// ---- effects

void set_t_cond(Lower& l, x86::CondCode cond) {
    // The byte is a register of its own: a set of the low byte of the
    // 32-bit register would read the rest of it.
    x86::Compiler& cc = l.f.cc;
    x86::Gp b = cc.newGpb("t");
    x86::Gp t = cc.newGpd("t");
    cc.set(cond, b);
    BaseNode* at = cc.cursor();
    cc.movzx(t, b);
    l.cache.set(footprint::T, t);
    l.cache.note_t_flags(cond, at);
}

void toggle_fpscr(Lower& l, std::uint32_t mask) {
    l.f.cc.xor_(x86::dword_ptr(l.cache.cpu, CPU_FPSCR), mask);
}

x86::Xmm flush_f32(Lower& l, x86::Xmm x) {
    // In SSE registers only: mask = |x| < 2^-126 (false for NaN); a flushed
    // value keeps only its sign bit.
    x86::Compiler& cc = l.f.cc;
    x86::Gp g = cc.newGpd("t");
    x86::Xmm abs_mask = cc.newXmmSs("t"), min_normal = cc.newXmmSs("t"), mag = cc.newXmmSs("t"), r = cc.newXmmSs("t");
    cc.mov(g, 0x7FFFFFFF);
    cc.movd(abs_mask, g);
    cc.mov(g, 0x00800000);
    cc.movd(min_normal, g);
    cc.movaps(mag, x);
    cc.andps(mag, abs_mask);
    cc.cmpss(mag, min_normal, 1);  // less than: all ones
    cc.andps(mag, abs_mask);       // the bits a flush clears
    cc.movaps(r, mag);
    cc.andnps(r, x);
    return r;
}

x86::Xmm fr_in(Lower& l, bool bank, unsigned n, bool dn) {
    const unsigned i = fr_index(bank, n);
    x86::Xmm v = l.cache.get_f32(i);
    if (dn && !flushed_bit(l, i)) return flush_f32(l, v);
    return v;
}

void store_fr_f32(Lower& l, bool bank, unsigned n, x86::Xmm value, bool flushed) {
    const unsigned i = fr_index(bank, n);
    l.cache.set_f32(i, value);
    flag(l, i, flushed);
}

void need_host(bool host_present) {
    if (!host_present) ir::panic("memory op has a host pointer");
}

void add_to(Lower& l, unsigned r, std::int32_t amount) {
    x86::Gp v = l.cache.get(r);
    l.f.cc.add(v, amount);
    l.cache.set(r, v);
}

void pop_to(Lower& l, unsigned n, x86::Gp host, unsigned r) {
    x86::Gp v = load_sx(l, host, 4);
    l.cache.set(r, v);
    add_to(l, n, 4);
}

void pop_field(Lower& l, unsigned n, x86::Gp host, std::int32_t offset, std::optional<std::uint32_t> writable) {
    x86::Gp v = load_sx(l, host, 4);
    if (writable) l.f.cc.and_(v, *writable);
    l.f.cc.mov(x86::dword_ptr(l.cache.cpu, offset), v);
    add_to(l, n, 4);
}

void push_from(Lower& l, unsigned n, x86::Gp host, unsigned r) {
    store_w(l, host, 4, l.cache.get(r));
    add_to(l, n, -4);
}

void push_field(Lower& l, unsigned n, x86::Gp host, std::int32_t offset) {
    x86::Gp v = l.f.cc.newGpd("t");
    l.f.cc.mov(v, x86::dword_ptr(l.cache.cpu, offset));
    store_w(l, host, 4, v);
    add_to(l, n, -4);
}

void no_effect(Op op, std::uint32_t address) {
    ir::panic(kwo::strfmt("no inline effect for %s at %08x", sh4::decode::op_name(op), address));
}

void effect(Lower& l, Op op, std::uint16_t opcode, std::uint32_t address, bool host_present, x86::Gp host,
            StepMode mode) {
    const auto number = static_cast<std::uint8_t>(op);
    if (number < sh4::decode::FIRST_CONTROL)
        effect_int(l, op, opcode, address, host_present, host, mode);
    else if (number < sh4::decode::FIRST_FPU)
        effect_ctrl(l, op, opcode, address, host_present, host, mode);
    else
        effect_fpu(l, op, opcode, address, host_present, host, mode);
}

}  // namespace sh4_jit::inlining
