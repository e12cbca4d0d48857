// Writer and reader of the ZOA state image.
#include "zoa-native/image.h"

#include <type_traits>

namespace zoa {

namespace {

// One list of the image's fields serves the writer and the reader: IO is
// either Out (appends) or In (reads back), so the two cannot drift apart.
template <int N>
struct Out {
    typename StateImage<N>::Writer& w;
    template <class T>
    void field(T& v) {
        // Going through the unsigned type of the same width keeps the byte pattern of negative
        // values: an i32 of -1 becomes 0xFFFFFFFF and is stored as FF FF FF FF. The low byte goes
        // first, so a u32 of 0x12345678 is stored as 78 56 34 12.
        const u64 x = static_cast<std::make_unsigned_t<T>>(v);
        for (size_t i = 0; i < sizeof(T); ++i) w.out.push_back(static_cast<u8>(x >> (8 * i)));
    }
    // Any nonzero value is stored as 1, so a member that can hold more than 0 or 1 has to go
    // through field instead.
    void flag(u8& v) { w.u8v(v ? 1 : 0); }
};

// The reading counterpart of Out. The member's own type sets how many bytes field consumes, so
// changing the type of a listed member changes the image layout.
template <int N>
struct In {
    typename StateImage<N>::Reader& r;
    template <class T>
    void field(T& v) {
        v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(r.bytes(sizeof(T))));
    }
    void flag(u8& v) { v = r.flag(); }
};

// The order of the calls is the byte order in the image, here and in the other visit functions. A
// reordered, added or dropped field changes the format, and FIXED_SIZE and TAIL_OFFSET must still
// agree with it.
template <class IO>
void visitAccumulator(IO& io, Accumulator& a) {
    io.field(a.acc);
    for (i32& h : a.hist) io.field(h);
    io.field(a.head);
    io.flag(a.oc);
}

template <class IO>
void visitCore(IO& io, CoreRuntime& c) {
    for (i32& v : c.iram) io.field(v);
    io.field(c.iramPos);
    visitAccumulator(io, c.accA);
    visitAccumulator(io, c.accB);
    io.field(c.pc);
    io.field(c.jat);
    io.field(c.jto);
    io.field(c.lmi);
    io.field(c.lct);
    io.flag(c.lm30);
    io.field(c.skP);
    io.field(c.skN);
    io.field(c.prR);
    io.field(c.prV);
    io.flag(c.cmpP);
    io.flag(c.cmpN);
    io.field(c.dint);
    io.flag(c.irq1);
}

// Everything of the image apart from the two external-RAM arrays, which are
// copied straight between the chip and the bytes.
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

    // Copies the chip's state into members that can be changed, because the visitors take
    // non-const references while the writer gets a const chip. The edge loop trusts edgeCount, so
    // the caller must first make sure it is at most 8.
    void take(const Interpreter<N>& chip) {
        const Runtime<N>& rt = *chip.runtime;
        cores[0] = rt.cores[0];
        cores[1] = rt.cores[1];
        std::memcpy(gram, rt.gram, sizeof gram);
        std::memcpy(mul, rt.mul, sizeof mul);
        std::memcpy(mbox, rt.mbox, sizeof mbox);
        eram = rt.eram;
        irqSample = rt.irqSample;
        irqChanged = rt.irqChanged;
        dintState = rt.dintState;
        frameCycle = rt.frameCycle;
        holdLatch = rt.holdLatch;
        std::memcpy(pmem, chip.pmem, sizeof pmem);
        std::memcpy(config, chip.config, sizeof config);
        writeMode = chip.writeMode;
        std::memcpy(hostLatch, chip.hostLatch, sizeof hostLatch);
        lastHostIndex[0] = chip.lastHostIndex[0];
        lastHostIndex[1] = chip.lastHostIndex[1];
        externalClock = chip.externalClock;
        coreClear = chip.coreClear;
        wideProgram = chip.wideProgram;
        dintSource = chip.dintSource;
        irqSource = chip.irqSource;
        dintFrameCycles = chip.dintFrameCycles;
        inhibitFastPath = chip.inhibitFastPath;
        inhibitedFrames = chip.inhibitedFrames;
        edgeCount = chip.edgeCount;
        for (u32 i = 0; i < edgeCount; ++i) edges[i] = chip.edges[i];
    }

    // The fields after the external-RAM arrays, in image order.
    template <class IO>
    void visitTail(IO& io) {
        EramRuntime<N>& e = eram;
        io.field(e.rl);
        io.field(e.wl);
        io.field(e.vo);
        io.field(e.rp);
        io.field(e.rpn);
        io.field(e.wpn);
        io.field(e.pos);
        io.field(e.ea);
        io.field(e.ioan);
        io.field(e.ho);
        io.field(e.von);
        io.field(e.wln);
        io.field(e.cyc);
        io.field(e.cyccommit);
        io.field(e.csn);
        io.field(e.csc);
        io.field(e.ncc);
        io.field(e.mc);
        io.field(e.mn);
        io.flag(e.ac);
        io.flag(e.an);
        io.flag(e.sc);
        io.flag(e.sn);
        io.field(e.lea);
        io.field(e.rrn);
        io.field(e.dc);
        io.field(e.mm);
        io.flag(e.cmp);
        io.flag(e.sb);
        io.flag(irqSample);
        io.flag(irqChanged);
        // Stored as a full value, unlike the irq flags around it, so values above 1 survive the
        // round trip.
        io.field(dintState);
        io.field(frameCycle);
        io.flag(holdLatch);
        for (u32& w : pmem) io.field(w);
        for (u8& v : config) io.field(v);
        io.field(writeMode);
        for (u8& v : hostLatch) io.field(v);
        io.field(lastHostIndex[0]);
        io.field(lastHostIndex[1]);
        io.flag(externalClock);
        // Holds one bit per core, so it can be as high as 3; a flag would turn 2 or 3 into 1.
        io.field(coreClear);
        io.flag(wideProgram);
        io.flag(dintSource);
        io.flag(irqSource);
        io.field(dintFrameCycles);
        io.flag(inhibitFastPath);
        io.field(inhibitedFrames);
        // Must stay the last field before the edges: the reader fetches the count from the last
        // four bytes of the fixed part before it parses anything else.
        io.field(edgeCount);
        // When reading, edgeCount has just been replaced by the value from the image, so the bound
        // of 8 keeps the loop inside the array whatever that value is.
        for (u32 i = 0; i < edgeCount && i < 8; ++i) {
            io.field(edges[i].clock);
            io.field(edges[i].prev);
            io.field(edges[i].next);
        }
    }
};

}  // namespace

template <int N>
void StateImage<N>::writeAccumulator(Writer& w, const Accumulator& a) {
    // The shared visitor needs a mutable object, since the same field list also serves the reader;
    // the copy leaves the caller's accumulator const.
    Accumulator copy = a;
    Out<N> out{w};
    visitAccumulator(out, copy);
}

template <int N>
void StateImage<N>::writeCore(Writer& w, const CoreRuntime& c) {
    CoreRuntime copy = c;
    Out<N> out{w};
    visitCore(out, copy);
}

// The result covers only the range of head, which selects one of the history entries 0 to 2.
// Running out of bytes is reported separately, through the reader's ok.
template <int N>
bool StateImage<N>::readAccumulator(Reader& r, Accumulator& a) {
    In<N> in{r};
    visitAccumulator(in, a);
    return a.head <= 2;
}

template <int N>
bool StateImage<N>::readCore(Reader& r, CoreRuntime& c) {
    In<N> in{r};
    visitCore(in, c);
    // jto later selects a slot: it must name one, or none while no jump is pending.
    // pc reaches 1024 when a branch to slot 1023 has executed it.
    return c.iramPos <= 255 && c.accA.head <= 2 && c.accB.head <= 2 && c.pc <= 1024 && c.jto >= -1 &&
           c.jto <= 1023 && !(c.jat >= 0 && c.jto < 0);
}

template <int N>
bool StateImage<N>::write(const Interpreter<N>& chip, std::vector<u8>& out) {
    // Comes before take, which copies edgeCount entries into an array of eight. On refusal, out
    // keeps its old contents.
    if (chip.edgeCount > 8) return false;
    // Kept on the heap because of its size: pmem alone takes 8 KiB.
    auto s = std::make_unique<Staged<N>>();
    s->take(chip);
    out.clear();
    out.reserve(FIXED_SIZE + 4 * chip.edgeCount);
    Writer w{out};
    w.u32v(FORMAT_VERSION);
    w.u32v(N);
    writeCore(w, s->cores[0]);
    writeCore(w, s->cores[1]);
    Out<N> io{w};
    for (i32& v : s->gram) io.field(v);
    for (i32& v : s->mul) io.field(v);
    for (u8& v : s->mbox) io.field(v);
    // The external-RAM arrays in one step each, straight into the reserved bytes.
    const EramRuntime<N>& e = chip.runtime->eram;
    // Each external-RAM entry takes six bytes: all the 4-byte words come first, then all the
    // 2-byte companions. The pointer p is taken after the resize and runs on from the first loop
    // into the second.
    const size_t at = out.size();
    out.resize(at + 6 * size_t{EramRuntime<N>::SIZE});
    u8* p = out.data() + at;
    for (u32 i = 0; i < EramRuntime<N>::SIZE; ++i, p += 4) {
        const u32 v = e.words[i];
        p[0] = static_cast<u8>(v);
        p[1] = static_cast<u8>(v >> 8);
        p[2] = static_cast<u8>(v >> 16);
        p[3] = static_cast<u8>(v >> 24);
    }
    for (u32 i = 0; i < EramRuntime<N>::SIZE; ++i, p += 2) {
        p[0] = static_cast<u8>(e.companion[i]);
        p[1] = static_cast<u8>(e.companion[i] >> 8);
    }
    s->visitTail(io);
    return true;
}

template <int N>
int StateImage<N>::read(Interpreter<N>& chip, const u8* data, size_t length) {
    // Eight bytes cover the version and the width, the two values read before the full length is
    // checked.
    if (!data || length < 8) return TooShort;
    Reader r{data, data + length};
    if (r.u32v() != FORMAT_VERSION) return BadVersion;
    if (r.u32v() != static_cast<u32>(N)) return BadWidth;
    // Has to come before the count is read, since that read starts at FIXED_SIZE - 4.
    if (length < FIXED_SIZE) return BadBody;
    Reader countAt{data + FIXED_SIZE - 4, data + length};
    const u32 count = countAt.u32v();
    // Each edge adds four bytes, so with a count of 3 the image must be exactly FIXED_SIZE + 12
    // bytes long; missing and trailing bytes are both refused.
    if (count > 8 || length != FIXED_SIZE + 4 * size_t{count}) return BadBody;

    // Parse and check the whole image before any of it reaches the chip.
    auto s = std::make_unique<Staged<N>>();
    bool ok = readCore(r, s->cores[0]);
    // The &= form runs the second readCore even if the first one failed, so the reader still moves
    // past both cores.
    ok &= readCore(r, s->cores[1]);
    In<N> io{r};
    for (i32& v : s->gram) io.field(v);
    for (i32& v : s->mul) io.field(v);
    for (u8& v : s->mbox) io.field(v);
    // The two arrays are not staged. Only their places in the caller's buffer are noted, and the
    // reader jumps over them to the tail; at N = 17 the companions start 4 * 131072 = 524288 bytes
    // after the words.
    const u8* words = r.pos;
    const u8* companion = words + 4 * (size_t{1} << N);
    r.pos = data + TAIL_OFFSET;
    s->visitTail(io);
    // Runs on the staged copy once its fields are read and before that copy reaches the chip.
    s->eram.updateMode();
    // writeMode selects the commit width of every later host write; the
    // external-RAM position steps through 19 bits at every width.
    ok &= s->writeMode <= 3 && s->eram.pos <= 0x7FFFF;
    // The host write that sets the inhibit bits sets each core's output
    // clearing with its bit: no other pair is a state of the chip.
    ok &= s->coreClear <= 3;
    // With coreClear = 2, for example, both accumulators of core 0 must have oc = 0 and both of
    // core 1 must have oc = 1.
    for (u32 c = 0; c < 2; ++c) {
        const u8 on = (s->coreClear >> c) & 1;
        ok &= s->cores[c].accA.oc == on && s->cores[c].accB.oc == on;
    }
    if (!ok || !r.ok) return BadBody;

    // Apply: nothing below can fail.
    Runtime<N>& rt = *chip.runtime;
    rt.cores[0] = s->cores[0];
    rt.cores[1] = s->cores[1];
    std::memcpy(rt.gram, s->gram, sizeof rt.gram);
    std::memcpy(rt.mul, s->mul, sizeof rt.mul);
    std::memcpy(rt.mbox, s->mbox, sizeof rt.mbox);
    // The chip keeps its own array storage. The assignment of the staged eram below overwrites
    // these pointers too, so they are saved here and put back after it.
    u32* const wordStore = rt.eram.words;
    u16* const companionStore = rt.eram.companion;
    for (u32 i = 0; i < EramRuntime<N>::SIZE; ++i) {
        const u8* p = words + 4 * size_t{i};
        wordStore[i] = p[0] | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
        const u8* q = companion + 2 * size_t{i};
        companionStore[i] = static_cast<u16>(q[0] | q[1] << 8);
    }
    rt.eram = s->eram;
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

    // The program is not copied as raw words, because the decoded form has to match it. Every slot
    // is first cleared and decoded as zero, so no old instruction remains where the image holds a
    // zero word, and the next loop can skip those words.
    for (u32 c = 0; c < 2; ++c)
        for (u32 slot = 0; slot < 1024; ++slot) {
            chip.pmem[c][slot] = 0;
            chip.decodeSlot(c, slot);
        }
    for (u32 i = 0; i < 2048; ++i)
        if (s->pmem[i] != 0) chip.setWord(i, s->pmem[i]);
    // Runs after the last setWord, so that it works on the complete new program.
    for (u32 j = 0; j < 1024; ++j) chip.recomputeLookahead(j);
    // The hash is computed last, when the program, the external-RAM state and hashStage are all in
    // place.
    chip.hashStage = rt.eram.latency;
    chip.hashValid = 1;
    chip.scheduleDirty = 0;
    chip.hashValue = chip.scheduleHash();
    // Goes up on every successful read, even if the image holds the same program as before.
    ++chip.programVersion;
    return Ok;
}

// The member templates are defined in this source file, so other sources can link only against the
// widths instantiated here; a new width needs its own line.
template struct StateImage<0>;
template struct StateImage<17>;
template struct StateImage<18>;
template struct StateImage<19>;

}  // namespace zoa
