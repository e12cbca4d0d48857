// The kernel dispatcher: when compiled frames start, which compile wins and
// is adopted, the kernel's frame, and the compile worker's thread. The
// kernels are real code in the process-wide runtime, each adding to a MUL
// word that the (empty) program never touches, so that its runs are counted
// in the chip state itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "helpers.h"
#include "kernel_helpers.h"
#include "zoa-native/dispatcher.h"

namespace zoa {
namespace {

using D = Dispatcher<17>;

// MUL word 7 counts the kernel runs.
i32 kernelRuns(const D& d) { return d.interpreter.runtime->mul[7]; }

// A compile function making one counting kernel per request, or none.
struct CountingCompiler {
    // Atomic because the compile function may run on the worker's thread while the test reads the
    // count.
    std::atomic<u32> compiles{0};
    // When false, the result carries its key but no code, which is how a failed compile looks to
    // the dispatcher.
    bool withKernel = true;
    // The returned function keeps a pointer to this object, which must therefore exist as long as
    // a compile can run.
    CompileFunction fn(const D& d) {
        // Worked out once here and captured by value, so that a compile does not have to reach
        // into the dispatcher.
        const size_t offset = test::mulOffset(*d.interpreter.runtime, 7);
        return [this, offset](const CompileRequest& r) {
            ++compiles;
            return std::make_unique<Compiled>(r.key, withKernel ? test::addToRuntimeWord(offset, 1) : nullptr);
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
    // The order matters: a finished kernel is adopted before runJit, so it can serve this very
    // frame, and the sync closes the frame as the chip would.
    d.interpreter.normalizePipelineHeads();
    d.adoptCompile(clocks);
    d.runJit(clocks);
    d.interpreter.sync();
}

// Brings a dispatcher with an unchanged program to the point where the next frame may ask for a
// kernel.
void stableFrames(D& d) {
    for (u32 i = 0; i < D::STABLE_FRAMES; ++i) frame(d);
}

TEST(Dispatcher, ConstructionValues) {
    auto d = std::make_unique<D>();
    EXPECT_EQ(d->compiledPath, 1u);
    // No real version equals this, as the program version starts at 1, so the first frame counts
    // as a program change.
    EXPECT_EQ(d->seenVersion, ~0ull);
    EXPECT_EQ(d->stableFrames, 0u);
    EXPECT_EQ(d->lastRequested, CompileKey{});
    EXPECT_EQ(d->currentKernel, nullptr);
    EXPECT_EQ(d->interpreter.programVersion, 1u);
    EXPECT_EQ(d->interpreter.runtime, d->runtimeStore.get());
    EXPECT_EQ(d->interpreter.ownedRuntime, nullptr);
    EXPECT_EQ(d->interpreter.runtime->cores[1].jat, -1);
    // Asynchronous compiling is the default. Switching to synchronous also ends the thread.
    EXPECT_TRUE(d->worker.threadRunning());
    EXPECT_FALSE(d->worker.synchronous());
    d->worker.setSynchronous(true);
    EXPECT_FALSE(d->worker.threadRunning());
}

TEST(Dispatcher, CompiledFramesStartAtTheSixtyFourthStableFrame) {
    auto d = makeDispatcher(true);
    CountingCompiler compiler;
    d->setCompileFunction(compiler.fn(*d));
    stableFrames(*d);  // the frame that sees the version, then 63 more
    EXPECT_EQ(compiler.compiles, 0u);
    EXPECT_EQ(d->interpretedFrames, 64u);
    // In synchronous mode the request is compiled inside this 65th frame, which then already runs
    // the kernel.
    frame(*d);
    EXPECT_EQ(compiler.compiles, 1u);
    EXPECT_EQ(kernelRuns(*d), 1);
    EXPECT_EQ(d->compiledFrames, 1u);
    frame(*d);
    frame(*d);
    EXPECT_EQ(compiler.compiles, 1u);  // the entry's key still matches
    EXPECT_EQ(kernelRuns(*d), 3);
    EXPECT_EQ(d->compiledFrames, 3u);
    EXPECT_EQ(d->compileRequests, 1u);
    EXPECT_EQ(d->compilesWithKernel, 1u);
    EXPECT_EQ(d->compilesWithoutKernel, 0u);
    EXPECT_EQ(d->interpretedFrames, 64u);

    // A program change starts the count again.
    d->interpreter.setWord(5, test::word(1, 3, 0x40));
    // The 64 frames after the change run interpreted, leaving the compiled count at 3, and the
    // next frame compiles again.
    stableFrames(*d);
    EXPECT_EQ(d->compiledFrames, 3u);
    frame(*d);
    EXPECT_EQ(d->compiledFrames, 4u);
    EXPECT_EQ(compiler.compiles, 2u);
}

TEST(Dispatcher, AFailedKeyStaysFailedAndCountsOnce) {
    auto d = makeDispatcher(true);
    CountingCompiler compiler;
    compiler.withKernel = false;
    d->setCompileFunction(compiler.fn(*d));
    // The first 64 frames only build up stability. The other six meet a key that has no kernel and
    // must not ask again.
    for (u32 i = 0; i < 70; ++i) frame(*d);
    EXPECT_EQ(d->compiledFrames, 0u);
    EXPECT_EQ(d->interpretedFrames, 70u);
    EXPECT_EQ(compiler.compiles, 1u);
    EXPECT_EQ(d->compileRequests, 1u);
    EXPECT_EQ(d->compilesWithoutKernel, 1u);
    // The result without a kernel is kept as the current one, and its matching key is what
    // prevents a new request.
    ASSERT_NE(d->currentKernel, nullptr);
    EXPECT_EQ(d->currentKernel->key, d->frameKey(768));
    // Another clock count is another key, compiled anew.
    compiler.withKernel = true;
    // The stability count belongs to the program version, not the clock count, so this frame
    // compiles at once without 64 more frames.
    frame(*d, 700);
    EXPECT_EQ(compiler.compiles, 2u);
    EXPECT_EQ(d->compiledFrames, 1u);
}

TEST(Dispatcher, AThrowingCompileIsKernelLessForItsOwnKey) {
    for (const bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
        auto d = makeDispatcher(synchronous);
        std::atomic<u32> calls{0};
        d->setCompileFunction([&calls](const CompileRequest&) -> std::unique_ptr<Compiled> {
            ++calls;
            throw std::runtime_error("compile failed");
        });
        // In both modes the request comes only with the next frame, issued by the loop below.
        stableFrames(*d);
        // The thread may deliver its result at a later frame, so frames repeat until something is
        // adopted, with a limit against hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!d->currentKernel && std::chrono::steady_clock::now() < deadline) frame(*d);
        ASSERT_NE(d->currentKernel, nullptr);
        // The compile returned nothing, so the dispatcher itself must supply an entry with the
        // requested key. Otherwise the same key would be compiled again and again.
        EXPECT_EQ(d->currentKernel->key, d->frameKey(768));
        EXPECT_EQ(d->currentKernel->entry, nullptr);
        for (u32 i = 0; i < 5; ++i) frame(*d);
        EXPECT_EQ(calls, 1u);
        EXPECT_EQ(d->compilesWithoutKernel, 1u);
        EXPECT_EQ(d->compiledFrames, 0u);
    }
}

TEST(Dispatcher, OwnConditionsKeepFramesInterpreted) {
    auto d = makeDispatcher(true);
    CountingCompiler compiler;
    d->setCompileFunction(compiler.fn(*d));
    // A receive callback keeps frames interpreted, and so does a clock count of 769 further down.
    d->interpreter.receive = [](u8) { return 0; };
    for (u32 i = 0; i < 70; ++i) frame(*d);
    d->interpreter.receive = nullptr;
    for (u32 i = 0; i < 3; ++i) frame(*d, 769);
    EXPECT_EQ(compiler.compiles, 0u);
    // The sum is 70 frames with the callback and 3 of 769 clocks.
    EXPECT_EQ(d->interpretedFrames, 73u);
    // The kernel runs at once, so the stability count went on while the other conditions held
    // frames back.
    frame(*d);
    EXPECT_EQ(kernelRuns(*d), 1);
}

TEST(Dispatcher, KeyCoversModeAndClocks) {
    auto d = makeDispatcher(true);
    const CompileKey base = d->frameKey(768);
    EXPECT_EQ(base.version, d->interpreter.programVersion);
    // The low half of configClocks is the clock count and the high half the mode bits, so two
    // frames differing in either need different kernels.
    EXPECT_EQ(base.configClocks & 0xFFFFFFFF, 768u);
    const u64 bits = base.configClocks >> 32;
    EXPECT_EQ((bits >> 10) & 1, 1u);  // wide program after reset
    // Latency fills the mode bits from 16 upwards, mm the lowest eight, with the compressed flag
    // at bit 8 and the wide flag at bit 10.
    EXPECT_EQ((bits >> 16), d->interpreter.runtime->eram.latency);
    EXPECT_EQ(bits & 0xFF, d->interpreter.runtime->eram.mm);
    d->interpreter.hostWrite(0x2003, 0x40);  // narrow, compressed
    const u64 narrow = d->frameKey(768).configClocks >> 32;
    EXPECT_EQ((narrow >> 10) & 1, 0u);
    EXPECT_EQ((narrow >> 8) & 1, 1u);

    CompileRequest r;
    // Left-over decoded entries in a reused request must be dropped by fillRequest, as they would
    // describe an older program.
    r.snapshot.decoded.resize(3000);
    d->interpreter.setWord(1024 + 9, 0x00ABCDEF);
    d->fillRequest(r, 700);
    EXPECT_EQ(r.key, d->frameKey(700));
    EXPECT_EQ(r.snapshot.words[1][9], d->interpreter.pmem[1][9]);
    EXPECT_EQ(r.snapshot.wideProgram, 0);
    EXPECT_EQ(r.snapshot.latency, d->interpreter.runtime->eram.latency);
    EXPECT_TRUE(r.snapshot.decoded.empty());
}

TEST(Dispatcher, KernelFrameFromTheState) {
    auto d = makeDispatcher(true);
    Runtime<17>& rt = *d->interpreter.runtime;
    // The values run from -0x2000 to 0x5000, so the copies below also cover negative words taken
    // as unsigned bits.
    for (u32 i = 0; i < 8; ++i) rt.mul[i] = static_cast<i32>(0x1000 * (i + 1)) - 0x3000;
    rt.eram.vo = 0x12345;
    // Different positions for the two cores expose a mix-up between them.
    rt.cores[0].iramPos = 7;
    rt.cores[1].iramPos = 300;
    d->interpreter.lastHostIndex[1] = 900;
    d->interpreter.config[1] = 0x40;
    KernelFrame f;
    d->fillFrame(f);
    EXPECT_EQ(f.runtime, &rt);
    EXPECT_EQ(f.iramAtPos[0], &rt.cores[0].iram[7]);
    EXPECT_EQ(f.iramAtPos[1], &rt.cores[1].iram[300]);
    EXPECT_EQ(f.eramWords, rt.eram.words);
    EXPECT_EQ(f.eramCompanion, rt.eram.companion);
    EXPECT_EQ(f.coefTable[1], &d->interpreter.scaledCoef[1][0]);
    EXPECT_EQ(f.opcodeWindow, d->interpreter.eramLookahead);
    EXPECT_EQ(f.program[1], d->interpreter.pmem[1]);
    // Core 0 has had no host index set, which shows as -1, against the 900 given to core 1.
    EXPECT_EQ(f.lastHostSlot[0], -1);
    EXPECT_EQ(f.lastHostSlot[1], 900);
    // The field is the inverse of bit 6: 0x40 in configuration byte 1 gives 0, and a cleared byte
    // gives 1 below.
    EXPECT_EQ(f.cfg1Bit6Clear, 0u);
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(f.coefSource[i], static_cast<u32>(rt.mul[i])) << i;
    // Source 6 is vo shifted up and cut to 23 bits: 0x12345 << 11 is 0x91A2800, which leaves
    // 0x1A2800.
    EXPECT_EQ(f.coefSource[6], (0x12345u << 11) & 0x7FFFFF);
    // Source 7 repeats MUL word 5, here 0x3000, and not word 7.
    EXPECT_EQ(f.coefSource[7], static_cast<u32>(rt.mul[5]));
    EXPECT_EQ(f.zero, 0u);
    d->interpreter.config[1] = 0;
    d->fillFrame(f);
    EXPECT_EQ(f.cfg1Bit6Clear, 1u);

    // Without external RAM the kernel gets no array addresses.
    Dispatcher<0> none;
    // The frame is reused on purpose: its pointers are still set from above, so the nulls must be
    // written explicitly.
    none.fillFrame(f);
    EXPECT_EQ(f.eramWords, nullptr);
    EXPECT_EQ(f.eramCompanion, nullptr);
}

// Slot s's shift byte lies 4096 - 1024 c + s bytes past core c's coefficient table.
TEST(Dispatcher, ShiftBytesFollowTheCoefficientTables) {
    auto d = makeDispatcher(true);
    d->interpreter.setWord(5, test::word(1, 0, 0x40, 1));
    d->interpreter.setWord(1024 + 6, test::word(1, 0, 0x40, 3));
    KernelFrame f;
    d->fillFrame(f);
    for (u32 c = 0; c < 2; ++c)
        for (u32 s : {0u, 5u, 6u, 1023u}) {
            const u8* table = reinterpret_cast<const u8*>(f.coefTable[c]);
            // Kernels reach the shift through the coefficient pointer alone, so the distance is
            // part of the memory layout. Core 0 slot 5 is at byte 4101 and core 1 slot 6 at 4096 -
            // 1024 + 6 = 3078.
            EXPECT_EQ(table[4096 - 1024 * c + s], d->interpreter.slotShift[c][s]) << c << " " << s;
        }
    EXPECT_EQ(d->interpreter.slotShift[0][5], 6);
    EXPECT_EQ(d->interpreter.slotShift[1][6], 3);
}

// A compiler that holds each compile until released, recording each request's clocks.
struct HeldCompiler {
    // Guards released, started and clocks, which the test and the compiling thread share.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    u32 started = 0;
    // Filled after the release, so a compile still being held does not appear here yet.
    std::vector<u64> clocks;
    size_t offset = 0;
    CompileFunction fn(const D& d) {
        offset = test::mulOffset(*d.interpreter.runtime, 7);
        return [this](const CompileRequest& r) {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            // Waiting gives up the mutex, which lets waitStarted and release get in while the
            // compile is held.
            cv.wait(lock, [this] { return released; });
            clocks.push_back(r.key.configClocks & 0xFFFFFFFF);
            return std::make_unique<Compiled>(r.key, test::addToRuntimeWord(offset, 1));
        };
    }
    // The flag is never cleared, so later compiles pass straight through. Calling it before the
    // first request makes a compiler that does not hold at all.
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    void waitStarted() {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return started > 0; });
    }
};

// Adopts finished compiles until the worker is idle (false after 20 s).
bool adoptUntilIdle(D& d, u32 clocks) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The worker stays busy until its result is taken by adoptCompile, so polling the flag alone
    // would never finish.
    while (d.worker.busy) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        d.adoptCompile(clocks);
        std::this_thread::yield();
    }
    return true;
}

TEST(Dispatcher, OfThreeRequestsWhileCompilingOnlyTheThirdIsCompiled) {
    auto d = makeDispatcher(false);
    HeldCompiler compiler;
    d->setCompileFunction(compiler.fn(*d));
    stableFrames(*d);
    frame(*d, 768);  // issued, held on the thread
    // The first compile must be under way before more requests come, or they could replace it
    // instead of queueing behind it.
    compiler.waitStarted();
    EXPECT_EQ(d->compileRequests, 1u);
    frame(*d, 700);  // queued
    frame(*d, 650);  // queued, replacing it
    frame(*d, 600);  // queued, replacing that
    EXPECT_EQ(d->compileRequests, 4u);
    frame(*d, 600);  // the same key again: nothing
    EXPECT_EQ(d->compileRequests, 4u);
    // A repeated key adds neither a request nor a new generation.
    EXPECT_EQ(d->worker.issued, 4u);
    compiler.release();
    // Adoption runs with 600 clocks, the count of the last request, so that its result matches the
    // key.
    ASSERT_TRUE(adoptUntilIdle(*d, 600));
    {
        std::lock_guard lock(compiler.m);
        // The clocks 700 and 650 are absent because the queue holds a single request and each
        // newer one overwrites it.
        EXPECT_EQ(compiler.clocks, (std::vector<u64>{768, 600}));
    }
    // The superseded result was neither adopted nor counted.
    EXPECT_EQ(d->compilesWithKernel, 1u);
    ASSERT_NE(d->currentKernel, nullptr);
    EXPECT_EQ(d->currentKernel->key, d->frameKey(600));
    const u64 kernels = d->compiledFrames;
    frame(*d, 600);
    EXPECT_EQ(d->compiledFrames, kernels + 1);
    // The kernel ran once, so the frames during the held compile were interpreted.
    EXPECT_EQ(kernelRuns(*d), 1);
}

TEST(Dispatcher, AStaleResultIsDroppedAndTheCurrentKernelKept) {
    auto d = makeDispatcher(false);
    HeldCompiler compiler;
    compiler.release();
    d->setCompileFunction(compiler.fn(*d));
    stableFrames(*d);
    frame(*d, 768);
    ASSERT_TRUE(adoptUntilIdle(*d, 768));
    ASSERT_NE(d->currentKernel, nullptr);
    // Kept for comparing identity: an equal key would not show whether the kernel had been
    // replaced.
    const Compiled* current = d->currentKernel.get();
    frame(*d, 768);
    EXPECT_EQ(kernelRuns(*d), 1);
    // The request is for 700 clocks, while the 768-clock kernel stays current.
    frame(*d, 700);  // requests a kernel for 700 clocks
    EXPECT_EQ(d->compileRequests, 2u);
    // The frames go back to 768 clocks before it is adopted: the result is stale.
    ASSERT_TRUE(adoptUntilIdle(*d, 768));
    EXPECT_EQ(d->currentKernel.get(), current);
    // A stale result is left out of both counters, though its request was counted.
    EXPECT_EQ(d->compilesWithKernel, 1u);
    EXPECT_EQ(d->compilesWithoutKernel, 0u);
    frame(*d, 768);
    EXPECT_EQ(kernelRuns(*d), 2);
}

TEST(Dispatcher, SwitchingToSynchronousCompilesAWaitingRequest) {
    auto d = makeDispatcher(false);
    HeldCompiler compiler;
    compiler.release();
    d->setCompileFunction(compiler.fn(*d));
    // Enough frames to issue a request. Whether its result arrives within them depends on the
    // thread, so nothing is checked yet.
    for (u32 i = 0; i < 70; ++i) frame(*d);
    d->worker.setSynchronous(true);
    EXPECT_FALSE(d->worker.threadRunning());
    // After the switch no compile is left running elsewhere, so a single frame is enough to adopt
    // the kernel.
    frame(*d);
    ASSERT_NE(d->currentKernel, nullptr);
    EXPECT_EQ(d->currentKernel->key, d->frameKey(768));
    EXPECT_GT(d->compiledFrames, 0u);
    d->worker.setSynchronous(false);
    EXPECT_TRUE(d->worker.threadRunning());
}

TEST(Dispatcher, DestroyedWhileACompileRuns) {
    // Declared outside the block so that it outlives the dispatcher, whose thread may still be
    // using its mutex.
    HeldCompiler compiler;
    {
        auto d = makeDispatcher(false);
        d->setCompileFunction(compiler.fn(*d));
        for (u32 i = 0; i < 65; ++i) frame(*d);
        EXPECT_EQ(d->compileRequests, 1u);
        // Destruction waits for the held compile, so another thread has to release it while reset
        // blocks.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            compiler.release();
        });
        d.reset();  // joins the worker once its compile returns
        releaser.join();
    }
    std::lock_guard lock(compiler.m);
    // The count may be zero, when the worker is told to stop before it takes up the request.
    EXPECT_LE(compiler.clocks.size(), 1u);
}

// The worker on its own, without a thread: a request handed over in
// asynchronous mode waits in the pending slot.
TEST(CompileWorker, APendingRequestIsCompiledOnTheSwitchToSynchronous) {
    std::vector<u64> compiled;
    chips::JitCompileWorker w([&compiled](const CompileRequest& r) {
        compiled.push_back(r.key.version);
        return std::make_unique<Compiled>(r.key, nullptr);
    });
    // Sets the state of a worker with generation 1 in progress by hand, so that the issued request
    // has to wait although no thread exists.
    w.busy = true;
    w.issued = w.inFlight = 1;
    w.issue(1, [](CompileRequest& r) { r.key.version = 41; });
    EXPECT_TRUE(compiled.empty());
    EXPECT_EQ(w.resultGeneration(), 0u);
    // The switch compiles the waiting request on the calling thread, and its result is ready when
    // the call returns.
    w.setSynchronous(true);
    EXPECT_EQ(compiled, (std::vector<u64>{41}));
    EXPECT_EQ(w.resultGeneration(), 1u);
    std::unique_ptr<Compiled> r = w.takeResult();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key.version, 41u);
    w.setSynchronous(true);  // already so: nothing
    EXPECT_EQ(compiled.size(), 1u);
}

TEST(CompileWorker, AThreadStartedLaterSkipsAnOldPendingRequest) {
    std::atomic<u32> calls{0};
    chips::JitCompileWorker w([&calls](const CompileRequest& r) {
        ++calls;
        return std::make_unique<Compiled>(r.key, nullptr);
    });
    w.issue(1, [](CompileRequest&) {});
    // The request above was issued before the thread existed, and the new thread treats its
    // generation as already seen.
    w.startThread();
    w.retire(std::make_unique<Compiled>());  // wakes the thread: it frees, compiles nothing
    // A pause long enough for a wrong compile to show itself. It can miss one on a slow machine,
    // but cannot fail without cause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 0u);
    w.issue(2, [](CompileRequest& r) { r.key.version = 2; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (w.resultGeneration() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(w.resultGeneration(), 2u);
    // Only generation 2 was compiled, so the old request was not picked up along with it.
    EXPECT_EQ(calls, 1u);
}

TEST(CompileWorker, AThrowingCompileLeavesAnEmptyResultOfItsGeneration) {
    // Throws an int on purpose, since catching only standard exceptions would let this one escape.
    chips::JitCompileWorker w([](const CompileRequest&) -> std::unique_ptr<Compiled> { throw 5; });
    w.setSynchronous(true);
    w.issue(3, [](CompileRequest&) {});
    // The generation still advances, which lets the dispatcher tell a failed compile from one that
    // has not finished.
    EXPECT_EQ(w.resultGeneration(), 3u);
    EXPECT_EQ(w.takeResult(), nullptr);
}

}  // namespace
}  // namespace zoa
