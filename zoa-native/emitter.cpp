// The frame-kernel emitter: the two cores' program graphs into one function,
// the passes over its code, and the compile. Its instruction helpers are in
// x86_isa.cpp, its external-RAM code in eram_lowering.cpp.
#include "zoa-native/emitter.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "zoa-native/kernel_layout.h"

namespace zoa {

using namespace asmjit;
using namespace kernel_layout;
using x86::Gp;
using x86::Mem;
using Id = x86::Inst::Id;

namespace {

// A Control slot carries an operation in s.control only when isControl is set as well. Without it
// the slot just passes its operand on as plain data, and emitArithmetic emits no operation for it.
bool isClass6Kind(const Instr& s) { return s.kind == Instr::Control && s.isControl; }

}  // namespace

// ---- the emitter ------------------------------------------------------------

template <int N>
JitEmitter<X86Isa<N>>::JitEmitter(x86::Compiler& compiler, const ProgramSnapshot& snap, u32 clockCount)
    : Isa(compiler),
      snapshot(snap),
      clocks(clockCount),
      eramMode(EramMode::of(snap.mm, snap.cmp != 0, snap.sb != 0, snap.latency)) {
    // A role is a fixed number for a value the code works with. homes holds the register a role
    // has at block borders, and roles the one it has at the moment. Both start out equal; within a
    // block a role may be pointed at a fresh register instead of moving the value, and
    // resetValueRoles points it back.
    for (u32 r = 0; r < 32; ++r) this->roles[r] = this->homes[r] = this->cc.newUInt64();
    // The IRAM window, the coefficient table and the clock counter are used
    // by nearly every slot, and the external RAM's companion array by many
    // of core 1's, but sparsely over the whole function: by use density
    // alone the allocator spills them and reloads them slot by slot.
    // The weight puts them first when home registers are handed out.
    for (u32 r : {IRAM, COEF, CLOCK, ERAM_COMPANION}) this->cc.virtRegByReg(this->roles[r])->setWeight(255);
}

// Points the values that live across blocks (both accumulators with their histories, and LMI) back
// at their home registers. This changes only the emitter's map and emits no move, so it is right
// only where the values are at home already: at a block's start, or after reconcile. Blocks are
// entered by jumps from several places, and the homes are the one place those agree on.
template <int N>
void JitEmitter<X86Isa<N>>::resetValueRoles() {
    for (u32 r : {12u, 13u, 14u, 15u, 16u, 17u, 26u, 27u, 29u}) this->roles[r] = this->homes[r];
}

// Gives roles 0 to 11 new virtual registers for each operation. A temporary then lives no longer
// than its slot, and an old value in role 0 or 4 cannot be picked up by mistake or tie up a
// register over the block.
template <int N>
void JitEmitter<X86Isa<N>>::freshTemporaries() {
    for (u32 r = 0; r < 12; ++r) this->roles[r] = this->fresh64();
}

template <int N>
Mem JitEmitter<X86Isa<N>>::iramWord(u32 g) const {
    return x86::dword_ptr(this->roles[IRAM], static_cast<i32>(4 * g));
}

// The bytes of the IRAM window, from the window's register: GRAM lies
// outside them for both cores.
constexpr i64 IRAM_WINDOW_BYTES = 4 * 256;
// dropOverwrittenStores tracks the IRAM window through the same base register that gramWord uses,
// so a GRAM access must not fall into the window's offsets. The 8 bytes of margin also cover the
// load that starts one byte below a GRAM word: at the least distance of 1032, the load for word 0
// begins at 1031, past the window's end at 1024.
template <int N>
constexpr bool gramOutsideIramWindow() {
    for (u32 c = 0; c < 2; ++c) {
        const i64 distance = Layout<N>::GRAM - (Layout<N>::core(c) + F_IRAM);
        if (distance < IRAM_WINDOW_BYTES + 8 && distance + IRAM_WINDOW_BYTES > -8) return false;
    }
    return true;
}
static_assert(gramOutsideIramWindow<0>() && gramOutsideIramWindow<17>() && gramOutsideIramWindow<18>() &&
              gramOutsideIramWindow<19>());

// Reaches GRAM from the IRAM register, so no second base register is needed. The distance between
// the two arrays is a constant of the record; as the register stands at the ring position, the
// result is GRAM at that same position.
template <int N>
Mem JitEmitter<X86Isa<N>>::gramWord(u32 g) const {
    const i32 distance = Layout<N>::GRAM - (Layout<N>::core(currentCore) + F_IRAM);
    return x86::dword_ptr(this->roles[IRAM], distance + static_cast<i32>(4 * g));
}

// Addresses the kernel's own stack copy of the KernelFrame header, not the caller's record. The
// emitted code updates the coefficient sources in it as MUL and VO change, and those writes end
// with the kernel.
template <int N>
Mem JitEmitter<X86Isa<N>>::frameField(i32 offset, u32 width) const {
    Mem m = stack.cloneAdjusted(static_cast<i32>(frameCopy) + offset);
    m.setSize(width);
    return m;
}

// A zero in memory, as wide as asked for up to 8 bytes. The conditional moves need it because cmov
// takes a register or memory operand but no immediate.
template <int N>
Mem JitEmitter<X86Isa<N>>::zeroWord(u32 width) const {
    Mem m = stack.cloneAdjusted(static_cast<i32>(zeroAt));
    m.setSize(width);
    return m;
}

template <int N>
Mem JitEmitter<X86Isa<N>>::countByte(const Mem& counts, u32 index) const {
    Mem m = counts.cloneAdjusted(static_cast<i32>(index));
    m.setSize(1);
    return m;
}

template <int N>
Mem JitEmitter<X86Isa<N>>::lowMask() const {
    Mem m = stack.cloneAdjusted(static_cast<i32>(zeroAt) + 8);
    m.setSize(4);
    return m;
}

// Leaves ~dst & 0x7FFFFF, so 5 becomes 0x7FFFFA. Both forms are 32-bit operations that clear the
// register's upper half, and the result is never negative; the whole 64-bit register is therefore
// a valid sign-extended value, which callers rely on when they set wide.
template <int N>
void JitEmitter<X86Isa<N>>::invertLow(const Gp& dst) {
    if (bmi1) {
        this->cc.andn(dst, dst, lowMask());
    } else {
        this->cc.not_(dst);
        this->cc.and_(dst, 0x7FFFFF);
    }
}

template <int N>
Mem JitEmitter<X86Isa<N>>::coreField(i32 offset, u32 width) const {
    return this->mem(width, Layout<N>::core(currentCore) + offset);
}

// Brings a pipe value into a role, saturated to 24 bits or as its plain 30 bits. The saturated
// reads of one operation are numbered by pipeReadsDone, in the order saturatedPipeReads lists
// them, and readAgain needs that number to look past the current read. A read whose source
// register already has a saturated copy becomes a plain move and takes no entry in saturations.
template <int N>
void JitEmitter<X86Isa<N>>::loadPipe(bool sourceSlot, u32 role, bool saturate) {
    const CoreProgram::Operation& op = *currentOperation;
    const u32 pipeRole = sourceSlot ? op.pipeRoleB : op.pipeRoleA;
    const Gp src = this->r64(pipeRole);
    const Gp dst = this->r64(role);
    if (saturate) {
        const u32 read = pipeReadsDone++;
        for (const PipeCopy& c : pipeCopies)
            if (c.source == src.id() && c.value.isValid()) {
                this->cc.mov(dst, c.value);
                return;
            }
        saturatedPipeRead(src, dst, readAgain(pipeRole, read));
        return;
    }
    // The low 30 bits, sign-extended through all 64: the 32-bit half is the
    // pipe value, and the whole register is a product's operand as it is.
    lowBitsOnTop(dst, src, 30);
    this->cc.sar(dst, 34);
}

// Puts the low bits of src at the top of dst, so that one arithmetic shift right can sign-extend
// them. The rotate leaves src's other bits below them, while the shift leaves zeros; callers must
// therefore treat what lies below as unknown. For 30 bits the shift is by 34, and the same 34
// brings the value down again.
template <int N>
void JitEmitter<X86Isa<N>>::lowBitsOnTop(const Gp& dst, const Gp& src, u32 bits) {
    if (bmi2) {
        this->cc.rorx(dst, src, bits);
    } else {
        this->move(dst, src);
        this->cc.shl(dst, 64 - bits);
    }
}

template <int N>
void JitEmitter<X86Isa<N>>::saturatedPipeRead(const Gp& src, const Gp& dst, bool keep) {
    // With the 30-bit value v on top, what lies below it is under 2^34: the
    // register times 64 overflows exactly when v lies outside 24 bits.
    const u32 index = static_cast<u32>(saturations.size());
    // The index counts the reads in emission order. Which reads get one does not depend on
    // inlineClamps, so compiling the same program for the same clocks anew gives a read the same
    // index, and counts taken from one kernel fit the layout of the next.
    const bool inlineClamp = index < snapshot.inlineClamps.size() && snapshot.inlineClamps[index] != 0;
    lowBitsOnTop(dst, src, 30);
    const Gp t = this->fresh64();
    const Label detour = this->cc.newLabel();
    const Label back = this->cc.newLabel();
    // Only the overflow flag matters here, and the product is thrown away. On top, v stands for v
    // * 2^34, and times 64 for v * 2^40. With v = 0x7FFFFF the bits below add less than 2^40, so
    // the sum stays under 2^63; with v = 0x800000 the product is 2^63 and overflows.
    this->cc.imul(t, dst, 64);
    // The way the read is expected to go is straight code; the other way lies
    // after the kernel's return, so that the code that runs has no taken
    // branch. A read clamps in line where the frames before the compile saw
    // it saturate.
    if (inlineClamp) {
        this->cc.jno(detour);
        clampOnTop(dst);
    } else {
        this->cc.jo(detour);
        this->cc.sar(dst, 34);
    }
    this->cc.bind(back);
    // Whichever way the read goes, dst must still hold the value on top when the detour starts,
    // since emit finishes the read from that register after the kernel's return. The label back
    // comes after the straight way's shift or clamp, so the value is finished only once.
    saturations.push_back({detour, back, dst, inlineClamp});
    if (!keep) return;
    // A copy that later reads of the same value take instead.
    PipeCopy& c = pipeCopies[nextPipeCopy++ % std::size(pipeCopies)];
    c.source = src.id();
    c.value = this->fresh64();
    this->cc.mov(c.value, dst);
}

// Needs the value on top, with its sign in bit 63. The shift turns the sign into 0 or -1, and the
// xor makes 0x7FFFFF of the one and -0x800000 of the other, already sign-extended over 64 bits.
template <int N>
void JitEmitter<X86Isa<N>>::clampOnTop(const Gp& value) {
    // The bound of the value's sign: 0x7FFFFF or -0x800000.
    this->cc.sar(value, 63);
    this->cc.xor_(value, 0x7FFFFF);
}

// Foretells which pipe roles an operation reads saturated, in the order the emitter will ask for
// them: first the MUL write in emitCore, then the slot's own read in emitArithmetic. It must be
// kept in step with both. A slot that is certain to stall still makes its MUL read, hence the
// early return between the two. There are at most two reads, which is the size of out.
template <int N>
u32 JitEmitter<X86Isa<N>>::saturatedPipeReads(u32 core, const CoreProgram::Operation& op, u32 out[2]) const {
    const CoreProgram::Node& n = program[core].nodes[op.node];
    const Instr& s = snapshot.decoded[core * 1024 + n.slot];
    auto pipe = [&](bool b) { return b ? op.pipeRoleB : op.pipeRoleA; };
    u32 k = 0;
    if (s.mulCores & (1u << core)) out[k++] = pipe(s.mulSourceB);
    if (n.stallCertain) return k;
    switch (s.kind) {
        case Instr::StoreIram:
        case Instr::StoreGram:
        case Instr::StoreGramFeed:
            out[k++] = pipe(s.sourceB);
            break;
        case Instr::Coefficient:
            // With all of bits 2 to 4 set the slot stores a bound chosen by the pipe's sign alone,
            // which takes no saturated read.
            if ((s.coefficient & 4) && (s.coefficient & 0x1C) != 0x1C) out[k++] = pipe(s.destB);
            break;
        case Instr::StoreClamped:
        case Instr::ComplementMagnitude:
        case Instr::Magnitude:
            out[k++] = pipe(false);
            break;
        case Instr::Control:
            if (isClass6Kind(s) && (s.control == 10 || (s.control == 11 && core == 1))) out[k++] = pipe(s.destB);
            break;
        default:
            break;
    }
    return k;
}

// Tells whether a saturated value will be wanted again soon, so that a copy pays for its register.
// The search covers the rest of the current operation and the five after it in the block. It gives
// up as soon as a product goes into the same role, because later reads then see another value.
template <int N>
bool JitEmitter<X86Isa<N>>::readAgain(u32 pipeRole, u32 read) const {
    if (currentBlock == nullptr) return false;
    const std::vector<CoreProgram::Operation>& ops = currentBlock->operations;
    const CoreProgram& p = program[currentCore];
    // A few operations ahead at most: the copy holds a register meanwhile.
    const size_t end = std::min(ops.size(), currentIndex + 6);
    for (size_t j = currentIndex; j < end; ++j) {
        u32 reads[2];
        const u32 count = saturatedPipeReads(currentCore, ops[j], reads);
        for (u32 r = j == currentIndex ? read + 1 : 0; r < count; ++r)
            if (reads[r] == pipeRole) return true;
        // The reads are looked at before the product, since an operation reads its pipes before
        // its own result lands in them.
        const CoreProgram::Node& n = p.nodes[ops[j].node];
        const bool product = !n.stallCertain && !ops[j].productDead &&
                             p.instr(snapshot, n.slot).kind != Instr::Nop;
        if (product && ops[j].destRole == pipeRole) return false;
    }
    return false;
}

// Keeps coefficient source 6 in step with VO: the value shifted up by 11, cut to 23 bits. For
// example 0x1001 gives 0x800800, of which 0x800 is left. With two different registers the multiply
// by 2048 copies and shifts in one instruction and leaves the source intact.
template <int N>
void JitEmitter<X86Isa<N>>::publishVarOffsetField(u32 sourceRole, u32 workRole) {
    const Gp src = this->r32(sourceRole);
    const Gp work = this->r32(workRole);
    if (work == src)
        this->cc.shl(work, 11);
    else
        this->cc.imul(work, src, 2048);
    this->cc.and_(work, 0x7FFFFF);
    this->cc.mov(frameField(K_COEF_SOURCE + 4 * 6, 4), work);
}

// The data word is used by a product that has to be computed, or by LMI. When the product is dead
// or has a constant exponent and LMI does not take the word, its load can be left out.
template <int N>
bool JitEmitter<X86Isa<N>>::dataNeeded(const CoreProgram::Operation& op) const {
    return (!op.productDead && op.constantExponent < 0) || op.capturesLmi;
}

// Tells whether the slot's data word is known to be sign-extended to all 32 bits. Words this core
// has stored earlier in the frame on every path to here count as such, and so does an immediate; a
// word left from before the frame does not. For slots that take their data from a pipe the answer
// is false, which only costs the shortcut.
template <int N>
bool JitEmitter<X86Isa<N>>::dataCleanBit(const CoreProgram::Operation& op, const Facts& facts) const {
    const CoreProgram& p = program[currentCore];
    const Instr& e = p.instr(snapshot, p.nodes[op.node].slot);
    if (op.dataKnown) return true;
    if (!dataNeeded(op)) return false;
    if (isClass6Kind(e) && e.control == Instr::Rescale) return facts.flag;
    if (isClass6Kind(e) && e.control > 11) return true;
    switch (e.kind) {
        case Instr::LoadGram:
            return facts.second.test(e.address);
        case Instr::StoreIram:
        case Instr::StoreGramFeed:
        case Instr::StoreRaw:
        case Instr::StoreClamped:
        case Instr::ComplementMagnitude:
        case Instr::Magnitude:
            return false;
        case Instr::Coefficient:
            if (e.coefficient & 4) return false;
            break;
        default:
            break;
    }
    return e.useImmediate || facts.first.test(e.address);
}

// Records that a stored word is now clean. The cases and addresses must match the stores
// emitArithmetic emits, including the address | 0xF0 of controls 12 to 15; a word marked without
// its store would be read without the sign extension it needs.
template <int N>
void JitEmitter<X86Isa<N>>::applyStoreEffect(const Instr& s, Facts& facts) const {
    switch (s.kind) {
        case Instr::StoreIram:
        case Instr::StoreRaw:
        case Instr::StoreClamped:
        case Instr::ComplementMagnitude:
        case Instr::Magnitude:
            facts.first.set(s.address);
            break;
        case Instr::StoreGram:
        case Instr::StoreGramFeed:
            facts.second.set(s.address);
            break;
        case Instr::Coefficient:
            if (s.coefficient & 4) facts.first.set(s.address);
            break;
        case Instr::Control:
            if (s.isControl && s.control > 11) facts.first.set(s.address | 0xF0);
            break;
        default:
            break;
    }
}

// Finds what is known at each block's start by a forward pass repeated until nothing changes.
// Blocks start with everything assumed known, the entry block with nothing, and each edge keeps
// only what both sides know. The facts can only shrink, so the loop ends, and a fact survives only
// if it holds on every way into the block.
template <int N>
void JitEmitter<X86Isa<N>>::computeBlockFacts(u32 core) {
    const CoreProgram& p = program[core];
    Facts unknown;
    unknown.first.set();
    unknown.second.set();
    unknown.flag = true;
    blockFacts.assign(p.blocks.size(), unknown);
    blockFacts[p.blockOf[0]] = Facts{};
    auto meet = [this](i32 node, const Facts& f, const CoreProgram& prog) {
        if (node < 0) return false;
        Facts& t = blockFacts[prog.blockOf[static_cast<size_t>(node)]];
        const Facts before = t;
        t.first &= f.first;
        t.second &= f.second;
        t.flag = t.flag && f.flag;
        return t.first != before.first || t.second != before.second || t.flag != before.flag;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t b = 0; b < p.blocks.size(); ++b) {
            const CoreProgram::Block& block = p.blocks[b];
            const Facts f = blockFacts[b];
            const CoreProgram::Node& first = p.nodes[block.operations.front().node];
            // These two exits are taken before the block's first operation runs, so they hand on
            // the facts of the block's start and not those after its stores.
            if (first.stalled >= 0 && !first.stallCertain) changed |= meet(first.stalled, f, p);
            if (first.twin >= 0) changed |= meet(first.twin, f, p);
            if (first.isEnd) {
                changed |= meet(first.next, f, p);
                continue;
            }
            Facts w = f;
            for (const CoreProgram::Operation& op : block.operations) {
                if (p.nodes[op.node].stallCertain) continue;
                const Instr& e = p.instr(snapshot, p.nodes[op.node].slot);
                // Asked before the slot's own store takes effect, as the slot reads its operand
                // first. A slot that loads and stores the same address must not be told that the
                // old word is clean.
                const bool d = dataCleanBit(op, w);
                if (e.kind == Instr::Nop) continue;
                applyStoreEffect(e, w);
                if (op.capturesLmi) w.flag = d;
            }
            const CoreProgram::Node& last = p.nodes[block.operations.back().node];
            if (!last.isJump) {
                changed |= meet(p.onward(last), w, p);
            } else {
                changed |= meet(last.taken, w, p);
                if (last.isConditional) changed |= meet(last.next, w, p);
            }
        }
    }
}

// Bit 29 is the sign of a 30-bit pipe value. Testing just that bit works on a register that has
// not been cut to 30 bits yet, and setc leaves exactly 0 or 1 in the compare byte.
template <int N>
void JitEmitter<X86Isa<N>>::storeCompare(u32 valueRole, i32 slot) {
    x86::Compiler& cc = this->cc;
    cc.bt(this->r32(valueRole), 29);
    Mem m = stack.cloneAdjusted(slot);
    m.setSize(1);
    cc.setc(m);
}

// On entry role 1 holds the number of a coefficient source, and at the end the source itself,
// transformed. A type known at compile time needs one transformation at most. For a negative type
// the code reads LCT at run time, computes the outcomes for 8 and 16 and lets conditional moves
// choose; any other type leaves the source as it is.
template <int N>
void JitEmitter<X86Isa<N>>::coefficient(i32 type) {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    roles[10] = this->fresh64();
    cc.lea(roles[10], frameField(K_COEF_SOURCE, 4));
    cc.mov(this->r32(1), x86::dword_ptr(roles[10], roles[1].r64(), 2));
    if (type >= 0) {
        transformCoefficient(type);
        return;
    }
    roles[9] = this->fresh64();
    roles[10] = this->fresh64();
    roles[11] = this->fresh64();
    cc.movzx(this->r32(11), coreField(F_LCT, 1));
    cc.mov(this->r32(9), this->r32(1));
    cc.not_(this->r32(9));
    cc.cmp(this->r32(11), 8);
    cc.cmove(this->r32(1), this->r32(9));
    // By now role 1 is changed only if the type is 8, so for type 16 these steps still start from
    // the plain source. Roles 9 and 10 get the two forms of the complement, and the sign of the
    // source picks between them.
    cc.mov(this->r32(9), this->r32(1));
    cc.and_(this->r32(9), 0x7FFFFF);
    cc.not_(this->r32(9));
    cc.mov(this->r32(10), this->r32(1));
    cc.not_(this->r32(10));
    cc.and_(this->r32(10), 0x7FFFFF);
    cc.cmp(this->r32(1), 0);
    this->select(this->r32(9), this->r32(10), this->r32(9), Cond::Ge);
    cc.cmp(this->r32(11), 16);
    cc.cmove(this->r32(1), this->r32(9));
}

// Type 8 inverts all bits. Type 16 inverts the low 23 bits and prepares two results: role 9 with
// the upper bits set, role 10 with them clear. For a source of 5 these are -6 and 0x7FFFFA, and
// the comparison with zero chooses. Any other type emits nothing.
template <int N>
void JitEmitter<X86Isa<N>>::transformCoefficient(i32 type) {
    x86::Compiler& cc = this->cc;
    if (type == 8) {
        cc.not_(this->r32(1));
    } else if (type == 16) {
        this->roles[9] = this->fresh64();
        this->roles[10] = this->fresh64();
        cc.mov(this->r32(9), this->r32(1));
        cc.and_(this->r32(9), 0x7FFFFF);
        cc.not_(this->r32(9));
        cc.mov(this->r32(10), this->r32(9));
        cc.and_(this->r32(10), 0x7FFFFF);
        cc.cmp(this->r32(1), 0);
        this->select(this->r32(1), this->r32(10), this->r32(9), Cond::Ge);
    }
}

// Emits one slot. The data word goes to role 0 and a run-time coefficient to role 1; then come the
// slot's store, the predicate that may zero the data, LMI's capture and the product. The order
// matters: LMI and the product both take the data after the predicate. emitCore must have set
// currentOperation, currentFacts and fresh temporaries before.
template <int N>
void JitEmitter<X86Isa<N>>::emitArithmetic(u32 core, u32 pc) {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    const CoreProgram& p = program[core];
    const CoreProgram::Operation& op = *currentOperation;
    const CoreProgram::Node& n = p.nodes[op.node];
    const Instr& s = snapshot.decoded[core * 1024 + pc];
    const u32 g = s.address;
    if (s.kind == Instr::Nop) {
        if (n.compareSlot >= 0) storeCompare(op.valueRoleA, n.compareSlot);
        return;
    }
    const bool need = dataNeeded(op);
    const bool kind6 = isClass6Kind(s);
    const u32 kind = kind6 ? s.control : 0xFF;
    const bool readsOperand = s.kind == Instr::Mac || s.kind == Instr::StoreGram ||
                              s.kind == Instr::Condition || s.kind == Instr::MacAlias ||
                              s.kind == Instr::Invert ||
                              (s.kind == Instr::Coefficient && !(s.coefficient & 4)) ||
                              (s.kind == Instr::Control && (!kind6 || (kind < 12 && kind != Instr::Rescale)));
    const bool clean = dataCleanBit(op, currentFacts);
    const Gp d0 = this->r32(0);
    // Whether role 0's whole register is the product's operand as it is: the
    // value sign-extended from bit 31 when it is clean, from bit 23 when not.
    // Its 32-bit half is the slot's data value, but for a word that is not
    // clean and that only the product reads.
    bool wide = false;
    const bool onlyProductReads = !op.productDead && op.constantExponent < 0 && !op.capturesLmi;
    // (With the window at the array's start, the byte below core 0's first
    // IRAM word lies outside the record.)
    auto loadData = [&](Mem m, bool firstWord) {
        // Three ways to load a word, by what is known of it. A clean one is sign-extended as it
        // is. For a word only the product reads, the shifted load drops the top byte: 0x01234567
        // is read as 0x234567xx and shifted down to 0x234567. Otherwise the full word is loaded
        // unchanged, because LMI must receive all 32 bits, and wide stays false.
        if (clean) {
            cc.movsxd(this->r64(0), m);
            wide = true;
        } else if (onlyProductReads && !firstWord) {
            // The dword one byte below holds the word's low 24 bits at its top.
            m.addOffset(-1);
            cc.movsxd(this->r64(0), m);
            cc.sar(this->r64(0), 8);
            wide = true;
        } else {
            cc.mov(d0, m);
        }
    };
    if (readsOperand && need) {
        if (s.useImmediate && clean) {
            cc.mov(this->r64(0), static_cast<i64>(s.immediate));
            wide = true;
        } else if (s.useImmediate) {
            cc.mov(d0, s.immediate);
        } else {
            loadData(iramWord(g), core == 0 && g == 0);
        }
    }
    bool dynamic = false;
    switch (s.kind) {
        case Instr::StoreIram:
            loadPipe(s.sourceB, 0, true);
            cc.mov(iramWord(g), this->r32(0));
            wide = true;
            break;
        case Instr::LoadGram:
            if (need) loadData(gramWord(g), false);
            break;
        case Instr::StoreGram:
            // The pipe value goes through role 2 because role 0 already holds this slot's operand
            // from IRAM. StoreGramFeed differs in just this: there the stored value is itself the
            // data.
            loadPipe(s.sourceB, 2, true);
            cc.mov(gramWord(g), this->r32(2));
            break;
        case Instr::Coefficient: {
            const u8 kb = s.coefficient;
            if (kb & 4) {
                if ((kb & 0x1C) == 0x1C) {
                    // Only the pipe's sign counts here: the stored word is 0x7FFFFF for zero or
                    // more and -0x800000 below zero, with no range check and no detour.
                    const Gp w0 = this->r64(0);
                    lowBitsOnTop(w0, this->r64(s.destB ? op.pipeRoleB : op.pipeRoleA), 30);
                    cc.sar(w0, 63);
                    cc.xor_(w0, 0x7FFFFF);
                } else {
                    loadPipe(s.destB, 0, true);
                }
                cc.mov(iramWord(g), this->r32(0));
                wide = true;
            }
            if (!op.productDead) {
                // The coefficient is bits 16-23 of the source, signed.
                const i32 source = K_COEF_SOURCE + 4 * (kb >> 5);
                // Type 16 depends on the sign of the whole source, so the full word is loaded and
                // transformed before its byte is taken. Plain inversion acts on each bit alone, so
                // for type 8 it is enough to invert the one byte already loaded.
                if ((kb & 0x18) == 16) {
                    cc.mov(this->r32(1), frameField(source, 4));
                    transformCoefficient(16);
                    cc.sar(this->r32(1), 16);
                    cc.movsx(this->r64(1), this->r32(1).r8());
                } else {
                    cc.movsx(this->r64(1), frameField(source + 2, 1));
                    if ((kb & 0x18) == 8) cc.not_(this->r64(1));
                }
                dynamic = true;
            }
            break;
        }
        case Instr::StoreGramFeed:
            loadPipe(s.sourceB, 0, true);
            cc.mov(gramWord(g), this->r32(0));
            wide = true;
            break;
        case Instr::StoreRaw: {
            const Gp w0 = this->r64(0);
            // Keeps the low 24 bits and wraps instead of saturating: a pipe value of 0x800000 is
            // stored as -0x800000.
            lowBitsOnTop(w0, this->r64(op.pipeRoleA), 24);
            cc.sar(w0, 40);
            cc.mov(iramWord(g), this->r32(0));
            wide = true;
            break;
        }
        case Instr::StoreClamped: {
            loadPipe(false, 0, true);
            // A negative value becomes 0. The 32-bit cmov clears the upper half of the register
            // even when it does not move, and what remains is never negative, so the 64-bit
            // register is right too.
            cc.test(this->r32(0), this->r32(0));
            cc.cmovl(this->r32(0), zeroWord(4));
            cc.mov(iramWord(g), this->r32(0));
            wide = true;
            break;
        }
        case Instr::Invert:
            if (need) {
                invertLow(d0);
                wide = true;
            }
            break;
        case Instr::ComplementMagnitude:
        case Instr::Magnitude:
            loadPipe(false, 0, true);
            // IRAM gets the saturated value with its sign; the magnitude is only the slot's data.
            // For -3 the store is -3, while the data is 2 for Magnitude and 0x7FFFFD for
            // ComplementMagnitude.
            cc.mov(iramWord(g), this->r32(0));
            if (need) {
                // The value xor its sign spread over 32 bits: ~v where v is
                // negative, v where not; the complement's slot inverts that.
                cc.mov(this->r32(2), this->r32(0));
                cc.sar(this->r32(2), 31);
                cc.xor_(this->r32(0), this->r32(2));
                if (s.kind == Instr::ComplementMagnitude)
                    invertLow(this->r32(0));
                else
                    cc.and_(this->r32(0), 0x7FFFFF);
            }
            wide = true;
            break;
        case Instr::Control:
            if (!kind6) break;
            switch (kind) {
                case 0:
                case 1:
                case 2:
                    if (snapshot.wideProgram) {
                        loadPipe(s.destB, 2, false);
                        // The outcome in role 4 is the block's exit condition, which emitCore
                        // tests after the last operation. Role 4 is renewed for each operation, so
                        // only the last one's result gets there. setcc writes a single byte, and
                        // the movzx clears the rest for the 32-bit test.
                        cc.cmp(this->r32(2), 0);
                        cc.emit(x86::Inst::setccFromCond(kind == 0   ? x86::CondCode::kE
                                                         : kind == 1 ? x86::CondCode::kL
                                                                     : x86::CondCode::kGE),
                                this->r32(4).r8());
                        cc.movzx(this->r32(4), this->r32(4).r8());
                    }
                    break;
                case 4:
                case 5:
                    this->bits(this->r32(2), this->r32(s.destB ? op.pipeRoleB : op.pipeRoleA), 29, 1);
                    this->storeByte(this->r32(2), coreField(kind == 4 ? F_DINT : F_IRQ1, 1));
                    break;
                case 6:
                    if (need) {
                        cc.mov(d0, this->r32(LMI));
                        cc.sar(d0, 7);
                        wide = false;
                    }
                    if (!op.productDead) {
                        // Where the coefficient comes from depends on lm30: 0 takes the program
                        // word's low byte, otherwise bits 5 to 7 choose a source and bits 9 to 15
                        // of the transformed source are used. A negative lm30 is not known at
                        // compile time, so both ways are emitted with a test of the core's LM30
                        // byte.
                        const i32 lm30 = n.state.lm30;
                        cc.mov(this->r32(1), x86::dword_ptr(roles[PROGRAM], static_cast<i32>(4 * pc)));
                        const Label L = cc.newLabel();
                        if (lm30 < 0) {
                            cc.movzx(this->r32(11), coreField(F_LM30, 1));
                            cc.test(this->r32(11), this->r32(11));
                            cc.jz(L);
                        }
                        if (lm30 != 0) {
                            this->bits(this->r32(1), this->r32(1), 5, 3);
                            coefficient(n.state.lct);
                            this->bits(this->r32(1), this->r32(1), 9, 7);
                        }
                        // Both ways may meet at this sign extension. The seven bits taken from a
                        // source are at most 127, so it leaves them unchanged, while the program
                        // word's low byte needs it.
                        if (lm30 != 1) {
                            cc.bind(L);
                            cc.movsx(this->r64(1), this->r32(1).r8());
                        } else {
                            cc.bind(L);
                        }
                        dynamic = true;
                    }
                    break;
                case 7:
                    if (core == 1) {
                        loadPipe(s.destB, 2, false);
                        cc.mov(this->mem(4, Layout<N>::VO), this->r32(2));
                        publishVarOffsetField(2, 3);
                    }
                    break;
                case 10:
                    loadPipe(s.destB, 2, true);
                    cc.mov(this->mem(4, Layout<N>::MBOX), this->r32(2));
                    break;
                case 11:
                    if (core == 1) {
                        loadPipe(s.destB, 2, true);
                        cc.mov(this->mem(4, Layout<N>::WL), this->r32(2));
                    }
                    break;
                case 12:
                case 13:
                case 14:
                case 15:
                    if (core == 1)
                        cc.mov(d0, this->mem(4, Layout<N>::RL));
                    else
                        cc.xor_(d0, d0);
                    cc.mov(iramWord(g | 0xF0), d0);
                    // The 32-bit load clears the upper half instead of extending the sign, so a
                    // negative RL would be wrong as a 64-bit operand.
                    wide = false;
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    const CoreProgram::Predicate& pr = n.predicate;
    if (need && ((pr.skP & 1) || (pr.skN & 1))) {
        if ((pr.skP & 1) && (pr.skN & 1)) {
            cc.mov(this->r32(0), 0);
            wide = true;
        } else {
            // With one skip bit set, the compare byte decides at run time: for skP the data
            // becomes 0 when bit 0 of cmpN is clear, for skN when it is set. The byte is in the
            // stack if this frame has produced it, else in the core's record. A wide value is
            // replaced at 64 bits, so that no old sign bits stay in the upper half.
            Mem m = pr.cmpN >= 0 ? stack.cloneAdjusted(pr.cmpN) : coreField(F_CMPN, 1);
            m.setSize(1);
            // The interpreter reads bit 0 of cmpN.
            cc.test(m, 1);
            const Gp v = wide ? this->r64(0) : this->r32(0);
            cc.emit((pr.skP & 1) ? x86::Inst::kIdCmovz : x86::Inst::kIdCmovnz, v, zeroWord(v.size()));
        }
    }
    if (op.capturesLmi) {
        // LMI gets a register of its own instead of sharing role 0, which the product may still
        // work on.
        roles[LMI] = this->fresh64();
        cc.mov(this->r32(LMI), this->r32(0));
    }
    applyStoreEffect(s, currentFacts);
    if (op.capturesLmi) currentFacts.flag = clean;
    bool productForA = false;
    if (!op.productDead) {
        this->emitProduct(op, s, core, pc, dynamic, 0, clean, wide);
        // The product's target may carry more than 30 meaningful bits for now. Reads within the
        // block take the low 30 bits anyway, and reconcile cuts the marked roles once at the
        // block's end.
        normalizeMask |= 1u << op.destRole;
        productForA = !s.destB;
    }
    // The comparison looks at accumulator A as it is after this slot: the new product if it went
    // to A, else the value A had.
    if (n.compareSlot >= 0) storeCompare(productForA ? op.destRole : op.valueRoleA, n.compareSlot);
}

// Brings the values that are live after the block to their home registers, where the next block
// expects them. It runs after the block's last operation and before resetValueRoles, which would
// otherwise lose track of where the values are.
template <int N>
void JitEmitter<X86Isa<N>>::reconcile(const CoreProgram::Block& block) {
    x86::Compiler& cc = this->cc;
    // Every live value is copied first, then moved home: values may trade places.
    Gp values[9];
    bool live[9] = {};
    // Both lists follow the bits of liveOut: 0 to 2 are A's history, 3 is A's value, 4 to 7 are
    // the same for B, and 8 is LMI. emitCore tests liveIn with this same numbering.
    const u32 homeRoles[9] = {12, 13, 14, 26, 15, 16, 17, 27, 29};
    const u32 exitRoles[9] = {block.exitRoles[0], block.exitRoles[1], block.exitRoles[2],
                              block.exitRoles[6], block.exitRoles[3], block.exitRoles[4],
                              block.exitRoles[5], block.exitRoles[7], LMI};
    bool anyMove = false;
    for (u32 bit = 0; bit < 9; ++bit) {
        if (!(block.liveOut & (1u << bit))) continue;
        live[bit] = true;
        const u32 role = exitRoles[bit];
        Gp v = this->roles[role];
        // Cuts a value to its 30 bits with the sign extended. LMI, bit 8, is a data word and not a
        // pipe value, so it is left alone. The result sits in a fresh register and therefore
        // always needs its move home.
        if (bit != 8 && (normalizeMask & (1u << role))) {
            const Gp t = this->fresh64();
            lowBitsOnTop(t, v.r64(), 30);
            cc.sar(t, 34);
            v = t;
        }
        values[bit] = v;
        if (!(v.r64() == this->homes[homeRoles[bit]].r64())) anyMove = true;
    }
    if (!anyMove) return;
    // Copy the values whose register is some home first, then place all.
    for (u32 bit = 0; bit < 9; ++bit) {
        if (!live[bit]) continue;
        // If A's value sits in B's home and B's in A's, moving either one directly would destroy
        // the other. Values found in a foreign home are therefore copied out before the first home
        // is written.
        bool isHome = false;
        for (u32 h = 0; h < 9; ++h)
            if (values[bit].r64() == this->homes[homeRoles[h]].r64()) isHome = true;
        if (isHome && !(values[bit].r64() == this->homes[homeRoles[bit]].r64())) {
            const Gp t = this->fresh64();
            cc.mov(t.r32(), values[bit].r32());
            values[bit] = t;
        }
    }
    for (u32 bit = 0; bit < 9; ++bit) {
        if (!live[bit]) continue;
        if (!(values[bit].r64() == this->homes[homeRoles[bit]].r64()))
            cc.mov(this->homes[homeRoles[bit]].r32(), values[bit].r32());
    }
}

// The program pointer costs a register, so it is loaded only where something reads it: the tail,
// which exists from 757 clocks on, and rescaling slots whose product counts. A new use of
// roles[PROGRAM] must be added here, or it would read a register that was never set.
template <int N>
bool JitEmitter<X86Isa<N>>::programWordsNeeded(const CoreProgram& p) const {
    if (clocks > 756) return true;
    for (const CoreProgram::Node& n : p.nodes) {
        if (n.isEnd || n.productDead) continue;
        const Instr& s = p.instr(snapshot, n.slot);
        if (isClass6Kind(s) && s.control == Instr::Rescale) return true;
    }
    return false;
}

// Writes the predicate state back into the core's record for whatever runs after this kernel.
// Without needsScratch the record is left as it is.
template <int N>
void JitEmitter<X86Isa<N>>::savePredicate(u32 core, const CoreProgram::Predicate& pr) {
    if (!program[core].needsScratch) return;
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    roles[0] = this->fresh64();
    roles[1] = this->fresh64();
    cc.mov(this->r32(0), pr.skP);
    this->storeHalf(this->r32(0), coreField(F_SKP, 2));
    cc.mov(this->r32(0), pr.skN);
    this->storeHalf(this->r32(0), coreField(F_SKN, 2));
    cc.mov(this->r32(0), pr.cmpP >= 0 ? 1 : 0);
    this->storeByte(this->r32(0), coreField(F_CMPP, 1));
    cc.mov(this->r32(0), 0);
    u32 mask = 0;
    for (u32 i = 0; i < 3; ++i) {
        // prV collects the compare bytes, one bit for each slot, and prR tells which of those bits
        // are valid. With slots 0 and 2 in use and both holding 1, both become 5. The multiply by
        // 2 or 4 copies and shifts in one instruction.
        if (pr.valueSlots[i] < 0) continue;
        Mem m = stack.cloneAdjusted(pr.valueSlots[i]);
        m.setSize(1);
        cc.movzx(this->r32(1), m);
        const Gp t = this->fresh32();
        if (i == 0)
            cc.mov(t, this->r32(1));
        else
            cc.imul(t, this->r32(1), 1 << i);
        cc.or_(this->r32(0), t);
        mask |= 1u << i;
    }
    this->storeByte(this->r32(0), coreField(F_PRV, 1));
    cc.mov(this->r32(0), mask);
    this->storeByte(this->r32(0), coreField(F_PRR, 1));
    if (pr.cmpN >= 0) {
        Mem m = stack.cloneAdjusted(pr.cmpN);
        m.setSize(1);
        cc.movzx(this->r32(0), m);
        this->storeByte(this->r32(0), coreField(F_CMPN, 1));
    }
}

// Stores the accumulators and LMI in the core's record. LM30 and LCT are stored only where the
// state knows them; a negative value means the record's own byte still stands.
template <int N>
void JitEmitter<X86Isa<N>>::saveCore(const CoreProgram::State& state) {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    roles[0] = this->fresh64();
    roles[1] = this->fresh64();
    if (state.lm30 >= 0) {
        cc.mov(this->r32(0), state.lm30);
        this->storeByte(this->r32(0), coreField(F_LM30, 1));
    }
    if (state.lct >= 0) {
        cc.mov(this->r32(0), state.lct);
        this->storeByte(this->r32(0), coreField(F_LCT, 1));
    }
    this->store(this->r32(LMI), coreField(F_LMI, 4));
    const u32 h = state.head;
    cc.mov(this->r32(1), h);
    for (u32 R = 0; R < 2; ++R) {
        // The history roles are in order from the head on, while the record keeps a ring of three.
        // With head 2, roles 0, 1 and 2 go to positions 2, 0 and 1.
        for (u32 j = 0; j < 3; ++j)
            this->store(this->r32((R ? HIST_B : HIST_A) + j),
                        coreField(ACC[R] + ACC_HIST + static_cast<i32>(4 * ((h + j) % 3)), 4));
        this->store(this->r32(R ? VALUE_B : VALUE_A), coreField(ACC[R] + ACC_VALUE, 4));
        this->store(this->r32(1), coreField(ACC[R] + ACC_HEAD, 4));
    }
}

// Emits the clocks from 756 on, one step at a time, for a frame that ends in the given node. It
// works on the values at home and on the record saveCore has just written, and then writes again
// what the steps change: the ring entries, both values, the head, PC, LM30 and the predicate.
// Called before saveCore, its results would be overwritten.
template <int N>
void JitEmitter<X86Isa<N>>::emitTail(u32 core, const CoreProgram::Node& node) {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    CoreProgram::State state = node.state;
    for (const CoreProgram::TailStep& step : node.tail) {
        const u32 u = step.clock;
        if (core == 1 && N > 0) {
            emitEramClock(step.state, 0, u);
            roles[0] = this->fresh64();
            cc.add(this->mem(8, Layout<N>::CYC), 1);
        }
        for (u32 r = 5; r <= 9; ++r) roles[r] = this->fresh64();
        const Label L = cc.newLabel();
        if (state.pc <= 767) {
            if (u <= 757) {
                cc.mov(this->r32(7), x86::dword_ptr(roles[PROGRAM], static_cast<i32>(4 * state.pc)));
                // Clock 756 takes IRAM word 0. Clock 757 takes word 255 if the configuration bit
                // is clear, and word 0 if it is set.
                if (u == 756) {
                    cc.mov(this->r32(6), x86::dword_ptr(roles[IRAM]));
                } else {
                    cc.mov(this->r32(5), frameField(K_CFG1, 4));
                    const Gp t = this->fresh32();
                    cc.mov(t, 255);
                    cc.test(this->r32(5), this->r32(5));
                    // This must stay a mov: it leaves the flags of the test intact for the cmovne,
                    // whereas clearing the register with xor would overwrite them.
                    cc.mov(this->r32(5), 0);
                    cc.cmovne(this->r32(5), t);
                    cc.mov(this->r32(6), x86::dword_ptr(roles[IRAM], this->r64(5), 2));
                }
                // Sign-extends the word from bit 23, so 0x00FFFFFF becomes -1.
                cc.shl(this->r32(6), 8);
                cc.sar(this->r32(6), 8);
                this->store(this->r32(6), coreField(F_LMI, 4));
            } else {
                cc.mov(this->r32(5), frameField(K_LAST_HOST + 4 * static_cast<i32>(core), 4));
                // A slot number with bit 31 set means there is no host slot; the clock then adds
                // nothing to the accumulator, but its comparison and history store still follow.
                cc.test(this->r32(5), 0x80000000);
                cc.jnz(L);
                // x = base + (u - 758) / 2; index = x & 1023 when base >= 768, else min(x, 767).
                const Gp x = this->fresh32();
                const Gp capped = this->fresh32();
                const Gp t = this->fresh32();
                // The slot moves on every second clock. From base 766, clock 762 gives 768, which
                // is held at 767; from base 1022 the same clock gives 1024, which wraps to 0. Both
                // results are computed, and the last comparison selects one.
                cc.lea(x, x86::ptr(this->r64(5), static_cast<i32>((u - 758) / 2)));
                cc.mov(capped, x);
                cc.mov(t, 767);
                cc.cmp(capped, 767);
                cc.cmova(capped, t);
                cc.and_(x, 1023);
                cc.cmp(this->r32(5), 768);
                cc.cmovb(x, capped);
                cc.mov(this->r32(7), x86::dword_ptr(roles[PROGRAM], x.r64(), 2));
                cc.mov(this->r32(6), coreField(F_LMI, 4));
            }
            const Gp coef = this->fresh64();
            cc.movsx(coef, this->r32(7).r8());
            cc.movsxd(this->r64(8), this->r32(6));
            cc.imul(this->r64(8), coef);
            const Gp amount = this->fresh32();
            const Gp table = this->fresh32();
            // Bits 8 and 9 of the program word choose the shift. Times 4 they pick a digit of
            // 0x3567 from the right, so 0, 1, 2 and 3 mean shifts by 7, 6, 5 and 3. LMI 256 with
            // coefficient 64 and choice 0 adds 16384 >> 7 = 128.
            cc.mov(amount, this->r32(7));
            cc.shr(amount, 8);
            cc.and_(amount, 3);
            cc.shl(amount, 2);
            cc.mov(table, 0x3567);
            cc.shr(table, amount.r8());
            cc.and_(table, 15);
            cc.sar(this->r64(8), table.r8());
            cc.add(this->r32(VALUE_A), this->r32(8));
            // Wraps the sum to 30 bits and extends its sign, the form the accumulator's home
            // register must have.
            cc.shl(this->r32(VALUE_A), 2);
            cc.sar(this->r32(VALUE_A), 2);
        }
        cc.bind(L);
        if (state.predicate.cmpP >= 0) {
            roles[0] = this->fresh64();
            storeCompare(VALUE_A, state.predicate.cmpP);
        }
        // The ring is three deep, so only the last three clocks can leave a trace in it. With 768
        // clocks these are 765, 766 and 767; the values of earlier ones would be overwritten.
        if (u + 3 >= clocks) {
            const i32 h = static_cast<i32>(state.head);
            this->store(this->r32(VALUE_A), coreField(ACC[0] + ACC_HIST + 4 * h, 4));
            this->store(this->r32(VALUE_B), coreField(ACC[1] + ACC_HIST + 4 * h, 4));
        }
        state = step.nextState;
    }
    roles[5] = this->fresh64();
    cc.mov(this->r32(5), state.pc);
    this->store(this->r32(5), coreField(F_PC, 4));
    cc.mov(this->r32(5), 0);
    this->storeByte(this->r32(5), coreField(F_LM30, 1));
    cc.mov(this->r32(5), state.head);
    this->store(this->r32(VALUE_A), coreField(ACC[0] + ACC_VALUE, 4));
    this->store(this->r32(5), coreField(ACC[0] + ACC_HEAD, 4));
    this->store(this->r32(VALUE_B), coreField(ACC[1] + ACC_VALUE, 4));
    this->store(this->r32(5), coreField(ACC[1] + ACC_HEAD, 4));
    savePredicate(core, state.predicate);
}

// Emits one core's whole frame. It loads the live values into their homes, then lays out the
// blocks in index order, each entering and leaving with its values at home, and finally one ending
// for each node where the frame can stop. The endings write the state back and meet at coreEnd,
// where the other core's code or the kernel's end follows.
template <int N>
void JitEmitter<X86Isa<N>>::emitCore(u32 core) {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    const CoreProgram& p = program[core];
    // A clock register is kept only if something must know the clock at run time: the GRAM marks,
    // or a node reached at several clocks of which one ends the frame or leads to a twin.
    const bool useClock = clockMarksUsed || p.multiClockEnd || p.multiClockTwin;
    currentCore = core;
    std::vector<Label> blockLabel(p.blocks.size());
    for (Label& l : blockLabel) l = cc.newLabel();
    std::vector<Label> endLabel(p.nodes.size());
    for (size_t i = 0; i < p.nodes.size(); ++i)
        if (p.nodes[i].activeClocks.test(p.horizon)) endLabel[i] = cc.newLabel();
    const Label coreEnd = cc.newLabel();
    resetValueRoles();
    cc.mov(roles[IRAM], frameField(K_IRAM_AT_POS + 8 * static_cast<i32>(core), 8));
    cc.mov(roles[COEF], frameField(K_COEF_TABLE + 8 * static_cast<i32>(core), 8));
    const u32 in = p.nodes[0].liveIn;
    for (u32 R = 0; R < 2; ++R) {
        // Only what the program reads before writing it is loaded. Ring position i is taken as
        // history i, which is the order for a head of 0.
        for (u32 i = 0; i < 3; ++i)
            if (in & (1u << (4 * R + i)))
                this->load(this->r32((R ? HIST_B : HIST_A) + i),
                           coreField(ACC[R] + ACC_HIST + static_cast<i32>(4 * i), 4));
        if (in & (1u << (4 * R + 3)))
            this->load(this->r32(R ? VALUE_B : VALUE_A), coreField(ACC[R] + ACC_VALUE, 4));
    }
    if (in & (1u << 8)) this->load(this->r32(LMI), coreField(F_LMI, 4));
    if (programWordsNeeded(p)) cc.mov(roles[PROGRAM], frameField(K_PROGRAM + 8 * static_cast<i32>(core), 8));
    if (useClock) cc.mov(this->r32(CLOCK), 0);
    // Blocks are laid out by index, and the one with node 0 need not be the first.
    cc.jmp(blockLabel[p.blockOf[0]]);
    computeBlockFacts(core);
    for (size_t b = 0; b < p.blocks.size(); ++b) {
        const CoreProgram::Block& block = p.blocks[b];
        // Code laid out just above is not necessarily what ran before this block, so whatever the
        // emitter remembers of registers, copies and facts is dropped or replaced by what
        // computeBlockFacts found for every way in.
        resetValueRoles();
        this->coefWindow = Gp();
        knownHo = -1;
        currentFacts = blockFacts[b];
        normalizeMask = 0;
        for (PipeCopy& c : pipeCopies) c = PipeCopy{};
        currentBlock = &block;
        cc.bind(blockLabel[b]);
        const u32 n0 = block.operations.front().node;
        const CoreProgram::Node& first = p.nodes[n0];
        // The node can be reached at the frame's last clock. If that is its only clock the block
        // is just a jump to the ending; otherwise the clock register decides. The check comes
        // first, so no operation of the block runs past the frame's end.
        if (first.activeClocks.test(p.horizon)) {
            if (first.activeClocks.count() == 1) {
                cc.jmp(endLabel[n0]);
                continue;
            }
            cc.cmp(this->r32(CLOCK), p.horizon);
            cc.je(endLabel[n0]);
        }
        if (first.twin >= 0) {
            // From clock EXACT_FROM on the twin, which carries the clock, runs.
            const Label twin = blockLabel[p.blockOf[static_cast<size_t>(first.twin)]];
            if (first.activeClocks.count() == 1) {
                cc.jmp(twin);
                continue;
            }
            cc.cmp(this->r32(CLOCK), CoreProgram::EXACT_FROM);
            cc.je(twin);
        }
        if (first.isEnd) {
            if (core == 1 && N > 0) {
                emitEramClock(first.state, 0, 0);
                cc.add(this->mem(8, Layout<N>::CYC), 1);
            }
            if (useClock) cc.add(this->r32(CLOCK), 1);
            if (first.next >= 0) cc.jmp(blockLabel[p.blockOf[static_cast<size_t>(first.next)]]);
            continue;
        }
        const Label stallLabel = cc.newLabel();
        // Both counters save instructions. pending holds clocks not yet added to the clock
        // register, k the external-RAM clocks not yet added to CYC. emitEramClock is given k
        // because the stored count lags by that much until the block's end.
        u32 pending = 0, k = 0;
        for (const CoreProgram::Operation& op : block.operations) {
            const CoreProgram::Node& n = p.nodes[op.node];
            const Instr& s = snapshot.decoded[core * 1024 + n.slot];
            freshTemporaries();
            currentOperation = &op;
            currentIndex = static_cast<size_t>(&op - block.operations.data());
            pipeReadsDone = 0;
            // The MUL write comes before the stall checks on purpose: it happens even at a clock
            // where the slot itself waits.
            if (s.mulCores & (1u << core)) {
                loadPipe(s.mulSourceB, 0, true);
                const u32 m = s.mulIndex;
                cc.mov(this->mem(4, Layout<N>::MUL + static_cast<i32>(4 * m)), this->r32(0));
                // The coefficient sources in the stack copy mirror the MUL registers and must be
                // written together with them. MUL 5 appears twice, as sources 5 and 7; MUL 6 and 7
                // are not coefficient sources.
                if (m <= 5) cc.mov(frameField(K_COEF_SOURCE + static_cast<i32>(4 * m), 4), this->r32(0));
                if (m == 5) cc.mov(frameField(K_COEF_SOURCE + 4 * 7, 4), this->r32(0));
            }
            if (n.stallCertain) {
                // Core 1 accesses GRAM at this clock on every path: the slot
                // waits, the history rings advance.
                if (n.compareSlot >= 0) storeCompare(op.valueRoleA, n.compareSlot);
                ++pending;
                continue;
            }
            if (core == 1) {
                if (N > 0) {
                    emitEramClock(n.state, static_cast<i32>(k), 0);
                    if (s.isControl && s.control == Instr::SetVo) saveOffsetBits(n.state);
                }
                ++k;
            }
            if (clockMarksUsed && s.gramAccess) {
                // The marks are indexed by the exact clock, so the clocks counted so far must be
                // in the register before it is used.
                if (pending > 0 && useClock) {
                    cc.add(this->r32(CLOCK), pending);
                    pending = 0;
                }
                roles[10] = this->fresh64();
                cc.lea(roles[10], frameField(K_CLOCK_MARKS, 1));
                // Core 1's code runs first in the kernel and leaves a 1 at each clock it uses
                // GRAM. Core 0 then looks its own clock up and waits if it is taken. The stall
                // path is built from the block's first node with the values at home, so a slot
                // that can stall must open its block.
                if (core == 1) {
                    cc.mov(this->r32(0), 1);
                    cc.mov(x86::byte_ptr(roles[10], this->r64(CLOCK)), this->r32(0).r8());
                } else if (n.stalled >= 0) {
                    cc.movzx(this->r32(0), x86::byte_ptr(roles[10], this->r64(CLOCK)));
                    cc.test(this->r32(0), this->r32(0));
                    cc.jnz(stallLabel);
                }
            }
            emitArithmetic(core, n.slot);
            ++pending;
        }
        if (pending > 0 && useClock) cc.add(this->r32(CLOCK), pending);
        if (k > 0 && N > 0) cc.add(this->mem(8, Layout<N>::CYC), static_cast<i32>(k));
        reconcile(block);
        // The register is picked up here, and the test follows the moves of reconcile, so no flags
        // have to survive them.
        const Gp exitCondition = this->r32(4);
        resetValueRoles();
        const CoreProgram::Node& e = p.nodes[block.operations.back().node];
        if (e.isJump) {
            const Label L = cc.newLabel();
            if (e.isConditional) {
                cc.test(exitCondition, exitCondition);
                cc.jz(L);
            }
            const Gp t = this->fresh32();
            // JTO is written only on the way where the jump is taken; the other way leaves the
            // record's value alone.
            cc.mov(t, p.nodes[static_cast<size_t>(e.taken)].state.jto);
            cc.mov(coreField(F_JTO, 4), t);
            cc.jmp(blockLabel[p.blockOf[static_cast<size_t>(e.taken)]]);
            if (e.isConditional) {
                cc.bind(L);
                cc.jmp(blockLabel[p.blockOf[static_cast<size_t>(e.next)]]);
            }
        } else if (p.onward(e) >= 0) {
            cc.jmp(blockLabel[p.blockOf[static_cast<size_t>(p.onward(e))]]);
        }
        // The stall path lies behind the block's exit and is reached only by its jump. One clock
        // passes without the slot: the histories advance by one and take in the unchanged
        // accumulator value. They are moved in ascending order, so each register is read before it
        // is overwritten, and only those the target node needs are moved.
        if (first.stalled >= 0 && !first.stallCertain) {
            cc.bind(stallLabel);
            const CoreProgram::Node& target = p.nodes[static_cast<size_t>(first.stalled)];
            const u32 live = target.liveIn;
            if (first.predicate.cmpP >= 0) {
                roles[0] = this->fresh64();
                storeCompare(VALUE_A, first.predicate.cmpP);
            }
            for (u32 R = 0; R < 2; ++R) {
                const u32 h = R ? HIST_B : HIST_A;
                const u32 v = R ? VALUE_B : VALUE_A;
                if (live & (1u << (4 * R))) cc.mov(this->r32(h), this->r32(h + 1));
                if (live & (1u << (4 * R + 1))) cc.mov(this->r32(h + 1), this->r32(h + 2));
                if (live & (1u << (4 * R + 2))) cc.mov(this->r32(h + 2), this->r32(v));
            }
            if (useClock) cc.add(this->r32(CLOCK), 1);
            cc.jmp(blockLabel[p.blockOf[static_cast<size_t>(first.stalled)]]);
        }
    }
    for (size_t i = 0; i < p.nodes.size(); ++i) {
        const CoreProgram::Node& n = p.nodes[i];
        if (!n.activeClocks.test(p.horizon)) continue;
        cc.bind(endLabel[i]);
        resetValueRoles();
        roles[0] = this->fresh64();
        // One ending for each node, since PC, JAT, the head and the predicate are constants of the
        // node here. saveCore comes before the tail, which continues from it. saveEram comes last
        // because the tail's steps change the controller's state; with more than 756 clocks the
        // tail must hold at least one step.
        cc.mov(this->r32(0), n.state.pc);
        this->store(this->r32(0), coreField(F_PC, 4));
        cc.mov(this->r32(0), static_cast<u32>(n.state.jat));
        this->store(this->r32(0), coreField(F_JAT, 4));
        savePredicate(core, n.predicate);
        saveCore(n.state);
        if (clocks > 756) emitTail(core, n);
        if (core == 1 && N > 0)
            saveEram(clocks > 756 ? n.tail.back().nextState.controller : n.state.controller);
        cc.jmp(coreEnd);
    }
    cc.bind(coreEnd);
}

// Builds both programs, lays out the stack, emits the two cores and the detours, and runs the
// passes that drop useless code. Core 1 goes first twice over: its program tells the build of core
// 0 which clocks use GRAM, and its code sets the marks before core 0 tests them.
template <int N>
void JitEmitter<X86Isa<N>>::emit() {
    x86::Compiler& cc = this->cc;
    auto& roles = this->roles;
    program[1] = CoreProgram::build(snapshot, 1, clocks, CoreProgram::ClockSet{}, N > 0);
    program[0] =
        CoreProgram::build(snapshot, 0, clocks, program[1].markedClocks, true, program[1].certainMarks);
    // Core 1 marks its GRAM clocks only for the stalls core 0 decides at run time.
    clockMarksUsed = false;
    for (const CoreProgram::Node& n : program[0].nodes)
        if (n.stalled >= 0 && !n.stallCertain) clockMarksUsed = true;
    stackSize = (program[0].needsScratch || program[1].needsScratch) ? 16 : 0;
    // The stack starts with the compare bytes, rounded up to 16 so that the parts after them stay
    // aligned: a highest slot of 15 gives 16 bytes, one of 16 gives 32.
    for (const CoreProgram& p : program)
        for (const CoreProgram::Node& n : p.nodes)
            if (n.compareSlot >= 0) stackSize = std::max<u32>(stackSize, (n.compareSlot + 16) & ~15u);
    // A zero qword, for the selects, then the low mask, and the frame's
    // header (and its clock marks when they are used) follow the compare bytes.
    zeroAt = stackSize;
    stackSize += 16;
    frameCopy = stackSize;
    stackSize += static_cast<u32>(clockMarksUsed ? sizeof(KernelFrame) : K_CLOCK_MARKS);
    FuncNode* fn = cc.addFunc(FuncSignatureT<void, KernelFrame*>(CallConvId::kHost));
    fn->setArg(0, roles[ARG]);
    stack = cc.newStack(stackSize, 16);
    static_assert(K_CLOCK_MARKS % 16 == 0);
    // Copies the header in steps of 16 bytes, up to the clock marks. The kernel's stack is known
    // to be aligned, so the stores may be the aligned kind.
    for (i32 o = 0; o < K_CLOCK_MARKS; o += 16) {
        const x86::Xmm x = cc.newXmm();
        cc.movdqu(x, x86::xmmword_ptr(roles[ARG], o));
        cc.movdqa(frameField(o, 16), x);
    }
    cc.mov(zeroWord(8), 0);
    if (bmi1) cc.mov(lowMask(), 0x7FFFFF);
    cc.mov(roles[STATE], x86::qword_ptr(roles[ARG], 0));
    if (N > 0) cc.mov(roles[ERAM_COMPANION], frameField(K_ERAM_COMPANION, 8));
    if (clockMarksUsed) {
        roles[10] = this->fresh64();
        cc.lea(roles[10], frameField(K_CLOCK_MARKS, 1));
        // The caller leaves the marks unset and the copy above skips them, so they are cleared
        // here: 96 qwords for 768 clocks. A leftover byte would make core 0 stall at a clock core
        // 1 left free.
        for (i32 k = 0; k < 96; ++k) cc.mov(x86::qword_ptr(roles[10], 8 * k), 0);
    }
    // Where the counts of the detours are cleared, once their number is known.
    BaseNode* const entryEnd = cc.cursor();
    emitCore(1);
    emitCore(0);
    // A kernel that counts its detours counts them on its own stack, with a
    // byte that says whether any was taken, and adds them to the counts at
    // its end only when one was: a stack access in a detour needs no register,
    // which would cost the code around the reads registers of its own.
    const u32 reads = static_cast<u32>(saturations.size());
    const bool counting = detours != nullptr && reads > 0;
    // Rounded up to whole 16-byte steps with room for the extra byte: 15 reads take 16 bytes with
    // the flag at index 15, 16 reads take 32.
    const u32 countBytes = (reads + 1 + 15) & ~15u;  // the counts, then the byte
    Mem countStack;
    if (counting) {
        // The array's address is built into the code, so it must live as long as the kernel may
        // run. Moving the DetourCounts is harmless, as the array itself stays where it is. It
        // starts at zero.
        detours->counts = std::make_unique<u8[]>(countBytes);
        detours->reads = reads;
        // At the end of the kernel's stack, whose other fields keep their
        // short displacements.
        countStack = stack.cloneAdjusted(static_cast<i32>(stackSize));
        cc.setStackSize(stack.id(), stackSize + countBytes, 16);
        const Label none = cc.newLabel();
        cc.cmp(countByte(countStack, reads), 0);
        cc.je(none);
        const Gp at = this->fresh64();
        cc.mov(at, reinterpret_cast<u64>(detours->counts.get()));
        for (u32 o = 0; o < countBytes; o += 16) {
            const x86::Xmm a = cc.newXmm(), b = cc.newXmm();
            Mem m = countStack.cloneAdjusted(o);
            m.setSize(16);
            cc.movdqa(a, m);
            cc.movdqu(b, x86::xmmword_ptr(at, static_cast<i32>(o)));
            // Adds byte by byte without carrying into the neighbour, so a count that passes 255
            // wraps alone. The flag byte and the padding are added along with the rest;
            // detours->reads tells how many bytes are counts.
            cc.paddb(a, b);
            cc.movdqu(x86::xmmword_ptr(at, static_cast<i32>(o)), a);
        }
        cc.bind(none);
    }
    cc.ret();
    // The detours of the saturated pipe reads: each finishes its read the
    // other way.
    for (u32 i = 0; i < reads; ++i) {
        // The detour does what the straight code did not: for a read that clamps in line it only
        // shifts the value down, for the others it clamps. The register still holds the value on
        // top in both cases.
        const Saturation& s = saturations[i];
        cc.bind(s.entry);
        if (s.inlineClamp)
            cc.sar(s.value, 34);
        else
            clampOnTop(s.value);
        if (counting) {
            cc.add(countByte(countStack, i), 1);
            cc.mov(countByte(countStack, reads), 1);
        }
        cc.jmp(s.back);
    }
    if (counting) {
        BaseNode* const end = cc.cursor();
        // The clearing code is placed back at the kernel's start, ahead of both cores, since the
        // number of reads was unknown when that point was passed. The cursor then returns to the
        // end so that the function is closed in the right place.
        cc.setCursor(entryEnd);
        const x86::Xmm z = cc.newXmm();
        cc.pxor(z, z);
        for (u32 o = 0; o < countBytes; o += 16) {
            Mem m = countStack.cloneAdjusted(o);
            m.setSize(16);
            cc.movdqa(m, z);
        }
        cc.setCursor(end);
    }
    cc.endFunc();
    // Core 1's external-RAM registers are stored clock by clock; a store
    // that a later clock overwrites before anything reads it goes. So does a
    // store into a core's IRAM window that a later slot overwrites first.
    // What computed only the values of those stores goes too.
    u32 dropped = 0;
    if (N > 0)
        dropped += dropOverwrittenStores(cc, roles[STATE].id(),
                                         Layout<N>::ERAM + static_cast<i32>(offsetof(EramRuntime<N>, rl)),
                                         Layout<N>::ERAM + static_cast<i32>(sizeof(EramRuntime<N>)));
    // The stores must go first: only then do the instructions that computed their values become
    // unused and fall to the second pass.
    dropped += dropOverwrittenStores(cc, roles[IRAM].id(), 0, IRAM_WINDOW_BYTES);
    if (dropped > 0) (void)dropUnusedInstructions(cc);
}

namespace {

// The listing's serial number, per emitter instance.
template <int N>
std::atomic<u32> listingSerial{0};

}  // namespace

namespace {

// Whether an instruction is regular work that reaches no memory and not the
// base register.
bool registerWork(InstNode* i, u32 baseId) {
    // An instruction with an unknown id has no entry in the instruction tables, so it counts as
    // something that could do anything.
    if (!x86::Inst::isDefinedId(i->id())) return false;
    if (x86::InstDB::infoById(i->id()).controlFlow() != InstControlFlow::kRegular) return false;
    for (u32 k = 0; k < i->opCount(); ++k) {
        const Operand& o = i->op(k);
        if (o.isMem() || (o.isReg() && o.id() == baseId)) return false;
    }
    return true;
}

// Whether an instruction writes an immediate into or adds one to a byte on
// the kernel's stack (a detour's count): no other access reaches it.
bool countsOnStack(x86::Compiler& cc, InstNode* i) {
    const InstId id = i->id();
    if ((id != x86::Inst::kIdAdd && id != x86::Inst::kIdMov) || i->opCount() != 2) return false;
    if (!i->op(0).isMem() || !i->op(1).isImm()) return false;
    const x86::Mem& m = i->op(0).as<x86::Mem>();
    if (!m.hasBaseReg() || m.hasIndex() || !Operand::isVirtId(m.baseId())) return false;
    return cc.isVirtIdValid(m.baseId()) && cc.virtRegById(m.baseId())->isStack();
}

// Whether a branch is a detour: its target's code reaches no memory but the
// detours' counts on the stack, and not the base register, and jumps straight
// back to the first label after the branch.
bool isDetour(x86::Compiler& cc, InstNode* branch, u32 baseId) {
    if (branch->opCount() != 1 || !branch->op(0).isLabel()) return false;
    // The branch may skip work on registers on its way to the label, which
    // the detour does its own way.
    BaseNode* after = branch->next();
    // Between the branch and the label may stand, for example, the shift that brings an unclamped
    // value down. It touches only registers, so skipping it changes nothing for the stores being
    // tracked.
    while (after != nullptr && !after->isLabel()) {
        if (!after->isInst() || !registerWork(after->as<InstNode>(), baseId)) return false;
        after = after->next();
    }
    if (after == nullptr) return false;
    const u32 back = after->as<LabelNode>()->labelId();
    LabelNode* target = nullptr;
    if (cc.labelNodeOf(&target, branch->op(0).id()) != kErrorOk || target == nullptr) return false;
    for (BaseNode* n = target->next(); n != nullptr; n = n->next()) {
        if (n->isComment()) continue;
        if (!n->isInst()) return false;
        InstNode* i = n->as<InstNode>();
        if (!x86::Inst::isDefinedId(i->id())) return false;
        const InstControlFlow flow = x86::InstDB::infoById(i->id()).controlFlow();
        // The detour must end in a jump to exactly that label. Any other target, or running out of
        // code first, means the branch may lead elsewhere and has to be treated as an ordinary
        // one.
        if (flow == InstControlFlow::kJump)
            return i->opCount() == 1 && i->op(0).isLabel() && i->op(0).id() == back;
        if (countsOnStack(cc, i)) continue;
        if (!registerWork(i, baseId)) return false;
    }
    return false;
}

}  // namespace

// Walks the code once in order and keeps a list of stores through baseId into [from, to) that
// nothing has read yet. A store is removed when later ones have overwritten all its bytes on every
// path. Whatever the pass cannot follow empties the list, which keeps the stores. Accesses through
// other registers are not looked at, so the caller must pass a range that only baseId reaches.
u32 dropOverwrittenStores(x86::Compiler& cc, u32 baseId, i64 from, i64 to) {
    struct Pending {
        BaseNode* node;
        i64 start;
        u32 bytes;   // bit i: byte start + i not yet overwritten
        u32 opened;  // forward branches opened before the store
    };
    struct Section {
        u32 label;
        u32 serial;
    };
    std::vector<Pending> pending;
    std::vector<Section> open;
    std::vector<bool> bound;
    u32 opened = 0, dropped = 0;
    auto isBound = [&](u32 label) { return label < bound.size() && bound[label]; };
    auto keepAll = [&] {
        pending.clear();
        open.clear();
    };
    for (BaseNode* node = cc.firstNode(); node;) {
        BaseNode* next = node->next();
        if (node->isLabel()) {
            const u32 label = node->as<LabelNode>()->labelId();
            if (label >= bound.size()) bound.resize(label + 1);
            // A label alone does not end the tracking: a store above it that falls through is
            // overwritten by what follows, whoever else jumps there. A label noted as bound also
            // marks later branches to it as backward.
            bound[label] = true;
            // The end of a stretch a forward branch skips; a label that ends
            // one that is not the innermost: give up what is pending.
            for (size_t k = open.size(); k-- > 0;) {
                if (open[k].label != label) continue;
                if (k + 1 == open.size())
                    open.pop_back();
                else
                    keepAll();
                break;
            }
            node = next;
            continue;
        }
        if (!node->isInst()) {
            if (!node->isComment()) keepAll();
            node = next;
            continue;
        }
        InstNode* inst = node->as<InstNode>();
        const InstId id = inst->id();
        if (!x86::Inst::isDefinedId(id)) {
            keepAll();
            node = next;
            continue;
        }
        const InstControlFlow flow = x86::InstDB::infoById(id).controlFlow();
        if (flow == InstControlFlow::kBranch && isDetour(cc, inst, baseId)) {
            node = next;
            continue;
        }
        if (flow != InstControlFlow::kRegular) {
            // A forward branch opens a stretch that may be skipped, closed again at its label. An
            // unconditional jump or a backward branch leads to code this walk does not see in
            // order, where a pending store might be read.
            if (flow == InstControlFlow::kBranch && inst->opCount() > 0 && inst->op(0).isLabel() &&
                !isBound(inst->op(0).id())) {
                open.push_back({inst->op(0).id(), ++opened});
            } else {
                keepAll();
            }
            node = next;
            continue;
        }
        InstRWInfo rw;
        if (InstAPI::queryRWInfo(Arch::kX64, inst->baseInst(), inst->operands(), inst->opCount(), &rw) !=
            kErrorOk) {
            keepAll();
            node = next;
            continue;
        }
        bool candidate = false;
        bool baseWritten = false;
        i64 start = 0;
        u32 bytes = 0;
        // The base register's change is only noted here and acted on after the loop below, since
        // the memory operand of the same instruction still uses the old address.
        for (u32 k = 0; k < inst->opCount(); ++k) {
            const Operand& r = inst->op(k);
            if (r.isReg() && r.id() == baseId && rw.operand(k).isWrite()) baseWritten = true;
        }
        for (u32 k = 0; k < inst->opCount(); ++k) {
            const Operand& op = inst->op(k);
            if (!op.isMem()) continue;
            const OpRWInfo& o = rw.operand(k);
            if (o.isMemFake()) continue;
            const x86::Mem& m = op.as<x86::Mem>();
            if (!m.hasBaseReg() || m.baseId() != baseId) continue;
            // With an index or an unknown size the reached bytes cannot be told, so any pending
            // store might be the one accessed.
            if (m.hasIndex() || m.size() == 0 || m.size() > 8) {
                keepAll();
                continue;
            }
            const i64 a = m.offset(), b = a + m.size();
            if (b <= from || a >= to) continue;
            // The bytes of a pending store that this access reaches.
            auto reached = [&](const Pending& p) {
                u32 r = 0;
                for (i64 j = std::max(a, p.start); j < std::min(b, p.start + 8); ++j)
                    r |= 1u << (j - p.start);
                return r & p.bytes;
            };
            // An instruction that reads and writes, such as an add to memory, counts as a read:
            // the stores it reaches are needed, and it becomes no candidate itself.
            if (o.isRead()) {
                std::erase_if(pending, [&](const Pending& p) { return reached(p) != 0; });
                continue;
            }
            if (!o.isWrite()) continue;
            // A store inside a stretch that may be skipped can only replace stores made in that
            // stretch. With stretch 3 open, a store noted with opened = 3 may be overwritten, but
            // one with 2 came before the branch and is still needed when the stretch is skipped.
            const u32 top = open.empty() ? 0 : open.back().serial;
            for (Pending& p : pending)
                if (top <= p.opened) p.bytes &= ~reached(p);
            std::erase_if(pending, [&](const Pending& p) {
                if (p.bytes != 0) return false;
                cc.removeNode(p.node);
                ++dropped;
                return true;
            });
            // Only a store that lies wholly within the range is tracked, with one bit for each
            // byte: 4 bytes give 0xF. Two later 2-byte stores can clear such a mask together.
            if (a >= from && b <= to && k == 0) {
                candidate = true;
                start = a;
                bytes = (1u << m.size()) - 1;
            }
        }
        if (baseWritten) {
            // The same offsets name other bytes from here on.
            keepAll();
        } else if (candidate) {
            pending.push_back({node, start, bytes, opened});
        }
        node = next;
    }
    return dropped;
}

// Marks what is needed, starting from the instructions with an effect and going back through the
// registers and flags they read, then removes the rest. It pays no attention to order or paths:
// one needed read of a register keeps all its writers. This keeps more than necessary but never
// too little.
u32 dropUnusedInstructions(x86::Compiler& cc) {
    struct Inst {
        InstNode* node;
        std::vector<u32> reads;  // virtual register indices
        std::vector<u32> writes;
        CpuRWFlags readFlags = CpuRWFlags::kNone;
        CpuRWFlags writeFlags = CpuRWFlags::kNone;
        bool keepsFlags = false;  // may leave the flags as they were (a shift by a register count)
        bool effect = false;      // must stay whatever it computes
        bool barrier = false;     // not an instruction: flags do not flow across it
    };
    std::vector<Inst> list;
    u32 registers = 0;
    auto index = [&](u32 id) {
        const u32 i = Operand::virtIdToIndex(id);
        registers = std::max(registers, i + 1);
        return i;
    };
    for (BaseNode* node = cc.firstNode(); node; node = node->next()) {
        if (!node->isInst()) {
            if (node->isLabel() || !node->isComment()) {
                Inst b{};
                b.barrier = true;
                list.push_back(std::move(b));
            }
            continue;
        }
        InstNode* inst = node->as<InstNode>();
        Inst in{};
        in.node = inst;
        const InstId id = inst->id();
        InstRWInfo rw;
        const bool known = x86::Inst::isDefinedId(id) && !inst->hasExtraReg() &&
                           InstAPI::queryRWInfo(Arch::kX64, inst->baseInst(), inst->operands(),
                                                inst->opCount(), &rw) == kErrorOk;
        // Jumps, branches and returns stay, and so does anything whose reads and writes cannot be
        // looked up. Further on, physical registers and memory writes also count as effects.
        in.effect = !known || x86::InstDB::infoById(id).controlFlow() != InstControlFlow::kRegular;
        for (u32 k = 0; k < inst->opCount(); ++k) {
            const Operand& op = inst->op(k);
            if (op.isReg()) {
                const u32 r = op.id();
                if (!Operand::isVirtId(r)) {
                    in.effect = true;
                    continue;
                }
                if (!known || rw.operand(k).isRead()) in.reads.push_back(index(r));
                if (known && rw.operand(k).isWrite()) in.writes.push_back(index(r));
            } else if (op.isMem()) {
                const x86::Mem& m = op.as<x86::Mem>();
                // The registers of an address are read even when the memory is written, so the
                // code that computes the address must stay with the store.
                for (const u32 r : {m.hasBaseReg() ? m.baseId() : 0u, m.hasIndexReg() ? m.indexId() : 0u})
                    if (Operand::isVirtId(r)) in.reads.push_back(index(r));
                if (!known || (!rw.operand(k).isMemFake() && rw.operand(k).isWrite())) in.effect = true;
            }
        }
        if (known) {
            in.readFlags = rw.readFlags();
            in.writeFlags = rw.writeFlags();
            const bool shift = id == x86::Inst::kIdShl || id == x86::Inst::kIdShr ||
                               id == x86::Inst::kIdSar || id == x86::Inst::kIdRol ||
                               id == x86::Inst::kIdRor || id == x86::Inst::kIdRcl || id == x86::Inst::kIdRcr;
            in.keepsFlags = shift && inst->opCount() > 1 && !inst->op(1).isImm();
        }
        // An instruction that writes neither a register nor a flag could never be marked through a
        // reader, so it is kept outright.
        if (in.writes.empty() && in.writeFlags == CpuRWFlags::kNone) in.effect = true;
        list.push_back(std::move(in));
    }
    std::vector<std::vector<u32>> writers(registers);
    for (u32 i = 0; i < list.size(); ++i)
        for (const u32 r : list[i].writes) writers[r].push_back(i);
    std::vector<bool> live(list.size(), false), registerLive(registers, false);
    std::vector<u32> work;
    auto mark = [&](u32 i) {
        if (!live[i]) {
            live[i] = true;
            work.push_back(i);
        }
    };
    for (u32 i = 0; i < list.size(); ++i)
        if (!list[i].barrier && list[i].effect) mark(i);
    while (!work.empty()) {
        const u32 i = work.back();
        work.pop_back();
        for (const u32 r : list[i].reads) {
            if (registerLive[r]) continue;
            registerLive[r] = true;
            for (const u32 w : writers[r]) mark(w);
        }
        // The instructions that set the flags this one reads.
        CpuRWFlags need = list[i].readFlags;
        // Goes back from the reader to the nearest instructions that set the flags it needs. A
        // shift by a register count may be a shift by zero, which leaves the flags as they were,
        // so the search goes on past it to the setter before. Nothing has been removed at this
        // point, so giving up leaves the code whole.
        for (u32 j = i; need != CpuRWFlags::kNone;) {
            if (j == 0 || list[j - 1].barrier) return 0;  // flags from elsewhere: leave everything
            const Inst& w = list[--j];
            if ((w.writeFlags & need) == CpuRWFlags::kNone) continue;
            mark(j);
            if (!w.keepsFlags) need &= ~w.writeFlags;
        }
    }
    u32 dropped = 0;
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i].barrier || live[i]) continue;
        cc.removeNode(list[i].node);
        ++dropped;
    }
    return dropped;
}

// Whether the finished code may run as a kernel: no call, no call
// instruction, no jump or branch to anything but a label.
bool kernelCodeIsPlain(x86::Compiler& cc) {
    for (BaseNode* node = cc.firstNode(); node; node = node->next()) {
        // An invoke node is a call that is not yet lowered to an instruction, so the instruction
        // check below would miss it.
        if (node->isInvoke()) return false;
        if (!node->isInst()) continue;
        InstNode* inst = node->as<InstNode>();
        const InstId id = inst->id();
        if (!x86::Inst::isDefinedId(id)) continue;
        const InstControlFlow flow = x86::InstDB::infoById(id).controlFlow();
        if (flow == InstControlFlow::kCall) return false;
        // A jump through a register or memory has no label as its operand and could lead out of
        // the kernel.
        if ((flow == InstControlFlow::kJump || flow == InstControlFlow::kBranch) &&
            (inst->opCount() == 0 || !inst->op(0).isLabel()))
            return false;
    }
    return true;
}

template <int N>
KernelEntry JitEmitter<X86Isa<N>>::compile(JitRuntime& runtime, ProgramSnapshot snapshot, u32 clocks,
                                           DetourCounts* detours) {
    // The clock marks have 768 bytes, one for each clock, so a longer frame would index past them.
    // A null entry tells the caller that there is no kernel.
    if (clocks > 768) return nullptr;
    decodeSnapshot(snapshot);
    CodeHolder code;
    code.init(runtime.environment());
    EmitErrors errors;
    code.setErrorHandler(&errors);
    FileLogger logger;
    FILE* listing = nullptr;
    if (const char* dir = std::getenv("ZOA_JIT_DUMP")) {
        // The counter is atomic because compiles may run on several threads at once; each gets its
        // own number and so its own listing.
        const u32 serial = listingSerial<N>.fetch_add(1);
        char path[1024];
        const int length =
            std::snprintf(path, sizeof path, "%s/kernel_%03u_clocks%u.asm", dir, serial, clocks);
        // A path that does not fit is not written at all, never under a cut name.
        if (length > 0 && static_cast<size_t>(length) < sizeof path) listing = std::fopen(path, "w");
        if (listing) {
            logger.setFile(listing);
            code.setLogger(&logger);
        }
    }
    KernelEntry entry = nullptr;
    {
        x86::Compiler cc(&code);
        {
            // The emitter is gone before the compiler finalizes. If emitting throws, the listing
            // is closed here, because the normal close further down is not reached; the exception
            // goes on to the caller.
            JitEmitter emitter(cc, snapshot, clocks);
            emitter.detours = detours;
            try {
                emitter.emit();
            } catch (...) {
                if (listing) std::fclose(listing);
                throw;
            }
        }
        // Errors reach the handler both while emitting and while finalizing, so the flag is looked
        // at before and after. The check of the code comes after finalize, on the instructions its
        // passes have left. Only then is the code added to the runtime, and a failure there also
        // gives null.
        const bool failed = errors.failed;
        const bool finalized = cc.finalize() == kErrorOk;
        if (finalized && !failed && !errors.failed && kernelCodeIsPlain(cc)) {
            if (runtime.add(&entry, &code) != kErrorOk) entry = nullptr;
        }
    }
    // Closed only after the compiler is destroyed, since finalize still writes the listing through
    // the logger.
    if (listing) std::fclose(listing);
    return entry;
}

template <int N>
KernelEntry compileKernel(JitRuntime& runtime, ProgramSnapshot snapshot, u32 clocks, DetourCounts* detours) {
    return JitEmitter<X86Isa<N>>::compile(runtime, std::move(snapshot), clocks, detours);
}

// The bodies are in this source file, so only these four sizes can be linked; a new one needs both
// its class and its compileKernel here.
template class JitEmitter<X86Isa<0>>;
template class JitEmitter<X86Isa<17>>;
template class JitEmitter<X86Isa<18>>;
template class JitEmitter<X86Isa<19>>;
template KernelEntry compileKernel<0>(JitRuntime&, ProgramSnapshot, u32, DetourCounts*);
template KernelEntry compileKernel<17>(JitRuntime&, ProgramSnapshot, u32, DetourCounts*);
template KernelEntry compileKernel<18>(JitRuntime&, ProgramSnapshot, u32, DetourCounts*);
template KernelEntry compileKernel<19>(JitRuntime&, ProgramSnapshot, u32, DetourCounts*);

}  // namespace zoa
