#pragma once
// The frame-kernel emitter: one x86-64 function per frame of both ZOA cores,
// written with asmjit's compiler from the two cores' program graphs. Register
// roles name asmjit virtual registers; each role has a home register that
// holds its value at block boundaries.
#include <bitset>
#include <vector>

#include "zoa-native/eram_lowering.h"
#include "zoa-native/graph.h"
#include "zoa-native/jit.h"

namespace zoa {

// The condition of a select, after a cmp or test.
enum class Cond : u32 { Eq = 0, Ne = 1, Lt = 2, Ge = 3, Below = 4, BelowEq = 5 };

// Records that asmjit reported an error; the compile then yields no kernel.
class EmitErrors : public asmjit::ErrorHandler {
  public:
    bool failed = false;
    void handleError(asmjit::Error, const char*, asmjit::BaseEmitter*) override { failed = true; }
};

// Small emitting helpers that pick the shortest correct form for their operands.
template <int N>
class X86Isa {
  public:
    using Gp = asmjit::x86::Gp;
    using Mem = asmjit::x86::Mem;

    static constexpr u32 STATE_BASE = 20;

    asmjit::x86::Compiler& cc;
    Gp roles[32];
    Gp homes[32];

    explicit X86Isa(asmjit::x86::Compiler& compiler) : cc(compiler) {}

    Gp r32(u32 role) const { return roles[role].r32(); }
    Gp r64(u32 role) const { return roles[role].r64(); }
    Gp fresh32() { return cc.newUInt32(); }
    Gp fresh64() { return cc.newUInt64(); }

    // A register near the widened coefficients of the slots being emitted,
    // so that a product's operand takes an 8-bit displacement; none where a
    // block starts.
    Gp coefWindow;
    i32 coefWindowAt = 0;
    Mem wideCoefficient(u32 core, u32 pc);

    // [stateBase + offset]; the width is set by the access that uses it.
    Mem mem(u32 width, i32 offset) const { return Mem(roles[STATE_BASE], offset, width); }
    void load(const Gp& dst, Mem m) {
        m.setSize(dst.size());
        cc.mov(dst, m);
    }
    void store(const Gp& src, Mem m) {
        m.setSize(src.size());
        cc.mov(m, src);
    }
    void storeByte(const Gp& src, Mem m) {
        m.setSize(1);
        cc.mov(m, src.r8());
    }
    void storeHalf(const Gp& src, Mem m) {
        m.setSize(2);
        cc.mov(m, src.r16());
    }
    void move(const Gp& dst, const Gp& src) {
        if (!(dst == src)) cc.mov(dst, src);
    }
    void add(const Gp& dst, const Gp& src, u32 imm);
    void add(const Gp& dst, const Gp& a, const Gp& b);
    void binary(asmjit::x86::Inst::Id op, const Gp& dst, const Gp& src, i32 imm);
    void binary(asmjit::x86::Inst::Id op, const Gp& dst, const Gp& a, const Gp& b);
    void shift(asmjit::x86::Inst::Id op, const Gp& dst, const Gp& src, u32 count);
    void bits(const Gp& dst, const Gp& src, u32 shift, u32 width);
    void signedBits(const Gp& dst, const Gp& src, u32 width);
    void select(const Gp& dst, const Gp& a, const Gp& b, Cond c);
    void orShifted(const Gp& dst, const Gp& a, const Gp& b, u32 shift);
    // The multiply-accumulate of one clock into the operation's destination.
    // dataWide: role 0's whole register is the operand already (only with
    // dataRole 0).
    void emitProduct(const CoreProgram::Operation& op, const Instr& slot, u32 core, u32 pc,
                     bool dynamicCoefficient, u32 dataRole, bool dataClean, bool dataWide = false);
};

// Whether this processor has BMI2 (shifts by a count in any register).
bool hostHasBmi2();
// Whether this processor has BMI1 (andn).
bool hostHasBmi1();

// The external-RAM value fragments: dst := sext24 of the register, the
// packed entry of a value, the value of a packed entry (its low 16 bits).
// With bmi2 their shifts by a register count use BMI2's forms.
void emitSext24(asmjit::x86::Compiler& cc, const asmjit::x86::Gp& r);
void emitPackEram(asmjit::x86::Compiler& cc, const asmjit::x86::Gp& dst, const asmjit::x86::Gp& src,
                  bool bmi2);
void emitEramValue(asmjit::x86::Compiler& cc, const asmjit::x86::Gp& dst, const asmjit::x86::Gp& src,
                   bool bmi2);

// One external-RAM write phase of `mode` (words and companion entries through
// the kernel frame, registers in the runtime record), as a kernel emits it.
template <int N>
void emitEramWritePhase(asmjit::x86::Compiler& cc, const EramMode& mode, const asmjit::x86::Gp& runtime,
                        const asmjit::x86::Gp& frame, const asmjit::x86::Gp& address, bool high,
                        const asmjit::x86::Gp& value);

// Removes the stores into bytes [from, to) of the record that base register
// `baseId` points to which a later store overwrites before anything can read
// them: no instruction between the two reads those bytes, no jump leaves in
// between, and the later store lies on every path from the earlier one (not
// in a stretch that a forward branch after the earlier store may skip). Only
// accesses through that base register, without index, may reach those
// bytes; an instruction that writes the base register ends what is pending.
// A branch to a detour (code that reaches no memory and jumps straight back
// to the label after the branch) counts as no branch.
// Returns the number of stores removed.
u32 dropOverwrittenStores(asmjit::x86::Compiler& cc, u32 baseId, i64 from, i64 to);

// Removes the instructions whose results nothing uses: an instruction stays
// when it writes memory, a physical register or control flow, when it writes
// a virtual register that a remaining instruction reads (anywhere in the
// function), or when it sets flags that a remaining instruction reads.
// Returns the number removed; 0 and nothing removed when flags would have to
// be followed across a label.
u32 dropUnusedInstructions(asmjit::x86::Compiler& cc);

// Whether finalized code holds no call, no call instruction and no jump or
// branch to anything but a label: only such code runs as a kernel.
bool kernelCodeIsPlain(asmjit::x86::Compiler& cc);

template <class Isa>
class JitEmitter;

template <int N>
class JitEmitter<X86Isa<N>> : public X86Isa<N> {
  public:
    using Isa = X86Isa<N>;
    using Gp = asmjit::x86::Gp;
    using Mem = asmjit::x86::Mem;

    struct Facts {
        std::bitset<256> first;   // IRAM window words stored clean on every path
        std::bitset<256> second;  // GRAM words stored clean on every path
        bool flag = false;        // lmi clean
    };

    u32 currentCore = 0;
    Mem stack;
    u32 stackSize = 0;
    // Where the kernel keeps its frame's header and clock marks: a copy on
    // its own stack, so that the argument register is free after the entry.
    u32 frameCopy = 0;
    // Where the kernel keeps a zero qword on its stack, for conditional moves,
    // and after it the dword 0x7FFFFF.
    u32 zeroAt = 0;
    const ProgramSnapshot& snapshot;
    u32 clocks = 0;
    CoreProgram program[2];
    bool clockMarksUsed = false;
    const CoreProgram::Operation* currentOperation = nullptr;
    Facts currentFacts;
    std::vector<Facts> blockFacts;
    u32 normalizeMask = 0;
    EramMode eramMode;
    // What core 1's code has set the external RAM's ho to since the block
    // being emitted started (-1: nothing).
    i32 knownHo = -1;
    const bool bmi2 = hostHasBmi2();
    const bool bmi1 = hostHasBmi1();
    // The block being emitted, the operation's index in it and how many of
    // its saturated pipe reads are emitted.
    const CoreProgram::Block* currentBlock = nullptr;
    size_t currentIndex = 0;
    u32 pipeReadsDone = 0;
    // Saturated pipe values kept for reads of the same value later in the
    // block: the source register's id and the copy.
    struct PipeCopy {
        u32 source = 0;
        Gp value;
    };
    PipeCopy pipeCopies[4];
    u32 nextPipeCopy = 0;
    // The detours of saturated pipe reads, emitted after the kernel's return:
    // entered from the read's branch, back to the code after the read. A read
    // that clamps in line detours where its value lies inside 24 bits, any
    // other where it lies outside.
    struct Saturation {
        asmjit::Label entry;
        asmjit::Label back;
        Gp value;
        bool inlineClamp = false;
    };
    std::vector<Saturation> saturations;
    // Where the detours count, or null.
    DetourCounts* detours = nullptr;

    JitEmitter(asmjit::x86::Compiler& compiler, const ProgramSnapshot& snap, u32 clockCount);

    // Compiles one frame kernel into `runtime`; null when there is none.
    // Throws CoreProgram::CompileLimit.
    // With detours, the kernel counts its detours there.
    static KernelEntry compile(asmjit::JitRuntime& runtime, ProgramSnapshot snapshot, u32 clocks,
                               DetourCounts* detours = nullptr);

    void emit();
    void emitCore(u32 core);
    void computeBlockFacts(u32 core);
    // The role's register := the pipe value of the slot's source, its 30 bits
    // sign-extended to 64; with saturate, clamped to the 24-bit range.
    void loadPipe(bool sourceSlot, u32 role, bool saturate);
    // dst := src rotated so that its low `bits` bits are its top ones (what
    // lies below them is left to the caller's shift).
    void lowBitsOnTop(const Gp& dst, const Gp& src, u32 bits);
    // dst := the saturated pipe value of src; keep: also into a copy for
    // later reads of the same value.
    void saturatedPipeRead(const Gp& src, const Gp& dst, bool keep);
    // Byte `index` of the detour counts on the stack.
    Mem countByte(const Mem& counts, u32 index) const;
    // value := the 24-bit bound of its sign bit's side.
    void clampOnTop(const Gp& value);
    // The pipe roles an operation's saturated reads take, in order; their number.
    u32 saturatedPipeReads(u32 core, const CoreProgram::Operation& op, u32 out[2]) const;
    // Whether the block reads pipe role pipeRole saturated again, while it
    // holds the value that read number `read` of the operation took.
    bool readAgain(u32 pipeRole, u32 read) const;
    void publishVarOffsetField(u32 sourceRole, u32 workRole);
    void emitArithmetic(u32 core, u32 pc);
    void coefficient(i32 type);
    void transformCoefficient(i32 type);
    void savePredicate(u32 core, const CoreProgram::Predicate& predicate);
    void saveCore(const CoreProgram::State& state);
    void emitTail(u32 core, const CoreProgram::Node& node);
    // Core 1's external-RAM clock of a state: a graph node's clock (clockOffset
    // clocks past the block's pipeline clock, tailClock 0) or tail clock tailClock.
    void emitEramClock(const CoreProgram::State& state, i32 clockOffset, u32 tailClock);
    // Before core 1 writes the offset register: the offset bits of a command
    // being addressed.
    void saveOffsetBits(const CoreProgram::State& state);
    // At the frame end: the registers of a command still being addressed.
    void saveEram(const CoreProgram::Controller& c);

  private:
    void resetValueRoles();
    void freshTemporaries();
    bool programWordsNeeded(const CoreProgram& p) const;
    // The known-clean bit of an operation's data value.
    bool dataCleanBit(const CoreProgram::Operation& op, const Facts& facts) const;
    void applyStoreEffect(const Instr& s, Facts& facts) const;
    bool dataNeeded(const CoreProgram::Operation& op) const;
    void storeCompare(u32 valueRole, i32 slot);
    void reconcile(const CoreProgram::Block& block);
    Mem iramWord(u32 g) const;
    Mem gramWord(u32 g) const;
    Mem coreField(i32 offset, u32 width) const;
    Mem zeroWord(u32 width) const;
    // The dword 0x7FFFFF on the kernel's stack, for andn.
    Mem lowMask() const;
    // dst := ~dst & 0x7FFFFF (32 bits).
    void invertLow(const Gp& dst);

  public:
    // A field of the kernel frame, in the kernel's copy.
    Mem frameField(i32 offset, u32 width) const;
};

}  // namespace zoa
