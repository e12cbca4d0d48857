// The compiled-kernel dispatcher and its compile worker.
#include "zoa-native/dispatcher.h"

namespace zoa {

Kernel compileFrameKernel(const CompileRequest&) { return {}; }

}  // namespace zoa

namespace chips {

JitCompileWorker::~JitCompileWorker() { stop(); }

void JitCompileWorker::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this] { loop(); });
}

void JitCompileWorker::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

JitCompileWorker::Finished JitCompileWorker::run(const zoa::CompileRequest& request) {
    zoa::Kernel kernel = compile_ ? compile_(request) : zoa::Kernel{};
    return Finished{request.key, std::move(kernel), request.generation};
}

void JitCompileWorker::setSynchronous(bool synchronous) {
    if (synchronous == synchronous_ && (synchronous || thread_.joinable())) return;
    synchronous_ = synchronous;
    if (!synchronous) {
        start();
        return;
    }
    stop();
    // The thread is gone: a request it had not started is compiled here.
    if (pending_ && pending_->generation != lastFinishedGeneration_) {
        std::unique_ptr<zoa::CompileRequest> request = std::move(pending_);
        finished_ = run(*request);
        lastFinishedGeneration_ = request->generation;
    }
}

void JitCompileWorker::submit(std::unique_ptr<zoa::CompileRequest> request) {
    if (synchronous_) {
        Finished done = run(*request);
        lastFinishedGeneration_ = request->generation;
        finished_ = std::move(done);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(request);
    }
    wake_.notify_all();
}

std::optional<JitCompileWorker::Finished> JitCompileWorker::takeFinished() {
    std::optional<Finished> out;
    if (!thread_.joinable()) {
        // No thread: nothing else touches the result.
        threadFinished_.store(false, std::memory_order_relaxed);
        out = std::move(finished_);
        finished_.reset();
    } else if (threadFinished_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex_);
        out = std::move(finished_);
        finished_.reset();
        threadFinished_.store(false, std::memory_order_relaxed);
    }
    return out;
}

void JitCompileWorker::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || pending_ != nullptr; });
        if (stop_) return;
        std::unique_ptr<zoa::CompileRequest> request = std::move(pending_);
        lock.unlock();
        Finished done = run(*request);
        lock.lock();
        lastFinishedGeneration_ = done.generation;
        finished_ = std::move(done);
        threadFinished_.store(true, std::memory_order_release);
    }
}

}  // namespace chips

namespace zoa {

template <int N>
Dispatcher<N>::Dispatcher() : runtimeStore(std::make_unique<Runtime<N>>()), interpreter(runtimeStore.get()) {
    worker.bind(compileFrameKernel);
    worker.start();
}

template <int N>
Dispatcher<N>::~Dispatcher() {
    worker.stop();
    (void)worker.takeFinished();
    retired_.clear();
    current_ = Compiled{};
}

template <int N>
CompileKey Dispatcher<N>::frameKey(u32 clocks) const {
    const EramRuntime<N>& e = interpreter.runtime->eram;
    const u64 mode = u64{interpreter.wideProgram} << 10 | e.mm | u64{e.latency} << 16 | u64{e.cmp} << 8 |
                     u64{e.sb} << 9;
    return CompileKey{interpreter.programVersion, mode << 32 | clocks};
}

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
    }
    return rt.cores[0].iramPos == rt.cores[1].iramPos;
}

template <int N>
KernelContext Dispatcher<N>::context() {
    Runtime<N>& rt = *interpreter.runtime;
    KernelContext ctx;
    ctx.cores = rt.cores;
    ctx.gram = rt.gram;
    ctx.mul = rt.mul;
    ctx.mbox = rt.mbox;
    ctx.scaledCoef = interpreter.scaledCoef;
    ctx.eramLookahead = interpreter.eramLookahead;
    ctx.pmem1 = interpreter.pmem[1];
    for (u32 c = 0; c < 2; ++c) ctx.iram[c] = rt.cores[c].iram + rt.cores[c].iramPos;
    ctx.eramWords = rt.eram.words;
    ctx.eramCompanion = rt.eram.companion;
    ctx.eramRegisters = &rt.eram;
    return ctx;
}

template <int N>
void Dispatcher<N>::submit(const CompileKey& key, u32 clocks) {
    auto request = std::make_unique<CompileRequest>();
    request->key = key;
    request->clocks = clocks;
    request->eramBits = N;
    request->wideProgram = interpreter.wideProgram;
    request->generation = ++generation_;
    std::memcpy(request->pmem, interpreter.pmem, sizeof request->pmem);
    underWay_ = key;
    worker.submit(std::move(request));
}

template <int N>
void Dispatcher<N>::requestCompile(const CompileKey& key, u32 clocks) {
    if ((underWay_ && *underWay_ == key) || (newer_ && newer_->first == key)) return;
    ++compileRequests;
    if (underWay_) {
        newer_ = std::make_pair(key, clocks);  // the newest request wins
        return;
    }
    submit(key, clocks);
    if (worker.synchronous()) adoptCompile(clocks);
}

template <int N>
void Dispatcher<N>::adoptCompile(u32 clocks) {
    for (;;) {
        if (std::optional<chips::JitCompileWorker::Finished> done = worker.takeFinished()) {
            if (done->kernel)
                ++compilesWithKernel;
            else
                ++compilesWithoutKernel;
            if (current_.kernel) retired_.push_back(std::move(current_));
            // Retired kernels are no longer reachable from a running frame; keep only a few.
            if (retired_.size() > 4) retired_.erase(retired_.begin());
            current_ = Compiled{done->key, std::move(done->kernel)};
            underWay_.reset();
        }
        if (underWay_ || !newer_) return;
        const auto [key, newerClocks] = *newer_;
        newer_.reset();
        // A request made for an older program would compile a stale copy: drop it.
        if (key.version != interpreter.programVersion) return;
        submit(key, newerClocks);
        if (!worker.synchronous()) return;
    }
    (void)clocks;
}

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
    if (!(current_.key == key)) requestCompile(key, clocks);
    if (current_.key == key && current_.kernel) {
        current_.kernel(context());
        interpreter.finishBatchedFrame(clocks);
        ++kernelFrames;
    } else {
        interpreter.runSequential(clocks);
        ++interpretedFrames;
    }
}

template class Dispatcher<0>;
template class Dispatcher<17>;
template class Dispatcher<18>;
template class Dispatcher<19>;

}  // namespace zoa
