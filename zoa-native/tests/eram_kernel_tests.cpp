// External-RAM code of the frame kernels: the value fragments run as tiny
// compiled functions against the interpreter's own functions.
#include <gtest/gtest.h>

#include <random>

#include "zoa-native/emitter.h"
#include "zoa-native/state.h"

namespace zoa {
namespace {

using Fn = u32 (*)(u32);

// A function u32(u32) made of one fragment.
class Fragment {
  public:
    template <class Emit>
    explicit Fragment(Emit&& emit) {
        asmjit::CodeHolder code;
        code.init(jitRuntime().environment());
        asmjit::x86::Compiler cc(&code);
        asmjit::FuncNode* fn = cc.addFunc(asmjit::FuncSignatureT<u32, u32>(asmjit::CallConvId::kHost));
        const asmjit::x86::Gp in = cc.newUInt32();
        const asmjit::x86::Gp out = cc.newUInt32();
        fn->setArg(0, in);
        emit(cc, out, in);
        cc.ret(out);
        cc.endFunc();
        if (cc.finalize() == asmjit::kErrorOk) (void)jitRuntime().add(&fn_, &code);
    }
    ~Fragment() {
        if (fn_) jitRuntime().release(fn_);
    }
    Fragment(const Fragment&) = delete;
    Fragment& operator=(const Fragment&) = delete;
    u32 operator()(u32 x) const { return fn_(x); }
    bool ok() const { return fn_ != nullptr; }

  private:
    Fn fn_ = nullptr;
};

TEST(EramFragments, PackingMatchesTheInterpreterForEveryValue) {
    Fragment pack([](asmjit::x86::Compiler& cc, const asmjit::x86::Gp& d, const asmjit::x86::Gp& s) {
        emitPackEram(cc, d, s);
    });
    ASSERT_TRUE(pack.ok());
    for (u32 x = 0; x < (1u << 24); ++x) {
        const u32 v = static_cast<u32>(sext24(static_cast<i32>(x)));
        ASSERT_EQ(pack(v), packEram(static_cast<i32>(v))) << std::hex << v;
    }
    // Bits 24-31 that disagree with bit 23 take no part.
    std::mt19937 rng(7);
    for (u32 i = 0; i < 200000; ++i) {
        const u32 v = rng();
        ASSERT_EQ(pack(v), packEram(static_cast<i32>(v))) << std::hex << v;
    }
}

TEST(EramFragments, UnpackingMatchesTheInterpreterForEveryEntry) {
    Fragment value([](asmjit::x86::Compiler& cc, const asmjit::x86::Gp& d, const asmjit::x86::Gp& s) {
        emitEramValue(cc, d, s);
    });
    ASSERT_TRUE(value.ok());
    for (u32 c = 0; c < 0x10000; ++c)
        ASSERT_EQ(static_cast<i32>(value(c | 0xABCD0000u)), eramValue(static_cast<u16>(c))) << std::hex << c;
}

}  // namespace
}  // namespace zoa
