#pragma once
// Run state of one ZOA chip: the two cores, GRAM, MUL, MBOX and the
// external-RAM engine. Plain exact-width records; flags are one byte (0/1).
#include <cstring>
#include <memory>

#include "zoa-native/instr.h"

namespace zoa {

// Clocks from a command's start to its commit.
inline constexpr u32 ERAM_COMMIT_STAGE = 7;
inline constexpr u32 ERAM_COMMIT_STAGE_RAW_SINGLE = 6;

inline constexpr i32 sext24(i32 x) { return static_cast<i32>(static_cast<u32>(x) << 8) >> 8; }
inline constexpr i32 sat24(i32 x) { return x > 0x7FFFFF ? 0x7FFFFF : (x < -0x800000 ? -0x800000 : x); }
inline constexpr i32 wrap30(i32 x) { return static_cast<i32>(static_cast<u32>(x) << 2) >> 2; }
// 32-bit two's-complement product and sum, wrapping instead of overflowing.
inline constexpr i32 mulWrap(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) * static_cast<u32>(b)); }
inline constexpr i32 addWrap(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }

// What a coefficient slot with control byte kb stores from its destination's
// delayed value h (cleared: the destination's output is held clear).
inline constexpr i32 coefficientStore(u32 kb, i32 h, bool cleared) {
    if ((kb & 0x1C) == 0x1C) return cleared || h >= 0 ? 0x7FFFFF : -0x800000;  // sign to full scale
    return cleared ? 0 : sat24(h);
}
// A coefficient register's value v in the form that mode (0, 8, 16 or 24) asks for.
inline constexpr i32 coefficientForm(i32 v, u32 mode) {
    if (mode == 8) return ~v;
    if (mode == 16) return v >= 0 ? (~v & 0x7FFFFF) : ~(v & 0x7FFFFF);
    return v;
}

// The compressed external-RAM entry: 14-bit mantissa, 2-bit exponent.
constexpr u16 packEram(i32 x) {
    const i32 s = sext24(x);
    auto fits = [](i32 v) { return v >= -8192 && v <= 8191; };
    if (fits(s >> 4)) return static_cast<u16>((s >> 4) & 0x3FFF);
    if (fits(s >> 6)) return static_cast<u16>(((s >> 6) & 0x3FFF) | 0x4000);
    if (fits(s >> 8)) return static_cast<u16>(((s >> 8) & 0x3FFF) | 0x8000);
    return static_cast<u16>(((s >> 10) & 0x3FFF) | 0xC000);
}
constexpr i32 eramValue(u16 c) {
    const i32 m = static_cast<i32>(static_cast<u32>(c & 0x3FFF) << 18) >> 18;
    return m * (1 << (4 + 2 * (c >> 14)));
}

// Moves a 256-cell ring held in 512 words from base position `from` to `to`.
void relocateRing(i32* ring, u32 from, u32 to);

struct Accumulator {
    i32 acc = 0;
    i32 hist[3] = {0, 0, 0};
    u32 head = 0;
    u8 oc = 0;

    // The value of acc three clocks ago.
    i32 delayed() const { return hist[head]; }
    // What stores, MBOX writes and host reads see.
    i32 output() const { return oc ? 0 : hist[head]; }
    void advance() {
        hist[head] = acc;
        head = head == 2 ? 0 : head + 1;
    }
    bool operator==(const Accumulator&) const = default;
};

struct CoreRuntime {
    i32 iram[512] = {};
    u32 iramPos = 0;
    Accumulator accA;
    Accumulator accB;
    u32 pc = 0;
    i32 jat = -1;
    i32 jto = -1;
    i32 lmi = 0;
    u8 lct = 0;
    u8 lm30 = 0;
    u16 skP = 0;
    u16 skN = 0;
    u8 prR = 0;
    u8 prV = 0;
    u8 cmpP = 0;
    u8 cmpN = 0;
    u8 dint = 0;
    u8 irq1 = 0;

    void freeze();
    bool operator==(const CoreRuntime&) const = default;
};

template <int N>
struct EramRuntime {
    static constexpr u32 SIZE = 1u << N;
    static constexpr u32 MASK = SIZE - 1;

    u32* words = nullptr;
    u16* companion = nullptr;
    i32 rl = 0;
    i32 wl = 0;
    u32 vo = 0;
    u16 rp = 0;
    u16 rpn = 0;
    u16 wpn = 0;
    u32 pos = 0;
    u32 ea = 0;
    u32 ioan = 0;
    u32 ho = 0;
    u32 von = 0;
    i32 wln = 0;
    u64 cyc = 0;
    u64 cyccommit = 0;
    u64 csn = 0;
    u64 csc = 0;
    u64 ncc = 0;
    u8 mc = 0;
    u8 mn = 0;
    u8 ac = 0;
    u8 an = 0;
    u8 sc = 0;
    u8 sn = 0;
    u32 lea = 0;
    i32 rrn = 0;
    u8 dc = 0;
    u8 mm = 0;
    u8 cmp = 0;
    u8 sb = 0;
    u8 modeRaw20 = 0;
    u8 modeRaw00 = 0;
    u8 modeWide = 0;
    u32 latency = 5;

    void updateMode();
    u16 readPackedAt(u32 a) const;
    void writePhase(u32 address, u32 high, i32 value);
    void tickExtendedTransfer(u64 clock, bool notLast);
    // One clock of the pipeline: frame clock f, control field e of this clock.
    void step(u32 f, u32 e, bool run1);
    // step(f, controls[f], true) for f = from..to-1.
    void run(u32 from, u32 to, const u8* controls);
    // Clears every register (not the arrays, not the mode fields).
    void clearRegisters();
    // Re-encodes every word into its companion entry.
    void reencode();
    bool idle() const { return !ac && !an && dc == 0; }
    // Register fields equal (the arrays are compared apart).
    bool sameRegisters(const EramRuntime& o) const;

  private:
    void stepOnce(u32 f, u32 e, bool run1);
    void stages(u64 h, bool last);
    void issue(u64 h, u32 e, bool free, bool last);
    void startCommand(u8 field, u64 start, bool backToBack);
    // Address part l (1..4) of the command being assembled: field e and the matching bits of vo.
    void addressPart(u32 e, u32 l);
};

template <int N>
struct Runtime {
    CoreRuntime cores[2];
    i32 gram[512] = {};
    i32 mul[8] = {};
    u8 mbox[4] = {};
    EramRuntime<N> eram;
    u8 irqSample = 0;
    u8 irqChanged = 0;
    u8 dintState = 2;
    u32 frameCycle = 0;
    u8 holdLatch = 0;

    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    u32 mboxWord() const {
        return mbox[0] | (u32(mbox[1]) << 8) | (u32(mbox[2]) << 16) | (u32(mbox[3]) << 24);
    }
    void setMboxWord(u32 v) {
        for (int i = 0; i < 4; ++i) mbox[i] = static_cast<u8>(v >> (8 * i));
    }
    void freezeCores();
    // Frame-sync ring step: pc back to 0 and, when step is set, every ring one back.
    void syncCores(bool step);
    // Everything equal, the external-RAM arrays included.
    bool sameAs(const Runtime& o) const;

  private:
    std::unique_ptr<u32[]> wordStore_;
    std::unique_ptr<u16[]> companionStore_;
};

}  // namespace zoa
