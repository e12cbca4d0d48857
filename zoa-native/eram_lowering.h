#pragma once
// Core 1's external-RAM pipeline lowered for a frame kernel: one clock of the
// pipeline's control, run at compile time on a CoreProgram::Controller. The
// clock's work on the data registers and the arrays is handed to a sink: the
// graph builder passes one that does nothing, the kernel emitter one that
// writes the code. The control follows EramRuntime::stepOnce step by step.
#include "zoa-native/graph.h"

namespace zoa {

// The transfer mode a kernel is compiled for, from mm, cmp and sb.
struct EramMode {
    u8 mm = 0;
    bool cmp = false;
    bool sb = false;
    bool raw00 = false;  // whole words, committed at start + 6
    bool raw20 = false;  // 12-bit halves
    bool wide = false;   // every transfer runs as an extended transfer
    bool split = false;  // mm 0x40 without compression: one commit of the low half
    u32 latency = 5;

    static EramMode of(u8 mm, bool cmp, bool sb, u32 latency) {
        EramMode m;
        m.mm = mm;
        m.cmp = cmp;
        m.sb = sb;
        m.raw20 = !cmp && mm == 0x20;
        m.raw00 = !cmp && mm == 0;
        m.wide = sb || mm == 0x60;
        m.split = !m.wide && !cmp && mm == 0x40;
        m.latency = latency;
        return m;
    }
    // Clocks from a command's start to its commit.
    u32 commitStage() const { return raw00 ? 6 : 7; }
    // The clock after the start at which an extended transfer ends.
    u32 wideEnd(bool write) const {
        if (!sb) return write ? 10 : 9;
        return raw00 ? 6 : 10;
    }
};

// The oldest read age the controller tells apart: a packed read tests
// whether its start is more than 12 clocks after the previous one's.
inline constexpr i32 ERAM_READ_AGE_LIMIT = 18;

// A sink that emits nothing, for building the graph.
struct NoEramCode {
    void start(u32, bool, bool, u32) {}
    void addressPart(u32, u32, bool) {}
    void defer(u32) {}
    void clearDeferred() {}
    void stage(u32, u32, bool, bool, bool) {}
    void transferEnded() {}
    void issue(u32, bool, u32, bool, i32, bool, bool, bool) {}
};

// One clock of the pipeline: field e, whether a command may start (frame
// clock below 755), whether this is frame clock 757. Returns the controller
// of the next clock.
template <class Sink>
CoreProgram::Controller eramClock(CoreProgram::Controller c, const EramMode& m, u32 e, bool canStart,
                                  bool last, Sink& sink) {
    auto advance = [&] {
        if (c.phase >= 0) ++c.phase;
        if (c.transfer >= 0) ++c.transfer;
        if (c.countdown > 0) --c.countdown;
        if (c.readAge >= 0 && c.readAge < ERAM_READ_AGE_LIMIT) ++c.readAge;
        // Fields without a command of their own are no part of the state.
        if (c.phase < 0) {
            c.mn = 0;
            c.sn = 0;
            c.ioan = 0;
            c.voMoved = 0;
        }
        if (c.transfer < 0) {
            c.mc = 0;
            c.sc = 0;
        }
        if (!m.cmp) c.readAge = -1;
    };
    auto stages = [&] {
        const u32 k = static_cast<u32>(c.transfer);
        const bool write = (c.mc & 0x18) == 0x10;
        sink.stage(k, c.mc, c.sc != 0, last, c.latchPacked != 0);
        bool ended;
        if (m.wide)
            ended = k >= m.wideEnd(write);
        else
            ended = k == m.commitStage();
        if (ended) {
            c.transfer = -1;
            sink.transferEnded();
        }
    };
    // A command starts: at this clock, or, deferred, a clock ago with this
    // clock's field as its first address part.
    auto start = [&](u32 field, bool backToBack, bool deferred, u32 firstPart) {
        c.phase = deferred ? 1 : 0;
        c.mn = field;
        c.sn = backToBack ? 1 : 0;
        c.ioan = firstPart;
        c.voMoved = 0;
        c.countdown = static_cast<i32>(m.latency) - (deferred ? 1 : 0);
        sink.start(field, backToBack, deferred, firstPart);
    };
    if (e == 0 && c.idle()) {
        advance();
        return c;
    }
    const bool free = canStart && c.countdown == 0;
    if (free && c.phase < 0 && (e & 0x18)) {
        start(e, false, false, 0);
        if (c.transfer >= 0) stages();
        advance();
        return c;
    }
    if (c.phase >= 1 && c.phase <= 4) {
        c.ioan += e << (5 * (c.phase - 1));
        sink.addressPart(static_cast<u32>(c.phase), c.ioan, c.voMoved != 0);
    }
    if (free && c.phase == 4 && (e & 0x18)) {
        c.deferred = e;
        sink.defer(e);
    }
    if (c.transfer >= 0) stages();
    if (c.phase == 5) {
        const i32 readAge = c.readAge;
        const bool voMoved = c.voMoved != 0;
        const bool latchPacked = c.latchPacked != 0;
        const bool write = (c.mn & 0x18) == 0x10;
        c.mc = c.mn;
        c.sc = c.sn;
        c.transfer = 5;
        c.readAge = 5;
        c.phase = -1;
        c.latchPacked = 1;
        // A whole-word read is complete at its issue.
        const bool inFlight = !(m.raw00 && !m.wide && !write);
        sink.issue(c.mc, c.sc != 0, c.ioan, last, readAge, inFlight, voMoved, latchPacked);
        if (!inFlight) c.transfer = -1;
        if (c.deferred != 0) {
            start(c.deferred, true, true, e);
            c.deferred = 0;
            sink.clearDeferred();
        } else if (free && (e & 0x18)) {
            start(e, true, false, 0);
        }
    }
    advance();
    return c;
}

// The effect of core 1's slot on the controller, after the clock's step: an
// offset-register write while a command is addressed makes its offset bits
// collect clock by clock; a write-latch load while a transfer is in flight
// makes wpn differ from the latch's packed form.
inline CoreProgram::Controller eramAfterSlot(CoreProgram::Controller c, const Instr& s) {
    if (!s.isControl) return c;
    if (s.control == Instr::SetVo && c.phase >= 1) c.voMoved = 1;
    if (s.control == Instr::SetWriteLatch) c.latchPacked = 0;
    return c;
}

// The offset bits of the first `parts` address parts.
inline constexpr u32 eramPartsMask(u32 parts) { return ((1u << (5 * parts)) - 1) & 0x3FFFF; }

}  // namespace zoa
