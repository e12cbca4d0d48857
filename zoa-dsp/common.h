#pragma once
// One decoded ZOA program slot. Decoding happens once per program write (and
// once per load); the frame loop only reads these records.
#include <array>
#include <cstdint>

namespace zoa_dsp::common {

// Operation classes of the frame loop.
namespace cls {
inline constexpr uint8_t kNop = 0;          // empty slot
inline constexpr uint8_t kMac = 1;          // multiply-accumulate only
inline constexpr uint8_t kStore = 2;        // store an accumulator to IRAM
inline constexpr uint8_t kGramRead = 3;     // operand from GRAM
inline constexpr uint8_t kGramWrite = 4;    // accumulator to GRAM
inline constexpr uint8_t kCoef = 5;         // coefficient from MUL / offset register
inline constexpr uint8_t kControl = 6;      // jumps, outputs, ERAM registers, MUL loads
inline constexpr uint8_t kGramCopy = 7;     // accumulator to GRAM, also the operand
inline constexpr uint8_t kRawStore = 8;     // unclamped accumulator to IRAM
inline constexpr uint8_t kRectify = 9;      // max(accumulator, 0) to IRAM
inline constexpr uint8_t kCompare = 10;     // issue a comparison
inline constexpr uint8_t kMac2 = 11;        // multiply-accumulate only
inline constexpr uint8_t kInvert = 12;      // ones' complement of the operand
inline constexpr uint8_t kMagnitudeN = 13;  // store accumulator, operand from its inverted magnitude
inline constexpr uint8_t kMagnitude = 14;   // store accumulator, operand from its magnitude
}  // namespace cls

struct Instr {
    uint32_t word = 0;
    uint32_t imm = 0;
    uint8_t addr = 0;
    uint8_t shift = 7;
    uint8_t coef = 0;
    uint8_t eram_ctl = 0;
    uint8_t kind = 0;
    uint8_t mul_index = 0;
    uint8_t mul_cores = 0;
    uint8_t op = 0;
    uint8_t acc_sel = 0;
    uint8_t clear = 0;
    uint8_t src_sel = 0;
    uint8_t gram_access = 0;
    uint8_t control = 0;
    bool has_imm = false;
    uint8_t mul_acc = 0;

    bool operator==(const Instr&) const = default;

    static constexpr Instr decode(uint32_t w);
};

namespace detail {

// Flags an opcode (bits 18-22 of the word) sets besides its class.
enum : uint8_t { kClear = 1, kSrc = 2, kAcc = 4, kGram = 8, kAccBit9 = 16, kShiftBit8 = 32, kCoefBits = 64 };

struct OpcodeRow {
    uint8_t op;
    uint8_t flags;
};

// clang-format off
inline constexpr std::array<OpcodeRow, 32> kOpcodes{{
    {1, 0},                                  // 0
    {1, kClear},                             // 1
    {2, kClear},                             // 2
    {2, kClear | kSrc},                      // 3
    {1, kAcc},                               // 4
    {1, kAcc | kClear},                      // 5
    {2, kAcc | kClear},                      // 6
    {2, kAcc | kClear | kSrc},               // 7
    {3, kAccBit9 | kShiftBit8 | kGram},      // 8
    {3, kAccBit9 | kShiftBit8 | kGram | kClear}, // 9
    {4, kAccBit9 | kClear | kGram},          // 10
    {4, kAccBit9 | kClear | kGram | kSrc},   // 11
    {5, kCoefBits},                          // 12
    {6, 0},                                  // 13: control word, decoded apart
    {7, kGram},                              // 14
    {7, kSrc | kGram},                       // 15
    {8, 0},                                  // 16
    {8, kClear},                             // 17
    {9, 0},                                  // 18
    {9, kClear},                             // 19
    {10, kClear},                            // 20
    {11, 0},                                 // 21
    {2, 0},                                  // 22
    {2, kAcc | kSrc},                        // 23
    {12, 0},                                 // 24
    {12, kClear},                            // 25
    {13, 0},                                 // 26
    {13, kClear},                            // 27
    {12, 0},                                 // 28
    {12, kClear},                            // 29
    {14, 0},                                 // 30
    {14, kClear},                            // 31
}};
// clang-format on

}  // namespace detail

constexpr Instr Instr::decode(uint32_t w) {
    Instr d;
    const uint32_t a = (w >> 10) & 0xFF;
    d.word = w;
    d.has_imm = a >= 1 && a <= 4;
    d.imm = d.has_imm ? 16u << (6 * (a - 1)) : 0;
    d.addr = static_cast<uint8_t>(a);
    constexpr uint8_t kShifts[4] = {7, 6, 5, 3};
    d.shift = kShifts[(w >> 8) & 3];
    d.coef = static_cast<uint8_t>(w & 0xFF);
    d.eram_ctl = static_cast<uint8_t>((w >> 23) & 0x1F);
    d.kind = static_cast<uint8_t>(a & 0x0F);
    if (w == 0) return d;

    const uint32_t opcode = (w >> 18) & 0x1F;
    const detail::OpcodeRow row = detail::kOpcodes[opcode];
    d.op = row.op;
    if (row.flags & detail::kClear) d.clear = 1;
    if (row.flags & detail::kSrc) d.src_sel = 1;
    if (row.flags & detail::kAcc) d.acc_sel = 1;
    if (row.flags & detail::kGram) d.gram_access = 1;
    if (row.flags & detail::kAccBit9) d.acc_sel = (w >> 9) & 1;
    if (row.flags & detail::kShiftBit8) d.shift = (w >> 8) & 1 ? 6 : 7;
    if (row.flags & detail::kCoefBits) {
        d.acc_sel = (w >> 1) & 1;
        d.clear = (w & 1) ? 0 : 1;
    }
    if (opcode == 13) {
        if (a >= 0xC0 || (a & 0xCF) == 0x45) {
            d.control = 1;
            d.acc_sel = (a >> 5) & 1;
            d.clear = (a >> 4) & 1;
        }
        if ((a & 0xF0) == 0xA0) {
            // MUL load: the register, the accumulator, and which cores load it
            d.mul_index = (a >> 1) & 7;
            d.mul_acc = a & 1;
            d.mul_cores = d.mul_index <= 2 ? 2 : d.mul_index <= 5 ? 1 : 3;
        }
    }
    return d;
}

static_assert(Instr::decode(0) == Instr{}, "word 0 decodes to the empty slot");

}  // namespace zoa_dsp::common
