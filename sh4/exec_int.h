/*
 * Executes the integer instructions against the Cpu's registers, the T, S, Q and M bits of SR, and
 * memory reached through the bus. exec_int decodes the operand fields once and switches on the
 * operation; multiply-accumulate, byte read-modify-write and shifts are handed to helpers that
 * work on the same Cpu. Memory faults come back as the error half of the Outcome, and otherwise
 * the result is Flow::next(). Operands are read before their register is overwritten, because both
 * fields may name the same one.
 */
#pragma once
// Data moves, arithmetic, logic, shifts and rotations (ops 0-102).
//
// Every operation that touches memory does all its accesses first and only
// then updates its address and destination registers, so an address error
// leaves every register as it was.
#include "kwo/fatal.h"
#include "sh4/cpu.h"

namespace sh4::cpu {

// Only the low byte counts, so a whole register may be passed: 0x1234 gives 0x34 and 0x1280 gives
// 0xFFFFFF80.
constexpr uint32_t sext8(uint32_t v) { return static_cast<uint32_t>(static_cast<int8_t>(v)); }
constexpr uint32_t sext16(uint32_t v) { return static_cast<uint32_t>(static_cast<int16_t>(v)); }

// Non-restoring division step; returns the new Rn and updates Q and T in sr.
constexpr uint32_t div1_step(uint32_t& sr, uint32_t rn, uint32_t rm) {
    const bool q = sr & SR_Q;
    const bool m = sr & SR_M;
    // T enters at the bottom as the next dividend bit, which relies on SR_T being bit 0.
    const uint32_t shifted = (rn << 1) | (sr & SR_T);
    uint32_t result;
    bool c;
    // Equal Q and M means the partial remainder and divisor agree in sign, so subtract; otherwise
    // add the divisor back. With Q, M and T clear, Rn 3 and Rm 4, shifted is 6, the result 2 and T
    // becomes 1. With Rn 1, 2 - 4 borrows, Q becomes 1 and T 0, so the next step adds.
    if (q == m) {
        result = shifted - rm;
        c = result > shifted;  // borrow
    } else {
        result = shifted + rm;
        c = result < shifted;  // carry
    }
    // The bit shifted out of Rn is the 33rd bit of the remainder, so it must be combined with the
    // carry or borrow to get the true sign. T is the quotient bit, set when the new Q equals M.
    const bool a = static_cast<bool>(rn >> 31) != c;
    const bool new_q = m != a;
    sr = (sr & ~(SR_Q | SR_T)) | (new_q ? SR_Q : 0) | (a ? 0 : SR_T);
    return result;
}

// MAC.L saturates the 64-bit sum to 48 bits when S is set.
constexpr uint64_t mac_l_sum(uint64_t mac, uint32_t v1, uint32_t v2, bool s) {
    const int64_t p = static_cast<int64_t>(static_cast<int32_t>(v1)) * static_cast<int32_t>(v2);
    // Adding as unsigned makes overflow of the 64-bit accumulator wrap, where a signed addition
    // would be undefined.
    auto sum = static_cast<int64_t>(mac + static_cast<uint64_t>(p));
    if (s) {
        // The limits are 2^47 - 1 and -2^47, the range of a signed 48-bit number.
        constexpr int64_t hi = 0x7FFFFFFFFFFF;
        constexpr int64_t lo = -0x800000000000;
        if (sum > hi) sum = hi;
        if (sum < lo) sum = lo;
    }
    return static_cast<uint64_t>(sum);
}

// The multiply-and-accumulate forms are kept out of line so that the hot
// switch of exec_int needs fewer registers.
template <Bus B>
[[gnu::noinline]] Outcome mac_l(Cpu& c, B& bus, unsigned n, unsigned m) {  // MAC.L @Rm+,@Rn+
    const auto v1 = c.read32(bus, c.r[n]);
    if (!v1) return std::unexpected(v1.error());
    // With n = m the two operands are consecutive longs. If R5 is 0x1000, the reads are at 0x1000
    // and 0x1004.
    const uint32_t second = n == m ? c.r[n] + 4 : c.r[m];
    const auto v2 = c.read32(bus, second);
    if (!v2) return std::unexpected(v2.error());
    // Both reads have succeeded by now, so a fault leaves the pointers alone. The second
    // assignment must come last: with n = m it overrides the first and leaves the register 8
    // higher, and otherwise each pointer advances by 4.
    c.r[n] += 4;
    c.r[m] = second + 4;
    const uint64_t sum = mac_l_sum((uint64_t{c.mach} << 32) | c.macl, *v1, *v2, c.sr & SR_S);
    c.mach = static_cast<uint32_t>(sum >> 32);
    c.macl = static_cast<uint32_t>(sum);
    return Flow::next();
}

// The pointer handling matches mac_l with a step of 2, but S selects a different accumulator: all
// 64 bits of MACH:MACL when clear, MACL alone when set.
template <Bus B>
[[gnu::noinline]] Outcome mac_w(Cpu& c, B& bus, unsigned n, unsigned m) {  // MAC.W @Rm+,@Rn+
    const auto v1 = c.read16(bus, c.r[n]);
    if (!v1) return std::unexpected(v1.error());
    const uint32_t second = n == m ? c.r[n] + 2 : c.r[m];
    const auto v2 = c.read16(bus, second);
    if (!v2) return std::unexpected(v2.error());
    c.r[n] += 2;
    c.r[m] = second + 2;
    // Both halves are taken as signed, so 0xFFFF times 2 is -2. Widening the first makes the
    // product 64-bit.
    const int64_t p = int64_t{static_cast<int16_t>(*v1)} * static_cast<int16_t>(*v2);
    if (!(c.sr & SR_S)) {
        // The negative product becomes its 64-bit two's complement, so the unsigned sum borrows
        // through MACH correctly and wraps on overflow.
        const uint64_t sum = ((uint64_t{c.mach} << 32) | c.macl) + static_cast<uint64_t>(p);
        c.mach = static_cast<uint32_t>(sum >> 32);
        c.macl = static_cast<uint32_t>(sum);
    } else {
        // With S set the sum saturates to 32 bits and MACH bit 0 flags the overflow.
        const int64_t s = int64_t{static_cast<int32_t>(c.macl)} + p;
        // The sum is held in 64 bits so it can be compared with the 32-bit limits before it is cut
        // down. MACL 0x7FFFFFFF plus 1 stays at 0x7FFFFFFF and sets the flag.
        if (s > 0x7FFFFFFF) {
            c.macl = 0x7FFFFFFF;
            c.mach |= 1;
        } else if (s < -0x80000000LL) {
            c.macl = 0x80000000;
            c.mach |= 1;
        } else {
            // MACH is left alone, so a flag set by an earlier overflow stays set across a run of
            // MAC.W.
            c.macl = static_cast<uint32_t>(s);
        }
    }
    return Flow::next();
}

// AND.B, OR.B, XOR.B #imm,@(R0,GBR) and TAS.B @Rn: read a byte, write it back changed.
template <Bus B>
[[gnu::noinline]] void byte_update(Cpu& c, B& bus, decode::Op op, uint32_t a, uint32_t imm) {
    const uint32_t b = *c.read8(bus, a);
    uint32_t v;
    switch (op) {
        case decode::Op::AndB:
            v = b & imm;
            break;
        case decode::Op::OrB:
            v = b | imm;
            break;
        case decode::Op::XorB:
            v = b ^ imm;
            break;
        default:  // Tas
            // T reports the byte as it was before bit 7 is set: 1 means it was zero and has now
            // been claimed. The immediate is not used for this operation.
            c.set_t(b == 0);
            v = b | 0x80;
            break;
    }
    // The write happens even when the value is unchanged, as when TAS finds bit 7 already set.
    c.write8(bus, a, static_cast<uint8_t>(v));
}

template <Bus B>
inline Outcome Cpu::exec_int(B& bus, decode::Op op, uint16_t opcode) {
    using decode::Op;
    const unsigned n = (opcode >> 8) & 15;
    const unsigned m = (opcode >> 4) & 15;
    // The displacements are unsigned and unscaled; each case multiplies by its access size. Cases
    // that use d8 as a signed immediate pass it through sext8.
    const uint32_t d4 = opcode & 15;
    const uint32_t d8 = opcode & 0xFF;
    constexpr Outcome next = Flow::next();

// Each access either yields its value or ends the operation with its fault.
#define SH4_LOAD(var, expr)                      \
    const auto var##_r = (expr);                 \
    if (!var##_r) [[unlikely]]                   \
        return std::unexpected(var##_r.error()); \
    const uint32_t var = *var##_r
// Unlike the load macro it declares nothing in the case's scope, and on success control carries on
// to the register update that follows.
#define SH4_STORE(expr)                         \
    do {                                        \
        const auto w_ = (expr);                 \
        if (!w_) [[unlikely]]                   \
            return std::unexpected(w_.error()); \
    } while (0)

    switch (op) {
        // ---- data moves
        case Op::MovRR:  // MOV Rm,Rn
            r[n] = r[m];
            return next;
        case Op::MovI:  // MOV #imm,Rn
            r[n] = sext8(d8);
            return next;
        case Op::Mova:  // MOVA @(disp,PC),R0
            // The PC is rounded down to a multiple of 4 before the offset is added, so 0x1000 and
            // 0x1002 with d8 = 1 both give 0x1008.
            r[0] = (cur_pc & ~3u) + 4 + d8 * 4;
            return next;
        case Op::MovWPc: {  // MOV.W @(disp,PC),Rn
            // A word operand needs no such rounding: from 0x1002 with d8 = 1 the address is
            // 0x1008, from 0x1000 it is 0x1006.
            SH4_LOAD(v, read16(bus, cur_pc + 4 + d8 * 2));
            r[n] = sext16(v);
            return next;
        }
        case Op::MovLPc: {  // MOV.L @(disp,PC),Rn
            SH4_LOAD(v, read32(bus, (cur_pc & ~3u) + 4 + d8 * 4));
            r[n] = v;
            return next;
        }
        case Op::MovBStore:
            write8(bus, r[n], static_cast<uint8_t>(r[m]));
            return next;
        case Op::MovWStore:
            SH4_STORE(write16(bus, r[n], static_cast<uint16_t>(r[m])));
            return next;
        case Op::MovLStore:
            SH4_STORE(write32(bus, r[n], r[m]));
            return next;
        case Op::MovBLoad: {
            SH4_LOAD(v, read8(bus, r[m]));
            r[n] = sext8(v);
            return next;
        }
        case Op::MovWLoad: {
            SH4_LOAD(v, read16(bus, r[m]));
            r[n] = sext16(v);
            return next;
        }
        case Op::MovLLoad: {
            SH4_LOAD(v, read32(bus, r[m]));
            r[n] = v;
            return next;
        }
        case Op::MovBPush: {  // MOV.B Rm,@-Rn
            // The new address stays in a local until the store is done. With n = m the value
            // stored is therefore the register before the decrement.
            const uint32_t a = r[n] - 1;
            write8(bus, a, static_cast<uint8_t>(r[m]));
            r[n] = a;
            return next;
        }
        case Op::MovWPush: {
            // A fault in the store returns with Rn still undecremented, so the instruction can be
            // run again.
            const uint32_t a = r[n] - 2;
            SH4_STORE(write16(bus, a, static_cast<uint16_t>(r[m])));
            r[n] = a;
            return next;
        }
        case Op::MovLPush: {
            const uint32_t a = r[n] - 4;
            SH4_STORE(write32(bus, a, r[m]));
            r[n] = a;
            return next;
        }
        // MOV.X @Rm+,Rn: with n = m the register takes the loaded value.
        case Op::MovBPop: {
            SH4_LOAD(v, read8(bus, r[m]));
            // Skipping the increment for n = m is only for clarity of result: the load on the next
            // line overwrites the register anyway.
            if (n != m) r[m] += 1;
            r[n] = sext8(v);
            return next;
        }
        case Op::MovWPop: {
            SH4_LOAD(v, read16(bus, r[m]));
            if (n != m) r[m] += 2;
            r[n] = sext16(v);
            return next;
        }
        case Op::MovLPop: {
            SH4_LOAD(v, read32(bus, r[m]));
            if (n != m) r[m] += 4;
            r[n] = v;
            return next;
        }
        // The byte and word displacement forms keep their base register in bits 7-4.
        case Op::MovBStoreDisp:
            write8(bus, r[m] + d4, static_cast<uint8_t>(r[0]));
            return next;
        case Op::MovWStoreDisp:
            SH4_STORE(write16(bus, r[m] + d4 * 2, static_cast<uint16_t>(r[0])));
            return next;
        case Op::MovLStoreDisp:
            // The long form differs from the byte and word ones: its base is Rn in bits 11-8, and
            // any register can be the source, not just R0.
            SH4_STORE(write32(bus, r[n] + d4 * 4, r[m]));
            return next;
        case Op::MovBLoadDisp: {
            SH4_LOAD(v, read8(bus, r[m] + d4));
            r[0] = sext8(v);
            return next;
        }
        case Op::MovWLoadDisp: {
            // Four bits scaled by 2 reach offsets 0 to 30; the long form, scaled by 4, reaches 60.
            SH4_LOAD(v, read16(bus, r[m] + d4 * 2));
            r[0] = sext16(v);
            return next;
        }
        case Op::MovLLoadDisp: {
            SH4_LOAD(v, read32(bus, r[m] + d4 * 4));
            r[n] = v;
            return next;
        }
        case Op::MovBStoreR0:
            write8(bus, r[0] + r[n], static_cast<uint8_t>(r[m]));
            return next;
        case Op::MovWStoreR0:
            SH4_STORE(write16(bus, r[0] + r[n], static_cast<uint16_t>(r[m])));
            return next;
        case Op::MovLStoreR0:
            SH4_STORE(write32(bus, r[0] + r[n], r[m]));
            return next;
        case Op::MovBLoadR0: {
            SH4_LOAD(v, read8(bus, r[0] + r[m]));
            r[n] = sext8(v);
            return next;
        }
        case Op::MovWLoadR0: {
            SH4_LOAD(v, read16(bus, r[0] + r[m]));
            r[n] = sext16(v);
            return next;
        }
        case Op::MovLLoadR0: {
            SH4_LOAD(v, read32(bus, r[0] + r[m]));
            r[n] = v;
            return next;
        }
        case Op::MovBStoreGbr:
            write8(bus, gbr + d8, static_cast<uint8_t>(r[0]));
            return next;
        case Op::MovWStoreGbr:
            SH4_STORE(write16(bus, gbr + d8 * 2, static_cast<uint16_t>(r[0])));
            return next;
        case Op::MovLStoreGbr:
            SH4_STORE(write32(bus, gbr + d8 * 4, r[0]));
            return next;
        case Op::MovBLoadGbr: {
            SH4_LOAD(v, read8(bus, gbr + d8));
            r[0] = sext8(v);
            return next;
        }
        case Op::MovWLoadGbr: {
            SH4_LOAD(v, read16(bus, gbr + d8 * 2));
            r[0] = sext16(v);
            return next;
        }
        case Op::MovLLoadGbr: {
            SH4_LOAD(v, read32(bus, gbr + d8 * 4));
            r[0] = v;
            return next;
        }
        case Op::Movt:
            // Gives exactly 0 or 1, since T is bit 0 of SR.
            r[n] = sr & SR_T;
            return next;
        case Op::SwapB: {
            const uint32_t v = r[m];
            // Swaps the two low bytes and keeps the upper half: 0x11223344 becomes 0x11224433.
            r[n] = (v & 0xFFFF0000) | ((v & 0xFF) << 8) | ((v >> 8) & 0xFF);
            return next;
        }
        case Op::SwapW:
            r[n] = (r[m] << 16) | (r[m] >> 16);
            return next;
        case Op::Xtrct:
            // Takes the middle 32 bits of the pair Rm:Rn. With Rm 0x11112222 and Rn 0x33334444 the
            // result is 0x22223333.
            r[n] = (r[m] << 16) | (r[n] >> 16);
            return next;
        case Op::Movca:  // no line is allocated
            SH4_STORE(write32(bus, r[n], r[0]));
            return next;

        // ---- arithmetic
        case Op::Add:
            r[n] += r[m];
            return next;
        case Op::AddI:
            r[n] += sext8(d8);
            return next;
        case Op::Addc: {
            // Summing in 64 bits leaves the carry in bit 32. 0xFFFFFFFF + 0 with T set gives 0 and
            // T = 1, ready for the next higher word.
            const uint64_t s = uint64_t{r[n]} + r[m] + (sr & SR_T);
            r[n] = static_cast<uint32_t>(s);
            set_t(s >> 32);
            return next;
        }
        case Op::Addv: {
            const uint32_t a = r[n], b = r[m], s = a + b;
            r[n] = s;
            // Signed overflow happens when both operands differ in sign from the sum. 0x7FFFFFFF +
            // 1 gives 0x80000000, and the top bit of both XORs is 1.
            set_t(((a ^ s) & (b ^ s)) >> 31);
            return next;
        }
        case Op::CmpEqI:
            // The immediate is sign-extended, so 0xFF matches R0 = 0xFFFFFFFF and not 0x000000FF.
            set_t(r[0] == sext8(d8));
            return next;
        case Op::CmpEq:
            set_t(r[n] == r[m]);
            return next;
        case Op::CmpHs:
            // Unsigned, unlike the GE form: 0x80000000 against 1 sets T here but clears it there.
            set_t(r[n] >= r[m]);
            return next;
        case Op::CmpGe:
            set_t(static_cast<int32_t>(r[n]) >= static_cast<int32_t>(r[m]));
            return next;
        case Op::CmpHi:
            set_t(r[n] > r[m]);
            return next;
        case Op::CmpGt:
            set_t(static_cast<int32_t>(r[n]) > static_cast<int32_t>(r[m]));
            return next;
        case Op::CmpPz:
            set_t(static_cast<int32_t>(r[n]) >= 0);
            return next;
        case Op::CmpPl:
            set_t(static_cast<int32_t>(r[n]) > 0);
            return next;
        case Op::CmpStr: {
            const uint32_t x = r[n] ^ r[m];
            // A zero byte in the XOR means the registers agree in that position. 0x11223344 and
            // 0x55226677 share 0x22, so T is set.
            set_t((x & 0xFF) == 0 || (x & 0xFF00) == 0 || (x & 0xFF0000) == 0 || (x & 0xFF000000) == 0);
            return next;
        }
        case Op::Div1:
            r[n] = div1_step(sr, r[n], r[m]);
            return next;
        case Op::Div0s: {
            const bool q = r[n] >> 31, mm = r[m] >> 31;
            // Prepares signed division: Q takes the dividend's sign, M the divisor's, and T is set
            // when they differ. The DIV1 steps that follow read all three, so they must survive
            // until then.
            sr = (sr & ~(SR_Q | SR_M | SR_T)) | (q ? SR_Q : 0) | (mm ? SR_M : 0) | (q != mm ? SR_T : 0);
            return next;
        }
        case Op::Div0u:
            // For unsigned division the three start clear, so the first DIV1 subtracts.
            sr &= ~(SR_Q | SR_M | SR_T);
            return next;
        case Op::Dmuls: {
            // Widening one factor makes the multiplication 64-bit; otherwise the upper half for
            // MACH would be lost. -1 times 2 leaves MACH 0xFFFFFFFF and MACL 0xFFFFFFFE.
            const int64_t p = int64_t{static_cast<int32_t>(r[n])} * static_cast<int32_t>(r[m]);
            mach = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
            macl = static_cast<uint32_t>(p);
            return next;
        }
        case Op::Dmulu: {
            const uint64_t p = uint64_t{r[n]} * r[m];
            mach = static_cast<uint32_t>(p >> 32);
            macl = static_cast<uint32_t>(p);
            return next;
        }
        case Op::Dt:
            r[n] -= 1;
            // T is set only on reaching zero. Starting from 0, Rn wraps to 0xFFFFFFFF and T is
            // cleared.
            set_t(r[n] == 0);
            return next;
        case Op::ExtsB:
            r[n] = sext8(r[m]);
            return next;
        case Op::ExtsW:
            r[n] = sext16(r[m]);
            return next;
        case Op::ExtuB:
            r[n] = r[m] & 0xFF;
            return next;
        case Op::ExtuW:
            r[n] = r[m] & 0xFFFF;
            return next;
        case Op::MacL:
            return mac_l(*this, bus, n, m);
        case Op::MacW:
            return mac_w(*this, bus, n, m);
        case Op::MulL:
            // Keeps the low 32 bits, which are the same for signed and unsigned factors. MACH is
            // untouched, as in the two 16-bit multiplies.
            macl = r[n] * r[m];
            return next;
        case Op::MulsW:
            // The largest product, -32768 squared, is 0x40000000, so the int multiplication cannot
            // overflow.
            macl = static_cast<uint32_t>(int32_t{static_cast<int16_t>(r[n])} * static_cast<int16_t>(r[m]));
            return next;
        case Op::MuluW:
            macl = (r[n] & 0xFFFF) * (r[m] & 0xFFFF);
            return next;
        case Op::Neg:
            r[n] = 0 - r[m];
            return next;
        case Op::Negc: {
            const uint64_t d = uint64_t{0} - r[m] - (sr & SR_T);
            r[n] = static_cast<uint32_t>(d);
            // A borrow turns the upper half into ones, so bit 32 is the borrow. Negating 0 with T
            // clear gives no borrow; negating 1 gives 0xFFFFFFFF and T = 1.
            set_t((d >> 32) & 1);
            return next;
        }
        case Op::Sub:
            r[n] -= r[m];
            return next;
        case Op::Subc: {
            const uint64_t d = uint64_t{r[n]} - r[m] - (sr & SR_T);
            r[n] = static_cast<uint32_t>(d);
            // The borrow out becomes T for the next higher word: 0 - 0 with T set gives 0xFFFFFFFF
            // and T = 1.
            set_t((d >> 32) & 1);
            return next;
        }
        case Op::Subv: {
            const uint32_t a = r[n], b = r[m], s = a - b;
            r[n] = s;
            // Subtraction overflows when the operands differ in sign and the result's sign differs
            // from the minuend's. 0x80000000 - 1 gives 0x7FFFFFFF and sets T.
            set_t(((a ^ b) & (a ^ s)) >> 31);
            return next;
        }

        // ---- logic
        case Op::And:
            r[n] &= r[m];
            return next;
        case Op::AndI:
            // The immediate is zero-extended, so this also clears the upper 24 bits of R0; the OR
            // and XOR forms leave those bits alone.
            r[0] &= d8;
            return next;
        case Op::AndB:
            byte_update(*this, bus, op, gbr + r[0], d8);
            return next;
        case Op::Not:
            r[n] = ~r[m];
            return next;
        case Op::Or:
            r[n] |= r[m];
            return next;
        case Op::OrI:
            r[0] |= d8;
            return next;
        case Op::OrB:
            byte_update(*this, bus, op, gbr + r[0], d8);
            return next;
        case Op::Tas:  // TAS.B @Rn
            // The address is Rn alone, without GBR, and the 0 is a placeholder that byte_update
            // ignores here.
            byte_update(*this, bus, op, r[n], 0);
            return next;
        case Op::Tst:
            set_t((r[n] & r[m]) == 0);
            return next;
        case Op::TstI:
            set_t((r[0] & d8) == 0);
            return next;
        case Op::TstB: {
            SH4_LOAD(b, read8(bus, gbr + r[0]));
            set_t((b & d8) == 0);
            return next;
        }
        case Op::Xor:
            r[n] ^= r[m];
            return next;
        case Op::XorI:
            r[0] ^= d8;
            return next;
        case Op::XorB:
            byte_update(*this, bus, op, gbr + r[0], d8);
            return next;

        // ---- shifts and rotations
        case Op::Rotl:
        case Op::Rotr:
        case Op::Rotcl:
        case Op::Rotcr:
        case Op::Shad:
        case Op::Shal:
        case Op::Shar:
        case Op::Shld:
        case Op::Shll:
        case Op::Shll2:
        case Op::Shll8:
        case Op::Shll16:
        case Op::Shlr:
        case Op::Shlr2:
        case Op::Shlr8:
        case Op::Shlr16:
            return int_shift(op, opcode);

        default:
            break;
    }
#undef SH4_LOAD
#undef SH4_STORE
    // No Outcome is returned after this, so fatalf must not return. It is reached when the switch
    // has no case for the operation.
    kwo::fatalf("sh4::cpu: not an Int op: %s", decode::op_name(op));
}

// Shifts or rotates Rn in place. One-bit forms put the bit that falls out into T, while the fixed
// multi-bit and the SHAD and SHLD forms leave T unchanged. No memory is touched, so it cannot
// fault.
inline Outcome Cpu::int_shift(decode::Op op, uint16_t opcode) {
    using decode::Op;
    const unsigned n = (opcode >> 8) & 15;
    const unsigned m = (opcode >> 4) & 15;
    // A reference into the register file, so with n = m a change to rn also changes r[m]; SHAD and
    // SHLD copy the count first for that reason.
    uint32_t& rn = r[n];
    switch (op) {
        case Op::Shll:
        case Op::Shal:
            // T must be taken before the shift discards the bit. The other one-bit forms keep the
            // same order.
            set_t(rn >> 31);
            rn <<= 1;
            break;
        case Op::Shlr:
            set_t(rn & 1);
            rn >>= 1;
            break;
        case Op::Shar:
            set_t(rn & 1);
            // The signed shift copies the sign bit down: 0x80000002 becomes 0xC0000001, where SHLR
            // would give 0x40000001.
            rn = static_cast<uint32_t>(static_cast<int32_t>(rn) >> 1);
            break;
        case Op::Rotl:
            set_t(rn >> 31);
            rn = (rn << 1) | (rn >> 31);
            break;
        case Op::Rotr:
            set_t(rn & 1);
            rn = (rn >> 1) | (rn << 31);
            break;
        case Op::Rotcl: {
            // The old T has to be saved first, since set_t replaces it with the outgoing bit while
            // the old value is what enters at the other end.
            const uint32_t old_t = sr & SR_T;
            set_t(rn >> 31);
            rn = (rn << 1) | old_t;
            break;
        }
        case Op::Rotcr: {
            const uint32_t old_t = sr & SR_T;
            set_t(rn & 1);
            rn = (old_t << 31) | (rn >> 1);
            break;
        }
        case Op::Shll2:
            rn <<= 2;
            break;
        case Op::Shll8:
            rn <<= 8;
            break;
        case Op::Shll16:
            rn <<= 16;
            break;
        case Op::Shlr2:
            rn >>= 2;
            break;
        case Op::Shlr8:
            rn >>= 8;
            break;
        case Op::Shlr16:
            rn >>= 16;
            break;
        case Op::Shad: {
            const uint32_t count = r[m];
            const uint32_t s = count & 31;
            const auto value = static_cast<int32_t>(rn);
            // A count of zero or more shifts left by its low five bits, so 32 leaves Rn unchanged.
            // A negative one shifts right by 32 - s: -4 has low bits 28, giving 4. When those bits
            // are 0, as for -32, the result is all sign bits, made with a shift by 31 because C++
            // does not define a shift by 32.
            if (static_cast<int32_t>(count) >= 0)
                rn <<= s;
            else if (s != 0)
                rn = static_cast<uint32_t>(value >> (32 - s));
            else
                rn = static_cast<uint32_t>(value >> 31);
            break;
        }
        case Op::Shld: {
            const uint32_t count = r[m];
            const uint32_t s = count & 31;
            // Decodes the count as SHAD does but fills with zeros on the right shift. For -32
            // every bit is shifted out, so the result is written directly as 0.
            if (static_cast<int32_t>(count) >= 0)
                rn <<= s;
            else if (s != 0)
                rn >>= 32 - s;
            else
                rn = 0;
            break;
        }
        default:
            kwo::fatalf("sh4::cpu: not a shift op: %s", decode::op_name(op));
    }
    return Flow::next();
}

}  // namespace sh4::cpu
