// Program side of the ZOA chip: reset, program-word stores, the schedule hash
// and the host port.
#include <algorithm>

#include "zoa-native/zoa.h"

namespace zoa {

// A null `rt` makes the chip allocate and own its runtime; a given one is only pointed to, so it
// must outlive this object. Either way reset() clears it.
template <int N>
Base<N>::Base(RuntimeType* rt) {
    if (!rt) {
        ownedRuntime = std::make_unique<RuntimeType>();
        rt = ownedRuntime.get();
    }
    runtime = rt;
    std::memcpy(config, RESET_CONFIG, sizeof config);
    reset();
}

// Clears the program, the runtime and the host state. Each slot is decoded again even though its
// word is zero, so that the per-slot tables agree with `pmem`; the zero lookahead likewise matches
// an empty program.
template <int N>
void Base<N>::reset() {
    for (u32 c = 0; c < 2; ++c)
        for (u32 s = 0; s < 1024; ++s) {
            pmem[c][s] = 0;
            decodeSlot(c, s);
        }
    ++programVersion;
    std::memcpy(config, RESET_CONFIG, sizeof config);
    writeMode = 0;
    coreClear = 0;
    wideProgram = 1;
    dintSource = 0;
    irqSource = 0;
    std::memset(hostLatch, 0, sizeof hostLatch);
    lastHostIndex[0] = lastHostIndex[1] = 0xFFFFFFFF;
    std::fill(std::begin(eramLookahead), std::end(eramLookahead), 0u);

    RuntimeType& rt = *runtime;
    rt.cores[0] = CoreRuntime{};
    rt.cores[1] = CoreRuntime{};
    std::memset(rt.gram, 0, sizeof rt.gram);
    std::memset(rt.mul, 0, sizeof rt.mul);
    std::memset(rt.mbox, 0, sizeof rt.mbox);
    EramRuntime<N>& e = rt.eram;
    std::fill(e.words, e.words + EramRuntime<N>::SIZE, 0u);
    std::fill(e.companion, e.companion + EramRuntime<N>::SIZE, u16{0});
    e.clearRegisters();
    rt.irqSample = rt.irqChanged = 0;
    rt.frameCycle = 0;
    rt.holdLatch = 0;
    rt.dintState = 2;

    e.mm = config[3] & 0x60;
    e.sb = (config[5] >> 4) & 1;
    const bool wasCmp = e.cmp;
    e.cmp = (config[3] >> 6) & 1;
    if (e.cmp && !wasCmp) e.reencode();
    e.updateMode();
    // With no valid hash, the next mode register write takes a new baseline through
    // cacheScheduleHash.
    hashValid = 0;
    scheduleDirty = 0;
}

// Packs the 5-bit control fields of core 1's slots j+1 to j+4 into one word, the nearest slot
// lowest. Slots after 755 count as zero, so j = 754 keeps only slot 755's field, in bits 0-4.
template <int N>
void Base<N>::recomputeLookahead(u32 j) {
    u32 v = 0;
    for (u32 k = 1; k <= 4; ++k) {
        const u32 s = j + k;
        const u32 f = s <= 755 ? (pmem[1][s] >> 23) & 0x1F : 0;
        v |= f << (5 * (k - 1));
    }
    eramLookahead[j] = v;
}

// Refreshes every table derived from one program word, so it must run after `pmem` has changed.
template <int N>
void Base<N>::decodeSlot(u32 core, u32 slot) {
    Instr& in = instr[core][slot];
    in.decode(pmem[core][slot]);
    ops[core][slot] = SlotOp::of(in);
    seq[core][slot] = SeqOp::of(in, core);
    gramOf[core][slot] = in.gramAccess;
    if (core == 1) eramOf[slot] = in.eramControl;
    slotShift[core][slot] = in.shift;
    // The coefficient is taken as signed and scaled by 2^(7 - shift), which needs a shift of at
    // most 7: 0xFF with shift 5 gives -1 * 4 = -4.
    scaledCoef[core][slot] =
        static_cast<i16>(static_cast<i32>(static_cast<i8>(in.coefficient)) * (1 << (7 - in.shift)));
    wideCoef[core][slot] = scaledCoef[core][slot];
}

// The common path for program stores. It raises `programVersion` for changes that matter beyond
// the decoded tables, and leaves the schedule hash to flushSchedule, so a caller storing several
// words pays for one hash.
template <int N>
void Base<N>::setWord(u32 index, u32 value) {
    index &= 0x7FF;
    const u32 core = index >> 10;
    const u32 slot = index & 0x3FF;
    const u32 old = pmem[core][slot];
    const u32 w = core == 0 ? (value & 0xFFFFFF) : (value & 0xFFFFFFF);
    if (w == old) return;
    // Bits 26 and 27 are the two that make a control field 8 or more, which is what scheduleHash
    // treats as a start.
    if (core == 1 && slot <= 767 && ((w ^ old) & 0x0C000000)) ++programVersion;
    pmem[core][slot] = w;
    decodeSlot(core, slot);
    if ((old == 0) != (w == 0) || (old != 0 && wordSignature(old) != wordSignature(w))) ++programVersion;
    // The slot's field is part of the lookahead of the four slots before it. The index is signed
    // because slot 2 would begin at -2; only 0 and 1 are then recomputed.
    if (core == 1 && ((w ^ old) & 0x0F800000)) {
        for (i32 j = static_cast<i32>(slot) - 4; j < static_cast<i32>(slot); ++j)
            if (j >= 0) recomputeLookahead(static_cast<u32>(j));
        scheduleDirty = 1;
    }
}

// Walks the 768 frame slots and hashes which control fields take effect and where, so fields that
// are passed over do not alter the result. `c` is the slot of the current start, `u` the first
// slot whose field is looked at again, and `b` a start found four slots after `c` and held until
// the fifth.
template <int N>
u64 Base<N>::scheduleHash() const {
    const u32 lat = runtime->eram.latency;
    u64 h = HASH_START;
    auto mix = [&h](u64 x) { h = (h ^ x) * HASH_PRIME; };
    bool active = false;
    u32 c = 0, u = 0, b = 0;
    // Makes the held start current, dated one slot back. With latency 4 and starts at 10 and 14,
    // slot 14 goes into `b`; slot 15 then mixes 14, `b` and 1, and sets `c` to 14 and `u` to 18.
    auto chained = [&](u32 i) {
        mix(i - 1);
        mix(b);
        mix(1);
        c = i - 1;
        u = lat + i - 1;
        b = 0;
        active = true;
    };
    for (u32 i = 0; i < 768; ++i) {
        const u32 d = i - c;
        if (i <= 754 && i >= u) {
            const u32 f = (pmem[1][i] >> 23) & 0x1F;
            const bool starts = f >= 8;
            if (!active) {
                if (starts) {
                    mix(i);
                    mix(f);
                    u = lat + i;
                    c = i;
                    active = true;
                }
            } else if (d == 4) {
                if (starts) b = f;
            } else if (d == 5) {
                if (b != 0) {
                    chained(i);
                } else if (starts) {
                    // The extra 2 tells a start exactly five slots after the last from a chained
                    // one, which mixes 1.
                    mix(i);
                    mix(f);
                    mix(2);
                    u = lat + i;
                    c = i;
                    b = 0;
                } else {
                    active = false;
                }
            }
        } else if (active && d == 5) {
            // Also reached while the field is not examined, so a start held at slot 754 is still
            // counted at 755.
            if (b != 0)
                chained(i);
            else
                active = false;
        }
    }
    return h;
}

// Runs after a batch of stores. The version rises only if the hash differs, so control field edits
// without effect on the schedule add nothing here.
template <int N>
void Base<N>::flushSchedule() {
    if (!scheduleDirty) return;
    scheduleDirty = 0;
    hashStage = runtime->eram.latency;
    hashValid = 1;
    const u64 h = scheduleHash();
    if (h != hashValue) ++programVersion;
    hashValue = h;
}

// Takes the current hash as the baseline for later comparisons without raising `programVersion`.
template <int N>
void Base<N>::cacheScheduleHash() {
    hashStage = runtime->eram.latency;
    hashValid = 1;
    hashValue = scheduleHash();
}

// ---------------------------------------------------------------------------
// Host port

template <int N>
void Base<N>::hostWrite(u32 address, u8 value) {
    const u32 a = address & 0x3FFF;
    if (a == 0x2001) {
        const bool freeze = (value & 0x40) && !(config[1] & 0x40);
        config[1] = value;
        if (freeze) {
            runtime->freezeCores();
            // The external-RAM position steps back digit by digit, without borrows.
            const u32 p = runtime->eram.pos;
            // The lowest digit stays. Each higher one drops by 1, wrapping within itself, when the
            // top bit of the digit below is clear in the old position: 0x00080 becomes 0x7F070.
            // Testing `p` rather than `r` keeps the digits independent.
            u32 r = p & 0xF;
            for (u32 d = 1; d <= 4; ++d) {
                const u32 mask = d == 4 ? 7u : 15u;
                u32 digit = (p >> (4 * d)) & mask;
                if (!((p >> (4 * d - 1)) & 1)) digit = (digit - 1) & mask;
                r |= digit << (4 * d);
            }
            runtime->eram.pos = r;
        }
        dintSource = (value >> 4) & 1;
        irqSource = (value >> 5) & 1;
        return;
    }
    if (a >= 0x2000 && a <= 0x2007) {
        config[a - 0x2000] = value;
        if (a == 0x2005) writeCoreClear(value);
        if (a == 0x2003) writeModeRegister(value);
        return;
    }
    if (a >= 0x2000) return;
    hostLatch[a & 3] = value;
    if ((a & 3) == 3) {
        commitHostWord(a);
        // Flushed once per committed word, even when that word touched five slots in both cores.
        flushSchedule();
    }
}

template <int N>
void Base<N>::writeModeRegister(u8 value) {
    EramRuntime<N>& e = runtime->eram;
    writeMode = value & 3;
    wideProgram = (value >> 4) & 1;
    e.mm = value & 0x60;
    if (value & 0x40) {
        if (!e.cmp) e.reencode();
        e.cmp = 1;
    } else {
        e.cmp = 0;
    }
    e.updateMode();
    // Checked after updateMode, so the latency compared is the one now in force; the hash depends
    // on it.
    if (!hashValid || hashStage != e.latency) cacheScheduleHash();
}

// Bits 5 and 6 belong to cores 0 and 1. Setting one zeroes that core's IRAM at once, and clearing
// it later does not bring the contents back.
template <int N>
void Base<N>::writeCoreClear(u8 value) {
    coreClear = (value >> 5) & 3;
    for (u32 c = 0; c < 2; ++c) {
        CoreRuntime& core = runtime->cores[c];
        const u8 on = (value >> (5 + c)) & 1;
        core.accA.oc = core.accB.oc = on;
        if (on) std::memset(core.iram, 0, sizeof core.iram);
    }
    runtime->eram.sb = (value >> 4) & 1;
    runtime->eram.updateMode();
}

template <int N>
void Base<N>::commitHostWord(u32 a) {
    const u32 core = (a >> 12) & 1;
    const u32 slot = (a >> 2) & 0x3FF;
    const u32 p = (a >> 2) & 0x7FF;
    const bool mirror = config[3] & 0x08;
    lastHostIndex[core] = slot;
    if (mirror) lastHostIndex[1 - core] = slot;
    // Mode 3 turns the write into a read request: the addressed program word goes to the mailbox
    // and nothing is stored.
    if (writeMode == 3) {
        runtime->setMboxWord(pmem[p >> 10][p & 0x3FF]);
        return;
    }
    const u32 count = writeMode == 0 ? 1 : (writeMode == 1 ? 2 : 5);
    if (p + count > 2048) return;
    u32 target[5];
    u32 words[5];
    for (u32 i = 0; i < count; ++i) {
        target[i] = slot >= 768 ? p + i : core * 1024 + std::min(slot + i, 767u);
        // All old words are fetched before any store, so targets clamped to the same slot each
        // merge with its original contents.
        words[i] = pmem[target[i] >> 10][target[i] & 0x3FF];
    }
    const u32 b0 = hostLatch[0], b1 = hostLatch[1], b2 = hostLatch[2], b3 = hostLatch[3];
    if (writeMode == 0) {
        words[0] = b0 | b1 << 8 | b2 << 16 | b3 << 24;
    } else if (writeMode == 1) {
        // The 20 payload bits split into two 10-bit fields. Bytes 0x34, 0x12, 0x05 put 0x234 into
        // the first word and 0x144 into the second; the upper bits of both stay.
        words[0] = (words[0] & ~0x3FFu) | b0 | (b1 & 3) << 8;
        words[1] = (words[1] & ~0x3FFu) | b1 >> 2 | (b2 & 0xF) << 6;
    } else {
        const u32 v = (b0 | b1 << 8 | b2 << 16 | b3 << 24) >> 3;
        for (u32 k = 0; k < 5; ++k) words[k] = (words[k] & 0xF07FFFFF) | ((v >> (5 * k)) & 0x1F) << 23;
    }
    for (u32 copy = 0; copy < (mirror ? 2u : 1u); ++copy)
        for (u32 i = 0; i < count; ++i) setWord(target[i] ^ (copy * 1024), words[i]);
}

// Yields the mailbox word unless an accumulator is selected in a nonzero mode. A cleared output
// reads as 0, and mode 1 drops the low ten bits.
template <int N>
u32 Base<N>::readHostReg() const {
    if ((config[4] & 0x30) == 0 || writeMode == 0) return runtime->mboxWord();
    const Accumulator& a = runtime->cores[(config[4] & 0x20) ? 1 : 0].accA;
    i32 v = a.oc ? 0 : sat24(a.delayed());
    if (writeMode == 1) v = static_cast<i32>(static_cast<u32>(v) & 0xFFFFFC00);
    return static_cast<u32>(v);
}

// Replaces one byte in place, bypassing the host latch. Each call stores and decodes a complete
// word, so writing four bytes passes through intermediate instructions.
template <int N>
void Base<N>::writePMem(u16 address, u8 value) {
    const u32 p = (address >> 2) & 0x7FF;
    const u32 shift = 8 * (address & 3);
    const u32 w = (pmem[p >> 10][p & 0x3FF] & ~(0xFFu << shift)) | u32(value) << shift;
    setWord(p, w);
    flushSchedule();
}

template <int N>
void Base<N>::writePMem32(u16 index, u32 word) {
    setWord(index, word);
    flushSchedule();
}

// Switches compression without touching `config[3]`, so the next mode register write or reset sets
// it from the register again.
template <int N>
void Base<N>::setEramCompression(bool on) {
    EramRuntime<N>& e = runtime->eram;
    if (on) {
        if (!e.cmp) e.reencode();
        e.cmp = 1;
    } else {
        e.cmp = 0;
    }
    e.updateMode();
}

// ---------------------------------------------------------------------------
// Batched-frame readiness

template <int N>
const char* Base<N>::batchedFrameBlocker(u32 clocks) const {
    // Returns the first condition that rules out a batched frame, or null when there is none. The
    // order of the tests decides only which reason is reported.
    const RuntimeType& rt = *runtime;
    if (clocks == 0 || clocks > 768) return "clock count out of range";
    if (rt.frameCycle != 0) return "frameCycle != 0";
    if (receive) return "receive input set";
    if (!clockRuns()) return "dsp clock stopped";
    if (!(config[4] & 0x40) || rt.holdLatch || (config[2] & 1)) return "core 0 stopped";
    if (!(config[4] & 0x80)) return "core 1 stopped";
    if (config[2] & 0x40) return "config2 & 0x40";
    if (config[5] & 0x60) return "config5 & 0x60";
    for (const CoreRuntime& k : rt.cores) {
        if (k.pc != 0) return "core pc != 0";
        if (k.jat >= 0) return "core pcjumpat >= 0";
        // normalizePipelineHeads brings the heads to 0 without losing history.
        if (k.accA.head != 0 || k.accB.head != 0) return "accumulator head != 0";
        if (k.accA.oc || k.accB.oc) return "accumulator outputClear";
        if (k.skP != 0 || k.skN != 0) return "skipfield set";
        if (k.prR || k.cmpP) return "predicate/compare pending";
    }
    if (rt.cores[0].iramPos != rt.cores[1].iramPos) return "iramPos differs between cores";
    return nullptr;
}

template <int N>
void Base<N>::normalizePipelineHeads() {
    for (CoreRuntime& k : runtime->cores)
        for (Accumulator* a : {&k.accA, &k.accB}) {
            const u32 h = a->head;
            if (h == 0) continue;
            // The copy is needed because the rotation overwrites its own source. Head 1 turns
            // entries 0, 1, 2 into old 1, 2, 0, so the entry at the head comes first.
            const i32 old[3] = {a->hist[0], a->hist[1], a->hist[2]};
            for (u32 i = 0; i < 3; ++i) a->hist[i] = old[(h + i) % 3];
            a->head = 0;
        }
}

// The member bodies live in this source file, so other units can link only against the values of N
// instantiated here.
template class Base<0>;
template class Base<17>;
template class Base<18>;
template class Base<19>;

}  // namespace zoa
