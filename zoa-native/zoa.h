#pragma once
// The clock-exact ZOA interpreter: program side (Base), run state (Runtime)
// and the frame runners (Interpreter). One template serves every external-RAM
// address width N (0, 17, 18, 19).
#include <functional>
#include <string>
#include <vector>

#include "zoa-native/instr.h"
#include "zoa-native/state.h"

namespace zoa {

struct DintEdge {
    u16 clock = 0;
    u8 prev = 0;
    u8 next = 0;
    bool operator==(const DintEdge&) const = default;
};

inline constexpr u8 RESET_CONFIG[8] = {0xAA, 0x00, 0x90, 0x54, 0xC7, 0x00, 0x00, 0x00};
inline constexpr u64 HASH_START = 0x14650FB0739D0383ull;
inline constexpr u64 HASH_PRIME = 0x100000001B3ull;

// The structural signature of a program word: what the compiled form of a
// slot depends on. Coefficient and shift edits leave it unchanged.
constexpr u32 wordSignature(u32 w) {
    if (w == 0) return 0;
    const u32 p = (w >> 16) & 0x7C;
    const u32 a = (w >> 10) & 0xFF;
    u32 s;
    if (p == 0x30)
        s = w & 0x7FFFFF;
    else if (p == 0x34)
        s = ((a >= 0xC0 || (a & 0xCF) == 0x45) && (a & 0x0F) != 6) ? (w & 0x7FFFFF) : (w & 0x7FFC00);
    else if (p >= 0x20 && p <= 0x2C)
        s = w & 0x7FFE00;
    else
        s = w & 0x7FFC00;
    return s | 0x80000000u;
}

template <int N>
class Base {
  public:
    using RuntimeType = Runtime<N>;

    u32 pmem[2][1024];
    Instr instr[2][1024];
    SlotOp ops[2][1024];  // kept equal to SlotOp::of(instr[c][s])
    // The sequential run's forms of the same slots, and their GRAM flags and
    // (core 1) external-RAM control fields as rows of bytes.
    SeqOp seq[2][1024];
    u8 gramOf[2][1024];
    u8 eramOf[1024];
    u8 config[8];
    u8 writeMode = 0;
    u8 hostLatch[4] = {};
    u32 lastHostIndex[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    u8 externalClock = 0;
    u8 coreClear = 0;
    u8 wideProgram = 1;
    u8 dintSource = 0;
    u8 irqSource = 0;
    u32 dintFrameCycles = 768;
    std::function<i32(u8)> receive;
    u64 programVersion = 0;
    i16 scaledCoef[2][1024];
    u8 slotShift[2][1024];
    // scaledCoef widened, for a product that multiplies by it in memory.
    i64 wideCoef[2][1024];
    u32 eramLookahead[1024];
    u64 hashValue = 0;
    u32 hashStage = 0;
    u8 hashValid = 0;
    u8 scheduleDirty = 0;
    std::unique_ptr<RuntimeType> ownedRuntime;
    RuntimeType* runtime = nullptr;

    explicit Base(RuntimeType* rt = nullptr);
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    void reset();
    void setWord(u32 index, u32 value);
    u64 scheduleHash() const;
    void flushSchedule();
    void cacheScheduleHash();
    void recomputeLookahead(u32 j);
    // Decodes the program word of a slot into instr and the slot records.
    void decodeSlot(u32 core, u32 slot);

    // Host port
    void hostWrite(u32 address, u8 value);
    void commitHostWord(u32 address);
    u32 readHostReg() const;
    u8 hostRead(u32 address) const { return static_cast<u8>(readHostReg() >> (8 * (address & 3))); }
    void writePMem(u16 address, u8 value);
    void writePMem32(u16 index, u32 word);
    void setEramCompression(bool on);

    bool clockRuns() const { return externalClock || (config[2] & 0x80); }

    // Whether a frame of `clocks` may run as a whole, core by core; the
    // blocker names the first condition that refuses (null when none does).
    const char* batchedFrameBlocker(u32 clocks) const;
    bool batchedFrameReady(u32 clocks) const { return batchedFrameBlocker(clocks) == nullptr; }
    // Rotates every accumulator history so that head is 0; outputs unchanged.
    void normalizePipelineHeads();

  private:
    void writeCoreClear(u8 value);
    void writeModeRegister(u8 value);
};

template <int N>
class ScheduleProbe;

template <int N>
class Interpreter : public Base<N> {
  public:
    using B = Base<N>;
    using typename B::RuntimeType;

    struct InhibitEvent {
        enum Action : u8 {
            ClearGram = 0,
            ClearMul = 1,
            ClearDint = 2,
            ClearIrq1 = 3,
            ClearVo = 4,
            ClearMbox = 5,
            ClearWriteLatch = 6,
        };
        u16 clock = 0;
        u8 action = 0;
        u8 core = 0;
        u8 index = 0;
        bool operator==(const InhibitEvent&) const = default;
    };

    DintEdge edges[8] = {};
    u32 edgeCount = 0;
    u16 nopRun[2][1024] = {};
    // Per slot: how many slots from it on have a sequential-run form.
    u16 formRun[2][1024] = {};
    i32* iramTarget[2] = {nullptr, nullptr};
    i32 scratch[2][512] = {};
    u64 nopRunVersion = ~0ull;
    u8 hasJump[2] = {0, 0};
    u8 inhibitFastPath = 1;
    u64 inhibitedFrames = 0;
    std::vector<InhibitEvent> inhibitEvents;
    u32 planPc[2] = {0, 0};
    u32 planClocks = 0;
    u64 planVersion = ~0ull;
    u64 eramApartVersion = ~0ull;
    u8 eramApartHolds = 0;
    u64 dintTimingKey = ~0ull;
    u32 dintTiming[2] = {0, 0};

    explicit Interpreter(RuntimeType* rt = nullptr);
    ~Interpreter();

    // One clock of both cores (frameCycle is advanced by the caller).
    void stepClock(bool run0, bool run1);
    void stallGram(u32 core);
    // The end-of-slot step of the skip and predicate shift registers. A
    // pending compare takes the sign of A after this clock's multiply as its
    // predicate. Written without branches; prV only moves while any of the
    // registers (or a starting compare) is active.
    static void finishCondition(CoreRuntime& k, bool start) {
        const bool active = start | (k.cmpP != 0) | (k.skP != 0) | (k.skN != 0) | (k.prR != 0);
        const u32 pending = k.cmpP != 0 ? 1 : 0;
        const u32 negative = k.accA.acc < 0 ? 1 : 0;
        k.skP = static_cast<u16>((k.skP >> 1) | (pending * 0x18));
        k.skN = static_cast<u16>((k.skN >> 1) | (pending * 0x1E0));
        k.cmpN = (k.prR & 1) ? static_cast<u8>(k.prV & 1) : k.cmpN;
        k.prR = static_cast<u8>((k.prR >> 1) | (pending << 2));
        const u8 shifted = static_cast<u8>((k.prV >> 1) | ((pending & negative) << 2));
        k.prV = active ? shifted : k.prV;
        k.cmpP = start ? 1 : 0;
    }
    i32 coefficientValue(u8 index, u8 mode) const;
    // The coefficient register value a coefficient slot reads.
    i32 coefficientOf(const SlotOp& op) const {
        const u8 kb = static_cast<u8>(op.coefficient);
        return coefficientValue(kb >> 5, kb & 0x18);
    }
    void stepTail(u32 core, u32 tailClock, bool tailAlternate);

    // Frames
    void runProgram(u32 clocks);
    // The same frame run with empty-slot skipping switched off: every clock stepped.
    void runProgramStepped(u32 clocks);
    void runInhibitedFrame(u32 clocks);
    void buildInhibitedFrame(u32 clocks);
    void finishBatchedFrame(u32 clocks);
    void receiveInputs(u32 clock);
    void runSequential(u32 clocks);
    void sync();
    void drainDintEdges() { edgeCount = 0; }

    // Text state dump.
    std::string dumpState(u32 frame, u32 clocks) const;

  private:
    friend class ScheduleProbe<N>;
    void executeSlot(u32 core);
    // One core's whole frame for the sequential run.
    template <u32 C>
    void corePass(u32 clocks, u8* gramBusy, bool alternate);
    // The same, slot by slot on the core state.
    void corePassStepped(u32 core, u32 clocks, u8* gramBusy, bool alternate);
    // Clocks from frameCycle on with both cores running, no receive inputs
    // and the clock running, up to `end` or the last slot clock; stops early
    // where both cores reach an empty slot when `skipping`. Returns the clocks
    // run (0 when it cannot take the frame: the caller steps a clock itself).
    u32 lockstepLanes(u32 end, bool skipping);
    // Whether no slot of core 1 writes vo or reads or writes the
    // external-RAM latches (cached per programVersion).
    bool eramApart();
    // A slot on the common path, in its branch-free form.
    static void runCommonSlot(CoreRuntime& k, const SlotOp& op, i32* target, i32* gram);
    void mulWrite(u32 core, const Instr& slot);
    // One clock of the external-RAM pipeline. With nothing to start and no
    // command being addressed, a pipeline that is idle, or whose transfer
    // (outside the extended modes) is more than a clock before its commit,
    // only counts the clock.
    void eramStep(u32 f, u32 e, bool run1) {
        if constexpr (N != 0) {
            EramRuntime<N>& er = this->runtime->eram;
            if (e == 0 && !er.an && er.dc == 0 && (!er.ac || (!er.modeWide && er.cyc + 1 < er.cyccommit)))
                ++er.cyc;
            else
                er.step(f, e, run1);
        }
    }
    void buildSlotTables();
    void updateDintTiming(bool clockRuns);
    void dintWindowStep();
    void recordDint(u8 prev, u8 next);
    void runFrame(u32 clocks, bool allowSkip);
    bool tryInhibited(u32 clocks);
};

}  // namespace zoa
