// The kernel dispatcher: when compiled frames start, which compile wins, and
// the compile worker's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers.h"
#include "zoa-native/dispatcher.h"

namespace zoa {
namespace {

using D = Dispatcher<17>;

// A compile function whose kernels count the frames they run.
struct CountingCompiler {
    std::atomic<u32> compiles{0};
    std::atomic<u32> kernelRuns{0};
    CompileFunction fn() {
        return [this](const CompileRequest&) -> Kernel {
            ++compiles;
            return [this](const KernelContext& ctx) {
                ASSERT_NE(ctx.cores, nullptr);
                ++kernelRuns;
            };
        };
    }
};

std::unique_ptr<D> makeDispatcher(bool synchronous) {
    auto d = std::make_unique<D>();
    d->worker.setSynchronous(synchronous);
    d->interpreter.externalClock = 1;
    return d;
}

// One frame as the chip runs it down the compiled path.
void frame(D& d, u32 clocks = 768) {
    d.interpreter.normalizePipelineHeads();
    d.adoptCompile(clocks);
    d.runJit(clocks);
    d.interpreter.sync();
}

TEST(Dispatcher, ConstructionValues) {
    auto d = std::make_unique<D>();
    EXPECT_EQ(d->compiledPath, 1u);
    EXPECT_EQ(d->seenVersion, ~0ull);
    EXPECT_EQ(d->stableFrames, 0u);
    EXPECT_EQ(d->interpreter.programVersion, 1u);
    EXPECT_EQ(d->interpreter.runtime, d->runtimeStore.get());
    EXPECT_EQ(d->interpreter.ownedRuntime, nullptr);
    EXPECT_EQ(d->interpreter.runtime->cores[1].jat, -1);
    EXPECT_TRUE(d->worker.threadRunning());
    EXPECT_FALSE(d->worker.synchronous());
    d->worker.setSynchronous(true);
    EXPECT_FALSE(d->worker.threadRunning());
}

TEST(Dispatcher, CompiledFramesStartAtTheSixtyFourthStableFrame) {
    auto d = makeDispatcher(true);
    CountingCompiler compiler;
    d->setCompileFunction(compiler.fn());
    frame(*d);  // a new program version: interpreted, count starts
    for (u32 i = 1; i < D::STABLE_FRAMES; ++i) frame(*d);
    EXPECT_EQ(compiler.compiles, 0u);
    EXPECT_EQ(d->interpretedFrames, 64u);
    frame(*d);
    EXPECT_EQ(compiler.compiles, 1u);
    EXPECT_EQ(compiler.kernelRuns, 1u);
    EXPECT_EQ(d->kernelFrames, 1u);
    frame(*d);
    frame(*d);
    EXPECT_EQ(compiler.compiles, 1u);  // the entry's key still matches
    EXPECT_EQ(d->kernelFrames, 3u);
    EXPECT_EQ(d->compileRequests, 1u);
    EXPECT_EQ(d->compilesWithKernel, 1u);
    EXPECT_EQ(d->compilesWithoutKernel, 0u);
    EXPECT_EQ(d->interpretedFrames, 64u);

    // A program change starts the count again.
    d->interpreter.setWord(5, test::word(1, 3, 0x40));
    for (u32 i = 0; i < D::STABLE_FRAMES; ++i) frame(*d);
    EXPECT_EQ(d->kernelFrames, 3u);
    frame(*d);
    EXPECT_EQ(d->kernelFrames, 4u);
    EXPECT_EQ(compiler.compiles, 2u);
}

TEST(Dispatcher, WithoutAKernelFramesRunSequentially) {
    auto d = makeDispatcher(true);  // the stand-in compiler makes no kernel
    for (u32 i = 0; i < 70; ++i) frame(*d);
    EXPECT_EQ(d->kernelFrames, 0u);
    EXPECT_EQ(d->interpretedFrames, 70u);
    EXPECT_EQ(d->compileRequests, 1u);
    EXPECT_EQ(d->compilesWithoutKernel, 1u);
    EXPECT_EQ(d->current().key, d->frameKey(768));
}

TEST(Dispatcher, OwnConditionsKeepFramesInterpreted) {
    auto d = makeDispatcher(true);
    CountingCompiler compiler;
    d->setCompileFunction(compiler.fn());
    d->interpreter.receive = [](u8) { return 0; };
    for (u32 i = 0; i < 70; ++i) frame(*d);
    d->interpreter.receive = nullptr;
    for (u32 i = 0; i < 3; ++i) frame(*d, 769);
    EXPECT_EQ(compiler.compiles, 0u);
    EXPECT_EQ(d->interpretedFrames, 73u);
    frame(*d);
    EXPECT_EQ(compiler.kernelRuns, 1u);
}

TEST(Dispatcher, KeyCoversModeAndClocks) {
    auto d = makeDispatcher(true);
    const CompileKey base = d->frameKey(768);
    EXPECT_EQ(base.version, d->interpreter.programVersion);
    EXPECT_EQ(base.mode & 0xFFFFFFFF, 768u);
    const u64 mode = base.mode >> 32;
    EXPECT_EQ((mode >> 10) & 1, 1u);  // wide program after reset
    EXPECT_EQ((mode >> 16), d->interpreter.runtime->eram.latency);
    d->interpreter.hostWrite(0x2003, 0x40);  // narrow, compressed
    const u64 narrow = d->frameKey(768).mode >> 32;
    EXPECT_EQ((narrow >> 10) & 1, 0u);
    EXPECT_EQ((narrow >> 8) & 1, 1u);
}

// A compiler that holds its first compile until released, recording every key.
struct HeldCompiler {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::vector<u64> clocks;
    CompileFunction fn() {
        return [this](const CompileRequest& r) -> Kernel {
            std::unique_lock lock(m);
            cv.wait(lock, [this] { return released; });
            clocks.push_back(r.clocks);
            cv.notify_all();
            return [](const KernelContext&) {};
        };
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

// Adopts finished compiles until the current entry has `key` (false after 20 s).
bool adoptUntil(D& d, const CompileKey& key) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(d.current().key == key)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        d.adoptCompile(600);
        std::this_thread::yield();
    }
    return true;
}

TEST(Dispatcher, NewestRequestWinsOnTheWorkerThread) {
    auto d = makeDispatcher(false);
    HeldCompiler compiler;
    d->setCompileFunction(compiler.fn());
    for (u32 i = 0; i < D::STABLE_FRAMES; ++i) frame(*d);
    frame(*d, 768);  // under way (held)
    EXPECT_EQ(d->compileRequests, 1u);
    frame(*d, 700);  // recorded as the newer request
    EXPECT_EQ(d->compileRequests, 2u);
    frame(*d, 600);  // replaces it
    EXPECT_EQ(d->compileRequests, 3u);
    frame(*d, 600);  // the same key again: not a new request
    ASSERT_EQ(d->compileRequests, 3u);
    compiler.release();
    // Adopting the first result hands the newest request over.
    ASSERT_TRUE(adoptUntil(*d, d->frameKey(768)));
    ASSERT_TRUE(adoptUntil(*d, d->frameKey(600)));
    {
        std::lock_guard lock(compiler.m);
        EXPECT_EQ(compiler.clocks, (std::vector<u64>{768, 600}));
    }
    const u64 kernels = d->kernelFrames;
    frame(*d, 600);
    EXPECT_EQ(d->kernelFrames, kernels + 1);
    EXPECT_EQ(d->compilesWithKernel, 2u);
}

TEST(Dispatcher, SwitchingToSynchronousCompilesAWaitingRequest) {
    auto d = makeDispatcher(false);
    HeldCompiler compiler;
    compiler.release();
    d->setCompileFunction(compiler.fn());
    for (u32 i = 0; i < 70; ++i) frame(*d);
    d->worker.setSynchronous(true);
    EXPECT_FALSE(d->worker.threadRunning());
    frame(*d);
    EXPECT_EQ(d->current().key, d->frameKey(768));
    EXPECT_GT(d->kernelFrames, 0u);
    d->worker.setSynchronous(false);
    EXPECT_TRUE(d->worker.threadRunning());
}

TEST(Dispatcher, DestroyedWhileACompileRuns) {
    HeldCompiler compiler;
    {
        auto d = makeDispatcher(false);
        d->setCompileFunction(compiler.fn());
        for (u32 i = 0; i < 65; ++i) frame(*d);
        EXPECT_EQ(d->compileRequests, 1u);
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            compiler.release();
        });
        d.reset();  // joins the worker once its compile returns
        releaser.join();
    }
    std::lock_guard lock(compiler.m);
    EXPECT_LE(compiler.clocks.size(), 1u);
}

}  // namespace
}  // namespace zoa
