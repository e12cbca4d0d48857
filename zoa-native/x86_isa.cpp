// The emitting helpers of X86Isa: the shortest correct form for the operands.
#include "zoa-native/emitter.h"
#include "zoa-native/kernel_layout.h"

namespace zoa {

using namespace asmjit;
using namespace kernel_layout;
using x86::Gp;
using Id = x86::Inst::Id;

static_assert(STATE == X86Isa<0>::STATE_BASE, "the state record's role is the one mem() addresses");

namespace {

// Slot s's shift byte, from core c's coefficient table: the shift tables
// follow both coefficient tables.
constexpr i32 shiftByte(u32 c, u32 s) { return static_cast<i32>(4096 - 1024 * c + s); }

// Lt and Ge become signed tests, Below and BelowEq unsigned ones; a value without its own case is
// tested as equal.
x86::CondCode x86Cond(Cond c) {
    switch (c) {
        case Cond::Ne:
            return x86::CondCode::kNE;
        case Cond::Lt:
            return x86::CondCode::kL;
        case Cond::Ge:
            return x86::CondCode::kGE;
        case Cond::Below:
            return x86::CondCode::kB;
        case Cond::BelowEq:
            return x86::CondCode::kBE;
        default:
            return x86::CondCode::kE;
    }
}

// An operation missing from this list still comes out right in binary(), at the price of a
// temporary when dst is b.
bool commutative(Id op) {
    return op == x86::Inst::kIdAdd || op == x86::Inst::kIdAnd || op == x86::Inst::kIdOr ||
           op == x86::Inst::kIdXor;
}

}  // namespace

// lea copies and adds in one instruction but leaves the flags alone, while add sets them, so no
// caller may rely on the flags afterwards.
template <int N>
void X86Isa<N>::add(const Gp& dst, const Gp& src, u32 imm) {
    if (dst == src)
        cc.add(dst, imm);
    else
        cc.lea(dst, x86::ptr(src.r64(), static_cast<i32>(imm)));
}

template <int N>
void X86Isa<N>::add(const Gp& dst, const Gp& a, const Gp& b) {
    if (dst == a)
        cc.add(dst, b);
    else if (dst == b)
        cc.add(dst, a);
    else
        cc.lea(dst, x86::ptr(a.r64(), b.r64()));
}

template <int N>
void X86Isa<N>::binary(Id op, const Gp& dst, const Gp& src, i32 imm) {
    move(dst, src);
    cc.emit(op, dst, imm);
}

template <int N>
void X86Isa<N>::binary(Id op, const Gp& dst, const Gp& a, const Gp& b) {
    if (dst == a) {
        cc.emit(op, dst, b);
    } else if (dst == b && commutative(op)) {
        cc.emit(op, dst, a);
    } else if (dst == b) {
        // For a subtraction with dst == b, moving a into dst first would destroy b, so b is saved
        // in a temporary.
        const Gp t = dst.size() == 8 ? fresh64() : fresh32();
        cc.mov(t, b);
        cc.mov(dst, a);
        cc.emit(op, dst, t);
    } else {
        cc.mov(dst, a);
        cc.emit(op, dst, b);
    }
}

template <int N>
void X86Isa<N>::shift(Id op, const Gp& dst, const Gp& src, u32 count) {
    move(dst, src);
    if (count != 0) cc.emit(op, dst, count);
}

template <int N>
void X86Isa<N>::bits(const Gp& dst, const Gp& src, u32 shiftBy, u32 width) {
    move(dst, src);
    if (shiftBy != 0) cc.shr(dst, shiftBy);
    cc.and_(dst, static_cast<i32>((1ull << width) - 1));
}

// Sign-extends the low width bits. With width 24, k is 8: 0x800000 times 256 is 0x80000000, and
// the arithmetic shift back gives 0xFF800000. The multiplication does the copy and the left shift
// in one instruction.
template <int N>
void X86Isa<N>::signedBits(const Gp& dst, const Gp& src, u32 width) {
    const u32 k = 32 - width;
    if (!(dst == src) && width >= 1 && width <= 31) {
        cc.imul(dst, src, static_cast<i32>(1u << k));
    } else {
        move(dst, src);
        if (k != 0) cc.shl(dst, k);
    }
    if (k != 0) cc.sar(dst, k);
}

// Gives a when c holds, else b. The flags must already be set; mov keeps them, so the copy may
// stand before the cmov.
template <int N>
void X86Isa<N>::select(const Gp& dst, const Gp& a, const Gp& b, Cond c) {
    const x86::CondCode cond = x86Cond(c);
    if (dst == a && dst == b) return;
    if (dst == a) {
        cc.emit(x86::Inst::cmovccFromCond(x86::negateCond(cond)), dst, b);
    } else if (dst == b) {
        cc.emit(x86::Inst::cmovccFromCond(cond), dst, a);
    } else {
        cc.mov(dst, b);
        cc.emit(x86::Inst::cmovccFromCond(cond), dst, a);
    }
}

template <int N>
void X86Isa<N>::orShifted(const Gp& dst, const Gp& a, const Gp& b, u32 shiftBy) {
    // The shifted b is built in a temporary before dst is written, so dst may be the same register
    // as b.
    const Gp t = dst.size() == 8 ? fresh64() : fresh32();
    if (shiftBy >= 1 && shiftBy <= 31) {
        cc.imul(t, b, static_cast<i32>(1u << shiftBy));
    } else {
        cc.mov(t, b);
        if (shiftBy != 0) cc.shl(t, shiftBy);
    }
    if (dst == a) {
        cc.or_(dst, t);
    } else {
        cc.mov(dst, a);
        cc.or_(dst, t);
    }
}

// Keeps a moving base register so that displacements fit a signed byte. A new window puts the
// requested entry at -120, leaving room for entries up to 240 bytes above it. The lea runs only
// where it was emitted, so code reusing the window must not be reachable around it.
template <int N>
x86::Mem X86Isa<N>::wideCoefficient(u32 core, u32 pc) {
    const i32 at = CoefLayout<N>::wide(core, pc);
    // Slots follow each other mostly upwards: the window starts just below.
    if (!coefWindow.isValid() || at - coefWindowAt < -128 || at - coefWindowAt > 127) {
        coefWindow = fresh64();
        coefWindowAt = at + 120;
        cc.lea(coefWindow, x86::ptr(roles[COEF].r64(), coefWindowAt));
    }
    return x86::qword_ptr(coefWindow, at - coefWindowAt);
}

template <int N>
void X86Isa<N>::emitProduct(const CoreProgram::Operation& op, const Instr& slot, u32 core, u32 pc,
                            bool dynamicCoefficient, u32 dataRole, bool dataClean, bool dataWide) {
    const Gp table = roles[COEF].r64();
    if (op.constantExponent >= 0) {
        // The product with a power of two reduces to shifting the coefficient by d - 7: d = 9
        // shifts left by 2, d = 4 right by 3.
        const i32 d = op.constantExponent;
        roles[2] = fresh64();
        cc.movsx(r32(2), x86::word_ptr(table, static_cast<i32>(2 * pc)));
        if (d < 7) cc.sar(r32(2), 7 - d);
        if (d > 7) cc.shl(r32(2), d - 7);
    } else {
        if (dataRole != 0) {
            roles[2] = fresh64();
            cc.movsxd(r64(2), r32(dataRole));
        } else {
            // Here the product is computed in role 0's own register, which destroys the data
            // value.
            roles[2] = roles[0];
            if (dataClean && !dataWide) cc.movsxd(r64(2), r32(2));
        }
        if (!dataClean && !dataWide) {
            // Sign-extends the low 24 bits to 64.
            cc.shl(r64(2), 40);
            cc.sar(r64(2), 40);
        }
        if (dynamicCoefficient) {
            cc.imul(r64(2), r64(1));
            roles[3] = fresh64();
            cc.movzx(r32(3), x86::byte_ptr(table, shiftByte(core, pc)));
            cc.sar(r64(2), roles[3].r8());
        } else {
            cc.imul(r64(2), wideCoefficient(core, pc));
            cc.sar(r64(2), 7);
        }
    }
    if (!slot.overwrite) cc.add(r32(2), r32(slot.destB ? op.valueRoleB : op.valueRoleA));
    // The destination role is renamed to the product's register instead of being copied. Role 0
    // may still name that register, so it gets a fresh one; otherwise its next write would
    // overwrite the result.
    roles[op.destRole] = roles[2];
    roles[0] = fresh64();
}

// The member definitions live in this source file, so other sources can link only against the
// widths instantiated here.
template class X86Isa<0>;
template class X86Isa<17>;
template class X86Isa<18>;
template class X86Isa<19>;

}  // namespace zoa
