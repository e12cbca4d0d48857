#pragma once
// Small builders shared by the ZOA tests.
#include <memory>

#include "zoa-native/zoa.h"

namespace zoa::test {

// A program word from its fields.
constexpr u32 word(u32 opcode, u32 address = 0, u32 coef = 0, u32 shiftSel = 0, u32 eram = 0) {
    return (eram & 0x1F) << 23 | (opcode & 0x1F) << 18 | (address & 0xFF) << 10 | (shiftSel & 3) << 8 |
           (coef & 0xFF);
}
// A control operation of opcode 13: the address field selects it (A >= 0xC0).
constexpr u32 control(u32 op, bool destB = false, u32 low = 0) {
    return word(13, 0xC0 | (destB ? 0x20 : 0) | (op & 0xF)) | (low & 0x3FF);
}

template <int N>
std::unique_ptr<Interpreter<N>> makeChip() {
    auto chip = std::make_unique<Interpreter<N>>();
    chip->externalClock = 1;
    return chip;
}

// Sets an accumulator's running value and its whole history.
inline void setAcc(Accumulator& a, i32 acc, i32 delayed) {
    a.acc = acc;
    a.hist[0] = a.hist[1] = a.hist[2] = delayed;
}

}  // namespace zoa::test
