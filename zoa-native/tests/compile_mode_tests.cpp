// The chip compiling on its own thread against the chip compiling inside the
// frame: kernels are exact, so where a compile runs changes no state, only
// the frame from which a kernel runs.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_diff.h"

namespace zoa_native {
namespace {

using ChipPtr = std::unique_ptr<ChipBase, void (*)(ChipBase*)>;

u64 compiledFrames(const ChipPtr& c) {
    u64 s[5];
    c->stats(s);
    return s[1];
}

// Whether the program reaches compiled frames of 768 clocks at all (the gate
// may refuse it).
bool compiles(const zoa::test::KernelProgram& p) {
    ChipPtr c(zoa_native_create(17, 1, 0), zoa_native_destroy);
    zoa::test::loadKernelProgram(p, static_cast<Chip<17>*>(c.get())->interpreter());
    for (u32 f = 0; f < 70; ++f) {
        c->runProgram(768);
        c->sync();
    }
    return compiledFrames(c) > 0;
}

TEST(CompileMode, CompilingOnTheChipThreadChangesNoState) {
    u32 programs = 0;
    for (u32 seed = 500; programs < 3 && seed < 560; ++seed) {
        const zoa::test::KernelProgram p = zoa::test::makeKernelProgram(seed);
        if (!compiles(p)) continue;
        ++programs;
        SCOPED_TRACE(seed);
        ChipPtr inFrame(zoa_native_create(17, 1, 0), zoa_native_destroy);
        ChipPtr onThread(zoa_native_create(17, 1, 1), zoa_native_destroy);
        for (ChipBase* c : {inFrame.get(), onThread.get()})
            zoa::test::loadKernelProgram(p, static_cast<Chip<17>*>(c)->interpreter());
        u32 frame = 0;
        // Runs both until the chip compiling on its thread has run a kernel.
        auto untilCompiled = [&] {
            const u64 before = compiledFrames(onThread);
            for (u32 n = 0; n < 100000 && compiledFrames(onThread) == before; ++n, ++frame) {
                for (ChipBase* c : {inFrame.get(), onThread.get()}) c->runProgram(768);
                ASSERT_EQ(inFrame->dumpState(frame, 768), onThread->dumpState(frame, 768)) << frame;
                ASSERT_EQ(inFrame->dintEdgeCount(), onThread->dintEdgeCount()) << frame;
                for (ChipBase* c : {inFrame.get(), onThread.get()}) {
                    c->sync();
                    c->drainDintEdges();
                }
            }
            EXPECT_GT(compiledFrames(onThread), before);
        };
        untilCompiled();
        // A structural change part-way: another operand address.
        const u32 slot = 600;
        const u32 w = zoa::test::word(0, (p.words[0][slot] >> 10 & 0xFF) ^ 0x11, 0x35);
        for (ChipBase* c : {inFrame.get(), onThread.get()}) c->writePMem32(slot, w);
        untilCompiled();
        EXPECT_GT(compiledFrames(inFrame), 0u);
        std::vector<u8> a, b;
        ASSERT_TRUE(inFrame->exportImage(a));
        ASSERT_TRUE(onThread->exportImage(b));
        EXPECT_EQ(a, b);
    }
    EXPECT_EQ(programs, 3u);
}

}  // namespace
}  // namespace zoa_native
