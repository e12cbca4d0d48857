// The frame compiler's entry and the process-wide code runtime.
#include "zoa-native/jit.h"

namespace zoa {

asmjit::JitRuntime& jitRuntime() {
    static asmjit::JitRuntime runtime;
    return runtime;
}

}  // namespace zoa
