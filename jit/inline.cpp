#include "jit/inline.h"

#include <array>
#include <cstddef>
#include <optional>
#include <initializer_list>

namespace sh4_jit::inlining {

namespace {

using sh4::decode::Op;

// When an operation has an inline effect.
enum class When : uint8_t { Never, Always, Privileged, FpuEnabled, FpuSingle };

struct Row {
    When when;
    std::initializer_list<Op> ops;
};

// clang-format off
consteval std::array<When, sh4::decode::OP_COUNT> conditions() {
    const Row rows[] = {
        {When::Always, {Op::MovRR, Op::MovI, Op::Mova, Op::MovWPc, Op::MovLPc, Op::SwapB, Op::SwapW, Op::Xtrct,
                        Op::Add, Op::AddI, Op::CmpEqI, Op::CmpEq, Op::CmpGe, Op::CmpHi, Op::CmpGt, Op::CmpPz,
                        Op::CmpPl, Op::Dt, Op::ExtsB, Op::ExtsW, Op::ExtuB, Op::ExtuW, Op::Sub, Op::And,
                        Op::AndI, Op::Not, Op::Or, Op::OrI, Op::Tst, Op::Xor, Op::XorI, Op::Shad, Op::Shar,
                        Op::Shld, Op::Shll, Op::Shll2, Op::Shll8, Op::Shlr, Op::Shlr2, Op::Shlr8, Op::Nop,
                        Op::LdcLGbr, Op::LdsLMach, Op::LdsLMacl, Op::LdsLPr, Op::StcLGbr, Op::StsLMach,
                        Op::StsLMacl, Op::StsLPr, Op::Movt, Op::Addc, Op::CmpHs, Op::Dmulu, Op::MulL,
                        Op::Neg, Op::Shlr16, Op::Sett, Op::StsMach, Op::StsMacl}},
        {When::Privileged, {Op::LdcLVbr, Op::LdcLSsr, Op::LdcLSpc, Op::LdcLDbr, Op::StcSr, Op::StcLVbr,
                            Op::StcLSsr, Op::StcLSpc, Op::StcLSgr, Op::StcLDbr}},
        {When::FpuEnabled, {Op::LdsFpscr, Op::LdsLFpul, Op::LdsLFpscr, Op::StsFpscr, Op::StsLFpul,
                            Op::StsLFpscr}},
        {When::FpuSingle, {Op::LdsFpul, Op::StsFpul, Op::Fmov, Op::FmovLoad, Op::FmovStore, Op::FmovPop,
                           Op::FmovPush, Op::FmovLoadR0, Op::FmovStoreR0, Op::Fldi0, Op::Fldi1, Op::Flds,
                           Op::Fsts, Op::Fabs, Op::Fadd, Op::FcmpEq, Op::FcmpGt, Op::Fdiv, Op::Float,
                           Op::Fmac, Op::Fmul, Op::Fneg, Op::Fsub, Op::Ftrc}},
    };
    std::array<When, sh4::decode::OP_COUNT> w{};
    // Every byte, word and long load and store of the data-move group.
    for (auto i = static_cast<std::size_t>(Op::MovBStore); i <= static_cast<std::size_t>(Op::MovLLoadGbr); ++i)
        w[i] = When::Always;
    for (const Row& row : rows)
        for (Op op : row.ops) {
            When& x = w[static_cast<std::size_t>(op)];
            if (x != When::Never) throw "operation listed twice";
            x = row.when;
        }
    return w;
}
// clang-format on

constexpr std::array<When, sh4::decode::OP_COUNT> CONDITIONS = conditions();

constexpr uint16_t code(uint8_t low, uint8_t high) { return static_cast<uint16_t>(low | high << 8); }

constexpr uint8_t number(Op op) { return static_cast<uint8_t>(op); }

}  // namespace

bool supported(Op op, StepMode mode) {
    switch (CONDITIONS[static_cast<std::size_t>(op)]) {
        case When::Always:
            return true;
        case When::Privileged:
            return mode.md;
        case When::FpuEnabled:
            return !mode.fd;
        case When::FpuSingle:
            return mode.fpu_single;
        case When::Never:
            break;
    }
    return false;
}

uint16_t plan(uint16_t opcode, uint16_t next, Key key) {
    const StepMode mode = StepMode::from_key(key);
    const Op op = sh4::decode::decode(opcode);
    constexpr uint16_t interpret = code(PLAN_INTERPRETER, 0);
    // The bank and size toggles are inlined in either precision.
    if (op == Op::Frchg || op == Op::Fschg) return mode.fd ? interpret : code(PLAN_INLINE, number(op));
    if (supported(op, mode)) return code(PLAN_INLINE, number(op));
    switch (op) {
        case Op::BfS:
        case Op::BtS:
        case Op::Bra:
        case Op::Bsr:
        case Op::Jmp:
        case Op::Jsr:
        case Op::Rts: {
            // A slot that loads FPSCR changes the mode the branch target runs in.
            const Op slot = sh4::decode::decode(next);
            if (supported(slot, mode) && slot != Op::LdsFpscr && slot != Op::LdsLFpscr)
                return code(number(op), number(slot));
            return interpret;
        }
        case Op::Bf:
        case Op::Bt:
            return code(number(op), PLAN_NO_SLOT);
        default:
            return interpret;
    }
}

}  // namespace sh4_jit::inlining

// ---- lowering primitives and inline effects

#include <cstddef>

#include "jit/codegen.h"
#include "jit/footprint.h"
#include "kwo/strfmt.h"
#include "sh4/cpu.h"

namespace sh4_jit::inlining {

using namespace asmjit;
using sh4::decode::field_m;
using sh4::decode::field_n;
using sh4::decode::Op;

namespace {

constexpr int32_t CPU_INSTRUCTIONS = offsetof(sh4::Cpu, instructions);
constexpr int32_t CPU_PC = offsetof(sh4::Cpu, pc);
constexpr int32_t CPU_CUR_PC = offsetof(sh4::Cpu, cur_pc);
constexpr int32_t CPU_IN_SLOT = offsetof(sh4::Cpu, in_delay_slot);
constexpr int32_t CPU_SR = offsetof(sh4::Cpu, sr);
constexpr int32_t CPU_FPSCR = offsetof(sh4::Cpu, fpscr);
static_assert(sizeof(sh4::Cpu::instructions) == 8 && sizeof(sh4::Cpu::pc) == 4 && sizeof(sh4::Cpu::cur_pc) == 4 &&
              sizeof(sh4::Cpu::in_delay_slot) == 1 && sizeof(sh4::Cpu::sr) == 4 && sizeof(sh4::Cpu::fpscr) == 4);

// The Cpu-record offsets of the system registers that are never cached.
int32_t sys_offset(Op op) {
    switch (op) {
        case Op::LdcLGbr: case Op::StcLGbr: return offsetof(sh4::Cpu, gbr);
        case Op::LdcLVbr: case Op::StcLVbr: return offsetof(sh4::Cpu, vbr);
        case Op::LdcLSsr: case Op::StcLSsr: return offsetof(sh4::Cpu, ssr);
        case Op::LdcLSpc: case Op::StcLSpc: return offsetof(sh4::Cpu, spc);
        case Op::StcLSgr: return offsetof(sh4::Cpu, sgr);
        case Op::LdcLDbr: case Op::StcLDbr: return offsetof(sh4::Cpu, dbr);
        case Op::LdsLMach: case Op::StsLMach: return offsetof(sh4::Cpu, mach);
        case Op::LdsLMacl: case Op::StsLMacl: return offsetof(sh4::Cpu, macl);
        default: ir::panic(kwo::strfmt("not a system memory move: %s", sh4::decode::op_name(op)));
    }
}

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

bool is_fmov_memory(Op op) {
    return op == Op::FmovLoad || op == Op::FmovStore || op == Op::FmovPop || op == Op::FmovPush ||
           op == Op::FmovLoadR0 || op == Op::FmovStoreR0;
}

unsigned fr_index(bool bank, unsigned n) { return footprint::FIRST_FLOAT + 16 * unsigned(bank) + n; }

// The register pair of an FMOV field with SZ = 1: an even field is a DR pair
// of the current bank, an odd one an XD pair of the other bank.
unsigned pair_index(bool bank, unsigned r) {
    return footprint::FIRST_FLOAT + 16 * (unsigned(bank) ^ (r & 1)) + (r & 0xE);
}

x86::Gp imm32(x86::Compiler& cc, std::uint32_t v) {
    x86::Gp r = cc.newGpd();
    cc.mov(r, v);
    return r;
}

void flag(Lower& l, unsigned index, bool on) {
    if (on)
        l.cache.flushed |= 1ull << index;
    else
        l.cache.flushed &= ~(1ull << index);
}

bool flushed_bit(const Lower& l, unsigned index) { return l.cache.flushed >> index & 1; }

}  // namespace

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
    x86::Gp r = cc.newUInt64();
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
    const x86::Gp grown = cc.newUInt64();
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

void Vars::materialize(x86::Compiler& cc) {
    for (Counter* c : {&cycles, &steps}) {
        if (c->delta != 0) cc.add(c->reg, int32_t(c->delta));
        c->delta = 0;
    }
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
    const auto reg_plus = [&](unsigned r, std::uint32_t add) {
        x86::Gp v = l.cache.get(r);
        if (add) cc.add(v, add);
        return v;
    };
    const auto r0_plus = [&](unsigned r) {
        x86::Gp v = l.cache.get(0);
        x86::Gp w = l.cache.get(r);
        cc.add(v, w);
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
    x86::Gp v = l.f.cc.newGpd();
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
    x86::Gp base = cc.newUIntPtr();
    cc.mov(base, x86::qword_ptr(l.f.ctx, codegen::RC_RAM_MAP));
    cc.mov(base, x86::qword_ptr(base, int32_t((a >> 24) * 8)));
    x86::Gp host = cc.newUIntPtr();
    cc.lea(host, x86::ptr(base, int32_t(a & 0x00FFFFFF)));
    cc.test(base, base);
    cc.jz(slow);
    if (access.width > 1 && (a & (access.width - 1)) != 0) cc.jmp(slow);
    if (access.write) {
        const std::uint32_t phys = a & 0x1FFFFFFF;
        x86::Gp word = cc.newUInt64();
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
    x86::Gp index = cc.newUInt64();
    cc.mov(index.r32(), access.address);
    cc.shr(index.r32(), 24);
    // The map and code-page pointers are read from the run context at each
    // access rather than held for the whole function, which leaves their
    // host registers to the cached guest registers.
    x86::Gp base = cc.newUIntPtr();
    cc.mov(base, x86::qword_ptr(l.f.ctx, codegen::RC_RAM_MAP));
    cc.mov(base, x86::qword_ptr(base, index, 3));
    x86::Gp offset = cc.newUInt64();
    cc.mov(offset.r32(), access.address);
    cc.and_(offset.r32(), 0x00FFFFFF);
    x86::Gp host = cc.newUIntPtr();
    cc.lea(host, x86::ptr(base, offset));
    cc.test(base, base);
    cc.jz(slow);
    if (access.width > 1) {
        cc.test(access.address, access.width - 1);
        cc.jnz(slow);
    }
    if (access.write) {
        x86::Gp phys = cc.newUInt64();
        cc.mov(phys.r32(), access.address);
        cc.and_(phys.r32(), 0x1FFFFFFF);
        x86::Gp word = cc.newUInt64();
        x86::Gp wi = cc.newUInt64();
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
    x86::Gp v = l.f.cc.newGpd();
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
    // The Cpu record's and the cycle limit's addresses are read again from
    // the run context instead of being kept across the call: the register
    // allocator keeps values that live across a call in registers the call
    // clobbers, and would save and restore both around every step.
    cc.mov(l.cache.cpu, x86::qword_ptr(l.f.ctx, codegen::RC_CPU));
    cc.mov(l.cache.cycle_limit, x86::qword_ptr(l.f.ctx, codegen::RC_CYCLE_LIMIT));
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
    x86::Gp t = l.f.cc.newGpd();
    l.f.cc.set(cond, t.r8());
    l.f.cc.movzx(t, t.r8());
    l.cache.set(footprint::T, t);
}

void toggle_fpscr(Lower& l, std::uint32_t mask) {
    l.f.cc.xor_(x86::dword_ptr(l.cache.cpu, CPU_FPSCR), mask);
}

x86::Xmm flush_f32(Lower& l, x86::Xmm x) {
    // In SSE registers only: mask = |x| < 2^-126 (false for NaN); a flushed
    // value keeps only its sign bit.
    x86::Compiler& cc = l.f.cc;
    x86::Gp g = cc.newGpd();
    x86::Xmm abs_mask = cc.newXmmSs(), min_normal = cc.newXmmSs(), mag = cc.newXmmSs(), r = cc.newXmmSs();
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

namespace {

void need_host(bool host_present) {
    if (!host_present) ir::panic("memory op has a host pointer");
}

// Rn = Rn op Rm for the two-register ALU forms.
template <class F>
void alu(Lower& l, unsigned n, unsigned m, F op) {
    x86::Gp a = l.cache.get(n);
    x86::Gp b = l.cache.get(m);
    op(a, b);
    l.cache.set(n, a);
}

void compare(Lower& l, unsigned n, unsigned m, x86::CondCode cond) {
    x86::Gp a = l.cache.get(n);
    x86::Gp b = l.cache.get(m);
    l.f.cc.cmp(a, b);
    set_t_cond(l, cond);
}

void fp_binary(Lower& l, Op op, unsigned n, unsigned m, StepMode mode) {
    x86::Compiler& cc = l.f.cc;
    x86::Xmm a = fr_in(l, mode.fr_bank, n, mode.dn);
    x86::Xmm b = fr_in(l, mode.fr_bank, m, mode.dn);
    switch (op) {
        case Op::Fadd: cc.addss(a, b); break;
        case Op::Fsub: cc.subss(a, b); break;
        case Op::Fmul: cc.mulss(a, b); break;
        default: cc.divss(a, b); break;
    }
    if (mode.dn) a = flush_f32(l, a);
    store_fr_f32(l, mode.fr_bank, n, a, mode.dn);
}

void fmac(Lower& l, unsigned n, unsigned m, StepMode mode) {
    x86::Compiler& cc = l.f.cc;
    x86::Xmm a = cc.newXmmSd(), b = cc.newXmmSd(), c = cc.newXmmSd(), r = cc.newXmmSd();
    cc.cvtss2sd(a, fr_in(l, mode.fr_bank, 0, mode.dn));
    cc.cvtss2sd(b, fr_in(l, mode.fr_bank, m, mode.dn));
    cc.cvtss2sd(c, fr_in(l, mode.fr_bank, n, mode.dn));
    cc.movapd(r, a);
    cc.mulsd(r, b);
    cc.addsd(r, c);
    // A NaN sum becomes the first NaN operand, quietened by the widening.
    Label done = cc.newLabel();
    cc.ucomisd(r, r);
    cc.jnp(done);
    for (x86::Xmm x : {a, b, c}) {
        Label next = cc.newLabel();
        cc.ucomisd(x, x);
        cc.jnp(next);
        cc.movapd(r, x);
        cc.jmp(done);
        cc.bind(next);
    }
    cc.bind(done);
    x86::Xmm s = cc.newXmmSs();
    cc.cvtsd2ss(s, r);
    if (mode.dn) s = flush_f32(l, s);
    store_fr_f32(l, mode.fr_bank, n, s, mode.dn);
}

void ftrc(Lower& l, unsigned n, StepMode mode) {
    x86::Compiler& cc = l.f.cc;
    x86::Xmm x = cc.newXmmSd();
    cc.cvtss2sd(x, fr_in(l, mode.fr_bank, n, mode.dn));
    x86::Gp r = cc.newGpd();
    cc.cvttsd2si(r, x);
    // cvttsd2si gives 0x80000000 for NaN and every overflow; positive
    // overflow saturates to 0x7FFFFFFF.
    x86::Gp lim = cc.newUInt64();
    cc.mov(lim, std::uint64_t(0x41DFFFFFFFC00000ull));  // 2147483647.0
    x86::Xmm limit = cc.newXmmSd();
    cc.movq(limit, lim);
    x86::Gp top = imm32(cc, 0x7FFFFFFF);
    cc.ucomisd(x, limit);
    cc.cmovae(r, top);
    l.cache.set(footprint::FPUL, r);
}

// FMOV between memory and registers, SZ = 0 or 1, by bit pattern.
void fmov_load(Lower& l, unsigned n, x86::Gp host, StepMode mode) {
    if (!mode.sz) {
        const unsigned i = fr_index(mode.fr_bank, n);
        l.cache.set(i, load_sx(l, host, 4));
        flag(l, i, false);
        return;
    }
    const unsigned p = pair_index(mode.fr_bank, n);
    x86::Gp hi = load_sx(l, host, 4);
    x86::Gp lo = l.f.cc.newGpd();
    l.f.cc.mov(lo, x86::dword_ptr(host, 4));
    l.cache.set(p, hi);
    flag(l, p, false);
    l.cache.set(p + 1, lo);
    flag(l, p + 1, false);
}

void fmov_store(Lower& l, unsigned m, x86::Gp host, StepMode mode) {
    if (!mode.sz) {
        store_w(l, host, 4, l.cache.get(fr_index(mode.fr_bank, m)));
        return;
    }
    const unsigned p = pair_index(mode.fr_bank, m);
    x86::Gp hi = l.cache.get(p), lo = l.cache.get(p + 1);
    l.f.cc.mov(x86::dword_ptr(host), hi);
    l.f.cc.mov(x86::dword_ptr(host, 4), lo);
}

void add_to(Lower& l, unsigned r, std::int32_t amount) {
    x86::Gp v = l.cache.get(r);
    l.f.cc.add(v, amount);
    l.cache.set(r, v);
}

}  // namespace

void effect(Lower& l, Op op, std::uint16_t opcode, std::uint32_t address, bool host_present, x86::Gp host,
            StepMode mode) {
    x86::Compiler& cc = l.f.cc;
    regcache::RegCache& c = l.cache;
    const unsigned n = field_n(opcode), m = field_m(opcode);
    const std::uint32_t imm8 = opcode & 0xFF;
    const std::uint32_t simm8 = std::uint32_t(std::int32_t(std::int8_t(imm8)));
    const unsigned T = footprint::T;
    switch (op) {
        // ---- data moves
        case Op::MovRR: c.set(n, c.get(m)); return;
        case Op::MovI: c.set(n, simm8); return;
        case Op::Mova: c.set(0, (address & 0xFFFFFFFCu) + 4 + 4 * imm8); return;
        case Op::MovWPc: case Op::MovBLoad: case Op::MovWLoad: case Op::MovBLoadR0: case Op::MovWLoadR0:
        case Op::MovLPc: case Op::MovLLoad: case Op::MovLLoadDisp: case Op::MovLLoadR0:
            need_host(host_present);
            c.set(n, load_sx(l, host, size_of(op)));
            return;
        case Op::MovBStore: case Op::MovWStore: case Op::MovLStore: case Op::MovBStoreR0: case Op::MovWStoreR0:
        case Op::MovLStoreR0: case Op::MovLStoreDisp:
            need_host(host_present);
            store_w(l, host, size_of(op), c.get(m));
            return;
        case Op::MovBPush: case Op::MovWPush: case Op::MovLPush:
            need_host(host_present);
            store_w(l, host, size_of(op), c.get(m));
            add_to(l, n, -int32_t(size_of(op)));
            return;
        case Op::MovBPop: case Op::MovWPop: case Op::MovLPop: {
            need_host(host_present);
            x86::Gp v = load_sx(l, host, size_of(op));
            if (n != m) add_to(l, m, int32_t(size_of(op)));
            c.set(n, v);
            return;
        }
        case Op::MovBStoreDisp: case Op::MovWStoreDisp: case Op::MovBStoreGbr: case Op::MovWStoreGbr:
        case Op::MovLStoreGbr:
            need_host(host_present);
            store_w(l, host, size_of(op), c.get(0));
            return;
        case Op::MovBLoadDisp: case Op::MovWLoadDisp: case Op::MovBLoadGbr: case Op::MovWLoadGbr:
        case Op::MovLLoadGbr:
            need_host(host_present);
            c.set(0, load_sx(l, host, size_of(op)));
            return;
        case Op::SwapB: {
            x86::Gp v = c.get(m);
            cc.rol(v.r16(), 8);
            c.set(n, v);
            return;
        }
        case Op::SwapW: {
            x86::Gp v = c.get(m);
            cc.rol(v, 16);
            c.set(n, v);
            return;
        }
        case Op::Xtrct: {
            x86::Gp hi = c.get(m);
            x86::Gp lo = c.get(n);
            cc.shl(hi, 16);
            cc.shr(lo, 16);
            cc.or_(hi, lo);
            c.set(n, hi);
            return;
        }
        // ---- arithmetic and logic
        case Op::Add: alu(l, n, m, [&](x86::Gp a, x86::Gp b) { cc.add(a, b); }); return;
        case Op::Sub: alu(l, n, m, [&](x86::Gp a, x86::Gp b) { cc.sub(a, b); }); return;
        case Op::And: alu(l, n, m, [&](x86::Gp a, x86::Gp b) { cc.and_(a, b); }); return;
        case Op::Or: alu(l, n, m, [&](x86::Gp a, x86::Gp b) { cc.or_(a, b); }); return;
        case Op::Xor: alu(l, n, m, [&](x86::Gp a, x86::Gp b) { cc.xor_(a, b); }); return;
        case Op::AddI: add_to(l, n, int32_t(simm8)); return;
        case Op::Addc: {
            // T into the carry, the sum with it, the carry out into T.
            x86::Gp a = c.get(n);
            x86::Gp b = c.get(m);
            cc.bt(c.get(T), 0);
            cc.adc(a, b);
            set_t_cond(l, x86::CondCode::kC);
            c.set(n, a);
            return;
        }
        case Op::MulL: {
            x86::Gp a = c.get(n);
            cc.imul(a, c.get(m));
            cc.mov(x86::dword_ptr(c.cpu, int32_t(offsetof(sh4::Cpu, macl))), a);
            return;
        }
        case Op::Dmulu: {
            // Both factors zero-extended: the 64-bit product is exact.
            x86::Gp a = cc.newUInt64(), b = cc.newUInt64();
            cc.mov(a.r32(), c.get(n));
            cc.mov(b.r32(), c.get(m));
            cc.imul(a, b);
            cc.mov(x86::dword_ptr(c.cpu, int32_t(offsetof(sh4::Cpu, macl))), a.r32());
            cc.shr(a, 32);
            cc.mov(x86::dword_ptr(c.cpu, int32_t(offsetof(sh4::Cpu, mach))), a.r32());
            return;
        }
        case Op::CmpEqI: {
            x86::Gp r0 = c.get(0);
            cc.cmp(r0, simm8);
            set_t_cond(l, x86::CondCode::kE);
            return;
        }
        case Op::CmpEq: compare(l, n, m, x86::CondCode::kE); return;
        case Op::CmpGe: compare(l, n, m, x86::CondCode::kGE); return;
        case Op::CmpHs: compare(l, n, m, x86::CondCode::kAE); return;
        case Op::CmpHi: compare(l, n, m, x86::CondCode::kA); return;
        case Op::CmpGt: compare(l, n, m, x86::CondCode::kG); return;
        case Op::CmpPz: case Op::CmpPl: {
            x86::Gp v = c.get(n);
            cc.cmp(v, 0);
            set_t_cond(l, op == Op::CmpPz ? x86::CondCode::kGE : x86::CondCode::kG);
            return;
        }
        case Op::Dt: {
            x86::Gp v = c.get(n);
            cc.sub(v, 1);
            c.set(n, v);
            cc.test(v, v);
            set_t_cond(l, x86::CondCode::kE);
            return;
        }
        case Op::ExtsB: case Op::ExtsW: case Op::ExtuB: case Op::ExtuW: {
            x86::Gp v = c.get(m);
            x86::Gp r = cc.newGpd();
            if (op == Op::ExtsB) cc.movsx(r, v.r8());
            if (op == Op::ExtsW) cc.movsx(r, v.r16());
            if (op == Op::ExtuB) cc.movzx(r, v.r8());
            if (op == Op::ExtuW) cc.movzx(r, v.r16());
            c.set(n, r);
            return;
        }
        case Op::AndI: case Op::OrI: case Op::XorI: {
            x86::Gp v = c.get(0);
            if (op == Op::AndI) cc.and_(v, imm8);
            if (op == Op::OrI) cc.or_(v, imm8);
            if (op == Op::XorI) cc.xor_(v, imm8);
            c.set(0, v);
            return;
        }
        case Op::Not: case Op::Neg: {
            x86::Gp v = c.get(m);
            if (op == Op::Not)
                cc.not_(v);
            else
                cc.neg(v);
            c.set(n, v);
            return;
        }
        case Op::Tst: {
            x86::Gp a = c.get(n);
            x86::Gp b = c.get(m);
            cc.test(a, b);
            set_t_cond(l, x86::CondCode::kE);
            return;
        }
        case Op::Shad: case Op::Shld: {
            x86::Gp s = c.get(m);
            x86::Gp v = c.get(n);
            x86::Gp left = cc.newGpd(), right = cc.newGpd(), count = cc.newGpd();
            cc.mov(left, v);
            cc.mov(count, s);
            cc.and_(count, 31);
            cc.shl(left, count.r8());
            cc.mov(right, v);
            if (op == Op::Shad)
                cc.sar(right, 1);
            else
                cc.shr(right, 1);
            cc.xor_(count, 31);
            if (op == Op::Shad)
                cc.sar(right, count.r8());
            else
                cc.shr(right, count.r8());
            cc.test(s, s);
            cc.cmovs(left, right);
            c.set(n, left);
            return;
        }
        case Op::Shll: {
            x86::Gp v = c.get(n);
            x86::Gp t = cc.newGpd();
            cc.mov(t, v);
            cc.shr(t, 31);
            cc.shl(v, 1);
            c.set(n, v);
            c.set(T, t);
            return;
        }
        case Op::Shar: case Op::Shlr: {
            x86::Gp v = c.get(n);
            x86::Gp t = cc.newGpd();
            cc.mov(t, v);
            cc.and_(t, 1);
            if (op == Op::Shar)
                cc.sar(v, 1);
            else
                cc.shr(v, 1);
            c.set(n, v);
            c.set(T, t);
            return;
        }
        case Op::Shll2: case Op::Shll8: case Op::Shlr2: case Op::Shlr8: {
            x86::Gp v = c.get(n);
            const unsigned by = (op == Op::Shll2 || op == Op::Shlr2) ? 2 : 8;
            if (op == Op::Shll2 || op == Op::Shll8)
                cc.shl(v, by);
            else
                cc.shr(v, by);
            c.set(n, v);
            return;
        }
        case Op::Shlr16: {
            x86::Gp v = c.get(n);
            cc.shr(v, 16);
            c.set(n, v);
            return;
        }
        case Op::Movt: c.set(n, c.get(T)); return;
        case Op::Sett: c.set(T, 1u); return;
        case Op::Nop: return;
        // ---- system registers
        case Op::LdcLGbr: case Op::LdcLVbr: case Op::LdcLSsr: case Op::LdcLSpc: case Op::LdcLDbr:
        case Op::LdsLMach: case Op::LdsLMacl: {
            need_host(host_present);
            const int32_t off = sys_offset(op);
            x86::Gp v = load_sx(l, host, 4);
            cc.mov(x86::dword_ptr(c.cpu, off), v);
            add_to(l, n, 4);
            return;
        }
        case Op::LdsLPr: case Op::LdsLFpul: {
            need_host(host_present);
            x86::Gp v = load_sx(l, host, 4);
            c.set(op == Op::LdsLPr ? footprint::PR : footprint::FPUL, v);
            add_to(l, n, 4);
            return;
        }
        case Op::LdsLFpscr: {
            need_host(host_present);
            x86::Gp v = load_sx(l, host, 4);
            cc.and_(v, sh4::cpu::FPSCR_WRITABLE);
            cc.mov(x86::dword_ptr(c.cpu, CPU_FPSCR), v);
            add_to(l, n, 4);
            return;
        }
        case Op::StcSr: {
            x86::Gp sr = cc.newGpd();
            cc.mov(sr, x86::dword_ptr(c.cpu, CPU_SR));
            cc.and_(sr, ~1u);
            cc.or_(sr, c.get(T));
            c.set(n, sr);
            return;
        }
        case Op::StcLGbr: case Op::StcLVbr: case Op::StcLSsr: case Op::StcLSpc: case Op::StcLSgr:
        case Op::StcLDbr: case Op::StsLMach: case Op::StsLMacl: {
            need_host(host_present);
            x86::Gp v = cc.newGpd();
            cc.mov(v, x86::dword_ptr(c.cpu, sys_offset(op)));
            store_w(l, host, 4, v);
            add_to(l, n, -4);
            return;
        }
        case Op::StsLPr: case Op::StsLFpul: {
            need_host(host_present);
            store_w(l, host, 4, c.get(op == Op::StsLPr ? footprint::PR : footprint::FPUL));
            add_to(l, n, -4);
            return;
        }
        case Op::StsLFpscr: {
            need_host(host_present);
            x86::Gp v = cc.newGpd();
            cc.mov(v, x86::dword_ptr(c.cpu, CPU_FPSCR));
            store_w(l, host, 4, v);
            add_to(l, n, -4);
            return;
        }
        case Op::LdsFpul: c.set(footprint::FPUL, c.get(n)); return;
        case Op::LdsFpscr: {
            x86::Gp v = c.get(n);
            cc.and_(v, sh4::cpu::FPSCR_WRITABLE);
            cc.mov(x86::dword_ptr(c.cpu, CPU_FPSCR), v);
            return;
        }
        case Op::StsFpul: c.set(n, c.get(footprint::FPUL)); return;
        case Op::StsMach: case Op::StsMacl: {
            x86::Gp v = cc.newGpd();
            const auto at = op == Op::StsMach ? offsetof(sh4::Cpu, mach) : offsetof(sh4::Cpu, macl);
            cc.mov(v, x86::dword_ptr(c.cpu, int32_t(at)));
            c.set(n, v);
            return;
        }
        case Op::StsFpscr: {
            x86::Gp v = cc.newGpd();
            cc.mov(v, x86::dword_ptr(c.cpu, CPU_FPSCR));
            c.set(n, v);
            return;
        }
        case Op::Frchg: toggle_fpscr(l, sh4::cpu::FPSCR_FR); return;
        case Op::Fschg: toggle_fpscr(l, sh4::cpu::FPSCR_SZ); return;
        // ---- floating point, single precision
        case Op::Fmov: {
            if (!mode.sz) {
                const unsigned from = fr_index(mode.fr_bank, m);
                const bool fl = flushed_bit(l, from);
                const unsigned to = fr_index(mode.fr_bank, n);
                c.set(to, c.get(from));
                flag(l, to, fl);
                return;
            }
            const unsigned src = pair_index(mode.fr_bank, m), dst = pair_index(mode.fr_bank, n);
            x86::Gp hi = c.get(src), lo = c.get(src + 1);
            const bool fhi = flushed_bit(l, src), flo = flushed_bit(l, src + 1);
            c.set(dst, hi);
            flag(l, dst, fhi);
            c.set(dst + 1, lo);
            flag(l, dst + 1, flo);
            return;
        }
        case Op::FmovLoad: case Op::FmovLoadR0: case Op::FmovPop:
            need_host(host_present);
            fmov_load(l, n, host, mode);
            if (op == Op::FmovPop) add_to(l, m, mode.sz ? 8 : 4);
            return;
        case Op::FmovStore: case Op::FmovStoreR0: case Op::FmovPush:
            need_host(host_present);
            fmov_store(l, m, host, mode);
            if (op == Op::FmovPush) add_to(l, n, mode.sz ? -8 : -4);
            return;
        case Op::Fldi0: case Op::Fldi1: {
            const unsigned i = fr_index(mode.fr_bank, n);
            c.set(i, op == Op::Fldi1 ? 0x3F800000u : 0u);
            flag(l, i, true);
            return;
        }
        case Op::Flds: c.set(footprint::FPUL, c.get(fr_index(mode.fr_bank, n))); return;
        case Op::Fsts: {
            const unsigned i = fr_index(mode.fr_bank, n);
            c.set(i, c.get(footprint::FPUL));
            flag(l, i, false);
            return;
        }
        case Op::Fabs: case Op::Fneg: {
            const unsigned i = fr_index(mode.fr_bank, n);
            x86::Gp v = c.get(i);
            if (op == Op::Fabs)
                cc.and_(v, 0x7FFFFFFF);
            else
                cc.xor_(v, 0x80000000u);
            c.set(i, v);
            return;
        }
        case Op::Fadd: case Op::Fsub: case Op::Fmul: case Op::Fdiv: fp_binary(l, op, n, m, mode); return;
        case Op::FcmpEq: case Op::FcmpGt: {
            x86::Xmm a = fr_in(l, mode.fr_bank, n, mode.dn);
            x86::Xmm b = fr_in(l, mode.fr_bank, m, mode.dn);
            cc.ucomiss(a, b);
            if (op == Op::FcmpGt) {
                set_t_cond(l, x86::CondCode::kA);
            } else {
                x86::Gp e = cc.newGpd(), o = cc.newGpd();
                cc.sete(e.r8());
                cc.setnp(o.r8());
                cc.and_(e.r8(), o.r8());
                cc.movzx(e, e.r8());
                c.set(T, e);
            }
            return;
        }
        case Op::Float: {
            x86::Xmm r = cc.newXmmSs();
            cc.xorps(r, r);
            cc.cvtsi2ss(r, c.get(footprint::FPUL));
            if (mode.dn) r = flush_f32(l, r);
            store_fr_f32(l, mode.fr_bank, n, r, mode.dn);
            return;
        }
        case Op::Fmac: fmac(l, n, m, mode); return;
        case Op::Ftrc: ftrc(l, n, mode); return;
        default:
            ir::panic(kwo::strfmt("no inline effect for %s at %08x", sh4::decode::op_name(op), address));
    }
}

void InlineEmitter::emit(Lower& l, Op branch, std::uint16_t bop, std::uint32_t a, Op slot, std::uint16_t sop,
                         std::uint32_t slot_address, bool host_present, x86::Gp host, StepMode mode) {
    Word target{l.vars.pc.reg, false, 0};
    x86::Gp dynamic;
    switch (branch) {
        case Op::Bra: case Op::Bsr: target = {l.vars.pc.reg, true, discover::target12(a, bop)}; break;
        case Op::Jmp: case Op::Jsr: dynamic = l.cache.get(field_n(bop)); break;
        case Op::Rts: dynamic = l.cache.get(footprint::PR); break;
        default:
            ir::panic(kwo::strfmt("not an unconditional delayed branch: %s", sh4::decode::op_name(branch)));
    }
    if (branch == Op::Bsr || branch == Op::Jsr) l.cache.set(footprint::PR, a + 4);
    effect(l, slot, sop, slot_address, host_present, host, mode);
    if (!target.known) l.f.cc.mov(l.vars.pc.reg, dynamic);
    finish_dyn(l.vars, target, slot_address, 1, 2, 2, a);
}

}  // namespace sh4_jit::inlining
