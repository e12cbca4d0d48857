// Writer and reader of the ZOA state image.
#include "zoa-native/image.h"

namespace zoa {

template <int N>
void StateImage<N>::writeAccumulator(Writer& w, const Accumulator& a) {
    w.u32v(static_cast<u32>(a.acc));
    for (i32 h : a.hist) w.u32v(static_cast<u32>(h));
    w.u32v(a.head);
    w.u8v(a.oc);
}

template <int N>
void StateImage<N>::writeCore(Writer& w, const CoreRuntime& c) {
    for (i32 v : c.iram) w.u32v(static_cast<u32>(v));
    w.u32v(c.iramPos);
    writeAccumulator(w, c.accA);
    writeAccumulator(w, c.accB);
    w.u32v(c.pc);
    w.u32v(static_cast<u32>(c.jat));
    w.u32v(static_cast<u32>(c.jto));
    w.u32v(static_cast<u32>(c.lmi));
    w.u8v(c.lct);
    w.u8v(c.lm30);
    w.u16v(c.skP);
    w.u16v(c.skN);
    w.u8v(c.prR);
    w.u8v(c.prV);
    w.u8v(c.cmpP);
    w.u8v(c.cmpN);
    w.u8v(c.dint);
    w.u8v(c.irq1);
}

template <int N>
bool StateImage<N>::readAccumulator(Reader& r, Accumulator& a) {
    a.acc = r.i32v();
    for (i32& h : a.hist) h = r.i32v();
    a.head = r.u32v();
    a.oc = r.flag();
    return a.head <= 2;
}

template <int N>
bool StateImage<N>::readCore(Reader& r, CoreRuntime& c) {
    for (i32& v : c.iram) v = r.i32v();
    c.iramPos = r.u32v();
    bool ok = c.iramPos <= 255;
    ok &= readAccumulator(r, c.accA);
    ok &= readAccumulator(r, c.accB);
    c.pc = r.u32v();
    c.jat = r.i32v();
    c.jto = r.i32v();
    c.lmi = r.i32v();
    c.lct = r.u8v();
    c.lm30 = r.flag();
    c.skP = r.u16v();
    c.skN = r.u16v();
    c.prR = r.u8v();
    c.prV = r.u8v();
    c.cmpP = r.flag();
    c.cmpN = r.flag();
    c.dint = r.u8v();
    c.irq1 = r.flag();
    // jto later selects a slot: it must name one, or none while no jump is pending.
    ok &= c.pc <= 1023 && c.jto >= -1 && c.jto <= 1023 && !(c.jat >= 0 && c.jto < 0);
    return ok;
}

template <int N>
bool StateImage<N>::write(const Interpreter<N>& chip, std::vector<u8>& out) {
    if (chip.edgeCount > 8) return false;
    out.clear();
    out.reserve(FIXED_SIZE + 4 * chip.edgeCount);
    Writer w{out};
    const Runtime<N>& rt = *chip.runtime;
    const EramRuntime<N>& e = rt.eram;
    w.u32v(FORMAT_VERSION);
    w.u32v(N);
    writeCore(w, rt.cores[0]);
    writeCore(w, rt.cores[1]);
    for (i32 v : rt.gram) w.u32v(static_cast<u32>(v));
    for (i32 v : rt.mul) w.u32v(static_cast<u32>(v));
    for (u8 v : rt.mbox) w.u8v(v);
    for (u32 i = 0; i < EramRuntime<N>::SIZE; ++i) w.u32v(e.words[i]);
    for (u32 i = 0; i < EramRuntime<N>::SIZE; ++i) w.u16v(e.companion[i]);
    w.u32v(static_cast<u32>(e.rl));
    w.u32v(static_cast<u32>(e.wl));
    w.u32v(e.vo);
    w.u16v(e.rp);
    w.u16v(e.rpn);
    w.u16v(e.wpn);
    w.u32v(e.pos);
    w.u32v(e.ea);
    w.u32v(e.ioan);
    w.u32v(e.ho);
    w.u32v(e.von);
    w.u32v(static_cast<u32>(e.wln));
    w.u64v(e.cyc);
    w.u64v(e.cyccommit);
    w.u64v(e.csn);
    w.u64v(e.csc);
    w.u64v(e.ncc);
    w.u8v(e.mc);
    w.u8v(e.mn);
    w.u8v(e.ac);
    w.u8v(e.an);
    w.u8v(e.sc);
    w.u8v(e.sn);
    w.u32v(e.lea);
    w.u32v(static_cast<u32>(e.rrn));
    w.u8v(e.dc);
    w.u8v(e.mm);
    w.u8v(e.cmp);
    w.u8v(e.sb);
    w.u8v(rt.irqSample);
    w.u8v(rt.irqChanged);
    w.u8v(rt.dintState);
    w.u32v(rt.frameCycle);
    w.u8v(rt.holdLatch);
    for (u32 c = 0; c < 2; ++c)
        for (u32 s = 0; s < 1024; ++s) w.u32v(chip.pmem[c][s]);
    for (u8 v : chip.config) w.u8v(v);
    w.u8v(chip.writeMode);
    for (u8 v : chip.hostLatch) w.u8v(v);
    w.u32v(chip.lastHostIndex[0]);
    w.u32v(chip.lastHostIndex[1]);
    w.u8v(chip.externalClock);
    w.u8v(chip.coreClear);
    w.u8v(chip.wideProgram);
    w.u8v(chip.dintSource);
    w.u8v(chip.irqSource);
    w.u32v(chip.dintFrameCycles);
    w.u8v(chip.inhibitFastPath);
    w.u64v(chip.inhibitedFrames);
    w.u32v(chip.edgeCount);
    for (u32 i = 0; i < chip.edgeCount; ++i) {
        w.u16v(chip.edges[i].clock);
        w.u8v(chip.edges[i].prev);
        w.u8v(chip.edges[i].next);
    }
    return true;
}

namespace {

// Everything of the image apart from the two external-RAM arrays, which are
// copied straight from the checked input.
template <int N>
struct Staged {
    CoreRuntime cores[2];
    i32 gram[512];
    i32 mul[8];
    u8 mbox[4];
    EramRuntime<N> eram;
    u8 irqSample, irqChanged, dintState, holdLatch;
    u32 frameCycle;
    u32 pmem[2048];
    u8 config[8];
    u8 writeMode;
    u8 hostLatch[4];
    u32 lastHostIndex[2];
    u8 externalClock, coreClear, wideProgram, dintSource, irqSource, inhibitFastPath;
    u32 dintFrameCycles;
    u64 inhibitedFrames;
    u32 edgeCount;
    DintEdge edges[8];
};

}  // namespace

template <int N>
int StateImage<N>::read(Interpreter<N>& chip, const u8* data, size_t length) {
    if (!data || length < 8) return TooShort;
    Reader r{data, data + length};
    if (r.u32v() != FORMAT_VERSION) return BadVersion;
    if (r.u32v() != static_cast<u32>(N)) return BadWidth;
    if (length < FIXED_SIZE) return BadBody;
    Reader countAt{data + FIXED_SIZE - 4, data + length};
    const u32 count = countAt.u32v();
    if (count > 8 || length != FIXED_SIZE + 4 * size_t{count}) return BadBody;

    auto s = std::make_unique<Staged<N>>();
    bool ok = readCore(r, s->cores[0]);
    ok &= readCore(r, s->cores[1]);
    for (i32& v : s->gram) v = r.i32v();
    for (i32& v : s->mul) v = r.i32v();
    for (u8& v : s->mbox) v = r.u8v();
    const u8* words = r.pos;
    const u8* companion = words + 4 * (size_t{1} << N);
    r.pos = data + TAIL_OFFSET;
    EramRuntime<N>& e = s->eram;
    e.rl = r.i32v();
    e.wl = r.i32v();
    e.vo = r.u32v();
    e.rp = r.u16v();
    e.rpn = r.u16v();
    e.wpn = r.u16v();
    e.pos = r.u32v();
    e.ea = r.u32v();
    e.ioan = r.u32v();
    e.ho = r.u32v();
    e.von = r.u32v();
    e.wln = r.i32v();
    e.cyc = r.u64v();
    e.cyccommit = r.u64v();
    e.csn = r.u64v();
    e.csc = r.u64v();
    e.ncc = r.u64v();
    e.mc = r.u8v();
    e.mn = r.u8v();
    e.ac = r.flag();
    e.an = r.flag();
    e.sc = r.flag();
    e.sn = r.flag();
    e.lea = r.u32v();
    e.rrn = r.i32v();
    e.dc = r.u8v();
    e.mm = r.u8v();
    e.cmp = r.flag();
    e.sb = r.flag();
    e.updateMode();
    s->irqSample = r.flag();
    s->irqChanged = r.flag();
    s->dintState = r.u8v();
    s->frameCycle = r.u32v();
    s->holdLatch = r.flag();
    for (u32& w : s->pmem) w = r.u32v();
    for (u8& v : s->config) v = r.u8v();
    s->writeMode = r.u8v();
    for (u8& v : s->hostLatch) v = r.u8v();
    s->lastHostIndex[0] = r.u32v();
    s->lastHostIndex[1] = r.u32v();
    s->externalClock = r.flag();
    s->coreClear = r.u8v();
    s->wideProgram = r.flag();
    s->dintSource = r.flag();
    s->irqSource = r.flag();
    s->dintFrameCycles = r.u32v();
    s->inhibitFastPath = r.flag();
    s->inhibitedFrames = r.u64v();
    s->edgeCount = r.u32v();
    for (u32 i = 0; i < s->edgeCount; ++i) {
        s->edges[i].clock = r.u16v();
        s->edges[i].prev = r.u8v();
        s->edges[i].next = r.u8v();
    }
    // writeMode selects the commit width of every later host write.
    ok &= s->writeMode <= 3;
    if (!ok || !r.ok) return BadBody;

    // Apply: nothing below can fail.
    Runtime<N>& rt = *chip.runtime;
    rt.cores[0] = s->cores[0];
    rt.cores[1] = s->cores[1];
    std::memcpy(rt.gram, s->gram, sizeof rt.gram);
    std::memcpy(rt.mul, s->mul, sizeof rt.mul);
    std::memcpy(rt.mbox, s->mbox, sizeof rt.mbox);
    u32* const wordStore = rt.eram.words;
    u16* const companionStore = rt.eram.companion;
    for (u32 i = 0; i < EramRuntime<N>::SIZE; ++i) {
        const u8* p = words + 4 * size_t{i};
        wordStore[i] = p[0] | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
        const u8* q = companion + 2 * size_t{i};
        companionStore[i] = static_cast<u16>(q[0] | q[1] << 8);
    }
    rt.eram = e;
    rt.eram.words = wordStore;
    rt.eram.companion = companionStore;
    rt.irqSample = s->irqSample;
    rt.irqChanged = s->irqChanged;
    rt.dintState = s->dintState;
    rt.frameCycle = s->frameCycle;
    rt.holdLatch = s->holdLatch;
    std::memcpy(chip.config, s->config, sizeof chip.config);
    chip.writeMode = s->writeMode;
    std::memcpy(chip.hostLatch, s->hostLatch, sizeof chip.hostLatch);
    chip.lastHostIndex[0] = s->lastHostIndex[0];
    chip.lastHostIndex[1] = s->lastHostIndex[1];
    chip.externalClock = s->externalClock;
    chip.coreClear = s->coreClear;
    chip.wideProgram = s->wideProgram;
    chip.dintSource = s->dintSource;
    chip.irqSource = s->irqSource;
    chip.dintFrameCycles = s->dintFrameCycles;
    chip.inhibitFastPath = s->inhibitFastPath;
    chip.inhibitedFrames = s->inhibitedFrames;
    chip.edgeCount = s->edgeCount;
    for (u32 i = 0; i < s->edgeCount; ++i) chip.edges[i] = s->edges[i];

    const Instr zero = decodeWord(0);
    for (u32 c = 0; c < 2; ++c)
        for (u32 slot = 0; slot < 1024; ++slot) {
            chip.instr[c][slot] = zero;
            chip.scaledCoef[c][slot] = 0;
            chip.slotShift[c][slot] = 7;
            chip.pmem[c][slot] = 0;
        }
    for (u32 i = 0; i < 2048; ++i)
        if (s->pmem[i] != 0) chip.setWord(i, s->pmem[i]);
    for (u32 j = 0; j < 1024; ++j) chip.recomputeLookahead(j);
    chip.hashStage = rt.eram.latency;
    chip.hashValid = 1;
    chip.scheduleDirty = 0;
    chip.hashValue = chip.scheduleHash();
    ++chip.programVersion;
    return Ok;
}

template struct StateImage<0>;
template struct StateImage<17>;
template struct StateImage<18>;
template struct StateImage<19>;

}  // namespace zoa
