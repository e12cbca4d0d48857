#include "jit/codegen.h"

namespace sh4_jit::codegen {

kwo::Result<std::pair<Module, StepFunc>> new_module() { return std::pair<Module, StepFunc>{Module{}, 0}; }

}  // namespace sh4_jit::codegen
