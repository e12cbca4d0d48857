#pragma once
// The ZOA frame compiler's entry points and the process-wide code runtime.
#include <asmjit/x86.h>

#include "zoa-native/dispatcher.h"

namespace zoa {

// The executable-memory runtime that holds every frame kernel of the
// process, created on first use. asmjit's runtime is thread-safe and holds no
// emulation state.
asmjit::JitRuntime& jitRuntime();

// Compiles one frame of `clocks` clocks of the snapshot's program into a
// kernel in `runtime`; null when no kernel can be made. May throw. With
// detours, the kernel counts the detours of its saturated pipe reads in the
// array the compile puts there (which must outlive the kernel's runs).
template <int N>
KernelEntry compileKernel(asmjit::JitRuntime& runtime, ProgramSnapshot snapshot, u32 clocks,
                          DetourCounts* detours = nullptr);

}  // namespace zoa
