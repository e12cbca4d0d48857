// The compiled-kernel dispatcher and its compile worker.
#include "zoa-native/dispatcher.h"

#include <algorithm>

#include "zoa-native/jit.h"

namespace zoa {

// A null entry marks a result without a kernel. The release happens on whichever thread destroys
// the object, which is why retire hands old kernels to the worker.
Compiled::~Compiled() {
    if (entry) jitRuntime().release(entry);
}

}  // namespace zoa

namespace chips {

JitCompileWorker::~JitCompileWorker() { stopThread(); }

JitCompileWorker::Result JitCompileWorker::run(const zoa::CompileRequest& request) {
    if (!compileFn_) return nullptr;
    try {
        return compileFn_(request);
    } catch (...) {
        // A compile that fails in any way leaves no result; the owner caches
        // the key as kernel-less.
        return nullptr;
    }
}

// Runs on the worker thread, or on the caller's thread once the worker is joined. An earlier
// result that nobody took is freed only after the new one is published, so freeing it does not
// delay the answer.
void JitCompileWorker::compileWork(u64 generation) {
    Result done = run(working_.request);
    Result replaced = std::move(result_);
    result_ = std::move(done);
    // The release store must come after result_ is written: a reader that acquires this generation
    // then also sees the finished result.
    resultGeneration_.store(generation, std::memory_order_release);
    replaced.reset();
}

// Call this with mutex_ held or with the thread joined, since the pending request is shared with
// the issuing side.
void JitCompileWorker::takePending() {
    std::swap(pending_.request, working_.request);  // the storage of both is reused
    working_.generation = pending_.generation;
}

void JitCompileWorker::startThread() {
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
        // Counts the pending request as taken, so the new thread sleeps until another generation
        // is issued.
        working_.generation = pending_.generation;
    }
    thread_ = std::thread([this] { loop(); });
}

void JitCompileWorker::stopThread() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the loop cannot miss it between its test and its wait. The
        // join then lasts as long as a compile in progress.
        stopRequested_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void JitCompileWorker::setSynchronous(bool synchronous) {
    if (!synchronous) {
        synchronous_ = false;
        startThread();
        return;
    }
    if (synchronous_ && !thread_.joinable()) return;
    synchronous_ = true;
    stopThread();
    // A request handed to the stopped thread is still answered, here.
    if (busy && resultGeneration() != inFlight) {
        // If the thread was compiling when told to stop, it has published by now and this branch
        // is skipped. It is reached when the request was never picked up: with inFlight 4 and
        // result generation 3, request 4 is compiled on the calling thread.
        takePending();
        compileWork(inFlight);
    }
}

void JitCompileWorker::retire(Result kernel) {
    if (!kernel) return;
    if (!thread_.joinable()) return;  // destroyed here, now
    {
        std::lock_guard lock(mutex_);
        retired_.push_back(std::move(kernel));
    }
    wake_.notify_one();
}

// Work is collected under the lock and done outside it, so retire can take the mutex while a
// compile runs. After each round the state is tested again, which also covers spurious wakeups.
void JitCompileWorker::loop() {
    std::vector<Result> freeing;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Tested before the pending request, so stopping drops that request but still frees the
        // retired kernels.
        if (stopRequested_) {
            freeing.swap(retired_);
            lock.unlock();
            freeing.clear();
            return;
        }
        if (pending_.generation == working_.generation && retired_.empty()) {
            wake_.wait(lock);
            continue;
        }
        freeing.swap(retired_);
        bool due = false;
        if (pending_.generation != working_.generation) {
            takePending();
            due = true;
        }
        lock.unlock();
        freeing.clear();
        if (due) compileWork(working_.generation);
        lock.lock();
    }
}

}  // namespace chips

namespace zoa {

template <int N>
Dispatcher<N>::Dispatcher() : runtimeStore(std::make_unique<Runtime<N>>()), interpreter(runtimeStore.get()) {
    // Bind before starting the thread, which reads the compile function without a lock.
    worker.bind([](const CompileRequest& request) { return Dispatcher<N>::compile(request); });
    worker.startThread();
}

// The worker, the last member, is destroyed first: its thread is joined (a
// compile in progress finishes, a pending request is dropped) before the
// kernels and the state go.
template <int N>
Dispatcher<N>::~Dispatcher() = default;

// Works from the request alone and touches no live interpreter state, so it can run while frames
// run. A failed compile still returns an object with its key and a null entry, which keeps runJit
// from asking again for that key.
template <int N>
std::unique_ptr<Compiled> Dispatcher<N>::compile(const CompileRequest& request) {
    auto result = std::make_unique<Compiled>(request.key, nullptr);
    result->relayout = request.relayout;
    result->inlineClamps = request.snapshot.inlineClamps;
    try {
        // The low 32 bits of configClocks are the clock count. A relayout passes null instead of
        // the detours, so no read counts are set up for that kernel.
        result->entry = compileKernel<N>(jitRuntime(), request.snapshot, static_cast<u32>(request.key.configClocks),
                                         request.relayout ? nullptr : &result->detours);
    } catch (...) {
        result->entry = nullptr;
    }
    return result;
}

// Packs all that a kernel depends on besides the program version. Clocks take the low 32 bits;
// above them come mm, cmp at bit 8, sb at bit 9, wideProgram at bit 10 and latency from bit 16.
// With cmp and wideProgram 1, the rest 0 and 768 clocks, the value is 0x50000000300. The fields
// must not overlap, or different settings would share a kernel.
template <int N>
CompileKey Dispatcher<N>::frameKey(u32 clocks) const {
    const EramRuntime<N>& e = interpreter.runtime->eram;
    const u64 bits = u64{interpreter.wideProgram} << 10 | e.mm | u64{e.latency} << 16 | u64{e.cmp} << 8 |
                     u64{e.sb} << 9;
    return CompileKey{interpreter.programVersion, bits << 32 | clocks};
}

// Accepts a frame only when it starts from rest: both cores at pc 0, pipeline heads at 0 and no
// external-RAM access under way. A refusal costs only speed, because runJit then uses runProgram.
template <int N>
bool Dispatcher<N>::batchable(u32 clocks) const {
    const Interpreter<N>& in = interpreter;
    const Runtime<N>& rt = *in.runtime;
    const EramRuntime<N>& e = rt.eram;
    const u8* cfg = in.config;
    if (clocks > 768) return false;
    if (e.ac || e.an || e.dc || e.ncc > e.cyc) return false;
    if (rt.frameCycle != 0 || in.receive || !in.clockRuns()) return false;
    if ((cfg[4] & 0xC0) != 0xC0 || rt.holdLatch || (cfg[2] & 0x41) || (cfg[5] & 0x60)) return false;
    for (const CoreRuntime& k : rt.cores) {
        if (k.pc != 0 || k.jat >= 0 || k.accA.head != 0 || k.accB.head != 0 || k.accA.oc || k.accB.oc) return false;
        if (k.skP || k.skN || k.prR || k.cmpP) return false;
        // Stale predicate bits would reach the compare results (a compare's
        // bit is ORed into prV as it shifts), which kernels keep apart.
        if (k.prV) return false;
    }
    return rt.cores[0].iramPos == rt.cores[1].iramPos;
}

template <int N>
void Dispatcher<N>::fillRequest(CompileRequest& request, u32 clocks) const {
    const EramRuntime<N>& e = interpreter.runtime->eram;
    request.key = frameKey(clocks);
    ProgramSnapshot& s = request.snapshot;
    std::memcpy(s.words, interpreter.pmem, sizeof s.words);
    s.mm = e.mm;
    s.cmp = e.cmp;
    s.sb = e.sb;
    s.wideProgram = interpreter.wideProgram;
    s.latency = e.latency;
    // Request storage is reused by the swap in takePending, so leftovers of an earlier request
    // must be cleared here.
    s.decoded.clear();
    s.inlineClamps.clear();
    request.relayout = false;
}

// The frame holds raw pointers into live state, taken at the current iramPos, so it is filled anew
// for each kernel call.
template <int N>
void Dispatcher<N>::fillFrame(KernelFrame& frame) const {
    Runtime<N>& rt = *interpreter.runtime;
    frame.runtime = &rt;
    for (u32 c = 0; c < 2; ++c) {
        frame.iramAtPos[c] = rt.cores[c].iram + rt.cores[c].iramPos;
        frame.coefTable[c] = &interpreter.scaledCoef[c][0];
        frame.program[c] = interpreter.pmem[c];
        frame.lastHostSlot[c] = static_cast<i32>(interpreter.lastHostIndex[c]);
    }
    frame.eramWords = N != 0 ? rt.eram.words : nullptr;
    frame.eramCompanion = N != 0 ? rt.eram.companion : nullptr;
    frame.opcodeWindow = interpreter.eramLookahead;
    frame.cfg1Bit6Clear = (interpreter.config[1] & 0x40) ? 0 : 1;
    for (u32 i = 0; i < 6; ++i) frame.coefSource[i] = static_cast<u32>(rt.mul[i]);
    // Only the low 12 bits of vo survive the mask: 0x1001 becomes 0x800.
    frame.coefSource[6] = (rt.eram.vo << 11) & 0x7FFFFF;
    frame.coefSource[7] = static_cast<u32>(rt.mul[5]);
    frame.zero = 0;
}

// The fill reads live state and nextLayout, which requestLayout clears right after this returns,
// so issue has to run it before returning. The layout is set after fillRequest because that resets
// it.
template <int N>
void Dispatcher<N>::issueNewest(u64 generation, u32 clocks) {
    worker.issue(generation, [this, clocks](CompileRequest& r) {
        fillRequest(r, clocks);
        if (nextLayout.empty()) return;
        r.snapshot.inlineClamps = nextLayout;
        r.relayout = true;
    });
}

template <int N>
void Dispatcher<N>::requestLayout(u32 clocks) {
    chips::JitCompileWorker& w = worker;
    Compiled& k = *currentKernel;
    u8* const counts = k.detours.counts.get();
    if (w.busy) {
        // Another compile runs: the kernel counts again.
        std::fill_n(counts, k.detours.reads, u8{0});
        k.framesCounted = 0;
        return;
    }
    std::vector<u8> layout = k.inlineClamps;
    layout.resize(k.detours.reads, 0);
    // Flips a read's layout when it was counted in more than half of the frames: of 16 frames, 9
    // flips it and 8 does not.
    for (u32 i = 0; i < k.detours.reads; ++i)
        if (2u * counts[i] > k.framesCounted) layout[i] = layout[i] ? 0 : 1;
    const u64 g = w.issued + 1;
    w.busy = true;
    ++relayoutRequests;
    lastRequested = k.key;
    w.issued = w.inFlight = g;
    nextLayout = std::move(layout);
    relayoutInFlight = true;
    issueNewest(g, clocks);
    nextLayout.clear();
    // Adopting may destroy the current kernel, so k and counts must not be used after this call.
    if (w.synchronous()) adoptCompile(clocks);
}

// At most one compile is in flight; while it runs, a new key only raises issued and sets queued.
// With 4 in flight and two further keys, issued becomes 6, and adoptCompile later issues 6 from
// the state of that moment; 5 is never compiled.
template <int N>
void Dispatcher<N>::requestCompile(const CompileKey& key, u32 clocks) {
    chips::JitCompileWorker& w = worker;
    if (w.busy) {
        if (key == lastRequested) return;
        ++compileRequests;
        ++w.issued;
        w.queued = true;
        lastRequested = key;
        if (w.synchronous()) adoptCompile(clocks);
        return;
    }
    const u64 g = w.issued + 1;
    w.busy = true;
    ++compileRequests;
    relayoutInFlight = false;
    lastRequested = key;
    w.issued = w.inFlight = g;
    issueNewest(g, clocks);
    if (w.synchronous()) adoptCompile(clocks);
}

template <int N>
void Dispatcher<N>::adoptCompile(u32 clocks) {
    chips::JitCompileWorker& w = worker;
    if (!w.busy) return;
    if (w.resultGeneration() != w.inFlight) return;
    if (w.queued) {
        // The finished result answers a superseded request: it stays in the
        // slot unadopted while the newest state is compiled.
        w.queued = false;
        w.inFlight = w.issued;
        relayoutInFlight = false;
        issueNewest(w.issued, clocks);
        // Goes one level deep at most, since queued is now false.
        if (w.synchronous()) adoptCompile(clocks);
        return;
    }
    if (w.resultGeneration() != w.issued) return;
    std::unique_ptr<Compiled> result = w.takeResult();
    w.busy = false;
    const bool relayout = relayoutInFlight;
    relayoutInFlight = false;
    if (!result && relayout) return;  // the current kernel stays as it is
    // A compile without any result is cached as kernel-less under the requested key, so it is not
    // repeated every frame.
    if (!result) result = std::make_unique<Compiled>(lastRequested, nullptr);
    // The program or settings may have changed during the compile, so the key is checked against
    // the present state.
    if (!(result->key == frameKey(clocks))) {
        w.retire(std::move(result));  // stale: the current kernel stays
        return;
    }
    if (result->relayout) {
        // A new layout replaces only a kernel of the same key, and only with a kernel.
        if (!result->entry || !currentKernel || !(currentKernel->key == result->key)) {
            w.retire(std::move(result));
            return;
        }
        ++relayouts;
        w.retire(std::move(currentKernel));
        currentKernel = std::move(result);
        return;
    }
    if (result->entry)
        ++compilesWithKernel;
    else
        ++compilesWithoutKernel;
    if (currentKernel) w.retire(std::move(currentKernel));
    currentKernel = std::move(result);
}

// Interprets until the program has been unchanged for STABLE_FRAMES frames, then looks for a
// kernel with the frame's key. The frame never waits for the worker thread: until a matching
// kernel is adopted, it runs sequentially.
template <int N>
void Dispatcher<N>::runJit(u32 clocks) {
    if (interpreter.programVersion != seenVersion) {
        seenVersion = interpreter.programVersion;
        stableFrames = 0;
        interpreter.runProgram(clocks);
        ++interpretedFrames;
        return;
    }
    if (stableFrames < STABLE_FRAMES) ++stableFrames;
    if (stableFrames < STABLE_FRAMES || !batchable(clocks)) {
        interpreter.runProgram(clocks);
        ++interpretedFrames;
        return;
    }
    const CompileKey key = frameKey(clocks);
    if (!currentKernel || !(currentKernel->key == key)) requestCompile(key, clocks);
    if (currentKernel && currentKernel->key == key && currentKernel->entry) {
        KernelFrame frame;
        fillFrame(frame);
        callKernel(currentKernel->entry, &frame);
        interpreter.finishBatchedFrame(clocks);
        ++compiledFrames;
        // The increment comes last in the condition, so frames are not counted while a relayout is
        // in flight.
        if (currentKernel->detours.counts && !relayoutInFlight && ++currentKernel->framesCounted >= countedFrames)
            requestLayout(clocks);
    } else {
        interpreter.runSequential(clocks);
        ++interpretedFrames;
    }
}

// The member definitions live in this source file, so another N needs its own line here to link.
template class Dispatcher<0>;
template class Dispatcher<17>;
template class Dispatcher<18>;
template class Dispatcher<19>;

}  // namespace zoa
