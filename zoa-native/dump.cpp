// Text state dump of a ZOA chip, for comparing engines and runs line by line.
#include <cstdarg>
#include <cstdio>

#include "zoa-native/zoa.h"

namespace zoa {

namespace {

// Appends one formatted piece (each piece fits a 512-byte buffer).
__attribute__((format(printf, 2, 3))) void put(std::string& out, const char* fmt, ...) {
    // The buffer bounds one piece, not the whole dump: long lists go through putWords, which adds
    // one number per call, so the 512 bytes have to hold only a single format string's output.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would need, not what it wrote. From 512 on, the
    // buffer holds 511 characters and the terminator, so the append is capped at 511 and stays
    // inside the buffer. A negative return, a formatting error, appends nothing.
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void putWords(std::string& out, const i32* w, int count) {
    for (int i = 0; i < count; ++i) put(out, " %d", w[i]);
}

}  // namespace

template <int N>
std::string Interpreter<N>::dumpState(u32 frame, u32 clocks) const {
    const RuntimeType& rt = *this->runtime;
    std::string out;
    out.reserve(16384);
    put(out, "F %u clocks=%u\n", frame, clocks);
    out += "IRAM0";
    putWords(out, rt.cores[0].iram, 512);
    out += "\nIRAM1";
    putWords(out, rt.cores[1].iram, 512);
    out += "\nGRAM";
    putWords(out, rt.gram, 512);
    put(out, "\nPOS %u %u\n", rt.cores[0].iramPos, rt.cores[1].iramPos);
    for (u32 c = 0; c < 2; ++c) {
        const CoreRuntime& k = rt.cores[c];
        put(out,
            "CORE %u pc=%u jat=%d jto=%d lmi=%d lct=%d lm30=%d skP=%u skN=%u prR=%u prV=%u cmpP=%d cmpN=%d "
            "dint=%d irq1=%d\n",
            c, k.pc, k.jat, k.jto, k.lmi, k.lct, k.lm30, k.skP, k.skN, k.prR, k.prV, k.cmpP, k.cmpN, k.dint,
            k.irq1);
        const Accumulator* accs[2] = {&k.accA, &k.accB};
        for (int i = 0; i < 2; ++i) {
            const Accumulator& a = *accs[i];
            put(out, "ACC %u %s acc=%d hist=%d,%d,%d head=%d oc=%d\n", c, i == 0 ? "A" : "B", a.acc,
                a.hist[0], a.hist[1], a.hist[2], static_cast<int>(a.head), a.oc);
        }
    }
    out += "MUL";
    putWords(out, rt.mul, 8);
    put(out, "\nMBOX %d %d %d %d\n", rt.mbox[0], rt.mbox[1], rt.mbox[2], rt.mbox[3]);
    const EramRuntime<N>& e = rt.eram;
    using ull = unsigned long long;
    put(out,
        "ERAM mm=%d cmp=%d sb=%d pos=%u cyc=%llu cyccommit=%llu csn=%llu csc=%llu ncc=%llu mc=%d mn=%d ac=%d "
        "an=%d sc=%d sn=%d lea=%u rrn=%d rl=%d wl=%d wln=%d vo=%d rp=%u rpn=%u wpn=%u ea=%u ioan=%u ho=%u "
        "von=%u dc=%d act=%d\n",
        e.mm, e.cmp, e.sb, e.pos, ull(e.cyc), ull(e.cyccommit), ull(e.csn), ull(e.csc), ull(e.ncc), e.mc,
        e.mn, e.ac, e.an, e.sc, e.sn, e.lea, e.rrn, e.rl, e.wl, e.wln, static_cast<int>(e.vo), e.rp, e.rpn,
        e.wpn, e.ea, e.ioan, e.ho, e.von, e.dc, e.ac ? 1 : e.an);
    // The external RAM goes into the dump as two hashes instead of its words. Each step xors a
    // value in and multiplies modulo 2^64, so the result depends on the order of the words as well
    // as on their values.
    u64 wordHash = HASH_START, companionHash = HASH_START;
    for (u32 i = 0; i < EramRuntime<N>::SIZE; ++i) {
        wordHash = (wordHash ^ e.words[i]) * HASH_PRIME;
        companionHash = (companionHash ^ e.companion[i]) * HASH_PRIME;
    }
    put(out, "ERAMHASH %llu %llu\n", ull(wordHash), ull(companionHash));
    const u32 host = this->readHostReg();
    put(out, "HOST %u", host);
    // The register's bytes follow its full value, lowest first: 0x01020304 prints as 16909060 and
    // then 4 3 2 1.
    for (int i = 0; i < 4; ++i) put(out, " %u", (host >> (8 * i)) & 0xFF);
    out += "\nCFG";
    for (int i = 0; i < 8; ++i) put(out, " %u", this->config[i]);
    put(out, "\nDINT %u inh=%llu", rt.dintState, ull(inhibitedFrames));
    // The second bound keeps the loop within the first eight edges, whatever edgeCount holds.
    for (u32 i = 0; i < edgeCount && i < 8; ++i)
        put(out, " (%u,%u,%u)", edges[i].clock, edges[i].prev, edges[i].next);
    out += "\n";
    return out;
}

// The template's body is in this source file, so a chip size links only when it is instantiated
// here.
template std::string Interpreter<0>::dumpState(u32, u32) const;
template std::string Interpreter<17>::dumpState(u32, u32) const;
template std::string Interpreter<18>::dumpState(u32, u32) const;
template std::string Interpreter<19>::dumpState(u32, u32) const;

}  // namespace zoa
