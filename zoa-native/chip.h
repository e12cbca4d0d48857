/*
 * Puts one dispatcher behind the ChipBase interface. Register, memory and image calls go straight
 * to the interpreter or to the runtime it points at, with no queue in between, so their effect is
 * there for the next frame. Frames enter through runProgram, which has private helpers for a
 * cached gate decision, a compiled frame and an interpreted one. The counters handed out by stats
 * belong to the dispatcher, while the gate's text is kept in the chip itself.
 */
#pragma once
// Chip<N>: the interpreter and dispatcher behind ChipBase, with the fast-path
// gate that decides per frame whether the frame may run core by core.
#include <string>
#include <vector>

#include "zoa-native/dispatcher.h"
#include "zoa-native/image.h"
#include "zoa-native/zoa_native.h"

namespace zoa_native {

template <int N>
struct KernelGate {
    struct WatchedSlot {
        u16 key = 0;  // pc + 1024 * core
        u8 core = 0;
        bool operator==(const WatchedSlot&) const = default;
    };

    bool valid = false;
    u64 version = 0;
    u32 clocks = 0;
    u8 wideProgram = 0;
    bool compiled = false;
    std::vector<WatchedSlot> watchedSlots;
    std::vector<u8> watchedIndexes;
    std::string report;
};

// The static proof that core 1's whole frame may run before core 0's when
// both programs branch only by clean forward jumps.
template <int N>
struct BranchRule {
    struct Result {
        bool holds = false;
        std::string message;
    };
    static Result check(const zoa::Interpreter<N>& interpreter);
    static std::string resourceName(u32 resource);
};

template <int N>
class Chip final : public ChipBase {
  public:
    zoa::Dispatcher<N> dispatcher;
    bool gateEnabled = false;
    bool gateOff = false;
    bool gateLockstep = false;
    KernelGate<N> gate;

    // Constructing the dispatcher binds the compile function and starts the worker thread, so a
    // chip owns a thread even if it compiles nothing.
    Chip() = default;

    zoa::Interpreter<N>& interpreter() { return dispatcher.interpreter; }
    const zoa::Interpreter<N>& interpreter() const { return dispatcher.interpreter; }
    // The pointer leads to the state owned by the dispatcher; a reference taken here must not
    // outlive the chip.
    zoa::Runtime<N>& runtime() { return *dispatcher.interpreter.runtime; }
    const zoa::Runtime<N>& runtime() const { return *dispatcher.interpreter.runtime; }

    void reset() override {
        interpreter().reset();
        // This value makes the next runJit see a changed program, so it interprets a frame and
        // counts stable frames from 0 again. The current kernel stays and can run later without a
        // new compile if its key still matches.
        dispatcher.seenVersion = ~0ull;
        dispatcher.stableFrames = 0;
    }
    void hostWrite(u32 address, u8 value) override { interpreter().hostWrite(address, value); }
    u8 hostRead(u32 address) const override { return interpreter().hostRead(address); }
    u32 readHostReg() const override { return interpreter().readHostReg(); }
    void writePMem(u16 address, u8 value) override { interpreter().writePMem(address, value); }
    void writePMem32(u16 index, u32 word) override { interpreter().writePMem32(index, word); }
    u8 config(u32 index) const override { return interpreter().config[index & 7]; }
    void setExternalClock(bool on) override { interpreter().externalClock = on ? 1 : 0; }
    void setDintFrameCycles(u32 cycles) override { interpreter().dintFrameCycles = cycles; }
    void setEramCompression(bool on) override { interpreter().setEramCompression(on); }
    void setInhibitFastPath(bool on) override { interpreter().inhibitFastPath = on ? 1 : 0; }
    // The lambda keeps the raw context pointer, so the object behind it must live until another
    // call replaces or clears the function. A null fn clears it.
    void setReceive(ReceiveFn fn, void* context) override {
        if (fn)
            dispatcher.setReceiveInput([fn, context](u8 slot) { return fn(context, slot); });
        else
            dispatcher.setReceiveInput({});
    }
    void writeGram(i32 value, u8 slot) override { runtime().gram[runtime().cores[0].iramPos + slot] = value; }
    i32 readGram(u8 slot) const override { return runtime().gram[runtime().cores[0].iramPos + slot]; }
    // Slots are relative to core 0's iramPos and wrap at 256 through the u8 cast: first 250 with
    // step 4 reads slots 250, 254 and 2. The caller provides room for n values in out.
    void readGramRun(u8 first, u8 step, u32 n, i32* out) const override {
        const i32* g = &runtime().gram[runtime().cores[0].iramPos];
        for (u32 i = 0; i < n; ++i) out[i] = g[u8(first + step * i)];
    }
    // Wraps like readGramRun. When slots coincide the later value wins: with step 128 and n 3, the
    // third value overwrites the first.
    void writeGramRun(const i32* values, u8 first, u8 step, u32 n) override {
        i32* g = &runtime().gram[runtime().cores[0].iramPos];
        for (u32 i = 0; i < n; ++i) g[u8(first + step * i)] = values[i];
    }
    void writeIram(u32 core, i32 value, u8 slot) override {
        zoa::CoreRuntime& k = runtime().cores[core != 0 ? 1 : 0];
        k.iram[k.iramPos + slot] = value;
    }
    i32 readIram(u32 core, u8 slot) const override {
        const zoa::CoreRuntime& k = runtime().cores[core != 0 ? 1 : 0];
        return k.iram[k.iramPos + slot];
    }
    void runProgram(u32 clocks) override;
    void sync() override { interpreter().sync(); }
    u8 readDint() const override { return runtime().dintState; }
    u32 dintEdgeCount() const override { return interpreter().edgeCount; }
    // The mask keeps the index within 0..7, so 9 gives entry 1.
    void dintEdge(u32 index, u32 out[3]) const override {
        const zoa::DintEdge& e = interpreter().edges[index & 7];
        out[0] = e.clock;
        out[1] = e.prev;
        out[2] = e.next;
    }
    void drainDintEdges() override { interpreter().drainDintEdges(); }
    u64 inhibitedFrames() const override { return interpreter().inhibitedFrames; }
    // Callers depend on this order: the frame benchmark reads index 1 as the compiled frames.
    // Relayouts are not part of the array.
    void stats(u64 out[5]) const override {
        out[0] = dispatcher.interpretedFrames;
        out[1] = dispatcher.compiledFrames;
        out[2] = dispatcher.compileRequests;
        out[3] = dispatcher.compilesWithKernel;
        out[4] = dispatcher.compilesWithoutKernel;
    }
    std::string dumpState(u32 frame, u32 clocks) const override { return interpreter().dumpState(frame, clocks); }
    bool exportImage(std::vector<u8>& out) const override { return zoa::StateImage<N>::write(interpreter(), out); }
    int importImage(const u8* data, size_t length) override {
        return zoa::StateImage<N>::read(interpreter(), data, length);
    }
    const std::string& gateReport() const override { return gate.report; }

  private:
    bool cacheHit(u32 clocks) const;
    void refillWatched();
    void compiledFrame(u32 clocks);
    void interpretedFrame(u32 clocks);
};

}  // namespace zoa_native
