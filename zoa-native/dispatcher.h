#pragma once
// The compiled-kernel dispatcher of a ZOA chip: owns the run state and the
// interpreter, keeps the current frame kernel and runs whole frames through
// it (or core by core while no kernel exists). Compiles run on a worker
// thread, or on the owner's thread when the worker is synchronous.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zoa-native/zoa.h"

namespace zoa {

// The one argument of a frame kernel, built on the dispatcher's stack for
// each compiled frame. The emitted code addresses its fields by offset.
struct alignas(16) KernelFrame {
    void* runtime = nullptr;                    // the chip's Runtime record
    i32* iramAtPos[2] = {nullptr, nullptr};     // each core's IRAM at its ring position
    u32* eramWords = nullptr;                   // 0 without external RAM
    u16* eramCompanion = nullptr;               // 0 without external RAM
    const i16* coefTable[2] = {nullptr, nullptr};  // &scaledCoef[c][0]
    const u32* opcodeWindow = nullptr;          // eramLookahead
    const u32* program[2] = {nullptr, nullptr};  // pmem[c]
    i32 lastHostSlot[2] = {0, 0};
    u32 cfg1Bit6Clear = 0;                      // configuration byte 1 bit 6 clear
    u32 coefSource[8] = {};                     // MUL 0-5, (vo << 11) & 0x7FFFFF, MUL 5
    u32 zero = 0;
    u8 clockMarks[768];                         // scratch of the kernel, left unset
};
static_assert(offsetof(KernelFrame, runtime) == 0);
static_assert(offsetof(KernelFrame, iramAtPos) == 8);
static_assert(offsetof(KernelFrame, eramWords) == 24);
static_assert(offsetof(KernelFrame, eramCompanion) == 32);
static_assert(offsetof(KernelFrame, coefTable) == 40);
static_assert(offsetof(KernelFrame, opcodeWindow) == 56);
static_assert(offsetof(KernelFrame, program) == 64);
static_assert(offsetof(KernelFrame, lastHostSlot) == 80);
static_assert(offsetof(KernelFrame, cfg1Bit6Clear) == 88);
static_assert(offsetof(KernelFrame, coefSource) == 92);
static_assert(offsetof(KernelFrame, zero) == 124);
static_assert(offsetof(KernelFrame, clockMarks) == 128);
static_assert(sizeof(KernelFrame) == 896);

using KernelEntry = void (*)(KernelFrame*);

// Runs a compiled kernel. Compiled code carries no type signature in front of
// it, which clang's function sanitizer would read (and fault on at a page
// start), so the call is exempt from that check.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
inline void callKernel(KernelEntry entry, KernelFrame* frame) {
    entry(frame);
}

struct CompileKey {
    u64 version = 0;
    u64 configClocks = 0;  // configBits << 32 | clocks
    bool operator==(const CompileKey&) const = default;
};

// The program copy a compile specialises on.
struct ProgramSnapshot {
    u32 words[2][1024] = {};
    u8 mm = 0;
    u8 cmp = 0;
    u8 sb = 0;
    u8 wideProgram = 0;
    u32 latency = 0;
    std::vector<Instr> decoded;  // filled by the compiler: 2048 slots, core 0 first
    // One byte per saturated pipe read, in the order the compile emits them:
    // nonzero where the read clamps in line (it is expected to saturate);
    // the reads past its end clamp out of line. How a read is laid out never
    // changes what it computes.
    std::vector<u8> inlineClamps;
};

struct CompileRequest {
    CompileKey key;
    ProgramSnapshot snapshot;
    // The compile lays the current kernel's saturated pipe reads out anew,
    // as its counts suggest, into a kernel that counts nothing; its result
    // replaces that kernel only when it has a kernel.
    bool relayout = false;
};

// What a kernel counts of its saturated pipe reads: per read, in the order
// they were emitted, the times it went the way its layout did not expect
// (one byte each, wrapping).
struct DetourCounts {
    std::unique_ptr<u8[]> counts;
    u32 reads = 0;
};

// One compiled frame kernel, or a kernel-less entry recording a failed
// compile (entry null). Destroying it releases the code.
struct Compiled {
    CompileKey key;
    KernelEntry entry = nullptr;
    // The kernel's detour counts (written by its runs; none in a kernel laid
    // out anew), the layout it was compiled with and the frames it ran since
    // it started counting.
    DetourCounts detours;
    std::vector<u8> inlineClamps;
    bool relayout = false;
    u32 framesCounted = 0;

    Compiled() = default;
    Compiled(const CompileKey& k, KernelEntry e) : key(k), entry(e) {}
    ~Compiled();
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
};

using CompileFunction = std::function<std::unique_ptr<Compiled>(const CompileRequest&)>;

}  // namespace zoa

namespace chips {

using zoa::u64;

// Runs one chip's compiles on a thread of its own, or on the caller's thread
// when synchronous. At most one request is in flight; a newer request
// replaces one the thread has not taken. Kernels given up by the owner are
// freed on the thread while it exists.
class JitCompileWorker {
  public:
    using Result = std::unique_ptr<zoa::Compiled>;

    struct Slot {
        zoa::CompileRequest request;
        u64 generation = 0;
    };

    // The owner's bookkeeping (the dispatcher's requestCompile and adoptCompile).
    u64 issued = 0;
    u64 inFlight = 0;
    bool busy = false;
    bool queued = false;

    explicit JitCompileWorker(zoa::CompileFunction fn = {}) : compileFn_(std::move(fn)) {}
    ~JitCompileWorker();
    JitCompileWorker(const JitCompileWorker&) = delete;
    JitCompileWorker& operator=(const JitCompileWorker&) = delete;

    void bind(zoa::CompileFunction fn) { compileFn_ = std::move(fn); }
    // Starts the compile thread; a request pending from before is not compiled.
    // Throws when the thread cannot start.
    void startThread();
    void setSynchronous(bool synchronous);
    bool synchronous() const { return synchronous_; }
    bool threadRunning() const { return thread_.joinable(); }

    // Hands a request of `generation` over: `fill` writes it into the slot.
    // Synchronous: compiled at once on this thread; else queued for the thread.
    template <class Fill>
    void issue(u64 generation, Fill&& fill) {
        if (synchronous_) {
            fill(working_.request);
            working_.generation = generation;
            compileWork(generation);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            fill(pending_.request);
            pending_.generation = generation;
        }
        wake_.notify_one();
    }
    // Compiles the working request; an exception gives an empty result.
    void compileWork(u64 generation);
    // The generation of the finished result (acquire order).
    u64 resultGeneration() const { return resultGeneration_.load(std::memory_order_acquire); }
    // Takes the finished result out (the slot becomes empty).
    Result takeResult() { return std::move(result_); }
    // Frees a kernel the owner gave up: on the thread when it exists, else now.
    void retire(Result kernel);

  private:
    void stopThread();
    // The pending request becomes the working one, with its generation.
    void takePending();
    void loop();
    Result run(const zoa::CompileRequest& request);

    zoa::CompileFunction compileFn_;
    bool synchronous_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    Slot pending_;                 // under mutex_
    std::vector<Result> retired_;  // under mutex_
    bool stopRequested_ = false;   // under mutex_
    Slot working_;                 // the thread's own (the owner's when synchronous)
    Result result_;
    std::atomic<u64> resultGeneration_{0};
    std::thread thread_;
};

}  // namespace chips

namespace zoa {

template <int N>
class Dispatcher {
  public:
    // Frames of an unchanged program before compiled frames are allowed.
    static constexpr u32 STABLE_FRAMES = 64;

    std::unique_ptr<Runtime<N>> runtimeStore;
    Interpreter<N> interpreter;
    u32 compiledPath = 1;
    u64 interpretedFrames = 0;
    u64 compiledFrames = 0;
    u64 compileRequests = 0;
    u64 compilesWithKernel = 0;
    u64 compilesWithoutKernel = 0;
    // Compiles that laid a kernel's saturated pipe reads out anew, and those
    // of them whose kernel was adopted.
    u64 relayoutRequests = 0;
    u64 relayouts = 0;
    // The compiled frames a kernel counts its detours over (at most 255):
    // then a read that detoured in more than half of them changes its
    // layout, in a kernel compiled anew that counts nothing.
    u32 countedFrames = 8;
    std::unique_ptr<Compiled> currentKernel;
    CompileKey lastRequested;
    u64 seenVersion = ~0ull;
    u32 stableFrames = 0;
    chips::JitCompileWorker worker;

    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void setReceiveInput(std::function<i32(u8)> callback) { interpreter.receive = std::move(callback); }
    void adoptCompile(u32 clocks);
    void runJit(u32 clocks);
    void requestCompile(const CompileKey& key, u32 clocks);
    void fillRequest(CompileRequest& request, u32 clocks) const;
    // The compiler's entry: never throws, and the result keeps the request's key.
    static std::unique_ptr<Compiled> compile(const CompileRequest& request);
    // Replaces the compile function (a test's stand-in). Call it before the
    // first compile request.
    void setCompileFunction(CompileFunction fn) { worker.bind(std::move(fn)); }

    CompileKey frameKey(u32 clocks) const;
    // The dispatcher's own conditions for running a frame as a whole.
    bool batchable(u32 clocks) const;
    // The kernel's argument for the current state.
    void fillFrame(KernelFrame& frame) const;

  private:
    void issueNewest(u64 generation, u32 clocks);
    // Asks for the current kernel laid out anew from its detour counts.
    void requestLayout(u32 clocks);
    // The layout the next compile issued takes (empty: none).
    std::vector<u8> nextLayout;
    bool relayoutInFlight = false;
};

}  // namespace zoa
