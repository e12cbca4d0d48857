#pragma once
// ZOA program words and their decoded slot records.
//
// Word layout: bits 0..7 coefficient (or control byte / branch target),
// 8..9 shift select, 10..17 address, 18..22 opcode, 23..27 external-RAM
// control (meaningful in core 1 only).
#include <cstdint>

namespace zoa {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

struct Instr {
    enum Kind : u8 {
        Nop = 0,
        Mac = 1,
        StoreIram = 2,
        LoadGram = 3,
        StoreGram = 4,
        Coefficient = 5,
        Control = 6,
        StoreGramFeed = 7,
        StoreRaw = 8,
        StoreClamped = 9,
        Condition = 10,
        MacAlias = 11,
        Invert = 12,
        ComplementMagnitude = 13,
        Magnitude = 14,
    };
    enum ControlOp : u8 {
        BranchIfZero = 0,
        BranchIfNegative = 1,
        BranchIfNotNegative = 2,
        Branch = 3,
        SetDint = 4,
        SetIrq1 = 5,
        Rescale = 6,
        SetVo = 7,
        SetMbox = 10,
        SetWriteLatch = 11,
        ReadLatch = 12,  // 12..15
    };

    u32 word = 0;
    i32 immediate = 0;
    u8 kind = Nop;
    u8 opcodeBits = 0;
    u8 address = 0;
    u8 shiftSelect = 0;
    u8 shift = 7;
    u8 coefficient = 0;
    u8 eramControl = 0;
    u8 control = 0;
    u8 mulIndex = 0;
    u8 mulCores = 0;
    u8 destB : 1 = 0;
    u8 overwrite : 1 = 0;
    u8 sourceB : 1 = 0;
    u8 gramAccess : 1 = 0;
    u8 isControl : 1 = 0;
    u8 useImmediate : 1 = 0;
    u8 mulSourceB : 1 = 0;

    constexpr bool isBranch() const { return isControl && control <= 3; }

    // Overwrites every field from the (already masked) program word.
    constexpr void decode(u32 w);

    bool operator==(const Instr&) const = default;
};
static_assert(sizeof(Instr) == 20);

namespace detail {
// One row per opcode: kind and the fixed flags.
struct OpRow {
    u8 kind;
    bool destB, overwrite, sourceB, gram;
};
// clang-format off
inline constexpr OpRow OPCODES[32] = {
    {Instr::Mac,           false, false, false, false},  // 0
    {Instr::Mac,           false, true,  false, false},  // 1
    {Instr::StoreIram,     false, true,  false, false},  // 2
    {Instr::StoreIram,     false, true,  true,  false},  // 3
    {Instr::Mac,           true,  false, false, false},  // 4
    {Instr::Mac,           true,  true,  false, false},  // 5
    {Instr::StoreIram,     true,  true,  false, false},  // 6
    {Instr::StoreIram,     true,  true,  true,  false},  // 7
    {Instr::LoadGram,      false, false, false, true },  // 8  destB from bit 9
    {Instr::LoadGram,      false, true,  false, true },  // 9
    {Instr::StoreGram,     false, true,  false, true },  // 10
    {Instr::StoreGram,     false, true,  true,  true },  // 11
    {Instr::Coefficient,   false, false, false, false},  // 12 flags from the control byte
    {Instr::Control,       false, false, false, false},  // 13 flags from the address field
    {Instr::StoreGramFeed, false, false, false, true },  // 14
    {Instr::StoreGramFeed, false, false, true,  true },  // 15
    {Instr::StoreRaw,      false, false, false, false},  // 16
    {Instr::StoreRaw,      false, true,  false, false},  // 17
    {Instr::StoreClamped,  false, false, false, false},  // 18
    {Instr::StoreClamped,  false, true,  false, false},  // 19
    {Instr::Condition,     false, true,  false, false},  // 20
    {Instr::MacAlias,      false, false, false, false},  // 21
    {Instr::StoreIram,     false, false, false, false},  // 22
    {Instr::StoreIram,     true,  false, true,  false},  // 23
    {Instr::Invert,        false, false, false, false},  // 24
    {Instr::Invert,        false, true,  false, false},  // 25
    {Instr::ComplementMagnitude, false, false, false, false},  // 26
    {Instr::ComplementMagnitude, false, true,  false, false},  // 27
    {Instr::Invert,        false, false, false, false},  // 28
    {Instr::Invert,        false, true,  false, false},  // 29
    {Instr::Magnitude,     false, false, false, false},  // 30
    {Instr::Magnitude,     false, true,  false, false},  // 31
};
// clang-format on
}  // namespace detail

constexpr void Instr::decode(u32 w) {
    word = w;
    const u32 low = w & 0x7FFFFF;
    address = static_cast<u8>((low >> 10) & 0xFF);
    shiftSelect = static_cast<u8>((low >> 8) & 3);
    opcodeBits = static_cast<u8>((low >> 16) & 0x7C);
    coefficient = static_cast<u8>(low & 0xFF);
    control = static_cast<u8>((low >> 10) & 0xF);
    shift = static_cast<u8>((0x3567u >> (4 * shiftSelect)) & 0xF);
    eramControl = static_cast<u8>((w >> 23) & 0x1F);
    mulIndex = 0;
    mulCores = 0;
    destB = overwrite = sourceB = gramAccess = isControl = mulSourceB = 0;
    useImmediate = (address >= 1 && address <= 4) ? 1 : 0;
    immediate = useImmediate ? (16 << (6 * (address - 1))) : 0;
    if (w == 0) {
        kind = Nop;
        return;
    }
    const u32 op = opcodeBits >> 2;
    const detail::OpRow& row = detail::OPCODES[op];
    kind = row.kind;
    destB = row.destB;
    overwrite = row.overwrite;
    sourceB = row.sourceB;
    gramAccess = row.gram;
    if (op >= 8 && op <= 11) destB = (w >> 9) & 1;
    if (op == 8 || op == 9) shift = static_cast<u8>(7 - ((w >> 8) & 1));
    if (op == 12) {
        overwrite = (w & 1) ? 0 : 1;
        destB = (w >> 1) & 1;
    }
    if (op == 13) {
        const u32 a = address;
        if (a >= 0xC0 || a == 0x45 || a == 0x55 || a == 0x65 || a == 0x75) {
            isControl = 1;
            destB = (a >> 5) & 1;
            overwrite = (a >> 4) & 1;
            control = static_cast<u8>(a & 0xF);
        } else if (a >= 0xA0 && a <= 0xAF) {
            mulIndex = static_cast<u8>((a >> 1) & 7);
            mulSourceB = a & 1;
            mulCores = mulIndex >= 6 ? 3 : (mulIndex <= 2 ? 2 : 1);
        }
    }
}

constexpr Instr decodeWord(u32 w) {
    Instr i;
    i.decode(w);
    return i;
}

// The form of a slot that the interpreter's inner loop reads: every choice of
// the slot as an index or a mask, so that the common operations run without a
// branch per kind. `path` sends empty slots, coefficient slots and control
// operations (the full path) apart from the common operations.
//
// The operand is one of four base values, then shaped by masks: with s the
// base and g its sign (all ones when negative),
//   y = (((s ^ (g & absMask)) & ~(g & clampMask)) ^ invMask) & andMask.
struct SlotOp {
    enum Base : u8 {
        Input = 0,      // the fetched word or the immediate
        Output = 1,     // sat24 of the source accumulator's output
        GramWord = 2,   // the GRAM word at the slot's address
        RawOutput = 3,  // sext24 of the source accumulator's output
    };
    enum Store : u8 { NoStore = 0, IramStore = 1, GramStore = 2 };
    enum Path : u8 { Common = 0, Empty = 1, CoefficientSlot = 2, Full = 3 };

    i32 immediate = 0;   // the immediate operand, 0 when the slot has none
    i32 inputMask = -1;  // 0 when the immediate replaces the fetched word
    i32 accMask = -1;    // 0 when the slot overwrites its destination
    i32 absMask = 0;     // magnitude: the base's bits flipped when negative
    i32 clampMask = 0;   // clamped: a negative base gives 0
    i32 invMask = 0;     // inverted
    i32 andMask = -1;
    i8 coefficient = 0;
    u8 address = 0;
    u8 shift = 7;
    u8 base = Input;
    u8 store = NoStore;
    u8 storeOperand = 0;  // the store writes the operand (else Output)
    u8 start = 0;         // the slot starts a condition
    u8 destB = 0;
    u8 sourceB = 0;
    u8 shaped = 0;  // any of the shaping masks is in use
    u8 path = Empty;
    // Copies of the slot record's fields that the frame runs read per clock.
    u8 gramAccess = 0;
    u8 mulCores = 0;
    u8 mulIndex = 0;
    u8 mulSourceB = 0;
    u8 eramControl = 0;

    static constexpr SlotOp of(const Instr& in);

    // The operand from the four base values.
    constexpr i32 operand(i32 input, i32 output, i32 gramWord, i32 rawOutput) const {
        const i32 bases[4] = {input, output, gramWord, rawOutput};
        return shape(bases[base]);
    }
    constexpr i32 shape(i32 v) const {
        const i32 g = v >> 31;
        return (((v ^ (g & absMask)) & ~(g & clampMask)) ^ invMask) & andMask;
    }
};

constexpr SlotOp SlotOp::of(const Instr& in) {
    SlotOp op;
    op.immediate = in.useImmediate ? in.immediate : 0;
    op.inputMask = in.useImmediate ? 0 : -1;
    op.accMask = in.overwrite ? 0 : -1;
    op.coefficient = static_cast<i8>(in.coefficient);
    op.address = in.address;
    op.shift = in.shift;
    op.destB = in.destB;
    op.sourceB = in.sourceB;
    op.path = Common;
    op.gramAccess = in.gramAccess;
    op.mulCores = in.mulCores;
    op.mulIndex = in.mulIndex;
    op.mulSourceB = in.mulSourceB;
    op.eramControl = in.eramControl;
    switch (in.kind) {
        case Instr::Mac:
        case Instr::MacAlias:
            break;
        case Instr::StoreIram:
            op.base = Output;
            op.store = IramStore;
            break;
        case Instr::LoadGram:
            op.base = GramWord;
            break;
        case Instr::StoreGram:
            op.store = GramStore;
            break;
        case Instr::StoreGramFeed:
            op.base = Output;
            op.store = GramStore;
            break;
        case Instr::StoreRaw:  // of A (the opcode table gives no B source here)
            op.sourceB = 0;
            op.base = RawOutput;
            op.store = IramStore;
            op.storeOperand = 1;
            break;
        case Instr::StoreClamped:  // A clamped to 0..0x7FFFFF: max(sat24(A), 0)
            op.sourceB = 0;
            op.base = Output;
            op.clampMask = -1;
            op.store = IramStore;
            op.storeOperand = 1;
            break;
        case Instr::Condition:
            op.start = 1;
            break;
        case Instr::Invert:
            op.invMask = -1;
            op.andMask = 0x7FFFFF;
            break;
        case Instr::ComplementMagnitude:  // (s ^ ~sign(s)) & 0x7FFFFF, s = sat24(A)
            op.sourceB = 0;
            op.base = Output;
            op.absMask = -1;
            op.invMask = -1;
            op.andMask = 0x7FFFFF;
            op.store = IramStore;
            break;
        case Instr::Magnitude:  // s ^ sign(s), s = sat24(A)
            op.sourceB = 0;
            op.base = Output;
            op.absMask = -1;
            op.store = IramStore;
            break;
        case Instr::Control:
            op.path = in.isControl ? Full : Common;
            break;
        case Instr::Nop:
            op.path = Empty;
            break;
        default:  // Coefficient
            op.path = CoefficientSlot;
            break;
    }
    op.shaped = (op.absMask | op.clampMask | op.invMask | ~op.andMask) != 0;
    return op;
}

// The form of a slot that the sequential run's inner loop reads, for one
// core: 16 bytes, with the slot's kind, destination, source and immediate
// folded into one form code, so that each slot takes one dispatch and then
// runs straight-line code. Common-path and coefficient slots have one; an
// empty slot and a control operation have the form Break.
struct SeqOp {
    // The kinds of work a form does; the code adds destB, sourceB and the
    // immediate: code = 8 * kind + 4 * destB + 2 * sourceB + immediate.
    enum Kind : u8 {
        Mac = 0,        // operand from IRAM or the immediate
        MulMac = 1,     // the same after this core's MUL write
        Condition = 2,  // Mac that starts a condition
        Invert = 3,
        StoreIram = 4,  // sat24 of the source's output, stored and multiplied
        LoadGram = 5,
        StoreGram = 6,  // operand from IRAM or the immediate, output to GRAM
        StoreGramFeed = 7,
        StoreRaw = 8,
        StoreClamped = 9,
        ComplementMagnitude = 10,
        Magnitude = 11,
        Coefficient = 12,  // sourceB: the slot stores its destination's output first
    };
    static constexpr u8 Break = 0xFF;
    static constexpr u8 code(u8 kind, bool destB, bool sourceB, bool immediate) {
        return static_cast<u8>(8 * kind + 4 * destB + 2 * sourceB + immediate);
    }

    i32 immediate = 0;  // MulMac: the MUL index, and 8 when the write takes B
    // Mac with an immediate: the slot's constant product; Coefficient: the
    // MUL register it reads, 6 for the one formed from vo.
    i32 product = 0;
    i32 accMask = -1;  // 0 when the slot overwrites its destination
    i8 coefficient = 0;
    u8 address = 0;
    u8 shift = 7;
    u8 form = Break;

    static constexpr SeqOp of(const Instr& in, u32 core);
};
static_assert(sizeof(SeqOp) == 16);

constexpr SeqOp SeqOp::of(const Instr& in, u32 core) {
    SeqOp op;
    op.accMask = in.overwrite ? 0 : -1;
    op.coefficient = static_cast<i8>(in.coefficient);
    op.address = in.address;
    op.shift = in.shift;
    const bool imm = in.useImmediate;
    op.immediate = imm ? in.immediate : 0;
    const bool d = in.destB, src = in.sourceB;
    switch (in.kind) {
        case Instr::Mac:
        case Instr::MacAlias:
            op.form = code(Mac, d, false, imm);
            break;
        case Instr::Control:
            if (in.isControl) break;
            if (in.mulCores & (1u << core)) {
                // A MUL index slot: its address lies above the immediates.
                op.immediate = in.mulIndex | (in.mulSourceB ? 8 : 0);
                op.form = code(MulMac, d, false, false);
            } else {
                op.form = code(Mac, d, false, imm);
            }
            break;
        case Instr::Condition:
            op.form = code(Condition, d, false, imm);
            break;
        case Instr::Invert:
            op.form = code(Invert, d, false, imm);
            break;
        case Instr::StoreIram:
            op.form = code(StoreIram, d, src, false);
            break;
        case Instr::LoadGram:
            op.form = code(LoadGram, d, false, false);
            break;
        case Instr::StoreGram:
            op.form = code(StoreGram, d, src, imm);
            break;
        case Instr::StoreGramFeed:
            op.form = code(StoreGramFeed, d, src, false);
            break;
        // These four read accumulator A whatever the opcode's source bit.
        case Instr::StoreRaw:
            op.form = code(StoreRaw, d, false, false);
            break;
        case Instr::StoreClamped:
            op.form = code(StoreClamped, d, false, false);
            break;
        case Instr::ComplementMagnitude:
            op.form = code(ComplementMagnitude, d, false, false);
            break;
        case Instr::Magnitude:
            op.form = code(Magnitude, d, false, false);
            break;
        case Instr::Coefficient: {
            const u32 index = in.coefficient >> 5;
            op.product = index == 7 ? 5 : static_cast<i32>(index);
            op.form = code(Coefficient, d, (in.coefficient & 4) != 0, imm);
            return op;
        }
        default:  // Nop
            break;
    }
    if (op.form == code(Mac, d, false, true)) {
        const i32 y = op.immediate;  // an immediate is below 2^23: its own sext24
        op.product = static_cast<i32>(static_cast<u32>(op.coefficient) * static_cast<u32>(y)) >> op.shift;
    }
    return op;
}

}  // namespace zoa
