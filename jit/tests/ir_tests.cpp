// The code-generation layer: merging register copies keeps every value an
// instruction reads, wherever the merge would let a copy and its source
// disagree.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "jit/codegen.h"
#include "jit/ir.h"
#include "jit/runtime.h"

namespace jit_test {
namespace {

using namespace asmjit;

// The body gets the input in `s`; the function leaves `s` in the run
// context's step count and hands over to nothing.
struct CopyCase {
    const char* name;
    std::function<void(x86::Compiler&, x86::Gp s)> body;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> in_out;
};

std::uint32_t run(const CopyCase& c, std::uint32_t in) {
    auto made = sh4_jit::codegen::new_module();
    EXPECT_TRUE(made);
    sh4_jit::ir::Function f(*made->first, false);
    x86::Compiler& cc = f.cc;
    x86::Gp s = cc.newGpd();
    cc.mov(s, x86::dword_ptr(f.ctx, sh4_jit::codegen::RC_CYCLES));
    c.body(cc, s);
    x86::Gp out = cc.newUInt64();
    cc.mov(out.r32(), s);
    cc.mov(x86::qword_ptr(f.ctx, sh4_jit::codegen::RC_STEPS), out);
    x86::Gp none = cc.newUInt64();
    cc.xor_(none.r32(), none.r32());
    cc.ret(none);
    auto code = made->first->define(f);
    EXPECT_TRUE(code) << c.name;
    if (!code) return 0;
    sh4_jit::codegen::RunContext ctx;
    ctx.cycles = in;
    sh4_jit::runtime::call_compiled(*code, &ctx);
    return std::uint32_t(ctx.steps);
}

TEST(Ir, MergedCopiesKeepWhatEachInstructionReads) {
    // clang-format off
    const std::vector<CopyCase> cases = {
        {"a copy modified and moved back", [](x86::Compiler& cc, x86::Gp s) {
             x86::Gp t = cc.newGpd();
             cc.mov(t, s); cc.add(t, 1); cc.mov(s, t);
         }, {{5, 6}}},
        {"the source read before the copy goes back", [](x86::Compiler& cc, x86::Gp s) {
             x86::Gp t = cc.newGpd(), u = cc.newGpd();
             cc.mov(t, s); cc.add(t, 1); cc.mov(u, s); cc.mov(s, t); cc.sub(s, u);
         }, {{5, 1}}},
        {"a copy modified and never moved back", [](x86::Compiler& cc, x86::Gp s) {
             x86::Gp t = cc.newGpd();
             cc.mov(t, s); cc.add(t, 5); cc.sub(s, t);
         }, {{9, 0xFFFFFFFB}}},
        {"the source written while a read-only copy lives", [](x86::Compiler& cc, x86::Gp s) {
             x86::Gp t = cc.newGpd();
             cc.mov(t, s); cc.mov(s, 7); cc.add(s, t);
         }, {{9, 16}}},
        {"the target read after the value's definition", [](x86::Compiler& cc, x86::Gp s) {
             x86::Gp v = cc.newGpd();
             cc.mov(v, 3); cc.add(v, s); cc.mov(s, v);
         }, {{9, 12}}},
        {"the move back skipped on one path", [](x86::Compiler& cc, x86::Gp s) {
             x86::Gp t = cc.newGpd();
             Label skip = cc.newLabel();
             cc.mov(t, s); cc.add(t, 1);
             cc.test(s, 1); cc.jnz(skip);
             cc.mov(s, t);
             cc.bind(skip);
         }, {{8, 9}, {7, 7}}},
        {"a copy read through its byte view", [](x86::Compiler& cc, x86::Gp s) {
             x86::Gp t = cc.newGpd(), r = cc.newGpd();
             cc.mov(t, s); cc.movzx(r, t.r8()); cc.shr(s, 8); cc.add(s, r);
         }, {{0x1234, 0x12 + 0x34}}},
    };
    // clang-format on
    for (const CopyCase& c : cases)
        for (auto [in, out] : c.in_out) EXPECT_EQ(run(c, in), out) << c.name << " with input " << in;
}

// A condition put into a register as 0 or 1 is dropped only where every
// path writes the register again first, and moves past a jump only when the
// jump's target does not read it; the cases read it on one path only (after
// a jump of another spelling, a jump back, a fall-through) or on both.
TEST(Ir, AConditionInARegisterStaysWhereAPathReadsIt) {
    using Way = std::function<void(x86::Compiler&, x86::Gp s, x86::Gp t)>;
    using Jump = std::function<void(x86::Compiler&, x86::Gp s, Label to)>;
    const auto condition = [](x86::Compiler& cc, x86::Gp s) {
        x86::Gp t = cc.newGpd(), b = cc.newGpb();
        cc.cmp(s, 0);
        cc.sete(b);
        cc.movzx(t, b);
        return t;
    };
    // T = (s == 0), then a jump: `fall` where it falls through, `taken` where it goes.
    const auto two_ways = [&](Jump jump, Way fall, Way taken) {
        return [=](x86::Compiler& cc, x86::Gp s) {
            x86::Gp t = condition(cc, s);
            Label other = cc.newLabel(), end = cc.newLabel();
            jump(cc, s, other);
            fall(cc, s, t);
            cc.jmp(end);
            cc.bind(other);
            taken(cc, s, t);
            cc.bind(end);
        };
    };
    const Jump jz = [](x86::Compiler& cc, x86::Gp, Label to) { cc.jz(to); };
    const Jump jnz = [](x86::Compiler& cc, x86::Gp, Label to) { cc.jnz(to); };
    const Jump jc = [](x86::Compiler& cc, x86::Gp s, Label to) { cc.cmp(s, 1); cc.jc(to); };
    const auto t_plus = [](std::int32_t k) -> Way {
        return [k](x86::Compiler& cc, x86::Gp s, x86::Gp t) { cc.lea(s, x86::ptr(t.r64(), k)); };
    };
    const auto set_to = [](std::uint32_t k, bool add) -> Way {
        return [k, add](x86::Compiler& cc, x86::Gp s, x86::Gp t) {
            cc.mov(t, k);
            if (add)
                cc.add(s, t);
            else
                cc.mov(s, t);
        };
    };
    // clang-format off
    const std::vector<CopyCase> cases = {
        {"read where a jz goes", two_ways(jz, set_to(7, false), t_plus(10)), {{0, 11}, {3, 7}}},
        {"read where a jc goes", two_ways(jc, set_to(7, false), t_plus(10)), {{0, 11}, {3, 7}}},
        {"read after a jump back", [&](x86::Compiler& cc, x86::Gp s) {
             x86::Gp n = cc.newGpd();
             cc.mov(n, 2);
             Label again = cc.newLabel();
             cc.bind(again);
             cc.add(s, n);
             x86::Gp t = condition(cc, s);
             cc.sub(n, 1); cc.jnz(again);
             cc.add(s, t);
         }, {{0, 3}, {static_cast<std::uint32_t>(-3), 1}}},
        {"read only where a jump falls through", two_ways(jz, t_plus(20), set_to(9, true)), {{0, 9}, {3, 20}}},
        {"read on both ways of a jump", two_ways(jz, t_plus(20), t_plus(30)), {{0, 31}, {3, 20}}},
        {"written again on both paths", two_ways(jnz, set_to(7, false), set_to(9, true)), {{0, 7}, {3, 12}}},
    };
    // clang-format on
    for (const CopyCase& c : cases)
        for (auto [in, out] : c.in_out) EXPECT_EQ(run(c, in), out) << c.name << " with input " << in;
}

}  // namespace
}  // namespace jit_test
