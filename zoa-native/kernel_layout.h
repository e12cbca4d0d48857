#pragma once
// Where a frame kernel finds things: the positions of the state record's and
// the kernel frame's fields, and the register roles the emitter's files share.
#include <cstddef>

#include "zoa-native/dispatcher.h"
#include "zoa-native/state.h"

namespace zoa::kernel_layout {

// The state record's field positions, from the records themselves. Runtime
// has private members, so offsetof on it is conditionally supported; g++
// gives the exact position.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
template <int N>
struct Layout {
    static constexpr i32 core(u32 c) {
        return static_cast<i32>(offsetof(Runtime<N>, cores) + c * sizeof(CoreRuntime));
    }
    static constexpr i32 GRAM = static_cast<i32>(offsetof(Runtime<N>, gram));
    static constexpr i32 MUL = static_cast<i32>(offsetof(Runtime<N>, mul));
    static constexpr i32 MBOX = static_cast<i32>(offsetof(Runtime<N>, mbox));
    static constexpr i32 ERAM = static_cast<i32>(offsetof(Runtime<N>, eram));
    static constexpr i32 VO = ERAM + static_cast<i32>(offsetof(EramRuntime<N>, vo));
    static constexpr i32 WL = ERAM + static_cast<i32>(offsetof(EramRuntime<N>, wl));
    static constexpr i32 RL = ERAM + static_cast<i32>(offsetof(EramRuntime<N>, rl));
    static constexpr i32 CYC = ERAM + static_cast<i32>(offsetof(EramRuntime<N>, cyc));
};
// The interpreter's per-slot tables, from the core's coefTable (its scaled
// coefficients): the byte distance of slot s's widened coefficient.
template <int N>
struct CoefLayout {
    static constexpr i32 wide(u32 c, u32 s) {
        return static_cast<i32>(offsetof(Base<N>, wideCoef) + 8192 * c + 8 * s) -
               static_cast<i32>(offsetof(Base<N>, scaledCoef) + 2048 * c);
    }
};
#pragma GCC diagnostic pop

// A core's fields, its accumulators' and the kernel frame's.
inline constexpr i32 ACC[2] = {static_cast<i32>(offsetof(CoreRuntime, accA)),
                               static_cast<i32>(offsetof(CoreRuntime, accB))};
inline constexpr i32 ACC_VALUE = static_cast<i32>(offsetof(Accumulator, acc));
inline constexpr i32 ACC_HIST = static_cast<i32>(offsetof(Accumulator, hist));
inline constexpr i32 ACC_HEAD = static_cast<i32>(offsetof(Accumulator, head));
inline constexpr i32 F_PC = static_cast<i32>(offsetof(CoreRuntime, pc));
inline constexpr i32 F_JAT = static_cast<i32>(offsetof(CoreRuntime, jat));
inline constexpr i32 F_JTO = static_cast<i32>(offsetof(CoreRuntime, jto));
inline constexpr i32 F_LMI = static_cast<i32>(offsetof(CoreRuntime, lmi));
inline constexpr i32 F_LCT = static_cast<i32>(offsetof(CoreRuntime, lct));
inline constexpr i32 F_LM30 = static_cast<i32>(offsetof(CoreRuntime, lm30));
inline constexpr i32 F_SKP = static_cast<i32>(offsetof(CoreRuntime, skP));
inline constexpr i32 F_SKN = static_cast<i32>(offsetof(CoreRuntime, skN));
inline constexpr i32 F_PRR = static_cast<i32>(offsetof(CoreRuntime, prR));
inline constexpr i32 F_PRV = static_cast<i32>(offsetof(CoreRuntime, prV));
inline constexpr i32 F_CMPP = static_cast<i32>(offsetof(CoreRuntime, cmpP));
inline constexpr i32 F_CMPN = static_cast<i32>(offsetof(CoreRuntime, cmpN));
inline constexpr i32 F_DINT = static_cast<i32>(offsetof(CoreRuntime, dint));
inline constexpr i32 F_IRQ1 = static_cast<i32>(offsetof(CoreRuntime, irq1));
inline constexpr i32 F_IRAM = static_cast<i32>(offsetof(CoreRuntime, iram));

inline constexpr i32 K_IRAM_AT_POS = static_cast<i32>(offsetof(KernelFrame, iramAtPos));
inline constexpr i32 K_ERAM_WORDS = static_cast<i32>(offsetof(KernelFrame, eramWords));
inline constexpr i32 K_ERAM_COMPANION = static_cast<i32>(offsetof(KernelFrame, eramCompanion));
inline constexpr i32 K_COEF_TABLE = static_cast<i32>(offsetof(KernelFrame, coefTable));
inline constexpr i32 K_PROGRAM = static_cast<i32>(offsetof(KernelFrame, program));
inline constexpr i32 K_LAST_HOST = static_cast<i32>(offsetof(KernelFrame, lastHostSlot));
inline constexpr i32 K_CFG1 = static_cast<i32>(offsetof(KernelFrame, cfg1Bit6Clear));
inline constexpr i32 K_COEF_SOURCE = static_cast<i32>(offsetof(KernelFrame, coefSource));
inline constexpr i32 K_CLOCK_MARKS = static_cast<i32>(offsetof(KernelFrame, clockMarks));

// Roles: the indexes in X86Isa::roles of the values every kernel keeps.
inline constexpr u32 ARG = 19, STATE = 20, CLOCK = 21, IRAM = 22, COEF = 23, PROGRAM = 28, LMI = 29;
inline constexpr u32 ERAM_COMPANION = 30;
inline constexpr u32 HIST_A = 12, HIST_B = 15, VALUE_A = 26, VALUE_B = 27;

}  // namespace zoa::kernel_layout
