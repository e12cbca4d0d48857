#pragma once
// The guest registers one SH-4 operation may read and write in one CPU mode.
//
// Registers are numbered 0 to 50 (R0-R15 of the current bank, T, PR, FPUL,
// then the 32 physical float registers, bank 0 first) and a register set is a
// 64-bit mask over these numbers. The sets are conservative: the code
// generator stores the cached registers of `reads | writes` before it runs an
// operation through the interpreter and reloads those of `writes` after it.
#include <cstdint>

#include "jit/key.h"
#include "sh4/decode.h"

namespace sh4_jit::footprint {

// Register numbers.
inline constexpr unsigned T = 16;
inline constexpr unsigned PR = 17;
inline constexpr unsigned FPUL = 18;
inline constexpr unsigned FIRST_FLOAT = 19;  // physical float register 0 of bank 0
inline constexpr unsigned REGISTER_COUNT = 51;

// Every register, and every float register (numbers 19 to 50).
inline constexpr uint64_t EVERYTHING = 0x7FFFFFFFFFFFFull;
inline constexpr uint64_t ALL_FLOAT = 0x7FFFFFFF80000ull;

struct Footprint {
    uint64_t reads = 0;
    uint64_t writes = 0;
    constexpr bool operator==(const Footprint&) const = default;
};

// `op` is the operation of `opcode`; `key` the mode the code is compiled for.
Footprint of_op(sh4::decode::Op op, uint16_t opcode, Key key);

}  // namespace sh4_jit::footprint
