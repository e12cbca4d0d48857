#pragma once
// The compiled-kernel dispatcher of a ZOA chip: owns the run state and the
// interpreter, keeps the current frame kernel and runs whole frames through
// it (or the sequential run while no kernel exists). Compiles run on a
// worker thread, or on the owner's thread when the worker is synchronous.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zoa-native/zoa.h"

namespace zoa {

// What a compiled frame kernel works on: pointers into the live chip state.
struct KernelContext {
    CoreRuntime* cores = nullptr;
    i32* gram = nullptr;
    i32* mul = nullptr;
    u8* mbox = nullptr;
    const i16 (*scaledCoef)[1024] = nullptr;
    const u32* eramLookahead = nullptr;
    const u32* pmem1 = nullptr;
    i32* iram[2] = {nullptr, nullptr};  // each core's IRAM at its ring position
    u32* eramWords = nullptr;
    u16* eramCompanion = nullptr;
    void* eramRegisters = nullptr;  // the chip's EramRuntime<N>, N = eramBits of the request
};

// A frame kernel; empty when the compiler produced none. Destroying it frees its code.
using Kernel = std::function<void(const KernelContext&)>;

struct CompileKey {
    u64 version = ~0ull;
    u64 mode = 0;  // (wide << 10 | mm | latency << 16 | cmp << 8 | sb << 9) << 32 | clocks
    bool operator==(const CompileKey&) const = default;
};

// A copy of everything a compile reads, taken on the owner's thread.
struct CompileRequest {
    CompileKey key;
    u32 clocks = 0;
    u32 eramBits = 0;
    u8 wideProgram = 0;
    u64 generation = 0;
    u32 pmem[2][1024] = {};
};

using CompileFunction = std::function<Kernel(const CompileRequest&)>;

// The compiler's entry point. Until a compiler exists it produces no kernel.
Kernel compileFrameKernel(const CompileRequest& request);

}  // namespace zoa

namespace chips {

using zoa::u64;

class JitCompileWorker {
  public:
    struct Finished {
        zoa::CompileKey key;
        zoa::Kernel kernel;
        u64 generation = 0;
    };

    JitCompileWorker() = default;
    ~JitCompileWorker();
    JitCompileWorker(const JitCompileWorker&) = delete;
    JitCompileWorker& operator=(const JitCompileWorker&) = delete;

    void bind(zoa::CompileFunction fn) { compile_ = std::move(fn); }
    // Starts the thread (asynchronous mode). Throws when the thread cannot start.
    void start();
    void setSynchronous(bool synchronous);
    bool synchronous() const { return synchronous_; }
    bool threadRunning() const { return thread_.joinable(); }

    // Hands a request over: compiled at once when synchronous, else queued for the thread.
    void submit(std::unique_ptr<zoa::CompileRequest> request);
    // The finished compile, if any (taken out). Takes the mutex only when the
    // thread has left a result, so the per-frame call is lock-free.
    std::optional<Finished> takeFinished();
    // Stops and joins the thread if one runs.
    void stop();

  private:
    void loop();
    Finished run(const zoa::CompileRequest& request);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_ = false;
    bool synchronous_ = false;
    std::unique_ptr<zoa::CompileRequest> pending_;
    std::optional<Finished> finished_;
    std::atomic<bool> threadFinished_{false};  // the thread stored finished_
    u64 lastFinishedGeneration_ = 0;
    zoa::CompileFunction compile_;
};

}  // namespace chips

namespace zoa {

template <int N>
class Dispatcher {
  public:
    struct Compiled {
        CompileKey key;
        Kernel kernel;
    };

    // Frames of an unchanged program before compiled frames are allowed.
    static constexpr u32 STABLE_FRAMES = 64;

    std::unique_ptr<Runtime<N>> runtimeStore;
    Interpreter<N> interpreter;
    u32 compiledPath = 1;
    u64 interpretedFrames = 0;
    u64 kernelFrames = 0;
    u64 compileRequests = 0;
    u64 compilesWithKernel = 0;
    u64 compilesWithoutKernel = 0;
    u64 seenVersion = ~0ull;
    u32 stableFrames = 0;

    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void setReceiveInput(std::function<i32(u8)> callback) { interpreter.receive = std::move(callback); }
    void adoptCompile(u32 clocks);
    void runJit(u32 clocks);
    void requestCompile(const CompileKey& key, u32 clocks);
    // Replaces the compile function (the compiler, or a test's stand-in).
    // Call it before the first compile request.
    void setCompileFunction(CompileFunction fn) { worker.bind(std::move(fn)); }

    const Compiled& current() const { return current_; }
    CompileKey frameKey(u32 clocks) const;
    // The dispatcher's own conditions for running a frame as a whole.
    bool batchable(u32 clocks) const;

    chips::JitCompileWorker worker;

  private:
    void submit(const CompileKey& key, u32 clocks);
    KernelContext context();

    Compiled current_;
    std::vector<Compiled> retired_;
    std::optional<CompileKey> underWay_;
    std::optional<std::pair<CompileKey, u32>> newer_;
    u64 generation_ = 0;
};

}  // namespace zoa
