#pragma once
// The floating-point unit: every operation of 170-206 comes here from the
// step, which has already refused it when SR.FD is set. Each operation that
// computes holds an FpEnvGuard, so results do not depend on the MXCSR the
// engine thread was handed.
#include "sh4/cpu.h"
#include "sh4/fpu_ops.h"

namespace sh4::cpu {

template <Bus B>
Outcome exec_fpu(Cpu& cpu, B& bus, decode::Op op, uint16_t opcode) {
    return fpu_execute(cpu, bus, op, opcode);
}

}  // namespace sh4::cpu
