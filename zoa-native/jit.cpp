// The frame compiler's entry and the process-wide code runtime.
#include "zoa-native/jit.h"

namespace zoa {

asmjit::JitRuntime& jitRuntime() {
    static asmjit::JitRuntime runtime;
    return runtime;
}

template <int N>
KernelEntry compileKernel(asmjit::JitRuntime&, ProgramSnapshot, u32) {
    return nullptr;
}

template KernelEntry compileKernel<0>(asmjit::JitRuntime&, ProgramSnapshot, u32);
template KernelEntry compileKernel<17>(asmjit::JitRuntime&, ProgramSnapshot, u32);
template KernelEntry compileKernel<18>(asmjit::JitRuntime&, ProgramSnapshot, u32);
template KernelEntry compileKernel<19>(asmjit::JitRuntime&, ProgramSnapshot, u32);

}  // namespace zoa
