#pragma once
// Tiny hand-made frame kernels for the dispatcher's tests, assembled into the
// process-wide code runtime like the compiler's own.
#include <cstddef>

#include "zoa-native/jit.h"

namespace zoa::test {

// A kernel doing frame->runtime->(word at byteOffset) += delta.
inline KernelEntry addToRuntimeWord(size_t byteOffset, i32 delta) {
    using namespace asmjit;
    CodeHolder code;
    code.init(jitRuntime().environment());
    x86::Assembler a(&code);
    a.mov(x86::rax, x86::qword_ptr(x86::rdi, offsetof(KernelFrame, runtime)));
    a.add(x86::dword_ptr(x86::rax, static_cast<i32>(byteOffset)), delta);
    a.ret();
    KernelEntry entry = nullptr;
    if (jitRuntime().add(&entry, &code) != kErrorOk) return nullptr;
    return entry;
}

// The byte offset of MUL word m in a chip's Runtime record.
template <int N>
size_t mulOffset(const Runtime<N>& rt, u32 m) {
    return static_cast<size_t>(reinterpret_cast<const char*>(&rt.mul[m]) - reinterpret_cast<const char*>(&rt));
}

}  // namespace zoa::test
