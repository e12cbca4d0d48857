#pragma once
// The floating-point unit: every operation of 170-206 comes here from the
// step, which has already refused it when SR.FD is set.
#include "kwo/fatal.h"
#include "sh4/cpu.h"

namespace sh4::cpu {

template <Bus B>
Outcome exec_fpu(Cpu& cpu, B& bus, decode::Op op, uint16_t opcode) {
    (void)cpu;
    (void)bus;
    (void)opcode;
    kwo::fatalf("floating-point operation %s not built", decode::op_name(op));
}

}  // namespace sh4::cpu
