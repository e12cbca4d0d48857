// External-RAM code of the frame kernels: the value fragments run as tiny
// compiled functions against the interpreter's own functions.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "helpers.h"
#include "kernel_diff.h"
#include "zoa-native/emitter.h"
#include "zoa-native/state.h"

namespace zoa {
namespace {

using Fn = u32 (*)(u32);

// A function u32(u32) made of one fragment.
class Fragment {
  public:
    // Builds the function around whatever code `emit` produces: `emit` receives the compiler, then
    // the destination register, then the source, and must leave its result in the destination.
    // Nothing is thrown or reported when assembly fails; `fn_` stays null, so a test has to check
    // `ok()` before its first call.
    template <class Emit>
    explicit Fragment(Emit&& emit) {
        asmjit::CodeHolder code;
        // The code is laid out for the environment of the same runtime that later takes it in
        // `add`.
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
    // The machine code belongs to the runtime, not to `code`, which is gone once the constructor
    // returns, so it has to be handed back here.
    ~Fragment() {
        if (fn_) jitRuntime().release(fn_);
    }
    // A copy would hold the same `fn_`, and the two destructors would release it twice.
    Fragment(const Fragment&) = delete;
    Fragment& operator=(const Fragment&) = delete;
    // Calls through `fn_` without a null check; valid only once `ok()` has returned true.
    u32 operator()(u32 x) const { return fn_(x); }
    bool ok() const { return fn_ != nullptr; }

  private:
    Fn fn_ = nullptr;
};

// The shift forms the host can run: the plain one, and BMI2's where it exists.
std::vector<bool> shiftForms() {
    std::vector<bool> forms{false};
    // The BMI2 form is added only on a host that has it, since running those instructions
    // elsewhere would fault.
    if (hostHasBmi2()) forms.push_back(true);
    return forms;
}

TEST(EramFragments, PackingMatchesTheInterpreterForEveryValue) {
    for (const bool bmi2 : shiftForms()) {
        SCOPED_TRACE(bmi2 ? "bmi2" : "plain shifts");
        Fragment pack([bmi2](asmjit::x86::Compiler& cc, const asmjit::x86::Gp& d, const asmjit::x86::Gp& s) {
            emitPackEram(cc, d, s, bmi2);
        });
        ASSERT_TRUE(pack.ok());
        for (u32 x = 0; x < (1u << 24); ++x) {
            // The 24-bit pattern is passed sign-extended, the way the interpreter holds it:
            // 0x800000 goes in as 0xFF800000, 0x7FFFFF unchanged.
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
}

TEST(EramFragments, UnpackingMatchesTheInterpreterForEveryEntry) {
    for (const bool bmi2 : shiftForms()) {
        SCOPED_TRACE(bmi2 ? "bmi2" : "plain shifts");
        Fragment value([bmi2](asmjit::x86::Compiler& cc, const asmjit::x86::Gp& d, const asmjit::x86::Gp& s) {
            emitEramValue(cc, d, s, bmi2);
        });
        ASSERT_TRUE(value.ok());
        // The interpreter's function takes a u16, while the fragment gets a whole 32-bit register.
        // The 0xABCD in the upper half makes the test fail if the fragment lets those bits into
        // its result.
        for (u32 c = 0; c < 0x10000; ++c)
            ASSERT_EQ(static_cast<i32>(value(c | 0xABCD0000u)), eramValue(static_cast<u16>(c)))
                << std::hex << c;
    }
}

// The emitted write phase against EramRuntime::writePhase in every mode and
// both phases, over random old words and entries.
TEST(EramFragments, WritePhaseMatchesTheInterpreterInEveryMode) {
    using WriteFn = void (*)(KernelFrame*, u32, u32);
    // `rt` is written only by the emitted code and `ref` only by the interpreter, so the two can
    // be compared after each write.
    auto rt = std::make_unique<Runtime<17>>();
    auto ref = std::make_unique<Runtime<17>>();
    std::mt19937 rng(11);
    for (u32 combo = 0; combo < 16; ++combo) {
        EramRuntime<17>& e = rt->eram;
        // Bits 0-1 of `combo` become bits 5-6 of `mm`, bit 2 is `cmp` and bit 3 is `sb`. Combo 6,
        // for example, gives `mm` 0x40 with `cmp` 1 and `sb` 0.
        e.mm = static_cast<u8>((combo & 3) << 5);
        e.cmp = (combo >> 2) & 1;
        e.sb = (combo >> 3) & 1;
        e.updateMode();
        ref->eram.mm = e.mm;
        ref->eram.cmp = e.cmp;
        ref->eram.sb = e.sb;
        ref->eram.updateMode();
        // The mode and the phase are fixed when the code is emitted, not read at run time, so each
        // of the 16 combinations needs its own two functions. This must follow `updateMode`,
        // because `latency` is read from the updated state.
        const EramMode mode = EramMode::of(e.mm, e.cmp != 0, e.sb != 0, e.latency);
        for (const bool high : {false, true}) {
            asmjit::CodeHolder code;
            code.init(jitRuntime().environment());
            asmjit::x86::Compiler cc(&code);
            asmjit::FuncNode* fn =
                cc.addFunc(asmjit::FuncSignatureT<void, KernelFrame*, u32, u32>(asmjit::CallConvId::kHost));
            const asmjit::x86::Gp frame = cc.newUIntPtr(), address = cc.newUInt32(), value = cc.newUInt32();
            const asmjit::x86::Gp state = cc.newUIntPtr();
            fn->setArg(0, frame);
            fn->setArg(1, address);
            fn->setArg(2, value);
            // Loads the state pointer from offset 0 of the frame, so this test depends on
            // `runtime` being the first member of KernelFrame.
            cc.mov(state, asmjit::x86::ptr(frame, 0));
            emitEramWritePhase<17>(cc, mode, state, frame, address, high, value);
            cc.ret();
            cc.endFunc();
            ASSERT_EQ(cc.finalize(), asmjit::kErrorOk);
            WriteFn f = nullptr;
            ASSERT_EQ(jitRuntime().add(&f, &code), asmjit::kErrorOk);
            KernelFrame k;
            k.runtime = rt.get();
            k.eramWords = e.words;
            k.eramCompanion = e.companion;
            for (u32 i = 0; i < 2000; ++i) {
                const u32 a = rng() & 0x7FFFF;  // bits beyond the width take no part
                const u32 v = rng();
                const u32 word = static_cast<u32>(sext24(static_cast<i32>(rng())));
                const u16 entry = static_cast<u16>(rng());
                // Both sides start from the same random word and companion entry. A phase may
                // replace only part of an element, so the old contents matter as much as the value
                // written.
                e.words[a & EramRuntime<17>::MASK] = ref->eram.words[a & EramRuntime<17>::MASK] = word;
                e.companion[a & EramRuntime<17>::MASK] = ref->eram.companion[a & EramRuntime<17>::MASK] =
                    entry;
                f(&k, a, v);
                ref->eram.writePhase(a, high ? 1 : 0, static_cast<i32>(v));
                ASSERT_EQ(e.words[a & EramRuntime<17>::MASK], ref->eram.words[a & EramRuntime<17>::MASK])
                    << "mode " << combo << " high " << high;
                ASSERT_EQ(e.companion[a & EramRuntime<17>::MASK],
                          ref->eram.companion[a & EramRuntime<17>::MASK])
                    << "mode " << combo << " high " << high;
            }
            // `f` is a plain pointer with no owner, so it is released before the next phase
            // assembles its own function.
            jitRuntime().release(f);
        }
    }
}

// Mode combinations: bits 0-1 mm >> 5, bit 2 compression, bit 3 sb.
constexpr u32 PLAIN = 0, HALF = 1, PACKED = 4 | 2;

// Core 1 carries external-RAM fields from `at` on, one per slot, among
// multiply-accumulates; the registers are seeded so that nothing is in flight.
struct EramCase {
    const char* name;
    // Uses the bit layout given above: PACKED is 6, which is `mm` 0x40 with compression on.
    u32 mode;
    u32 at;
    // The first value is the command; the next four carry the address offset in pieces of 5, 5, 5
    // and 4 bits, lowest first. So {0x10, 5, 0, 0, 4} gives 5 + (4 << 15) = 0x20005, and 31, 31,
    // 31, 15 gives 0x7FFFF.
    std::vector<u32> fields;
    u32 pos = 0;
    u32 vo = 0;
    u32 ho = 0;
    u64 csc = 0;             // distance of the previous start before the frame's clock 0
    bool readLatch = false;  // copy the read latch into IRAM after the commit
};

// The case is captured by value, so the setup does not depend on the caller's object. The
// generator is created inside with a fixed seed, so every chip the setup is applied to gets the
// same program, memory and latches.
test::Setup setupOf(const EramCase& k) {
    return [k](Interpreter<17>& c) {
        std::mt19937 rng(3);
        for (u32 slot = 0; slot < 760; ++slot)
            c.setWord(1024 + slot, test::word(0, rng() & 0xFF, rng() & 0x3FF));
        // Replaces the filler from slot `at` on. Each field sits above the multiply-accumulate
        // bits, from bit 23 up, so the slot still does its arithmetic.
        for (size_t i = 0; i < k.fields.size(); ++i)
            c.setWord(static_cast<u16>(1024 + k.at + i), test::word(0, i & 0xFF, 0x40) | k.fields[i] << 23);
        if (k.readLatch) c.setWord(static_cast<u16>(1024 + k.at + 14), test::word(13, 0xCC, 3));
        c.flushSchedule();
        test::setEramMode(c, k.mode);
        EramRuntime<17>& e = c.runtime->eram;
        // Random contents everywhere make an access to a wrong address show up as a wrong value.
        for (u32 i = 0; i < EramRuntime<17>::SIZE; ++i) {
            e.words[i] = static_cast<u32>(sext24(static_cast<i32>(rng())));
            e.companion[i] = static_cast<u16>(rng());
        }
        e.pos = k.pos;
        e.vo = k.vo;
        e.ho = k.ho;
        e.wl = sext24(static_cast<i32>(rng()));
        e.rl = sext24(static_cast<i32>(rng()));
        e.rp = static_cast<u16>(rng());
        e.ea = rng() & 0x7FFFF;
        e.cyc = 1000;
        e.ncc = 990;
        // Places the previous start `csc` clocks before the frame, which begins at cycle 1000.
        // With `csc` 2 it is cycle 998, so a command at slot 10 starts 12 clocks later; with 3 the
        // distance is 13.
        e.csc = 1000 - k.csc;
    };
}

// Address stages against the interpreter stepping every clock.
TEST(EramKernel, AddressStagesMatchTheSteppedInterpreter) {
    // clang-format off
    const std::vector<EramCase> cases = {
        {"ring position near the top, ioan 0x20", PLAIN, 10, {0x08, 0, 1, 0, 0}, 0x7FFF0},
        {"ioan 0x7FFFF in plain mode", PLAIN, 10, {0x08, 31, 31, 31, 15}, 0x12345},
        {"masked-relative, ioan 0x0421", PACKED, 10, {0x18, 1, 1, 1, 0}, 0x5A5A5, 0x12345000},
        {"masked-relative, ioan 0x0521 (bank)", PACKED, 10, {0x18, 1, 9, 1, 0}, 0x5A5A5, 0x12345000},
        {"masked-relative half mode, bank", HALF, 10, {0x18, 1, 9, 1, 0}, 0x5A5A5, 0x6789A000},
        {"address stage at clock 757", PACKED, 752, {0x08, 3, 0, 0, 0}, 0x100, 0, 0, 40},
        {"write with its issue at clock 757", HALF, 752, {0x10, 3, 0, 0, 0}, 0x100},
        {"packed read 12 clocks after the previous start", PACKED, 10, {0x08, 1, 0, 0, 0}, 7, 0, 0, 2},
        {"packed read 13 clocks after the previous start", PACKED, 10, {0x08, 1, 0, 0, 0}, 7, 0, 0, 3},
        {"packed reads 12 clocks apart", PACKED, 10,
         {0x08, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 2, 0, 0, 0}, 7},
        {"packed reads 13 clocks apart", PACKED, 10,
         {0x08, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 2, 0, 0, 0}, 7, 0, 0, 0, true},
        {"deferred restart at latency 4", PLAIN, 10, {0x10, 1, 0, 0, 0x08, 2, 0, 0, 0}, 0x40},
        {"back-to-back packed writes", PACKED, 10, {0x10, 1, 0, 0, 0, 0x10, 2, 0, 0, 0}, 0x40},
        {"address bits 17 and 18 at width 17", PLAIN, 10, {0x10, 5, 0, 0, 4}, 0, 0, 0x100},
    };
    // clang-format on
    for (const EramCase& k : cases) {
        std::string diff;
        EXPECT_TRUE(test::kernelMatchesStepped(setupOf(k), 768, diff)) << k.name;
        EXPECT_EQ(diff, "") << k.name;
    }
}

// A core that runs off its program while a command is under way: its end
// node, once the controller has settled, is one node for clocks 23 to 753,
// and the kernel tests the clock to hand over to the twin that carries the
// frame's last clocks.
TEST(EramKernel, AnEndNodeHandsOverToItsClockedTwinAtTheLateClocks) {
    for (const u32 mode : {PLAIN, PACKED}) {
        const EramCase k{"read", mode, 10, {0x08, 3, 1, 0, 0}};
        const test::Setup setup = [k](Interpreter<17>& c) {
            setupOf(k)(c);
            // The branch takes slot 12, inside the command's slots 10 to 14, so the core leaves
            // for slot 766 with the command unfinished.
            c.setWord(1024 + 12, test::control(Instr::Branch, false, 766));
            // `setupOf` has already flushed its own words; the branch was set after that and needs
            // a flush of its own.
            c.flushSchedule();
        };
        CompileRequest r;
        auto d = std::make_unique<Dispatcher<17>>();
        d->interpreter.externalClock = 1;
        setup(d->interpreter);
        d->fillRequest(r, 768);
        ProgramSnapshot s = r.snapshot;
        decodeSnapshot(s);
        // Builds core 1's graph directly from the decoded snapshot to check its shape; the
        // compiled kernel itself is run further down.
        const CoreProgram g = CoreProgram::build(s, 1, 768, {}, true);
        // One node per clock would need hundreds; staying below 40 shows that the long tail is
        // shared.
        EXPECT_LT(g.nodes.size(), 40u);
        EXPECT_TRUE(g.multiClockTwin);
        u32 twins = 0;
        for (const CoreProgram::Node& n : g.nodes) {
            // A negative `twin` means the node has none; otherwise it is an index into `g.nodes`.
            if (n.twin < 0) continue;
            ++twins;
            const CoreProgram::Node& t = g.nodes[static_cast<size_t>(n.twin)];
            EXPECT_TRUE(n.isEnd);
            // Clocks 23 to 753 are 731 clocks, hence the bound of 700.
            EXPECT_GT(n.activeClocks.count(), 700u);
            EXPECT_EQ(t.state.clock, CoreProgram::EXACT_FROM);
            EXPECT_EQ(t.activeClocks.count(), 1u);
            EXPECT_TRUE(t.activeClocks.test(CoreProgram::EXACT_FROM));
        }
        EXPECT_EQ(twins, 1u);
        // Clocks count from 0, so a 754-clock frame ends on clock 753, the last one of the shared
        // node, while 755 runs one clock past it.
        for (const u32 clocks : {754u, 755u, 756u, 768u}) {
            std::string diff;
            EXPECT_TRUE(test::kernelMatchesStepped(setup, clocks, diff)) << mode << " " << clocks;
            EXPECT_EQ(diff, "") << mode << " " << clocks;
        }
    }
}

// At width 17 an index keeps its low 17 bits: 0x20005 and 0x60005 (address
// bit 17 from the fourth part, bit 18 from the bank) reach element 5.
TEST(EramKernel, AnIndexKeepsTheLowBitsOfTheWidth) {
    for (const u32 bank : {0u, 0x100u}) {
        EramCase k{"write", PLAIN, 10, {0x10, 5, 0, 0, 4}, 0, 0, bank};
        auto d = std::make_unique<Dispatcher<17>>();
        d->worker.setSynchronous(true);
        d->interpreter.externalClock = 1;
        setupOf(k)(d->interpreter);
        d->interpreter.flushSchedule();
        // Read after the flush, so that it matches the program about to run. Together with the
        // stable-frame count it presents the program as already settled, which lets the very first
        // `runJit` use compiled code.
        d->seenVersion = d->interpreter.programVersion;
        d->stableFrames = Dispatcher<17>::STABLE_FRAMES;
        const i32 wl = d->interpreter.runtime->eram.wl;
        d->runJit(768);
        // Without this check a frame that was interpreted instead could pass the test.
        ASSERT_EQ(d->compiledFrames, 1u);
        // The full 19-bit address stays in `ea`: the bank 0x100 adds 0x40000 to 0x20005. Only the
        // array index is cut to 17 bits, and both addresses then give 5.
        EXPECT_EQ(d->interpreter.runtime->eram.ea, bank ? 0x60005u : 0x20005u);
        EXPECT_EQ(static_cast<i32>(d->interpreter.runtime->eram.words[5]), wl);
    }
}

}  // namespace
}  // namespace zoa
